// The Plug and Play manager's own records: one device node per physical device it knows,
// kept under PnpLock; the enumeration and removal of nodes run one at a time on the
// manager's system thread or its caller, never both (PnpTreeLock).
#pragma once

#include <platform/pnp.h>

#include <mutex>

#define PNP_TAG TORV_POOL_TAG('P', 'n', 'p', 'M')

struct PNP_NODE {
    PDEVICE_OBJECT PhysicalDevice;  // referenced
    PNP_NODE* Parent;
    std::vector<PNP_NODE*> Children;
    std::u16string DeviceId;
    std::u16string InstanceId;
    BOOLEAN Started;
};

// The drivers that a child's ids select, under PnpLock.
struct PNP_FUNCTION_DRIVER {
    std::u16string Id;
    PDRIVER_OBJECT Driver;  // referenced
};

extern std::mutex PnpLock;      // the nodes and the queue of enumerations
extern std::mutex PnpTreeLock;  // held while nodes are added, started or removed

PNP_NODE* PnpFindNode(PDEVICE_OBJECT PhysicalDevice);  // under PnpLock
PNP_NODE* PnpCreateNode(PDEVICE_OBJECT PhysicalDevice, PNP_NODE* Parent);
VOID PnpForgetNode(PNP_NODE* Node);  // out of the tree, not freed
// Removes the node's children and the node (REMOVE_DEVICE, after SURPRISE_REMOVAL when
// asked and started) and frees it; under PnpTreeLock.
VOID PnpRemoveNode(PNP_NODE* Node, BOOLEAN Surprise);

// IRP_MJ_PNP to the top of the device's stack, waited for; Information is the answer.
NTSTATUS PnpSendIrp(PDEVICE_OBJECT Device, UCHAR MinorFunction, const IO_STACK_LOCATION* Parameters,
                    ULONG_PTR* Information);
// The enumeration key of a new child, with the ids and texts it answered.
VOID PnpWriteEnumKey(PDEVICE_OBJECT Child, const PNP_NODE* Node);
// The function driver for a child's hardware and compatible ids (multi-strings), referenced;
// none when no driver is registered for any of them.
PDRIVER_OBJECT PnpFunctionDriverFor(const std::u16string& HardwareIds, const std::u16string& CompatibleIds);
VOID PnpForgetFunctionDrivers();
// A string or multi-string answer of IRP_MN_QUERY_ID (freed here); empty when none.
std::u16string PnpQueryIds(PDEVICE_OBJECT Child, BUS_QUERY_ID_TYPE Type);
// Queries the node's bus relations and reconciles its children; under PnpTreeLock.
VOID PnpEnumerate(PNP_NODE* Node);
