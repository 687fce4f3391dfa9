// The storage's device control requests: the kernel's question whether a device is a storage
// of this bus, the identity codes, the state event, the owner, the media, and the routing of
// the record and process-list codes to the control thread.
// Requests that change a storage are accepted from its creator, LocalSystem or an
// Administrator (PdoMayChange); queries from any process its allowed-process list admits.
#include <mountdev.h>

#include "eventlog.h"
#include "storlibp.h"
#include "mountpts.h"
#include "tracename.h"

namespace {

// Each request gets one path: StoragePdoDispatchDeviceIoctl refuses a deleted storage, Dispatch
// picks the handler by code, and that handler completes the request or queues it. Identity, owner
// and event requests are answered on the thread that brought them. Record, list and mount-point
// codes are queued by RunOnControlThread and judged when they run on the control thread. Input and
// output share the request's one system buffer, so a handler must finish with its input before
// writing its reply. The storage's Mutex guards the mounted flag, the state event and the owner
// while they are read.
PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

ULONG InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Answers Value when the output is exactly its size.
NTSTATUS ReplyExactly(PIRP Irp, const VOID* Value, ULONG Length) {
    // The size must match exactly, not merely suffice: a ULONG value asked for with 8 bytes of
    // output is refused just as one with 2 bytes is.
    if (OutputLength(Irp) != Length) return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Value, Length);
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, Length);
}

// Only kernel callers get the pointer, with a reference for them.
NTSTATUS QueryStorageDevice(PDEVICE_OBJECT Device, PIRP Irp) {
    if (Irp->RequestorMode != KernelMode) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // The bus GUID proves that the caller means this bus. It is compared before the device pointer
    // overwrites the same buffer.
    if (InputLength(Irp) != sizeof(GUID) || OutputLength(Irp) != sizeof(PVOID) ||
        !RtlEqualMemory(Irp->AssociatedIrp.SystemBuffer, &FsStorLibBusGuid, sizeof(GUID))) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The reference is taken before completion, because the caller may use the pointer as soon as
    // the request completes. The caller must release it with ObDereferenceObject.
    ObReferenceObject(Device);
    *(PDEVICE_OBJECT*)Irp->AssociatedIrp.SystemBuffer = Device;
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(PVOID));
}

