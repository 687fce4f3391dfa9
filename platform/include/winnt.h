// Base types and records of the Win32 API: handles of the user-mode libraries, access rights,
// memory protections, SIDs and tokens.
//
// The records below that the kernel headers define too keep the kernel's layout. User-mode
// code never includes the kernel headers; a test that boots the machine sees both, the
// kernel's first (its fixture header includes them), and then the records are not repeated.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/nativetypes.h"
#include "nt/setypes.h"

#define CALLBACK
#define APIENTRY
#define CONST const

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef HANDLE* LPHANDLE;
typedef LONG* LPLONG;
typedef WORD* LPWORD;
typedef const WCHAR* LPCWCH;
typedef WCHAR* LPWCH;
typedef LONG LSTATUS;
typedef ACCESS_MASK REGSAM;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
// A routine GetProcAddress found: the compiler's generic code pointer, so that the cast to
// the routine's own type is clean.
typedef void (*FARPROC)(void);

#define MAXDWORD 0xffffffff
#define MAXWORD 0xffff
#define MAXBYTE 0xff

// Process and thread rights.
#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_SET_INFORMATION 0x0020

// Synchronization object rights.
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

// Memory.
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_WRITECOPY 0x80
#define PAGE_GUARD 0x100
#define PAGE_NOCACHE 0x200
#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
#define MEM_RESET 0x00080000
#define MEM_TOP_DOWN 0x00100000

// Processor architectures (SYSTEM_INFO).
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664

// Language identifiers.
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
typedef WORD LANGID;
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)

// Event log record types.
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Read flags of ReadEventLogW.
#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

// One record as ReadEventLogW returns it. After the fixed part: the source name and the
// computer name (NUL-terminated UTF-16), the user SID, the strings, the data, padding to a
// DWORD, and the record's Length once more.
typedef struct _EVENTLOGRECORD {
    DWORD Length;
    DWORD Reserved;  // ELF_LOG_SIGNATURE
    DWORD RecordNumber;
    DWORD TimeGenerated;  // seconds since 1970, UTC
    DWORD TimeWritten;
    DWORD EventID;
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    DWORD StringOffset;
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
} EVENTLOGRECORD, *PEVENTLOGRECORD;
#define ELF_LOG_SIGNATURE 0x654c664c  // "LfLe"

// Rights the kernel headers define as well.
#ifndef IRP_MJ_CREATE

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define THREAD_QUERY_INFORMATION 0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_DUP_HANDLE 0x0040

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE_READWRITE 0x40
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000

#define MAXIMUM_WAIT_OBJECTS 64
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002


#endif

#define KEY_WOW64_RES (KEY_WOW64_32KEY | KEY_WOW64_64KEY)

// Privilege names.
#define SE_LOAD_DRIVER_NAME u"SeLoadDriverPrivilege"
#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"
#define SE_BACKUP_NAME u"SeBackupPrivilege"
#define SE_RESTORE_NAME u"SeRestorePrivilege"
#define SE_DEBUG_NAME u"SeDebugPrivilege"
#define SE_TCB_NAME u"SeTcbPrivilege"
#define SE_SECURITY_NAME u"SeSecurityPrivilege"
#define SE_CHANGE_NOTIFY_NAME u"SeChangeNotifyPrivilege"
#define SE_MANAGE_VOLUME_NAME u"SeManageVolumePrivilege"
#define SE_IMPERSONATE_NAME u"SeImpersonatePrivilege"
#define SE_CREATE_TOKEN_NAME u"SeCreateTokenPrivilege"

typedef struct _TOKEN_ELEVATION {
    DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;
