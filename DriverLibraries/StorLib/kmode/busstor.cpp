// The bus's storage list: its storages in creation order, linked, unlinked, found by id, by
// place and by link name under the bus's own mutex, and a storage's removal from the bus,
// through Plug and Play for a storage it reports.
#include "storlibp.h"
#include "storpdo.h"

namespace {

PBusFdoExtension BusOf(PDEVICE_OBJECT BusDevice) { return (PBusFdoExtension)BusDevice->DeviceExtension; }

PStoragePdoExtension StorageOf(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, StoragePdoExtension, BusListEntry);
}

constexpr LONGLONG RemovalWait = -10 * 1000 * 10000LL;  // 10 s

// Unlinked, deleted and its number given back, under a counted operation.
VOID DeleteFromBus(PDEVICE_OBJECT Storage, PDEVICE_OBJECT BusDevice) {
    BusEnterOperation(BusDevice);
    StorageId id = PdoExtensionOf(Storage)->Id;
    BusUnlinkStorage(Storage);
    PdoDelete(Storage);
    BusReleaseStorageId(BusDevice, id);
    BusLeaveOperation(BusDevice);
}

// The storage's state event, referenced; none once the storage is deleted.
PKEVENT ReferenceStateEvent(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    PKEVENT stateEvent = Pdo->StateEvent;
    if (stateEvent != NULL) ObReferenceObject(stateEvent);
    ExReleaseFastMutex(&Pdo->Mutex);
    return stateEvent;
}

// The state event is set when the storage is deleted; the wait's result is the removal's.
NTSTATUS WaitForDeletion(PKEVENT StateEvent) {
    if (StateEvent == NULL) return STATUS_SUCCESS;  // deleted already
    LARGE_INTEGER timeout;
    timeout.QuadPart = RemovalWait;
    NTSTATUS status = KeWaitForSingleObject(StateEvent, Executive, KernelMode, FALSE, &timeout);
    ObDereferenceObject(StateEvent);
    return status;
}

// Plug and Play removes the storage once a re-enumeration no longer lists it.
NTSTATUS RemoveThroughPnp(PStoragePdoExtension Pdo, PDEVICE_OBJECT PhysicalDevice) {
    PKEVENT stateEvent = ReferenceStateEvent(Pdo);
    if (PhysicalDevice != NULL) {
        IoInvalidateDeviceRelations(PhysicalDevice, BusRelations);
        ObDereferenceObject(PhysicalDevice);
    }
    return WaitForDeletion(stateEvent);
}

}  // namespace

VOID BusInsertStorage(PDEVICE_OBJECT Storage) {
    PStoragePdoExtension pdo = PdoExtensionOf(Storage);
    PBusFdoExtension bus = BusOf(pdo->BusDevice);
    ExAcquireFastMutex(&bus->Mutex);
    InsertTailList(&bus->StorageList, &pdo->BusListEntry);
    bus->StorageCount++;
    ExReleaseFastMutex(&bus->Mutex);
}

VOID BusUnlinkStorage(PDEVICE_OBJECT Storage) {
    PStoragePdoExtension pdo = PdoExtensionOf(Storage);
    PBusFdoExtension bus = BusOf(pdo->BusDevice);
    ExAcquireFastMutex(&bus->Mutex);
    if (!IsListEmpty(&pdo->BusListEntry)) {
        RemoveEntryList(&pdo->BusListEntry);
        InitializeListHead(&pdo->BusListEntry);
        bus->StorageCount--;
    }
    ExReleaseFastMutex(&bus->Mutex);
}

PDEVICE_OBJECT BusFindStorageById(PDEVICE_OBJECT BusDevice, StorageId Id) {
    PBusFdoExtension bus = BusOf(BusDevice);
    PDEVICE_OBJECT found = NULL;
    ExAcquireFastMutex(&bus->Mutex);
    for (PLIST_ENTRY entry = bus->StorageList.Flink; entry != &bus->StorageList; entry = entry->Flink) {
        if (StorageOf(entry)->Id != Id) continue;
        found = StorageOf(entry)->Self;
        ObReferenceObject(found);
        break;
    }
    ExReleaseFastMutex(&bus->Mutex);
    return found;
}

BOOLEAN BusStorageIdByIndex(PDEVICE_OBJECT BusDevice, ULONG Index, StorageId* Id) {
    PBusFdoExtension bus = BusOf(BusDevice);
    BOOLEAN found = FALSE;
    ExAcquireFastMutex(&bus->Mutex);
    ULONG place = 0;
    for (PLIST_ENTRY entry = bus->StorageList.Flink; entry != &bus->StorageList; entry = entry->Flink, place++) {
        if (place != Index) continue;
        *Id = StorageOf(entry)->Id;
        found = TRUE;
        break;
    }
    ExReleaseFastMutex(&bus->Mutex);
    return found;
}

NTSTATUS BusStorageNameOfLink(PDEVICE_OBJECT BusDevice, PCUNICODE_STRING LinkName, PUNICODE_STRING StorageName) {
    PBusFdoExtension bus = BusOf(BusDevice);
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    ExAcquireFastMutex(&bus->Mutex);
    for (PLIST_ENTRY entry = bus->StorageList.Flink; entry != &bus->StorageList; entry = entry->Flink) {
        PStoragePdoExtension pdo = StorageOf(entry);
        if (!RtlEqualUnicodeString(LinkName, &pdo->GlobalLinkName, TRUE)) continue;
        status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, &pdo->StorageName, StorageName);
        break;
    }
    ExReleaseFastMutex(&bus->Mutex);
    return status;
}

// A storage Plug and Play knows goes through a re-enumeration that no longer lists it: Plug and
// Play removes it and its deletion sets the state event. Any other is deleted here, under a
// counted operation.
NTSTATUS BusRemoveStorage(PDEVICE_OBJECT Storage) {
    PStoragePdoExtension pdo = PdoExtensionOf(Storage);
    PDEVICE_OBJECT busDevice = pdo->BusDevice;
    NTSTATUS status = PdoPrepareRemoval(Storage);
    if (!NT_SUCCESS(status)) return status;
    PBusFdoExtension bus = BusOf(busDevice);
    ExAcquireFastMutex(&bus->Mutex);
    // Once no longer announced it joins no relations answer: one that never joined any is no
    // child of Plug and Play and goes here.
    BOOLEAN reported = PdoIsPnp(pdo) && (pdo->BusFlags & PDO_BUS_REPORTED) != 0;
    pdo->BusFlags &= ~PDO_BUS_ANNOUNCED;
    PDEVICE_OBJECT physicalDevice = bus->PhysicalDevice;
    if (reported && physicalDevice != NULL) ObReferenceObject(physicalDevice);
    ExReleaseFastMutex(&bus->Mutex);
    if (reported) return RemoveThroughPnp(pdo, physicalDevice);

    DeleteFromBus(Storage, busDevice);
    return STATUS_SUCCESS;
}

NTSTATUS BusWaitForStorageDeletion(PDEVICE_OBJECT Storage) {
    return WaitForDeletion(ReferenceStateEvent(PdoExtensionOf(Storage)));
}

VOID BusDeleteMissingStorage(PDEVICE_OBJECT Storage) { DeleteFromBus(Storage, PdoExtensionOf(Storage)->BusDevice); }
