// The bus device's Plug and Play, power and system control requests: while it is attached
// above the Plug and Play bus they drive its state and go down that stack, and its bus
// relations list the storages reported to Plug and Play. Unattached, nothing lies below to
// take them, so the bus answers them itself. Each request counts itself in flight.
#include <ntstrsafe.h>

#include "busfdo.h"
#include "storlibp.h"
#include "storpdo.h"
#include "tracename.h"

namespace {

PBusFdoExtension ExtensionOf(PDEVICE_OBJECT BusDevice) { return (PBusFdoExtension)BusDevice->DeviceExtension; }

PStoragePdoExtension StorageOf(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, StoragePdoExtension, BusListEntry);
}

VOID SetState(PBusFdoExtension Bus, ULONG State) {
    Bus->PreviousPnpState = Bus->PnpState;
    Bus->PnpState = State;
}

VOID RestoreStateFrom(PBusFdoExtension Bus, ULONG Pending) {
    if (Bus->PnpState == Pending) Bus->PnpState = Bus->PreviousPnpState;
}

NTSTATUS PassDown(PBusFdoExtension Bus, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Bus->LowerDevice, Irp);
}

NTSTATUS SucceedAndPassDown(PBusFdoExtension Bus, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Bus, Irp);
}

// Storages for Plug and Play that are reported join the relations the request carries; one
// for Plug and Play that is not reported (any more) is missing, so that its removal deletes it.
NTSTATUS QueryBusRelations(PBusFdoExtension Bus, PIRP Irp) {
    ExAcquireFastMutex(&Bus->Mutex);
    PDEVICE_RELATIONS old = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
    if (old != NULL && Bus->StorageCount == 0) {
        ExReleaseFastMutex(&Bus->Mutex);
        return PassDown(Bus, Irp);
    }
    ULONG reported = 0;
    for (PLIST_ENTRY entry = Bus->StorageList.Flink; entry != &Bus->StorageList; entry = entry->Flink) {
        PStoragePdoExtension pdo = StorageOf(entry);
        if (PdoIsPnp(pdo) && (pdo->BusFlags & PDO_BUS_ANNOUNCED)) reported++;
    }
    ULONG oldCount = old != NULL ? old->Count : 0;
    SIZE_T size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (oldCount + reported) * sizeof(PDEVICE_OBJECT);
    PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, size, STORLIB_POOL_TAG);
    if (relations == NULL) {
        ExReleaseFastMutex(&Bus->Mutex);
        return StorLibCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    relations->Count = oldCount;
    if (oldCount != 0) RtlCopyMemory(relations->Objects, old->Objects, oldCount * sizeof(PDEVICE_OBJECT));
    for (PLIST_ENTRY entry = Bus->StorageList.Flink; entry != &Bus->StorageList; entry = entry->Flink) {
        PStoragePdoExtension pdo = StorageOf(entry);
        if (!PdoIsPnp(pdo)) continue;
        if (!(pdo->BusFlags & PDO_BUS_ANNOUNCED)) {
            pdo->BusFlags |= PDO_BUS_MISSING;
            continue;
        }
        ObReferenceObject(pdo->Self);
        relations->Objects[relations->Count++] = pdo->Self;
        pdo->BusFlags |= PDO_BUS_REPORTED;
    }
    StorLibTrace(3, "StorLib:\t#PDOs present = %d\n\t#PDOs reported = %d\n", Bus->StorageCount, relations->Count);
    ExReleaseFastMutex(&Bus->Mutex);
    if (old != NULL) ExFreePool(old);
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    return SucceedAndPassDown(Bus, Irp);
}

// The capabilities of the stack below, for a device that installs silently and stays out of
// sight; whatever the stack answered, the request goes on.
NTSTATUS QueryCapabilities(PBusFdoExtension Bus, PIRP Irp) {
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities->Version == 1 && capabilities->Size >= sizeof(DEVICE_CAPABILITIES)) {
        DEVICE_CAPABILITIES below;
        if (NT_SUCCESS(QueryDeviceCapabilities(Bus->LowerDevice, &below))) {
            RtlCopyMemory(capabilities, &below, sizeof(below));
            capabilities->SilentInstall = TRUE;
            capabilities->NoDisplayInUI = TRUE;
        }
    }
    return SucceedAndPassDown(Bus, Irp);
}

