// Flushing and purging the cached data of a directory's whole subtree, for a volume that is
// locked, invalidated, or found to be another volume at verify; the volume's delayed closes
// are closed first, and the volume's blocks go last (written back first when flushing). And
// the purge of a whole volume.
#include "vexoprocs.h"

namespace {

BOOLEAN HasSection(PFCB Fcb) {
    return Fcb->SectionObjectPointers.DataSectionObject != NULL || Fcb->SectionObjectPointers.ImageSectionObject != NULL;
}

VOID FlushAndPurge(PFCB Fcb, BOOLEAN Images, BOOLEAN Flush) {
    PSECTION_OBJECT_POINTERS sections = &Fcb->SectionObjectPointers;
    if (Flush) {
        IO_STATUS_BLOCK ioStatus;
        CcFlushCache(sections, NULL, 0, &ioStatus);
    }
    if (Images) MmFlushImageSection(sections, MmFlushForWrite);
    CcPurgeCacheSection(sections, NULL, 0, FALSE);
}

}  // namespace

VOID FsFlushAndPurgeSubtree(PIRP_CONTEXT IrpContext, PFCB Root, BOOLEAN Images, BOOLEAN Flush) {
    FsFspClose(Root->Vcb);  // files waiting to be closed keep no section of their own
    for (PLIST_ENTRY entry = Root->LinkList.Flink; entry != &Root->LinkList; entry = entry->Flink) {
        PLINK_OBJECT top = CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks);
        for (PLINK_OBJECT link = top; link != NULL; link = FsGetNextChildLink(link, top)) {
            if (HasSection(link->Fcb)) FlushAndPurge(link->Fcb, Images, Flush);
        }
    }
    FsBlockCacheFlushVolume(Root->Vcb, Flush);
}

VOID FsPurgeVolume(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, FS_PURGE_MODE Mode) {
    if (Mode == FsPurgeAfterFlush) {
        FsFlushVolume(IrpContext, Vcb);
        FsCallLowerDriverAndWait(IrpContext, Irp, Vcb->StorageDevice);
    }
    CcPurgeCacheSection(&Vcb->SectionObjectPointers, NULL, 0, FALSE);
    // The extra open keeps the volume while the purge closes its files.
    Vcb->OpenFileCount++;
    if (Vcb->RootDcb != NULL) FsFlushAndPurgeSubtree(IrpContext, Vcb->RootDcb, TRUE, TRUE);
    Vcb->OpenFileCount--;
}
