// IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION: the file classes, filled from the
// host's stat and the side record; rename and link are in rename.cpp.
#include "hostfsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Answers queries about an open file and applies changes to it. Apart from rename and link, which
// are handed on, a request decodes its file object, takes the file's resource (shared to query,
// exclusive to set) and has HostFsStartInfo gather the buffer and a fresh stat into one
// HOSTFS_INFO. Queries turn that stat and the side record into Windows records, cut or refused by
// the caller's length. Setters check the length first, then change the host file, the side record
// or the flags of the FCB and file object. The IRP is completed after the resource is released.
#define HOSTFS_SETTABLE_ATTRIBUTES                                                                          \
    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |    \
     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)

// One request's view of its file, living on the stack of the entry point and valid while that
// holds the file's resource. It owns nothing; Stat is a snapshot, so it does not show changes a
// setter makes afterwards.
struct HOSTFS_INFO {
    HOSTFS_FCB* Fcb;
    HOSTFS_CCB* Ccb;
    PFILE_OBJECT FileObject;
    PVOID Buffer;
    ULONG Length;
    struct stat Stat;
};

// Copies a fixed-size record whole or not at all. Information is set on success alone, so a
// refused query reports the 0 bytes its caller started with.
template <typename RECORD>
NTSTATUS HostFsPut(const HOSTFS_INFO& Info, const RECORD& Record, ULONG_PTR* Information) {
    if (Info.Length < sizeof(RECORD)) return STATUS_INFO_LENGTH_MISMATCH;
    memcpy(Info.Buffer, &Record, sizeof(RECORD));
    *Information = sizeof(RECORD);
    return STATUS_SUCCESS;
}

