// Mount points that other components keep for a storage: drive letters that the Mount Point
// Manager makes to the storage's volume name, and folder mount points, mount-point reparse
// points on a folder of another disk, recorded under StorLib\ReparsePoints so that one left
// behind goes when a storage of the same volume name comes back. The manager hears of each
// folder mount point on a work item.
#include <mountmgr.h>

#include "eventlog.h"
#include "mountpts.h"
#include "storlibp.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

constexpr USHORT NameRecordHeader = 8;  // four u16 offsets and lengths

// The manager's record of a link and a volume: (offset, length) of each, then both names.
NTSTATUS BuildNamePair(PCUNICODE_STRING First, PCUNICODE_STRING Second, PUCHAR* Record, PULONG Length) {
    // With a 28-byte link name ("\DosDevices\X:") and a 40-byte volume name, the first name starts
    // at 8, the second at 36, and the record is 76 bytes long. Neither name is terminated; the
    // lengths alone delimit them. The caller frees the record.
    ULONG length = NameRecordHeader + First->Length + Second->Length;
    PUCHAR record = (PUCHAR)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PUSHORT header = (PUSHORT)record;
    header[0] = NameRecordHeader;
    header[1] = First->Length;
    header[2] = (USHORT)(NameRecordHeader + First->Length);
    header[3] = Second->Length;
    RtlCopyMemory(record + NameRecordHeader, First->Buffer, First->Length);
    RtlCopyMemory(record + header[2], Second->Buffer, Second->Length);
    *Record = record;
    *Length = length;
    return STATUS_SUCCESS;
}

// Both the create-point request and the folder mount point notices take this layout, so one
// builder serves them. Device matters only when Announcing is set.
NTSTATUS SendNamePair(PDEVICE_OBJECT Device, ULONG Code, PCUNICODE_STRING First, PCUNICODE_STRING Second,
                      BOOLEAN Announcing) {
    PUCHAR record;
    ULONG length;
    NTSTATUS status = BuildNamePair(First, Second, &record, &length);
    if (!NT_SUCCESS(status)) return status;
    status = Announcing ? MountMgrIoctlAnnouncing(Device, Code, record, length, NULL, 0)
                        : MountMgrIoctl(Code, record, length, NULL, 0, NULL);
    ExFreePoolWithTag(record, STORLIB_POOL_TAG);
    return status;
}

// The work item of a folder mount point's notice: it holds the storage through the item.
struct MOUNT_POINT_NOTICE {
    // Allocated for the storage's device; NotifyVolumeMountPoint frees it together with the
    // notice.
    PIO_WORKITEM Item;
    BOOLEAN Created;
    UNICODE_STRING FolderName;  // paged copies
    UNICODE_STRING VolumeName;
};

// Owns the notice and its two name copies from the moment the item is queued, and frees them all.
// The manager's answer is dropped, because whoever queued the notice has long gone on.
VOID NotifyVolumeMountPoint(PDEVICE_OBJECT Device, PVOID Context) {
    MOUNT_POINT_NOTICE* notice = (MOUNT_POINT_NOTICE*)Context;
    SendNamePair(Device,
                 notice->Created ? IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED : IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED,
                 &notice->FolderName, &notice->VolumeName, FALSE);
    IoFreeWorkItem(notice->Item);
    ExFreePoolWithTag(notice->FolderName.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(notice->VolumeName.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(notice, STORLIB_POOL_TAG);
}

// The names are copied because the callers free or reuse theirs right after this returns. Lack of
// memory loses the notice silently: the mount point itself is already made or deleted, and that
// result stands.
VOID QueueMountPointNotice(PDEVICE_OBJECT Device, PCUNICODE_STRING FolderName, PCUNICODE_STRING VolumeName,
                           BOOLEAN Created) {
    auto notice = (MOUNT_POINT_NOTICE*)ExAllocatePoolWithTag(PagedPool, sizeof(MOUNT_POINT_NOTICE), STORLIB_POOL_TAG);
    if (notice == NULL) return;
    // The zeroes let the cleanup below tell which parts were obtained.
    RtlZeroMemory(notice, sizeof(*notice));
    notice->Created = Created;
    notice->Item = IoAllocateWorkItem(Device);
    if (notice->Item != NULL &&
        NT_SUCCESS(DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, FolderName, &notice->FolderName)) &&
        NT_SUCCESS(DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, VolumeName, &notice->VolumeName))) {
        IoQueueWorkItem(notice->Item, NotifyVolumeMountPoint, DelayedWorkQueue, notice);
        return;
    }
    // Reached when the item or a copy could not be had. The volume name is copied last, so on this
    // path there is never a finished copy of it to free.
    if (notice->Item != NULL) IoFreeWorkItem(notice->Item);
    if (notice->FolderName.Buffer != NULL) ExFreePoolWithTag(notice->FolderName.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(notice, STORLIB_POOL_TAG);
}

// Creates the key on first use, so a missing ReparsePoints is no error. The parent's handle is
// needed only for the relative open and is closed either way; the caller closes Key.
NTSTATUS OpenReparsePointsKey(PHANDLE Key, ACCESS_MASK Access) {
    HANDLE storLib;
    NTSTATUS status = OpenStorLibRegistryKey(&storLib, KEY_CREATE_SUB_KEY);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"ReparsePoints");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, storLib, NULL);
    status = ZwCreateKey(Key, Access, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    ZwClose(storLib);
    return status;
}