// A handle of the state event in the caller's process, with the access a wait needs.
NTSTATUS OpenStateEvent(PDEVICE_OBJECT Device, PIRP Irp) {
    if (OutputLength(Irp) != sizeof(ULONG)) return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    PKEVENT event = pdo->StateEvent;
    // The reference is taken under the mutex, so the event outlives a change of StateEvent made
    // after the mutex is released. The handle opened below holds a reference of its own, so this
    // one is dropped whether or not the open succeeds.
    if (event != NULL) ObReferenceObject(event);
    ExReleaseFastMutex(&pdo->Mutex);
    if (event == NULL) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    HANDLE handle;
    // Without OBJ_KERNEL_HANDLE the handle goes into the current process's table, so this must run
    // on the caller's thread and must not be moved to the control thread.
    NTSTATUS status = ObOpenObjectByPointer(event, 0, NULL, SYNCHRONIZE, ExEventObjectType, UserMode, &handle);
    ObDereferenceObject(event);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = (ULONG)(ULONG_PTR)handle;
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

// Sets the owner, queries it, or does both in one request, since input and output may each be
// absent or one ULONG. Input 1 with a 4-byte output asks PdoSetOwner for ownership and then
// reports whether the storage has an owner. A query alone must pass PdoMayChange too.
NTSTATUS SetOwner(PDEVICE_OBJECT Device, PIRP Irp) {
    ULONG input = InputLength(Irp), output = OutputLength(Irp);
    if ((input != 0 && input != sizeof(ULONG)) || (output != 0 && output != sizeof(ULONG))) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (!PdoMayChange(Device, Irp)) return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
    PULONG buffer = (PULONG)Irp->AssociatedIrp.SystemBuffer;
    if (input != 0) {
        // The input value is read here, before the answer is written over it further down.
        NTSTATUS status = PdoSetOwner(Device, *buffer != 0, FALSE);
        if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    }
    if (output == 0) return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    *buffer = pdo->OwnerFileObject != NULL ? 1 : 0;
    ExReleaseFastMutex(&pdo->Mutex);
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

// Answers the codes whose reply is one value of fixed size. Values that need computing are built
// in a local first, and ReplyExactly then checks the output size.
NTSTATUS AnswerIdentity(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    switch (Code) {
    case IOCTL_STORLIB_IS_MEDIA_MOUNTED: {
        ExAcquireFastMutex(&pdo->Mutex);
        ULONG mounted = (pdo->OptionsB & PDO_B_MOUNTED) ? 1 : 0;
        ExReleaseFastMutex(&pdo->Mutex);
        return ReplyExactly(Irp, &mounted, sizeof(mounted));
    }
    case IOCTL_STORLIB_GET_DEVICE_TYPE: {
        USHORT type = (USHORT)Device->DeviceType | ((pdo->OptionsA & PDO_A_PNP) ? STORLIB_DEVICE_TYPE_PNP : 0);
        return ReplyExactly(Irp, &type, sizeof(type));
    }
    case IOCTL_STORLIB_GET_CHARACTERISTICS: {
        // The low four bits are the device's own characteristics, and the storage's options are
        // added from bit 16 up. Low bits of 1 on an ejectable storage with neither other option
        // give 0x20001.
        ULONG value = Device->Characteristics & 0xF;
        if (pdo->OptionsB & PDO_B_OPTION0) value |= 0x10000;
        if (pdo->OptionsC & PDO_C_EJECTABLE) value |= 0x20000;
        if (pdo->OptionsC & PDO_C_OPTION2) value |= 0x40000;
        return ReplyExactly(Irp, &value, sizeof(value));
    }
    case IOCTL_STORLIB_GET_SECTOR_SIZE: {
        USHORT sectorSize = Device->SectorSize;
        return ReplyExactly(Irp, &sectorSize, sizeof(sectorSize));
    }
    case IOCTL_STORLIB_GET_UNIQUE_ID:
        return ReplyExactly(Irp, &pdo->UniqueId, sizeof(GUID));
    case IOCTL_STORLIB_GET_STORAGE_ID:
        return ReplyExactly(Irp, &pdo->Id, sizeof(ULONG));
    case IOCTL_STORLIB_GET_BUS_GUID:
        return ReplyExactly(Irp, &FsStorLibBusGuid, sizeof(GUID));
    // Dispatch sends only IOCTL_STORLIB_GET_BUS_NUMBER here beyond the cases above, and the bus
    // number is always 0. A new code added to that list in Dispatch needs its own case, or it
    // would be answered with this zero.
    default: {
        ULONG busNumber = 0;
        return ReplyExactly(Irp, &busNumber, sizeof(busNumber));
    }
    }
}

// A MOUNTDEV_UNIQUE_ID or MOUNTDEV_NAME: the length of the text in bytes, then the text; with
// too little room the length alone tells what is needed.
NTSTATUS ReplyCountedText(PIRP Irp, PCUNICODE_STRING Text) {
    ULONG output = OutputLength(Irp);
    // A MOUNTDEV_NAME is 4 bytes, the length and one character. Less room than that fails before
    // NameLength is written.
    if (output < sizeof(MOUNTDEV_NAME)) return StorLibCompleteIrp(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    PMOUNTDEV_NAME reply = (PMOUNTDEV_NAME)Irp->AssociatedIrp.SystemBuffer;
    reply->NameLength = Text->Length;
    if (output < sizeof(USHORT) + Text->Length) {
        // STATUS_BUFFER_OVERFLOW is a warning, not an error, so the I/O manager still copies the
        // reply back. For a text of 46 bytes and an output of 10, the caller reads NameLength 46
        // and can retry with 48 bytes.
        return StorLibCompleteIrp(Irp, STATUS_BUFFER_OVERFLOW, sizeof(MOUNTDEV_NAME));
    }
    RtlCopyMemory(reply->Name, Text->Buffer, Text->Length);
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(USHORT) + Text->Length);
}

// Formats the instance id from the storage's number and whether it is a Plug and Play storage. The
// text is allocated for this one reply and freed once ReplyCountedText has copied it.
NTSTATUS QueryUniqueId(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    UNICODE_STRING id;
    NTSTATUS status = FormatInstanceId(pdo->Id, (pdo->OptionsA & PDO_A_PNP) != 0, &id);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    status = ReplyCountedText(Irp, &id);
    ExFreePoolWithTag(id.Buffer, STORLIB_POOL_TAG);
    return status;
}

// Which requestors a control-thread code admits: a change, a query of an admitted process,
// or anyone.
enum REQUESTOR_RULE { ChangeRule, QueryRule, AnyoneRule };

// Tells whether a code belongs to the control thread and under which rule. Rule is written only
// when the answer is TRUE, so a caller must not read it otherwise.
BOOLEAN IsControlThreadCode(ULONG Code, REQUESTOR_RULE* Rule) {
    switch (Code) {
    case IOCTL_STORLIB_SET_ICON_RECORD:
    case IOCTL_STORLIB_SET_DATA_RECORD:
    case IOCTL_STORLIB_ADD_PROCESS:
    case IOCTL_STORLIB_REMOVE_PROCESS:
    case IOCTL_STORLIB_CLEAR_PROCESS_LIST:
        *Rule = ChangeRule;
        return TRUE;
    case IOCTL_STORLIB_GET_ICON_RECORD:
    case IOCTL_STORLIB_GET_DATA_RECORD:
    case IOCTL_STORLIB_GET_PROCESS_COUNT:
    case IOCTL_STORLIB_ENUM_PROCESSES:
        *Rule = QueryRule;
        return TRUE;
    // This code is open to anyone because its answer is itself the list check. Under QueryRule a
    // process not on the list would get an access refusal instead of the answer.
    case IOCTL_STORLIB_IS_CALLER_ALLOWED:
    case IOCTL_STORLIB_GET_MOUNT_POINT_COUNT:
    case IOCTL_STORLIB_GET_MOUNT_POINT:
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        *Rule = AnyoneRule;
        return TRUE;
    case IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT:
    case IOCTL_STORLIB_ADD_MOUNT_POINT:
    case IOCTL_STORLIB_DELETE_MOUNT_POINT:
        *Rule = ChangeRule;
        return TRUE;
    default:
        return FALSE;
    }
}

// On any other thread the request goes to the control thread; there it is checked and run.
NTSTATUS RunOnControlThread(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code, REQUESTOR_RULE Rule) {
    if (!PdoIsControlThread(Device)) {
        if (Code == IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT) {
            // The folder is checked here, while the requestor's thread still carries the request.
            // On the control thread an open would be judged by that thread's own rights.
            NTSTATUS status = PdoCheckFolderAccess(Irp);
            if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
        }
        // Once queued, the request belongs to the control thread and may complete at any moment,
        // so nothing here may touch it again.
        return PdoQueueIrp(Device, Irp) ? STATUS_PENDING : StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    // The rule is applied when the request runs, not when it is queued, so list changes handled
    // earlier in the queue count. The process is found through the request's own thread, because
    // the current thread is the control thread.
    BOOLEAN admitted =
        Rule == AnyoneRule ||
        (Rule == ChangeRule ? PdoMayChange(Device, Irp) : PdoIsProcessAllowed(Device, Irp->Tail.Overlay.Thread));
    if (!admitted) return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
    switch (Code) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        return ReplyCountedText(Irp, &ExtensionOf(Device)->StorageName);
    case IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT:
    case IOCTL_STORLIB_ADD_MOUNT_POINT:
    case IOCTL_STORLIB_DELETE_MOUNT_POINT:
    case IOCTL_STORLIB_GET_MOUNT_POINT_COUNT:
    case IOCTL_STORLIB_GET_MOUNT_POINT:
        return PdoMountPointIoctl(Device, Irp, Code);
    default:
        return PdoRecordsAndListsIoctl(Device, Irp, Code);
    }
}

// The handler of the code, which completes the request or queues it.
NTSTATUS Dispatch(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    // Disk codes are recognised first and leave by their own handler, so the rules and cases below
    // never see them.
    if (PdoIsDiskCode(Code)) return PdoDiskIoctl(Device, Irp, Code);
    REQUESTOR_RULE rule;
    if (IsControlThreadCode(Code, &rule)) return RunOnControlThread(Device, Irp, Code, rule);
    switch (Code) {
    case IOCTL_STORLIB_QUERY_STORAGE_PDO:
        return QueryStorageDevice(Device, Irp);
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
        return QueryUniqueId(Device, Irp);
    case IOCTL_STORLIB_OPEN_STATE_EVENT:
        return OpenStateEvent(Device, Irp);
    case IOCTL_STORLIB_SET_OWNER:
        return SetOwner(Device, Irp);
    case IOCTL_STORLIB_IS_MEDIA_MOUNTED:
    case IOCTL_STORLIB_GET_DEVICE_TYPE:
    case IOCTL_STORLIB_GET_CHARACTERISTICS:
    case IOCTL_STORLIB_GET_SECTOR_SIZE:
    case IOCTL_STORLIB_GET_UNIQUE_ID:
    case IOCTL_STORLIB_GET_STORAGE_ID:
    case IOCTL_STORLIB_GET_BUS_GUID:
    case IOCTL_STORLIB_GET_BUS_NUMBER:
        return AnswerIdentity(Device, Irp, Code);
    case IOCTL_STORLIB_MOUNT_MEDIA:
        return StoragePdoIoctlMountMedia(Device, Irp);
    // This is reached twice for one unmount: by the client's request, which waits, and by the
    // storage's own request, which does the work on the control thread.
    case IOCTL_STORLIB_UNMOUNT_MEDIA:
        return StoragePdoIoctlUnmountMedia(Device, Irp);
    default:
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace

// Entry point for the storage's device controls. A deleted storage fails each request before its
// code is even read.
NTSTATUS StoragePdoDispatchDeviceIoctl(PDEVICE_OBJECT Device, PIRP Irp) {
    if (ExtensionOf(Device)->PnpState == BUS_STATE_DELETED)
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    StorLibTrace(3, "StorLib: StoragePdoDispatchDeviceIoctl Ioctl: %08x: %s; IRP:0x%p\n", code, StorLibIoctlName(code),
                 Irp);
    // The request may be completed by the time this returns, so the code was read and traced
    // beforehand and only the status is used afterwards.
    NTSTATUS status = Dispatch(Device, Irp, code);
    // The test is against STATUS_SUCCESS rather than NT_SUCCESS, so warnings such as
    // STATUS_BUFFER_OVERFLOW are traced as well.
    if (status != STATUS_SUCCESS && status != STATUS_PENDING)
        StorLibTrace(1, "StorLib:\tStatus = %s\n", StorLibStatusName(status));
    return status;
}
