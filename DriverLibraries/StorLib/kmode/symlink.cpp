// Symbolic-link mount points of a storage: their records and look-ups, the full names of
// global and per-session links, their creation and removal, and the removal of every mount
// point of a storage. Each add undoes exactly what it made itself when a later step fails;
// the list never holds a record whose link was not made.
#include <ntstrsafe.h>

#include "eventlog.h"
#include "mountpts.h"
#include "nrsup.h"
#include "storlibp.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

// The list entry is embedded in the record, so no separate node is allocated; the list head itself
// must never be passed here.
PLinkRecord RecordOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, LinkRecord, Links); }

// The counts each record adds to its storage's.
VOID CountRecord(PStoragePdoExtension Pdo, PLinkRecord Record, LONG Step) {
    // Step is 1 on insertion and -1 on removal, both under the storage's mutex. The flags tested
    // here must not change while the record is listed, or the removal would take away something
    // other than what was added.
    Pdo->MountPointCount += Step;
    if (Record->Flags & LINK_HIDDEN) Pdo->HiddenCount += Step;
    if (Record->Flags & LINK_PROTECTED) Pdo->ProtectedCount += Step;
    if (Record->Flags & LINK_MOUNT_MANAGER) Pdo->DriveLetterCount += Step;
}

// FAT's illegal characters below 0x80, but ":" and ";", which drive and network names carry.
BOOLEAN IsLegalCharacter(WCHAR Character) {
    if (Character >= 0x80) return TRUE;
    if (Character < 0x20) return FALSE;
    // The backslash is among these, so a mount point name cannot reach into another object
    // directory.
    static const char illegal[] = "\"*/<>?\\|+,=[]";
    for (const char* c = illegal; *c; c++) {
        if (Character == (WCHAR)*c) return FALSE;
    }
    return TRUE;
}

// "X:" with its letter upper-cased; any other name unchanged.
VOID UpcaseDriveLetter(PUNICODE_STRING Name) {
    if (Name->Length == 2 * sizeof(WCHAR) && Name->Buffer[1] == u':') {
        // The letter is changed in the caller's buffer, so pass a private copy and not the
        // requestor's string.
        Name->Buffer[0] = RtlUpcaseUnicodeChar(Name->Buffer[0]);
    }
}

NTSTATUS OpenDirectory(PCWSTR Path, PCUNICODE_STRING Counted, PHANDLE Directory) {
    UNICODE_STRING name;
    // Counted wins when both names are given; Path is read only when Counted is NULL.
    if (Counted != NULL) {
        name = *Counted;
    } else {
        RtlInitUnicodeString(&name, Path);
    }
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle stays out of the handle table of whatever process the thread happens to run
    // in.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenDirectoryObject(Directory, DIRECTORY_QUERY, &attributes);
}

// Whether the link exists: a per-session link may not shadow a global one.
BOOLEAN SymbolicLinkExists(PCUNICODE_STRING Name) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE link;
    // A failed open for whatever reason, not just a missing name, is reported as "does not exist".
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return FALSE;
    ZwClose(link);
    return TRUE;
}

// The full name the object manager gives the link now that it exists.
NTSTATUS QueryLinkObjectName(PCUNICODE_STRING FullName, PUNICODE_STRING ObjectName) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)FullName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE handle;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    PVOID link;
    // ObQueryNameString wants an object pointer, not a handle. The reference keeps the object
    // alive after the handle is closed.
    status = ObReferenceObjectByHandle(handle, SYMBOLIC_LINK_QUERY, NULL, KernelMode, &link, NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    ULONG length = 0;
    // The first call has no buffer and serves only to learn the size, so a length mismatch is the
    // expected answer.
    status = ObQueryNameString(link, NULL, 0, &length);
    POBJECT_NAME_INFORMATION info = NULL;
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
        info = (POBJECT_NAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
        status = info != NULL ? ObQueryNameString(link, info, length, &length) : STATUS_INSUFFICIENT_RESOURCES;
    } else if (NT_SUCCESS(status)) {
        // A success without a buffer would leave info NULL and no name to copy, so it is turned
        // into a failure.
        status = STATUS_UNSUCCESSFUL;
    }
    ObDereferenceObject(link);
    // The text of info->Name lies within the info block, so it is copied before that block is
    // freed. The status test also keeps a NULL info from being dereferenced.
    if (NT_SUCCESS(status)) status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, &info->Name, ObjectName);
    if (info != NULL) ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    return status;
}