NTSTATUS QueryDeviceText(PBusFdoExtension Bus, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        StorLibTrace(3, "StorLib:\tDeviceTextLocationInformation: Unknown\n");
        return PassDown(Bus, Irp);
    }
    if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription || Irp->IoStatus.Information != 0) {
        return PassDown(Bus, Irp);
    }
    constexpr SIZE_T textBytes = 60;
    PWSTR text = (PWSTR)ExAllocatePoolWithTag(PagedPool, textBytes, STORLIB_POOL_TAG);
    if (text == NULL) return StorLibCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlStringCchPrintfW(text, textBytes / sizeof(WCHAR), u"%ws %ws", u"StorLib", u"Virtual Bus");
    StorLibTrace(3, "StorLib:\tDeviceTextDescription :%ws\n", text);
    Irp->IoStatus.Information = (ULONG_PTR)text;
    return SucceedAndPassDown(Bus, Irp);
}

// The storages for Plug and Play are the bus's children and go with its stack: unlinked and
// missing, so that the removal of each child, which comes before the bus's own, deletes it.
// Plain storages stay; Plug and Play does not know them.
VOID LetChildrenGo(PBusFdoExtension Bus) {
    ExAcquireFastMutex(&Bus->Mutex);
    for (PLIST_ENTRY entry = Bus->StorageList.Flink; entry != &Bus->StorageList;) {
        PStoragePdoExtension pdo = StorageOf(entry);
        entry = entry->Flink;
        if (!PdoIsPnp(pdo)) continue;
        RemoveEntryList(&pdo->BusListEntry);
        InitializeListHead(&pdo->BusListEntry);
        pdo->BusFlags |= PDO_BUS_MISSING;
        Bus->StorageCount--;
    }
    ExReleaseFastMutex(&Bus->Mutex);
}

// Once its counts are given up, a detach at unload may forget the device below: the removal
// passes the request to the device it took while it still counted.
NTSTATUS Remove(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    PDEVICE_OBJECT lower = bus->LowerDevice;
    ObReferenceObject(lower);
    SetState(bus, BUS_STATE_DELETED);
    BusFdoIoDecrement(BusDevice);  // this request's own count
    BusFdoIoDecrement(BusDevice);  // the initial one
    KeWaitForSingleObject(&bus->IoCount.RemoveEvent, Executive, KernelMode, FALSE, NULL);
    ExAcquireFastMutex(&bus->Mutex);
    ExReleaseFastMutex(&bus->Mutex);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(lower, Irp);
    ObDereferenceObject(lower);
    StorLibTrace(3, "StorLib:\tDeleting FDO: 0x%p\n", BusDevice);
    BusFdoRemoved(BusDevice);
    return status;
}

