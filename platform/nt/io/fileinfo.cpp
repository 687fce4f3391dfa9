// NtQueryInformationFile and NtSetInformationFile. The I/O manager checks each class's
// length and the access its handle must grant before any driver sees the request, answers
// the classes that are its own (position, mode, alignment, access) from the file object and
// the handle, and sends the rest to the driver in a system buffer.
#include "iop.h"

namespace {

// A class a direction does not know has no length (STATUS_INVALID_INFO_CLASS).
struct IOP_INFO_RULE {
    // The smallest buffer accepted, not an exact size: a longer one passes, which leaves room for
    // names that run past the fixed record.
    ULONG Length;
    // Every right listed here must be granted to the handle; 0 asks for none in particular.
    ACCESS_MASK Access;
};

// Answers for queries only. A class can have a rule here and none in IopSetRule, as
// FileStandardInformation does, and is then unknown to a set. IopQueryOwnClass also takes the size
// of its answers from this table.
IOP_INFO_RULE IopQueryRule(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileBasicInformation: return {sizeof(FILE_BASIC_INFORMATION), FILE_READ_ATTRIBUTES};
    case FileStandardInformation: return {sizeof(FILE_STANDARD_INFORMATION), 0};
    case FileInternalInformation: return {sizeof(FILE_INTERNAL_INFORMATION), 0};
    case FileEaInformation: return {sizeof(FILE_EA_INFORMATION), 0};
    case FileAccessInformation: return {sizeof(FILE_ACCESS_INFORMATION), 0};
    case FileNameInformation: return {sizeof(FILE_NAME_INFORMATION), 0};
    case FilePositionInformation: return {sizeof(FILE_POSITION_INFORMATION), 0};
    case FileModeInformation: return {sizeof(FILE_MODE_INFORMATION), 0};
    case FileAlignmentInformation: return {sizeof(FILE_ALIGNMENT_INFORMATION), 0};
    // This record includes the basic information, so it needs the same right as
    // FileBasicInformation.
    case FileAllInformation: return {sizeof(FILE_ALL_INFORMATION), FILE_READ_ATTRIBUTES};
    case FileAlternateNameInformation: return {sizeof(FILE_NAME_INFORMATION), 0};
    case FileStreamInformation: return {sizeof(FILE_STREAM_INFORMATION), 0};
    case FileNetworkOpenInformation: return {sizeof(FILE_NETWORK_OPEN_INFORMATION), FILE_READ_ATTRIBUTES};
    case FileAttributeTagInformation: return {sizeof(FILE_ATTRIBUTE_TAG_INFORMATION), FILE_READ_ATTRIBUTES};
    case FileHardLinkInformation: return {sizeof(FILE_LINKS_INFORMATION), 0};
    case FileNetworkPhysicalNameInformation: return {sizeof(FILE_NETWORK_PHYSICAL_NAME_INFORMATION), 0};
    case FileMailslotQueryInformation: return {sizeof(FILE_MAILSLOT_QUERY_INFORMATION), 0};
    default: return {0, 0};
    }
}

// The counterpart for sets. Classes that change the size or the allocation need FILE_WRITE_DATA,
// while rename, disposition and short name need DELETE.
IOP_INFO_RULE IopSetRule(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileBasicInformation: return {sizeof(FILE_BASIC_INFORMATION), FILE_WRITE_ATTRIBUTES};
    case FileRenameInformation: return {sizeof(FILE_RENAME_INFORMATION), DELETE};
    case FileLinkInformation: return {sizeof(FILE_LINK_INFORMATION), 0};
    case FileDispositionInformation: return {sizeof(FILE_DISPOSITION_INFORMATION), DELETE};
    case FilePositionInformation: return {sizeof(FILE_POSITION_INFORMATION), 0};
    case FileModeInformation: return {sizeof(FILE_MODE_INFORMATION), 0};
    case FileAllocationInformation: return {sizeof(FILE_ALLOCATION_INFORMATION), FILE_WRITE_DATA};
    case FileEndOfFileInformation: return {sizeof(FILE_END_OF_FILE_INFORMATION), FILE_WRITE_DATA};
    case FileValidDataLengthInformation: return {sizeof(FILE_VALID_DATA_LENGTH_INFORMATION), FILE_WRITE_DATA};
    case FileShortNameInformation: return {sizeof(FILE_NAME_INFORMATION), DELETE};
    case FileMailslotSetInformation: return {sizeof(FILE_MAILSLOT_SET_INFORMATION), 0};
    default: return {0, 0};
    }
}

