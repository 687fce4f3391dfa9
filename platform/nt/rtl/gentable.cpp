// Generic tables as AVL trees: nodes never move once inserted (callers keep element
// pointers), so deletion relinks nodes instead of copying elements.
#include "rtlp.h"

namespace {

// Keeps caller-supplied elements in a height-balanced binary search tree ordered by the table's
// CompareRoutine. Find does every descent by key; insertion hangs a new node at the place it
// reports, deletion unlinks the node it returns, and both then run Rebalance upward from the
// lowest changed place. The links must be complete before that walk, since it follows Parent to
// the root and reads child heights. Enumeration follows the same links and keeps its position only
// in the caller's RestartKey.
typedef PRTL_BALANCED_LINKS NODE;

// The element sits behind the header in the same allocation, so freeing takes the node address,
// not this one.
PVOID ElementOf(NODE Node) { return (PUCHAR)Node + RTL_AVL_NODE_HEADER_SIZE; }

// Balance holds the height of the subtree, not a left-right difference: a leaf is 1 and an absent
// child 0.
CHAR HeightOf(NODE Node) { return Node ? Node->Balance : 0; }

VOID UpdateHeight(NODE Node) {
    CHAR left = HeightOf(Node->LeftChild), right = HeightOf(Node->RightChild);
    Node->Balance = (CHAR)((left > right ? left : right) + 1);
}

// Makes Replacement take Old's place under Old's parent (or as the root).
VOID ReplaceChild(PRTL_AVL_TABLE Table, NODE Old, NODE Replacement) {
    NODE parent = Old->Parent;
    if (Replacement) Replacement->Parent = parent;
    if (!parent) {
        Table->Root = Replacement;
    } else if (parent->LeftChild == Old) {
        parent->LeftChild = Replacement;
    } else {
        parent->RightChild = Replacement;
    }
}

// Requires a right child. ReplaceChild must run while Node->Parent still names the old parent, and
// Node's height is updated first because pivot now sits above it.
NODE RotateLeft(PRTL_AVL_TABLE Table, NODE Node) {
    NODE pivot = Node->RightChild;
    ReplaceChild(Table, Node, pivot);
    Node->RightChild = pivot->LeftChild;
    if (Node->RightChild) Node->RightChild->Parent = Node;
    pivot->LeftChild = Node;
    Node->Parent = pivot;
    UpdateHeight(Node);
    UpdateHeight(pivot);
    return pivot;
}

NODE RotateRight(PRTL_AVL_TABLE Table, NODE Node) {
    NODE pivot = Node->LeftChild;
    ReplaceChild(Table, Node, pivot);
    Node->LeftChild = pivot->RightChild;
    if (Node->LeftChild) Node->LeftChild->Parent = Node;
    pivot->RightChild = Node;
    Node->Parent = pivot;
    UpdateHeight(Node);
    UpdateHeight(pivot);
    return pivot;
}

// Restores heights and balance from Node up to the root.
VOID Rebalance(PRTL_AVL_TABLE Table, NODE Node) {
    while (Node) {
        UpdateHeight(Node);
        int balance = HeightOf(Node->LeftChild) - HeightOf(Node->RightChild);
        if (balance > 1) {
            // A left child leaning right needs a first rotation. Inserting 30, 10, 20 gives
            // heights 2 and 0 at 30, and 0 against 1 under 10; 20 is lifted over 10, then over 30.
            // Equal heights, possible after a deletion, need only the single rotation.
            if (HeightOf(Node->LeftChild->LeftChild) < HeightOf(Node->LeftChild->RightChild)) {
                RotateLeft(Table, Node->LeftChild);
            }
            Node = RotateRight(Table, Node);
        } else if (balance < -1) {
            if (HeightOf(Node->RightChild->RightChild) < HeightOf(Node->RightChild->LeftChild)) {
                RotateRight(Table, Node->RightChild);
            }
            Node = RotateLeft(Table, Node);
        }
        // After a rotation Node is the new top of the subtree, so its parent is the next ancestor
        // to check.
        Node = Node->Parent;
    }
}

// The node equal to Buffer, or NULL with the would-be parent and side.
NODE Find(PRTL_AVL_TABLE Table, PVOID Buffer, NODE* Parent, RTL_GENERIC_COMPARE_RESULTS* Side) {
    NODE node = Table->Root;
    *Parent = NULL;
    while (node) {
        RTL_GENERIC_COMPARE_RESULTS result = Table->CompareRoutine(Table, Buffer, ElementOf(node));
        if (result == GenericEqual) return node;
        *Parent = node;
        *Side = result;
        node = result == GenericLessThan ? node->LeftChild : node->RightChild;
    }
    return NULL;
}

// Unlinks a node with two children by putting its in-order successor in its place.
VOID UnlinkWithTwoChildren(PRTL_AVL_TABLE Table, NODE Node) {
    NODE successor = Node->RightChild;
    while (successor->LeftChild) successor = successor->LeftChild;
    // The walk starts at the lowest place whose height may change. A successor directly under Node
    // moves up with its own right subtree, so it starts there; otherwise it starts at the
    // successor's former parent and reaches the successor on the way up.
    NODE rebalanceFrom = successor;
    if (successor->Parent != Node) {
        rebalanceFrom = successor->Parent;
        // The successor has no left child, so its right child, or NULL, can fill the gap.
        ReplaceChild(Table, successor, successor->RightChild);
        successor->RightChild = Node->RightChild;
        successor->RightChild->Parent = successor;
    }
    ReplaceChild(Table, Node, successor);
    successor->LeftChild = Node->LeftChild;
    successor->LeftChild->Parent = successor;
    Rebalance(Table, rebalanceFrom);
}

}  // namespace

