// The overlay COM classes: the identifier Explorer asks whether a drive root shows a
// mapping's icon, and the class factory that makes identifiers for one mapping's CLSID. An
// identifier copies its mapping when it is made, so later reloads of the table do not reach
// it. Neither is aggregated.
#include <atomic>
#include <new>

#include "kxmntntf.h"

namespace {

constexpr int KxpOverlayPriority = 1;

// Copies Text into a buffer of Chars characters, cut to fit with its NUL.
VOID KxpCopyCut(const std::u16string& Text, LPWSTR Buffer, SIZE_T Chars) {
    if (Chars == 0) return;
    SIZE_T length = Text.size() < Chars ? Text.size() : Chars - 1;
    memcpy(Buffer, Text.data(), length * sizeof(WCHAR));
    Buffer[length] = 0;
}

// The reference count both classes keep; the object goes with its last reference.
template <typename Interface>
class KXP_COM_OBJECT : public Interface {
public:
    virtual ~KXP_COM_OBJECT() = default;
    ULONG AddRef() override { return ++References_; }
    ULONG Release() override {
        ULONG left = --References_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Answers IUnknown and Own with this object.
    HRESULT Query(REFIID Iid, REFIID Own, void** Object) {
        if (!Object) return E_POINTER;
        if (!(Iid == IID_IUnknown) && !(Iid == Own)) {
            *Object = NULL;
            return E_NOINTERFACE;
        }
        *Object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> References_{1};
};

class CKxMntNtfOverlayIcon : public KXP_COM_OBJECT<IShellIconOverlayIdentifier> {
public:
    // Takes the loaded mapping of the CLSID; E_FAIL when none has it.
    HRESULT Configure(REFCLSID Clsid) {
        DRIVE_ICON_MAPPING mapping;
        if (!FindMappingByClsid(Clsid, &mapping)) return E_FAIL;
        KxpCopyCut(mapping.IconPath, IconPath_, MAX_PATH);
        KxpCopyCut(mapping.TmpIconPath, TmpIconPath_, MAX_PATH);
        KxpCopyCut(mapping.IconId, IconId_, MAX_PATH);
        IconIndex_ = mapping.IconIndex;
        return S_OK;
    }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        return Query(riid, IID_IShellIconOverlayIdentifier, ppvObject);
    }
    HRESULT IsMemberOf(LPCWSTR pwszPath, DWORD dwAttrib) override { return IsDriveOfIcon(pwszPath, IconId_); }
    HRESULT GetOverlayInfo(LPWSTR pwszIconFile, int cchMax, int* pIndex, DWORD* pdwFlags) override {
        if (!pwszIconFile || !pIndex || !pdwFlags) return E_POINTER;
        KxpCopyCut(TmpIconPath_, pwszIconFile, cchMax > 0 ? (SIZE_T)cchMax : 0);
        *pIndex = (int)IconIndex_;
        *pdwFlags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
        return S_OK;
    }
    HRESULT GetPriority(int* pPriority) override {
        if (!pPriority) return E_POINTER;
        *pPriority = KxpOverlayPriority;
        return S_OK;
    }

private:
    WCHAR IconPath_[MAX_PATH] = {};
    WCHAR TmpIconPath_[MAX_PATH] = {};
    WCHAR IconId_[MAX_PATH] = {};
    ULONG IconIndex_ = 0;
};

class CComClassFactoryIconOverlay : public KXP_COM_OBJECT<IClassFactory> {
public:
    explicit CComClassFactoryIconOverlay(REFCLSID Clsid) : Clsid_(Clsid) {}

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        return Query(riid, IID_IClassFactory, ppvObject);
    }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = NULL;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        CKxMntNtfOverlayIcon* icon = new (std::nothrow) CKxMntNtfOverlayIcon();
        if (!icon) return E_OUTOFMEMORY;
        // A mapping gone meanwhile leaves an identifier that shows nothing.
        icon->Configure(Clsid_);
        HRESULT result = icon->QueryInterface(riid, ppvObject);
        icon->Release();
        return result;
    }
    // The library is never unloaded while its notifier runs, so there is nothing to hold.
    HRESULT LockServer(BOOL fLock) override { return S_OK; }

private:
    CLSID Clsid_;
};

}  // namespace

HRESULT KxGetOverlayClassObject(REFCLSID Clsid, REFIID Iid, void** Object) {
    if (!Object) return E_POINTER;
    *Object = NULL;
    if (!IsMappingClsid(Clsid)) return CLASS_E_CLASSNOTAVAILABLE;
    CComClassFactoryIconOverlay* factory = new (std::nothrow) CComClassFactoryIconOverlay(Clsid);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT result = factory->QueryInterface(Iid, Object);
    factory->Release();
    return result;
}