NTSTATUS IopCheckInfoRequest(IOP_INFO_RULE Rule, ULONG Length) {
    // An unknown class is reported before the length is looked at. For a known one such as
    // FilePositionInformation, whose record is 8 bytes, a Length of 4 is refused and 16 passes.
    if (!Rule.Length) return STATUS_INVALID_INFO_CLASS;
    return Length < Rule.Length ? STATUS_INFO_LENGTH_MISMATCH : STATUS_SUCCESS;
}

// Rebuilds the mode from the file object's flags instead of storing it, so a change made by
// IopSetOwnClass shows up in the next query.
ULONG IopFileMode(PFILE_OBJECT FileObject) {
    ULONG flags = FileObject->Flags, mode = 0;
    if (flags & FO_WRITE_THROUGH) mode |= FILE_WRITE_THROUGH;
    if (flags & FO_SEQUENTIAL_ONLY) mode |= FILE_SEQUENTIAL_ONLY;
    if (flags & FO_NO_INTERMEDIATE_BUFFERING) mode |= FILE_NO_INTERMEDIATE_BUFFERING;
    // The alertable flag counts only on a synchronous file, so at most one of the two synchronous
    // bits is reported, and an asynchronous file reports neither.
    if (flags & FO_SYNCHRONOUS_IO) mode |= (flags & FO_ALERTABLE_IO) ? FILE_SYNCHRONOUS_IO_ALERT : FILE_SYNCHRONOUS_IO_NONALERT;
    if (flags & FO_DELETE_ON_CLOSE) mode |= FILE_DELETE_ON_CLOSE;
    return mode;
}

// What FileAllInformation holds of the I/O manager's own: the file system counts these
// fields and leaves them to it. A kernel caller may pass less than the whole record, so a
// field is written only where it lies inside Length.
VOID IopFillAllInformation(PFILE_OBJECT FileObject, ACCESS_MASK Granted, PUCHAR Record, ULONG Length) {
    // Each of these three records is a single ULONG, which lets one loop write them all.
    const struct {
        ULONG Offset;
        ULONG Value;
    } fields[] = {
        {FIELD_OFFSET(FILE_ALL_INFORMATION, AccessInformation), Granted},
        {FIELD_OFFSET(FILE_ALL_INFORMATION, ModeInformation), IopFileMode(FileObject)},
        {FIELD_OFFSET(FILE_ALL_INFORMATION, AlignmentInformation),
         IoGetRelatedDeviceObject(FileObject)->AlignmentRequirement},
    };
    for (const auto& field : fields) {
        // The whole field has to fit. Access information lies at offset 76 and mode at 88, so a
        // Length of 80 receives the first and not the second.
        if (field.Offset + sizeof(ULONG) <= Length) RtlCopyMemory(Record + field.Offset, &field.Value, sizeof(ULONG));
    }
}

// The classes the I/O manager answers; FALSE for the driver's.
BOOLEAN IopQueryOwnClass(PFILE_OBJECT FileObject, ACCESS_MASK Granted, FILE_INFORMATION_CLASS Class,
                         PVOID Buffer, ULONG_PTR* Information) {
    switch (Class) {
    // The position is read straight from the file object. IopInformationFile holds the file lock
    // around this call when the file is synchronous, so no other request holding that lock moves
    // the position meanwhile.
    case FilePositionInformation:
        *(PFILE_POSITION_INFORMATION)Buffer = {FileObject->CurrentByteOffset};
        break;
    case FileModeInformation:
        *(PFILE_MODE_INFORMATION)Buffer = {IopFileMode(FileObject)};
        break;
    case FileAlignmentInformation:
        *(PFILE_ALIGNMENT_INFORMATION)Buffer = {IoGetRelatedDeviceObject(FileObject)->AlignmentRequirement};
        break;
    case FileAccessInformation:
        *(PFILE_ACCESS_INFORMATION)Buffer = {Granted};
        break;
    default:
        // Nothing has been written to Buffer or Information at this point, so the caller can still
        // send the request to the driver.
        return FALSE;
    }
    *Information = IopQueryRule(Class).Length;
    return TRUE;
}

