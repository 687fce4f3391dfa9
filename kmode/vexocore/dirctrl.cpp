// IRP_MJ_DIRECTORY_CONTROL: listings and change notification. A listing travels to the
// serving process as kind 5 in the caller's own request, and the serving process writes the
// entries straight into the caller's locked buffer. Nothing it wrote reaches the caller
// unchecked: every entry must sit where the one before says, with the length its class and
// name give, inside what the answer claims; the driver then fills in what only it knows and
// brings its cached file records into line with the listing. A directory with a backing
// directory lists the backing directory's entries first.
//
// Locks: the query holds the directory's FCB shared while the serving process writes, then
// takes the VCB exclusively per checked entry, and a cached file only when it is free.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_DIRCTRL

namespace {

constexpr ULONG DirectoryTag = VEXO_POOL_TAG;
constexpr ULONG LongestShortName = 24;  // bytes
constexpr WCHAR EveryName[] = u"*";
// "????????.???" in its DOS form.
constexpr WCHAR DosEveryName[] = u">>>>>>>>.>>>";
// The part of the backing file's routing that keeps the serving process in the listing.
constexpr ULONG BackingRoutingListing = 0x00000200;

// Where an information class keeps the parts the driver checks; 0 where it has none.
struct LISTING_CLASS {
    FILE_INFORMATION_CLASS Class;
    ULONG FixedSize;
    BOOLEAN Details;  // times, sizes and attributes in the common fixed part
    ULONG NameLengthOffset;
    ULONG ShortNameLengthOffset;
    ULONG FileIdOffset;
};

const LISTING_CLASS ListingClasses[] = {
    {FileDirectoryInformation, FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileName), TRUE,
     FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileNameLength), 0, 0},
    {FileFullDirectoryInformation, FIELD_OFFSET(FILE_FULL_DIR_INFORMATION, FileName), TRUE,
     FIELD_OFFSET(FILE_FULL_DIR_INFORMATION, FileNameLength), 0, 0},
    {FileBothDirectoryInformation, FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileName), TRUE,
     FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileNameLength), FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, ShortNameLength),
     0},
    {FileNamesInformation, FIELD_OFFSET(FILE_NAMES_INFORMATION, FileName), FALSE,
     FIELD_OFFSET(FILE_NAMES_INFORMATION, FileNameLength), 0, 0},
    {FileIdBothDirectoryInformation, FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileName), TRUE,
     FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileNameLength),
     FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, ShortNameLength), FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileId)},
    {FileIdFullDirectoryInformation, FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileName), TRUE,
     FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileNameLength), 0, FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileId)},
};

const LISTING_CLASS* ListingClassOf(FILE_INFORMATION_CLASS Class) {
    for (const LISTING_CLASS& entry : ListingClasses) {
        if (entry.Class == Class) return &entry;
    }
    return NULL;
}

ULONG EntrySize(const LISTING_CLASS* Class, ULONG NameLength) { return (Class->FixedSize + NameLength + 7) & ~7u; }

BOOLEAN IsDirectoryOpen(PIRP Irp, PVCB* Vcb, PFCB* Fcb, PCCB* Ccb) {
    return FsDecodeFileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, Vcb, Fcb, Ccb) == UserDirectoryOpen;
}

BOOLEAN IsEveryName(PCUNICODE_STRING Pattern) {
    if (Pattern == NULL || Pattern->Length == 0) return TRUE;
    UNICODE_STRING every = RTL_CONSTANT_STRING(EveryName);
    UNICODE_STRING dos = RTL_CONSTANT_STRING(DosEveryName);
    return RtlEqualUnicodeString(Pattern, &every, FALSE) || RtlEqualUnicodeString(Pattern, &dos, FALSE);
}

ULONG RequestFlags(PIO_STACK_LOCATION Stack) {
    ULONG flags = 0;
    if (Stack->Flags & SL_RESTART_SCAN) flags |= UMCB_ENUMERATE_RESTART_SCAN;
    if (Stack->Flags & SL_RETURN_SINGLE_ENTRY) flags |= UMCB_ENUMERATE_SINGLE_ENTRY;
    if (Stack->Flags & SL_INDEX_SPECIFIED) flags |= UMCB_ENUMERATE_INDEX_SPECIFIED;
    return flags;
}