// "\Sessions\<n>\DosDevices\<high>-<low>" of the first session that has the logon id's
// directory; STATUS_NOT_FOUND when none has.
NTSTATUS FindSessionDirectory(PCUNICODE_STRING LogonIdText, PUNICODE_STRING Directory) {
    struct FIND {
        PCUNICODE_STRING Wanted;
        PUNICODE_STRING Directory;
        NTSTATUS Status;
    } find = {LogonIdText, Directory, STATUS_NOT_FOUND};
    NTSTATUS status = ForEachSessionLogon(
        [](PVOID Context, PCUNICODE_STRING Session, PCUNICODE_STRING LogonId) -> BOOLEAN {
            FIND* find = (FIND*)Context;
            if (!RtlEqualUnicodeString(LogonId, find->Wanted, TRUE)) return FALSE;
            UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\Sessions\\"), *Session,
                                      RTL_CONSTANT_STRING(u"\\DosDevices\\"), *LogonId};
            // A failed join also ends the walk, and its status is what the caller gets. Directory
            // then holds no buffer.
            find->Status = JoinNames(find->Directory, RTL_NUMBER_OF(parts), parts);
            return TRUE;
        },
        &find);
    // A failure of the walk itself takes precedence over the visitor's result, so STATUS_NOT_FOUND
    // means that the walk ended normally without a match.
    return NT_SUCCESS(status) ? find.Status : status;
}

// The logon id's directory in session 0, with its "Global" link, as the object manager
// makes it on the session's first use; permanent, so it outlives the links in it.
NTSTATUS MakeSessionDirectory(PCUNICODE_STRING LogonIdText, PUNICODE_STRING Directory) {
    UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\Sessions\\0\\DosDevices\\"), *LogonIdText};
    NTSTATUS status = JoinNames(Directory, RTL_NUMBER_OF(parts), parts);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, Directory, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_PERMANENT, NULL,
                               NULL);
    HANDLE directory;
    status = ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING global = RTL_CONSTANT_STRING(u"Global"), target = RTL_CONSTANT_STRING(u"\\GLOBAL??");
        // The link's name is relative to the new directory, passed as the root handle, so that
        // handle must stay open until the link is made.
        InitializeObjectAttributes(&attributes, &global, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_PERMANENT,
                                   directory, NULL);
        HANDLE link;
        status = ZwCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &attributes, &target);
        if (NT_SUCCESS(status)) ZwClose(link);
        ZwClose(directory);
    }
    if (!NT_SUCCESS(status)) {
        // The path is logged before its buffer is freed. The real status survives only in the log;
        // callers see a single status for each failure of these two object creations and own no
        // buffer afterwards.
        EVENTLOG_WRITE(status, __LINE__, "%wZ", Directory);
        ExFreePoolWithTag(Directory->Buffer, STORLIB_POOL_TAG);
        RtlZeroMemory(Directory, sizeof(*Directory));
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

// The link's name and the logon id it is made for; the target is the storage name unless given.
struct LINK_PLAN {
    UNICODE_STRING FullName;    // paged
    // The name the object manager reports, which the record keeps for the later deletion.
    UNICODE_STRING ObjectName;  // paged
    // TRUE while the plan is responsible for deleting the link; it is cleared once a record takes
    // the link over.
    BOOLEAN LinkMade;
};

VOID ReleasePlan(LINK_PLAN* Plan) {
    // The link goes first because its deletion needs FullName. The final zeroing makes a second
    // release do nothing.
    if (Plan->LinkMade) IoDeleteSymbolicLink(&Plan->FullName);
    if (Plan->FullName.Buffer != NULL) ExFreePoolWithTag(Plan->FullName.Buffer, STORLIB_POOL_TAG);
    if (Plan->ObjectName.Buffer != NULL) ExFreePoolWithTag(Plan->ObjectName.Buffer, STORLIB_POOL_TAG);
    RtlZeroMemory(Plan, sizeof(*Plan));
}

// Plan must come in zeroed. On failure it may hold a name or even a made link, so the caller has
// to pass it to ReleasePlan whatever the outcome.
NTSTATUS MakeLink(PCUNICODE_STRING Name, PCUNICODE_STRING Target, BOOLEAN PerSession, const LUID* LogonId,
                  BOOLEAN SessionExists, LINK_PLAN* Plan) {
    NTSTATUS status = BuildSessionLinkName(Name, PerSession, LogonId, SessionExists, &Plan->FullName);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&Plan->FullName, (PUNICODE_STRING)Target);
    if (!NT_SUCCESS(status)) {
        // A name already in use is an ordinary answer to a request, so it is returned without a
        // log entry.
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            EVENTLOG_WRITE(status, __LINE__, "%wZ, %wZ", &Plan->FullName, Target);
        }
        return status;
    }
    // Set before the name query, so that a failure there still has the link removed by
    // ReleasePlan.
    Plan->LinkMade = TRUE;
    return QueryLinkObjectName(&Plan->FullName, &Plan->ObjectName);
}

