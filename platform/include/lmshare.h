// Network shares (netapi32): the machine's shares kept where the server service keeps them,
// HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares (a value per share) and its
// Security subkey (the share's security descriptor, self-relative). Administrators and
// LocalSystem alone add, read and delete them.
#pragma once

#include "windows.h"

typedef DWORD NET_API_STATUS;
typedef LPWSTR LMSTR;

#define NERR_Success 0
#define NERR_BASE 2100
#define NERR_UnknownDevDir (NERR_BASE + 16)
#define NERR_DuplicateShare (NERR_BASE + 18)
#define NERR_NetNameNotFound (NERR_BASE + 210)

#define STYPE_DISKTREE 0
#define STYPE_TEMPORARY 0x40000000  // gone when the server restarts
#define SHI_USES_UNLIMITED ((DWORD)-1)
#define SHARE_NETNAME_PARMNUM 1
#define SHARE_TYPE_PARMNUM 3
#define SHARE_PATH_PARMNUM 8
#define SHARE_FILE_SD_PARMNUM 501

typedef struct _SHARE_INFO_502 {
    LMSTR shi502_netname;
    DWORD shi502_type;
    LMSTR shi502_remark;
    DWORD shi502_permissions;
    DWORD shi502_max_uses;
    DWORD shi502_current_uses;
    LMSTR shi502_path;
    LMSTR shi502_passwd;
    DWORD shi502_reserved;
    PSECURITY_DESCRIPTOR shi502_security_descriptor;
} SHARE_INFO_502, *PSHARE_INFO_502, *LPSHARE_INFO_502;

NT_EXTERN_C_BEGIN

// Level 502 only: a disk share of an existing folder; NERR_DuplicateShare for a name in use.
NET_API_STATUS NetShareAdd(LMSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err);
NET_API_STATUS NetShareDel(LMSTR servername, LMSTR netname, DWORD reserved);
// Level 502 only, in one block NetApiBufferFree frees.
NET_API_STATUS NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr);
NET_API_STATUS NetApiBufferFree(LPVOID Buffer);

NT_EXTERN_C_END
