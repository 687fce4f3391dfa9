// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION: sizes from the serving
// process (kind 3), label and serial number from the VPB, the attributes from the volume's
// mount flags; a new label (kind 13) and the quota control settings (kinds 26 and 27) go to the
// serving process with the caller's own request as their carrier.
//
// Every record is built on the stack and copied into the caller's buffer as far as it holds it.
// A new label's length must be even and lie inside the caller's record, so no pool beyond it
// reaches the serving process.
#include <algorithm>

#include "filereq.h"

namespace {

constexpr ULONG ControlRecordBytes = 48;  // FILE_FS_CONTROL_INFORMATION
constexpr ULONG LabelCapacityBytes = MAXIMUM_VOLUME_LABEL_LENGTH;
constexpr ULONGLONG FsControlFileId = 0x0001000000000018ULL;  // the file a quota tool opens for the settings
constexpr ULONG AlwaysAttributes = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_REPARSE_POINTS;

BOOLEAN CanWait(PIRP_CONTEXT IrpContext) { return (IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT) != 0; }
BOOLEAN HasQuotas(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_QUOTAS) != 0; }

struct ATTRIBUTE_RULE {
    ULONG Flag;
    BOOLEAN State;  // a volume flag, else an option
    ULONG Attribute;
};

const ATTRIBUTE_RULE AttributeRules[] = {
    {VCB_STATE_FLAG_MOUNT_0400, TRUE, FILE_CASE_SENSITIVE_SEARCH},
    {VCB_STATE_FLAG_WRITE_PROTECTED, TRUE, FILE_READ_ONLY_VOLUME},
    {VCB_STATE_FLAG_MOUNT_0002, TRUE, FILE_NAMED_STREAMS},
    {VCB_STATE_FLAG_MOUNT_0004, TRUE, FILE_PERSISTENT_ACLS},
    {VCB_STATE_FLAG_MOUNT_0020, TRUE, FILE_SUPPORTS_OPEN_BY_FILE_ID},
    {VCB_OPTION_HARD_LINKS, FALSE, FILE_SUPPORTS_HARD_LINKS},
    {VCB_OPTION_QUOTAS, FALSE, FILE_VOLUME_QUOTAS},
};

ULONG VolumeAttributes(PVCB Vcb) {
    ULONG attributes = AlwaysAttributes;
    for (const ATTRIBUTE_RULE& rule : AttributeRules) {
        if ((rule.State ? Vcb->VcbState : Vcb->VcbOptions) & rule.Flag) attributes |= rule.Attribute;
    }
    return attributes;
}

// The label is read under the volume shared, so a new one is never seen half copied.
NTSTATUS FsQueryFsVolumeInfo(PIRP_CONTEXT IrpContext, PVCB Vcb, FS_OUTPUT* Out) {
    if (!FsAcquireSharedVcb(IrpContext, Vcb)) return STATUS_CANT_WAIT;
    FILE_FS_VOLUME_INFORMATION record = {};
    record.VolumeSerialNumber = Vcb->Vpb->SerialNumber;
    record.VolumeLabelLength = Vcb->Vpb->VolumeLabelLength;
    FsPutOutput(Out, &record, FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel));
    FsPutOutput(Out, Vcb->Vpb->VolumeLabel, Vcb->Vpb->VolumeLabelLength);
    ExReleaseResourceLite(&Vcb->Resource);
    return STATUS_SUCCESS;
}

// An allocation unit is one sector.
NTSTATUS QuerySizes(PVCB Vcb, PULONGLONG Total, PULONGLONG Free) {
    return StorageQueryVolumeSize(Vcb->Channel, Vcb->DefaultQueue, 0, Vcb->SectorSize, Total, Free);
}

NTSTATUS FsQueryFsSizeInfo(PVCB Vcb, FS_OUTPUT* Out) {
    ULONGLONG total, free;
    NTSTATUS status = QuerySizes(Vcb, &total, &free);
    if (!NT_SUCCESS(status)) return status;
    FILE_FS_SIZE_INFORMATION record = {{.QuadPart = (LONGLONG)total}, {.QuadPart = (LONGLONG)free}, 1, Vcb->SectorSize};
    FsPutOutput(Out, &record, sizeof(record));
    return STATUS_SUCCESS;
}

