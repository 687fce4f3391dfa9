// The user-mode client of the driver's storage bus: storages created and destroyed, their
// media mounted and unmounted, their mount points (drive letters, links, Mount Point Manager
// points, network links with their shares), their small records, the storage behind a path,
// the drive-change broadcasts and the notification of a storage's end. Every operation opens
// the bus or the storage afresh, sends its requests and closes the handle again.
//
// Each routine returns a BOOL unless said otherwise and leaves the Windows error as the
// thread's last error on failure, kept across its own clean-up. Every failure inside the
// library is written to the event log.
#pragma once

#include <windows.h>

#include <storbus.h>

// A StorageId (storbus.h) of bus number 0 names a storage of the bus of StorLibBusGuid.

// The bus GUID the loading program sets before its first call (read from the driver service's
// Parameters value "StorLibBusGuid"); all zeros: none set.
extern GUID StorLibBusGuid;

// Storage kinds.
#define STORLIB_KIND_DISK 1
#define STORLIB_KIND_CDROM 2
#define STORLIB_KIND_TYPE_1F 3
#define STORLIB_KIND_TYPE_24 4
#define STORLIB_KIND_PNP_DISK 5  // a disk storage reported to Plug and Play

// Storage flags of the API.
#define STORLIB_FLAG_FLOPPY 0x0001
#define STORLIB_FLAG_READ_ONLY 0x0002
#define STORLIB_FLAG_WRITE_ONCE 0x0008
#define STORLIB_FLAG_REMOVABLE 0x0010
#define STORLIB_FLAG_OPTION_4 0x2000  // second flags 0x4; also: broadcast the session's letters at creation
#define STORLIB_FLAG_OPTION_1 0x4000  // second flags 0x1
#define STORLIB_FLAG_OPTION_2 0x8000  // second flags 0x2

// Mount point flags of the API: the kind in bits 16 to 18, network options in bits 0 to 3.
#define STORLIB_MP_KIND_MASK 0x00070000
#define STORLIB_MP_SYMLINK 0x00010000  // 0 means the same
#define STORLIB_MP_MOUNT_MANAGER 0x00020000
#define STORLIB_MP_NETWORK 0x00040000
#define STORLIB_MP_NETWORK_OPTIONS 0x0000000F
#define STORLIB_MP_LOCAL 0x10000000    // the link belongs to one logon session
#define STORLIB_MP_NO_WAIT 0x20000000  // do not wait for the broadcast

// Network options of a network mount point.
#define STORLIB_NET_OPTION_1 0x1
#define STORLIB_NET_OPTION_2 0x2
#define STORLIB_NET_SHARE 0x4           // an SMB share, read-only
#define STORLIB_NET_SHARE_WRITABLE 0x8  // an SMB share, read and write

// The kernel's link flags of a mount point.
#define STORLIB_LINK_PER_SESSION 0x001
#define STORLIB_LINK_NETWORK 0x002
#define STORLIB_LINK_NETWORK_OPTION_1 0x004
#define STORLIB_LINK_NETWORK_OPTION_2 0x008
#define STORLIB_LINK_NETWORK_SHARE 0x010
#define STORLIB_LINK_NETWORK_SHARE_WRITABLE 0x020
#define STORLIB_LINK_SHARE_TARGET 0x040  // the link an SMB share points at
#define STORLIB_LINK_PROTECTED 0x080
#define STORLIB_LINK_MOUNT_MANAGER 0x100
#define STORLIB_LINK_REPARSE_POINT 0x200

// The suffix of the link an SMB share of a network mount point points at: "<share>-<suffix>".
#define STORLIB_SHARE_LINK_SUFFIX u"-{A84C667F-1E8C-462d-9C14-CA999087A4FC}"

// The parts of a network link name "<letter part>;<server>;<share>", each at most
// STORLIB_NAME_PART_CHARS - 1 characters.
#define STORLIB_NAME_PART_CHARS 256
typedef struct STORLIB_NETWORK_LINK_NAME {
    WCHAR Letter[STORLIB_NAME_PART_CHARS];
    WCHAR Server[STORLIB_NAME_PART_CHARS];
    WCHAR Share[STORLIB_NAME_PART_CHARS];
} STORLIB_NETWORK_LINK_NAME;

// The control codes and records that cross to the driver are storbus.h's.

// The volume's permission to be dismounted, before FSCTL_DISMOUNT_VOLUME.
#define FSCTL_VEXO_ALLOW_DISMOUNT 0x93FFC