// A position of an unbuffered file is a whole number of sectors; the mode may change only
// its write-through and sequential hints, never whether the file is synchronous.
NTSTATUS IopSetOwnClass(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, PVOID Buffer) {
    // Anything but a position is handled as a mode, so the caller must pass only these two
    // classes, and Buffer must be a kernel copy.
    if (Class == FilePositionInformation) {
        LARGE_INTEGER offset = ((PFILE_POSITION_INFORMATION)Buffer)->CurrentByteOffset;
        ULONG sector = IoGetRelatedDeviceObject(FileObject)->SectorSize;
        if (offset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
        // With 512-byte sectors, 1024 passes and 1000 is refused, since 1000 % 512 is 488. A
        // device that reports a sector size of 0 skips the test, which would otherwise divide by
        // zero.
        if ((FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) && sector && offset.QuadPart % sector)
            return STATUS_INVALID_PARAMETER;
        FileObject->CurrentByteOffset = offset;
        return STATUS_SUCCESS;
    }
    ULONG mode = ((PFILE_MODE_INFORMATION)Buffer)->Mode;
    ULONG synchronous = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
    if (mode & ~(FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY | synchronous)) return STATUS_INVALID_PARAMETER;
    // The caller has to repeat the current synchronous bits: a mode of 0 is refused on a
    // synchronous file, and setting either bit is refused on an asynchronous one.
    if ((mode & synchronous) != (IopFileMode(FileObject) & synchronous)) return STATUS_INVALID_PARAMETER;
    // Both hints are cleared before they are set again, so a hint missing from the new mode is
    // turned off. This comes after all checks, so a refused request leaves the flags as they were.
    FileObject->Flags &= ~(FO_WRITE_THROUGH | FO_SEQUENTIAL_ONLY);
    if (mode & FILE_WRITE_THROUGH) FileObject->Flags |= FO_WRITE_THROUGH;
    if (mode & FILE_SEQUENTIAL_ONLY) FileObject->Flags |= FO_SEQUENTIAL_ONLY;
    return STATUS_SUCCESS;
}

// The information classes a driver may answer through fast I/O, into a kernel record; FALSE
// when it does not offer the routine or declines.
BOOLEAN IopFastQuery(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, PVOID Record, PIO_STATUS_BLOCK IoStatus) {
    // Each case fetches the dispatch table for its own routine, because a driver may offer one
    // routine and not another. TRUE is the Wait argument, which allows the routine to block.
    // Record must hold the full structure of the class.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PFAST_IO_DISPATCH table;
    switch (Class) {
    case FileBasicInformation:
        table = IOP_FAST_IO(FileObject, FastIoQueryBasicInfo);
        return table &&
               table->FastIoQueryBasicInfo(FileObject, TRUE, (PFILE_BASIC_INFORMATION)Record, IoStatus, device);
    case FileStandardInformation:
        table = IOP_FAST_IO(FileObject, FastIoQueryStandardInfo);
        return table &&
               table->FastIoQueryStandardInfo(FileObject, TRUE, (PFILE_STANDARD_INFORMATION)Record, IoStatus, device);
    case FileNetworkOpenInformation:
        table = IOP_FAST_IO(FileObject, FastIoQueryNetworkOpenInfo);
        return table && table->FastIoQueryNetworkOpenInfo(FileObject, TRUE, (PFILE_NETWORK_OPEN_INFORMATION)Record,
                                                          IoStatus, device);
    default:
        return FALSE;
    }
}

// One request in either direction; MajorFunction tells a query from a set. Buffer may be the
// caller's own memory, as in IopInformationFile, or a kernel record, as in IopIsDirectory.
struct IOP_INFO_REQUEST {
    UCHAR MajorFunction;
    FILE_INFORMATION_CLASS Class;
    PVOID Buffer;
    ULONG Length;
};

// The driver's classes go in a system buffer: a query's is copied back, a set's carries the
// caller's record.
NTSTATUS IopSendInfoRequest(PFILE_OBJECT FileObject, const IOP_INFO_REQUEST& Request, KPROCESSOR_MODE Mode,
                            PIO_STATUS_BLOCK IoStatus) {
    PIRP irp;
    NTSTATUS status = IopBuildInformationIrp(FileObject, Request.MajorFunction,
                                             Request.MajorFunction == IRP_MJ_QUERY_INFORMATION, Request.Buffer,
                                             Request.Length, &irp);
    if (!NT_SUCCESS(status)) return status;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The length and the class sit at the same place in the QueryFile and SetFile parameters, so
    // these two lines serve both directions.
    next->Parameters.QueryFile.Length = Request.Length;
    next->Parameters.QueryFile.FileInformationClass = Request.Class;
    HANDLE targetHandle = NULL;
    PFILE_OBJECT target = NULL;
    // Only these two classes name a second file. The target is opened here so that the driver
    // receives it as a file object.
    if (Request.Class == FileRenameInformation || Request.Class == FileLinkInformation) {
        // Read from the system buffer and not from Request.Buffer, so a change the caller makes to
        // its memory by now has no effect. Rename and link records share one layout, so a single
        // cast covers both.
        auto record = (PFILE_RENAME_INFORMATION)irp->AssociatedIrp.SystemBuffer;
        next->Parameters.SetFile.ReplaceIfExists = record->ReplaceIfExists;
        status = IopOpenRenameTarget(FileObject, record, Request.Length, Mode, &targetHandle, &target);
        next->Parameters.SetFile.FileObject = target;
    }
    // Only opening the target can have failed here. The IRP has not been sent, so this function
    // still owns it and its buffers.
    if (!NT_SUCCESS(status)) {
        IopFreeIrpBuffers(irp);
        IoFreeIrp(irp);
        return status;
    }
    status = IopCallFileDriver(FileObject, irp, Mode, NULL, IoStatus, TRUE);
    // The target stays open until the driver call has returned, because the IRP's parameters point
    // at it. For other classes both values are still NULL.
    IopCloseRenameTarget(targetHandle, target);
    return status;
}

// The record is captured into a kernel copy first, so the I/O manager's own classes never
// read or write the caller's memory unguarded.
NTSTATUS IopInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, const IOP_INFO_REQUEST& Request) {
    BOOLEAN query = Request.MajorFunction == IRP_MJ_QUERY_INFORMATION;
    IOP_INFO_RULE rule = query ? IopQueryRule(Request.Class) : IopSetRule(Request.Class);
    // Class and length are settled before the caller's memory or the handle is touched. The code
    // below relies on it: a buffer that passed holds at least rule.Length bytes.
    NTSTATUS status = IopCheckInfoRequest(rule, Request.Length);
    if (!NT_SUCCESS(status)) return status;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    // Only user addresses are probed. The block is always written; the buffer is probed for
    // writing on a query and for reading on a set.
    if (mode == UserMode) {
        status = ExGuarded([&] {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            if (query) ProbeForWrite(Request.Buffer, Request.Length, sizeof(ULONG));
            else ProbeForRead(Request.Buffer, Request.Length, sizeof(ULONG));
        });
        if (!NT_SUCCESS(status)) return status;
    }
    PFILE_OBJECT file;
    OBJECT_HANDLE_INFORMATION handleInformation;
    // No access is demanded here, since what is needed depends on the class. The handle's grant is
    // returned instead and compared with the rule below.
    status = ObReferenceObjectByHandle(FileHandle, 0, IoFileObjectType, mode, (PVOID*)&file, &handleInformation);
    if (!NT_SUCCESS(status)) return status;
    // Kernel callers pass the rule whatever their handle grants. The access information reported
    // further down still uses the handle's real grant.
    ACCESS_MASK granted = mode == UserMode ? handleInformation.GrantedAccess : FILE_ALL_ACCESS;
    if ((granted & rule.Access) != rule.Access) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    BOOLEAN synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    // Taken only once the request is known to be allowed. Until the release below there is no
    // early return, and one added in between would leave the file locked.
    if (synchronous) IopAcquireFileObjectLock(file);
    IO_STATUS_BLOCK ioStatus = {};
    // One kernel record large enough for each class answered by fast I/O or by the I/O manager
    // itself. A class added to either path needs its structure in this union.
    union {
        FILE_POSITION_INFORMATION Position;
        FILE_MODE_INFORMATION Mode;
        FILE_ALIGNMENT_INFORMATION Alignment;
        FILE_ACCESS_INFORMATION Access;
        FILE_BASIC_INFORMATION Basic;
        FILE_STANDARD_INFORMATION Standard;
        FILE_NETWORK_OPEN_INFORMATION NetworkOpen;
    } own = {};
    BOOLEAN answered = FALSE;
    if (query && IopFastQuery(file, Request.Class, &own, &ioStatus)) {
        // Once the fast routine takes the request its answer stands, even if it is a failure; the
        // driver is not asked again through an IRP.
        answered = TRUE;
        status = ioStatus.Status;
        // The count comes from the driver, so it is cut to the size of the record. That also keeps
        // the copy inside the caller's buffer, which was checked to hold rule.Length bytes. A
        // failed query copies nothing.
        ULONG_PTR copied = NT_SUCCESS(status) ? std::min<ULONG_PTR>(ioStatus.Information, rule.Length) : 0;
        if (copied) status = ExGuarded([&] { RtlCopyMemory(Request.Buffer, &own, copied); });
    } else if (query) {
        answered = IopQueryOwnClass(file, handleInformation.GrantedAccess, Request.Class, &own, &ioStatus.Information);
        // When the class is not the I/O manager's own, status keeps its earlier success and the
        // request goes on to the driver below.
        status = answered ? ExGuarded([&] { RtlCopyMemory(Request.Buffer, &own, ioStatus.Information); }) : status;
    } else if (Request.Class == FilePositionInformation || Request.Class == FileModeInformation) {
        // Copies rule.Length and not Request.Length: the caller's buffer may be longer than the
        // record, and the surplus would run past the union.
        status = ExGuarded([&] { RtlCopyMemory(&own, Request.Buffer, rule.Length); });
        if (NT_SUCCESS(status)) status = IopSetOwnClass(file, Request.Class, &own);
        answered = TRUE;
    }
    if (!answered) status = IopSendInfoRequest(file, Request, mode, &ioStatus);
    // Warnings pass this test on purpose: STATUS_BUFFER_OVERFLOW means that the name was cut
    // short, while the fixed fields in front of it are still to be filled.
    if (!answered && query && Request.Class == FileAllInformation && !NT_ERROR(status)) {
        // The handle's own grant, as FileAccessInformation answers it, for kernel callers too.
        NTSTATUS filled = ExGuarded([&] {
            IopFillAllInformation(file, handleInformation.GrantedAccess, (PUCHAR)Request.Buffer, Request.Length);
        });
        if (!NT_SUCCESS(filled)) status = filled;
    }
    // The lock lives in the file object, so it is released before the reference that keeps the
    // object alive is dropped.
    if (synchronous) IopReleaseFileObjectLock(file);
    ObDereferenceObject(file);
    // Answers given here have only the local status, including a fault while copying, so it is put
    // into the block. A request that went to the driver already has its block filled in.
    if (answered) ioStatus.Status = status;
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = ioStatus; });
    // If the status block cannot be written, the caller gets that fault, even though the operation
    // itself may have taken effect.
    return NT_SUCCESS(written) ? status : written;
}

}  // namespace

