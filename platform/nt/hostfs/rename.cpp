// FileRenameInformation and FileLinkInformation: a new name for the file in the same or
// another directory of the volume, replacing an existing file only when asked, never an
// open one or a directory. Both run under the volume's resource, so the two names and the
// FCB's name change together.
#include "hostfsp.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One request as HostFsChangeName sees it. Link adds a name and keeps the old one; otherwise the
// name moves.
struct HOSTFS_NAME_CHANGE {
    HOSTFS_FCB* Fcb;
    BOOLEAN Link;
    BOOLEAN Replace;
    std::u16string Target;  // full path of the new name
};

// The new name: the target directory's open (its file object names the leaf), an absolute
// name, or a name in the file's own directory.
NTSTATUS HostFsTargetPath(PIRP Irp, HOSTFS_FCB* Fcb, std::u16string* Target) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.SetFile.Length;
    auto record = (PFILE_RENAME_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    const ULONG fixed = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName);
    // The length is compared with the fixed part first, as the subtraction would wrap on a shorter
    // buffer. If the fixed part is 20 bytes, a length of 28 allows a name of up to 8 bytes, four
    // characters; an odd byte count is refused.
    if (!record || length < fixed || record->FileNameLength > length - fixed || record->FileNameLength % 2) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name((const char16_t*)record->FileName, record->FileNameLength / sizeof(WCHAR));
    PFILE_OBJECT targetObject = stack->Parameters.SetFile.FileObject;
    if (targetObject) {
        HOSTFS_FCB* directory;
        HOSTFS_CCB* ccb;
        if (!NT_SUCCESS(HostFsDecodeFileObject(targetObject, &directory, &ccb)) || !directory->Directory) {
            return STATUS_INVALID_PARAMETER;
        }
        if (directory->Vcb != Fcb->Vcb) return STATUS_NOT_SAME_DEVICE;
        // Here the leaf comes from the target's file object, and the name in the record is not
        // used.
        std::u16string leaf((const char16_t*)targetObject->FileName.Buffer, targetObject->FileName.Length / sizeof(WCHAR));
        *Target = HostFsJoin(directory->Name, leaf);
        return STATUS_SUCCESS;
    }
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (name[0] == u'\\') {
        *Target = name;
        return STATUS_SUCCESS;
    }
    // A relative name may only be a leaf; going to another directory takes an absolute name or a
    // target directory.
    if (name.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
    *Target = HostFsJoin(HostFsParentOf(Fcb->Name), name);
    return STATUS_SUCCESS;
}

// Owns ParentFd and closes it on every way out of HostFsChangeName. It must not be copied, or the
// descriptor would be closed twice.
struct HOSTFS_HOST_NAME {
    int ParentFd = -1;
    std::u16string ParentPath;
    std::u16string Leaf;
    std::string Host;  // the existing entry's host name, else the leaf's
    BOOLEAN Exists = FALSE;
    struct stat Stat = {};
    ~HOSTFS_HOST_NAME() {
        if (ParentFd >= 0) close(ParentFd);
    }
};

// Resolves a full path to an open parent and the entry in it. A missing leaf is no error: Exists
// stays FALSE and Host holds the spelling to create. The root has no leaf and is refused.
NTSTATUS HostFsFindName(HOSTFS_VCB* Vcb, const std::u16string& Path, HOSTFS_HOST_NAME* Name) {
    std::vector<std::u16string> components;
    NTSTATUS status = HostFsSplitName(Path, &components);
    if (!NT_SUCCESS(status)) return status;
    if (components.empty()) return STATUS_ACCESS_DENIED;
    status = HostFsOpenParent(Vcb, components, &Name->ParentFd, &Name->ParentPath);
    if (!NT_SUCCESS(status)) return status;
    Name->Leaf = components.back();
    int error = HostFsLookup(Name->ParentFd, Name->Leaf, &Name->Host, &Name->Stat);
    if (error && error != ENOENT) return HostFsStatusOfErrno(error);
    Name->Exists = error == 0;
    if (!Name->Exists) Name->Host = HostFsToHost(Name->Leaf);
    return STATUS_SUCCESS;
}

// The table is keyed by device and inode, so a file opened through another of its hard links
// counts as open too.
BOOLEAN HostFsIsOpen(HOSTFS_VCB* Vcb, const struct stat& Stat) {
    std::lock_guard<std::mutex> guard(Vcb->TableLock);
    return Vcb->Fcbs.count({Stat.st_dev, Stat.st_ino}) != 0;
}

