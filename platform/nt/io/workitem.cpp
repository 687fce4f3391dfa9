// Work items of a device: run on the system worker threads, with the device referenced
// from the queueing until the routine returned, so the device outlives a deletion meanwhile.
#include "iop.h"

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace {

// The routine may free its work item, so the device is taken out first.
VOID IopProcessWorkItem(PVOID Parameter) {
    auto item = (PIO_WORKITEM)Parameter;
    PDEVICE_OBJECT device = item->DeviceObject;
    item->Routine(device, item->Context);
    ObDereferenceObject(device);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    if (!NT_SUCCESS(PLAT_FAULT_CHECK("IoAllocateWorkItem"))) return NULL;
    auto item = (PIO_WORKITEM)ExpAllocatePool(NonPagedPoolNx, sizeof(IO_WORKITEM), IOP_TAG_WORK_ITEM);
    if (!item) return NULL;
    RtlZeroMemory(item, sizeof(IO_WORKITEM));
    item->DeviceObject = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) { ExFreePoolWithTag(IoWorkItem, IOP_TAG_WORK_ITEM); }

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    ObReferenceObject(IoWorkItem->DeviceObject);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    ExInitializeWorkItem(&IoWorkItem->Item, IopProcessWorkItem, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}