// A class the serving process writes, and a pattern of whole characters: checked before
// the request is sent, and again as it is prepared.
BOOLEAN IsListable(PIO_STACK_LOCATION Stack) {
    PUNICODE_STRING pattern = Stack->Parameters.QueryDirectory.FileName;
    if (pattern != NULL && (pattern->Length & 1)) return FALSE;
    return ListingClassOf(Stack->Parameters.QueryDirectory.FileInformationClass) != NULL;
}

// Fails the caller's request from within prepare: the channel frees its request without
// the error callback.
NTSTATUS FailPrepare(PIRP Carrier, PVOID Context, NTSTATUS Status) {
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = 0;
    KeSetEvent(((PIRP_CONTEXT)Context)->CompletionEvent, IO_NO_INCREMENT, FALSE);
    return Status;
}

NTSTATUS FsEnumeratePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Carrier);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (!IsDirectoryOpen(Carrier, &vcb, &fcb, &ccb) || !IsListable(stack))
        return FailPrepare(Carrier, Context, STATUS_INVALID_PARAMETER);
    UMCB_ENUMERATE_DIRECTORY_REQUEST fields = {};
    fields.HandleContext = FsWireContext(ccb->HandleContext);
    fields.FileIndex = stack->Parameters.QueryDirectory.FileIndex;
    fields.InformationClass = stack->Parameters.QueryDirectory.FileInformationClass;
    fields.Flags = RequestFlags(stack);
    RtlCopyMemory(&Record->FileContext, &fields.HandleContext,
                  sizeof(fields) - FIELD_OFFSET(UMCB_ENUMERATE_DIRECTORY_REQUEST, HandleContext));
    Record->Kind = UMCB_REQ_ENUMERATE_DIRECTORY;
    Record->SubKind = 0;
    Record->Parameters[UMCB_ENUMERATE_SLOT_BUFFER] = {UMCB_PARAMETER_FILLED_BY_SERVER, 0,
                                                      stack->Parameters.QueryDirectory.Length,
                                                      MmGetSystemAddressForMdlSafe(Carrier->MdlAddress, NormalPagePriority)};
    Record->ParameterCount = 1;
    BOOLEAN restart = (stack->Flags & (SL_INDEX_SPECIFIED | SL_RESTART_SCAN)) != 0;
    if (ccb->EnumerationBegun && !restart) return STATUS_SUCCESS;

    PUNICODE_STRING pattern = stack->Parameters.QueryDirectory.FileName;
    if (IsEveryName(pattern)) {
        Record->Parameters[UMCB_ENUMERATE_SLOT_PATTERN] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0,
                                                           sizeof(EveryName) - sizeof(WCHAR), (PVOID)EveryName};
    } else {
        Record->Parameters[UMCB_ENUMERATE_SLOT_PATTERN] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, pattern->Length,
                                                           pattern->Buffer};
    }
    Record->ParameterCount = 2;
    ccb->EnumerationBegun = TRUE;
    ccb->EnumerationExhausted = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS FsEnumerateReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    Carrier->IoStatus.Status = Status;
    Carrier->IoStatus.Information = Record->Parameters[UMCB_ENUMERATE_SLOT_BUFFER].Length;
    KeSetEvent(((PIRP_CONTEXT)Context)->CompletionEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// The fixed part of one entry, copied out of the caller's buffer so that an odd placement
// of that buffer costs nothing; the common part of the classes with details is
// FILE_DIRECTORY_INFORMATION's.
struct ENTRY {
    alignas(8) UCHAR Fixed[FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileName)];
    const LISTING_CLASS* Class;
    UNICODE_STRING Name;  // in the caller's buffer

    PFILE_DIRECTORY_INFORMATION Details() { return (PFILE_DIRECTORY_INFORMATION)Fixed; }
    ULONG Ulong(ULONG Offset) const {
        ULONG value;
        RtlCopyMemory(&value, Fixed + Offset, sizeof(value));
        return value;
    }
    ULONGLONG FileId() const {
        ULONGLONG value;
        RtlCopyMemory(&value, Fixed + Class->FileIdOffset, sizeof(value));
        return value;
    }
    VOID SetFileId(ULONGLONG Value) { RtlCopyMemory(Fixed + Class->FileIdOffset, &Value, sizeof(Value)); }
};

