// OLE's data transfer as a shell extension meets it: the data object the shell hands over,
// its formats and storage media. An interface is a struct of pure virtual methods, so its
// vtable is the interface's slot table.
#pragma once

#include "unknwn.h"

typedef WORD CLIPFORMAT;

// The clipboard format of a list of dropped files (a DROPFILES block).
#define CF_HDROP 15

#define DVASPECT_CONTENT 1

#define TYMED_NULL 0
#define TYMED_HGLOBAL 1

struct DVTARGETDEVICE;
struct IEnumFORMATETC;
struct IEnumSTATDATA;
struct IAdviseSink;

typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC, *LPFORMATETC;

typedef struct tagSTGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        PVOID pstm;
    };
    IUnknown* pUnkForRelease;
} STGMEDIUM, *LPSTGMEDIUM;

struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};

inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

NT_EXTERN_C_BEGIN

// Frees the medium: through pUnkForRelease's Release when it is set, else by its kind
// (GlobalFree for TYMED_HGLOBAL). The medium is TYMED_NULL afterwards.
VOID ReleaseStgMedium(LPSTGMEDIUM pmedium);

NT_EXTERN_C_END
