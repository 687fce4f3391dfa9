// The announcement of a new storage to the Mount Point Manager: the storage's stale
// MountedDevices values go, the manager hears of the volume (of a storage reported to Plug
// and Play, from the disk above it once Plug and Play has enumerated the bus again), and the
// points it gave back become the storage's volume name and drive-letter records, each letter
// of a plain storage told to the mount notifiers; the name of a storage reported to Plug and
// Play leads to its volume. Automatic mounting is on for the time of the announcement. A failed
// announcement undoes every letter it made. No storage bus lock is held while the manager
// or Plug and Play is waited for.
#include <mountmgr.h>

#include "eventlog.h"
#include "mountpts.h"
#include "storlibp.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

constexpr ULONG PointTries = 15;
constexpr LONGLONG PointRetryDelay = -2 * 10 * 1000 * 1000;  // 2 s, relative

VOID SetAnnouncing(PStoragePdoExtension Pdo, BOOLEAN Announcing) {
    ExAcquireFastMutex(&Pdo->Mutex);
    if (Announcing) {
        Pdo->OptionsC |= PDO_C_ANNOUNCING;
    } else {
        Pdo->OptionsC &= ~PDO_C_ANNOUNCING;
    }
    ExReleaseFastMutex(&Pdo->Mutex);
}

NTSTATUS QueryAutoMount(PBOOLEAN Enabled) {
    ULONG state = 0, returned = 0;
    NTSTATUS status = MountMgrIoctl(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, NULL, 0, &state, sizeof(state), &returned);
    if (!NT_SUCCESS(status)) return status;
    if (returned != sizeof(state)) {
        EVENTLOG_WRITE(STATUS_UNSUCCESSFUL, __LINE__, NULL);
        return STATUS_UNSUCCESSFUL;
    }
    *Enabled = state != 0;
    return STATUS_SUCCESS;
}

NTSTATUS SetAutoMount(BOOLEAN Enabled) {
    ULONG state = Enabled ? 1 : 0;
    return MountMgrIoctl(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, &state, sizeof(state), NULL, 0, NULL);
}