VOID RtlInitializeGenericTableAvl(PRTL_AVL_TABLE Table, PRTL_AVL_COMPARE_ROUTINE CompareRoutine,
                                  PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine, PRTL_AVL_FREE_ROUTINE FreeRoutine,
                                  PVOID TableContext) {
    Table->Root = NULL;
    Table->NumberGenericTableElements = 0;
    Table->CompareRoutine = CompareRoutine;
    Table->AllocateRoutine = AllocateRoutine;
    Table->FreeRoutine = FreeRoutine;
    Table->TableContext = TableContext;
}

PVOID RtlInsertElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer, CLONG BufferSize, PBOOLEAN NewElement) {
    NODE parent;
    RTL_GENERIC_COMPARE_RESULTS side = GenericEqual;
    NODE found = Find(Table, Buffer, &parent, &side);
    if (NewElement) *NewElement = FALSE;
    if (found) return ElementOf(found);
    NODE node = (NODE)Table->AllocateRoutine(Table, (CLONG)(RTL_AVL_NODE_HEADER_SIZE + BufferSize));
    // Nothing is linked yet, so a failed allocation leaves the table unchanged and NewElement
    // FALSE.
    if (!node) return NULL;
    RtlZeroMemory(node, sizeof(*node));
    RtlCopyMemory(ElementOf(node), Buffer, BufferSize);
    node->Parent = parent;
    if (!parent) {
        Table->Root = node;
    } else if (side == GenericLessThan) {
        parent->LeftChild = node;
    } else {
        parent->RightChild = node;
    }
    Table->NumberGenericTableElements++;
    Rebalance(Table, node);
    if (NewElement) *NewElement = TRUE;
    return ElementOf(node);
}

PVOID RtlLookupElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer) {
    PVOID restart;
    return RtlLookupFirstMatchingElementGenericTableAvl(Table, Buffer, &restart);
}

// Elements are unique here, so the first match is the only one.
PVOID RtlLookupFirstMatchingElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer, PVOID* RestartKey) {
    NODE parent;
    RTL_GENERIC_COMPARE_RESULTS side;
    NODE found = Find(Table, Buffer, &parent, &side);
    *RestartKey = found;
    return found ? ElementOf(found) : NULL;
}

BOOLEAN RtlDeleteElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer) {
    NODE parent;
    RTL_GENERIC_COMPARE_RESULTS side;
    NODE node = Find(Table, Buffer, &parent, &side);
    if (!node) return FALSE;
    if (node->LeftChild && node->RightChild) {
        UnlinkWithTwoChildren(Table, node);
    } else {
        ReplaceChild(Table, node, node->LeftChild ? node->LeftChild : node->RightChild);
        // ReplaceChild leaves the removed node's own Parent intact, so it can still start the
        // walk; the node is freed only after that.
        Rebalance(Table, node->Parent);
    }
    Table->NumberGenericTableElements--;
    Table->FreeRoutine(Table, node);
    return TRUE;
}

ULONG RtlNumberGenericTableElementsAvl(PRTL_AVL_TABLE Table) { return Table->NumberGenericTableElements; }

BOOLEAN RtlIsGenericTableEmptyAvl(PRTL_AVL_TABLE Table) { return Table->NumberGenericTableElements == 0; }

// RestartKey holds the node last returned; NULL starts at the smallest element.
PVOID RtlEnumerateGenericTableWithoutSplayingAvl(PRTL_AVL_TABLE Table, PVOID* RestartKey) {
    NODE node = (NODE)*RestartKey;
    if (!node) {
        node = Table->Root;
        while (node && node->LeftChild) node = node->LeftChild;
    } else if (node->RightChild) {
        node = node->RightChild;
        while (node->LeftChild) node = node->LeftChild;
    } else {
        while (node->Parent && node->Parent->RightChild == node) node = node->Parent;
        // The climb has left each ancestor whose right subtree was done; this parent is the next
        // in order, or NULL after the largest. A NULL key makes the following call start over at
        // the smallest.
        node = node->Parent;
    }
    *RestartKey = node;
    return node ? ElementOf(node) : NULL;
}
