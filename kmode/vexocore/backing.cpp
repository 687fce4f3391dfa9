// Backing files: real files of another file system that serve files of a volume. This file
// holds the forwarding of a request to a backing file, its open by name, the take-over of a
// handle the serving process answered with, the information query, the rename, the look-up
// of a name below the volume's backing directory and the creation of missing parents there.
//
// Every handle the core keeps is a kernel handle. A handle taken over from the serving
// process is opened again in the serving thread with the access checked against it, so the
// driver never holds a file the serving process could not open itself.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_BACKING

namespace {

constexpr ULONG BackingTag = VEXO_POOL_TAG;
// The all-information record's fixed part as a retry of the look-up sizes it.
constexpr ULONG AllInformationSlack = 104;
// By the slack's reckoning the first buffer holds a name of 4096 - 104 = 3992 bytes, 1996
// characters; names up to that length need a single query.
constexpr ULONG AllInformationFirstSize = 4096;
// Bounds the growth in QueryAllInformation, so a length reported by another file system cannot ask
// for an unlimited allocation.
constexpr ULONG AllInformationMaximum = FS_MAX_FULL_NAME_BYTES + AllInformationSlack;

// Synchronous opens let the Zw calls below finish before they return; they need SYNCHRONIZE, which
// OpenByName adds to the access. The directory option also makes the open fail when the name turns
// out to be of the other kind.
ULONG DirectoryOption(BOOLEAN Directory) {
    return FILE_SYNCHRONOUS_IO_NONALERT | (Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
}

// A node type other than the plain file's counts as a directory, so the root does too.
BOOLEAN IsDirectory(PFCB Fcb) { return NodeType(Fcb) != VEXO_NTC_FCB; }

// A kernel handle of the named file and its file object, both the caller's to close.
NTSTATUS OpenByName(PCUNICODE_STRING Name, HANDLE RootDirectory, ACCESS_MASK Access, ULONG ShareAccess,
                    ULONG Disposition, ULONG Options, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                    ULONG ExtraAttributes, PHANDLE Handle, PFILE_OBJECT* FileObject) {
    // With a RootDirectory the name is relative to it and must not start with a backslash; without
    // one it is a full object name. OBJ_KERNEL_HANDLE keeps the handle out of the current
    // process's table, so it stays usable from other threads and processes.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)Name,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | ExtraAttributes, RootDirectory, NULL);
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwCreateFile(Handle, Access | SYNCHRONIZE, &attributes, &ioStatus, AllocationSize, FileAttributes,
                                   ShareAccess, Disposition, Options, NULL, 0);
    if (!NT_SUCCESS(status)) return status;
    // A caller that needs the handle alone passes NULL and then has no reference to drop.
    if (FileObject == NULL) return STATUS_SUCCESS;
    status = ObReferenceObjectByHandle(*Handle, 0, IoFileObjectType, KernelMode, (PVOID*)FileObject, NULL);
    // On failure the caller owns nothing: the handle is closed here, and the value left in *Handle
    // must not be used or closed again.
    if (!NT_SUCCESS(status)) ZwClose(*Handle);
    return status;
}

// The backing file as BackingFileOpen opens it, without storing it in the FCB.
NTSTATUS OpenBackingName(PFCB Fcb, ULONG Disposition, BOOLEAN DeleteOnClose, PLARGE_INTEGER AllocationSize,
                         ULONG FileAttributes, PHANDLE Handle, PFILE_OBJECT* FileObject) {
    // A read-only routing refuses delete-on-close before the file is touched, since that open
    // would need DELETE access.
    BOOLEAN readOnly = (Fcb->BackingRoutingFlags & BACKING_ROUTING_READ_ONLY) != 0;
    if (DeleteOnClose && readOnly) return STATUS_CANNOT_DELETE;
    BOOLEAN directory = (FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A directory is opened for its attributes alone, which is enough to name entries relative to
    // its handle. FILE_DELETE_ON_CLOSE is valid only with DELETE access, hence the pair added
    // below.
    ACCESS_MASK access = directory ? FILE_READ_ATTRIBUTES : readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    ULONG options = DirectoryOption(directory);
    if (DeleteOnClose) {
        access |= DELETE;
        options |= FILE_DELETE_ON_CLOSE;
    }
    // Only readers are shared with: the open fails while another handle has write access, and
    // later opens for writing fail while this one lasts.
    return OpenByName(&Fcb->BackingFileName, NULL, access, FILE_SHARE_READ, Disposition, options, AllocationSize,
                      FileAttributes, 0, Handle, FileObject);
}

// The device's fast query when it answers, else the query through the handle.
template <typename INFO, typename FAST_QUERY>
NTSTATUS QueryInformation(HANDLE Handle, PFILE_OBJECT FileObject, FAST_QUERY* FAST_IO_DISPATCH::*FastQuery,
                          FILE_INFORMATION_CLASS InformationClass, INFO* Info) {
    // FastQuery is a pointer to a member of the dispatch table, so one body serves both the basic
    // and the standard query. A missing table, a missing entry, a FALSE answer and a failed status
    // all lead to the ordinary query, whose status is then the result.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PFAST_IO_DISPATCH fastIo = device->DriverObject->FastIoDispatch;
    IO_STATUS_BLOCK ioStatus = {};
    if (fastIo != NULL && fastIo->*FastQuery != NULL &&
        (fastIo->*FastQuery)(FileObject, TRUE, Info, &ioStatus, device) && NT_SUCCESS(ioStatus.Status))
        return STATUS_SUCCESS;
    return ZwQueryInformationFile(Handle, &ioStatus, Info, sizeof(*Info), InformationClass);
}

// As much of the short name as fits; its whole length in bytes comes back.
NTSTATUS QueryShortName(HANDLE Handle, PWSTR ShortName, PUSHORT ShortNameLength) {
    // The record's length field takes 4 of the 56 bytes, leaving 52 bytes or 26 characters, more
    // than the 12 characters of an 8.3 name with its dot.
    union {
        FILE_NAME_INFORMATION Name;
        UCHAR Bytes[56];
    } answer = {};
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status =
        ZwQueryInformationFile(Handle, &ioStatus, &answer, sizeof(answer), FileAlternateNameInformation);
    if (!NT_SUCCESS(status)) return status;
    ULONG length = answer.Name.FileNameLength;
    // *ShortNameLength is the room in bytes on entry. With room for 16 bytes and a name of 24, 16
    // are copied, 24 is handed back and the status is STATUS_BUFFER_OVERFLOW, which NT_SUCCESS
    // counts as a failure.
    ULONG copied = length < *ShortNameLength ? length : *ShortNameLength;
    RtlCopyMemory(ShortName, answer.Name.FileName, copied);
    *ShortNameLength = (USHORT)length;
    return copied < length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies a query's answer into the FCB. The file id is not taken, because BackingFileQueryInfo
// leaves it zero; the change time is taken only on a volume that keeps change times.
VOID TakeInformation(PFCB Fcb, const UMCB_FILE_INFORMATION* Info) {
    Fcb->CreationTime.QuadPart = (LONGLONG)Info->CreationTime;
    Fcb->LastAccessTime.QuadPart = (LONGLONG)Info->LastAccessTime;
    Fcb->LastWriteTime.QuadPart = (LONGLONG)Info->LastWriteTime;
    if (Fcb->Vcb->VcbState & VCB_STATE_FLAG_CHANGE_TIMES) Fcb->ChangeTime.QuadPart = (LONGLONG)Info->ChangeTime;
    Fcb->Attributes = Info->FileAttributes;
    Fcb->Header.AllocationSize.QuadPart = Info->AllocationSize;
    Fcb->ReportedAllocationSize.QuadPart = Info->AllocationSize;
    Fcb->Header.FileSize.QuadPart = Info->EndOfFile;
}

// A name component the look-up may join to a path: never one that leaves its directory.
BOOLEAN IsDotComponent(PCUNICODE_STRING Component) {
    // Refuses "." and ".." only. An empty component is no dot name, and "..." is an ordinary one
    // since it is longer than two characters.
    USHORT characters = Component->Length / sizeof(WCHAR);
    if (characters == 0 || characters > 2) return FALSE;
    for (USHORT i = 0; i < characters; i++) {
        if (Component->Buffer[i] != u'.') return FALSE;
    }
    return TRUE;
}

// Backing directory, the link's full name, a backslash unless the component names a stream
// or the path ends with one already, and the component.
NTSTATUS BuildLookupPath(PVCB Vcb, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Component, PUNICODE_STRING Path) {
    PCUNICODE_STRING parts[] = {&Vcb->BackingDirectoryName, &DirectoryLink->FullName};
    // Room for one separator is counted even when none is added, so the appends below cannot run
    // out. Example: "\D\base", "\docs" and "a.txt" take 7 + 5 + 1 + 5 = 18 characters, 36 bytes,
    // and give "\D\base\docs\a.txt". The limit is tested before the size is narrowed to the
    // string's 16-bit length.
    ULONG bytes = Vcb->BackingDirectoryName.Length + DirectoryLink->FullName.Length + sizeof(WCHAR) + Component->Length;
    if (bytes > FS_MAX_FULL_NAME_BYTES) return STATUS_OBJECT_NAME_INVALID;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, BackingTag);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The buffer passes to the caller, who frees it with BackingTag. The path is counted, so
    // nothing may rely on a terminating zero.
    Path->Buffer = buffer;
    Path->Length = 0;
    Path->MaximumLength = (USHORT)bytes;
    for (PCUNICODE_STRING part : parts) {
        // The root's full name is a lone backslash, which the join below gives.
        if (part == &DirectoryLink->FullName && part->Length == sizeof(WCHAR) && part->Buffer[0] == u'\\') continue;
        RtlAppendUnicodeStringToString(Path, part);
    }
    BOOLEAN endsWithBackslash = Path->Length != 0 && Path->Buffer[Path->Length / sizeof(WCHAR) - 1] == u'\\';
    BOOLEAN stream = Component->Length != 0 && Component->Buffer[0] == u':';
    // A stream attaches directly to the name before it: ":s" after "\D\base\docs" gives
    // "\D\base\docs:s", where a backslash would name an entry inside docs instead.
    if (!stream && !endsWithBackslash) RtlAppendUnicodeToString(Path, u"\\");
    RtlAppendUnicodeStringToString(Path, Component);
    return STATUS_SUCCESS;
}

// FileAllInformation in a buffer that grows to what the name needs, while that grows.
NTSTATUS QueryAllInformation(HANDLE Handle, PFILE_ALL_INFORMATION* Answer) {
    // The loop ends with success, with a failure other than overflow, or when the reported length
    // no longer asks for a larger buffer. On success the caller frees the answer with BackingTag.
    ULONG size = AllInformationFirstSize;
    for (;;) {
        auto* all = (PFILE_ALL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, BackingTag);
        if (all == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        IO_STATUS_BLOCK ioStatus;
        NTSTATUS status = ZwQueryInformationFile(Handle, &ioStatus, all, size, FileAllInformation);
        if (NT_SUCCESS(status)) {
            *Answer = all;
            return status;
        }
        // An overflowing query still reports the name's whole length. For a name of 5000 bytes the
        // first try with 4096 fails, needed becomes 5104 and the second try has room. The length
        // has to be read before the buffer is freed.
        ULONG needed = all->NameInformation.FileNameLength + AllInformationSlack;
        ExFreePoolWithTag(all, BackingTag);
        // Requiring needed to exceed size makes each round larger than the last, so a file system
        // that keeps answering overflow with the same length cannot hold the loop.
        if (status != STATUS_BUFFER_OVERFLOW || needed <= size || needed > AllInformationMaximum) return status;
        size = needed;
    }
}

// The last component of the backing file's own name, without one trailing backslash.
UNICODE_STRING TrueNameOf(PFILE_NAME_INFORMATION Name) {
    // Walks back from the end to the nearest backslash or colon. "\dir\File.txt" has 13
    // characters; the walk stops at 5 and gives the 8 characters of "File.txt". A lone backslash
    // gives an empty name.
    USHORT characters = (USHORT)(Name->FileNameLength / sizeof(WCHAR));
    if (characters != 0 && Name->FileName[characters - 1] == u'\\') characters--;
    USHORT start = characters;
    while (start != 0 && Name->FileName[start - 1] != u'\\' && Name->FileName[start - 1] != u':') start--;
    UNICODE_STRING last;
    // The result points into the queried record and is valid only until that record is freed.
    last.Buffer = Name->FileName + start;
    last.Length = last.MaximumLength = (USHORT)((characters - start) * sizeof(WCHAR));
    return last;
}

}  // namespace

NTSTATUS BackingFileOpenByName(PCUNICODE_STRING Name, HANDLE RootDirectory, ACCESS_MASK Access, ULONG ShareAccess,
                               ULONG Disposition, ULONG Options, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                               ULONG ExtraAttributes, PHANDLE Handle, PFILE_OBJECT* FileObject) {
    return OpenByName(Name, RootDirectory, Access, ShareAccess, Disposition, Options, AllocationSize, FileAttributes,
                      ExtraAttributes, Handle, FileObject);
}

// Sends a copy of the request to the backing file's device. Without Wait this function sees to the
// completion of Irp, on its early failures too, and the caller must leave it alone afterwards.
// With Wait it only returns the status, and Irp remains the caller's to complete.
NTSTATUS FsForwardToBackingFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT BackingFileObject, BOOLEAN Wait) {
    if (BackingFileObject == NULL) {
        if (!Wait) FsCompleteRequest(IrpContext, Irp, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(BackingFileObject);
    // The extra stack location is this driver's own. For a device with a stack size of 3 four are
    // allocated: the fourth holds the adjusted copy of the request, and the third is filled from
    // it for the device.
    PIRP forwarded = IoAllocateIrp(device->StackSize + 1, FALSE);
    if (forwarded == NULL) {
        if (!Wait) FsCompleteRequest(IrpContext, Irp, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    forwarded->Tail.Overlay.Thread = PsGetCurrentThread();
    // The buffers are shared with the original request, not duplicated, so Irp must stay
    // uncompleted until the forwarded request is done with them.
    forwarded->UserBuffer = Irp->UserBuffer;
    forwarded->AssociatedIrp.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    forwarded->MdlAddress = Irp->MdlAddress;
    forwarded->RequestorMode = Irp->RequestorMode;
    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    *own = *IoGetCurrentIrpStackLocation(Irp);
    // The copied location brings the original's control flags and completion routine with it; they
    // belong to Irp and must not act on the new request.
    own->Control = 0;
    own->CompletionRoutine = NULL;
    own->FileObject = BackingFileObject;
    own->DeviceObject = device;
    // The backing file gets a plain set request. Left set, AdvanceOnly would make its file system
    // take an end-of-file change for a notice about the valid data length.
    if (own->MajorFunction == IRP_MJ_SET_INFORMATION) {
        own->Parameters.SetFile.ReplaceIfExists = FALSE;
        own->Parameters.SetFile.AdvanceOnly = FALSE;
    }
    IoCopyCurrentIrpStackLocationToNext(forwarded);
    // The three TRUE values have the routine called on success, error and cancellation alike, so a
    // waiter is not left behind when the forwarded request fails.
    IoSetCompletionRoutine(forwarded, FsForwardedIrpCompletion, IrpContext, TRUE, TRUE, TRUE);
    if (!Wait) {
        // Marked pending before the call, because the forwarded request may complete on another
        // thread before IoCallDriver returns. From that call on neither Irp nor IrpContext may be
        // touched, and STATUS_PENDING is returned whatever the device answered.
        IoMarkIrpPending(Irp);
        IoCallDriver(device, forwarded);
        return STATUS_PENDING;
    }
    // The event lives on this stack: the kernel-mode wait keeps the stack resident, and the
    // pointer in IrpContext is cleared before the function returns.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IrpContext->CompletionEvent = &done;
    if (IoCallDriver(device, forwarded) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    IrpContext->CompletionEvent = NULL;
    // The forwarded request's outcome is read from the original, so the completion routine has to
    // have carried it over before it sets the event.
    return Irp->IoStatus.Status;
}

NTSTATUS BackingFileOpen(PFCB Fcb, ULONG CreateDisposition, BOOLEAN DeleteOnClose, PLARGE_INTEGER AllocationSize,
                         ULONG FileAttributes) {
    // The FCB must not hold an open backing file yet: the handle and the object are stored over
    // whatever the fields contain, without closing it.
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    HANDLE handle;
    PFILE_OBJECT fileObject;
    NTSTATUS status =
        OpenBackingName(Fcb, CreateDisposition, DeleteOnClose, AllocationSize, FileAttributes, &handle, &fileObject);
    if (!NT_SUCCESS(status)) return status;
    Fcb->BackingFileHandle = handle;
    Fcb->BackingFileObject = fileObject;
    // A failed query leaves the information stale, to be asked again; the open stands.
    if (Fcb->Vcb->VcbOptions & VCB_OPTION_BACKING_FILE_INFORMATION) BackingFileRefreshInformation(Fcb);
    return STATUS_SUCCESS;
}

NTSTATUS BackingFileRefreshInformation(PFCB Fcb) {
    UMCB_FILE_INFORMATION info = {};
    // The file id's stale mark is left as it is, since this query does not fetch the id. The other
    // marks are cleared together on success and set together on failure.
    ULONG refreshed = FCB_STATE_STALE_INFORMATION & ~FCB_STATE_STALE_FILE_ID;
    NTSTATUS status = BackingFileQueryInfo(Fcb, &info, NULL, NULL);
    if (NT_SUCCESS(status)) {
        TakeInformation(Fcb, &info);
        Fcb->FcbState &= ~refreshed;
    } else {
        Fcb->FcbState |= refreshed;
    }
    return status;
}

// Turns a handle of the serving process into a kernel handle, a referenced file object and a copy
// of the name. On success all three are the caller's to release; on failure nothing is left to
// release.
NTSTATUS BackingFileReferenceHandle(HANDLE ServerHandle, ACCESS_MASK DesiredAccess, ULONG FileAttributes,
                                    PFILE_OBJECT* FileObject, PHANDLE KernelHandle, PUNICODE_STRING Name) {
    PFILE_OBJECT serverObject;
    // UserMode has the handle's granted access compared with DesiredAccess, so a handle opened for
    // reading cannot pass for a writable one.
    NTSTATUS status =
        ObReferenceObjectByHandle(ServerHandle, DesiredAccess, IoFileObjectType, UserMode, (PVOID*)&serverObject, NULL);
    if (!NT_SUCCESS(status)) return status;

    // The name's size first, then the name. A size query fails only with the length
    // mismatch; any other failure (the file system short of memory, say) stands.
    ULONG needed = 0;
    status = ObQueryNameString(serverObject, NULL, 0, &needed);
    BOOLEAN sized = NT_SUCCESS(status) || status == STATUS_INFO_LENGTH_MISMATCH || status == STATUS_BUFFER_TOO_SMALL;
    POBJECT_NAME_INFORMATION nameInfo = NULL;
    // An object without a usable name may report a size smaller than the record itself; it could
    // not be opened again by name, so it is refused.
    if (sized && needed < sizeof(OBJECT_NAME_INFORMATION)) {
        status = STATUS_OBJECT_NAME_INVALID;
    } else if (sized) {
        nameInfo = (POBJECT_NAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, needed, BackingTag);
        status = nameInfo == NULL ? STATUS_INSUFFICIENT_RESOURCES
                                  : ObQueryNameString(serverObject, nameInfo, needed, &needed);
    }
    // The object was needed for its name only. The name is then copied out of the query's record,
    // because the caller keeps it after that record is freed.
    ObDereferenceObject(serverObject);
    UNICODE_STRING name = {};
    if (NT_SUCCESS(status)) status = FsCopyCountedString(&nameInfo->Name, FALSE, &name);
    if (nameInfo != NULL) ExFreePoolWithTag(nameInfo, BackingTag);
    if (!NT_SUCCESS(status)) return status;

    // Opened again as the serving thread: the access it asked for is checked against it.
    BOOLEAN directory = (FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status = OpenByName(&name, NULL, DesiredAccess, FILE_SHARE_READ, FILE_OPEN, DirectoryOption(directory), NULL, 0,
                        OBJ_FORCE_ACCESS_CHECK, KernelHandle, FileObject);
    if (!NT_SUCCESS(status)) {
        FreeCountedStringBuffer(&name);
        return status;
    }
    *Name = name;
    return STATUS_SUCCESS;
}

NTSTATUS BackingFileQueryInfo(PFCB Fcb, PUMCB_FILE_INFORMATION Info, PWSTR ShortName, PUSHORT ShortNameLength) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    // The resource is tried, not waited for, so a query cannot block behind its holder. When the
    // try fails, or the FCB has no file open, the temporary open below takes over.
    BOOLEAN acquired = ExAcquireResourceExclusiveLite(Fcb->Header.Resource, FALSE);
    // Without the resource the FCB's own backing file may be closed meanwhile: a query of
    // its own then uses an open of its own.
    HANDLE handle = Fcb->BackingFileHandle;
    PFILE_OBJECT fileObject = Fcb->BackingFileObject;
    BOOLEAN temporary = !acquired || fileObject == NULL;
    NTSTATUS status = STATUS_SUCCESS;
    // The temporary open reads attributes only, so it shares with every other open (the
    // record's own and the serving process's) instead of failing against them.
    if (temporary) {
        // Cleared so that the release at the end sees only what the temporary open produced, not
        // the FCB's own handle and object.
        handle = NULL;
        fileObject = NULL;
        status = OpenByName(&Fcb->BackingFileName, NULL, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                            DirectoryOption(IsDirectory(Fcb)), NULL, 0, 0, &handle, &fileObject);
    }
    FILE_BASIC_INFORMATION basic = {};
    FILE_STANDARD_INFORMATION standard = {};
    if (NT_SUCCESS(status)) {
        status = QueryInformation(handle, fileObject, &FAST_IO_DISPATCH::FastIoQueryBasicInfo, FileBasicInformation,
                                  &basic);
    }
    if (NT_SUCCESS(status)) {
        status = QueryInformation(handle, fileObject, &FAST_IO_DISPATCH::FastIoQueryStandardInfo,
                                  FileStandardInformation, &standard);
    }
    if (NT_SUCCESS(status)) {
        // Info is written only after both queries succeeded. The file id and the link count stay
        // zero here; BackingDirectoryLookup is the one that fills them.
        RtlZeroMemory(Info, sizeof(*Info));
        Info->CreationTime = (ULONGLONG)basic.CreationTime.QuadPart;
        Info->LastAccessTime = (ULONGLONG)basic.LastAccessTime.QuadPart;
        Info->LastWriteTime = (ULONGLONG)basic.LastWriteTime.QuadPart;
        Info->ChangeTime = (ULONGLONG)basic.ChangeTime.QuadPart;
        Info->EndOfFile = standard.EndOfFile.QuadPart;
        Info->AllocationSize = standard.AllocationSize.QuadPart;
        Info->FileAttributes = basic.FileAttributes;
        // Info is complete by now, so a short name that is missing or too long changes the
        // returned status but not the information.
        if (ShortName != NULL) status = QueryShortName(handle, ShortName, ShortNameLength);
    }
    // Only the temporary open is released; the FCB's own handle and object stay open for later
    // requests.
    if (temporary && fileObject != NULL && handle != NULL) {
        ObDereferenceObject(fileObject);
        ZwClose(handle);
    }
    if (acquired) ExReleaseResourceLite(Fcb->Header.Resource);
    return status;
}

// With a RootDirectory the new name is relative to that directory; with NULL it is a full name, or
// a bare name to stay in the same directory.
NTSTATUS BackingFileRename(HANDLE Handle, HANDLE RootDirectory, PCUNICODE_STRING NewName, BOOLEAN ReplaceIfExists) {
    ULONG bytes = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + NewName->Length;
    auto* rename = (PFILE_RENAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, bytes, BackingTag);
    if (rename == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(rename, bytes);
    rename->ReplaceIfExists = ReplaceIfExists;
    rename->RootDirectory = RootDirectory;
    rename->FileNameLength = NewName->Length;
    RtlCopyMemory(rename->FileName, NewName->Buffer, NewName->Length);
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwSetInformationFile(Handle, &ioStatus, rename, bytes, FileRenameInformation);
    ExFreePoolWithTag(rename, BackingTag);
    return status;
}

// Looks the component up in the real directory behind DirectoryLink and reports its information
// and its stored spelling. TrueNameLength is the room in bytes on entry and the length found on
// return; zero means the component was already spelled as stored.
NTSTATUS BackingDirectoryLookup(PVCB Vcb, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Component,
                                PUMCB_FILE_INFORMATION Info, PWSTR TrueName, PUSHORT TrueNameLength) {
    if (IsDotComponent(Component)) return STATUS_OBJECT_NAME_INVALID;
    UNICODE_STRING path;
    NTSTATUS status = BuildLookupPath(Vcb, DirectoryLink, Component, &path);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    // Neither directory nor non-directory is asked for, so the one open finds both kinds. Only the
    // handle is needed, hence no file object.
    status = OpenByName(&path, NULL, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0, 0, &handle, NULL);
    ExFreePoolWithTag(path.Buffer, BackingTag);
    // A missing parent in the real directory means the same to the caller as a missing name, so
    // these statuses become one.
    if (status == STATUS_NO_SUCH_FILE || status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(status)) return status;

    PFILE_ALL_INFORMATION all = NULL;
    status = QueryAllInformation(handle, &all);
    // The answer is in its own buffer, so the handle can go before the status is looked at, and no
    // return below leaks it.
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(Info, sizeof(*Info));
    Info->CreationTime = (ULONGLONG)all->BasicInformation.CreationTime.QuadPart;
    Info->LastAccessTime = (ULONGLONG)all->BasicInformation.LastAccessTime.QuadPart;
    Info->LastWriteTime = (ULONGLONG)all->BasicInformation.LastWriteTime.QuadPart;
    Info->ChangeTime = (ULONGLONG)all->BasicInformation.ChangeTime.QuadPart;
    Info->EndOfFile = all->StandardInformation.EndOfFile.QuadPart;
    Info->AllocationSize = all->StandardInformation.AllocationSize.QuadPart;
    Info->FileId = (ULONGLONG)all->InternalInformation.IndexNumber.QuadPart;
    Info->FileAttributes = all->BasicInformation.FileAttributes;
    Info->NumberOfLinks = all->StandardInformation.NumberOfLinks;

    UNICODE_STRING trueName = TrueNameOf(&all->NameInformation);
    // The comparison is case-sensitive although the open ignores case: asked for "README" where
    // "ReadMe" is stored, the look-up hands back "ReadMe".
    if (RtlEqualUnicodeString(&trueName, Component, FALSE)) {
        *TrueNameLength = 0;
    } else if (trueName.Length > *TrueNameLength) {
        // Info is already filled and *TrueNameLength still holds the caller's room, not the length
        // needed.
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        RtlCopyMemory(TrueName, trueName.Buffer, trueName.Length);
        *TrueNameLength = trueName.Length;
    }
    ExFreePoolWithTag(all, BackingTag);
    return status;
}

// Creates the real directories missing between the nearest ancestor that has a backing name and
// DirectoryLink, the latter included. Existing ones are opened, so repeating the call does no
// harm; directories made before a failure remain.
NTSTATUS BackingFileCreateParents(PFCB DirectoryFcb, PLINK_OBJECT DirectoryLink) {
    if (!FsIsFcbNodeType(NodeType(DirectoryFcb))) FsBugCheck(DirectoryFcb, NodeType(DirectoryFcb), 0);
    if ((DirectoryFcb->FcbState & FCB_STATE_BACKING_NAME_BUILT) || NodeType(DirectoryFcb) == VEXO_NTC_ROOT_DCB)
        return STATUS_SUCCESS;
    PLINK_OBJECT ancestor = DirectoryLink;
    // The walk starts at the directory itself: if it has a backing name, it is the ancestor and
    // the loop below makes nothing. Otherwise it ends at the root at the latest, whose counterpart
    // is the volume's backing directory.
    while (NodeType(ancestor->Fcb) != VEXO_NTC_ROOT_DCB && ancestor->Fcb->BackingFileName.Length == 0)
        ancestor = ancestor->ParentLink;
    HANDLE previous = ancestor->Fcb->Vcb->BackingDirectoryHandle;
    if (NodeType(ancestor->Fcb) != VEXO_NTC_ROOT_DCB) {
        if (ancestor->Fcb->BackingFileHandle == NULL) {
            NTSTATUS status = BackingFileOpen(ancestor->Fcb, FILE_OPEN, FALSE, NULL, FILE_ATTRIBUTE_DIRECTORY);
            if (!NT_SUCCESS(status)) return status;
        }
        // This handle belongs to the ancestor's FCB, as the one above belongs to the volume;
        // neither may be closed here.
        previous = ancestor->Fcb->BackingFileHandle;
    }
    // Marks the borrowed handle, so that the closes below spare it and release only handles opened
    // by the loop.
    HANDLE ancestorHandle = previous;
    NTSTATUS status = STATUS_SUCCESS;
    for (PLINK_OBJECT made = ancestor; made != DirectoryLink && NT_SUCCESS(status);) {
        // The next level down towards the directory.
        PLINK_OBJECT level = DirectoryLink;
        while (level->ParentLink != made) level = level->ParentLink;
        // Links lead only upwards, so each step climbs again from the target to the child of the
        // last level made. For \a\b\c with \a backed, the first climb stops at b and the second at
        // c.
        made = level;
        HANDLE next = NULL;
        // Each level is opened by its last component relative to the level above, so no full path
        // is built. FILE_OPEN_IF takes a directory that is already there.
        status = OpenByName(&level->LastComponent, previous, GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, FILE_ATTRIBUTE_DIRECTORY, 0, &next,
                            NULL);
        // The upper level's handle is no longer needed once the lower one has been tried. After a
        // failure previous goes back to the borrowed handle, which keeps the close after the loop
        // from closing the same handle twice.
        if (previous != ancestorHandle) ZwClose(previous);
        previous = NT_SUCCESS(status) ? next : ancestorHandle;
    }
    if (previous != ancestorHandle) ZwClose(previous);
    return status;
}

// TRUE means the request is settled and *Status is its result; FALSE means the caller goes on with
// its own handling. That is so for a file without a backing file, where *Status is not written,
// and for a forward that succeeded while RoutingBit is set in the FCB's flags.
BOOLEAN FsPassToBackingFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, ULONG RoutingBit, PNTSTATUS Status) {
    if (Fcb == NULL || !(Fcb->FcbState & FCB_STATE_BACKING_FILE)) return FALSE;
    *Status = FsForwardToBackingFile(IrpContext, Irp, Fcb->BackingFileObject, TRUE);
    // A failed forward ends the request even with the bit set, so the volume's own state is not
    // changed for something the backing file refused.
    return !NT_SUCCESS(*Status) || !(Fcb->BackingRoutingFlags & RoutingBit);
}
