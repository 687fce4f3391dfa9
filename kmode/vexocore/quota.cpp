// IRP_MJ_QUERY_QUOTA and IRP_MJ_SET_QUOTA on a volume. The driver keeps no quota data: a
// query goes to the serving process as kind 24 with a block that carries the caller's SID
// list and start SID, a change as kind 25 with the caller's FILE_QUOTA_INFORMATION list. A
// list in either direction is checked with IoCheckQuotaBufferValidity: a change's before the
// serving process sees it, a query's answer before the caller is told it succeeded.
#include <umcbquota.h>

#include "filereq.h"

namespace {

BOOLEAN ServesQuotas(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_QUOTAS) != 0; }

// Shorter than one FILE_GET_QUOTA_INFORMATION entry can be.
constexpr ULONG ShortestSidList = 20;

// A request on the volume itself has no FCB and goes to the default queue.
PUMCB_WAIT_BLOCK QueueOf(PVCB Vcb, PFCB Fcb) { return Fcb != NULL ? Fcb->Queue : Vcb->DefaultQueue; }

ULONGLONG HandleContextOf(PCCB Ccb) { return Ccb != NULL ? FsWireContext(Ccb->HandleContext) : 0; }

// Lives on the sender's stack for the length of the request. The prepare and reply routines reach
// it through FsRequestArguments.
struct QUERY_QUOTAS_ARGUMENTS {
    PUMCB_QUOTA_QUERY_BLOCK Block;
    PVOID Buffer;  // the caller's, mapped; none when its length is 0
    ULONGLONG HandleContext;
};

NTSTATUS FsQueryQuotasPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const QUERY_QUOTAS_ARGUMENTS* arguments = (const QUERY_QUOTAS_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = UMCB_REQ_QUERY_QUOTAS;
    Record->FileContext = arguments->HandleContext;
    // Starts at zero because FsQueryQuotasReply reads the low byte of this field as a flag from
    // the serving process.
    Record->HandleContext = 0;
    // The block travels both ways, so the serving process can change its fields, OutputLength
    // among them.
    Record->Parameters[UMCB_QUOTA_SLOT_BLOCK] = {UMCB_PARAMETER_BOTH, 0, arguments->Block->BlockSize,
                                                 arguments->Block};
    Record->Parameters[UMCB_QUOTA_SLOT_OUTPUT] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, arguments->Block->OutputLength,
                                                  arguments->Buffer};
    Record->ParameterCount = 2;
    return STATUS_SUCCESS;
}

// The length of the output parameter replaces the block's OutputLength only on success and with
// the flag byte set. Otherwise the value in the block stands, and FsSendQueryQuotasRequest checks
// whichever one is left.
NTSTATUS FsQueryQuotasReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    const QUERY_QUOTAS_ARGUMENTS* arguments = (const QUERY_QUOTAS_ARGUMENTS*)FsRequestArguments(Carrier);
    if (NT_SUCCESS(Status) && (UCHAR)Record->HandleContext != 0)
        arguments->Block->OutputLength = Record->Parameters[UMCB_QUOTA_SLOT_OUTPUT].Length;
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

// The block's head, the SID list (zeros when too short for one entry) and the start SID; the
// block's size is its first u32.
PUMCB_QUOTA_QUERY_BLOCK BuildQueryBlock(PIO_STACK_LOCATION Stack) {
    ULONG listLength = Stack->Parameters.QueryQuota.SidListLength;
    PSID startSid = Stack->Parameters.QueryQuota.StartSid;
    ULONG startLength = startSid != NULL ? RtlLengthSid(startSid) : 0;
    // A 40-byte SID list and a 28-byte start SID add 68 bytes to the head. The start SID then lies
    // 40 bytes behind the head.
    ULONG size = sizeof(UMCB_QUOTA_QUERY_BLOCK) + listLength + startLength;
    auto block = (PUMCB_QUOTA_QUERY_BLOCK)ExAllocatePoolWithTag(PagedPool, size, VEXO_POOL_TAG);
    if (block == NULL) return NULL;
    // The zeros also serve as values: StartSidOffset stays 0 without a start SID, and a list too
    // short to copy reads as zeros.
    RtlZeroMemory(block, size);
    block->BlockSize = size;
    block->ReturnSingleEntry = (Stack->Flags & SL_RETURN_SINGLE_ENTRY) != 0;
    block->RestartScan = (Stack->Flags & SL_RESTART_SCAN) != 0;
    block->OutputLength = Stack->Parameters.QueryQuota.Length;
    block->SidListLength = listLength;
    PUCHAR list = (PUCHAR)(block + 1);
    // A 16-byte list is not copied, yet it keeps its 16 bytes of room and its SidListLength, so
    // the start SID's place does not depend on the copy.
    if (listLength >= ShortestSidList) RtlCopyMemory(list, Stack->Parameters.QueryQuota.SidList, listLength);
    if (startSid != NULL) {
        // Counted from the start of the block, not from the list.
        block->StartSidOffset = sizeof(UMCB_QUOTA_QUERY_BLOCK) + listLength;
        RtlCopyMemory(list + listLength, startSid, startLength);
    }
    return block;
}

