// Request kind 8: the information of a file by its name in a directory, and the same request
// with the name "*", which asks whether the directory is empty.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQINFO

namespace {

struct NAME_BUFFER {
    PWSTR Buffer;
    USHORT Capacity;  // bytes
    USHORT Length;    // bytes returned
};

struct GET_FILE_INFO_ARGUMENTS {
    PLINK_OBJECT DirectoryLink;
    UNICODE_STRING Name;  // a copy with its NUL
    PUMCB_FILE_INFORMATION Info;
    NAME_BUFFER ShortName;
    NAME_BUFFER StoredName;
};

// The reply's returned lengths: u16 at record bytes 8 and 10.
constexpr ULONG ShortNameLengthOffset = 0;
constexpr ULONG StoredNameLengthOffset = 2;

VOID AddParameter(PUMCB_DRIVER_RECORD Record, USHORT Direction, ULONG Length, PVOID Buffer) {
    Record->Parameters[Record->ParameterCount++] = {Direction, 0, Length, Buffer};
}

VOID AddName(PUMCB_DRIVER_RECORD Record, NAME_BUFFER* Name) {
    AddParameter(Record, UMCB_PARAMETER_FILLED_BY_SERVER, Name->Capacity, Name->Buffer);
}

NTSTATUS FsGetFileInfoPrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    GET_FILE_INFO_ARGUMENTS* arguments = (GET_FILE_INFO_ARGUMENTS*)FsRequestArguments(Carrier);
    PLINK_OBJECT directory = arguments->DirectoryLink;
    USHORT buffers = (arguments->ShortName.Buffer ? UMCB_FILE_INFO_SHORT_NAME : 0) |
                     (arguments->StoredName.Buffer ? UMCB_FILE_INFO_STORED_NAME : 0);
    Record->Kind = UMCB_REQ_GET_FILE_INFO;
    Record->FileContext = FsWireContext(directory->Fcb->FileContext);
    Record->HandleContext = directory->Fcb->Attributes;
    RtlCopyMemory(&Record->Specific.Bytes[0], &arguments->Name.Length, sizeof(USHORT));
    RtlCopyMemory(&Record->Specific.Bytes[2], &buffers, sizeof(USHORT));
    AddParameter(Record, UMCB_PARAMETER_FILLED_BY_SERVER, sizeof(UMCB_FILE_INFORMATION), arguments->Info);
    AddParameter(Record, UMCB_PARAMETER_SUPPLIED_BY_DRIVER, arguments->Name.Length + sizeof(WCHAR),
                 arguments->Name.Buffer);
    AddParameter(Record, UMCB_PARAMETER_SUPPLIED_BY_DRIVER, directory->FullName.Length + sizeof(WCHAR),
                 directory->FullName.Buffer);
    // The name buffers are packed: the stored name's is parameter 3 or 4.
    if (arguments->ShortName.Buffer) AddName(Record, &arguments->ShortName);
    if (arguments->StoredName.Buffer) AddName(Record, &arguments->StoredName);
    return STATUS_SUCCESS;
}

// A returned name must lie within what came back of its buffer.
BOOLEAN TakeNameLength(const UMCB_DRIVER_RECORD* Record, ULONG Offset, PULONG Index, NAME_BUFFER* Name) {
    if (!Name->Buffer) return TRUE;
    RtlCopyMemory(&Name->Length, (const UCHAR*)&Record->FileContext + Offset, sizeof(USHORT));
    return Name->Length <= Record->Parameters[(*Index)++].Length;
}

NTSTATUS FsGetFileInfoReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    GET_FILE_INFO_ARGUMENTS* arguments = (GET_FILE_INFO_ARGUMENTS*)FsRequestArguments(Carrier);
    if (NT_SUCCESS(Status)) {
        ULONG index = 3;
        if (Record->Parameters[0].Length != sizeof(UMCB_FILE_INFORMATION) ||
            !TakeNameLength(Record, ShortNameLengthOffset, &index, &arguments->ShortName) ||
            !TakeNameLength(Record, StoredNameLengthOffset, &index, &arguments->StoredName))
            Status = STATUS_UNSUCCESSFUL;
    }
    return FsStatusReply(Carrier, Context, State, Status, Record);
}

// The answer as the core keeps files: FILE_ATTRIBUTE_NORMAL only alone, a link count only
// where the volume has hard links, an id for every file, and the allocation size that
// follows the end of file where the volume asks for it.
VOID AdjustFileInfo(PVCB Vcb, PUMCB_FILE_INFORMATION Info) {
    Info->FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
    if (Info->FileAttributes == 0) Info->FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!(Vcb->VcbOptions & VCB_OPTION_HARD_LINKS) || (Info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        Info->NumberOfLinks == 0)
        Info->NumberOfLinks = 1;
    if (Info->FileId == 0) Info->FileId = FsNextFileId();
    if ((Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) && Info->AllocationSize < Info->EndOfFile)
        Info->AllocationSize = Info->EndOfFile;
}

}  // namespace

NTSTATUS FsSendGetFileInfoRequest(PIRP_CONTEXT IrpContext, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                                  PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name, PUMCB_FILE_INFORMATION Info,
                                  PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName,
                                  PUSHORT StoredNameLength) {
    FsVerifyNodeType(DirectoryLink, VEXO_NTC_LINK_OBJECT);
    PFCB directory = DirectoryLink->Fcb;
    PVCB vcb = directory->Vcb;
    GET_FILE_INFO_ARGUMENTS arguments = {};
    arguments.DirectoryLink = DirectoryLink;
    arguments.Info = Info;
    arguments.ShortName = {ShortName, ShortName ? *ShortNameLength : (USHORT)0, 0};
    arguments.StoredName = {StoredName, StoredName ? *StoredNameLength : (USHORT)0, 0};
    // The name travels with a NUL after it, which the caller's buffer need not have room for.
    NTSTATUS status = FsCopyCountedString(Name, TRUE, &arguments.Name);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN concurrent = (vcb->VcbState & VCB_STATE_FLAG_MOUNT_0100) != 0;  // requests served in parallel
    status = FsSendCommonRequest(IrpContext, Process, Thread, Token, vcb, directory->Queue, concurrent, &arguments,
                                 FsGetFileInfoPrepare, FsGetFileInfoReply);
    FreeCountedStringBuffer(&arguments.Name);
    if (status == STATUS_NO_SUCH_FILE || status == STATUS_NO_MORE_FILES) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(status)) return status;
    if (ShortName) *ShortNameLength = arguments.ShortName.Length;
    if (StoredName) *StoredNameLength = arguments.StoredName.Length;
    AdjustFileInfo(vcb, Info);
    return STATUS_SUCCESS;
}

NTSTATUS FsSendDirectoryEmptyQuery(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb) {
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    WCHAR star = UMCB_DIRECTORY_EMPTY_NAME;
    UNICODE_STRING name = {sizeof(star), sizeof(star), &star};
    UMCB_FILE_INFORMATION info;
    NTSTATUS status =
        FsSendGetFileInfoRequest(IrpContext, NULL, NULL, NULL, Ccb->Link, &name, &info, NULL, NULL, NULL, NULL);
    // A failure to ask (a time-out, a closing channel, a refusal) is not an answer about the
    // directory: it passes through.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    return NT_SUCCESS(status) ? STATUS_DIRECTORY_NOT_EMPTY : status;
}
