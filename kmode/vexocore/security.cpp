// IRP_MJ_QUERY_SECURITY and IRP_MJ_SET_SECURITY on a volume's files, directories and the
// volume itself. The driver keeps no descriptors: each query goes to the serving process as
// kind 15 and each change as kind 16, always self-relative. A descriptor the serving process
// answers is checked before the caller is told it succeeded, and a length it asks for is
// believed only within bounds. Queries hold the record shared, changes exclusively.
#include "filereq.h"

namespace {

// The longest descriptor a buffer too small is told to grow to.
constexpr ULONG LargestDescriptor = 0x3200000;

BOOLEAN ServesSecurity(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0004) != 0; }

// What kinds 15 and 16 carry; the FCB is none for a volume open, the CCB none for an internal
// stream object.
struct SECURITY_BLOCK {
    PVOID Descriptor;
    ULONG Length;  // the buffer's or the descriptor's; after a query the answer's or the one needed
    SECURITY_INFORMATION Information;
    PVCB Vcb;
    PFCB Fcb;
    PCCB Ccb;
};

// Kinds 15 and 16: file context at record byte 8, the security information at 16 (and, back
// from kind 15, the length needed at 20), handle context at 24.
VOID PrepareSecurityRecord(const SECURITY_BLOCK* Block, USHORT Kind, USHORT Direction, PUMCB_DRIVER_RECORD Record) {
    Record->Kind = Kind;
    Record->FileContext = Block->Fcb != NULL ? FsWireContext(Block->Fcb->FileContext) : 0;
    Record->HandleContext = Block->Information;
    Record->Specific.Ulonglong[0] = Block->Ccb != NULL ? FsWireContext(Block->Ccb->HandleContext) : 0;
    Record->Parameters[0] = {Direction, 0, Block->Length, Block->Descriptor};
    Record->ParameterCount = 1;
}

NTSTATUS FsGetSecurityPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    PrepareSecurityRecord((const SECURITY_BLOCK*)FsRequestArguments(Carrier), UMCB_REQ_GET_SECURITY,
                          UMCB_PARAMETER_FILLED_BY_SERVER, Record);
    return STATUS_SUCCESS;
}

NTSTATUS FsSetSecurityPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    PrepareSecurityRecord((const SECURITY_BLOCK*)FsRequestArguments(Carrier), UMCB_REQ_SET_SECURITY,
                          UMCB_PARAMETER_SUPPLIED_BY_DRIVER, Record);
    return STATUS_SUCCESS;
}

// A descriptor of exactly Length bytes, self-relative, with the parts asked for.
BOOLEAN IsAnsweredDescriptor(PVOID Descriptor, ULONG Length, SECURITY_INFORMATION Information) {
    try {
        return Length != 0 && RtlValidRelativeSecurityDescriptor(Descriptor, Length, Information) &&
               RtlLengthSecurityDescriptor(Descriptor) == Length;
    } catch (const NT_RAISED_STATUS&) {
        return FALSE;
    }
}

// A buffer too small is told the length needed when that is larger and not absurd; a
// descriptor must be what was asked for.
NTSTATUS CheckSecurityAnswer(SECURITY_BLOCK* Block, NTSTATUS Status, const UMCB_DRIVER_RECORD* Record) {
    if (Status == STATUS_BUFFER_OVERFLOW) {
        ULONG needed = (ULONG)(Record->HandleContext >> 32);
        if (needed == 0 || needed <= Block->Length || needed > LargestDescriptor) return STATUS_UNSUCCESSFUL;
        Block->Length = needed;
        return Status;
    }
    if (!NT_SUCCESS(Status)) return Status;
    ULONG length = Record->Parameters[0].Length;
    if (!IsAnsweredDescriptor(Block->Descriptor, length, Block->Information)) return STATUS_UNSUCCESSFUL;
    Block->Length = length;
    return Status;
}

NTSTATUS FsGetSecurityReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    Status = CheckSecurityAnswer((SECURITY_BLOCK*)FsRequestArguments(Carrier), Status, Record);
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

BOOLEAN Concurrent(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0; }

PUMCB_WAIT_BLOCK QueueOf(const SECURITY_BLOCK* Block) {
    return Block->Fcb != NULL ? Block->Fcb->Queue : Block->Vcb->DefaultQueue;
}

NTSTATUS FsSendGetSecurityRequest(PIRP_CONTEXT IrpContext, SECURITY_BLOCK* Block) {
    return FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Block->Vcb, QueueOf(Block), Concurrent(Block->Vcb), Block,
                               FsGetSecurityPrepare, FsGetSecurityReply);
}

