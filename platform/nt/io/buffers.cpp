// The buffers of a request as the I/O manager hands them to a driver.
#include "iop.h"

// The quota is charged before the buffer is allocated: a request beyond it costs no memory.
NTSTATUS IopAllocateSystemBuffer(PIRP Irp, ULONG Length, PEPROCESS QuotaProcess) {
    // A null QuotaProcess means that nobody is charged, and no quota is noted on the IRP.
    if (QuotaProcess) {
        NTSTATUS status = PsChargeProcessPoolQuota(QuotaProcess, NonPagedPoolNx, Length);
        if (!NT_SUCCESS(status)) return status;
    }
    PVOID buffer = ExpAllocatePool(NonPagedPoolNx, Length, IOP_TAG_SYSTEM_BUFFER);
    if (!buffer) {
        if (QuotaProcess) PsReturnPoolQuota(QuotaProcess, NonPagedPoolNx, Length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Completion copies back as many bytes as the driver reports. Zeroing ensures that bytes it
    // reported but did not write carry no old pool contents.
    RtlZeroMemory(buffer, Length);
    Irp->AssociatedIrp.SystemBuffer = buffer;
    // IRP_BUFFERED_IO lets completion consider a copy back, and IRP_DEALLOCATE_BUFFER makes
    // IopFreeIrpBuffers free the buffer and return the quota noted below.
    Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (QuotaProcess) IopNoteBufferQuota(Irp, QuotaProcess, Length);
    return STATUS_SUCCESS;
}

// On success the caller owns the IRP and must still fill in the request's parameters. Thread,
// event and status block are not set here either; IopPrepareSynchronousIrp sets those.
NTSTATUS IopBuildInformationIrp(PFILE_OBJECT FileObject, UCHAR MajorFunction, BOOLEAN Query, PVOID Buffer,
                                ULONG Length, PIRP* Irp) {
    // The IRP is sized for this device's stack, so it has to be sent to the same device.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IopAllocateSystemBuffer(irp, Length, PsGetCurrentProcess());
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(irp);
        return status;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = MajorFunction;
    next->FileObject = FileObject;
    if (Query) {
        // With this flag, IopCopyBackSystemBuffer copies the returned bytes to UserBuffer at
        // completion. A set request leaves both unset, so nothing is written back.
        irp->Flags |= IRP_INPUT_OPERATION;
        irp->UserBuffer = Buffer;
    } else {
        // Buffer may be user memory that faults. The failure path frees the system buffer, which
        // also returns its quota, before freeing the IRP that points to it.
        status = ExGuarded([&] { RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, Buffer, Length); });
        if (!NT_SUCCESS(status)) {
            IopFreeIrpBuffers(irp);
            IoFreeIrp(irp);
            return status;
        }
    }
    *Irp = irp;
    return STATUS_SUCCESS;
}

NTSTATUS IopLockIrpBuffer(PIRP Irp, PVOID Buffer, ULONG Length, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    // Passing the IRP makes IoAllocateMdl store the MDL in Irp->MdlAddress, where
    // IopFreeIrpBuffers later finds, unlocks and frees it.
    PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, Irp);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    try {
        MmProbeAndLockPages(mdl, AccessMode, Operation);
    } catch (const NT_RAISED_STATUS& raised) {
        // MmProbeAndLockPages reports failure by raising. The MDL is detached before it is freed,
        // or IopFreeIrpBuffers would free it again.
        Irp->MdlAddress = NULL;
        IoFreeMdl(mdl);
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

namespace {

// Length is the buffer's size and must be at least InputLength. With a zero Length the IRP gets no
// system buffer.
NTSTATUS IopBufferInput(PIRP Irp, PVOID InputBuffer, ULONG InputLength, ULONG Length, PEPROCESS QuotaProcess) {
    if (!Length) return STATUS_SUCCESS;
    NTSTATUS status = IopAllocateSystemBuffer(Irp, Length, QuotaProcess);
    if (!NT_SUCCESS(status)) return status;
    if (InputLength) RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, InputBuffer, InputLength);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IopBuildControlBuffers(PIRP Irp, ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                PVOID OutputBuffer, ULONG OutputBufferLength, KPROCESSOR_MODE AccessMode,
                                PEPROCESS QuotaProcess) {
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    NTSTATUS status;
    switch (method) {
    case METHOD_BUFFERED:
        // One buffer serves both directions, so it takes the larger size: 16 bytes in and 64 out
        // give 64 bytes, the first 16 holding the input and the rest zero.
        status = IopBufferInput(Irp, InputBuffer, InputBufferLength,
                                InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength,
                                QuotaProcess);
        if (!NT_SUCCESS(status)) return status;
        if (OutputBufferLength) Irp->Flags |= IRP_INPUT_OPERATION;
        Irp->UserBuffer = OutputBuffer;
        return STATUS_SUCCESS;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Only the input is buffered; the second buffer is locked in place. If locking fails, the
        // system buffer stays on the IRP, and the caller must release it as IopGiveUp does.
        status = IopBufferInput(Irp, InputBuffer, InputBufferLength, InputBufferLength, QuotaProcess);
        if (!NT_SUCCESS(status) || !OutputBufferLength) return status;
        // The access is the driver's: METHOD_IN_DIRECT reads from the caller's second buffer,
        // METHOD_OUT_DIRECT writes to it.
        return IopLockIrpBuffer(Irp, OutputBuffer, OutputBufferLength, AccessMode,
                                method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    default:
        // METHOD_NEITHER passes both pointers as they are, with no copy, probe or lock here.
        IoGetNextIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        Irp->UserBuffer = OutputBuffer;
        return STATUS_SUCCESS;
    }
}
