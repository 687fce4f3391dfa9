// Removal of device nodes: a query-remove of the whole subtree that any stack may refuse,
// children removed before their parent, and a surprise removal first for a started device
// that went without asking.
#include "pnpp.h"

#include <algorithm>

namespace {

// Queries the subtree, children first; on a refusal the queried stacks get the cancel.
NTSTATUS PnpQueryRemoveTree(PNP_NODE* Node, std::vector<PNP_NODE*>* Queried) {
    std::vector<PNP_NODE*> children;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        children = Node->Children;
    }
    for (PNP_NODE* child : children) {
        NTSTATUS status = PnpQueryRemoveTree(child, Queried);
        if (!NT_SUCCESS(status)) return status;
    }
    ULONG_PTR answer;
    NTSTATUS status = PnpSendIrp(Node->PhysicalDevice, IRP_MN_QUERY_REMOVE_DEVICE, NULL, &answer);
    Queried->push_back(Node);  // a stack that refuses gets the cancel too
    return status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

}  // namespace

VOID PnpRemoveNode(PNP_NODE* Node, BOOLEAN Surprise) {
    std::vector<PNP_NODE*> children;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        children = Node->Children;
    }
    for (PNP_NODE* child : children) PnpRemoveNode(child, Surprise);
    ULONG_PTR answer;
    if (Surprise && Node->Started) PnpSendIrp(Node->PhysicalDevice, IRP_MN_SURPRISE_REMOVAL, NULL, &answer);
    // Taken out of the tree before the stack goes, so nothing finds a node whose stack is gone.
    PnpForgetNode(Node);
    PnpSendIrp(Node->PhysicalDevice, IRP_MN_REMOVE_DEVICE, NULL, &answer);
    ObDereferenceObject(Node->PhysicalDevice);
    delete Node;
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