// A per-session link may not hide a global link of the same name.
BOOLEAN ShadowsGlobalLink(PCUNICODE_STRING Name) {
    UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\??\\Global\\"), *Name}, global;
    if (!NT_SUCCESS(JoinNames(&global, RTL_NUMBER_OF(parts), parts))) return FALSE;
    BOOLEAN exists = SymbolicLinkExists(&global);
    ExFreePoolWithTag(global.Buffer, STORLIB_POOL_TAG);
    return exists;
}

}  // namespace

// Joins the parts without separators, so a needed backslash must be a part of its own or belong to
// one. Result must not be one of the parts, as it is zeroed first. The terminated buffer is freed
// with STORLIB_POOL_TAG; on failure Result stays zeroed.
NTSTATUS JoinNames(PUNICODE_STRING Result, ULONG Count, const UNICODE_STRING* Parts) {
    RtlZeroMemory(Result, sizeof(*Result));
    ULONG length = 0;
    for (ULONG i = 0; i < Count; i++) length += Parts[i].Length;
    // The lengths are added up in a ULONG, so the total is checked before it is narrowed to the
    // USHORT fields.
    if (length + sizeof(WCHAR) > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), STORLIB_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG offset = 0;
    for (ULONG i = 0; i < Count; i++) {
        RtlCopyMemory((PUCHAR)buffer + offset, Parts[i].Buffer, Parts[i].Length);
        offset += Parts[i].Length;
    }
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;
    Result->Buffer = buffer;
    Result->Length = (USHORT)length;
    Result->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Buffer must have room for LOGON_ID_TEXT_CHARS characters, terminator included. The high part
// comes first and both are padded: high 0 and low 0x3E7 give "00000000-000003e7".
VOID FormatLogonIdText(const LUID* LogonId, PWCHAR Buffer) {
    RtlStringCbPrintfW(Buffer, LOGON_ID_TEXT_CHARS * sizeof(WCHAR), u"%08x-%08x", (ULONG)LogonId->HighPart,
                       LogonId->LowPart);
}

// Walks the sessions and, within each, the logon id directories, until Visitor returns TRUE. The
// names given to the visitor lie in a buffer that the next query overwrites, so it must copy what
// it wants to keep. Success says only that the walk ended normally, not that a visitor accepted
// anything.
NTSTATUS ForEachSessionLogon(SESSION_LOGON_VISITOR Visitor, PVOID Context) {
    if (StorLibData.QueryDirectoryObject == NULL || !StorLibIsWindowsXpOrLater()) return STATUS_NOT_IMPLEMENTED;
    HANDLE sessions;
    NTSTATUS status = OpenDirectory(u"\\Sessions", NULL, &sessions);
    if (!NT_SUCCESS(status)) return status;
    constexpr ULONG bufferSize = 4096;
    // One block serves both levels: the first half holds the session entry, whose name the visitor
    // still needs while the second half takes the entries of the inner directory.
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, 2 * bufferSize, STORLIB_POOL_TAG);
    if (buffer == NULL) {
        ZwClose(sessions);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto session = (POBJECT_DIRECTORY_INFORMATION)buffer;
    auto entry = (POBJECT_DIRECTORY_INFORMATION)(buffer + bufferSize);
    UNICODE_STRING skipped = RTL_CONSTANT_STRING(u"BNOLINKS");
    BOOLEAN done = FALSE;
    ULONG sessionIndex = 0;
    for (BOOLEAN first = TRUE; !done; first = FALSE) {
        // Each call returns a single entry. The first flag restarts the scan and sessionIndex
        // carries the position on, so both must keep their values across every continue.
        status = StorLibData.QueryDirectoryObject(sessions, session, bufferSize, TRUE, first, &sessionIndex, NULL);
        if (!NT_SUCCESS(status)) break;
        if (RtlEqualUnicodeString(&session->Name, &skipped, TRUE)) continue;
        UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\Sessions\\"), session->Name,
                                  RTL_CONSTANT_STRING(u"\\DosDevices")},
                       path;
        if (!NT_SUCCESS(JoinNames(&path, RTL_NUMBER_OF(parts), parts))) continue;
        HANDLE dosDevices;
        NTSTATUS opened = OpenDirectory(NULL, &path, &dosDevices);
        ExFreePoolWithTag(path.Buffer, STORLIB_POOL_TAG);
        if (!NT_SUCCESS(opened)) continue;  // a session without DosDevices is stepped over
        ULONG index = 0;
        for (BOOLEAN firstEntry = TRUE; !done; firstEntry = FALSE) {
            // A failure here, the normal end included, finishes only this session; the outer walk
            // goes on with the next one.
            if (!NT_SUCCESS(StorLibData.QueryDirectoryObject(dosDevices, entry, bufferSize, TRUE, firstEntry, &index,
                                                             NULL))) {
                break;
            }
            // Logon id directories have names of the fixed length that FormatLogonIdText writes;
            // the constant counts the terminator, the entry's Length does not.
            if (entry->Name.Length != (LOGON_ID_TEXT_CHARS - 1) * sizeof(WCHAR)) continue;
            done = Visitor(Context, &session->Name, &entry->Name);
        }
        ZwClose(dosDevices);
    }
    ExFreePoolWithTag(buffer, STORLIB_POOL_TAG);
    ZwClose(sessions);
    // Running out of sessions is the normal end. When a visitor stops the walk, status still holds
    // the success of the last outer query.
    return status == STATUS_NO_MORE_ENTRIES || NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// Builds a record with its own copies of both names, not yet on any list. An empty ObjectName is
// allowed and marks a record without a symbolic link; a NULL LogonId leaves the id zero.
NTSTATUS CreateLinkRecord(PCUNICODE_STRING Name, PCUNICODE_STRING ObjectName, const LUID* LogonId, ULONG Flags,
                          PLinkRecord* Record) {
    *Record = NULL;
    PLinkRecord record = (PLinkRecord)ExAllocatePoolWithTag(PagedPool, sizeof(LinkRecord), STORLIB_POOL_TAG);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing comes before the first step that can fail, because FreeLinkRecord relies on NULL
    // buffers to tell which names a half-built record has.
    RtlZeroMemory(record, sizeof(*record));
    record->NodeTypeCode = STORLIB_NTC_LINK_RECORD;
    record->NodeByteSize = sizeof(*record);
    InitializeListHead(&record->Links);
    record->Flags = Flags;
    if (LogonId != NULL) record->LogonId = *LogonId;
    NTSTATUS status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, Name, &record->Name);
    if (NT_SUCCESS(status)) {
        status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, ObjectName, &record->ObjectName);
    }
    if (!NT_SUCCESS(status)) {
        FreeLinkRecord(record);
        return status;
    }
    *Record = record;
    return STATUS_SUCCESS;
}