NTSTATUS FsSendSetSecurityRequest(PIRP_CONTEXT IrpContext, SECURITY_BLOCK* Block) {
    return FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Block->Vcb, QueueOf(Block), FALSE, Block,
                               FsSetSecurityPrepare, FsStatusReply);
}

NTSTATUS QueryDescriptor(PIRP_CONTEXT IrpContext, PIRP Irp, const FS_REQUEST_OPEN& Open) {
    NTSTATUS status;
    if (FsPassToBackingFile(IrpContext, Irp, Open.Fcb, BACKING_ROUTING_QUERY_SECURITY, &status)) return status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    SECURITY_BLOCK block = {NULL, stack->Parameters.QuerySecurity.Length,
                            stack->Parameters.QuerySecurity.SecurityInformation, Open.Vcb, Open.Fcb, Open.Ccb};
    if (block.Length > 0) {
        FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, block.Length);
        block.Descriptor = FsMapUserBuffer(IrpContext, Irp);
    }
    status = FsSendGetSecurityRequest(IrpContext, &block);
    Irp->IoStatus.Information = NT_ERROR(status) ? 0 : block.Length;
    return status;
}

// The descriptor as the serving process takes it: self-relative, an absolute one converted
// into a pool copy of its own. Without the conversion an absolute descriptor is refused,
// since its pointers would go to the serving process.
NTSTATUS SelfRelativeDescriptor(PSECURITY_DESCRIPTOR Given, PSECURITY_DESCRIPTOR* Copy, SECURITY_BLOCK* Block) {
    if (Given == NULL) return STATUS_INVALID_SECURITY_DESCR;
    if (((PISECURITY_DESCRIPTOR)Given)->Control & SE_SELF_RELATIVE) {
        Block->Descriptor = Given;
        Block->Length = RtlLengthSecurityDescriptor(Given);
        return STATUS_SUCCESS;
    }
    auto convert = (decltype(&RtlAbsoluteToSelfRelativeSD))FsOptionalRoutines[OptRtlAbsoluteToSelfRelativeSD];
    if (convert == NULL) return STATUS_INVALID_SECURITY_DESCR;
    ULONG length = 0;
    NTSTATUS status = convert(Given, NULL, &length);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_INVALID_SECURITY_DESCR : status;
    *Copy = ExAllocatePoolWithTag(PagedPool, length, VEXO_POOL_TAG);
    if (*Copy == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    status = convert(Given, *Copy, &length);
    if (!NT_SUCCESS(status)) return status;
    Block->Descriptor = *Copy;
    Block->Length = length;
    return STATUS_SUCCESS;
}

NTSTATUS SetDescriptor(PIRP_CONTEXT IrpContext, PIRP Irp, const FS_REQUEST_OPEN& Open, PSECURITY_DESCRIPTOR* Copy) {
    NTSTATUS status;
    if (FsPassToBackingFile(IrpContext, Irp, Open.Fcb, BACKING_ROUTING_SET_SECURITY, &status)) return status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    SECURITY_BLOCK block = {NULL, 0, stack->Parameters.SetSecurity.SecurityInformation, Open.Vcb, Open.Fcb, Open.Ccb};
    status = SelfRelativeDescriptor(stack->Parameters.SetSecurity.SecurityDescriptor, Copy, &block);
    if (!NT_SUCCESS(status)) return status;
    status = FsSendSetSecurityRequest(IrpContext, &block);
    if (!NT_SUCCESS(status)) return status;
    Irp->IoStatus.Information = block.Length;
    FsNoteSecurityChange(Open);
    return status;
}

}  // namespace

NTSTATUS FsCommonQuerySecurity(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    FS_REQUEST_OPEN open;
    NTSTATUS status;
    if (!FsStartServedRequest(IrpContext, ServesSecurity, &open, &status)) return status;
    status = FsRunWithOpenHeld(IrpContext, open, FALSE, [&] { return QueryDescriptor(IrpContext, irp, open); });
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsCommonSetSecurity(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    FS_REQUEST_OPEN open;
    NTSTATUS status;
    if (!FsStartServedRequest(IrpContext, ServesSecurity, &open, &status)) return status;
    PSECURITY_DESCRIPTOR copy = NULL;
    status = FsRunWithOpenHeld(IrpContext, open, TRUE, [&] { return SetDescriptor(IrpContext, irp, open, &copy); });
    if (copy != NULL) ExFreePoolWithTag(copy, VEXO_POOL_TAG);
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdQuerySecurity(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, TRUE, FsCommonQuerySecurity);
}

NTSTATUS FsdSetSecurity(PDEVICE_OBJECT VolumeDevice, PIRP Irp) { return FsRunRequest(Irp, TRUE, FsCommonSetSecurity); }