NTSTATUS DispatchAttached(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    StorLibTrace(3, "StorLib: BusFdoDispatchPnP %s IRP:0x%p\n", StorLibPnpMinorName(stack->MinorFunction), Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardIrpSynchronously(bus->LowerDevice, Irp);
        if (NT_SUCCESS(status)) BusFdoMarkStarted(bus);
        return StorLibCompleteIrp(Irp, status, Irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        ExAcquireFastMutex(&bus->Mutex);
        BOOLEAN idle = bus->StorageCount == 0 && bus->OperationsInProgress == 0;
        if (idle) SetState(bus, BUS_STATE_REMOVE_PENDING);
        ExReleaseFastMutex(&bus->Mutex);
        if (!idle) return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
        return SucceedAndPassDown(bus, Irp);
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        RestoreStateFrom(bus, BUS_STATE_REMOVE_PENDING);
        return SucceedAndPassDown(bus, Irp);
    case IRP_MN_STOP_DEVICE:
        BusFdoIoDecrement(BusDevice);
        KeWaitForSingleObject(&bus->IoCount.StopEvent, Executive, KernelMode, FALSE, NULL);
        BusFdoIoIncrement(BusDevice);
        SetState(bus, BUS_STATE_STOPPED);
        return SucceedAndPassDown(bus, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        SetState(bus, BUS_STATE_STOP_PENDING);
        return SucceedAndPassDown(bus, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        RestoreStateFrom(bus, BUS_STATE_STOP_PENDING);
        return SucceedAndPassDown(bus, Irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        StorLibTrace(3, "StorLib:\tQueryDeviceRelation Type: %s\n",
                     StorLibRelationTypeName(stack->Parameters.QueryDeviceRelations.Type));
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(bus, Irp);
        return QueryBusRelations(bus, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(bus, Irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return QueryDeviceText(bus, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        SetState(bus, BUS_STATE_SURPRISE_REMOVE_PENDING);
        LetChildrenGo(bus);
        return SucceedAndPassDown(bus, Irp);
    default:
        return PassDown(bus, Irp);
    }
}

// Unattached, the bus answers for a stack that is not there; once deleted, for no device.
NTSTATUS AnswerWithoutStack(PBusFdoExtension Bus, PIRP Irp) {
    return StorLibCompleteIrp(Irp, Bus->PnpState == BUS_STATE_DELETED ? STATUS_NO_SUCH_DEVICE : STATUS_NOT_SUPPORTED,
                              0);
}

}  // namespace

NTSTATUS BusFdoDispatchPnp(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    BusFdoIoIncrement(BusDevice);
    if (bus->LowerDevice == NULL || bus->PnpState == BUS_STATE_DELETED) {
        NTSTATUS status = AnswerWithoutStack(bus, Irp);
        BusFdoIoDecrement(BusDevice);
        return status;
    }
    // The removal gives up its count itself, and the bus with it.
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) return Remove(BusDevice, Irp);
    NTSTATUS status = DispatchAttached(BusDevice, Irp);
    BusFdoIoDecrement(BusDevice);
    return status;
}

// The bus keeps no power policy of its own: it traces and passes the request on.
NTSTATUS BusFdoDispatchPower(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    BusFdoIoIncrement(BusDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    StorLibTrace(3, "StorLib: BusFdoDispatchPower FDO %s IRP:0x%p %s %s\n", StorLibPowerMinorName(stack->MinorFunction),
                 Irp, StorLibSystemPowerStateName(bus->SystemPowerState),
                 StorLibDevicePowerStateName(bus->DevicePowerState));
    if (stack->MinorFunction == IRP_MN_SET_POWER && bus->PnpState != BUS_STATE_NOT_STARTED) {
        BOOLEAN device = stack->Parameters.Power.Type == DevicePowerState;
        StorLibTrace(3, "StorLib:\tRequest to set %s state to %s\n", device ? "Device" : "System",
                     device ? StorLibDevicePowerStateName(stack->Parameters.Power.State)
                            : StorLibSystemPowerStateName(stack->Parameters.Power.State));
    }
    PoStartNextPowerIrp(Irp);
    NTSTATUS status;
    if (bus->LowerDevice == NULL || bus->PnpState == BUS_STATE_DELETED) {
        status = AnswerWithoutStack(bus, Irp);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
        status = PoCallDriver(bus->LowerDevice, Irp);
    }
    BusFdoIoDecrement(BusDevice);
    return status;
}

NTSTATUS BusFdoDispatchSystemControl(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    BusFdoIoIncrement(BusDevice);
    NTSTATUS status = bus->LowerDevice == NULL || bus->PnpState == BUS_STATE_DELETED ? AnswerWithoutStack(bus, Irp)
                                                                                       : PassDown(bus, Irp);
    BusFdoIoDecrement(BusDevice);
    return status;
}

NTSTATUS BusEnumerateAgain(PDEVICE_OBJECT BusDevice) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    ExAcquireFastMutex(&bus->Mutex);
    PDEVICE_OBJECT physicalDevice = bus->PhysicalDevice;
    if (physicalDevice != NULL) ObReferenceObject(physicalDevice);
    ExReleaseFastMutex(&bus->Mutex);
    if (physicalDevice == NULL) return STATUS_NO_SUCH_DEVICE;
    IoInvalidateDeviceRelations(physicalDevice, BusRelations);
    ObDereferenceObject(physicalDevice);
    return STATUS_SUCCESS;
}