NTSTATUS FsQueryFsFullSizeInfo(PVCB Vcb, FS_OUTPUT* Out) {
    ULONGLONG total, free;
    NTSTATUS status = QuerySizes(Vcb, &total, &free);
    if (!NT_SUCCESS(status)) return status;
    FILE_FS_FULL_SIZE_INFORMATION record = {
        {.QuadPart = (LONGLONG)total}, {.QuadPart = (LONGLONG)free}, {.QuadPart = (LONGLONG)free}, 1, Vcb->SectorSize};
    FsPutOutput(Out, &record, sizeof(record));
    return STATUS_SUCCESS;
}

NTSTATUS FsQueryFsDeviceInfo(PVCB Vcb, FS_OUTPUT* Out) {
    FILE_FS_DEVICE_INFORMATION record = {Vcb->StorageDevice->DeviceType, Vcb->StorageDevice->Characteristics};
    FsPutOutput(Out, &record, sizeof(record));
    return STATUS_SUCCESS;
}

// The name's length is what the buffer holds of it.
NTSTATUS FsQueryFsAttributeInfo(PVCB Vcb, FS_OUTPUT* Out) {
    constexpr ULONG fixed = FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
    FILE_FS_ATTRIBUTE_INFORMATION record = {};
    record.FileSystemAttributes = VolumeAttributes(Vcb);
    record.MaximumComponentNameLength = Vcb->MaxNameLength / sizeof(WCHAR);
    ULONG room = Out->Length > fixed ? Out->Length - fixed : 0;
    record.FileSystemNameLength = std::min<ULONG>(Vcb->FileSystemNameLength, room);
    FsPutOutput(Out, &record, fixed);
    FsPutOutput(Out, Vcb->FileSystemName, Vcb->FileSystemNameLength);
    return STATUS_SUCCESS;
}

typedef NTSTATUS (*SECTOR_SIZE_ROUTINE)(PDEVICE_OBJECT DeviceObject, PFILE_FS_SECTOR_SIZE_INFORMATION SectorSizeInfo);

// Only from Windows 8, whose file system runtime answers for the device.
NTSTATUS FsQueryFsSectorSizeInfo(PVCB Vcb, FS_OUTPUT* Out) {
    auto routine = (SECTOR_SIZE_ROUTINE)FsOptionalRoutines[OptFsRtlGetSectorSizeInformation];
    BOOLEAN windows8 = FsMajorVersion > 6 || (FsMajorVersion == 6 && FsMinorVersion >= 2);
    if (!windows8 || routine == NULL) return STATUS_INVALID_PARAMETER;
    FILE_FS_SECTOR_SIZE_INFORMATION record = {};
    NTSTATUS status = routine(Vcb->Vpb->RealDevice, &record);
    if (!NT_SUCCESS(status)) return status;
    FsPutOutput(Out, &record, sizeof(record));
    return STATUS_SUCCESS;
}

// What kinds 13, 26 and 27 travel with: the caller's request, its record and length.
struct VOLUME_REQUEST {
    PCCB Ccb;
    PVOID Buffer;
    ULONG Length;
};

VOLUME_REQUEST DescribeRequest(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb);
    return {ccb, Irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryVolume.Length};
}

// The handle context of the open the request came on, at record byte 8.
VOID PrepareVolumeRecord(PUMCB_DRIVER_RECORD Record, USHORT Kind, const VOLUME_REQUEST& Request) {
    Record->Kind = Kind;
    Record->FileContext = Request.Ccb != NULL ? FsWireContext(Request.Ccb->HandleContext) : 0;
    Record->ParameterCount = 1;
}

NTSTATUS FsQueryFsControlPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    VOLUME_REQUEST request = DescribeRequest(Carrier);
    RtlZeroMemory(request.Buffer, ControlRecordBytes);
    PrepareVolumeRecord(Record, UMCB_REQ_QUERY_FS_CONTROL_INFO, request);
    Record->Parameters[0] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0, request.Length, request.Buffer};
    return STATUS_SUCCESS;
}

