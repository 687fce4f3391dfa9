// IRP_MJ_CREATE: every disposition on files and directories, relative opens, opens of the
// target directory for renames and links, delete on close, and the share access, oplock and
// read-only rules Windows applies. A new file gets its side record and security descriptor.
// The name space is changed under the volume's resource; the oplock break a create causes
// (and the handle-caching break of a sharing violation) is waited for with no lock held, so
// the holder's acknowledgement and cleanup can run meanwhile.
#include "hostfsp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

#define HOSTFS_SETTABLE_ATTRIBUTES                                                                          \
    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |    \
     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)

struct HOSTFS_CREATE {
    HOSTFS_VCB* Vcb;
    PIRP Irp;
    PFILE_OBJECT FileObject;
    ACCESS_MASK Access;
    USHORT Share;
    ULONG Disposition;
    ULONG Options;
    ULONG Attributes;
    std::u16string Path;  // from the root
};

NTSTATUS HostFsCheckParameters(const HOSTFS_CREATE& Create) {
    if (Create.Disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
    if ((Create.Options & FILE_DIRECTORY_FILE) && (Create.Options & FILE_NON_DIRECTORY_FILE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Create.Options & FILE_DIRECTORY_FILE) && Create.Disposition != FILE_CREATE &&
        Create.Disposition != FILE_OPEN && Create.Disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Create.Options & FILE_DELETE_ON_CLOSE) && !(Create.Access & DELETE)) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// The full path of the request: relative to the related open's directory, or absolute; or
// for an open by id the path of the file that has the id.
NTSTATUS HostFsCreatePath(HOSTFS_VCB* Vcb, PFILE_OBJECT FileObject, ULONG Options, std::u16string* Path) {
    if (Options & FILE_OPEN_BY_FILE_ID) return HostFsPathOfFileId(Vcb, FileObject->FileName, Path);
    std::u16string name(FileObject->FileName.Buffer ? (const char16_t*)FileObject->FileName.Buffer : u"",
                        FileObject->FileName.Length / sizeof(WCHAR));
    PFILE_OBJECT related = FileObject->RelatedFileObject;
    if (!related) {
        if (name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        *Path = name;
        return STATUS_SUCCESS;
    }
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    if (!NT_SUCCESS(HostFsDecodeFileObject(related, &fcb, &ccb))) return STATUS_INVALID_PARAMETER;
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    if (!fcb->Directory && !name.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    *Path = name.empty() ? fcb->Name : HostFsJoin(fcb->Name, name);
    return STATUS_SUCCESS;
}

int HostFsOpenHost(int ParentFd, const std::string& Name, BOOLEAN Directory) {
    if (Directory) return openat(ParentFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = openat(ParentFd, Name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(ParentFd, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

VOID HostFsAttachOpen(HOSTFS_CREATE* Create, HOSTFS_FCB* Fcb) {
    auto ccb = new HOSTFS_CCB();
    ccb->NodeTypeCode = HOSTFS_NTC_CCB;
    ccb->Access = Create->Access;
    ccb->DeleteOnClose = (Create->Options & FILE_DELETE_ON_CLOSE) != 0;
    Create->FileObject->FsContext = Fcb;
    Create->FileObject->FsContext2 = ccb;
    Create->FileObject->SectionObjectPointer = &Fcb->SectionObjects;
    Create->FileObject->Vpb = Create->Vcb->Vpb;
    if (Create->Options & FILE_WRITE_THROUGH) Create->FileObject->Flags |= FO_WRITE_THROUGH;
    if (Create->Options & FILE_SEQUENTIAL_ONLY) Create->FileObject->Flags |= FO_SEQUENTIAL_ONLY;
    if (Create->Options & FILE_NO_INTERMEDIATE_BUFFERING) Create->FileObject->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (Create->Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
        Create->FileObject->Flags |= FO_SYNCHRONOUS_IO;
    }
    Fcb->OpenHandles++;
}

// A new file or directory with its side record; the creating open may write it even when
// it is read-only.
NTSTATUS HostFsCreateNew(HOSTFS_CREATE* Create, int ParentFd, const std::u16string& ParentPath,
                         const std::u16string& Leaf, ULONG_PTR* Information) {
    BOOLEAN directory = (Create->Options & FILE_DIRECTORY_FILE) != 0;
    std::string host = HostFsToHost(Leaf);
    int fd;
    if (directory) {
        if (mkdirat(ParentFd, host.c_str(), 0777) != 0) return HostFsStatusOfErrno(errno);
        fd = HostFsOpenHost(ParentFd, host, TRUE);
    } else {
        fd = openat(ParentFd, host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return HostFsStatusOfErrno(errno);
    struct stat st;
    fstat(fd, &st);
    HOSTFS_SIDE_RECORD side = {Create->Attributes & HOSTFS_SETTABLE_ATTRIBUTES, HostFsWindowsTime(st.st_mtim)};
    if (!directory) side.Attributes |= FILE_ATTRIBUTE_ARCHIVE;
    NTSTATUS status = HostFsWriteSide(Create->Vcb, st, side);
    if (NT_SUCCESS(status)) status = HostFsAssignSecurity(Create->Vcb, Create->Irp, ParentFd, st);
    if (!NT_SUCCESS(status)) {
        HostFsDropSide(Create->Vcb, st.st_ino);
        close(fd);
        unlinkat(ParentFd, host.c_str(), directory ? AT_REMOVEDIR : 0);
        return status;
    }
    std::u16string path = HostFsJoin(ParentPath, Leaf);
    HOSTFS_FCB* fcb = HostFsReferenceFcb(Create->Vcb, fd, st, path);
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    IoSetShareAccess(Create->Access, Create->Share, Create->FileObject, &fcb->ShareAccess);
    HostFsAttachOpen(Create, fcb);
    ExReleaseResourceLite(&fcb->Resource);
    HostFsNotify(Create->Vcb, path, directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                 FILE_ACTION_ADDED);
    *Information = FILE_CREATED;
    return STATUS_SUCCESS;
}

// Windows' refusals of an existing file before it is opened.
NTSTATUS HostFsCheckExisting(const HOSTFS_CREATE& Create, const struct stat& Stat, const HOSTFS_SIDE_RECORD& Side) {
    BOOLEAN directory = S_ISDIR(Stat.st_mode);
    if (Create.Disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    if ((Create.Options & FILE_DIRECTORY_FILE) && !directory) return STATUS_NOT_A_DIRECTORY;
    if ((Create.Options & FILE_NON_DIRECTORY_FILE) && directory) return STATUS_FILE_IS_A_DIRECTORY;
    BOOLEAN replaces = Create.Disposition == FILE_SUPERSEDE || Create.Disposition == FILE_OVERWRITE ||
                       Create.Disposition == FILE_OVERWRITE_IF;
    if (replaces && directory) return STATUS_FILE_IS_A_DIRECTORY;
    if (Side.Attributes & FILE_ATTRIBUTE_READONLY) {
        if (Create.Options & FILE_DELETE_ON_CLOSE) return STATUS_CANNOT_DELETE;
        if (!directory && (replaces || (Create.Access & (FILE_WRITE_DATA | FILE_APPEND_DATA)))) {
            return STATUS_ACCESS_DENIED;
        }
    }
    // Overwriting a hidden or system file must keep those attributes.
    ULONG kept = Side.Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (replaces && (kept & ~Create.Attributes)) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// Truncates the file and sets its attributes as an overwrite (added to) or a supersede
// (replaced) does.
NTSTATUS HostFsReplace(HOSTFS_CREATE* Create, HOSTFS_FCB* Fcb, const struct stat& Stat, HOSTFS_SIDE_RECORD Side) {
    if (ftruncate(Fcb->Fd, 0) != 0) return HostFsStatusOfErrno(errno);
    ULONG given = (Create->Attributes & HOSTFS_SETTABLE_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
    Side.Attributes = Create->Disposition == FILE_SUPERSEDE ? given : Side.Attributes | given;
    NTSTATUS status = HostFsWriteSide(Create->Vcb, Stat, Side);
    if (!NT_SUCCESS(status)) return status;
    HostFsNotify(Create->Vcb, Fcb->Name, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE,
                 FILE_ACTION_MODIFIED);
    return STATUS_SUCCESS;
}

NTSTATUS HostFsOpenFcb(HOSTFS_CREATE* Create, HOSTFS_FCB* Fcb, ULONG_PTR* Information) {
    ExAcquireResourceExclusiveLite(&Fcb->Resource, TRUE);
    NTSTATUS status = STATUS_SUCCESS;
    struct stat st;
    if (Fcb->DeletePending || fstat(Fcb->Fd, &st) != 0 || (!Fcb->Directory && st.st_nlink == 0)) {
        status = STATUS_DELETE_PENDING;
    }
    if (NT_SUCCESS(status) && (Create->Options & FILE_DELETE_ON_CLOSE) && Fcb->Name == u"\\") {
        status = STATUS_CANNOT_DELETE;
    }
    if (NT_SUCCESS(status)) {
        status = IoCheckShareAccess(Create->Access, Create->Share, Create->FileObject, &Fcb->ShareAccess, FALSE);
    }
    HOSTFS_SIDE_RECORD side = {};
    if (NT_SUCCESS(status)) {
        side = HostFsReadSide(Create->Vcb, st);
        status = HostFsCheckExisting(*Create, st, side);
    }
    BOOLEAN replaces = Create->Disposition == FILE_SUPERSEDE || Create->Disposition == FILE_OVERWRITE ||
                       Create->Disposition == FILE_OVERWRITE_IF;
    if (NT_SUCCESS(status) && (Create->Options & FILE_DELETE_ON_CLOSE)) status = HostFsCheckImageDelete(Fcb);
    if (NT_SUCCESS(status) && (replaces || (Create->Access & (FILE_WRITE_DATA | FILE_APPEND_DATA))))
        status = HostFsCheckImageWrite(Fcb);
    if (NT_SUCCESS(status) && (side.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(Create->Options & FILE_OPEN_REPARSE_POINT)) {
        status = HostFsReparse(Create->Vcb, Create->Irp, st, 0);
    }
    // An open that is to request an oplock keeps the file's oplock for that request; what
    // fails after gives it back.
    BOOLEAN reserves = (Create->Options & FILE_OPEN_REQUIRING_OPLOCK) != 0;
    if (status == STATUS_SUCCESS && reserves) {
        status = FsRtlOplockFsctrl(&Fcb->Header.Oplock, Create->Irp, Fcb->OpenHandles + 1);
    }
    if (status == STATUS_SUCCESS && replaces) {
        status = HostFsReplace(Create, Fcb, st, side);
        if (status != STATUS_SUCCESS && reserves) {
            FsRtlCheckOplockEx(&Fcb->Header.Oplock, Create->Irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK, NULL, NULL, NULL);
        }
    }
    if (status == STATUS_SUCCESS) {
        IoUpdateShareAccess(Create->FileObject, &Fcb->ShareAccess);
        HostFsAttachOpen(Create, Fcb);
        *Information = Create->Disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                       : replaces                            ? FILE_OVERWRITTEN
                                                             : FILE_OPENED;
    }
    ExReleaseResourceLite(&Fcb->Resource);
    return status;
}

// The open of an existing file under the volume's resource. A sharing violation may come
// from the handles an oplock holder keeps cached: their handle caching is broken, waited for
// with no lock held, and the open tried once more. A create that must not wait finds the
// violation still there.
NTSTATUS HostFsOpenExistingFcb(HOSTFS_CREATE* Create, HOSTFS_FCB* Fcb, ULONG_PTR* Information) {
    for (int attempt = 0;; attempt++) {
        ExAcquireResourceExclusiveLite(&Create->Vcb->Resource, TRUE);
        NTSTATUS status = HostFsOpenFcb(Create, Fcb, Information);
        ExReleaseResourceLite(&Create->Vcb->Resource);
        if (status != STATUS_SHARING_VIOLATION || attempt == 1) return status;
        if (FsRtlOplockBreakH(&Fcb->Header.Oplock, Create->Irp, 0, NULL, NULL, NULL) != STATUS_SUCCESS) return status;
    }
}

// An existing file's open is checked with the rights its disposition needs besides those
// asked; a create of a name that exists fails on the collision, not on access.
NTSTATUS HostFsCheckExistingAccess(HOSTFS_CREATE* Create, ino_t File, ino_t Parent) {
    if (Create->Disposition == FILE_CREATE) return STATUS_SUCCESS;
    ACCESS_MASK implied = Create->Disposition == FILE_SUPERSEDE                                    ? DELETE
                          : Create->Disposition == FILE_OVERWRITE || Create->Disposition == FILE_OVERWRITE_IF ? FILE_WRITE_DATA
                                                                                                           : 0;
    return HostFsCheckOpenAccess(Create->Vcb, Create->Irp, File, Parent, implied, &Create->Access);
}

NTSTATUS HostFsOpenExisting(HOSTFS_CREATE* Create, int ParentFd, const std::u16string& ParentPath,
                            const std::string& Host, struct stat Stat, HOSTFS_FCB** Existing) {
    int fd = HostFsOpenHost(ParentFd, Host, S_ISDIR(Stat.st_mode));
    if (fd < 0 || fstat(fd, &Stat) != 0) {
        NTSTATUS status = HostFsStatusOfErrno(errno);
        if (fd >= 0) close(fd);
        return status;
    }
    *Existing = HostFsReferenceFcb(Create->Vcb, fd, Stat, HostFsJoin(ParentPath, HostFsFromHost(Host)));
    return STATUS_SUCCESS;
}

// Finds (or makes) the file under the volume's resource; an existing file's FCB comes back
// referenced for the oplock check and its open.
NTSTATUS HostFsResolve(HOSTFS_CREATE* Create, HOSTFS_FCB** Existing, ULONG_PTR* Information) {
    std::vector<std::u16string> components;
    NTSTATUS status = HostFsSplitName(Create->Path, &components);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN target = (IoGetCurrentIrpStackLocation(Create->Irp)->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
    if (components.empty()) {
        if (target) return STATUS_INVALID_PARAMETER;
        int fd = openat(Create->Vcb->RootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) return HostFsStatusOfErrno(errno);
        status = HostFsCheckExistingAccess(Create, st.st_ino, 0);
        if (!NT_SUCCESS(status)) {
            close(fd);
            return status;
        }
        *Existing = HostFsReferenceFcb(Create->Vcb, fd, st, u"\\");
        return STATUS_SUCCESS;
    }
    int parentFd;
    std::u16string parentPath;
    HOSTFS_REPARSE_AT reparse;
    status = HostFsOpenParent(Create->Vcb, components, &parentFd, &parentPath, &reparse);
    if (status == STATUS_REPARSE) {
        SIZE_T remaining = 0;
        for (SIZE_T i = reparse.Index + 1; i < components.size(); i++) remaining += 1 + components[i].size();
        return HostFsReparse(Create->Vcb, Create->Irp, reparse.Stat, (USHORT)(remaining * sizeof(WCHAR)));
    }
    if (!NT_SUCCESS(status)) return status;
    std::string host;
    struct stat st;
    int error = HostFsLookup(parentFd, components.back(), &host, &st);
    if (target) {
        // The parent directory is opened; the name left in the file object is the leaf's.
        if (error && error != ENOENT) status = HostFsStatusOfErrno(error);
        if (NT_SUCCESS(status) && fstat(parentFd, &st) != 0) status = HostFsStatusOfErrno(errno);
        if (NT_SUCCESS(status)) status = HostFsCheckOpenAccess(Create->Vcb, Create->Irp, st.st_ino, 0, 0, &Create->Access);
        if (!NT_SUCCESS(status)) {
            close(parentFd);
            return status;
        }
        *Existing = HostFsReferenceFcb(Create->Vcb, parentFd, st, parentPath);
        *Information = error ? FILE_DOES_NOT_EXIST : FILE_EXISTS;
        return STATUS_SUCCESS;
    }
    struct stat parent;
    if (fstat(parentFd, &parent) != 0) error = errno;
    if (error == ENOENT) {
        if (Create->Disposition == FILE_OPEN || Create->Disposition == FILE_OVERWRITE) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            status = HostFsCheckCreateAccess(Create->Vcb, Create->Irp, parent.st_ino,
                                             (Create->Options & FILE_DIRECTORY_FILE) != 0, &Create->Access);
            if (NT_SUCCESS(status)) status = HostFsCreateNew(Create, parentFd, parentPath, components.back(), Information);
        }
    } else if (error) {
        status = HostFsStatusOfErrno(error);
    } else {
        status = HostFsCheckExistingAccess(Create, st.st_ino, parent.st_ino);
        if (NT_SUCCESS(status)) status = HostFsOpenExisting(Create, parentFd, parentPath, host, st, Existing);
    }
    close(parentFd);
    return status;
}

// The target directory's open takes the leaf as its file object's name, as Windows leaves it
// for the rename or link that follows.
VOID HostFsLeaveLeafName(PFILE_OBJECT FileObject) {
    std::u16string name((const char16_t*)FileObject->FileName.Buffer, FileObject->FileName.Length / sizeof(WCHAR));
    std::u16string leaf = HostFsLeafOf(name);
    SIZE_T skip = name.size() - leaf.size();
    if (!skip) return;
    memmove(FileObject->FileName.Buffer, FileObject->FileName.Buffer + skip, leaf.size() * sizeof(WCHAR));
    FileObject->FileName.Length = (USHORT)(leaf.size() * sizeof(WCHAR));
}

// An open of the volume itself (no name, nothing related): it names the VCB and serves only
// the volume's information.
BOOLEAN HostFsIsVolumeOpenRequest(PFILE_OBJECT FileObject, ULONG Options) {
    return !FileObject->RelatedFileObject && FileObject->FileName.Length == 0 && !(Options & FILE_OPEN_BY_FILE_ID);
}

NTSTATUS HostFsOpenVolume(HOSTFS_VCB* Vcb, const HOSTFS_CREATE& Create) {
    if (Create.Disposition != FILE_OPEN && Create.Disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
    if (Create.Options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    auto ccb = new HOSTFS_CCB();
    ccb->NodeTypeCode = HOSTFS_NTC_CCB;
    ccb->Access = Create.Access;
    Create.FileObject->FsContext = Vcb;
    Create.FileObject->FsContext2 = ccb;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HostFsCommonCreate(HOSTFS_VCB* Vcb, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_CREATE create = {};
    create.Vcb = Vcb;
    create.Irp = Irp;
    create.FileObject = stack->FileObject;
    create.Access = stack->Parameters.Create.SecurityContext->DesiredAccess;
    create.Share = stack->Parameters.Create.ShareAccess;
    create.Disposition = stack->Parameters.Create.Options >> 24;
    create.Options = stack->Parameters.Create.Options & FILE_VALID_OPTION_FLAGS;
    create.Attributes = stack->Parameters.Create.FileAttributes;
    NTSTATUS status = HostFsCheckParameters(create);
    if (NT_SUCCESS(status) && HostFsIsVolumeOpenRequest(create.FileObject, create.Options)) {
        status = HostFsOpenVolume(Vcb, create);
        return HostFsComplete(Irp, status, NT_SUCCESS(status) ? FILE_OPENED : 0);
    }
    if (NT_SUCCESS(status)) status = HostFsCreatePath(Vcb, create.FileObject, create.Options, &create.Path);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);

    HOSTFS_FCB* existing = NULL;
    ULONG_PTR information = 0;
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    status = HostFsResolve(&create, &existing, &information);
    ExReleaseResourceLite(&Vcb->Resource);
    if (status == STATUS_REPARSE) return HostFsComplete(Irp, status, Irp->IoStatus.Information);
    if (!NT_SUCCESS(status) || !existing) return HostFsComplete(Irp, status, information);

    if (stack->Flags & SL_OPEN_TARGET_DIRECTORY) {
        ExAcquireResourceExclusiveLite(&existing->Resource, TRUE);
        status = IoCheckShareAccess(create.Access, create.Share, create.FileObject, &existing->ShareAccess, TRUE);
        if (NT_SUCCESS(status)) HostFsAttachOpen(&create, existing);
        ExReleaseResourceLite(&existing->Resource);
        if (!NT_SUCCESS(status)) {
            HostFsDereferenceFcb(existing);
            return HostFsComplete(Irp, status);
        }
        HostFsLeaveLeafName(create.FileObject);
        return HostFsComplete(Irp, STATUS_SUCCESS, information);
    }
    // A create that asked not to wait goes on while the break it started is in progress, and
    // says so.
    NTSTATUS oplockStatus = FsRtlCheckOplock(&existing->Header.Oplock, Irp, NULL, NULL, NULL);
    status = NT_SUCCESS(oplockStatus) ? HostFsOpenExistingFcb(&create, existing, &information) : oplockStatus;
    if (status == STATUS_REPARSE) {
        HostFsDereferenceFcb(existing);
        return HostFsComplete(Irp, status, Irp->IoStatus.Information);
    }
    if (!NT_SUCCESS(status)) {
        HostFsDereferenceFcb(existing);
        return HostFsComplete(Irp, status);
    }
    return HostFsComplete(Irp, oplockStatus == STATUS_OPLOCK_BREAK_IN_PROGRESS ? oplockStatus : status, information);
}
