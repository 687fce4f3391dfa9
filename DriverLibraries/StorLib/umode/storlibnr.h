// The network part of the storage bus client: the names of the driver's redirector devices,
// formed from the driver service's name, and the listings of its control device (servers,
// and the shares of one server).
#pragma once

#include <windows.h>

// The driver service's name, found by the loading program; empty: none.
#define STORLIB_NR_PREFIX_CHARS 60
extern WCHAR StorLibNrPrefix[STORLIB_NR_PREFIX_CHARS];

// Entry flags of a listing.
#define STORLIB_NR_ENTRY_CONNECTABLE 0x1  // a share that may be connected
#define STORLIB_NR_ENTRY_HIDDEN 0x2       // left out of enumeration

#define IOCTL_NR_BEGIN_ENUM 0x142000
#define IOCTL_NR_NEXT_ENTRY 0x142004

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
