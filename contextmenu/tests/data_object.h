// The data object Explorer hands a context-menu handler: the selection as a CF_HDROP list in
// global memory of the calling process. Each medium it hands out is released through its
// pUnkForRelease, which counts it back, so a test sees a medium the handler kept.
#pragma once

#include <objidl.h>
#include <shellapi.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

enum DATA_OBJECT_MODE {
    DataObjectHasList,   // a list of the paths
    DataObjectRefuses,   // GetData fails
    DataObjectNoMemory,  // a medium whose global memory cannot be locked
};

class TestDataObject final : public IDataObject {
public:
    explicit TestDataObject(std::vector<std::u16string> Paths, DATA_OBJECT_MODE Mode = DataObjectHasList)
        : paths_(std::move(Paths)), mode_(Mode) {}

    LONG MediaOut() const { return mediaOut_; }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!(riid == IID_IUnknown) && !(riid == IID_IDataObject)) {
            *ppvObject = NULL;
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override {
        if (mode_ == DataObjectRefuses || pformatetcIn->cfFormat != CF_HDROP ||
            pformatetcIn->dwAspect != DVASPECT_CONTENT || pformatetcIn->lindex != -1 ||
            !(pformatetcIn->tymed & TYMED_HGLOBAL)) {
            return DV_E_FORMATETC;
        }
        pmedium->tymed = TYMED_HGLOBAL;
        pmedium->hGlobal = mode_ == DataObjectNoMemory ? NULL : DropList();
        pmedium->pUnkForRelease = new MediumRelease(this, pmedium->hGlobal);
        mediaOut_++;
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    // Frees one medium's memory and counts it back on its one Release.
    class MediumRelease final : public IUnknown {
    public:
        MediumRelease(TestDataObject* Owner, HGLOBAL Memory) : owner_(Owner), memory_(Memory) { owner_->AddRef(); }
        HRESULT QueryInterface(REFIID, void** ppvObject) override {
            *ppvObject = NULL;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return 2; }
        ULONG Release() override {
            if (memory_) GlobalFree(memory_);
            owner_->mediaOut_--;
            owner_->Release();
            delete this;
            return 0;
        }

    private:
        TestDataObject* owner_;
        HGLOBAL memory_;
    };

    HGLOBAL DropList() const {
        std::u16string names;
        for (const std::u16string& path : paths_) names += path + u'\0';
        names += u'\0';
        SIZE_T bytes = sizeof(DROPFILES) + names.size() * sizeof(WCHAR);
        HGLOBAL memory = GlobalAlloc(GHND, bytes);
        auto header = (LPDROPFILES)GlobalLock(memory);
        header->pFiles = sizeof(DROPFILES);
        header->fWide = TRUE;
        memcpy(header + 1, names.data(), names.size() * sizeof(WCHAR));
        GlobalUnlock(memory);
        return memory;
    }

    std::atomic<ULONG> references_{1};
    std::atomic<LONG> mediaOut_{0};
    std::vector<std::u16string> paths_;
    DATA_OBJECT_MODE mode_;
};