// What a check of the reply works with.
struct LISTING {
    PIRP_CONTEXT IrpContext;
    PVCB Vcb;
    PFCB Fcb;
    PCCB Ccb;
    const LISTING_CLASS* Class;
    PUCHAR Buffer;
    ULONG BufferLength;
    ULONG Length;  // what the serving process wrote
    NTSTATUS Status;
    BOOLEAN SingleEntry;
};

BOOLEAN IsDotName(PCUNICODE_STRING Name) {
    return (Name->Length == 2 && Name->Buffer[0] == u'.') ||
           (Name->Length == 4 && Name->Buffer[0] == u'.' && Name->Buffer[1] == u'.');
}

BOOLEAN KeepsChangeTimes(PVCB Vcb) { return (Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) != 0; }

// What every entry of a class with details gets whatever it names.
VOID AdjustDetails(const LISTING* Listing, ENTRY* Entry) {
    PFILE_DIRECTORY_INFORMATION details = Entry->Details();
    PVCB vcb = Listing->Vcb;
    if ((vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE) &&
        details->AllocationSize.QuadPart < details->EndOfFile.QuadPart) {
        LONGLONG unit = vcb->BytesPerSector != 0 ? vcb->BytesPerSector : 512;
        details->AllocationSize.QuadPart = (details->EndOfFile.QuadPart + unit - 1) / unit * unit;
    }
    if (!KeepsChangeTimes(vcb)) {
        details->ChangeTime.QuadPart = 0;
    } else if (details->ChangeTime.QuadPart == 0) {
        details->ChangeTime = details->LastWriteTime;
    }
}

// "." and ".." describe the directory itself.
VOID TakeDirectoryDetails(const LISTING* Listing, ENTRY* Entry) {
    PFCB fcb = Listing->Fcb;
    PFILE_DIRECTORY_INFORMATION details = Entry->Details();
    ExAcquireResourceSharedLite(fcb->Header.Resource, TRUE);
    details->CreationTime = fcb->CreationTime;
    details->LastAccessTime = fcb->LastAccessTime;
    details->LastWriteTime = fcb->LastWriteTime;
    details->ChangeTime.QuadPart = KeepsChangeTimes(Listing->Vcb) ? fcb->ChangeTime.QuadPart : 0;
    details->FileAttributes = fcb->Attributes;
    ExReleaseResourceLite(fcb->Header.Resource);
}

VOID GiveFileDetails(const LISTING* Listing, PFCB File, ENTRY* Entry) {
    PFILE_DIRECTORY_INFORMATION details = Entry->Details();
    details->CreationTime = File->CreationTime;
    details->LastAccessTime = File->LastAccessTime;
    details->LastWriteTime = File->LastWriteTime;
    details->ChangeTime.QuadPart = KeepsChangeTimes(Listing->Vcb) ? File->ChangeTime.QuadPart : 0;
    details->EndOfFile = File->Header.FileSize;
    details->AllocationSize = File->Header.AllocationSize;
    details->FileAttributes = File->Attributes;
    if (Entry->Class->FileIdOffset) Entry->SetFileId(File->FileId);
}

// A backing file knows its file better than the serving process: fresh information, stored
// when the file is free, is what the entry shows.
VOID SyncBackedFile(const LISTING* Listing, PFCB File, ENTRY* Entry) {
    if (!Entry->Class->Details) return;
    if ((File->FcbState & FCB_STATE_STALE_INFORMATION) && ExAcquireResourceExclusiveLite(File->Header.Resource, FALSE)) {
        BackingFileRefreshInformation(File);
        ExReleaseResourceLite(File->Header.Resource);
    }
    if (!(File->FcbState & FCB_STATE_STALE_INFORMATION)) GiveFileDetails(Listing, File, Entry);
}

