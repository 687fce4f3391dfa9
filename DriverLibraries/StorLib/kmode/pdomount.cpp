// A storage's media: mounted by the serving process (0x242004) with the core's mount, the
// mount completed on the bus handle that the mount returned (0x242008) or undone when that
// handle closes first, and unmounted (0x24200C) on the control thread through the request
// the mount left in the storage, so that an unmount never needs memory; the unmount first
// dismounts the volume mounted on the storage through an open of its own. A second mount of
// mounted media is refused as busy: the first mount's channel stays the storage's.
#include "eventlog.h"
#include "mountpts.h"
#include "storlibp.h"
#include "storpdo.h"
#include "vexofsctl.h"

namespace {

constexpr ULONG MaxLength = 65535;  // the core takes the lengths as 16 bits

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

NTSTATUS SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ClearMounting(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    Pdo->OptionsB &= ~PDO_B_MOUNTING;
    ExReleaseFastMutex(&Pdo->Mutex);
}

// Marks the storage mounting; a storage mounted already is busy, one mounting or being
// removed is in no state to mount.
NTSTATUS BeginMount(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    UCHAR options = Pdo->OptionsB;
    NTSTATUS status = STATUS_SUCCESS;
    if (options & PDO_B_MOUNTED) {
        status = STATUS_DEVICE_BUSY;
    } else if (options & (PDO_B_MOUNTING | PDO_B_REMOVING)) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        Pdo->OptionsB |= PDO_B_MOUNTING;
    }
    ExReleaseFastMutex(&Pdo->Mutex);
    if (!NT_SUCCESS(status)) {
        LOG_REFUSAL(status, __LINE__, "%d, %d, %d", (options & PDO_B_MOUNTED) != 0, (options & PDO_B_MOUNTING) != 0,
                    (options & PDO_B_REMOVING) != 0);
    }
    return status;
}

// Steps 5 to 11 with the storage marked mounting: the bus handle with its pending-mount
// record, the unmount request, the core's mount. On failure what was made is undone.
NTSTATUS MountWithHandle(PDEVICE_OBJECT Device, PIRP Irp, ULONG InputLength, ULONG OutputLength) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    HANDLE handle;
    PFILE_OBJECT fileObject;
    NTSTATUS status = OpenBusHandleForCaller(&handle, &fileObject);
    if (!NT_SUCCESS(status)) return status;
    PBusHandleRecord record = BusAllocateHandleRecord(STORLIB_NTC_PENDING_MOUNT_RECORD, Device, fileObject);
    PIRP unmountRequest = NULL;
    BOOLEAN paused = FALSE;
    if (record == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        SetBusHandleRecord(fileObject, record);
        PdoPauseQueue(Device, TRUE);
        paused = TRUE;
        unmountRequest = IoAllocateIrp(2, FALSE);
        if (unmountRequest == NULL) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    USHORT length = (USHORT)(OutputLength - sizeof(ULONG));
    if (NT_SUCCESS(status) && StorLibData.Callbacks.MountMedia == NULL) status = STATUS_NOT_SUPPORTED;
    if (NT_SUCCESS(status)) {
        status = StorLibData.Callbacks.MountMedia(Device, pdo->CoreContext, 1, Irp->AssociatedIrp.SystemBuffer,
                                                  InputLength, Irp->AssociatedIrp.SystemBuffer, &length);
        if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    }
    if (NT_SUCCESS(status)) {
        *(PULONG)((PUCHAR)Irp->AssociatedIrp.SystemBuffer + length) = (ULONG)(ULONG_PTR)handle;
        Irp->IoStatus.Information = length + sizeof(ULONG);
        ExAcquireFastMutex(&pdo->Mutex);
        pdo->OptionsB |= PDO_B_MOUNTED;
        pdo->UnmountRequest = unmountRequest;
        ExReleaseFastMutex(&pdo->Mutex);
        PdoMarkVolumeForVerify(Device);
    } else {
        if (record != NULL && TakeBusHandleRecord(fileObject, TRUE) != NULL) BusFreeHandleRecord(record);
        ZwClose(handle);
        if (unmountRequest != NULL) IoFreeIrp(unmountRequest);
    }
    if (paused) PdoResumeQueue(Device);
    ObDereferenceObject(fileObject);
    return status;
}