// The value's name is the folder's object name and its data the volume name, which is what
// PdoRemoveStaleReparsePoints searches by. The stored length takes in one character past
// VolumeName's Length, so its buffer must hold a terminator there. A failure is ignored: the mount
// point works without the record, but a later cleanup will not find it.
VOID RecordReparsePoint(PCUNICODE_STRING ObjectName, PCUNICODE_STRING VolumeName) {
    HANDLE key;
    if (!NT_SUCCESS(OpenReparsePointsKey(&key, KEY_SET_VALUE))) return;
    ZwSetValueKey(key, (PUNICODE_STRING)ObjectName, 0, REG_SZ, VolumeName->Buffer, VolumeName->Length + sizeof(WCHAR));
    ZwClose(key);
}

// Called once the reparse point is deleted; done earlier, a failed deletion would leave a mount
// point that no cleanup knows of.
VOID ForgetReparsePoint(PCUNICODE_STRING ObjectName) {
    HANDLE key;
    if (!NT_SUCCESS(OpenReparsePointsKey(&key, KEY_SET_VALUE))) return;
    ZwDeleteValueKey(key, (PUNICODE_STRING)ObjectName);
    ZwClose(key);
}

// The folder of a folder mount point, opened to set or delete its reparse point.
NTSTATUS OpenFolder(PCUNICODE_STRING ObjectName, PHANDLE Folder) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)ObjectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    // FILE_OPEN_REPARSE_POINT opens the folder itself. Without it the open would follow an
    // existing mount point to the target volume, and the control code would reach the wrong folder
    // or fail when that volume is gone. The synchronous option lets FolderControl take the
    // returned status as final.
    return ZwCreateFile(Folder, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
}