// Whether an existing target may go: only when asked, and never a directory, an open file
// or a read-only one.
NTSTATUS HostFsCheckReplace(const HOSTFS_NAME_CHANGE& Change, const HOSTFS_HOST_NAME& Target) {
    if (!Change.Replace) return STATUS_OBJECT_NAME_COLLISION;
    if (S_ISDIR(Target.Stat.st_mode)) return STATUS_ACCESS_DENIED;
    if (HostFsIsOpen(Change.Fcb->Vcb, Target.Stat)) return STATUS_ACCESS_DENIED;
    if (HostFsReadSide(Change.Fcb->Vcb, Target.Stat).Attributes & FILE_ATTRIBUTE_READONLY) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// Watchers get an old/new pair only if the parent stays the same, ignoring case. A move from \a\x
// to \b\x is a removal in \a and an addition in \b.
VOID HostFsReportNameChange(const HOSTFS_NAME_CHANGE& Change, const std::u16string& Old, const std::u16string& New) {
    HOSTFS_VCB* vcb = Change.Fcb->Vcb;
    ULONG filter = Change.Fcb->Directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    if (Change.Link) {
        HostFsNotify(vcb, New, filter, FILE_ACTION_ADDED);
    } else if (HostFsEqualNames(HostFsParentOf(Old), HostFsParentOf(New))) {
        HostFsNotify(vcb, Old, filter, FILE_ACTION_RENAMED_OLD_NAME);
        HostFsNotify(vcb, New, filter, FILE_ACTION_RENAMED_NEW_NAME);
    } else {
        HostFsNotify(vcb, Old, filter, FILE_ACTION_REMOVED);
        HostFsNotify(vcb, New, filter, FILE_ACTION_ADDED);
    }
}

// The caller holds the volume's and the FCB's resources exclusively. Refusals come first, then the
// host call, and only after it succeeds are the FCB's name and the side records changed, so a
// refused request leaves both as they were.
NTSTATUS HostFsChangeName(const HOSTFS_NAME_CHANGE& Change) {
    HOSTFS_FCB* fcb = Change.Fcb;
    if (fcb->Name == u"\\") return STATUS_INVALID_PARAMETER;
    if (Change.Link && fcb->Directory) return STATUS_FILE_IS_A_DIRECTORY;
    // Only this FCB's name is rewritten below; files open beneath the directory would keep paths
    // that no longer exist.
    if (!Change.Link && fcb->Directory && HostFsHasOpenChildren(fcb->Vcb, fcb->Name)) return STATUS_ACCESS_DENIED;
    HOSTFS_HOST_NAME source, target;
    NTSTATUS status = HostFsFindName(fcb->Vcb, fcb->Name, &source);
    // The host may have removed the file or put another under its name, so the entry found must
    // still have this FCB's inode.
    if (NT_SUCCESS(status) && (!source.Exists || source.Stat.st_ino != fcb->Key.second)) status = STATUS_FILE_DELETED;
    if (NT_SUCCESS(status)) status = HostFsFindName(fcb->Vcb, Change.Target, &target);
    if (!NT_SUCCESS(status)) return status;
    // A directory cannot move below itself.
    std::u16string newPath = HostFsJoin(target.ParentPath, target.Leaf);
    if (fcb->Directory && HostFsEqualNames(newPath.substr(0, fcb->Name.size() + 1), fcb->Name + u"\\")) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN sameFile = target.Exists && target.Stat.st_ino == fcb->Key.second && target.Stat.st_dev == fcb->Key.first;
    BOOLEAN dropTarget = FALSE;
    if (target.Exists && (!sameFile || Change.Link)) {
        status = HostFsCheckReplace(Change, target);
        if (!NT_SUCCESS(status)) return status;
        // With one link left, replacing this name frees the inode. With two, the file lives on
        // under its other name and keeps its side records.
        dropTarget = target.Stat.st_nlink == 1;
    }
    // A case-only rename of the same entry lands on the new spelling.
    std::string hostTarget = sameFile ? HostFsToHost(target.Leaf) : target.Host;
    int result;
    if (Change.Link) {
        // linkat does not replace an existing name, so the old entry has to go first.
        if (target.Exists) unlinkat(target.ParentFd, target.Host.c_str(), 0);
        result = linkat(source.ParentFd, source.Host.c_str(), target.ParentFd, hostTarget.c_str(), 0);
    } else {
        // If the lookup found no target, RENAME_NOREPLACE makes the call fail when the host has
        // created one since, instead of overwriting it unasked.
        result = renameat2(source.ParentFd, source.Host.c_str(), target.ParentFd, hostTarget.c_str(),
                           target.Exists ? 0 : RENAME_NOREPLACE);
    }
    if (result != 0) return HostFsStatusOfErrno(errno);
    if (dropTarget) HostFsDropSide(fcb->Vcb, target.Stat.st_ino);
    std::u16string old = fcb->Name;
    std::u16string renamed = HostFsJoin(target.ParentPath, target.Leaf);
    if (!Change.Link) fcb->Name = renamed;
    HostFsReportNameChange(Change, old, renamed);
    return STATUS_SUCCESS;
}

}  // namespace

// The oplock is checked before any resource is taken, as the wait may depend on the holder's
// writes, which need the FCB's resource.
NTSTATUS HostFsSetName(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    HOSTFS_CCB* ccb;
    NTSTATUS status = HostFsDecodeFileObject(stack->FileObject, &fcb, &ccb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    HOSTFS_NAME_CHANGE change = {fcb, stack->Parameters.SetFile.FileInformationClass == FileLinkInformation, FALSE, {}};
    auto record = (PFILE_RENAME_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    // Either place may ask for replacement. The record is tested for null because HostFsTargetPath
    // refuses a missing one only afterwards.
    change.Replace = stack->Parameters.SetFile.ReplaceIfExists || (record && record->ReplaceIfExists);
    status = HostFsTargetPath(Irp, fcb, &change.Target);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    status = FsRtlCheckOplock(&fcb->Header.Oplock, Irp, NULL, NULL, NULL);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    // Volume first, then file: code that takes both must keep this order, or two threads could
    // each wait for the other.
    ExAcquireResourceExclusiveLite(&fcb->Vcb->Resource, TRUE);
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    status = HostFsChangeName(change);
    ExReleaseResourceLite(&fcb->Resource);
    ExReleaseResourceLite(&fcb->Vcb->Resource);
    return HostFsComplete(Irp, status);
}
