// The volume's FCBs, one per host file (device and inode), so every open of a file, by any
// of its names, shares one share access, lock list and oplock. The table lock guards the
// table and the reference counts only; it is never held across host I/O.
#include "hostfsp.h"

#include <unistd.h>

namespace {

// Finds or builds the shared FCB of a host file and frees it when its last reference goes. A
// lookup by device and inode either adds a reference or wraps the caller's descriptor in an FCB,
// which owns it from then on. The image checks use the FCB's section pointers, and the search for
// open children compares the names held in the table. Lock requests finish with the status already
// set in their IRP.
NTSTATUS HostFsCompleteLockIrp(PVOID Context, PIRP Irp) { return HostFsComplete(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information); }

HOSTFS_FCB* HostFsNewFcb(HOSTFS_VCB* Vcb, int Fd, const struct stat& Stat, const std::u16string& Name) {
    auto fcb = new HOSTFS_FCB();
    fcb->Header.NodeTypeCode = HOSTFS_NTC_FCB;
    fcb->Header.NodeByteSize = sizeof(HOSTFS_FCB);
    fcb->Header.Resource = &fcb->Resource;
    ExInitializeFastMutex(&fcb->HeaderMutex);
    FsRtlSetupAdvancedHeader(&fcb->Header, &fcb->HeaderMutex);
    ExInitializeResourceLite(&fcb->Resource);
    FsRtlInitializeOplock(&fcb->Header.Oplock);
    FsRtlInitializeFileLock(&fcb->FileLock, HostFsCompleteLockIrp, NULL);
    fcb->Vcb = Vcb;
    fcb->Key = {Stat.st_dev, Stat.st_ino};
    fcb->Fd = Fd;
    fcb->Directory = S_ISDIR(Stat.st_mode);
    fcb->Name = Name;
    fcb->References = 1;
    return fcb;
}

// Called once the FCB has left the table with no references. The descriptor outlives the sections
// and packages torn down before it.
VOID HostFsFreeFcb(HOSTFS_FCB* Fcb) {
    MmForceSectionClosed(&Fcb->SectionObjects, FALSE);
    FsRtlUninitializeFileLock(&Fcb->FileLock);
    FsRtlUninitializeOplock(&Fcb->Header.Oplock);
    FsRtlTeardownPerStreamContexts(&Fcb->Header);
    ExDeleteResourceLite(&Fcb->Resource);
    close(Fcb->Fd);
    delete Fcb;
}

BOOLEAN HostFsIsBelow(const std::u16string& Path, const std::u16string& Directory) {
    // The closing backslash keeps siblings apart: \ab is not below \a, as the prefix is \a\. A
    // directory is not below itself.
    std::u16string prefix = Directory == u"\\" ? Directory : Directory + u"\\";
    return Path.size() > prefix.size() && HostFsEqualNames(Path.substr(0, prefix.size()), prefix);
}

}  // namespace

HOSTFS_FCB* HostFsReferenceFcb(HOSTFS_VCB* Vcb, int Fd, const struct stat& Stat, const std::u16string& Name) {
    std::pair<dev_t, ino_t> key = {Stat.st_dev, Stat.st_ino};
    {
        std::lock_guard<std::mutex> guard(Vcb->TableLock);
        auto found = Vcb->Fcbs.find(key);
        if (found != Vcb->Fcbs.end()) {
            // The FCB keeps its own descriptor and name; the ones passed in are not used.
            found->second->References++;
            close(Fd);
            return found->second;
        }
    }
    HOSTFS_FCB* fcb = HostFsNewFcb(Vcb, Fd, Stat, Name);
    std::lock_guard<std::mutex> guard(Vcb->TableLock);
    Vcb->Fcbs[key] = fcb;
    return fcb;
}

NTSTATUS HostFsCheckImageWrite(HOSTFS_FCB* Fcb) {
    return MmFlushImageSection(&Fcb->SectionObjects, MmFlushForWrite) ? STATUS_SUCCESS : STATUS_SHARING_VIOLATION;
}

NTSTATUS HostFsCheckImageDelete(HOSTFS_FCB* Fcb) {
    return MmFlushImageSection(&Fcb->SectionObjects, MmFlushForDelete) ? STATUS_SUCCESS : STATUS_CANNOT_DELETE;
}

VOID HostFsDereferenceFcb(HOSTFS_FCB* Fcb) {
    HOSTFS_VCB* vcb = Fcb->Vcb;
    {
        std::lock_guard<std::mutex> guard(vcb->TableLock);
        // Count and erase share one hold of the lock, so no lookup can revive an FCB that reached
        // zero.
        if (--Fcb->References) return;
        vcb->Fcbs.erase(Fcb->Key);
    }
    HostFsFreeFcb(Fcb);
}

BOOLEAN HostFsHasOpenChildren(HOSTFS_VCB* Vcb, const std::u16string& Directory) {
    std::lock_guard<std::mutex> guard(Vcb->TableLock);
    for (const auto& [key, fcb] : Vcb->Fcbs) {
        if (HostFsIsBelow(fcb->Name, Directory)) return TRUE;
    }
    return FALSE;
}

VOID HostFsNotify(HOSTFS_VCB* Vcb, const std::u16string& Path, ULONG Filter, ULONG Action) {
    STRING name;
    name.Buffer = (PCHAR)Path.data();
    name.Length = name.MaximumLength = (USHORT)(Path.size() * sizeof(WCHAR));
    // Byte offset of the last component: in \dir\f the last backslash is at 4, giving (4 + 1) * 2
    // = 10.
    USHORT offset = (USHORT)((Path.rfind(u'\\') + 1) * sizeof(WCHAR));
    FsRtlNotifyFullReportChange(Vcb->NotifySync, &Vcb->NotifyList, &name, offset, NULL, NULL, Filter, Action, NULL);
}