// The record takes what the listing says of its file; the archive bit the record holds is
// the driver's own unless it is stale.
VOID TakeEntryDetails(const LISTING* Listing, PFCB File, ENTRY* Entry) {
    PFILE_DIRECTORY_INFORMATION details = Entry->Details();
    details->FileAttributes = FsKeepArchiveAttribute(details->FileAttributes, File->Attributes,
                                                     (File->FcbState & FCB_STATE_STALE_ATTRIBUTES) != 0);
    File->CreationTime = details->CreationTime;
    File->LastAccessTime = details->LastAccessTime;
    File->LastWriteTime = details->LastWriteTime;
    if (KeepsChangeTimes(Listing->Vcb)) File->ChangeTime = details->ChangeTime;
    File->Attributes = details->FileAttributes;
    if (!(Listing->Vcb->VcbOptions & VCB_OPTION_ALLOCATION_FOLLOWS_SIZE))
        File->Header.AllocationSize = details->AllocationSize;
    if (Entry->Class->FileIdOffset) {
        if (Entry->FileId() == 0) {
            Entry->SetFileId(File->FileId);
        } else {
            File->FileId = Entry->FileId();
        }
    }
    File->FcbState &= ~FCB_STATE_STALE_INFORMATION;
}

// A file served by the serving process alone: an open file, a directory or one whose size
// still agrees takes the listing; any other has changed behind the driver's back and is
// dropped, so that its next open asks again.
VOID SyncServedFile(const LISTING* Listing, PFCB File, ENTRY* Entry) {
    if (!Entry->Class->Details) return;
    BOOLEAN agrees = File->OpenCount != 0 || NodeType(File) != VEXO_NTC_FCB ||
                     File->Header.FileSize.QuadPart == Entry->Details()->EndOfFile.QuadPart;
    if (!agrees) {
        FsPurgeLinks(Listing->IrpContext, File, NULL);
        return;
    }
    if (!ExAcquireResourceExclusiveLite(File->Header.Resource, FALSE)) return;
    TakeEntryDetails(Listing, File, Entry);
    ExReleaseResourceLite(File->Header.Resource);
}

VOID SyncCachedFile(const LISTING* Listing, ENTRY* Entry) {
    PVCB vcb = Listing->Vcb;
    ExAcquireResourceExclusiveLite(&vcb->Resource, TRUE);
    try {
        // The volume keeps no case-sensitive names: every look-up ignores case.
        PLINK_OBJECT link = FsFindChildByName(Listing->IrpContext, Listing->Ccb->Link, &Entry->Name, FALSE);
        PFCB file = link != NULL ? link->Fcb : NULL;
        if (file != NULL && file->FcbCondition != FcbBad) {
            if (file->FcbState & FCB_STATE_BACKING_FILE) {
                SyncBackedFile(Listing, file, Entry);
            } else {
                SyncServedFile(Listing, file, Entry);
            }
        }
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(&vcb->Resource);
        throw;
    }
    ExReleaseResourceLite(&vcb->Resource);
}

VOID CompleteEntry(const LISTING* Listing, ENTRY* Entry) {
    if (Entry->Class->Details) AdjustDetails(Listing, Entry);
    if (IsDotName(&Entry->Name)) {
        if (Entry->Class->Details) TakeDirectoryDetails(Listing, Entry);
    } else {
        SyncCachedFile(Listing, Entry);
    }
    if (Entry->Class->FileIdOffset && Entry->FileId() == 0) Entry->SetFileId(FsNextFileId());
}

