// Generic tables over splay trees: the node found last is splayed to the root, so names
// looked up again soon are found near the top; nodes are relinked, never copied.
#include "rtlp.h"

namespace {

// Keeps unique elements in a splay tree ordered by CompareRoutine, with a second list in insertion
// order. Insertion, lookup and deletion start with Find, which relinks nothing; its caller then
// splays or unlinks and must store the returned root in TableRoot, since the old root may no
// longer be on top. Enumeration walks in key order and leaves the shape of the tree alone.
typedef RTL_GENERIC_TABLE_NODE_HEADER* NODE;

NODE NodeOf(PRTL_SPLAY_LINKS Links) { return CONTAINING_RECORD(Links, RTL_GENERIC_TABLE_NODE_HEADER, Links); }

PVOID ElementOf(NODE Node) { return (PUCHAR)Node + RTL_GENERIC_NODE_HEADER_SIZE; }

// The node equal to Buffer (Side GenericEqual), else the node under which it belongs and the
// side; NULL for an empty table.
NODE Find(PRTL_GENERIC_TABLE Table, PVOID Buffer, RTL_GENERIC_COMPARE_RESULTS* Side) {
    PRTL_SPLAY_LINKS links = Table->TableRoot;
    while (links) {
        NODE node = NodeOf(links);
        *Side = Table->CompareRoutine(Table, Buffer, ElementOf(node));
        // Equality also yields NULL, so one exit serves both a hit and a missing child; *Side
        // tells them apart.
        PRTL_SPLAY_LINKS next = *Side == GenericLessThan      ? links->LeftChild
                                : *Side == GenericGreaterThan ? links->RightChild
                                                              : NULL;
        if (!next) return node;
        links = next;
    }
    return NULL;
}

// Links must not be NULL.
PRTL_SPLAY_LINKS Leftmost(PRTL_SPLAY_LINKS Links) {
    while (Links->LeftChild) Links = Links->LeftChild;
    return Links;
}

// The next node in order, walking up without splaying.
PRTL_SPLAY_LINKS Successor(PRTL_SPLAY_LINKS Links) {
    if (Links->RightChild) return Leftmost(Links->RightChild);
    while (!RtlIsRoot(Links) && RtlIsRightChild(Links)) Links = RtlParent(Links);
    // A root's Parent points to itself, so the root test must come before RtlParent. Ending at the
    // root here means no larger element exists.
    return RtlIsRoot(Links) ? NULL : RtlParent(Links);
}

}  // namespace

VOID RtlInitializeGenericTable(PRTL_GENERIC_TABLE Table, PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine,
                               PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine, PRTL_GENERIC_FREE_ROUTINE FreeRoutine,
                               PVOID TableContext) {
    Table->TableRoot = NULL;
    InitializeListHead(&Table->InsertOrderList);
    Table->NumberGenericTableElements = 0;
    Table->CompareRoutine = CompareRoutine;
    Table->AllocateRoutine = AllocateRoutine;
    Table->FreeRoutine = FreeRoutine;
    Table->TableContext = TableContext;
}

PVOID RtlInsertElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer, CLONG BufferSize, PBOOLEAN NewElement) {
    RTL_GENERIC_COMPARE_RESULTS side = GenericEqual;
    NODE parent = Find(Table, Buffer, &side);
    if (NewElement) *NewElement = FALSE;
    if (parent && side == GenericEqual) {
        Table->TableRoot = RtlSplay(&parent->Links);
        return ElementOf(parent);
    }
    NODE node = (NODE)Table->AllocateRoutine(Table, (CLONG)(RTL_GENERIC_NODE_HEADER_SIZE + BufferSize));
    if (!node) return NULL;
    RtlInitializeSplayLinks(&node->Links);
    RtlCopyMemory(ElementOf(node), Buffer, BufferSize);
    if (!parent) {
        // RtlInitializeSplayLinks has made the node its own parent, which is what marks it as a
        // root.
        Table->TableRoot = &node->Links;
    } else if (side == GenericLessThan) {
        RtlInsertAsLeftChild(&parent->Links, &node->Links);
    } else {
        RtlInsertAsRightChild(&parent->Links, &node->Links);
    }
    InsertTailList(&Table->InsertOrderList, &node->ListEntry);
    Table->NumberGenericTableElements++;
    Table->TableRoot = RtlSplay(&node->Links);
    if (NewElement) *NewElement = TRUE;
    return ElementOf(node);
}

PVOID RtlLookupElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer) {
    RTL_GENERIC_COMPARE_RESULTS side = GenericEqual;
    NODE node = Find(Table, Buffer, &side);
    if (!node) return NULL;
    // A miss splays too: the last node visited comes to the root. Even a failed lookup therefore
    // relinks the tree, and callers sharing a table must treat lookups as writes.
    Table->TableRoot = RtlSplay(&node->Links);
    return side == GenericEqual ? ElementOf(node) : NULL;
}

BOOLEAN RtlDeleteElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer) {
    RTL_GENERIC_COMPARE_RESULTS side = GenericEqual;
    NODE node = Find(Table, Buffer, &side);
    if (!node || side != GenericEqual) return FALSE;
    Table->TableRoot = RtlDelete(&node->Links);
    // The node must leave both the tree and the list before it is freed.
    RemoveEntryList(&node->ListEntry);
    Table->NumberGenericTableElements--;
    Table->FreeRoutine(Table, node);
    return TRUE;
}

ULONG RtlNumberGenericTableElements(PRTL_GENERIC_TABLE Table) { return Table->NumberGenericTableElements; }

BOOLEAN RtlIsGenericTableEmpty(PRTL_GENERIC_TABLE Table) { return Table->TableRoot == NULL; }

PVOID RtlEnumerateGenericTableWithoutSplaying(PRTL_GENERIC_TABLE Table, PVOID* RestartKey) {
    if (!Table->TableRoot) return NULL;
    // The key is a node, not a position in the tree, so splaying between calls does not disturb
    // the order; that node must still be in the table.
    PRTL_SPLAY_LINKS next = *RestartKey ? Successor(&((NODE)*RestartKey)->Links) : Leftmost(Table->TableRoot);
    // At the end the key stays on the last element, so another call returns NULL again and does
    // not start over.
    if (!next) return NULL;
    *RestartKey = NodeOf(next);
    return ElementOf(NodeOf(next));
}
