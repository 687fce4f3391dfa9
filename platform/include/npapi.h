// The network provider interface: the entry points a provider library exports for the
// multiple provider router, and the capabilities NPGetCaps reports.
#pragma once

#include <winnetwk.h>

#define WNNC_SPEC_VERSION 0x00000001
#define WNNC_SPEC_VERSION51 0x00050001
#define WNNC_NET_TYPE 0x00000002
#define WNNC_DRIVER_VERSION 0x00000003
#define WNNC_USER 0x00000004
#define WNNC_CONNECTION 0x00000006
#define WNNC_DIALOG 0x00000008
#define WNNC_ADMIN 0x00000009
#define WNNC_ENUMERATION 0x0000000B
#define WNNC_START 0x0000000C

#define WNNC_CON_ADDCONNECTION 0x00000001
#define WNNC_CON_CANCELCONNECTION 0x00000002
#define WNNC_CON_GETCONNECTIONS 0x00000004
#define WNNC_CON_ADDCONNECTION3 0x00000008
#define WNNC_CON_GETPERFORMANCE 0x00000040

#define WNNC_DLG_FORMATNETWORKNAME 0x00000080
#define WNNC_DLG_GETRESOURCEPARENT 0x00000200
#define WNNC_DLG_GETRESOURCEINFORMATION 0x00000800

#define WNNC_ENUM_GLOBAL 0x00000001
#define WNNC_ENUM_LOCAL 0x00000002
#define WNNC_ENUM_CONTEXT 0x00000004

#define WNNC_START_DONE 0x00000001

#define WNFMT_INENUM 0x00000010

#define WNCON_DYNAMIC 0x00000008

typedef struct _NETCONNECTINFOSTRUCT {
    DWORD cbStructure;
    DWORD dwFlags;
    DWORD dwSpeed;
    DWORD dwDelay;
    DWORD dwOptDataSize;
} NETCONNECTINFOSTRUCT, *LPNETCONNECTINFOSTRUCT;

// The entry points' types, as the router binds them by name.
typedef DWORD (*PF_NPGetCaps)(DWORD Index);
typedef DWORD (*PF_NPGetConnection)(LPWSTR LocalName, LPWSTR RemoteName, LPDWORD BufferLength);
typedef DWORD (*PF_NPAddConnection)(LPNETRESOURCEW NetResource, LPWSTR Password, LPWSTR UserName);
typedef DWORD (*PF_NPAddConnection3)(HWND Owner, LPNETRESOURCEW NetResource, LPWSTR Password, LPWSTR UserName,
                                     DWORD Flags);
typedef DWORD (*PF_NPCancelConnection)(LPWSTR Name, BOOL Force);
typedef DWORD (*PF_NPGetConnectionPerformance)(LPCWSTR RemoteName, LPNETCONNECTINFOSTRUCT Info);
typedef DWORD (*PF_NPOpenEnum)(DWORD Scope, DWORD Type, DWORD Usage, LPNETRESOURCEW NetResource, LPHANDLE Enum);
typedef DWORD (*PF_NPEnumResource)(HANDLE Enum, LPDWORD Count, LPVOID Buffer, LPDWORD BufferSize);
typedef DWORD (*PF_NPCloseEnum)(HANDLE Enum);
typedef DWORD (*PF_NPGetResourceParent)(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize);
typedef DWORD (*PF_NPGetResourceInformation)(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize,
                                             LPWSTR* System);
typedef DWORD (*PF_NPGetUniversalName)(LPCWSTR LocalPath, DWORD InfoLevel, LPVOID Buffer, LPDWORD BufferSize);
typedef DWORD (*PF_NPFormatNetworkName)(LPWSTR RemoteName, LPWSTR FormattedName, LPDWORD Length, DWORD Flags,
                                        DWORD AverageCharsPerLine);
typedef DWORD (*PF_NPGetDirectoryType)(LPWSTR Name, PINT Type, BOOL Flush);
