// Each directory's children in memory, in a splay tree keyed by name: opens, listings,
// renames and change notices find a cached child without asking the serving process. The
// tree is changed and searched under the volume's resource; a look-up that hits splays, so
// its callers hold the volume or the directory exclusively.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_NAMETREE

namespace {

PLINK_OBJECT LinkOf(PRTL_SPLAY_LINKS Links) { return CONTAINING_RECORD(Links, LINK_OBJECT, NameTreeLinks); }

// The tree's order: case-insensitive first, so that the spellings of one name lie together,
// then case-sensitive among those.
LONG CompareNames(PCUNICODE_STRING NodeName, PCUNICODE_STRING Name) {
    LONG result = RtlCompareUnicodeString(NodeName, Name, TRUE);
    return result != 0 ? result : RtlCompareUnicodeString(NodeName, Name, FALSE);
}

// Places Link at an empty child by the order. Answers the node that already has Link's
// exact name instead, leaving Link out.
PLINK_OBJECT PlaceLink(PLINK_OBJECT Directory, PLINK_OBJECT Link) {
    RtlInitializeSplayLinks(&Link->NameTreeLinks);
    if (Directory->ChildNameTree == NULL) {
        Directory->ChildNameTree = &Link->NameTreeLinks;
        return NULL;
    }
    PRTL_SPLAY_LINKS node = Directory->ChildNameTree;
    for (;;) {
        LONG result = CompareNames(&LinkOf(node)->LastComponent, &Link->LastComponent);
        if (result == 0) return LinkOf(node);
        if (result > 0) {
            if (RtlLeftChild(node) == NULL) {
                RtlInsertAsLeftChild(node, &Link->NameTreeLinks);
                return NULL;
            }
            node = RtlLeftChild(node);
        } else {
            if (RtlRightChild(node) == NULL) {
                RtlInsertAsRightChild(node, &Link->NameTreeLinks);
                return NULL;
            }
            node = RtlRightChild(node);
        }
    }
}

}  // namespace

PLINK_OBJECT FsFindChildByName(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name,
                               BOOLEAN CaseSensitive) {
    PLINK_OBJECT candidate = NULL;
    PRTL_SPLAY_LINKS node = DirectoryLink->ChildNameTree;
    while (node != NULL) {
        PLINK_OBJECT link = LinkOf(node);
        LONG result = RtlCompareUnicodeString(&link->LastComponent, Name, TRUE);
        if (result == 0) {
            if (!CaseSensitive && candidate == NULL) candidate = link;
            result = RtlCompareUnicodeString(&link->LastComponent, Name, FALSE);
        }
        if (result == 0) {
            DirectoryLink->ChildNameTree = RtlSplay(node);
            return link;
        }
        node = result > 0 ? RtlLeftChild(node) : RtlRightChild(node);
    }
    return candidate;
}

VOID FsInsertNameLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PLINK_OBJECT Link) {
    for (;;) {
        PLINK_OBJECT existing = PlaceLink(DirectoryLink, Link);
        if (existing == NULL) break;
        // Two good records under one exact name: the tree no longer matches the volume.
        if (existing->Fcb->FcbCondition == FcbGood) FsBugCheck(existing, Link, DirectoryLink);
        // A stale record gives its name up to the new one.
        FsMarkFcbCondition(IrpContext, existing->Fcb, FcbBad, TRUE);
        FsRemoveAllNameLinks(IrpContext, existing->Fcb);
    }
    Link->Flags |= LINK_FLAG_IN_USE;
}

VOID FsRemoveNameLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link) {
    if (!(Link->Flags & LINK_FLAG_IN_USE)) return;
    Link->ParentLink->ChildNameTree = RtlDelete(&Link->NameTreeLinks);
    Link->Flags &= ~LINK_FLAG_IN_USE;
}

VOID FsRemoveAllNameLinks(PIRP_CONTEXT IrpContext, PFCB Fcb) {
    for (PLIST_ENTRY entry = Fcb->LinkList.Flink; entry != &Fcb->LinkList; entry = entry->Flink) {
        FsRemoveNameLink(IrpContext, CONTAINING_RECORD(entry, LINK_OBJECT, FcbLinks));
    }
}