// The entry at Offset, read and checked: FALSE when it is malformed. Whole is FALSE for the
// one entry of an overflow whose name did not fit.
BOOLEAN ReadEntry(const LISTING* Listing, ULONG Offset, ENTRY* Entry, PBOOLEAN Whole) {
    const LISTING_CLASS* info = Listing->Class;
    ULONG left = Listing->Length - Offset;
    if (left < info->FixedSize) return FALSE;
    Entry->Class = info;
    RtlCopyMemory(Entry->Fixed, Listing->Buffer + Offset, info->FixedSize);
    ULONG nameLength = Entry->Ulong(info->NameLengthOffset);
    if (nameLength < sizeof(WCHAR) || (nameLength & 1)) return FALSE;
    if (info->ShortNameLengthOffset && Entry->Fixed[info->ShortNameLengthOffset] > LongestShortName) return FALSE;
    *Whole = nameLength <= left - info->FixedSize;
    if (!*Whole) {
        // Only the fixed part of a single entry that did not fit may come back.
        return Offset == 0 && Listing->Status == STATUS_BUFFER_OVERFLOW && Entry->Ulong(0) == 0;
    }
    Entry->Name.Buffer = (PWSTR)(Listing->Buffer + Offset + info->FixedSize);
    Entry->Name.Length = Entry->Name.MaximumLength = (USHORT)nameLength;
    return nameLength <= MAXUSHORT;
}

// Callers walk the chain by NextEntryOffset: each link must be the entry's own size, the
// last entry must end the answer, and nothing may lie past it.
BOOLEAN NextEntry(const LISTING* Listing, const ENTRY& Entry, ULONG Count, PULONG Offset) {
    ULONG next = Entry.Ulong(0);
    ULONG size = EntrySize(Listing->Class, Entry.Name.Length);
    if (next == 0) {
        ULONG end = *Offset + Listing->Class->FixedSize + Entry.Name.Length;
        if (end != Listing->Length && *Offset + size != Listing->Length) return FALSE;
        *Offset = Listing->Length;
        return TRUE;
    }
    if (Listing->SingleEntry && Count == 1) return FALSE;
    if (next != size || next >= Listing->Length - *Offset) return FALSE;
    *Offset += next;
    return TRUE;
}

NTSTATUS CheckEntries(const LISTING* Listing) {
    if (Listing->Class == NULL || Listing->Length > Listing->BufferLength) return STATUS_UNSUCCESSFUL;
    for (ULONG offset = 0, count = 1; offset < Listing->Length || count == 1; count++) {
        ENTRY entry;
        BOOLEAN whole;
        if (!ReadEntry(Listing, offset, &entry, &whole)) return STATUS_UNSUCCESSFUL;
        if (!whole) return Listing->Status;
        CompleteEntry(Listing, &entry);
        RtlCopyMemory(Listing->Buffer + offset, entry.Fixed, Listing->Class->FixedSize);
        if (!NextEntry(Listing, entry, count, &offset)) return STATUS_UNSUCCESSFUL;
    }
    return Listing->Status;
}

VOID MarkExhausted(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb) {
    ExAcquireResourceExclusiveLite(Fcb->Header.Resource, TRUE);
    Ccb->EnumerationExhausted = TRUE;
    ExReleaseResourceLite(Fcb->Header.Resource);
}

// The backing directory's handle and file object are the CCB's optional pair, closed with
// it.
NTSTATUS OpenBackingDirectory(PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    if (Ccb->ExtraObject != NULL) return STATUS_SUCCESS;
    PCUNICODE_STRING path = NodeType(Fcb) == VEXO_NTC_ROOT_DCB ? &Vcb->BackingDirectoryName : &Fcb->BackingFileName;
    HANDLE handle;
    PFILE_OBJECT fileObject;
    // On the caller's thread with its own rights: what the volume lists of the backing
    // directory, the caller could list there itself.
    NTSTATUS status = BackingFileOpenByName(path, NULL, FILE_LIST_DIRECTORY,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0,
                                            OBJ_FORCE_ACCESS_CHECK, &handle, &fileObject);
    if (!NT_SUCCESS(status)) return status;
    Ccb->ExtraHandle = handle;
    Ccb->ExtraObject = fileObject;
    return STATUS_SUCCESS;
}

NTSTATUS CompleteQuery(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status) {
    FsCompleteRequest(IrpContext, Irp, Status);
    return Status;
}

