// The kernel32 tests' driver (kernel side).
#include <ntos.h>
#include <platform/machine.h>

#include "k32drv.h"

#include <atomic>

namespace {

// The one request a cancel can take back, or NULL. The dispatch, the cancel routine and
// K32TestCompletePending may reach it from different threads, so each changes it with one atomic
// exchange; who completes the request is settled by who clears its cancel routine.
std::atomic<PIRP> K32TestPending;
// The one request a cancel cannot take back, or NULL. It has no cancel routine, so whoever
// exchanges it out completes it.
std::atomic<PIRP> K32TestHeld;

// The status block is filled before IoCompleteRequest, after which the request may be gone. That
// is why the result is returned from the parameter and not read back from the request.
NTSTATUS K32TestFinish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS K32TestOpenClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return K32TestFinish(Irp, STATUS_SUCCESS, 0); }

// The file object keeps what its create carried, for IOCTL_K32TEST_OPENED.
NTSTATUS K32TestCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Both context fields hold plain numbers here, not pointers, so cleanup and close have nothing
    // to free. FILE_OPEN (1) with option 0x40 is kept as 0x01000040.
    stack->FileObject->FsContext = (PVOID)(ULONG_PTR)stack->Parameters.Create.Options;
    stack->FileObject->FsContext2 = (PVOID)(ULONG_PTR)stack->Flags;
    return K32TestFinish(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// A thread that ends or cancels its requests takes a pending one back.
VOID K32TestCancelPending(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A cancel routine is entered with the cancel spin lock held and must release it, at the level
    // saved in the request, before it completes anything.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PIRP kept = Irp;
    // Empties the slot only while it still holds this request: a request refused as busy never got
    // in, and the slot may by then hold another one.
    K32TestPending.compare_exchange_strong(kept, NULL);
    K32TestFinish(Irp, STATUS_CANCELLED, 0);
}

// One request is kept at a time; a second is busy.
NTSTATUS K32TestPend(PIRP Irp) {
    // Marked before the request is published, since another thread may complete it as soon as the
    // slot holds it.
    IoMarkIrpPending(Irp);
    // Set before the slot is filled: K32TestCompletePending takes a missing cancel routine to mean
    // that a cancel owns the request, and would leave it uncompleted.
    IoSetCancelRoutine(Irp, K32TestCancelPending);
    PIRP none = NULL;
    // With the slot taken, the request is refused only if its cancel routine could still be
    // removed. NULL means a cancel has begun and completes it, and a second completion would be
    // fatal.
    if (!K32TestPending.compare_exchange_strong(none, Irp) && IoSetCancelRoutine(Irp, NULL) != NULL)
        K32TestFinish(Irp, STATUS_DEVICE_BUSY, 0);
    // A request marked pending must answer STATUS_PENDING, even when refused; the caller finds
    // STATUS_DEVICE_BUSY in the status block.
    return STATUS_PENDING;
}

// Kept whatever a cancel asks: the thread that sent it cannot end before it completes.
NTSTATUS K32TestHold(PIRP Irp) {
    IoMarkIrpPending(Irp);
    PIRP none = NULL;
    if (!K32TestHeld.compare_exchange_strong(none, Irp)) K32TestFinish(Irp, STATUS_DEVICE_BUSY, 0);
    return STATUS_PENDING;
}

NTSTATUS K32TestDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_K32TEST_ECHO:
        // Buffered codes use one system buffer for both directions, so the input already lies
        // where the output is taken from. Only the count is set: 10 bytes in and room for 4 give
        // 4.
        return K32TestFinish(Irp, STATUS_SUCCESS, in < out ? in : out);
    case IOCTL_K32TEST_OVERFLOW:
        RtlFillMemory(system, out, 'O');
        // This status is a warning, not an error, so the I/O manager still copies the output back.
        return K32TestFinish(Irp, STATUS_BUFFER_OVERFLOW, out);
    case IOCTL_K32TEST_FAIL:
        RtlFillMemory(system, out, 'F');
        // For an error status the I/O manager copies no buffered output, so a caller that sees an
        // 'F' has found that rule broken.
        return K32TestFinish(Irp, STATUS_INVALID_DEVICE_STATE, out);
    case IOCTL_K32TEST_OPENED:
        if (out < 2 * sizeof(ULONG)) return K32TestFinish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        ((PULONG)system)[0] = (ULONG)(ULONG_PTR)stack->FileObject->FsContext;
        ((PULONG)system)[1] = (ULONG)(ULONG_PTR)stack->FileObject->FsContext2;
        return K32TestFinish(Irp, STATUS_SUCCESS, 2 * sizeof(ULONG));
    case IOCTL_K32TEST_PEND:
        return K32TestPend(Irp);
    case IOCTL_K32TEST_HOLD:
        return K32TestHold(Irp);
    }
    return K32TestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS K32TestFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(ULONG))
        return K32TestFinish(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = stack->Parameters.FileSystemControl.FsControlCode;
    return K32TestFinish(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

// The result points into Text without copying it, so Text must outlive it, as the literals passed
// here do.
UNICODE_STRING K32TestString(PCWSTR Text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

VOID K32TestUnload(PDRIVER_OBJECT DriverObject) {
    UNICODE_STRING link = K32TestString(u"\\DosDevices\\K32Test");
    // The link goes first, so that no name leads to a deleted device. Each IoDeleteDevice takes
    // the device off the driver's list, which ends the loop below.
    IoDeleteSymbolicLink(&link);
    while (DriverObject->DeviceObject) IoDeleteDevice(DriverObject->DeviceObject);
}

NTSTATUS K32TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name = K32TestString(u"\\Device\\K32Test");
    UNICODE_STRING link = K32TestString(u"\\DosDevices\\K32Test");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry fails is not unloaded through DriverUnload, so the device is
        // removed here.
        IoDeleteDevice(device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = K32TestCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = K32TestOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = K32TestOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = K32TestDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = K32TestFileSystemControl;
    DriverObject->DriverUnload = K32TestUnload;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS K32TestCompletePending() {
    PIRP irp = K32TestHeld.exchange(NULL);
    if (irp == NULL) {
        // Emptying the slot is not enough to own this request: a cancel may have started already,
        // which the cancel routine's removal below finds out.
        irp = K32TestPending.exchange(NULL);
        if (irp == NULL) return STATUS_NOT_FOUND;
        if (IoSetCancelRoutine(irp, NULL) == NULL) return STATUS_CANCELLED;  // its cancel completes it
    }
    ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    RtlFillMemory(irp->AssociatedIrp.SystemBuffer, out, 'P');
    K32TestFinish(irp, STATUS_SUCCESS, out);
    return STATUS_SUCCESS;
}

NTSTATUS K32TestStartDriver() {
    PDRIVER_OBJECT driver;
    return MachineStartLinkedDriver(u"k32test", K32TestDriverEntry, &driver);
}

BOOLEAN K32TestFileHasOplock(HANDLE File) {
    PFILE_OBJECT file;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(File, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL))) return FALSE;
    // Holds only for a file whose file system puts this header at FsContext; a handle to K32Test
    // has a number there.
    auto header = (PFSRTL_ADVANCED_FCB_HEADER)file->FsContext;
    FILE_OBJECT other = {};
    other.Type = IO_TYPE_FILE;
    other.Size = sizeof(other);
    PIRP irp = IoAllocateIrp(1, FALSE);
    // No IoCallDriver moves this request to its single stack location, so it is made current by
    // hand for the oplock check to read.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Another open's overwrite would break any oplock; one requiring an oplock of its own
    // says so instead of breaking it.
    IO_SECURITY_CONTEXT security = {};
    security.DesiredAccess = FILE_WRITE_DATA;
    stack->MajorFunction = IRP_MJ_CREATE;
    stack->FileObject = &other;
    stack->Parameters.Create.SecurityContext = &security;
    stack->Parameters.Create.Options = (FILE_OVERWRITE << 24) | FILE_OPEN_REQUIRING_OPLOCK;
    NTSTATUS status = FsRtlCheckOplockEx(&header->Oplock, irp, 0, NULL, NULL, NULL);
    // The request was never sent to a driver, so it is freed, not completed.
    IoFreeIrp(irp);
    ObDereferenceObject(file);
    return status == STATUS_CANNOT_BREAK_OPLOCK;
}
