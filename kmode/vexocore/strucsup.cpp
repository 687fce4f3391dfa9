// Allocation of the core's records from their lookaside lists, the sizing of those lists by
// the system's memory size, and the name helpers used on links, paths and registry values.
#include <storlib.h>

#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_STRUCSUP

FS_SYSTEM_SIZING FsQuerySystemSizing() {
    switch (MmQuerySystemSize()) {
    case MmSmallSystem:
        return {4, 16};
    case MmMediumSystem:
        return {8, 64};
    default:
        return {16, 256};
    }
}

PCCB FsAllocateCcb() {
    PCCB ccb = (PCCB)ExAllocateFromNPagedLookasideList(&FsCcbLookasideList);
    if (ccb == NULL) return NULL;
    RtlZeroMemory(ccb, sizeof(CCB));
    ccb->NodeTypeCode = VEXO_NTC_CCB;
    ccb->NodeByteSize = sizeof(CCB);
    return ccb;
}

VOID FsFreeCcb(PCCB Ccb) {
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    ExFreeToNPagedLookasideList(&FsCcbLookasideList, Ccb);
}

PFCB FsAllocateFcb() {
    PFCB fcb = (PFCB)ExAllocateFromPagedLookasideList(&FsFcbLookasideList);
    if (fcb == NULL) return NULL;
    PNONPAGED_FCB nonPaged = (PNONPAGED_FCB)ExAllocateFromNPagedLookasideList(&FsNonPagedFcbLookasideList);
    if (nonPaged == NULL) {
        ExFreeToPagedLookasideList(&FsFcbLookasideList, fcb);
        return NULL;
    }
    RtlZeroMemory(fcb, sizeof(FCB));
    RtlZeroMemory(nonPaged, sizeof(NONPAGED_FCB));
    // The creator sets the node type (file, directory or root) and the rest of the header.
    fcb->Header.NodeByteSize = sizeof(FCB);
    fcb->NonPaged = nonPaged;
    return fcb;
}

VOID FsFreeFcb(PFCB Fcb) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    ExFreeToNPagedLookasideList(&FsNonPagedFcbLookasideList, Fcb->NonPaged);
    ExFreeToPagedLookasideList(&FsFcbLookasideList, Fcb);
}

PLINK_OBJECT FsAllocateLink() {
    PLINK_OBJECT link = (PLINK_OBJECT)ExAllocateFromPagedLookasideList(&FsLinkLookasideList);
    if (link == NULL) return NULL;
    RtlZeroMemory(link, sizeof(LINK_OBJECT));
    link->NodeTypeCode = VEXO_NTC_LINK_OBJECT;
    link->NodeByteSize = sizeof(LINK_OBJECT);
    return link;
}

VOID FsFreeLink(PLINK_OBJECT Link) {
    FsVerifyNodeType(Link, VEXO_NTC_LINK_OBJECT);
    ExFreeToPagedLookasideList(&FsLinkLookasideList, Link);
}

NTSTATUS FsCopyCountedString(PCUNICODE_STRING Source, BOOLEAN NulTerminate, PUNICODE_STRING Destination) {
    return DuplicateUnicodeString(NulTerminate, PagedPool, VEXO_POOL_TAG, Source, Destination);
}

NTSTATUS FsBuildFullName(PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PUNICODE_STRING FullName) {
    RtlZeroMemory(FullName, sizeof(*FullName));
    // The root's full name is its name as given.
    if (ParentLink == NULL) return FsCopyCountedString(Name, TRUE, FullName);

    // A backslash between the parent and the name, unless the parent is the root (its name
    // already ends in one) or the name is a stream's (it begins with a colon).
    PCUNICODE_STRING parent = &ParentLink->FullName;
    BOOLEAN isStream = Name->Length != 0 && Name->Buffer[0] == u':';
    ULONG separator = (ParentLink->ParentLink != NULL && !isStream) ? sizeof(WCHAR) : 0;
    ULONG length = (ULONG)parent->Length + separator + Name->Length;
    if (length + sizeof(WCHAR) > FS_MAX_FULL_NAME_BYTES) return STATUS_DATA_OVERRUN;

    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), VEXO_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    PUCHAR cursor = (PUCHAR)buffer;
    RtlCopyMemory(cursor, parent->Buffer, parent->Length);
    cursor += parent->Length;
    if (separator != 0) {
        *(PWCHAR)cursor = u'\\';
        cursor += separator;
    }
    RtlCopyMemory(cursor, Name->Buffer, Name->Length);
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;

    FullName->Buffer = buffer;
    FullName->Length = (USHORT)length;
    FullName->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

VOID FreeCountedStringBuffer(PUNICODE_STRING String) {
    if (String->Buffer != NULL) ExFreePool(String->Buffer);
    RtlZeroMemory(String, sizeof(*String));
}

VOID DelayedCloseDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    IoQueueWorkItem(FsData.DelayedCloseWorkItem, DelayedCloseWorkItem, DelayedWorkQueue, NULL);
}