// A pattern in the requesting process's memory is the caller's to change at any time: the
// serving process gets a copy made once. One the probe refuses is system memory (the I/O
// manager captures the patterns of the services) and is used as it stands.
NTSTATUS CapturePattern(PIRP Irp, PUNICODE_STRING* Captured) {
    *Captured = NULL;
    PUNICODE_STRING pattern = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDirectory.FileName;
    if (Irp->RequestorMode != UserMode || pattern == NULL) return STATUS_SUCCESS;
    PEPROCESS requestor = IoGetRequestorProcess(Irp);
    BOOLEAN attach = requestor != NULL && requestor != PsGetCurrentProcess();
    KAPC_STATE apcState;
    if (attach) KeStackAttachProcess((PRKPROCESS)requestor, &apcState);
    PUNICODE_STRING copy = NULL;
    if (!NT_SUCCESS(ExGuarded([&] { ProbeForRead(pattern, sizeof(*pattern), alignof(UNICODE_STRING)); }))) {
        if (attach) KeUnstackDetachProcess(&apcState);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ExGuarded([&] {
        UNICODE_STRING given = *pattern;
        ProbeForRead(given.Buffer, given.Length, alignof(WCHAR));
        copy = (PUNICODE_STRING)ExAllocatePoolWithTag(PagedPool, sizeof(UNICODE_STRING) + given.Length, DirectoryTag);
        if (copy == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        copy->Buffer = (PWSTR)(copy + 1);
        copy->Length = copy->MaximumLength = given.Length;
        RtlCopyMemory(copy->Buffer, given.Buffer, given.Length);
    });
    if (attach) KeUnstackDetachProcess(&apcState);
    if (!NT_SUCCESS(status)) {
        if (copy != NULL) ExFreePoolWithTag(copy, DirectoryTag);
        return status;
    }
    *Captured = copy;
    return STATUS_SUCCESS;
}

// Under the directory shared: the caller's buffer locked, the listing asked for.
NTSTATUS AskServingProcess(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb) {
    FsAcquireSharedFcb(IrpContext, Fcb);
    NTSTATUS status;
    try {
        FsLockUserBuffer(IrpContext, Irp, IoWriteAccess, IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDirectory.Length);
        FsMapUserBuffer(IrpContext, Irp);
        FsSendCallersRequest(IrpContext, Irp, Fcb->Vcb, Fcb->Queue, FsEnumeratePrepare, FsEnumerateReply);
        status = Irp->IoStatus.Status;
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(Fcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(Fcb->Header.Resource);
    return status;
}

NTSTATUS ListServedEntries(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PUNICODE_STRING given = stack->Parameters.QueryDirectory.FileName;
    PUNICODE_STRING captured;
    NTSTATUS status = CapturePattern(Irp, &captured);
    if (!NT_SUCCESS(status)) return CompleteQuery(IrpContext, Irp, status);
    if (captured != NULL) stack->Parameters.QueryDirectory.FileName = captured;
    try {
        status = AskServingProcess(IrpContext, Irp, Fcb);
    } catch (const NT_RAISED_STATUS&) {
        stack->Parameters.QueryDirectory.FileName = given;
        if (captured != NULL) ExFreePoolWithTag(captured, DirectoryTag);
        throw;
    }
    stack->Parameters.QueryDirectory.FileName = given;
    if (captured != NULL) ExFreePoolWithTag(captured, DirectoryTag);
    status = FsFormatDirectoryEntries(Irp, IrpContext, Vcb, Fcb, Ccb);
    FsCompleteRequest(IrpContext, Irp, status);
    return STATUS_PENDING;
}

BOOLEAN HasBackingDirectory(PVCB Vcb, PFCB Fcb) {
    if (!(Vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY)) return FALSE;
    return NodeType(Fcb) == VEXO_NTC_ROOT_DCB || (Fcb->FcbState & FCB_STATE_BACKING_FILE);
}

// The root and a backed directory routed so go on to the serving process once the backing
// directory has nothing more.
BOOLEAN ListingContinues(PFCB Fcb) {
    return NodeType(Fcb) == VEXO_NTC_ROOT_DCB || (Fcb->BackingRoutingFlags & BackingRoutingListing);
}

}  // namespace

NTSTATUS FsFormatDirectoryEntries(PIRP Irp, PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
        MarkExhausted(IrpContext, Fcb, Ccb);
        Irp->IoStatus.Information = 0;
        return status;
    }
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        Irp->IoStatus.Information = 0;
        return status;
    }
    LISTING listing = {IrpContext,
                       Vcb,
                       Fcb,
                       Ccb,
                       ListingClassOf(stack->Parameters.QueryDirectory.FileInformationClass),
                       (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority),
                       stack->Parameters.QueryDirectory.Length,
                       (ULONG)Irp->IoStatus.Information,
                       status,
                       (stack->Flags & SL_RETURN_SINGLE_ENTRY) != 0};
    status = CheckEntries(&listing);
    if (status == STATUS_UNSUCCESSFUL) Irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS FsQueryBackingDirectory(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb) {
    PIRP irp = IrpContext->OriginatingIrp;
    FsVerifyFcb(IrpContext, Fcb, Ccb->Link);
    FsAcquireExclusiveFcb(IrpContext, Fcb);
    NTSTATUS status = OpenBackingDirectory(Vcb, Fcb, Ccb);
    ExReleaseResourceLite(Fcb->Header.Resource);
    if (!NT_SUCCESS(status)) return status;
    return FsForwardToBackingFile(IrpContext, irp, (PFILE_OBJECT)Ccb->ExtraObject, TRUE);
}

NTSTATUS FsQueryDirectory(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (!IsDirectoryOpen(Irp, &vcb, &fcb, &ccb) || !IsListable(stack))
        return CompleteQuery(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    BOOLEAN restart = (stack->Flags & (SL_RESTART_SCAN | SL_INDEX_SPECIFIED)) != 0;
    if (ccb->EnumerationExhausted && !restart) return CompleteQuery(IrpContext, Irp, STATUS_NO_MORE_FILES);
    Irp->IoStatus.Information = 0;
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    if (HasBackingDirectory(vcb, fcb)) {
        NTSTATUS status = FsQueryBackingDirectory(IrpContext, vcb, fcb, ccb);
        BOOLEAN nothingMore = status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE;
        if (!nothingMore || !ListingContinues(fcb)) return CompleteQuery(IrpContext, Irp, status);
        Irp->IoStatus.Information = 0;
    }
    return ListServedEntries(IrpContext, Irp, vcb, fcb, ccb);
}

NTSTATUS FsNotifyChangeDirectory(PIRP_CONTEXT IrpContext, PIRP Irp) {
    IrpContext->Flags |= IRP_CONTEXT_FLAG_WAIT;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    if (!IsDirectoryOpen(Irp, &vcb, &fcb, &ccb)) return CompleteQuery(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    FsAcquireExclusiveFcb(IrpContext, fcb);  // the context may wait
    try {
        FsVerifyFcb(IrpContext, fcb, ccb->Link);
        if (ccb->Link->Flags & LINK_FLAG_DELETE_PENDING) ExRaiseStatus(STATUS_DELETE_PENDING);
    } catch (const NT_RAISED_STATUS&) {
        ExReleaseResourceLite(fcb->Header.Resource);
        throw;
    }
    ExReleaseResourceLite(fcb->Header.Resource);
    FsRtlNotifyFullChangeDirectory((PNOTIFY_SYNC)vcb->NotifySync, &vcb->DirNotifyList, ccb,
                                   (PSTRING)&ccb->Link->FullName, (stack->Flags & SL_WATCH_TREE) != 0, FALSE,
                                   stack->Parameters.NotifyDirectory.CompletionFilter, Irp, NULL, NULL);
    FsCompleteRequest(IrpContext, NULL, STATUS_SUCCESS);
    return STATUS_PENDING;
}

NTSTATUS FsCommonDirectoryControl(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_DIRECTORY:
        return FsQueryDirectory(IrpContext, irp);
    case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
        return FsNotifyChangeDirectory(IrpContext, irp);
    default:
        return CompleteQuery(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS FsdDirectoryControl(PDEVICE_OBJECT VolumeDevice, PIRP Irp) {
    return FsRunRequest(Irp, IoIsOperationSynchronous(Irp), FsCommonDirectoryControl);
}
