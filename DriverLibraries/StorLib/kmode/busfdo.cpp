// The bus device: its count of requests in flight, and the entry points the file system
// core calls. The device itself and its requests come with the bus; until then there is no
// bus device, and the entry points answer as a bus without one.
#include "busfdo.h"
#include "storlibp.h"

VOID BusFdoInitializeIoCount(PBusFdoExtension Extension) {
    Extension->IoCount.Count = 1;
    KeInitializeEvent(&Extension->IoCount.StopEvent, SynchronizationEvent, TRUE);
    KeInitializeEvent(&Extension->IoCount.RemoveEvent, SynchronizationEvent, FALSE);
}

VOID BusFdoIoIncrement(PDEVICE_OBJECT BusDevice) {
    PBUS_IO_COUNT ioCount = &((PBusFdoExtension)BusDevice->DeviceExtension)->IoCount;
    if (InterlockedIncrement(&ioCount->Count) == 2) KeClearEvent(&ioCount->StopEvent);
}

VOID BusFdoIoDecrement(PDEVICE_OBJECT BusDevice) {
    PBUS_IO_COUNT ioCount = &((PBusFdoExtension)BusDevice->DeviceExtension)->IoCount;
    LONG count = InterlockedDecrement(&ioCount->Count);
    if (count == 1) KeSetEvent(&ioCount->StopEvent, IO_NO_INCREMENT, FALSE);
    if (count == 0) KeSetEvent(&ioCount->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS BusFdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A bus device that never started with the bus serves nothing.
    return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
}

NTSTATUS StorLibCreateBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) {
    // The bus device comes with the bus; start-up goes on without one.
    return STATUS_SUCCESS;
}

BOOLEAN StorLibIsBusAttached() {
    // Without a bus device nothing is attached above the Plug and Play bus.
    return FALSE;
}

NTSTATUS StorLibAttachBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) {
    // No bus device to attach above the Plug and Play bus.
    return STATUS_NO_SUCH_DEVICE;
}

ULONG StorLibCountStorages() { return 0; }