// A query that fails counts as "no reparse point".
BOOLEAN IsReparsePoint(HANDLE Folder) {
    FILE_BASIC_INFORMATION basic = {};
    IO_STATUS_BLOCK ioStatus;
    return NT_SUCCESS(ZwQueryInformationFile(Folder, &ioStatus, &basic, sizeof(basic), FileBasicInformation)) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder that is a reparse point already is no new mount point: its data would be replaced.
NTSTATUS FolderControl(PCUNICODE_STRING ObjectName, ULONG Code, PVOID Buffer, ULONG Length) {
    HANDLE folder;
    NTSTATUS status = OpenFolder(ObjectName, &folder);
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK ioStatus;
    // The check and the set use the same handle, so both concern the same folder. Deleting skips
    // the check, since there a reparse point is expected.
    if (Code == FSCTL_SET_REPARSE_POINT && IsReparsePoint(folder)) {
        status = STATUS_OBJECT_NAME_COLLISION;
    } else {
        status = ZwFsControlFile(folder, NULL, NULL, NULL, &ioStatus, Code, Buffer, Length, NULL, 0);
    }
    ZwClose(folder);
    return status;
}

// A mount-point reparse buffer that leads to "<volume name>\", with an empty print name.
NTSTATUS SetMountPointReparse(PCUNICODE_STRING ObjectName, PCUNICODE_STRING VolumeName) {
    // For a 40-byte volume name the substitute name is 42 bytes with its backslash, and the print
    // name starts at 44, after a terminator. The data length is 54: 8 bytes of offsets and
    // lengths, 42 of name and two terminators of 2 bytes each. The whole buffer adds the 8-byte
    // header and comes to 62.
    USHORT substitute = VolumeName->Length + sizeof(WCHAR);
    ULONG length = REPARSE_DATA_BUFFER_HEADER_SIZE + VolumeName->Length + 14;
    auto data = (PREPARSE_DATA_BUFFER)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
    if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroes also serve as data: the substitute name's offset, the print name's length and
    // both terminators are never written below.
    RtlZeroMemory(data, length);
    data->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    data->ReparseDataLength = (USHORT)(VolumeName->Length + 14);
    data->MountPointReparseBuffer.SubstituteNameLength = substitute;
    data->MountPointReparseBuffer.PrintNameOffset = substitute + sizeof(WCHAR);
    PWCHAR path = data->MountPointReparseBuffer.PathBuffer;
    RtlCopyMemory(path, VolumeName->Buffer, VolumeName->Length);
    path[VolumeName->Length / sizeof(WCHAR)] = u'\\';
    NTSTATUS status = FolderControl(ObjectName, FSCTL_SET_REPARSE_POINT, data, length);
    ExFreePoolWithTag(data, STORLIB_POOL_TAG);
    return status;
}

// A delete request consists of the header alone, with a data length of zero. The tag must match
// the one on the folder, so a reparse point of another kind is refused and stays.
NTSTATUS DeleteMountPointReparse(PCUNICODE_STRING ObjectName) {
    REPARSE_DATA_BUFFER header = {};
    header.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    return FolderControl(ObjectName, FSCTL_DELETE_REPARSE_POINT, &header, REPARSE_DATA_BUFFER_HEADER_SIZE);
}

// Whether the folder still carries a reparse point: one that cannot be opened carries none.
BOOLEAN IsReparsePointGone(PCUNICODE_STRING ObjectName) {
    HANDLE folder;
    if (!NT_SUCCESS(OpenFolder(ObjectName, &folder))) return TRUE;
    // Only the presence of a reparse point counts, whatever its tag or target.
    BOOLEAN gone = !IsReparsePoint(folder);
    ZwClose(folder);
    return gone;
}

// Makes the record first and asks the manager second, so that a shortage of memory cannot leave a
// letter in the manager that the storage has no record of. If the manager refuses, the record is
// freed again and the failure logged.
NTSTATUS AddMountManagerDriveLetter(PDEVICE_OBJECT Device, WCHAR Letter, const LUID* CallerLogonId) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    WCHAR nameText[] = {Letter, u':', 0};
    WCHAR objectText[] = u"\\DosDevices\\X:";
    // "\DosDevices\" takes the indexes 0 to 11, so the X to replace is at 12.
    objectText[12] = Letter;
    UNICODE_STRING name, objectName;
    RtlInitUnicodeString(&name, nameText);
    RtlInitUnicodeString(&objectName, objectText);
    PLinkRecord record;
    NTSTATUS status = CreateLinkRecord(&name, &objectName, NULL, LINK_MOUNT_MANAGER, &record);
    if (NT_SUCCESS(status)) {
        status = SendNamePair(Device, IOCTL_MOUNTMGR_CREATE_POINT, &objectName, &pdo->VolumeName, TRUE);
        if (!NT_SUCCESS(status)) FreeLinkRecord(record);
    }
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, "%wZ", &objectName);
        return status;
    }
    InsertLinkRecord(Device, record);
    // A Plug and Play storage sends no notice here; DeleteMountManagerPoint makes the same
    // exception on removal.
    if (!PdoIsPnp(pdo)) NotifyAllMountNotifiers(record, TRUE, CallerLogonId);
    return STATUS_SUCCESS;
}

