// Device nodes and their enumeration. A driver that invalidates a device's bus relations
// queues the device; one system work item at a time queries the relations of the queued
// devices and reconciles the children: a new child is asked for its ids, capabilities, texts
// and resources, gets its enumeration key and, when it may run raw, is started; a child the
// bus no longer reports is surprise-removed and removed.
#include "pnpp.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

// Keeps the tree of device nodes in step with what the buses report. An invalidation puts a
// referenced device on a queue, and the worker takes devices off it in order, looks up their nodes
// and hands them to PnpEnumerate, which removes the missing children and then adds the new ones.
// PnpTreeLock is held across a whole change of the tree and is taken before PnpLock; PnpLock
// covers only short accesses to the records and is released before an IRP is sent or AddDevice is
// called, since drivers may call back into IoInvalidateDeviceRelations, which needs it.
std::mutex PnpLock;
std::mutex PnpTreeLock;

namespace {

std::map<PDEVICE_OBJECT, PNP_NODE*> PnpNodes;
std::deque<PDEVICE_OBJECT> PnpPending;  // referenced
std::condition_variable PnpEnumerated;
// Devices queued and devices finished, under PnpLock; PlatPnpWaitForEnumeration compares the two.
ULONGLONG PnpQueued, PnpDone;
BOOLEAN PnpWorkerQueued;
WORK_QUEUE_ITEM PnpWorkItem;

VOID PnpFreeAnswer(ULONG_PTR Answer) {
    if (Answer != 0) ExFreePool((PVOID)Answer);
}

// A failed query counts as not raw. Address and UINumber start as all ones, which means unknown,
// for a driver that leaves them alone.
BOOLEAN PnpMayRunRaw(PDEVICE_OBJECT Child) {
    DEVICE_CAPABILITIES capabilities = {};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.Address = capabilities.UINumber = MAXULONG;
    IO_STACK_LOCATION parameters = {};
    parameters.Parameters.DeviceCapabilities.Capabilities = &capabilities;
    ULONG_PTR answer;
    return NT_SUCCESS(PnpSendIrp(Child, IRP_MN_QUERY_CAPABILITIES, &parameters, &answer)) && capabilities.RawDeviceOK;
}

// A child with a function driver for its ids starts above that driver's device; one without
// starts only when it may run raw.
VOID PnpAddChild(PNP_NODE* Parent, PDEVICE_OBJECT Child) {
    // The node is entered first, so that a driver called further down can already be matched to it
    // by its device.
    PNP_NODE* node = PnpCreateNode(Child, Parent);
    node->DeviceId = PnpQueryIds(Child, BusQueryDeviceID);
    node->InstanceId = PnpQueryIds(Child, BusQueryInstanceID);
    BOOLEAN raw = PnpMayRunRaw(Child);
    ULONG_PTR answer;
    // The resource list is asked for but not kept.
    if (NT_SUCCESS(PnpSendIrp(Child, IRP_MN_QUERY_RESOURCES, NULL, &answer))) PnpFreeAnswer(answer);
    PnpWriteEnumKey(Child, node);
    PDRIVER_OBJECT driver =
        PnpFunctionDriverFor(PnpQueryIds(Child, BusQueryHardwareIDs), PnpQueryIds(Child, BusQueryCompatibleIDs));
    if (driver != NULL) {
        NTSTATUS status = driver->DriverExtension->AddDevice(driver, Child);
        ObDereferenceObject(driver);
        // The node stays in the tree unstarted, so later enumerations find the child known and do
        // not try AddDevice again.
        if (!NT_SUCCESS(status)) return;
    } else if (!raw) {
        return;
    }
    node->Started = NT_SUCCESS(PnpSendIrp(Child, IRP_MN_START_DEVICE, NULL, &answer));
}

// Null relations report nothing, so a query that succeeds with no list makes every existing child
// count as missing.
BOOLEAN PnpIsReported(PDEVICE_RELATIONS Relations, PDEVICE_OBJECT Device) {
    for (ULONG i = 0; Relations != NULL && i < Relations->Count; i++) {
        if (Relations->Objects[i] == Device) return TRUE;
    }
    return FALSE;
}

VOID PnpEnumerationWorker(PVOID Context) {
    for (;;) {
        PDEVICE_OBJECT device;
        {
            std::lock_guard<std::mutex> guard(PnpLock);
            if (PnpPending.empty()) {
                // Cleared under the same lock as the empty check: an invalidation either gets its
                // device in before the check or sees FALSE and queues the worker anew.
                PnpWorkerQueued = FALSE;
                PnpEnumerated.notify_all();
                return;
            }
            device = PnpPending.front();
            PnpPending.pop_front();
        }
        {
            std::lock_guard<std::mutex> tree(PnpTreeLock);
            PNP_NODE* node;
            {
                std::lock_guard<std::mutex> guard(PnpLock);
                // The node may have been removed since the device was queued; the device is then
                // skipped but still counted as done.
                node = PnpFindNode(device);
            }
            if (node != NULL) PnpEnumerate(node);
        }
        ObDereferenceObject(device);
        std::lock_guard<std::mutex> guard(PnpLock);
        PnpDone++;
        PnpEnumerated.notify_all();
    }
}

}  // namespace