// The entries the serving process wrote must form a list within the caller's buffer.
NTSTATUS FsSendQueryQuotasRequest(PIRP_CONTEXT IrpContext, PUMCB_QUOTA_QUERY_BLOCK Block, PVCB Vcb, PFCB Fcb,
                                  PCCB Ccb) {
    PIRP irp = IrpContext->OriginatingIrp;
    // Kept apart from the block, since OutputLength may be different once the request returns.
    // This copy is the true size of the caller's buffer.
    ULONG length = Block->OutputLength;
    QUERY_QUOTAS_ARGUMENTS arguments = {Block, NULL, HandleContextOf(Ccb)};
    // With no room for output there is nothing to lock or map, and Buffer stays NULL.
    if (length > 0) {
        FsLockUserBuffer(IrpContext, irp, IoWriteAccess, length);
        arguments.Buffer = FsMapUserBuffer(IrpContext, irp);
    }
    NTSTATUS status = FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Vcb, QueueOf(Vcb, Fcb),
                                          (Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0, &arguments,
                                          FsQueryQuotasPrepare, FsQueryQuotasReply);
    if (!NT_SUCCESS(status)) return status;
    // Must come before the validity check, which walks the buffer for as many bytes as it is told.
    // An answer of 300 bytes for a 256-byte buffer stops here.
    if (Block->OutputLength > length) return STATUS_QUOTA_LIST_INCONSISTENT;
    ULONG errorOffset;
    return IoCheckQuotaBufferValidity((PFILE_QUOTA_INFORMATION)arguments.Buffer, Block->OutputLength, &errorOffset);
}

struct SET_QUOTAS_ARGUMENTS {
    PVOID Buffer;
    ULONG Length;
    ULONGLONG HandleContext;
};

NTSTATUS FsSetQuotasPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const SET_QUOTAS_ARGUMENTS* arguments = (const SET_QUOTAS_ARGUMENTS*)FsRequestArguments(Carrier);
    Record->Kind = UMCB_REQ_SET_QUOTAS;
    Record->FileContext = arguments->HandleContext;
    Record->Parameters[UMCB_QUOTA_SLOT_ENTRIES] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, arguments->Length,
                                                   arguments->Buffer};
    Record->ParameterCount = 1;
    return STATUS_SUCCESS;
}

// Sends the list as it is, so the caller must have validated it. Only a status comes back, which
// is why the common FsStatusReply is enough.
NTSTATUS FsSendSetQuotasRequest(PIRP_CONTEXT IrpContext, PVOID Buffer, ULONG Length, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    SET_QUOTAS_ARGUMENTS arguments = {Buffer, Length, HandleContextOf(Ccb)};
    return FsSendCommonRequest(IrpContext, NULL, NULL, NULL, Vcb, QueueOf(Vcb, Fcb), FALSE, &arguments,
                               FsSetQuotasPrepare, FsStatusReply);
}

NTSTATUS QueryEntries(PIRP_CONTEXT IrpContext, PIRP Irp, const FS_REQUEST_OPEN& Open,
                      PUMCB_QUOTA_QUERY_BLOCK Block) {
    NTSTATUS status;
    // When the backing file takes the request, its status is final and the serving process is not
    // asked.
    if (FsPassToBackingFile(IrpContext, Irp, Open.Fcb, BACKING_ROUTING_QUERY_QUOTAS, &status)) return status;
    status = FsSendQueryQuotasRequest(IrpContext, Block, Open.Vcb, Open.Fcb, Open.Ccb);
    // Set on success only, from the length that passed the checks.
    if (NT_SUCCESS(status)) Irp->IoStatus.Information = Block->OutputLength;
    return status;
}