NTSTATUS FsSetFsControlPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    VOLUME_REQUEST request = DescribeRequest(Carrier);
    PrepareVolumeRecord(Record, UMCB_REQ_SET_FS_CONTROL_INFO, request);
    Record->Parameters[0] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, request.Length, request.Buffer};
    return STATUS_SUCCESS;
}

NTSTATUS FsSetVolumeLabelPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    VOLUME_REQUEST request = DescribeRequest(Carrier);
    auto label = (PFILE_FS_LABEL_INFORMATION)request.Buffer;
    PrepareVolumeRecord(Record, UMCB_REQ_SET_VOLUME_LABEL, request);
    Record->Parameters[0] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, label->VolumeLabelLength, label->VolumeLabel};
    return STATUS_SUCCESS;
}

// The answer goes into the caller's request; the sender completes it once it wakes.
NTSTATUS AnswerReply(PIRP Carrier, PVOID Context, NTSTATUS Status, ULONG_PTR Information) {
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    KeSetEvent(((PIRP_CONTEXT)Context)->CompletionEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS FsControlReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    return AnswerReply(Carrier, Context, Status, ControlRecordBytes);
}

NTSTATUS FsSetVolumeLabelReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    return AnswerReply(Carrier, Context, Status, 0);
}

// The caller's request on the volume's default queue, one at a time; the request's context
// waits for the answer and then completes it. Answers STATUS_PENDING, or raises.
NTSTATUS SendWithCallersRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PUMCB_PREPARE_ROUTINE Prepare,
                                PUMCB_REPLY_ROUTINE Reply, VOID (*Succeeded)(PVCB, PIRP)) {
    PIRP irp = IrpContext->OriginatingIrp;
    FsSendCallersRequest(IrpContext, irp, Vcb, Vcb->DefaultQueue, Prepare, Reply);
    if (NT_SUCCESS(irp->IoStatus.Status) && Succeeded != NULL) Succeeded(Vcb, irp);
    FsCompleteRequest(IrpContext, irp, irp->IoStatus.Status);
    return STATUS_PENDING;
}

// The control settings exist only on volumes that keep quotas.
NTSTATUS CheckControlRequest(PVCB Vcb, ULONG Length) {
    if (Length < ControlRecordBytes) return STATUS_INFO_LENGTH_MISMATCH;
    return HasQuotas(Vcb) ? STATUS_SUCCESS : STATUS_VOLUME_NOT_UPGRADED;
}

NTSTATUS FsQueryFsControlInfo(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONG Length) {
    NTSTATUS status = CheckControlRequest(Vcb, Length);
    if (!NT_SUCCESS(status)) return status;
    return SendWithCallersRequest(IrpContext, Vcb, FsQueryFsControlPrepare, FsControlReply, NULL);
}

NTSTATUS FsSetFsControlInfo(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONG Length) {
    NTSTATUS status = CheckControlRequest(Vcb, Length);
    if (!NT_SUCCESS(status)) return status;
    return SendWithCallersRequest(IrpContext, Vcb, FsSetFsControlPrepare, FsControlReply, NULL);
}

// Under the volume exclusively: the VPB takes the label the serving process accepted.
VOID TakeLabel(PVCB Vcb, PIRP Irp) {
    auto label = (PFILE_FS_LABEL_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    PVPB vpb = Vcb->Vpb;
    RtlCopyMemory(vpb->VolumeLabel, label->VolumeLabel, label->VolumeLabelLength);
    vpb->VolumeLabelLength = (USHORT)label->VolumeLabelLength;
    vpb->VolumeLabel[label->VolumeLabelLength / sizeof(WCHAR)] = 0;
}

// An odd length, or one past the caller's record, is refused before anything is read.
NTSTATUS FsSetVolumeLabel(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONG Length) {
    auto label = (PFILE_FS_LABEL_INFORMATION)IrpContext->OriginatingIrp->AssociatedIrp.SystemBuffer;
    constexpr ULONG fixed = FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel);
    if (Length < fixed) return STATUS_INVALID_PARAMETER;
    ULONG bytes = label->VolumeLabelLength;
    if (bytes % sizeof(WCHAR) != 0 || bytes > Length - fixed) return STATUS_INVALID_PARAMETER;
    if (bytes >= LabelCapacityBytes) return STATUS_INVALID_VOLUME_LABEL;
    return SendWithCallersRequest(IrpContext, Vcb, FsSetVolumeLabelPrepare, FsSetVolumeLabelReply, TakeLabel);
}