// Frees memory only: the symbolic link is untouched, and a listed record must go through
// UnlinkLinkRecord first.
VOID FreeLinkRecord(PLinkRecord Record) {
    if (Record->Name.Buffer != NULL) ExFreePoolWithTag(Record->Name.Buffer, STORLIB_POOL_TAG);
    if (Record->ObjectName.Buffer != NULL) ExFreePoolWithTag(Record->ObjectName.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(Record, STORLIB_POOL_TAG);
}

VOID InsertLinkRecord(PDEVICE_OBJECT Device, PLinkRecord Record) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    // New records go to the tail, so the indexes of those already listed do not shift. List and
    // counts change under one hold of the mutex, which lets CountVisibleMountPoints combine them.
    InsertTailList(&pdo->MountPoints, &Record->Links);
    CountRecord(pdo, Record, 1);
    ExReleaseFastMutex(&pdo->Mutex);
}

VOID UnlinkLinkRecord(PDEVICE_OBJECT Device, PLinkRecord Record) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    RemoveEntryList(&Record->Links);
    // The entry points to itself again, so it keeps no pointers into the list. The record is not
    // freed; that is left to the caller.
    InitializeListHead(&Record->Links);
    CountRecord(pdo, Record, -1);
    ExReleaseFastMutex(&pdo->Mutex);
}

