// The library's entry points: its load, the class object of the one class, the module's lock
// count that says whether it may be unloaded.
#include <atomic>
#include <new>

#include "ctxmenu.h"

// DllGetClassObject makes a factory, and the factory's CreateInstance goes on to
// CtxCreateContextMenu. Factories and handlers alike raise CtxpLocks when constructed and lower it
// when destroyed, and LockServer moves the same count, so DllCanUnloadNow says S_OK only at zero.
HMODULE CtxModule = NULL;

namespace {

std::atomic<LONG> CtxpLocks{0};

class CtxpClassFactory : public CTX_COM_OBJECT<IClassFactory> {
public:

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        if (!(riid == IID_IUnknown) && !(riid == IID_IClassFactory)) {
            *ppvObject = NULL;
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = NULL;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return CtxCreateContextMenu(riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override {
        if (fLock) {
            CtxLockModule();
        } else {
            CtxUnlockModule();
        }
        return S_OK;
    }
};

}  // namespace

VOID CtxLockModule() { CtxpLocks++; }
VOID CtxUnlockModule() { CtxpLocks--; }

extern "C" BOOL DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
    // The menu bitmap and the registered server path are found through this handle; with NULL,
    // GetModuleFileNameW would name the host program instead.
    if (Reason == DLL_PROCESS_ATTACH) CtxModule = (HMODULE)Instance;
    return TRUE;
}

extern "C" HRESULT DllCanUnloadNow() { return CtxpLocks == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT DllGetClassObject(REFCLSID Clsid, REFIID Iid, LPVOID* Object) {
    if (!Object) return E_POINTER;
    *Object = NULL;
    if (!(Clsid == CLSID_SkarvelDriveCtxMenuExt)) return CLASS_E_CLASSNOTAVAILABLE;
    CtxpClassFactory* factory = new (std::nothrow) CtxpClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    // The factory starts with one reference. A supported Iid makes it two and the Release leaves
    // the caller's one; otherwise the Release deletes the factory and Object stays NULL.
    HRESULT result = factory->QueryInterface(Iid, Object);
    factory->Release();
    return result;
}
