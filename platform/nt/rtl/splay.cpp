// Splay trees over links embedded in the caller's records: nodes are relinked, never copied,
// so a record stays where its owner put it.
#include "rtlp.h"

namespace {

typedef PRTL_SPLAY_LINKS NODE;

// Puts Replacement where Old hangs under Parent; Parent NULL makes it a root.
VOID ReplaceChild(NODE Parent, NODE Old, NODE Replacement) {
    if (Parent == NULL) {
        if (Replacement != NULL) Replacement->Parent = Replacement;
        return;
    }
    if (Parent->LeftChild == Old) {
        Parent->LeftChild = Replacement;
    } else {
        Parent->RightChild = Replacement;
    }
    if (Replacement != NULL) Replacement->Parent = Parent;
}

NODE ParentOrNull(NODE Node) { return RtlIsRoot(Node) ? NULL : RtlParent(Node); }

// Lifts Node above its parent.
VOID Rotate(NODE Node) {
    NODE parent = RtlParent(Node);
    NODE grandParent = ParentOrNull(parent);
    if (parent->LeftChild == Node) {
        parent->LeftChild = Node->RightChild;
        if (parent->LeftChild != NULL) parent->LeftChild->Parent = parent;
        Node->RightChild = parent;
    } else {
        parent->RightChild = Node->LeftChild;
        if (parent->RightChild != NULL) parent->RightChild->Parent = parent;
        Node->LeftChild = parent;
    }
    ReplaceChild(grandParent, parent, Node);
    parent->Parent = Node;
}

}  // namespace

PRTL_SPLAY_LINKS RtlSplay(PRTL_SPLAY_LINKS Links) {
    while (!RtlIsRoot(Links)) {
        NODE parent = RtlParent(Links);
        if (RtlIsRoot(parent)) {
            Rotate(Links);
        } else if (RtlIsLeftChild(Links) == RtlIsLeftChild(parent)) {
            Rotate(parent);
            Rotate(Links);
        } else {
            Rotate(Links);
            Rotate(Links);
        }
    }
    return Links;
}

PRTL_SPLAY_LINKS RtlDelete(PRTL_SPLAY_LINKS Links) {
    NODE parent = ParentOrNull(Links);
    NODE replacement;
    NODE splayFrom;
    if (Links->LeftChild == NULL || Links->RightChild == NULL) {
        replacement = Links->LeftChild != NULL ? Links->LeftChild : Links->RightChild;
        splayFrom = parent;
    } else {
        // The in-order predecessor, which has no right child, takes the node's place.
        replacement = Links->LeftChild;
        while (replacement->RightChild != NULL) replacement = replacement->RightChild;
        splayFrom = replacement;
        if (replacement != Links->LeftChild) {
            splayFrom = RtlParent(replacement);
            ReplaceChild(splayFrom, replacement, replacement->LeftChild);
            replacement->LeftChild = Links->LeftChild;
            replacement->LeftChild->Parent = replacement;
        }
        replacement->RightChild = Links->RightChild;
        replacement->RightChild->Parent = replacement;
    }
    ReplaceChild(parent, Links, replacement);
    RtlInitializeSplayLinks(Links);
    if (splayFrom != NULL) return RtlSplay(splayFrom);
    return replacement;
}
