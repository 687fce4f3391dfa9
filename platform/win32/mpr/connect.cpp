// Connections through the providers: an add goes to the providers the resource names (every
// one when it names none) until one takes it; a cancel, a connection's remote name and a
// universal name go to each provider until one knows the name.
#include "mprp.h"

// Turns each public call into one walk by MprRoute: the entry point checks its arguments, gets the
// candidates from MprProvidersFor and passes a lambda that asks a single provider. The lambda sets
// Asked when that provider has the entry point, and MprRoute disregards the result of a provider
// left unasked. The last argument is the answer when nobody was asked: ERROR_NO_NETWORK for an
// add, ERROR_NOT_CONNECTED for the rest.
extern "C" DWORD WNetAddConnection3W(HWND Owner, LPNETRESOURCEW NetResource, LPCWSTR Password, LPCWSTR UserName,
                                     DWORD Flags) {
    if (!NetResource || !NetResource->lpRemoteName || !*NetResource->lpRemoteName) return ERROR_INVALID_PARAMETER;
    return MprRoute(
        MprProvidersFor(NetResource->lpProvider),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            // Both the capability bit and the export are required, because an export the library
            // lacks is a NULL pointer.
            if ((Provider.ConnectionCaps & WNNC_CON_ADDCONNECTION3) && Provider.AddConnection3) {
                *Asked = TRUE;
                return Provider.AddConnection3(Owner, NetResource, (LPWSTR)Password, (LPWSTR)UserName, Flags);
            }
            // NPAddConnection takes neither a window nor flags, so Owner and Flags go no further
            // on this path.
            if ((Provider.ConnectionCaps & WNNC_CON_ADDCONNECTION) && Provider.AddConnection) {
                *Asked = TRUE;
                return Provider.AddConnection(NetResource, (LPWSTR)Password, (LPWSTR)UserName);
            }
            return ERROR_NOT_SUPPORTED;
        },
        ERROR_NO_NETWORK);
}

extern "C" DWORD WNetAddConnection2W(LPNETRESOURCEW NetResource, LPCWSTR Password, LPCWSTR UserName, DWORD Flags) {
    return WNetAddConnection3W(NULL, NetResource, Password, UserName, Flags);
}

extern "C" DWORD WNetCancelConnection2W(LPCWSTR Name, DWORD Flags, BOOL Force) {
    if (!Name || !*Name) return ERROR_INVALID_PARAMETER;
    return MprRoute(
        MprProvidersFor(NULL),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            *Asked = (Provider.ConnectionCaps & WNNC_CON_CANCELCONNECTION) && Provider.CancelConnection;
            return *Asked ? Provider.CancelConnection((LPWSTR)Name, Force) : ERROR_NOT_SUPPORTED;
        },
        ERROR_NOT_CONNECTED);
}

// ERROR_MORE_DATA from a provider ends the walk, so the caller gets the answer of the provider
// that knows the name.
extern "C" DWORD WNetGetConnectionW(LPCWSTR LocalName, LPWSTR RemoteName, LPDWORD Length) {
    if (!LocalName || !*LocalName || !Length) return ERROR_INVALID_PARAMETER;
    return MprRoute(
        MprProvidersFor(NULL),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            *Asked = (Provider.ConnectionCaps & WNNC_CON_GETCONNECTIONS) && Provider.GetConnection;
            return *Asked ? Provider.GetConnection((LPWSTR)LocalName, RemoteName, Length) : ERROR_NOT_SUPPORTED;
        },
        ERROR_NOT_CONNECTED);
}

extern "C" DWORD WNetGetUniversalNameW(LPCWSTR LocalPath, DWORD InfoLevel, LPVOID Buffer, LPDWORD BufferSize) {
    if (!LocalPath || !*LocalPath || !BufferSize) return ERROR_INVALID_PARAMETER;
    // Tested before the walk, so an unknown level gives ERROR_INVALID_LEVEL even with no provider
    // loaded.
    if (InfoLevel != UNIVERSAL_NAME_INFO_LEVEL && InfoLevel != REMOTE_NAME_INFO_LEVEL) return ERROR_INVALID_LEVEL;
    return MprRoute(
        MprProvidersFor(NULL),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            *Asked = Provider.GetUniversalName != NULL;
            return *Asked ? Provider.GetUniversalName(LocalPath, InfoLevel, Buffer, BufferSize) : ERROR_NOT_SUPPORTED;
        },
        ERROR_NOT_CONNECTED);
}