// The I/O manager hands the entries over in a system buffer; a caller's own buffer is
// locked and mapped.
PVOID EntriesOf(PIRP_CONTEXT IrpContext, PIRP Irp, ULONG Length) {
    if (Irp->AssociatedIrp.SystemBuffer != NULL) return Irp->AssociatedIrp.SystemBuffer;
    FsLockUserBuffer(IrpContext, Irp, IoReadAccess, Length);
    return FsMapUserBuffer(IrpContext, Irp);
}

// The order matters: the backing file gets its chance first, then the list is located and checked,
// and only a valid one is sent.
NTSTATUS SetEntries(PIRP_CONTEXT IrpContext, PIRP Irp, const FS_REQUEST_OPEN& Open) {
    NTSTATUS status;
    if (FsPassToBackingFile(IrpContext, Irp, Open.Fcb, BACKING_ROUTING_SET_QUOTAS, &status)) return status;
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetQuota.Length;
    PVOID entries = EntriesOf(IrpContext, Irp, length);
    ULONG errorOffset;
    status = IoCheckQuotaBufferValidity((PFILE_QUOTA_INFORMATION)entries, length, &errorOffset);
    if (!NT_SUCCESS(status)) {
        // Tells the caller where in its list the first bad entry lies.
        Irp->IoStatus.Information = errorOffset;
        return status;
    }
    status = FsSendSetQuotasRequest(IrpContext, entries, length, Open.Vcb, Open.Fcb, Open.Ccb);
    // Noted only once the serving process has accepted the change. A request the backing file took
    // has returned before this.
    if (NT_SUCCESS(status)) FsNoteSecurityChange(Open);
    return status;
}

}  // namespace

NTSTATUS FsCommonQueryQuota(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FS_REQUEST_OPEN open;
    NTSTATUS status;
    if (!FsStartServedRequest(IrpContext, ServesQuotas, &open, &status)) return status;
    // SID list entries are aligned to 4 bytes, so a length of 40 passes and 42 does not. Nothing
    // is allocated yet, so there is nothing to release.
    if (stack->Parameters.QueryQuota.SidListLength % sizeof(ULONG) != 0)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    // Declared outside the lambda so that the one free below covers success, failure and a raised
    // status alike.
    PUMCB_QUOTA_QUERY_BLOCK block = NULL;
    status = FsRunWithOpenHeld(IrpContext, open, FALSE, [&] {
        // Locking or mapping the caller's buffer can raise. Caught here, the raise becomes a plain
        // failure and the block is still freed.
        try {
            block = BuildQueryBlock(stack);
            return block != NULL ? QueryEntries(IrpContext, irp, open, block) : STATUS_INSUFFICIENT_RESOURCES;
        } catch (const NT_RAISED_STATUS&) {
            return STATUS_UNSUCCESSFUL;
        }
    });
    if (block != NULL) ExFreePoolWithTag(block, VEXO_POOL_TAG);
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsCommonSetQuota(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    FS_REQUEST_OPEN open;
    NTSTATUS status;
    if (!FsStartServedRequest(IrpContext, ServesQuotas, &open, &status)) return status;
    // An empty change is refused, while a query with an empty output buffer goes ahead.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.SetQuota.Length == 0)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    // No catch is needed to release memory here, as this routine allocates no block of its own.
    status = FsRunWithOpenHeld(IrpContext, open, TRUE, [&] { return SetEntries(IrpContext, irp, open); });
    return FsCompleteRequest(IrpContext, irp, status);
}

// Passes TRUE where FsdRead asks IoIsOperationSynchronous, so a quota request is handled alike
// whether or not the caller's is synchronous.
NTSTATUS FsdQueryQuota(PDEVICE_OBJECT VolumeDevice, PIRP Irp) { return FsRunRequest(Irp, TRUE, FsCommonQueryQuota); }

NTSTATUS FsdSetQuota(PDEVICE_OBJECT VolumeDevice, PIRP Irp) { return FsRunRequest(Irp, TRUE, FsCommonSetQuota); }
