// Removal of device nodes: a query-remove of the whole subtree that any stack may refuse,
// children removed before their parent, and for a subtree that went without asking a surprise
// removal of each started device (children first) before any of them is removed, so that a
// bus hears of its own removal before it is asked to remove its children.
#include "pnpp.h"

#include <algorithm>

namespace {

std::vector<PNP_NODE*> PnpChildrenOf(PNP_NODE* Node) {
    std::lock_guard<std::mutex> guard(PnpLock);
    return Node->Children;
}

// Queries the subtree, children first; on a refusal the queried stacks get the cancel.
NTSTATUS PnpQueryRemoveTree(PNP_NODE* Node, std::vector<PNP_NODE*>* Queried) {
    for (PNP_NODE* child : PnpChildrenOf(Node)) {
        NTSTATUS status = PnpQueryRemoveTree(child, Queried);
        if (!NT_SUCCESS(status)) return status;
    }
    ULONG_PTR answer;
    NTSTATUS status = PnpSendIrp(Node->PhysicalDevice, IRP_MN_QUERY_REMOVE_DEVICE, NULL, &answer);
    Queried->push_back(Node);  // a stack that refuses gets the cancel too
    return status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

VOID PnpSurpriseRemoveTree(PNP_NODE* Node) {
    for (PNP_NODE* child : PnpChildrenOf(Node)) PnpSurpriseRemoveTree(child);
    ULONG_PTR answer;
    if (Node->Started) PnpSendIrp(Node->PhysicalDevice, IRP_MN_SURPRISE_REMOVAL, NULL, &answer);
}

VOID PnpRemoveTree(PNP_NODE* Node) {
    for (PNP_NODE* child : PnpChildrenOf(Node)) PnpRemoveTree(child);
    ULONG_PTR answer;
    // Taken out of the tree before the stack goes, so nothing finds a node whose stack is gone.
    PnpForgetNode(Node);
    PnpSendIrp(Node->PhysicalDevice, IRP_MN_REMOVE_DEVICE, NULL, &answer);
    ObDereferenceObject(Node->PhysicalDevice);
    delete Node;
}

}  // namespace

VOID PnpRemoveNode(PNP_NODE* Node, BOOLEAN Surprise) {
    if (Surprise) PnpSurpriseRemoveTree(Node);
    PnpRemoveTree(Node);
}

NTSTATUS PlatPnpRemoveDevice(PDEVICE_OBJECT PhysicalDevice, BOOLEAN Surprise) {
    std::lock_guard<std::mutex> tree(PnpTreeLock);
    PNP_NODE* node;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        node = PnpFindNode(PhysicalDevice);
    }
    if (node == NULL) return STATUS_NO_SUCH_DEVICE;
    if (!Surprise) {
        std::vector<PNP_NODE*> queried;
        NTSTATUS status = PnpQueryRemoveTree(node, &queried);
        if (!NT_SUCCESS(status)) {
            ULONG_PTR answer;
            for (PNP_NODE* done : queried) PnpSendIrp(done->PhysicalDevice, IRP_MN_CANCEL_REMOVE_DEVICE, NULL, &answer);
            return status;
        }
    }
    PnpRemoveNode(node, Surprise);
    return STATUS_SUCCESS;
}
