// Volume events: a file system's report that a volume is being locked, unlocked, dismounted or
// mounted reaches those registered for target device changes of the volume's storage as a
// custom event, queued in the order reported.
#include "fsrtlp.h"

// Maps a volume event code to its GUID and reports that GUID against the device related to the
// caller's file object. The code is checked first, so an unknown one fails before any device is
// looked up. The lookup's reference is held across the report and dropped whether or not the
// report succeeds.
const GUID GUID_IO_VOLUME_DISMOUNT = {0xd16a55e8, 0x1059, 0x11d2, {0x8f, 0xfd, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};
const GUID GUID_IO_VOLUME_DISMOUNT_FAILED = {
    0xe3c5b178, 0x105d, 0x11d2, {0x8f, 0xfd, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};
const GUID GUID_IO_VOLUME_LOCK = {0x50708874, 0xc9af, 0x11d1, {0x8f, 0xef, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};
const GUID GUID_IO_VOLUME_LOCK_FAILED = {0xae2eed10, 0x0ba8, 0x11d2, {0x8f, 0xfb, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};
const GUID GUID_IO_VOLUME_UNLOCK = {0x9a8c3d68, 0xd0cb, 0x11d1, {0x8f, 0xef, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};
const GUID GUID_IO_VOLUME_MOUNT = {0xb5804878, 0x1a96, 0x11d2, {0x8f, 0xfd, 0x00, 0xa0, 0xc9, 0xa0, 0x6d, 0x32}};

namespace {

const GUID* FsRtlpVolumeEventGuid(ULONG EventCode) {
    switch (EventCode) {
    case FSRTL_VOLUME_DISMOUNT:
        return &GUID_IO_VOLUME_DISMOUNT;
    case FSRTL_VOLUME_DISMOUNT_FAILED:
        return &GUID_IO_VOLUME_DISMOUNT_FAILED;
    case FSRTL_VOLUME_LOCK:
        return &GUID_IO_VOLUME_LOCK;
    case FSRTL_VOLUME_LOCK_FAILED:
        return &GUID_IO_VOLUME_LOCK_FAILED;
    case FSRTL_VOLUME_UNLOCK:
        return &GUID_IO_VOLUME_UNLOCK;
    case FSRTL_VOLUME_MOUNT:
        return &GUID_IO_VOLUME_MOUNT;
    default:
        return NULL;
    }
}

}  // namespace

NTSTATUS FsRtlNotifyVolumeEvent(PFILE_OBJECT FileObject, ULONG EventCode) {
    const GUID* event = FsRtlpVolumeEventGuid(EventCode);
    if (!event) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT target;
    NTSTATUS status = IopGetRelatedTargetDevice(FileObject, &target);
    if (!NT_SUCCESS(status)) return status;
    TARGET_DEVICE_CUSTOM_NOTIFICATION notification = {};
    notification.Version = 1;
    // Counts only the fixed part up to CustomDataBuffer, since the event carries no data; sizeof
    // would also count the array's placeholder and padding.
    notification.Size = (USHORT)FIELD_OFFSET(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer);
    notification.Event = *event;
    // -1 says that no name follows in the custom data; 0 would point at its start.
    notification.NameBufferOffset = -1;
    status = IoReportTargetDeviceChangeAsynchronous(target, &notification, NULL, NULL);
    ObDereferenceObject(target);
    // STATUS_PENDING means the event was queued, not yet delivered, which is success to the
    // caller; failures pass unchanged.
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}
