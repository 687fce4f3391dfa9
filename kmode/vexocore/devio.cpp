// Synchronous requests of mount, verify and volume reads to the storage device below a
// volume: device controls, and reads built by hand that the core frees itself.
#include <ntdddisk.h>

#include "vexoprocs.h"

namespace {

// What the read's completion hands back to the waiting sender.
typedef struct _LOWER_READ_CONTEXT {
    // Set only for a read that was pended; one finished inside IoCallDriver leaves it unsignalled,
    // and the sender doesn't wait.
    KEVENT Event;
    IO_STATUS_BLOCK IoStatus;
} LOWER_READ_CONTEXT, *PLOWER_READ_CONTEXT;

// IoFreeIrp leaves the MDL chain alone, so the pages are unlocked and each MDL freed here first.
// The next pointer is read before its MDL goes.
VOID FreeIrpMdls(PIRP Irp) {
    for (PMDL mdl = Irp->MdlAddress, next; mdl != NULL; mdl = next) {
        next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    Irp->MdlAddress = NULL;
}

// On success, error and cancel: the sender learns the outcome, and the request ends here.
NTSTATUS LowerReadCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    PLOWER_READ_CONTEXT context = (PLOWER_READ_CONTEXT)Context;
    // Status and pending flag are both taken out of the request before IoFreeIrp, after which it
    // can't be read.
    context->IoStatus = Irp->IoStatus;
    BOOLEAN pending = Irp->PendingReturned;
    FreeIrpMdls(Irp);
    IoFreeIrp(Irp);
    // Must be the last use of the context: it lives on the sender's stack, which may be gone once
    // the sender wakes.
    if (pending) KeSetEvent(&context->Event, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from going on with a request that has just been freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS FsSendDeviceIoctl(ULONG IoControlCode, PDEVICE_OBJECT Device, PVOID InBuffer, ULONG InLength,
                           PVOID OutBuffer, ULONG OutLength, BOOLEAN Internal, BOOLEAN OverrideVerify,
                           PIO_STATUS_BLOCK IoStatus) {
    IO_STATUS_BLOCK localStatus;
    // Callers may pass NULL when the returned status is enough; the request still needs a block to
    // complete into.
    if (IoStatus == NULL) IoStatus = &localStatus;
    RtlZeroMemory(IoStatus, sizeof(IO_STATUS_BLOCK));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, Device, InBuffer, InLength, OutBuffer, OutLength, Internal,
                                             &event, IoStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Goes into the stack location the device will read, so a device waiting for verification
    // still takes the request.
    if (OverrideVerify) IoGetNextIrpStackLocation(irp)->Flags |= SL_OVERRIDE_VERIFY_VOLUME;
    NTSTATUS status = IoCallDriver(Device, irp);
    // The I/O manager owns and frees this request, so it isn't touched after the call. The status
    // block is consulted only after a wait.
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return IoStatus->Status;
}

BOOLEAN FsIsStorageWriteProtected(PIRP_CONTEXT IrpContext, PDEVICE_OBJECT Device) {
    // Only this one status counts as protected; any other failure, even a failed allocation,
    // yields FALSE.
    return FsSendDeviceIoctl(IOCTL_DISK_IS_WRITABLE, Device, NULL, 0, NULL, 0, FALSE, TRUE, NULL) ==
           STATUS_MEDIA_WRITE_PROTECTED;
}

NTSTATUS FsReadLowerDevice(PDEVICE_OBJECT Device, UCHAR MajorFunction, LONGLONG Offset, ULONG Length, PVOID Buffer,
                           PULONG_PTR Information, BOOLEAN OverrideVerify) {
    if (Information != NULL) *Information = 0;
    LOWER_READ_CONTEXT context = {};
    KeInitializeEvent(&context.Event, NotificationEvent, FALSE);
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    PIRP irp = IoBuildAsynchronousFsdRequest(MajorFunction, Device, Buffer, Length, &offset, NULL);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    irp->UserEvent = &context.Event;
    if (OverrideVerify) IoGetNextIrpStackLocation(irp)->Flags |= SL_OVERRIDE_VERIFY_VOLUME;
    IoSetCompletionRoutine(irp, LowerReadCompletion, &context, TRUE, TRUE, TRUE);
    // The return value only decides whether to wait. The completion routine has filled the context
    // on either path, so the outcome is read there.
    if (IoCallDriver(Device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&context.Event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = context.IoStatus.Status;
    // A failed read leaves the count at the zero stored on entry.
    if (NT_SUCCESS(status) && Information != NULL) *Information = context.IoStatus.Information;
    return status;
}

NTSTATUS FsSendLowerRequest(UCHAR MajorFunction, PDEVICE_OBJECT Device) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(MajorFunction, Device, NULL, 0, NULL, &done, &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(Device, irp);
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return ioStatus.Status;
}

NTSTATUS FsCallLowerDriverAndWait(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device) {
    NTSTATUS status = FsSendLowerRequest(IRP_MJ_FLUSH_BUFFERS, Device);
    // A device that doesn't implement flush counts as flushed; other failures reach the caller.
    return status == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : status;
}
