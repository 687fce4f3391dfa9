// The bus's storage list: its storages in creation order, linked, unlinked, found by id, by
// place and by link name under the bus's own mutex, and a storage's removal from the bus.
#include "storlibp.h"
#include "storpdo.h"

namespace {

PBusFdoExtension BusOf(PDEVICE_OBJECT BusDevice) { return (PBusFdoExtension)BusDevice->DeviceExtension; }

PStoragePdoExtension StorageOf(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, StoragePdoExtension, BusListEntry);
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

// Storages reported to Plug and Play are not built (the bus is never attached): every
// storage is removed here, under a counted operation.
NTSTATUS BusRemoveStorage(PDEVICE_OBJECT Storage) {
    NTSTATUS status = PdoPrepareRemoval(Storage);
    if (!NT_SUCCESS(status)) return status;
    PStoragePdoExtension pdo = PdoExtensionOf(Storage);
    PDEVICE_OBJECT busDevice = pdo->BusDevice;
    PBusFdoExtension bus = BusOf(busDevice);
    ExAcquireFastMutex(&bus->Mutex);
    pdo->BusFlags &= ~PDO_BUS_ANNOUNCED;
    bus->OperationsInProgress++;
    ExReleaseFastMutex(&bus->Mutex);

    StorageId id = pdo->Id;
    BusUnlinkStorage(Storage);
    PdoDelete(Storage);
    BusReleaseStorageId(busDevice, id);

    ExAcquireFastMutex(&bus->Mutex);
    bus->OperationsInProgress--;
    ExReleaseFastMutex(&bus->Mutex);
    return STATUS_SUCCESS;
}