// Index counts only the records that pass the filters. With a hidden record second of three, index
// 1 yields the third unless WithHidden is set. A NULL LogonId admits the links of every session,
// and global links pass for any logon id.
PLinkRecord FindMountPointByIndex(PDEVICE_OBJECT Device, ULONG Index, const LUID* LogonId, BOOLEAN WithHidden) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PLinkRecord found = NULL;
    ExAcquireFastMutex(&pdo->Mutex);
    ULONG place = 0;
    for (PLIST_ENTRY entry = pdo->MountPoints.Flink; entry != &pdo->MountPoints; entry = entry->Flink) {
        PLinkRecord record = RecordOf(entry);
        if (!WithHidden && (record->Flags & LINK_HIDDEN)) continue;
        if (LogonId != NULL && (record->Flags & LINK_PER_SESSION) && !SameLuid(&record->LogonId, LogonId)) continue;
        if (place++ == Index) {
            found = record;
            break;
        }
    }
    ExReleaseFastMutex(&pdo->Mutex);
    return found;
}

// Searches either global or per-session links, not both. A NULL LogonId accepts a per-session link
// of any session, and the first match in list order wins, be it exact or by drive part.
PLinkRecord FindMountPoint(PDEVICE_OBJECT Device, const LUID* LogonId, BOOLEAN PerSession, PCUNICODE_STRING Name) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PLinkRecord found = NULL;
    ExAcquireFastMutex(&pdo->Mutex);
    for (PLIST_ENTRY entry = pdo->MountPoints.Flink; entry != &pdo->MountPoints && found == NULL;
         entry = entry->Flink) {
        PLinkRecord record = RecordOf(entry);
        BOOLEAN perSession = (record->Flags & LINK_PER_SESSION) != 0;
        if (perSession != PerSession) continue;
        if (LogonId != NULL && perSession && !SameLuid(&record->LogonId, LogonId)) continue;
        if (RtlEqualUnicodeString(&record->Name, Name, TRUE)) {
            found = record;
            continue;
        }
        // "X:" finds the network link "X:;server;share".
        USHORT chars = Name->Length / sizeof(WCHAR);
        // The length comparison comes first, since it guarantees that Buffer[chars] lies within
        // the record's name. For "X:" chars is 2, the place of the first semicolon in
        // "X:;server;share".
        if ((record->Flags & LINK_NETWORK) && record->Name.Length > Name->Length && record->Name.Buffer[chars] == u';' &&
            RtlPrefixUnicodeString(Name, &record->Name, TRUE)) {
            found = record;
        }
    }
    ExReleaseFastMutex(&pdo->Mutex);
    return found;
}