// Holds automatic mounting on; Switched tells whether this announcement's coming switched it.
NTSTATUS EnterAutoMount(PBOOLEAN Switched) {
    *Switched = FALSE;
    KeWaitForSingleObject(&StorLibData.AutoMount.Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    if (StorLibData.AutoMount.Holders == 0) {
        BOOLEAN enabled;
        StorLibData.AutoMount.SwitchedOn = FALSE;
        if (NT_SUCCESS(QueryAutoMount(&enabled)) && !enabled) {
            status = SetAutoMount(TRUE);
            if (NT_SUCCESS(status)) {
                StorLibData.AutoMount.SwitchedOn = TRUE;
            } else {
                EVENTLOG_WRITE(status, __LINE__, NULL);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        StorLibData.AutoMount.Holders++;
        *Switched = StorLibData.AutoMount.SwitchedOn;
    }
    KeReleaseMutex(&StorLibData.AutoMount.Mutex, FALSE);
    return status;
}

VOID LeaveAutoMount() {
    KeWaitForSingleObject(&StorLibData.AutoMount.Mutex, Executive, KernelMode, FALSE, NULL);
    if (--StorLibData.AutoMount.Holders == 0 && StorLibData.AutoMount.SwitchedOn) {
        SetAutoMount(FALSE);
        StorLibData.AutoMount.SwitchedOn = FALSE;
    }
    KeReleaseMutex(&StorLibData.AutoMount.Mutex, FALSE);
}

NTSTATUS SendArrival(PStoragePdoExtension Pdo) {
    ULONG length = sizeof(USHORT) + Pdo->StorageName.Length;
    auto target = (PMOUNTMGR_TARGET_NAME)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
    if (target == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    target->DeviceNameLength = Pdo->StorageName.Length;
    RtlCopyMemory(target->DeviceName, Pdo->StorageName.Buffer, Pdo->StorageName.Length);
    NTSTATUS status = MountMgrIoctl(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target, length, NULL, 0, NULL);
    ExFreePoolWithTag(target, STORLIB_POOL_TAG);
    return status;
}

// Every point the manager knows, grown until they fit; paged, for the caller to free.
NTSTATUS QueryAllPoints(PMOUNTMGR_MOUNT_POINTS* Points) {
    MOUNTMGR_MOUNT_POINT all = {};
    ULONG size = 4096;
    for (;;) {
        auto points = (PMOUNTMGR_MOUNT_POINTS)ExAllocatePoolWithTag(PagedPool, size, STORLIB_POOL_TAG);
        if (points == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(points, size);
        NTSTATUS status = MountMgrIoctl(IOCTL_MOUNTMGR_QUERY_POINTS, &all, sizeof(all), points, size, NULL);
        if (NT_SUCCESS(status)) {
            *Points = points;
            return STATUS_SUCCESS;
        }
        ULONG needed = points->Size;
        ExFreePoolWithTag(points, STORLIB_POOL_TAG);
        if (status != STATUS_BUFFER_OVERFLOW || needed <= size) return status;
        size = needed;
    }
}

UNICODE_STRING PointText(PMOUNTMGR_MOUNT_POINTS Points, ULONG Offset, USHORT Length) {
    UNICODE_STRING text = {Length, Length, (PWCH)((PUCHAR)Points + Offset)};
    return text;
}

// Whether the device of that name answers as this storage.
BOOLEAN IsDeviceOfStorage(PCUNICODE_STRING DeviceName, PDEVICE_OBJECT Storage) {
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer((PUNICODE_STRING)DeviceName, FILE_READ_ATTRIBUTES, &file, &device))) {
        return FALSE;
    }
    PDEVICE_OBJECT answer;
    BOOLEAN same = NT_SUCCESS(StorLibQueryStoragePdo(device, &answer));
    if (same) {
        same = answer == Storage;
        ObDereferenceObject(answer);
    }
    ObDereferenceObject(file);
    return same;
}

// Between two tries: until the manager's points change, the interval at the latest; a manager
// that cannot tell of changes is given the whole interval.
VOID WaitBeforeNextTry(PULONG Epic) {
    NTSTATUS status = *Epic != 0 ? MountMgrWaitForChange(Epic, PointRetryDelay) : STATUS_NOT_SUPPORTED;
    if (status == STATUS_SUCCESS || status == STATUS_CANCELLED) return;
    LARGE_INTEGER delay;
    delay.QuadPart = PointRetryDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// The storage's points: the manager's answer, with each point's name the storage's when its
// device is this storage, else emptied. A storage reported to Plug and Play is waited for
// until started, and its volume must not be kept offline by the partition manager. A try
// comes as soon as the manager's points change, so the tries go on for as long as their
// intervals would: an early one does not shorten the time the volume is given.
NTSTATUS CollectPoints(PDEVICE_OBJECT Device, PMOUNTMGR_MOUNT_POINTS* Points, PULONG Found) {
    *Points = NULL;
    *Found = 0;
    PStoragePdoExtension pdo = ExtensionOf(Device);
    BOOLEAN pnp = PdoIsPnp(pdo);
    if (pnp && !NT_SUCCESS(PdoWaitUntilStarted(pdo))) return STATUS_UNSUCCESSFUL;
    ULONG epic = 0;
    if (!NT_SUCCESS(MountMgrWaitForChange(&epic, 0))) epic = 0;
    ULONGLONG deadline = KeQueryInterruptTime() + (PointTries - 1) * (ULONGLONG)-PointRetryDelay;
    for (ULONG attempt = 0;; attempt++) {
        if (attempt != 0) WaitBeforeNextTry(&epic);
        NTSTATUS status = pnp ? PdoClearPartmgrAttributes(pdo) : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        PMOUNTMGR_MOUNT_POINTS points;
        status = QueryAllPoints(&points);
        if (!NT_SUCCESS(status)) return status;
        for (ULONG i = 0; i < points->NumberOfMountPoints; i++) {
            PMOUNTMGR_MOUNT_POINT point = &points->MountPoints[i];
            UNICODE_STRING deviceName = PointText(points, point->DeviceNameOffset, point->DeviceNameLength);
            if (IsDeviceOfStorage(&deviceName, Device)) {
                (*Found)++;
            } else {
                point->SymbolicLinkNameLength = 0;
            }
        }
        if (*Found != 0) {
            *Points = points;
            return STATUS_SUCCESS;
        }
        ExFreePoolWithTag(points, STORLIB_POOL_TAG);
        if (KeQueryInterruptTime() >= deadline) return STATUS_SUCCESS;
    }
}

BOOLEAN IsVolumeNamePoint(PCUNICODE_STRING Name) {
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\Volume{");
    return Name->Length > prefix.Length && RtlPrefixUnicodeString(&prefix, Name, TRUE);
}

BOOLEAN IsDriveLetterPoint(PCUNICODE_STRING Name) {
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\DosDevices\\");
    return Name->Length == 14 * sizeof(WCHAR) && Name->Buffer[13] == u':' &&
           RtlPrefixUnicodeString(&prefix, Name, TRUE);
}

NTSTATUS PdoSetVolumeName(PStoragePdoExtension Pdo, PCUNICODE_STRING Name) {
    UNICODE_STRING copy;
    NTSTATUS status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, Name, &copy);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, "%wZ", Name);
        return status;
    }
    ExAcquireFastMutex(&Pdo->Mutex);
    UNICODE_STRING old = Pdo->VolumeName;
    Pdo->VolumeName = copy;
    ExReleaseFastMutex(&Pdo->Mutex);
    if (old.Buffer != NULL) ExFreePoolWithTag(old.Buffer, STORLIB_POOL_TAG);
    return STATUS_SUCCESS;
}

// The volume name kept, and for a storage reported to Plug and Play the storage's name led to
// the volume, which it must have.
NTSTATUS TakeVolumeName(PDEVICE_OBJECT Device, PCUNICODE_STRING VolumeName) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (VolumeName->Length == 0) {
        if (!PdoIsPnp(pdo)) return STATUS_SUCCESS;
        EVENTLOG_WRITE(STATUS_INTERNAL_ERROR, __LINE__, NULL);
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS status = PdoSetVolumeName(pdo, VolumeName);
    if (NT_SUCCESS(status) && PdoIsPnp(pdo)) status = PdoCreateDeviceLinks(Device, VolumeName);
    return status;
}

// The drive letters as records, told to the notifiers unless Plug and Play tells of the
// storage; the volume name taken. On failure every letter of the points goes again, with its
// record when one was made.
NTSTATUS TakePoints(PDEVICE_OBJECT Device, PMOUNTMGR_MOUNT_POINTS Points) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    LUID caller = {};
    if (!NT_SUCCESS(GetCurrentLogonId(&caller))) caller = {};
    UNICODE_STRING volumeName = {};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < Points->NumberOfMountPoints && NT_SUCCESS(status); i++) {
        PMOUNTMGR_MOUNT_POINT point = &Points->MountPoints[i];
        UNICODE_STRING name = PointText(Points, point->SymbolicLinkNameOffset, point->SymbolicLinkNameLength);
        if (IsVolumeNamePoint(&name)) volumeName = name;
        if (!IsDriveLetterPoint(&name)) continue;
        UNICODE_STRING letter = {2 * sizeof(WCHAR), 2 * sizeof(WCHAR), name.Buffer + 12};
        PLinkRecord record;
        status = CreateLinkRecord(&letter, &name, NULL, LINK_MOUNT_MANAGER, &record);
        if (!NT_SUCCESS(status)) break;
        InsertLinkRecord(Device, record);
        if (!PdoIsPnp(pdo)) NotifyAllMountNotifiers(record, TRUE, &caller);
    }
    if (NT_SUCCESS(status)) status = TakeVolumeName(Device, &volumeName);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    for (ULONG i = 0; i < Points->NumberOfMountPoints; i++) {
        PMOUNTMGR_MOUNT_POINT point = &Points->MountPoints[i];
        UNICODE_STRING name = PointText(Points, point->SymbolicLinkNameOffset, point->SymbolicLinkNameLength);
        if (!IsDriveLetterPoint(&name)) continue;
        UNICODE_STRING letter = {2 * sizeof(WCHAR), 2 * sizeof(WCHAR), name.Buffer + 12};
        PLinkRecord record = FindMountPoint(Device, NULL, FALSE, &letter);
        if (record != NULL && (record->Flags & LINK_MOUNT_MANAGER)) {
            DeleteMountManagerPoint(Device, record, &caller);
        } else {
            DeleteMountManagerLetter(Device, &name);
        }
    }
    return status;
}