// Asks the driver through an IRP, without fast I/O and without taking the file lock. A failed
// query also gives FALSE, so FALSE does not prove that the file is not a directory.
BOOLEAN IopIsDirectory(PFILE_OBJECT FileObject) {
    FILE_STANDARD_INFORMATION standard = {};
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = IopSendInfoRequest(
        FileObject, {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, &standard, sizeof(standard)}, KernelMode,
        &ioStatus);
    return NT_SUCCESS(status) && standard.Directory;
}

NTSTATUS IoQueryFileInformation(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS FileInformationClass, ULONG Length,
                                PVOID FileInformation, PULONG ReturnedLength) {
    *ReturnedLength = 0;
    // Unlike NtQueryInformationFile, this path has no length or access check, tries no fast I/O
    // and sends even the position and mode classes to the driver. It still takes its turn on a
    // synchronous file.
    BOOLEAN synchronous = (FileObject->Flags & FO_SYNCHRONOUS_IO) != 0;
    if (synchronous) IopAcquireFileObjectLock(FileObject);
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = IopSendInfoRequest(
        FileObject, {IRP_MJ_QUERY_INFORMATION, FileInformationClass, FileInformation, Length}, KernelMode, &ioStatus);
    // No handle stands between a kernel caller and the file object: it holds every right.
    if (FileInformationClass == FileAllInformation && !NT_ERROR(status))
        IopFillAllInformation(FileObject, FILE_ALL_ACCESS, (PUCHAR)FileInformation, Length);
    if (synchronous) IopReleaseFileObjectLock(FileObject);
    // A warning still reports the bytes returned, as when a name was truncated. After an error the
    // count stays at the 0 set on entry.
    if (!NT_ERROR(status)) *ReturnedLength = (ULONG)ioStatus.Information;
    return status;
}

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return IopInformationFile(FileHandle, IoStatusBlock,
                              {IRP_MJ_QUERY_INFORMATION, FileInformationClass, FileInformation, Length});
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    // This object has to stay in scope until the Nt call returns, because that call reads the
    // previous mode to decide about probing and access.
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryInformationFile(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass);
}

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return IopInformationFile(FileHandle, IoStatusBlock,
                              {IRP_MJ_SET_INFORMATION, FileInformationClass, FileInformation, Length});
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    // Held across the whole call for the same reason as in ZwQueryInformationFile. The mode also
    // reaches IopOpenRenameTarget when the class is a rename or a link.
    KI_KERNEL_MODE_CALL kernel;
    return NtSetInformationFile(FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass);
}
