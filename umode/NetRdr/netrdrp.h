// The network provider's internals: what its load found, the connection a local name has, and
// the export of the entry points the router binds by name.
#pragma once

#include <npapi.h>
#include <string.h>
#include <storlibnr.h>
#include <storlibum.h>

#include <string>

#define NETRDR_EXPORT extern "C" __attribute__((visibility("default")))

// The base name of the driver service whose image folder holds the library.
#define NETRDR_DRIVER_BASE_NAME u"torv6"
#define NETRDR_PROVIDER_NAME u"Virtual Network Shares Torv v6"

extern HMODULE NetRdrModule;

// At load: the module, the provider name, the driver service (StorLibNrPrefix) and its bus
// GUID (StorLibBusGuid). FALSE with the error when the service or its GUID is not found; the
// library stays loaded without them.
BOOL NetRdrInit(HMODULE Module);
// The library's own path, in a buffer doubled from 1024 bytes while the path does not fit.
BOOL NetRdrGetModulePath(std::u16string* Path);

// "\\server\share" of the local name's connection of this provider: the drive's link leads
// to the redirector device of the driver service. ERROR_NOT_CONNECTED for any other name.
DWORD NetRdrGetConnection(LPCWSTR LocalName, std::u16string* RemoteName);
// The provider name of a resource is this provider's (none given counts as ours).
BOOL NetRdrIsOurProvider(LPCWSTR Provider);
// The answer of a short buffer: the size needed, and ERROR_MORE_DATA.
DWORD NetRdrMoreData(LPDWORD Size, DWORD Needed);