// The head of a storage's icon record: the icon id text (UTF-16 with its NUL) follows at
// TextOffset, then 4 reserved zero bytes; a record is whole at TextLength + 12 bytes.
typedef struct StorageIconRecord {
    ULONG TextOffset;  // 8
    ULONG TextLength;  // bytes, NUL included
} StorageIconRecord;

static_assert(sizeof(StorageIconRecord) == 8, "StorageIconRecord head");

//
// Bus and identity.
//
// Kind STORLIB_KIND_*, Flags STORLIB_FLAG_*, SectorSize 512 to 4096 in steps of 512;
// UniqueId and Data optional.
BOOL StorLibCreateStorage(USHORT Kind, ULONG Flags, USHORT SectorSize, const GUID* UniqueId, const VOID* Data,
                          USHORT DataLength, StorageId* Id);
BOOL StorLibDestroyStorage(StorageId Id);
BOOL StorLibGetStoragesCount(PULONG Count);
BOOL StorLibGetStorageIdByIndex(ULONG Index, StorageId* Id);
// The kind; 0xFFFF on failure.
USHORT StorLibGetStorageType(StorageId Id);
// STORLIB_FLAG_*; 0xFFFFFFFF on failure.
ULONG StorLibGetStorageFlags(StorageId Id);
// 0xFFFF on failure.
USHORT StorLibGetSectorSize(StorageId Id);
// The unique id of the creation; zeros and FALSE on failure.
BOOL StorLibGetStorageGuid(StorageId Id, GUID* Guid);
// The storage's state event, set when the storage goes, as a handle of the caller; NULL on
// failure. The caller closes it.
HANDLE StorLibGetStorageEvent(StorageId Id);
BOOL StorLibGetStorageForPath(LPCWSTR Path, StorageId* Id);

//
// Media.
//
// Reply receives the driver's answer less the 4-byte handle that follows it, which goes to
// *Handle; *ReplyLength is the reply's size in and out.
BOOL StorLibMountMedia(StorageId Id, const VOID* Parameters, USHORT ParametersLength, PVOID Reply,
                       PUSHORT ReplyLength, PHANDLE Handle);
// On the handle of StorLibMountMedia; ERROR_RETRY: create the storage and mount again.
BOOL StorLibCompleteMount(HANDLE Handle);
BOOL StorLibUnmountMedia(StorageId Id, BOOL Forced);
BOOL StorLibIsMediaMounted(StorageId Id, PULONG Mounted);

//
// Mount points. TargetLogonId is optional everywhere; all zeros counts as none.
//
// Flags: STORLIB_MP_*; Name NULL takes the first free drive letter (not for network links).
BOOL StorLibAddMountPoint(StorageId Id, ULONG Flags, const LUID* TargetLogonId, LPCWSTR Name);
BOOL StorLibRemoveMountPoint(StorageId Id, ULONG Flags, const LUID* TargetLogonId, LPCWSTR Name);
BOOL StorLibAddLinkMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId);
// LinkFlags: STORLIB_LINK_*.
BOOL StorLibAddSymLink(StorageId Id, LPCWSTR Name, BOOL NoWait, const LUID* TargetLogonId, USHORT LinkFlags);
BOOL StorLibAddMountManagerMountPoint(StorageId Id, LPCWSTR Name, BOOL NoWait);
// Name "<letter part>;<server>;<share>"; Options STORLIB_NET_*, below 16.
BOOL StorLibAddNetworkMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId,
                                 USHORT Options);
BOOL StorLibDeleteMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId);
// The network link of the name's letter part, on whichever storage of the bus has it.
BOOL StorLibDeleteMountPointByPath(LPCWSTR Name);
// LogonId NULL: every session's mount points.
BOOL StorLibGetMountPointCount(StorageId Id, const LUID* LogonId, PULONG Count);
BOOL StorLibGetSessionMountPointCount(StorageId Id, PULONG Count);
// The mount point at Index: its kernel flags, logon id and name (with a NUL). *NameLength is
// the buffer's bytes in and the name's bytes with the NUL out; a buffer too short for them is
// ERROR_MORE_DATA with the needed length, and nothing is written past the buffer.
BOOL StorLibGetSymLinkInformation(StorageId Id, ULONG Index, const LUID* LogonId, PULONG LinkFlags,
                                  PLUID LinkLogonId, PULONG NameLength, LPWSTR Name);
// The caller's logon session's mount point at Index.
BOOL StorLibGetSessionMountPoint(StorageId Id, ULONG Index, PBOOL Local, LPWSTR Name, PULONG NameLength);
BOOL StorLibGetMountPointByLogonId(StorageId Id, ULONG Index, const LUID* LogonId, PBOOL Local, PBOOL Network,
                                   PLUID LinkLogonId, LPWSTR Name, PULONG NameLength);