// Steps 5 to 11: the manager told (through Plug and Play for a storage reported to it, whose
// disk's volume arrives at the manager), the points read back and taken.
NTSTATUS AnnounceToMountManager(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    SetAnnouncing(pdo, TRUE);
    NTSTATUS status = PdoIsPnp(pdo) ? BusEnumerateAgain(pdo->BusDevice) : SendArrival(pdo);
    PMOUNTMGR_MOUNT_POINTS points = NULL;
    ULONG found = 0;
    if (NT_SUCCESS(status)) status = CollectPoints(Device, &points, &found);
    SetAnnouncing(pdo, FALSE);
    if (!NT_SUCCESS(status)) {
        // The creator hears of an offline volume and makes the storage anew.
        if (status != STATUS_RETRY) EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    if (found == 0) {
        EVENTLOG_WRITE(STATUS_INTERNAL_ERROR, __LINE__, NULL);
        return STATUS_INTERNAL_ERROR;
    }
    status = TakePoints(Device, points);
    ExFreePoolWithTag(points, STORLIB_POOL_TAG);
    return status;
}

}  // namespace

NTSTATUS MountMgrIoctl(ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                       PULONG Returned) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    ULONG length = OutputLength;
    NTSTATUS status = DeviceIoctlSync(&name, Code, FALSE, Input, InputLength, Output, &length);
    if (Returned != NULL) *Returned = length;
    return status;
}