ULONG CountVisibleMountPoints(PDEVICE_OBJECT Device, const LUID* LogonId) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    // Starts from the unhidden total and takes off the per-session links of other logon ids: 5
    // records with 1 hidden and 2 unhidden ones of other sessions give 2. The filter must agree
    // with FindMountPointByIndex, so that the indexes below the count find a record.
    ULONG count = pdo->MountPointCount - pdo->HiddenCount;
    for (PLIST_ENTRY entry = pdo->MountPoints.Flink; LogonId != NULL && entry != &pdo->MountPoints;
         entry = entry->Flink) {
        PLinkRecord record = RecordOf(entry);
        if (!(record->Flags & LINK_HIDDEN) && (record->Flags & LINK_PER_SESSION) &&
            !SameLuid(&record->LogonId, LogonId)) {
            count--;
        }
    }
    ExReleaseFastMutex(&pdo->Mutex);
    return count;
}

BOOLEAN IsValidMountPointName(PCUNICODE_STRING Name) {
    // An empty name passes, so callers that need one must check for it themselves.
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (!IsLegalCharacter(Name->Buffer[i])) return FALSE;
    }
    return TRUE;
}

NTSTATUS BuildSessionLinkName(PCUNICODE_STRING Name, BOOLEAN PerSession, const LUID* LogonId, BOOLEAN SessionExists,
                              PUNICODE_STRING FullName) {
    RtlZeroMemory(FullName, sizeof(*FullName));
    if (!PerSession) {
        // The explicit "Global" component makes the link visible to all sessions, whichever
        // session the calling thread belongs to.
        UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\??\\Global\\"), *Name};
        return JoinNames(FullName, RTL_NUMBER_OF(parts), parts);
    }
    LUID current;
    NTSTATUS status = GetCurrentLogonId(&current);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    if (IsZeroLuid(LogonId) || SameLuid(LogonId, &current)) {
        UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\??\\"), *Name};
        return JoinNames(FullName, RTL_NUMBER_OF(parts), parts);
    }
    WCHAR text[LOGON_ID_TEXT_CHARS];
    FormatLogonIdText(LogonId, text);
    UNICODE_STRING logonIdText;
    RtlInitUnicodeString(&logonIdText, text);
    UNICODE_STRING directory;
    status = FindSessionDirectory(&logonIdText, &directory);
    if (status == STATUS_NOT_FOUND) {
        // A missing directory is made only when the caller vouches for the session; otherwise a
        // link for an unknown logon id would leave a permanent directory behind.
        status = SessionExists ? MakeSessionDirectory(&logonIdText, &directory) : STATUS_OBJECT_PATH_NOT_FOUND;
    } else if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
    }
    // Neither helper leaves a buffer in directory when it fails, so there is nothing to free here.
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING parts[] = {directory, RTL_CONSTANT_STRING(u"\\"), *Name};
    status = JoinNames(FullName, RTL_NUMBER_OF(parts), parts);
    ExFreePoolWithTag(directory.Buffer, STORLIB_POOL_TAG);
    return status;
}

// Splits "drive;server;share" into views of Name's buffer, so they live only as long as Name. The
// drive may be empty, server and share may not. The outputs can be partly set when the result is
// FALSE.
BOOLEAN SplitNetworkLinkName(PCUNICODE_STRING Name, PUNICODE_STRING Drive, PUNICODE_STRING Server,
                             PUNICODE_STRING Share) {
    constexpr USHORT limit = 510;  // bytes, each part
    USHORT count = Name->Length / sizeof(WCHAR), at = 0;
    UNICODE_STRING* parts[] = {Drive, Server};
    for (PUNICODE_STRING part : parts) {
        USHORT start = at;
        while (at < count && Name->Buffer[at] != u';') at++;
        // Both the drive and the server must end in a semicolon; a name that runs out before that
        // is no network name.
        if (at == count) return FALSE;
        *part = {(USHORT)((at - start) * sizeof(WCHAR)), (USHORT)((at - start) * sizeof(WCHAR)), Name->Buffer + start};
        // Steps over the semicolon. In "X:;srv;data" the drive ends at 2, the server runs from 3
        // to 6 and the share starts at 7. The share takes all the rest, further semicolons
        // included.
        at++;
    }
    *Share = {(USHORT)((count - at) * sizeof(WCHAR)), (USHORT)((count - at) * sizeof(WCHAR)), Name->Buffer + at};
    return Server->Length != 0 && Share->Length != 0 && Drive->Length < limit && Server->Length < limit &&
           Share->Length < limit;
}

