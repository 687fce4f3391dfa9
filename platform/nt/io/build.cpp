// IRPs that drivers build for other drivers: device controls and file system reads,
// writes, flushes and shutdowns. They are thread IRPs: the I/O manager completes them for
// the thread (status block, event) and frees them.
#include "iop.h"

namespace {

PIRP IopAllocateThreadIrp(PDEVICE_OBJECT DeviceObject, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp) return NULL;
    // KernelMode makes completion write the caller's memory directly, without attaching to a
    // process or probing.
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    // IopCompleteForRequester treats an IRP that arrives without a thread as a verifier failure.
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

// Undoes a partly built IRP. The buffers go first because they are found through the IRP; the NULL
// result lets builders return this call directly.
PIRP IopGiveUp(PIRP Irp) {
    IopFreeIrpBuffers(Irp);
    IoFreeIrp(Irp);
    return NULL;
}

}  // namespace

// Reads and writes carry their buffer the way the target device asks for (DO_BUFFERED_IO,
// DO_DIRECT_IO, or the caller's pointer).
NTSTATUS IopBuildTransferBuffer(PIRP Irp, PDEVICE_OBJECT DeviceObject, ULONG MajorFunction, PVOID Buffer,
                                ULONG Length, KPROCESSOR_MODE AccessMode, PEPROCESS QuotaProcess) {
    BOOLEAN read = MajorFunction == IRP_MJ_READ;
    Irp->UserBuffer = Buffer;
    // Buffered I/O is tested first, so it wins if a device sets both flags. With neither flag, the
    // driver gets only UserBuffer.
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        NTSTATUS status = IopAllocateSystemBuffer(Irp, Length, QuotaProcess);
        if (!NT_SUCCESS(status)) return status;
        // A read's data moves to UserBuffer at completion; a write's data must be in the system
        // buffer before the IRP is sent.
        if (read)
            Irp->Flags |= IRP_INPUT_OPERATION;
        else
            RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Buffer, Length);
        return STATUS_SUCCESS;
    }
    // The access is named from memory's side: a read from the device writes into the buffer, so it
    // needs IoWriteAccess.
    if (DeviceObject->Flags & DO_DIRECT_IO)
        return IopLockIrpBuffer(Irp, Buffer, Length, AccessMode, read ? IoWriteAccess : IoReadAccess);
    return STATUS_SUCCESS;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = IopAllocateThreadIrp(DeviceObject, IoStatusBlock);
    if (!irp) return NULL;
    // Completion sets this event after filling the status block, so both must stay valid until
    // then.
    irp->UserEvent = Event;
    // This is the location the top driver will see: IofCallDriver makes it current when the IRP is
    // sent.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    // The request is the kernel's own, so no process is charged quota. For METHOD_NEITHER this
    // call also writes the input pointer into the stack location prepared above.
    NTSTATUS status = IopBuildControlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                             OutputBufferLength, KernelMode, NULL);
    return NT_SUCCESS(status) ? irp : IopGiveUp(irp);
}

// No event is attached, so a caller that must wait needs IoBuildSynchronousFsdRequest or its own
// completion routine.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = IopAllocateThreadIrp(DeviceObject, IoStatusBlock);
    if (!irp) return NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)MajorFunction;
    // Flushes and shutdowns carry no data, so Buffer, Length and StartingOffset are ignored for
    // them.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return irp;
    if (!NT_SUCCESS(IopBuildTransferBuffer(irp, DeviceObject, MajorFunction, Buffer, Length, KernelMode, NULL))) return IopGiveUp(irp);
    // Read and Write parameters share one layout, so filling Read serves both. A null
    // StartingOffset leaves ByteOffset untouched.
    next->Parameters.Read.Length = Length;
    if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp =
        IoBuildAsynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock);
    // The event is the only difference from the asynchronous form. The builder may have returned
    // NULL, which is passed on.
    if (irp) irp->UserEvent = Event;
    return irp;
}