// On the control thread, the storage's own unmount request: the volume dismounted, the
// core's channel closed, the media marked unmounted. The media goes whatever the dismount
// answered: the bus client's unmount locks and dismounts the volume on its own handle
// first, so the storage's own open of that volume is refused.
NTSTATUS UnmountOnControlThread(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    HANDLE volume = NULL;
    if (!NT_SUCCESS(PdoDismountVolume(Device, &volume))) volume = NULL;
    if (StorLibData.Callbacks.UnmountMedia != NULL) StorLibData.Callbacks.UnmountMedia(Device, pdo->CoreContext);
    ExAcquireFastMutex(&pdo->Mutex);
    pdo->OptionsB &= ~PDO_B_MOUNTED;
    ExReleaseFastMutex(&pdo->Mutex);
    PdoDropVolumeDevice(pdo);
    if (volume != NULL) ZwClose(volume);
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// A file system control request on the volume's own open, waited for; a request that cannot
// be built is STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SendVolumeControl(PFILE_OBJECT Volume, ULONG Code, PVOID Input, ULONG InputLength) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(Volume);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(Code, device, Input, InputLength, NULL, 0, FALSE, &done, &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
    stack->FileObject = Volume;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return ioStatus.Status;
}

// The storage's name leads to the volume mounted on it: opening it opens the volume itself.
NTSTATUS OpenStorageVolume(PStoragePdoExtension Pdo, PHANDLE Volume) {
    UNICODE_STRING name;
    NTSTATUS status = PdoCopyStorageName(Pdo, &name);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    status = ZwOpenFile(Volume, FILE_READ_DATA | SYNCHRONIZE, &attributes, &ioStatus,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    return status;
}

// A fixed disk for Plug and Play is announced once its first mount completes.
NTSTATUS AnnounceFixedPnpStorage(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsPnp(pdo)) return STATUS_SUCCESS;
    ExAcquireFastMutex(&pdo->Mutex);
    BOOLEAN removable = (pdo->OptionsB & PDO_B_REMOVABLE) != 0;
    ExReleaseFastMutex(&pdo->Mutex);
    PBusFdoExtension bus = (PBusFdoExtension)pdo->BusDevice->DeviceExtension;
    ExAcquireFastMutex(&bus->Mutex);
    BOOLEAN announced = (pdo->BusFlags & PDO_BUS_ANNOUNCED) != 0;
    ExReleaseFastMutex(&bus->Mutex);
    if (removable || announced) return STATUS_SUCCESS;
    return BusAnnounceStorage(Device);
}

}  // namespace

NTSTATUS StoragePdoIoctlMountMedia(PDEVICE_OBJECT Device, PIRP Irp) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        EVENTLOG_WRITE(STATUS_INVALID_LEVEL, __LINE__, "%d", irql);
        return StorLibCompleteIrp(Irp, STATUS_INVALID_LEVEL, 0);
    }
    if (!PdoMayChange(Device, Irp)) {
        LOG_REFUSAL(STATUS_ACCESS_DENIED, __LINE__, NULL);
        return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG input = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < sizeof(ULONG) || input > MaxLength || output > MaxLength) {
        LOG_REFUSAL(STATUS_INVALID_PARAMETER, __LINE__, "%d, %d", output, (ULONG)sizeof(ULONG));
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    PStoragePdoExtension pdo = ExtensionOf(Device);
    NTSTATUS status = BeginMount(pdo);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    Irp->IoStatus.Information = 0;
    status = MountWithHandle(Device, Irp, input, output);
    ClearMounting(pdo);
    return StorLibCompleteIrp(Irp, status, NT_SUCCESS(status) ? Irp->IoStatus.Information : 0);
}

