// ole32's helpers that a COM server uses without the COM run-time: the task allocator, GUID
// texts ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal) and new GUIDs.
#pragma once

#include "unknwn.h"

NT_EXTERN_C_BEGIN

LPVOID CoTaskMemAlloc(SIZE_T cb);
VOID CoTaskMemFree(LPVOID pv);

// The text with its braces into lpsz of cchMax characters; the characters written with the
// NUL (39), or 0 when they do not fit.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The text in a new CoTaskMemAlloc block; E_OUTOFMEMORY.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
// Exactly the braced form, either case; anything else CO_E_CLASSSTRING (the CLSID zeroed).
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* pguid);

NT_EXTERN_C_END