// Turns a path such as "C:\Mnt" into "\DosDevices\C:\Mnt" and sets the reparse point on that
// folder. The link record comes first, as with a letter: if it cannot be made, the folder is left
// untouched.
NTSTATUS AddReparseMountPoint(PDEVICE_OBJECT Device, PCUNICODE_STRING Path) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\DosDevices\\"), *Path}, objectName;
    NTSTATUS status = JoinNames(&objectName, RTL_NUMBER_OF(parts), parts);
    if (!NT_SUCCESS(status)) return status;
    PLinkRecord record;
    status = CreateLinkRecord(Path, &objectName, NULL, LINK_REPARSE_POINT, &record);
    if (NT_SUCCESS(status)) {
        status = SetMountPointReparse(&objectName, &pdo->VolumeName);
        if (!NT_SUCCESS(status)) FreeLinkRecord(record);
    }
    if (NT_SUCCESS(status)) {
        // Only a reparse point that was really set is recorded and announced, so the registry does
        // not list a folder that was refused, for instance because it already was a mount point.
        RecordReparsePoint(&objectName, &pdo->VolumeName);
        InsertLinkRecord(Device, record);
        QueueMountPointNotice(Device, &objectName, &pdo->VolumeName, TRUE);
    } else {
        EVENTLOG_WRITE(status, __LINE__, "%wZ", &objectName);
    }
    ExFreePoolWithTag(objectName.Buffer, STORLIB_POOL_TAG);
    return status;
}

}  // namespace

// Returns TRUE for a bare drive and gives its letter in upper case; otherwise Letter is 0 and Path
// is a folder path. "C:\" and "\\.\c:" both end as a drive with the letter C, while "C:\Mnt\"
// becomes "C:\Mnt". Path is changed in place and its Buffer may move forward by four characters,
// so a caller that has to free the buffer must pass a copy of the structure. The letter's range is
// not checked: "1:" also returns TRUE.
BOOLEAN NormalizeMountManagerPath(PUNICODE_STRING Path, PWCHAR Letter) {
    USHORT chars = Path->Length / sizeof(WCHAR);
    if (chars > 0 && Path->Buffer[chars - 1] == u'\\') Path->Length -= sizeof(WCHAR), chars--;
    // Six characters are exactly the device form of a drive, "\\.\X:" or "\\?\X:"; dropping the
    // first four leaves "X:".
    if (chars == 6 && Path->Buffer[0] == u'\\' && Path->Buffer[1] == u'\\' &&
        (Path->Buffer[2] == u'.' || Path->Buffer[2] == u'?') && Path->Buffer[3] == u'\\') {
        Path->Buffer += 4;
        Path->Length = 2 * sizeof(WCHAR);
        chars = 2;
    }
    *Letter = 0;
    if (chars != 2 || Path->Buffer[1] != u':') return FALSE;
    *Letter = RtlUpcaseUnicodeChar(Path->Buffer[0]);
    return TRUE;
}