NTSTATUS StoragePdoIoctlUnmountMedia(PDEVICE_OBJECT Device, PIRP Irp) {
    if (Irp != NULL && PdoIsControlThread(Device)) return UnmountOnControlThread(Device, Irp);
    if (Irp != NULL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->Parameters.DeviceIoControl.InputBufferLength != 0 ||
            stack->Parameters.DeviceIoControl.OutputBufferLength != 0) {
            return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        if (!PdoMayChange(Device, Irp)) return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
    }
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    PIRP request = pdo->UnmountRequest;
    pdo->UnmountRequest = NULL;
    ExReleaseFastMutex(&pdo->Mutex);
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (request != NULL) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(request, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(request);  // the storage's own location, as IoCallDriver would set it
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->DeviceObject = Device;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_STORLIB_UNMOUNT_MEDIA;
        stack->Parameters.DeviceIoControl.InputBufferLength = 0;
        stack->Parameters.DeviceIoControl.OutputBufferLength = 0;
        if (PdoQueueIrp(Device, request)) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = request->IoStatus.Status;
            IoFreeIrp(request);
        } else {
            ExAcquireFastMutex(&pdo->Mutex);
            pdo->UnmountRequest = request;
            ExReleaseFastMutex(&pdo->Mutex);
        }
    }
    if (Irp != NULL) StorLibCompleteIrp(Irp, status, 0);
    return status;
}

NTSTATUS PdoCompleteMount(PVOID Record) {
    PBusHandleRecord record = (PBusHandleRecord)Record;
    PDEVICE_OBJECT device = record->Storage;
    ObReferenceObject(device);
    NTSTATUS status = AnnounceFixedPnpStorage(device);
    BusFreeHandleRecord(record);
    PdoTriggerMount(device);
    PStoragePdoExtension pdo = ExtensionOf(device);
    if (NT_SUCCESS(status) && StorLibData.Callbacks.WaitReady != NULL) {
        StorLibData.Callbacks.WaitReady(device, pdo->CoreContext);
    }
    ObDereferenceObject(device);
    return status;
}

VOID PendingMountHandleClosed(PVOID Record) {
    PBusHandleRecord record = (PBusHandleRecord)Record;
    StoragePdoIoctlUnmountMedia(record->Storage, NULL);
    BusFreeHandleRecord(record);
}

// The volume is allowed to go, then dismounted through its own open, which the caller keeps
// (and so the volume referenced) until its own work is done.
NTSTATUS PdoDismountVolume(PDEVICE_OBJECT Device, PHANDLE Volume) {
    *Volume = NULL;
    if (!PdoIsVolumeMounted(Device, NULL)) return STATUS_SUCCESS;
    HANDLE handle;
    NTSTATUS status = OpenStorageVolume(ExtensionOf(Device), &handle);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT volume;
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&volume, NULL);
    if (NT_SUCCESS(status)) {
        ULONG allow = 1;
        SendVolumeControl(volume, FSCTL_VEXO_ALLOW_DISMOUNT, &allow, sizeof(allow));
        status = SendVolumeControl(volume, FSCTL_DISMOUNT_VOLUME, NULL, 0);
        ObDereferenceObject(volume);
    }
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return status;
    }
    *Volume = handle;
    return STATUS_SUCCESS;
}

NTSTATUS PdoTriggerMount(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (pdo->StorageName.Buffer == NULL) return STATUS_INVALID_DEVICE_STATE;
    BOOLEAN verify = FALSE;
    if (PdoIsVolumeMounted(Device, &verify) && !verify) return STATUS_SUCCESS;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &pdo->StorageName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status =
        ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &ioStatus, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (NT_SUCCESS(status)) ZwClose(handle);
    return status;
}