// Every session's mount point at Index; Flags in the API's layout (STORLIB_MP_*).
BOOL StorLibGetMountPoint(StorageId Id, ULONG Index, PULONG Flags, PLUID LogonId, LPWSTR Name,
                          PULONG NameLength);
// The network link whose letter part is Name's; *FullName is LocalFree'd by the caller.
BOOL StorLibFindMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, const LUID* LogonId, LPWSTR* FullName,
                           PULONG LinkFlags);

//
// Per-storage records. The sized reads: *Length is the buffer's bytes in and the record's out;
// a buffer too short is ERROR_MORE_DATA with the needed length.
//
BOOL StorLibSetStorageIcon(StorageId Id, const VOID* Record, ULONG Length);  // Length 0 clears
BOOL StorLibGetStorageIcon(StorageId Id, PVOID Record, PULONG Length);
BOOL StorLibSetStorageData(StorageId Id, const VOID* Data, ULONG Length);
BOOL StorLibGetStorageData(StorageId Id, PVOID Data, PULONG Length);
// Owner not 0: the calling process becomes the owner (the storage ends with it); 0 drops it.
BOOL StorLibSetStorageOwner(StorageId Id, ULONG Owner);
// *Owner: 1 when the storage has an owner, else 0.
BOOL StorLibQueryStorageOwner(StorageId Id, PULONG Owner);
// An image name; one holding a backslash names a file, sent as its NT name.
BOOL StorLibAddProcess(StorageId Id, LPCWSTR ImageName);
BOOL StorLibRemoveProcess(StorageId Id, LPCWSTR ImageName);
BOOL StorLibGetProcessCount(StorageId Id, PULONG Count);
BOOL StorLibEnumProcesses(StorageId Id, PVOID Buffer, PULONG Length);
BOOL StorLibClearProcessList(StorageId Id);
BOOL StorLibIsCallerAllowed(StorageId Id);

//
// Notification of a storage's end: Callback runs once on a thread of the library when the
// storage's state event fires, unless the registration was withdrawn first. One registration
// per storage (ERROR_ALREADY_EXISTS); ids of bus 0 from 0 to 254.
//
typedef VOID (*STORLIB_NOTIFICATION_CALLBACK)(StorageId Id, PVOID Context);
BOOL StorLibRegisterStorageNotification(StorageId Id, STORLIB_NOTIFICATION_CALLBACK Callback, PVOID Context);
VOID StorLibUnregisterStorageNotification(StorageId Id);

//
// Helpers, also for the network part.
//
// The NT form of a path in a new LocalAlloc block (LocalFree).
BOOL StorLibToNtPath(LPCWSTR Path, LPWSTR* NtPath);
// The NT object name of an existing file; *Length is the buffer's bytes in, the name's with
// its NUL out (ERROR_MORE_DATA when short).
BOOL StorLibGetNtFileName(LPCWSTR Path, LPWSTR Buffer, PULONG Length);
BOOL StorLibSplitNetworkLinkName(LPCWSTR Name, STORLIB_NETWORK_LINK_NAME* Parts);
// "<share>-{A84C667F-...}" into Buffer of BufferChars characters.
BOOL StorLibBuildShareLinkName(LPCWSTR Share, LPWSTR Buffer, ULONG BufferChars);
// The authentication id of the thread's token, else the process's.
BOOL StorLibGetLogonId(PLUID LogonId);
// "X:" of the first letter from D: to Z: not in use; Letter holds 3 characters.
BOOL StorLibFindFreeDriveLetter(LPWSTR Letter);
// WM_DEVICECHANGE to the top-level windows on a thread of its own, waited for up to 12 s
// unless NoWait; a character that is no letter broadcasts nothing.
VOID StorLibBroadcastDriveChange(WCHAR Letter, BOOL Arrival, BOOL NoWait);

//
// Forwarders to the mount notifier library at LibraryPath (loaded and kept loaded).
//
BOOL StorLibInstallIcon(LPCWSTR LibraryPath, LPCWSTR IconFile, LPCWSTR IconId, PBOOL Installed);
BOOL StorLibUninstallIcon(LPCWSTR LibraryPath, LPCWSTR IconId, PBOOL Uninstalled);
BOOL StorLibSetIcon(LPCWSTR LibraryPath, StorageId Id, LPCWSTR IconId);
BOOL StorLibResetIcon(LPCWSTR LibraryPath, StorageId Id);
BOOL StorLibIconInstalled(LPCWSTR LibraryPath, LPCWSTR IconId);