std::u16string PnpQueryIds(PDEVICE_OBJECT Child, BUS_QUERY_ID_TYPE Type) {
    IO_STACK_LOCATION parameters = {};
    parameters.Parameters.QueryId.IdType = Type;
    ULONG_PTR answer;
    if (!NT_SUCCESS(PnpSendIrp(Child, IRP_MN_QUERY_ID, &parameters, &answer)) || answer == 0) return u"";
    PCWSTR text = (PCWSTR)answer;
    size_t length = 0;
    // A multi-string ends at two zeros in a row, and the text kept includes the zero of its last
    // id. "A\0B\0\0" gives length 4.
    BOOLEAN multi = Type == BusQueryHardwareIDs || Type == BusQueryCompatibleIDs;
    while (text[length] != 0 || (multi && length > 0 && text[length - 1] != 0)) length++;
    std::u16string ids(text, length);
    PnpFreeAnswer(answer);
    return ids;
}

PNP_NODE* PnpFindNode(PDEVICE_OBJECT PhysicalDevice) {
    auto found = PnpNodes.find(PhysicalDevice);
    return found == PnpNodes.end() ? NULL : found->second;
}

// Takes over a reference on PhysicalDevice that the caller already holds; none is added here.
PNP_NODE* PnpCreateNode(PDEVICE_OBJECT PhysicalDevice, PNP_NODE* Parent) {
    PNP_NODE* node = new PNP_NODE{PhysicalDevice, Parent, {}, u"", u"", FALSE};
    std::lock_guard<std::mutex> guard(PnpLock);
    PnpNodes[PhysicalDevice] = node;
    if (Parent != NULL) Parent->Children.push_back(node);
    return node;
}

// The map entry and the parent's link go under one lock, so PlatPnpChildren cannot see one without
// the other.
VOID PnpForgetNode(PNP_NODE* Node) {
    std::lock_guard<std::mutex> guard(PnpLock);
    PnpNodes.erase(Node->PhysicalDevice);
    if (Node->Parent == NULL) return;
    auto& siblings = Node->Parent->Children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), Node), siblings.end());
}

VOID PnpEnumerate(PNP_NODE* Node) {
    IO_STACK_LOCATION parameters = {};
    parameters.Parameters.QueryDeviceRelations.Type = BusRelations;
    ULONG_PTR answer;
    // A stack that does not answer keeps the children it has.
    if (!NT_SUCCESS(PnpSendIrp(Node->PhysicalDevice, IRP_MN_QUERY_DEVICE_RELATIONS, &parameters, &answer))) return;
    PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)answer;
    std::vector<PNP_NODE*> children;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        // A copy, because PnpRemoveNode takes entries out of Node->Children during the loop.
        children = Node->Children;
    }
    for (PNP_NODE* child : children) {
        if (!PnpIsReported(relations, child->PhysicalDevice)) PnpRemoveNode(child, TRUE);
    }
    for (ULONG i = 0; relations != NULL && i < relations->Count; i++) {
        PDEVICE_OBJECT device = relations->Objects[i];
        PNP_NODE* known;
        {
            std::lock_guard<std::mutex> guard(PnpLock);
            known = PnpFindNode(device);
        }
        if (known != NULL) {
            ObDereferenceObject(device);  // its node holds a reference of its own
        } else {
            PnpAddChild(Node, device);  // the node takes the relation's reference
        }
    }
    // Frees only the array; its references have by now been dropped or passed to nodes.
    PnpFreeAnswer(answer);
}

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    if (Type != BusRelations) return;  // the machine keeps no other relations
    // Keeps the device alive while it is queued; the worker drops this reference.
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> guard(PnpLock);
    PnpPending.push_back(DeviceObject);
    PnpQueued++;
    // A queued or running worker will reach the new entry itself, and the single work item must
    // not be initialized again while it is queued.
    if (PnpWorkerQueued) return;
    PnpWorkerQueued = TRUE;
    ExInitializeWorkItem(&PnpWorkItem, PnpEnumerationWorker, NULL);
    ExQueueWorkItem(&PnpWorkItem, DelayedWorkQueue);
}

