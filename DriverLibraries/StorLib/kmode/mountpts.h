// A storage's mount points: one LinkRecord each, on the storage's list under its mutex. The
// links themselves (global or per logon session), the drive letters and folder mount points
// the Mount Point Manager and C: keep, the one-byte notices to the mount notifiers, and the
// announcement that gives a new storage its volume name and letters.
#pragma once

#include "storpdo.h"

#define LINK_PER_SESSION 0x001
#define LINK_NETWORK 0x002
#define LINK_NETWORK_OPTION_A 0x004
#define LINK_NETWORK_OPTION_B 0x008
#define LINK_NETWORK_LOCAL 0x030
#define LINK_HIDDEN 0x040
#define LINK_PROTECTED 0x080
#define LINK_MOUNT_MANAGER 0x100
#define LINK_REPARSE_POINT 0x200

typedef struct LinkRecord {
    USHORT NodeTypeCode;  // STORLIB_NTC_LINK_RECORD
    USHORT NodeByteSize;
    LIST_ENTRY Links;            // the storage's list, under its mutex
    UNICODE_STRING Name;         // as requested: "X:", a DOS device name, a folder path
    UNICODE_STRING ObjectName;   // the link's full name, "\DosDevices\X:" or "\DosDevices\<folder>"
    LUID LogonId;                // 0:0 unless the link belongs to one logon session
    ULONG Flags;                 // LINK_*
} LinkRecord, *PLinkRecord;


inline BOOLEAN IsZeroLuid(const LUID* Id) { return Id == NULL || (Id->LowPart == 0 && Id->HighPart == 0); }
inline BOOLEAN SameLuid(const LUID* A, const LUID* B) { return A->LowPart == B->LowPart && A->HighPart == B->HighPart; }

// Records: copies of the names (NUL-terminated, paged), and the list with its counts.
NTSTATUS CreateLinkRecord(PCUNICODE_STRING Name, PCUNICODE_STRING ObjectName, const LUID* LogonId, ULONG Flags,
                          PLinkRecord* Record);
VOID FreeLinkRecord(PLinkRecord Record);
VOID InsertLinkRecord(PDEVICE_OBJECT Device, PLinkRecord Record);
VOID UnlinkLinkRecord(PDEVICE_OBJECT Device, PLinkRecord Record);

// Look-ups on the control thread (the only thread that changes the list besides creation and
// teardown). LogonId NULL: every session's.
PLinkRecord FindMountPointByIndex(PDEVICE_OBJECT Device, ULONG Index, const LUID* LogonId, BOOLEAN WithHidden);
PLinkRecord FindMountPoint(PDEVICE_OBJECT Device, const LUID* LogonId, BOOLEAN PerSession, PCUNICODE_STRING Name);
ULONG CountVisibleMountPoints(PDEVICE_OBJECT Device, const LUID* LogonId);
BOOLEAN IsValidMountPointName(PCUNICODE_STRING Name);
// "<drive>;<server>;<share>" split at its first two ";" (the parts share the name's buffer);
// FALSE without two, for an empty server or share, or a part of 510 bytes or more.
BOOLEAN SplitNetworkLinkName(PCUNICODE_STRING Name, PUNICODE_STRING Drive, PUNICODE_STRING Server,
                             PUNICODE_STRING Share);

// Symbolic-link mount points; CallerLogonId's notifier is left out of the notices.
NTSTATUS AddSymLinkMountPoint(PDEVICE_OBJECT Device, PCUNICODE_STRING Name, PCUNICODE_STRING Target,
                              const LUID* TargetLogonId, const LUID* CallerLogonId, ULONG Flags);
// The full name of a link: "\??\Global\<name>", "\??\<name>" in the current thread's session,
// or in another session's directory. A missing directory is made only for a session known to
// exist (SessionExists: the requestor's own); any other is STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS BuildSessionLinkName(PCUNICODE_STRING Name, BOOLEAN PerSession, const LUID* LogonId, BOOLEAN SessionExists,
                              PUNICODE_STRING FullName);
