// The wait for the Mount Point Manager's next change: a change notification request with the
// count last seen, given up (cancelled) when the time runs out. The IRP stays this library's
// until its completion routine has run, so a cancel never meets a freed IRP.
#include <mountmgr.h>

#include "mountpts.h"
#include "storlibp.h"

namespace {

// Runs when the manager completes the request, whether by a change, an error or a cancel. The
// status it returns stops the I/O manager from finishing and freeing the IRP, so SendChangeNotify
// can still read the result and free it itself.
NTSTATUS SignalChangeAnswered(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendChangeNotify(PDEVICE_OBJECT Manager, PFILE_OBJECT File, PMOUNTMGR_CHANGE_NOTIFY_INFO Info,
                          LONGLONG Timeout) {
    PIRP irp = IoAllocateIrp(Manager->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT answered;
    KeInitializeEvent(&answered, NotificationEvent, FALSE);
    irp->RequestorMode = KernelMode;
    // The request is buffered: the manager reads the old count from Info and writes the new one
    // over it.
    irp->AssociatedIrp.SystemBuffer = Info;
    irp->Tail.Overlay.OriginalFileObject = File;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = File;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_MOUNTMGR_CHANGE_NOTIFY;
    stack->Parameters.DeviceIoControl.InputBufferLength = sizeof(*Info);
    stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(*Info);
    IoSetCompletionRoutine(irp, SignalChangeAnswered, &answered, TRUE, TRUE, TRUE);
    IoCallDriver(Manager, irp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = Timeout;
    // A negative timeout is relative, in units of 100 ns: -10000000 waits one second. After the
    // cancel the second wait has no limit, because the event lives on this stack and the
    // completion routine must have set it before the frame goes. If a change wins the race against
    // the cancel, the IRP carries success and the new count is used.
    if (KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

NTSTATUS MountMgrWaitForChange(PULONG Epic, LONGLONG Timeout) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT manager;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &manager);
    if (!NT_SUCCESS(status)) return status;
    // Nonpaged, since the manager may fill it in later, in another thread's context.
    auto info = (PMOUNTMGR_CHANGE_NOTIFY_INFO)ExAllocatePoolWithTag(NonPagedPool, sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO),
                                                                    STORLIB_POOL_TAG);
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (info != NULL) {
        info->EpicNumber = *Epic;
        status = SendChangeNotify(manager, file, info, Timeout);
        // On a timeout or failure the caller's count stays as it was, so the next call asks from
        // the same point.
        if (NT_SUCCESS(status)) *Epic = info->EpicNumber;
        ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    }
    // The file reference is what keeps the manager's device in place, so it is dropped only after
    // the request has ended.
    ObDereferenceObject(file);
    return status;
}