// The classes the serving process answers wait for it.
BOOLEAN AsksServingProcess(FS_INFORMATION_CLASS Class) {
    return Class == FileFsSizeInformation || Class == FileFsFullSizeInformation || Class == FileFsControlInformation;
}

NTSTATUS QueryClass(PIRP_CONTEXT IrpContext, PVCB Vcb, FS_INFORMATION_CLASS Class, FS_OUTPUT* Out) {
    if (AsksServingProcess(Class) && !CanWait(IrpContext)) return STATUS_CANT_WAIT;
    switch (Class) {
    case FileFsVolumeInformation: return FsQueryFsVolumeInfo(IrpContext, Vcb, Out);
    case FileFsSizeInformation: return FsQueryFsSizeInfo(Vcb, Out);
    case FileFsDeviceInformation: return FsQueryFsDeviceInfo(Vcb, Out);
    case FileFsAttributeInformation: return FsQueryFsAttributeInfo(Vcb, Out);
    case FileFsControlInformation: return FsQueryFsControlInfo(IrpContext, Vcb, Out->Length);
    case FileFsFullSizeInformation: return FsQueryFsFullSizeInfo(Vcb, Out);
    case FileFsSectorSizeInformation: return FsQueryFsSectorSizeInfo(Vcb, Out);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// The settings are changed through the volume or through the quota settings' own file.
BOOLEAN MaySetVolume(TYPE_OF_OPEN TypeOfOpen, PFCB Fcb) {
    if (TypeOfOpen == UserVolumeOpen || TypeOfOpen == VolumeOpen) return TRUE;
    return TypeOfOpen == UserFileOpen && Fcb->FileId == FsControlFileId;
}

}  // namespace

NTSTATUS FsCommonQueryVolumeInformation(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb) == UnopenedFileObject)
        return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_PARAMETER);
    FsVerifyFcb(IrpContext, vcb->RootDcb, NULL);
    FS_OUTPUT out = {(PUCHAR)irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryVolume.Length, 0};
    NTSTATUS status = QueryClass(IrpContext, vcb, stack->Parameters.QueryVolume.FsInformationClass, &out);
    if (status == STATUS_PENDING) return status;
    if (status == STATUS_CANT_WAIT) return FsPostRequest(IrpContext, irp);
    if (status == STATUS_SUCCESS && FsOutputOverflowed(out)) status = STATUS_BUFFER_OVERFLOW;
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : FsOutputWritten(out);
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsCommonSetVolumeInformation(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(stack->FileObject, &vcb, &fcb, &ccb);
    if (!MaySetVolume(type, fcb)) return FsCompleteRequest(IrpContext, irp, STATUS_ACCESS_DENIED);
    if (!CanWait(IrpContext)) return FsPostRequest(IrpContext, irp);
    FsAcquireExclusiveVcb(IrpContext, vcb, FALSE);
    NTSTATUS status;
    try {
        FsVerifyFcb(IrpContext, vcb->RootDcb, NULL);
        ULONG length = stack->Parameters.SetVolume.Length;
        switch (stack->Parameters.SetVolume.FsInformationClass) {
        case FileFsLabelInformation: status = FsSetVolumeLabel(IrpContext, vcb, length); break;
        case FileFsControlInformation: status = FsSetFsControlInfo(IrpContext, vcb, length); break;
        default: status = STATUS_INVALID_PARAMETER; break;
        }
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&vcb->Resource);
        throw;
    }
    ExReleaseResourceLite(&vcb->Resource);
    if (status == STATUS_PENDING) return status;
    irp->IoStatus.Information = 0;
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdQueryVolumeInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonQueryVolumeInformation);
}

NTSTATUS FsdSetVolumeInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonSetVolumeInformation);
}