NTSTATUS AddSymLinkMountPoint(PDEVICE_OBJECT Device, PCUNICODE_STRING Name, PCUNICODE_STRING Target,
                              const LUID* TargetLogonId, const LUID* CallerLogonId, ULONG Flags) {
    if (!IsValidMountPointName(Name)) return STATUS_INVALID_PARAMETER;
    BOOLEAN perSession = (Flags & LINK_PER_SESSION) != 0;
    // Stays zero when no target id is given, which BuildSessionLinkName reads as the caller's own
    // session.
    LUID logonId = {};
    if (perSession && TargetLogonId != NULL) logonId = *TargetLogonId;
    BOOLEAN network = (Flags & LINK_NETWORK) != 0;
    UNICODE_STRING drive = {}, server = {}, share = {};
    if (network) {
        // A network link leads through the redirector, which must be the UNC provider.
        if (!NrIsRegistered()) return STATUS_INVALID_DEVICE_STATE;
        if (!SplitNetworkLinkName(Name, &drive, &server, &share)) return STATUS_INVALID_PARAMETER;
    } else if (Name->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!network && Target == NULL) Target = &pdo->StorageName;
    // Without a target of its own the link leads to the storage's name, so a storage that has none
    // yet cannot be given one.
    if (!network && Target->Length == 0) return STATUS_INVALID_DEVICE_STATE;

    UNICODE_STRING name;
    // The copy exists because the drive letter is upper-cased in place. The server and share still
    // point into the caller's Name, so they stay usable after this copy is freed.
    NTSTATUS status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, Name, &name);
    if (!NT_SUCCESS(status)) return status;
    // The link's own name: the drive part of a network link (none for ";server;share").
    UNICODE_STRING linkName = name;
    // Only the length is cut: "X:;srv;data" becomes "X:" over the same buffer. The upper-casing
    // below therefore reaches the full name that the record stores.
    if (network) linkName.Length = drive.Length;
    UpcaseDriveLetter(&linkName);
    UNICODE_STRING networkTarget = {};
    if (network) {
        status = NrFormatLinkTarget(&linkName, &logonId, &server, &share, &networkTarget);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
            return status;
        }
        Target = &networkTarget;
    }
    LINK_PLAN plan = {};
    PLinkRecord record = NULL;
    // Without a drive there is no link to make. The plan stays empty, and the record gets an empty
    // ObjectName, which later means no link deletion and no messages.
    if (linkName.Length == 0) {
        status = STATUS_SUCCESS;
    } else if (perSession && ShadowsGlobalLink(&linkName)) {
        status = STATUS_OBJECT_NAME_COLLISION;
    } else {
        // The requestor's own session exists; another one only when its directory does.
        BOOLEAN sessionExists = CallerLogonId != NULL && SameLuid(CallerLogonId, &logonId);
        status = MakeLink(&linkName, Target, perSession, &logonId, sessionExists, &plan);
    }
    if (networkTarget.Buffer != NULL) ExFreePoolWithTag(networkTarget.Buffer, STORLIB_POOL_TAG);
    // The record takes copies of both names, so the local name and the plan's strings are freed
    // here on every path.
    if (NT_SUCCESS(status)) status = CreateLinkRecord(&name, &plan.ObjectName, &logonId, Flags, &record);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (NT_SUCCESS(status) && network) {
        // The connection is added last of the steps that can fail, so no later failure has to take
        // it back. If it fails, the record is freed here and the link goes with the plan.
        status = NrAddConnection(pdo->Id, &server, &share, (Flags & LINK_NETWORK_OPTION_A) != 0,
                                 (Flags & LINK_NETWORK_OPTION_B) != 0, (Flags & LINK_NETWORK_LOCAL) != 0);
        if (!NT_SUCCESS(status)) {
            FreeLinkRecord(record);
            record = NULL;
        }
    }
    if (!NT_SUCCESS(status)) {
        ReleasePlan(&plan);
        return status;
    }
    plan.LinkMade = FALSE;  // the record owns the link now
    // With LinkMade cleared this frees just the plan's strings and leaves the link in place.
    ReleasePlan(&plan);
    InsertLinkRecord(Device, record);
    // Sent after the insertion, when the new mount point can already be found in the list.
    if (record->ObjectName.Length != 0) NotifyAllMountNotifiers(record, TRUE, CallerLogonId);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteMountPointRecord(PDEVICE_OBJECT Device, PLinkRecord Record, const LUID* CallerLogonId, BOOLEAN Force) {
    // These points are handled entirely by their own routine; Force does not reach it.
    if (Record->Flags & (LINK_MOUNT_MANAGER | LINK_REPARSE_POINT)) {
        return DeleteMountManagerPoint(Device, Record, CallerLogonId);
    }
    if (Record->ObjectName.Length != 0) {
        // The object manager's full name is used because the name the link was created under may
        // resolve differently in the session that deletes it.
        NTSTATUS status = IoDeleteSymbolicLink(&Record->ObjectName);
        // Without Force a failed deletion leaves the record listed and unchanged, so the request
        // can be repeated. With Force the rest of the removal goes ahead.
        if (!NT_SUCCESS(status) && !Force) return status;
        NotifyAllMountNotifiers(Record, FALSE, CallerLogonId);
    }
    UNICODE_STRING drive, server, share;
    // The server and share are views into the record's name, so the connection must be removed
    // before the record is freed.
    if ((Record->Flags & LINK_NETWORK) && SplitNetworkLinkName(&Record->Name, &drive, &server, &share)) {
        NrRemoveConnection(ExtensionOf(Device)->Id, &server, &share);
    }
    UnlinkLinkRecord(Device, Record);
    FreeLinkRecord(Record);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveMountPointByName(PDEVICE_OBJECT Device, PCUNICODE_STRING Name, const LUID* LogonId,
                                const LUID* CallerLogonId, BOOLEAN PerSession, BOOLEAN Force, PULONG Flags) {
    PLinkRecord record = FindMountPoint(Device, LogonId, PerSession, Name);
    if (record == NULL) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Force overrides only the protection. The deletion below is called with FALSE, so a link that
    // cannot be deleted still keeps its record.
    if ((record->Flags & LINK_PROTECTED) && !Force) return STATUS_INVALID_PARAMETER;
    *Flags = record->Flags;
    return DeleteMountPointRecord(Device, record, CallerLogonId, FALSE);
}

// A record that cannot go is stepped over, so the walk moves on by index; what is left when
// the walk ends goes with the storage. No requestor leaves its session out of the messages.
VOID RemoveAllMountPoints(PDEVICE_OBJECT Device) {
    ULONG index = 0;
    for (PLinkRecord record; (record = FindMountPointByIndex(Device, index, NULL, TRUE)) != NULL;) {
        // After a success the next record moves into the same index, so only a failure advances
        // it. With A, B and C where B fails, index 0 removes A, B raises it to 1, and C is removed
        // there. A success must therefore mean that the record has left the list.
        if (!NT_SUCCESS(DeleteMountPointRecord(Device, record, NULL, TRUE))) index++;
    }
    // Takes the remaining records from the head until the list is empty. Only the records are
    // dropped: no link is deleted and no message is sent.
    for (PLinkRecord record; (record = FindMountPointByIndex(Device, 0, NULL, TRUE)) != NULL;) {
        UnlinkLinkRecord(Device, record);
        FreeLinkRecord(record);
    }
}
