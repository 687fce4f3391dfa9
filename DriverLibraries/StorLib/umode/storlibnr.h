// The network part of the storage bus client: the names of the driver's redirector devices,
// formed from the driver service's name, and the listings of its control device (servers,
// and the shares of one server).
#pragma once

#include <windows.h>
#include <winnetwk.h>

// The driver service's name, found by the loading program; empty: none.
#define STORLIB_NR_PREFIX_CHARS 60
extern WCHAR StorLibNrPrefix[STORLIB_NR_PREFIX_CHARS];

// Entry flags of a listing.
#define STORLIB_NR_ENTRY_CONNECTABLE 0x1  // a share that may be connected
#define STORLIB_NR_ENTRY_HIDDEN 0x2       // left out of enumeration

#define IOCTL_NR_BEGIN_ENUM 0x142000
#define IOCTL_NR_NEXT_ENTRY 0x142004

// A server or share name of a listing with its NUL: the control device's entry holds at most
// 255 characters of name.
#define STORLIB_NR_NAME_CHARS 256
// The provider name with its NUL.
#define STORLIB_NR_PROVIDER_CHARS 80

// "\Device\<prefix>Nr" and "\\.\<prefix>NrIoctl", each within 80 characters with its NUL.
BOOL StorLibNrInitNames();
// The names, or NULL with ERROR_INVALID_STATE while the prefix is empty.
LPCWSTR StorLibNrGetDeviceName();
LPCWSTR StorLibNrGetIoctlDeviceName();
// A listing of "\\" (the servers) or "\\server" (its shares) on a handle of the control
// device; INVALID_HANDLE_VALUE on failure. The caller closes the handle.
HANDLE StorLibNrBeginEnum(LPCWSTR Name);
// The next entry: its flags (STORLIB_NR_ENTRY_*) and name with a NUL; *NameLength is the
// buffer's bytes in and the name's with its NUL out (ERROR_MORE_DATA when short); the end is
// ERROR_NO_MORE_FILES.
BOOL StorLibNrNextEntry(HANDLE Enum, PULONG Flags, LPWSTR Name, PULONG NameLength);
// Whether "\\server" or "\\server\share[\...]" is listed: its entry flags; ERROR_FILE_NOT_FOUND
// when not, ERROR_INVALID_DATA for a name that does not parse.
BOOL StorLibNrCheckRemoteName(LPCWSTR RemoteName, PULONG EntryFlags);

// "\\server" and "\\server\share[\...]": the server and the share (empty for none), each
// shorter than STORLIB_NR_NAME_CHARS; FALSE for a name of any other form.
BOOL StorLibNrParseRemoteName(LPCWSTR RemoteName, LPWSTR Server, LPWSTR Share);

// The provider name every built resource carries (at most 79 characters, else
// ERROR_INVALID_PARAMETER), and what was set (empty before).
BOOL StorLibNrSetProviderName(LPCWSTR Name);
LPCWSTR StorLibNrGetProviderName();

// What a built resource stands for: the provider itself, a server ("\\server") or a share
// ("\\server\share", or a connection of a local name).
typedef enum STORLIB_NR_RESOURCE_KIND {
    StorLibNrProviderResource,
    StorLibNrServerResource,
    StorLibNrShareResource,
} STORLIB_NR_RESOURCE_KIND;

// Fills *Resource and places its texts (local name and remote name when given, an empty
// comment, the provider name) below *Top, moving *Top down past them; the texts may not reach
// below the end of *Resource. *Needed is the resource's bytes with its texts; when they do not
// fit, nothing is written and the answer is FALSE with ERROR_MORE_DATA.
BOOL StorLibNrBuildNetResource(STORLIB_NR_RESOURCE_KIND Kind, DWORD Scope, LPCWSTR LocalName, LPCWSTR RemoteName,
                               LPNETRESOURCEW Resource, PBYTE* Top, PDWORD Needed);
