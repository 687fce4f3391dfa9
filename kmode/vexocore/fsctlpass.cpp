// Control codes answered by the serving process: the codes the file system does not know,
// when the volume's mount lets them pass, and the two private codes that always pass with
// a u32 of input. The caller's buffers reach the sender as kernel addresses: the system
// buffer, the request's locked list mapped, or, for a neither-method code, lists of the
// caller's own pointers locked in the caller's context.
#include "filereq.h"
#include "vexofsctl.h"

namespace {

// Function numbers up to this one are the system's own codes.
constexpr ULONG LastSystemFunction = 0x95F;

ULONG FunctionOf(ULONG Code) { return (Code >> 2) & 0xFFF; }

BOOLEAN MayPass(PVCB Vcb, ULONG Code) {
    if (!(Vcb->VcbOptions & VCB_OPTION_FSCTL_PASSTHROUGH)) return FALSE;
    return FunctionOf(Code) > LastSystemFunction || (Vcb->VcbOptions & VCB_OPTION_FSCTL_SYSTEM_CODES);
}

BOOLEAN IsPassableOpen(TYPE_OF_OPEN TypeOfOpen) {
    return TypeOfOpen == UserVolumeOpen || TypeOfOpen == UserDirectoryOpen || TypeOfOpen == UserFileOpen;
}

// The caller's buffers as the sender hands them on, and the lists made for them.
struct FSCTL_BUFFERS {
    PVOID Input;
    ULONG InputLength;
    PVOID Output;
    ULONG OutputLength;
    PMDL Made[2];
};

VOID FreeMadeLists(FSCTL_BUFFERS* Buffers) {
    for (PMDL& mdl : Buffers->Made) {
        if (mdl == NULL) continue;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = NULL;
    }
}

// Raises STATUS_INSUFFICIENT_RESOURCES, or what the probe of the caller's range raised.
PVOID LockAndMap(PVOID Buffer, ULONG Length, KPROCESSOR_MODE Mode, LOCK_OPERATION Operation, PMDL* Made) {
    PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, NULL);
    if (mdl == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    *Made = mdl;
    MmProbeAndLockPages(mdl, Mode, Operation);
    PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (mapped == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return mapped;
}

NTSTATUS LockNeitherBuffers(PIRP Irp, FSCTL_BUFFERS* Buffers) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = ExGuarded([&] {
        if (Buffers->InputLength != 0)
            Buffers->Input = LockAndMap(stack->Parameters.FileSystemControl.Type3InputBuffer, Buffers->InputLength,
                                        Irp->RequestorMode, IoReadAccess, &Buffers->Made[0]);
        if (Buffers->OutputLength != 0)
            Buffers->Output = LockAndMap(Irp->UserBuffer, Buffers->OutputLength, Irp->RequestorMode, IoWriteAccess,
                                         &Buffers->Made[1]);
    });
    if (!NT_SUCCESS(status)) FreeMadeLists(Buffers);
    return status;
}

// The I/O manager locked the direct output for the caller's mode, for reading or writing as
// the method asks.
NTSTATUS MapDirectOutput(PIRP Irp, FSCTL_BUFFERS* Buffers) {
    if (Buffers->OutputLength == 0) return STATUS_SUCCESS;
    if (Irp->MdlAddress == NULL) return STATUS_INVALID_USER_BUFFER;
    Buffers->Output = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    return Buffers->Output != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PrepareBuffers(PIRP Irp, ULONG Code, FSCTL_BUFFERS* Buffers) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    *Buffers = {NULL, stack->Parameters.FileSystemControl.InputBufferLength, NULL,
                stack->Parameters.FileSystemControl.OutputBufferLength, {NULL, NULL}};
    PVOID system = Irp->AssociatedIrp.SystemBuffer;
    switch (METHOD_FROM_CTL_CODE(Code)) {
    case METHOD_BUFFERED:
        if (Buffers->InputLength != 0) Buffers->Input = system;
        if (Buffers->OutputLength != 0) Buffers->Output = system;
        return STATUS_SUCCESS;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (Buffers->InputLength != 0) Buffers->Input = system;
        return MapDirectOutput(Irp, Buffers);
    default:
        return LockNeitherBuffers(Irp, Buffers);
    }
}

NTSTATUS PassToServingProcess(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG Code) {
    FSCTL_BUFFERS buffers;
    NTSTATUS status = PrepareBuffers(Irp, Code, &buffers);
    if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, Irp, status);
    ULONG_PTR information = 0;
    status = FsSendFsctlRequest(IrpContext, Irp, Vcb, Fcb, Ccb, Code, buffers.Input, buffers.InputLength,
                                buffers.Output, buffers.OutputLength, &information);
    // The serving process's word for a code it does not know.
    if (status == STATUS_NOT_IMPLEMENTED) status = STATUS_INVALID_DEVICE_REQUEST;
    FreeMadeLists(&buffers);
    Irp->IoStatus.Information = information;
    return FsCompleteRequest(IrpContext, Irp, status);
}

}  // namespace

NTSTATUS FsFsctlPassToUserMode(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    Irp->IoStatus.Information = 0;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN typeOfOpen = FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb);
    if (vcb == NULL || !MayPass(vcb, code)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!IsPassableOpen(typeOfOpen)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    // The answer may take as long as the serving process likes: not on the caller's thread
    // when it may not wait.
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, Irp);
    return PassToServingProcess(IrpContext, Irp, vcb, typeOfOpen == UserVolumeOpen ? NULL : fcb, ccb, code);
}

NTSTATUS FsFsctlUserRequest(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb) != UserVolumeOpen ||
        stack->Parameters.FileSystemControl.InputBufferLength != sizeof(ULONG))
        return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, Irp);
    ULONG value;
    RtlCopyMemory(&value, Irp->AssociatedIrp.SystemBuffer, sizeof(value));
    ULONG_PTR information;
    NTSTATUS status = FsSendFsctlRequest(IrpContext, Irp, vcb, NULL, ccb, stack->Parameters.FileSystemControl.FsControlCode,
                                         &value, sizeof(value), NULL, 0, &information);
    return FsCompleteRequest(IrpContext, Irp, status);
}