// A record ending in a name: its fixed part must fit; a name that does not is cut with
// STATUS_BUFFER_OVERFLOW.
NTSTATUS HostFsPutNamed(const HOSTFS_INFO& Info, ULONG Fixed, PULONG NameLength, PWCH Name,
                        const std::u16string& Text, ULONG_PTR* Information) {
    if (Info.Length < Fixed) return STATUS_INFO_LENGTH_MISMATCH;
    ULONG bytes = (ULONG)(Text.size() * sizeof(WCHAR));
    *NameLength = bytes;
    // With Fixed 4, a buffer of 8 and the name \ab (6 bytes), room is min(6, 8 - 4) = 4: two
    // characters are copied, Information is 8 and the length field still says 6, which tells the
    // caller how much to ask for. The subtraction cannot wrap because Length was checked against
    // Fixed above.
    ULONG room = std::min(bytes, Info.Length - Fixed);
    memcpy(Name, Text.data(), room);
    *Information = Fixed + room;
    return room < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS HostFsQueryName(const HOSTFS_INFO& Info, ULONG_PTR* Information) {
    auto record = (PFILE_NAME_INFORMATION)Info.Buffer;
    if (Info.Length < FIELD_OFFSET(FILE_NAME_INFORMATION, FileName)) return STATUS_INFO_LENGTH_MISMATCH;
    return HostFsPutNamed(Info, FIELD_OFFSET(FILE_NAME_INFORMATION, FileName), &record->FileNameLength,
                          record->FileName, Info.Fcb->Name, Information);
}

// A file has its one unnamed data stream; a directory has none.
NTSTATUS HostFsQueryStreams(const HOSTFS_INFO& Info, const FILE_NETWORK_OPEN_INFORMATION& Open,
                            ULONG_PTR* Information) {
    // Success with Information still 0 is how an empty stream list is reported.
    if (Info.Fcb->Directory) return STATUS_SUCCESS;
    const ULONG fixed = FIELD_OFFSET(FILE_STREAM_INFORMATION, StreamName);
    // Checked here as well as in HostFsPutNamed, because the fields below are written before that
    // call.
    if (Info.Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto record = (PFILE_STREAM_INFORMATION)Info.Buffer;
    record->NextEntryOffset = 0;
    record->StreamSize = Open.EndOfFile;
    record->StreamAllocationSize = Open.AllocationSize;
    return HostFsPutNamed(Info, fixed, &record->StreamNameLength, record->StreamName, u"::$DATA", Information);
}

FILE_STANDARD_INFORMATION HostFsStandardOf(const HOSTFS_INFO& Info, const FILE_NETWORK_OPEN_INFORMATION& Open) {
    FILE_STANDARD_INFORMATION standard = {};
    standard.AllocationSize = Open.AllocationSize;
    standard.EndOfFile = Open.EndOfFile;
    // A host may count a directory's subfolders in its link count, so directories report a plain
    // 1.
    standard.NumberOfLinks = Info.Fcb->Directory ? 1 : (ULONG)Info.Stat.st_nlink;
    standard.DeletePending = Info.Fcb->DeletePending;
    standard.Directory = Info.Fcb->Directory;
    return standard;
}

NTSTATUS HostFsQueryAll(const HOSTFS_INFO& Info, const FILE_NETWORK_OPEN_INFORMATION& Open, ULONG_PTR* Information) {
    const ULONG fixed = FIELD_OFFSET(FILE_ALL_INFORMATION, NameInformation.FileName);
    if (Info.Length < fixed) return STATUS_INFO_LENGTH_MISMATCH;
    auto record = (PFILE_ALL_INFORMATION)Info.Buffer;
    // Clears the fixed part only, which is all the length check has proved to be there. The
    // members not filled below, such as the EA size, mode and alignment, are answered as 0.
    memset(record, 0, fixed);
    record->BasicInformation = {Open.CreationTime, Open.LastAccessTime, Open.LastWriteTime, Open.ChangeTime,
                                Open.FileAttributes};
    record->StandardInformation = HostFsStandardOf(Info, Open);
    record->InternalInformation.IndexNumber.QuadPart = (LONGLONG)Info.Stat.st_ino;
    record->AccessInformation.AccessFlags = Info.Ccb->Access;
    record->PositionInformation.CurrentByteOffset = Info.FileObject->CurrentByteOffset;
    return HostFsPutNamed(Info, fixed, &record->NameInformation.FileNameLength, record->NameInformation.FileName,
                          Info.Fcb->Name, Information);
}

NTSTATUS HostFsQueryClass(const HOSTFS_INFO& Info, FILE_INFORMATION_CLASS Class, ULONG_PTR* Information) {
    // Built once for all classes, so the times, sizes and attributes a caller sees through
    // different classes come from the same conversion.
    FILE_NETWORK_OPEN_INFORMATION open = HostFsNetworkOpenOf(Info.Fcb->Vcb, Info.Stat);
    switch (Class) {
    case FileBasicInformation: {
        FILE_BASIC_INFORMATION basic = {open.CreationTime, open.LastAccessTime, open.LastWriteTime, open.ChangeTime,
                                        open.FileAttributes};
        return HostFsPut(Info, basic, Information);
    }
    case FileStandardInformation: return HostFsPut(Info, HostFsStandardOf(Info, open), Information);
    case FileInternalInformation: {
        FILE_INTERNAL_INFORMATION internal = {};
        internal.IndexNumber.QuadPart = (LONGLONG)Info.Stat.st_ino;
        return HostFsPut(Info, internal, Information);
    }
    case FileEaInformation: return HostFsPut(Info, FILE_EA_INFORMATION{0}, Information);
    case FileAccessInformation: return HostFsPut(Info, FILE_ACCESS_INFORMATION{Info.Ccb->Access}, Information);
    case FilePositionInformation:
        return HostFsPut(Info, FILE_POSITION_INFORMATION{Info.FileObject->CurrentByteOffset}, Information);
    case FileAlignmentInformation: return HostFsPut(Info, FILE_ALIGNMENT_INFORMATION{0}, Information);
    case FileNameInformation: return HostFsQueryName(Info, Information);
    case FileNetworkOpenInformation: return HostFsPut(Info, open, Information);
    case FileStreamInformation: return HostFsQueryStreams(Info, open, Information);
    case FileAllInformation: return HostFsQueryAll(Info, open, Information);
    case FileAttributeTagInformation:
        return HostFsPut(Info, FILE_ATTRIBUTE_TAG_INFORMATION{open.FileAttributes, 0}, Information);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Applies the host times first and the side record second, since the creation time and attributes
// have no place in the host's file. Watchers are told only when the side record was written.
NTSTATUS HostFsSetBasic(const HOSTFS_INFO& Info) {
    if (Info.Length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto basic = (PFILE_BASIC_INFORMATION)Info.Buffer;
    // 0 leaves a time as it is; -1 (stop updating it) does too here.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (basic->LastAccessTime.QuadPart > 0) times[0] = HostFsHostTime(basic->LastAccessTime.QuadPart);
    if (basic->LastWriteTime.QuadPart > 0) times[1] = HostFsHostTime(basic->LastWriteTime.QuadPart);
    if (futimens(Info.Fcb->Fd, times) != 0) return HostFsStatusOfErrno(errno);
    // Read before it is changed, so that a field the caller left at 0 keeps its stored value.
    HOSTFS_SIDE_RECORD side = HostFsReadSide(Info.Fcb->Vcb, Info.Stat);
    if (basic->CreationTime.QuadPart > 0) side.CreationTime = basic->CreationTime.QuadPart;
    // 0 leaves the attributes alone; any other value replaces the settable ones. With READONLY and
    // REPARSE_POINT stored (0x401), a request for HIDDEN (0x2) gives 0x402: the reparse bit
    // follows the reparse data and cannot be set or cleared here. FILE_ATTRIBUTE_NORMAL is not in
    // the mask, so passing it alone clears all the settable ones.
    if (basic->FileAttributes) {
        side.Attributes = (basic->FileAttributes & HOSTFS_SETTABLE_ATTRIBUTES) |
                          (side.Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    NTSTATUS status = HostFsWriteSide(Info.Fcb->Vcb, Info.Stat, side);
    if (NT_SUCCESS(status)) {
        HostFsNotify(Info.Fcb->Vcb, Info.Fcb->Name, FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE,
                     FILE_ACTION_MODIFIED);
    }
    return status;
}

// Marks or unmarks the file for deletion; nothing is removed from the host here. The checks apply
// to marking only, so a pending delete can be withdrawn without them.
NTSTATUS HostFsSetDisposition(const HOSTFS_INFO& Info) {
    if (Info.Length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    BOOLEAN remove = ((PFILE_DISPOSITION_INFORMATION)Info.Buffer)->DeleteFile;
    if (remove) {
        if (!(Info.Ccb->Access & DELETE)) return STATUS_ACCESS_DENIED;
        if (Info.Fcb->Name == u"\\") return STATUS_CANNOT_DELETE;
        if (HostFsReadSide(Info.Fcb->Vcb, Info.Stat).Attributes & FILE_ATTRIBUTE_READONLY) return STATUS_CANNOT_DELETE;
        if (Info.Fcb->Directory && !HostFsIsEmptyDirectory(Info.Fcb->Fd)) return STATUS_DIRECTORY_NOT_EMPTY;
        NTSTATUS status = HostFsCheckImageDelete(Info.Fcb);
        if (!NT_SUCCESS(status)) return status;
    }
    // The FCB's flag is seen by all opens of the file, the file object's by this one; they are set
    // together, after the last check that can refuse.
    Info.Fcb->DeletePending = remove;
    Info.FileObject->DeletePending = remove;
    return STATUS_SUCCESS;
}

// Serves both size classes, whose buffers hold a single 64-bit size. For a file of 100 bytes, an
// allocation of 4096 changes nothing and one of 40 cuts it to 40, while an end of file of 4096
// extends it, the new bytes reading as zeros.
NTSTATUS HostFsSetSize(const HOSTFS_INFO& Info, FILE_INFORMATION_CLASS Class) {
    if (Info.Length < sizeof(LARGE_INTEGER)) return STATUS_INFO_LENGTH_MISMATCH;
    if (Info.Fcb->Directory) return STATUS_INVALID_PARAMETER;
    LONGLONG size = ((PLARGE_INTEGER)Info.Buffer)->QuadPart;
    if (size < 0) return STATUS_INVALID_PARAMETER;
    // A larger allocation leaves the data as it is; a smaller one cuts the file.
    if (Class == FileAllocationInformation && size >= Info.Stat.st_size) return STATUS_SUCCESS;
    if (ftruncate(Info.Fcb->Fd, size) != 0) return HostFsStatusOfErrno(errno);
    HostFsNotify(Info.Fcb->Vcb, Info.Fcb->Name, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);
    return STATUS_SUCCESS;
}

// The position belongs to the file object, so other opens of the same file keep theirs and the
// host descriptor's own offset is not moved.
NTSTATUS HostFsSetPosition(const HOSTFS_INFO& Info) {
    if (Info.Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    LARGE_INTEGER offset = ((PFILE_POSITION_INFORMATION)Info.Buffer)->CurrentByteOffset;
    if (offset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
    Info.FileObject->CurrentByteOffset = offset;
    return STATUS_SUCCESS;
}

// Expects the file's resource to be held already, so that the stat agrees with what the query or
// change then does.
NTSTATUS HostFsStartInfo(PIRP Irp, HOSTFS_INFO* Info) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &Info->Fcb, &Info->Ccb);
    if (!NT_SUCCESS(status)) return status;
    Info->FileObject = stack->FileObject;
    Info->Buffer = Irp->AssociatedIrp.SystemBuffer;
    // Also right for set requests: QueryFile and SetFile both begin with Length in the stack
    // location's union.
    Info->Length = stack->Parameters.QueryFile.Length;
    if (!Info->Buffer) return STATUS_INVALID_PARAMETER;
    if (fstat(Info->Fcb->Fd, &Info->Stat) != 0) return HostFsStatusOfErrno(errno);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HostFsCommonQueryInformation(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &fcb, &ccb);
    // The decode comes first because the resource to take lives in the FCB; HostFsStartInfo
    // decodes again to fill its record.
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    ExAcquireResourceSharedLite(&fcb->Resource, TRUE);
    HOSTFS_INFO info = {};
    status = HostFsStartInfo(Irp, &info);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) status = HostFsQueryClass(info, stack->Parameters.QueryFile.FileInformationClass, &information);
    ExReleaseResourceLite(&fcb->Resource);
    // Passes on the byte count even for STATUS_BUFFER_OVERFLOW, where it covers the part of the
    // name that fitted.
    return HostFsComplete(Irp, status, information);
}

NTSTATUS HostFsCommonSetInformation(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FILE_INFORMATION_CLASS infoClass = stack->Parameters.SetFile.FileInformationClass;
    // Left before anything is decoded or locked: HostFsSetName takes over the IRP, its completion
    // included.
    if (infoClass == FileRenameInformation || infoClass == FileLinkInformation) return HostFsSetName(Irp);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    if (infoClass == FileEndOfFileInformation || infoClass == FileAllocationInformation) {
        // Only size changes disturb data that an oplock holder may have cached. With no completion
        // routine given, the call waits for a break to be acknowledged, so it is made before the
        // resource is taken; waiting with it held would block other requests on the file.
        status = FsRtlCheckOplock(&fcb->Header.Oplock, Irp, NULL, NULL, NULL);
        if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    }
    // Exclusive, because the setters change state that queries read under the shared hold, such as
    // DeletePending.
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    HOSTFS_INFO info = {};
    status = HostFsStartInfo(Irp, &info);
    if (NT_SUCCESS(status)) {
        switch (infoClass) {
        case FileBasicInformation: status = HostFsSetBasic(info); break;
        case FileDispositionInformation: status = HostFsSetDisposition(info); break;
        case FileEndOfFileInformation:
        case FileAllocationInformation: status = HostFsSetSize(info, infoClass); break;
        case FilePositionInformation: status = HostFsSetPosition(info); break;
        default: status = STATUS_INVALID_PARAMETER; break;
        }
    }
    ExReleaseResourceLite(&fcb->Resource);
    return HostFsComplete(Irp, status);
}