NTSTATUS MountMgrIoctlAnnouncing(PDEVICE_OBJECT Device, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output,
                                 ULONG OutputLength) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    SetAnnouncing(pdo, TRUE);
    NTSTATUS status = MountMgrIoctl(Code, Input, InputLength, Output, OutputLength, NULL);
    SetAnnouncing(pdo, FALSE);
    return status;
}

// The manager's private setting byte is left alone: only its documented requests are used.
NTSTATUS BusCreateStorageLinks(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // From now on a storage for Plug and Play joins the bus relations.
    PBusFdoExtension bus = (PBusFdoExtension)pdo->BusDevice->DeviceExtension;
    ExAcquireFastMutex(&bus->Mutex);
    pdo->BusFlags |= PDO_BUS_ANNOUNCED;
    ExReleaseFastMutex(&bus->Mutex);

    ExAcquireFastMutex(&pdo->Mutex);
    BOOLEAN removable = (pdo->OptionsB & PDO_B_REMOVABLE) != 0, adjust = !(pdo->OptionsC & PDO_C_OPTION2);
    ExReleaseFastMutex(&pdo->Mutex);
    BOOLEAN switched = FALSE;
    NTSTATUS status = removable ? STATUS_SUCCESS : EnterAutoMount(&switched);
    if (!NT_SUCCESS(status)) return status;
    if (adjust) PdoRemoveMountedDevicesEntries(pdo);
    status = AnnounceToMountManager(Device);
    if (NT_SUCCESS(status) && switched) PdoTriggerMount(Device);
    if (!removable) LeaveAutoMount();
    return status;
}

NTSTATUS BusAnnounceStorage(PDEVICE_OBJECT Device) {
    NTSTATUS status = BusCreateStorageLinks(Device);
    if (!NT_SUCCESS(status)) return status;
    PdoRemoveStaleReparsePoints(Device);
    if (!PdoIsPnp(ExtensionOf(Device))) return STATUS_SUCCESS;
    NTSTATUS monitor = PdoStartMonitorThread(Device);
    if (!NT_SUCCESS(monitor)) EVENTLOG_WRITE(monitor, __LINE__, NULL);
    return STATUS_SUCCESS;
}