// The names joined into one paged, NUL-terminated copy.
NTSTATUS JoinNames(PUNICODE_STRING Result, ULONG Count, const UNICODE_STRING* Parts);
// "<high>-<low>" in lower-case hexadecimal, with its NUL.
#define LOGON_ID_TEXT_CHARS 18
VOID FormatLogonIdText(const LUID* LogonId, PWCHAR Buffer);
// Every logon id directory under "\Sessions\<n>\DosDevices" ("BNOLINKS" left out) until the
// visitor answers TRUE; sessions that cannot be opened are stepped over.
typedef BOOLEAN (*SESSION_LOGON_VISITOR)(PVOID Context, PCUNICODE_STRING Session, PCUNICODE_STRING LogonIdText);
NTSTATUS ForEachSessionLogon(SESSION_LOGON_VISITOR Visitor, PVOID Context);
// Drive letters through the Mount Point Manager and folder mount points on a disk.
NTSTATUS AddMountManagerPoint(PDEVICE_OBJECT Device, PCUNICODE_STRING Path, const LUID* CallerLogonId);
// The manager's drive letter of that name deleted, the storage marked announcing meanwhile.
NTSTATUS DeleteMountManagerLetter(PDEVICE_OBJECT Device, PCUNICODE_STRING ObjectName);
// "\\.\X:" and "\\?\X:" taken as "X:", one trailing backslash dropped; TRUE with the letter
// upper-cased for a drive letter.
BOOLEAN NormalizeMountManagerPath(PUNICODE_STRING Path, PWCHAR Letter);
NTSTATUS DeleteMountManagerPoint(PDEVICE_OBJECT Device, PLinkRecord Record, const LUID* CallerLogonId);
NTSTATUS PdoRemoveStaleReparsePoints(PDEVICE_OBJECT Device);
// Removal: one record, one by name, all of a storage.
NTSTATUS DeleteMountPointRecord(PDEVICE_OBJECT Device, PLinkRecord Record, const LUID* CallerLogonId, BOOLEAN Force);
NTSTATUS RemoveMountPointByName(PDEVICE_OBJECT Device, PCUNICODE_STRING Name, const LUID* LogonId,
                                const LUID* CallerLogonId, BOOLEAN PerSession, BOOLEAN Force, PULONG Flags);
VOID RemoveAllMountPoints(PDEVICE_OBJECT Device);

// The mount notifiers' one-byte notice of a drive letter's arrival or removal.
VOID NotifyAllMountNotifiers(PLinkRecord Record, BOOLEAN Arrival, const LUID* CallerLogonId);

// The storage control codes of its mount points, on the control thread, the requestor checked.
NTSTATUS PdoMountPointIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code);
// On the requestor's thread: a folder the requestor could not open for writing is refused.
NTSTATUS PdoCheckFolderAccess(PIRP Irp);

// The Mount Point Manager: one request, waited for; Returned may be NULL.
NTSTATUS MountMgrIoctl(ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                       PULONG Returned);
// Until the manager's change count differs from Epic, or Timeout (relative, 100 ns) runs out
// (STATUS_CANCELLED); Epic then holds the count. A count of 0 is answered at once.
NTSTATUS MountMgrWaitForChange(PULONG Epic, LONGLONG Timeout);
// Marks the storage announcing for the time of a Mount Point Manager request about it.
NTSTATUS MountMgrIoctlAnnouncing(PDEVICE_OBJECT Device, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output,
                                 ULONG OutputLength);
// The announcement of a new storage; and that with what follows a successful one: its stale
// folder mount points removed and, for a storage reported to Plug and Play, its monitor
// thread started (a storage whose monitor cannot start lives without it).
NTSTATUS BusCreateStorageLinks(PDEVICE_OBJECT Device);
NTSTATUS BusAnnounceStorage(PDEVICE_OBJECT Device);
// Its parts: the storage's stale MountedDevices values deleted; for a storage reported to Plug
// and Play the wait until Plug and Play started it (STATUS_UNSUCCESSFUL when it never does),
// and its partition-manager attributes that keep its volume offline cleared (STATUS_RETRY
// when they were set: the volume came up offline).
VOID PdoRemoveMountedDevicesEntries(PStoragePdoExtension Pdo);
NTSTATUS PdoWaitUntilStarted(PStoragePdoExtension Pdo);
NTSTATUS PdoClearPartmgrAttributes(PStoragePdoExtension Pdo);
// MountedDevices values, deleted on a system thread: by their data, or one by name.
NTSTATUS DeleteMountedDevicesByData(const VOID* Data, ULONG Length, BOOLEAN AlsoHashNames);
NTSTATUS DeleteMountedDevicesValue(PCUNICODE_STRING Name);
// The form of a value's data: it begins with Prefix and holds Suffix just before its last
// TailLength bytes, with more than two bytes between them.
struct MOUNTED_DEVICES_FORM {
    PCUNICODE_STRING Prefix;
    PCUNICODE_STRING Suffix;
    ULONG TailLength;
};
// Deletes by data the values that carry the data of the first value of that form.
NTSTATUS DeleteMountedDevicesByForm(const MOUNTED_DEVICES_FORM* Form);