VOID PlatPnpWaitForEnumeration() {
    std::unique_lock<std::mutex> guard(PnpLock);
    // Later invalidations do not prolong the wait. With 5 queued and 3 done it ends after two
    // more. The caller must not hold PnpTreeLock, which the worker needs to get through the queue.
    ULONGLONG target = PnpQueued;
    PnpEnumerated.wait(guard, [&] { return PnpDone >= target; });
}

NTSTATUS PlatPnpAddFunctionDriver(PDEVICE_OBJECT PhysicalDevice, PDRIVER_OBJECT Driver) {
    if (Driver->DriverExtension == NULL || Driver->DriverExtension->AddDevice == NULL) return STATUS_NOT_SUPPORTED;
    std::lock_guard<std::mutex> tree(PnpTreeLock);
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        if (PnpFindNode(PhysicalDevice) != NULL) return STATUS_OBJECT_NAME_COLLISION;
    }
    // PnpTreeLock is still held, so no node for this device can appear between the check above and
    // PnpCreateNode.
    NTSTATUS status = Driver->DriverExtension->AddDevice(Driver, PhysicalDevice);
    if (!NT_SUCCESS(status)) return status;
    ObReferenceObject(PhysicalDevice);
    PNP_NODE* node = PnpCreateNode(PhysicalDevice, NULL);
    ULONG_PTR answer;
    status = PnpSendIrp(PhysicalDevice, IRP_MN_START_DEVICE, NULL, &answer);
    if (!NT_SUCCESS(status)) {
        // Sends the remove IRP to the stack AddDevice built, then drops the reference and frees
        // the node.
        PnpRemoveNode(node, FALSE);
        return status;
    }
    node->Started = TRUE;
    // Runs on the caller's thread, so the first children are known on return.
    PnpEnumerate(node);
    return STATUS_SUCCESS;
}

NTSTATUS PlatPnpReportRootDevice(PDEVICE_OBJECT PhysicalDevice) {
    std::lock_guard<std::mutex> tree(PnpTreeLock);
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        if (PnpFindNode(PhysicalDevice) != NULL) return STATUS_OBJECT_NAME_COLLISION;
    }
    ObReferenceObject(PhysicalDevice);
    // Marked started without a start IRP, so a surprise removal will be sent to it. Its children
    // wait for an invalidation.
    PnpCreateNode(PhysicalDevice, NULL)->Started = TRUE;
    return STATUS_SUCCESS;
}

// The machine powers off under its device nodes: no stack hears of it, the nodes and the
// queued enumerations only let their devices go.
VOID PnpShutdownTree() {
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::unique_lock<std::mutex> guard(PnpLock);
        // The worker clears the flag only on an empty queue, so no node is in its use and no
        // queued reference is left.
        PnpEnumerated.wait(guard, [] { return !PnpWorkerQueued; });
        for (auto& [device, node] : PnpNodes) {
            devices.push_back(device);
            delete node;
        }
        PnpNodes.clear();
        PnpQueued = PnpDone = 0;
    }
    for (PDEVICE_OBJECT device : devices) ObDereferenceObject(device);
    PnpForgetFunctionDrivers();
}

std::vector<PLAT_PNP_CHILD> PlatPnpChildren(PDEVICE_OBJECT PhysicalDevice) {
    std::vector<PLAT_PNP_CHILD> children;
    // The list is a snapshot, and no reference is taken for the device pointers in it. An unknown
    // device gives an empty list, like one without children.
    std::lock_guard<std::mutex> guard(PnpLock);
    PNP_NODE* node = PnpFindNode(PhysicalDevice);
    if (node == NULL) return children;
    for (PNP_NODE* child : node->Children) {
        children.push_back({child->PhysicalDevice, child->DeviceId, child->InstanceId, child->Started});
    }
    return children;
}