// Chooses between the two kinds of mount point by the form of the path. Both lead to the volume
// name, so a storage that has none yet is refused before anything is made.
NTSTATUS AddMountManagerPoint(PDEVICE_OBJECT Device, PCUNICODE_STRING Path, const LUID* CallerLogonId) {
    if (ExtensionOf(Device)->VolumeName.Length == 0) {
        EVENTLOG_WRITE(STATUS_INVALID_DEVICE_STATE, __LINE__, NULL);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only the structure is copied, which is enough to keep the trimming away from the caller's
    // string.
    UNICODE_STRING path = *Path;
    WCHAR letter;
    if (!NormalizeMountManagerPath(&path, &letter)) {
        // An empty path, or a lone backslash that was trimmed to nothing, names no folder.
        return path.Length == 0 ? STATUS_INVALID_PARAMETER : AddReparseMountPoint(Device, &path);
    }
    // Normalizing accepts any character before the colon, so a path such as "1:" is turned away
    // here.
    if (letter < u'A' || letter > u'Z') return STATUS_INVALID_PARAMETER;
    return AddMountManagerDriveLetter(Device, letter, CallerLogonId);
}

// The manager deletes the points that match the fields given. Only the link name is filled in,
// directly behind the structure; the zeroed unique id and device name leave those two out of the
// match.
NTSTATUS DeleteMountManagerLetter(PDEVICE_OBJECT Device, PCUNICODE_STRING ObjectName) {
    ULONG length = sizeof(MOUNTMGR_MOUNT_POINT) + ObjectName->Length;
    auto point = (PMOUNTMGR_MOUNT_POINT)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
    if (point == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(point, sizeof(*point));
    point->SymbolicLinkNameOffset = sizeof(*point);
    point->SymbolicLinkNameLength = ObjectName->Length;
    RtlCopyMemory(point + 1, ObjectName->Buffer, ObjectName->Length);
    constexpr ULONG outputLength = 4096;
    // The manager answers with the list of the points it deleted. The list is not read, but the
    // request needs room for it, so without this buffer nothing is sent.
    PVOID output = ExAllocatePoolWithTag(PagedPool, outputLength, STORLIB_POOL_TAG);
    NTSTATUS status = output == NULL ? STATUS_INSUFFICIENT_RESOURCES
                                     : MountMgrIoctlAnnouncing(Device, IOCTL_MOUNTMGR_DELETE_POINTS, point, length,
                                                               output, outputLength);
    if (output != NULL) ExFreePoolWithTag(output, STORLIB_POOL_TAG);
    ExFreePoolWithTag(point, STORLIB_POOL_TAG);
    return status;
}

// A drive letter that the manager would not delete stays, record and all, while its point
// still exists; one the manager no longer knows loses its MountedDevices value instead. A
// folder mount point's record goes with its reparse point.
NTSTATUS DeleteMountManagerPoint(PDEVICE_OBJECT Device, PLinkRecord Record, const LUID* CallerLogonId) {
    // On success the record has been unlinked and freed, and the caller must not touch it again.
    // On failure, which only a drive letter can report, it is still linked and valid. Notices go
    // out before the record is freed because they read its names.
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (Record->Flags & LINK_MOUNT_MANAGER) {
        NTSTATUS status = DeleteMountManagerLetter(Device, &Record->ObjectName);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            DeleteMountedDevicesValue(&Record->ObjectName);
        } else if (!NT_SUCCESS(status)) {
            EVENTLOG_WRITE(status, __LINE__, "%wZ", &Record->ObjectName);
            return status;
        } else if (!PdoIsPnp(pdo)) {
            NotifyAllMountNotifiers(Record, FALSE, CallerLogonId);
        }
    } else if (NT_SUCCESS(DeleteMountPointReparse(&Record->ObjectName))) {
        ForgetReparsePoint(&Record->ObjectName);
        QueueMountPointNotice(Device, &Record->ObjectName, &pdo->VolumeName, FALSE);
    }
    UnlinkLinkRecord(Device, Record);
    FreeLinkRecord(Record);
    return STATUS_SUCCESS;
}

// A record goes only once its reparse point is gone: deleted now, or removed by someone else.
NTSTATUS PdoRemoveStaleReparsePoints(PDEVICE_OBJECT Device) {
    // Walks the values under ReparsePoints and handles those whose data is this storage's volume
    // name. Without a volume name nothing could be matched, so the call is refused.
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (pdo->VolumeName.Length == 0) return STATUS_INVALID_DEVICE_STATE;
    HANDLE key;
    NTSTATUS status = OpenReparsePointsKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) return status;
    constexpr ULONG bufferSize = 4096;
    auto info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, bufferSize, STORLIB_POOL_TAG);
    if (info == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG index = 0;; index++) {
        ULONG length;
        status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, info, bufferSize, &length);
        // A value that does not fit the buffer is passed over rather than ending the walk. Those
        // that fit are below 4096 bytes, so the lengths cast to USHORT below lose nothing.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
        if (!NT_SUCCESS(status)) break;
        UNICODE_STRING data = {(USHORT)info->DataLength, (USHORT)info->DataLength,
                               (PWCH)((PUCHAR)info + info->DataOffset)};
        // RecordReparsePoint stores the terminator with the text, while the volume name's Length
        // leaves it out; the two would never be equal unless it is taken off. The length test
        // comes first, so empty data is not indexed.
        if (data.Length >= sizeof(WCHAR) && data.Buffer[data.Length / sizeof(WCHAR) - 1] == UNICODE_NULL) {
            data.Length -= sizeof(WCHAR);
        }
        if (info->Type != REG_SZ || !RtlEqualUnicodeString(&data, &pdo->VolumeName, TRUE)) continue;
        UNICODE_STRING name = {(USHORT)info->NameLength, (USHORT)info->NameLength, info->Name};
        // The name points into the enumeration buffer, which the next pass overwrites; the notice
        // works on its own copy.
        if (NT_SUCCESS(DeleteMountPointReparse(&name))) QueueMountPointNotice(Device, &name, &pdo->VolumeName, FALSE);
        // Asked separately because the deletion also fails when the folder or its disk is missing,
        // or when it is no longer a mount point. In those cases the record is stale and may go. A
        // folder that still has a reparse point keeps its record.
        if (!IsReparsePointGone(&name)) continue;
        ZwDeleteValueKey(key, &name);
        index--;  // the next value moved into this place
    }
    ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    ZwClose(key);
    // Running out of values is the normal end, also when none matched.
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}
