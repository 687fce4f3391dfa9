// The bus's device numbers: the map of numbers taken, and the allocation that gives a
// unique id the number its UniqueStorageIds record remembers. The map changes only under
// the bus's mutex, which is never held while the registry is read: a number being looked
// up is held by its bit, and given back when the registry forbids it. The allocation only
// reads the records; they change when the storage exists (BusRecordStorageId), so that a
// refused creation leaves them as they were.
#include "busfdo.h"
#include "eventlog.h"
#include "storlibp.h"
#include "uniqueid.h"

namespace {

constexpr ULONG MapBytes = BUS_DEVICE_NUMBER_MAP_BITS / 8;
constexpr ULONG BitsPerWord = 32;

PBusFdoExtension ExtensionOf(PDEVICE_OBJECT BusDevice) { return (PBusFdoExtension)BusDevice->DeviceExtension; }

// The three bit operations run under the bus's mutex.
BOOLEAN IsTaken(PBusFdoExtension Bus, ULONG Number) {
    return (Bus->DeviceNumberMap[Number / BitsPerWord] >> (Number % BitsPerWord)) & 1;
}

VOID MarkTaken(PBusFdoExtension Bus, ULONG Number) {
    Bus->DeviceNumberMap[Number / BitsPerWord] |= 1u << (Number % BitsPerWord);
}

VOID MarkFree(PBusFdoExtension Bus, ULONG Number) {
    Bus->DeviceNumberMap[Number / BitsPerWord] &= ~(1u << (Number % BitsPerWord));
}

BOOLEAN TryTakeNumber(PBusFdoExtension Bus, ULONG Number) {
    ExAcquireFastMutex(&Bus->Mutex);
    BOOLEAN taken = !IsTaken(Bus, Number);
    if (taken) MarkTaken(Bus, Number);
    ExReleaseFastMutex(&Bus->Mutex);
    return taken;
}

VOID GiveNumberBack(PBusFdoExtension Bus, ULONG Number) {
    ExAcquireFastMutex(&Bus->Mutex);
    MarkFree(Bus, Number);
    ExReleaseFastMutex(&Bus->Mutex);
}

// The lowest free number, taken; BUS_NO_DEVICE_NUMBER when every number is.
ULONG TakeLowestNumber(PBusFdoExtension Bus) {
    ExAcquireFastMutex(&Bus->Mutex);
    ULONG number = 0;
    while (number < BUS_NO_DEVICE_NUMBER && IsTaken(Bus, number)) number++;
    if (number < BUS_NO_DEVICE_NUMBER) MarkTaken(Bus, number);
    ExReleaseFastMutex(&Bus->Mutex);
    return number;
}

// The highest free number a unique id can have, whatever the records say, taken;
// BUS_NO_DEVICE_NUMBER when every one is.
ULONG TakeHighestUniqueIdNumber(PBusFdoExtension Bus) {
    ExAcquireFastMutex(&Bus->Mutex);
    ULONG number = UNIQUE_ID_MAX_NUMBER;
    while (number >= 1 && IsTaken(Bus, number)) number--;
    if (number >= 1) MarkTaken(Bus, number);
    ExReleaseFastMutex(&Bus->Mutex);
    return number >= 1 ? number : BUS_NO_DEVICE_NUMBER;
}

// The highest free number that no record holds, taken; BUS_NO_DEVICE_NUMBER when there is
// none.
NTSTATUS TakeUnrecordedNumber(PBusFdoExtension Bus, PULONG Number) {
    *Number = BUS_NO_DEVICE_NUMBER;
    for (ULONG candidate = UNIQUE_ID_MAX_NUMBER; candidate >= 1; candidate--) {
        if (!TryTakeNumber(Bus, candidate)) continue;
        GUID holder;
        NTSTATUS status = FindUniqueIdByStorageId(candidate, &holder, NULL);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            *Number = candidate;
            return STATUS_SUCCESS;
        }
        GiveNumberBack(Bus, candidate);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// With every number held by a record or a storage, the record used longest ago gives its
// number up; when a storage holds that one, any free number serves.
NTSTATUS TakeOldestRecordNumber(PBusFdoExtension Bus, PULONG Number) {
    GUID holder;
    ULONG number;
    NTSTATUS status = FindOldestUniqueIdRecord(&number, &holder);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    if (!NT_SUCCESS(status) || !TryTakeNumber(Bus, number)) number = TakeHighestUniqueIdNumber(Bus);
    // Every number taken is a refusal any caller can repeat.
    if (number == BUS_NO_DEVICE_NUMBER) {
        LOG_REFUSAL(STATUS_INSUFFICIENT_RESOURCES, __LINE__, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Number = number;
    return STATUS_SUCCESS;
}

NTSTATUS AllocateWithoutUniqueId(PBusFdoExtension Bus, PULONG Number) {
    ULONG number = TakeLowestNumber(Bus);
    if (number == BUS_NO_DEVICE_NUMBER) {
        LOG_REFUSAL(STATUS_INSUFFICIENT_RESOURCES, __LINE__, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Number = number;
    return STATUS_SUCCESS;
}

NTSTATUS AllocateWithUniqueId(PBusFdoExtension Bus, STORAGE_ID_CLAIM* Claim, PBOOLEAN KeepsIdentity) {
    *KeepsIdentity = TRUE;
    NTSTATUS status = ReadUniqueIdRecord(&Claim->UniqueId, &Claim->Own);
    if (NT_SUCCESS(status)) {
        if (TryTakeNumber(Bus, Claim->Own.Number)) {
            Claim->Number = Claim->Own.Number;
            return STATUS_SUCCESS;
        }
        // Another storage has the number this unique id had.
        *KeepsIdentity = FALSE;
    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }

    ULONG number;
    status = TakeUnrecordedNumber(Bus, &number);
    if (NT_SUCCESS(status) && number == BUS_NO_DEVICE_NUMBER) status = TakeOldestRecordNumber(Bus, &number);
    if (!NT_SUCCESS(status)) return status;
    Claim->Number = number;
    return STATUS_SUCCESS;
}

// The record that held the claimed number and is not the claim's own.
BOOLEAN HolderIsAnother(const STORAGE_ID_CLAIM* Claim) {
    return Claim->Holder.Present &&
           !(Claim->HasUniqueId && RtlEqualMemory(&Claim->Holder.UniqueId, &Claim->UniqueId, sizeof(GUID)));
}

}  // namespace

NTSTATUS BusFdoCreateDeviceNumberMap(PBusFdoExtension Extension) {
    PULONG map = (PULONG)ExAllocatePoolWithTag(PagedPool, MapBytes, STORLIB_POOL_TAG);
    if (map == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(map, MapBytes);
    Extension->DeviceNumberMap = map;
    MarkTaken(Extension, BUS_NO_DEVICE_NUMBER);
    return STATUS_SUCCESS;
}

VOID BusFdoFreeDeviceNumberMap(PBusFdoExtension Extension) {
    if (Extension->DeviceNumberMap == NULL) return;
    ExFreePoolWithTag(Extension->DeviceNumberMap, STORLIB_POOL_TAG);
    Extension->DeviceNumberMap = NULL;
}

NTSTATUS BusAllocateStorageId(PDEVICE_OBJECT BusDevice, const GUID* UniqueId, STORAGE_ID_CLAIM* Claim,
                              PBOOLEAN KeepsIdentity) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    RtlZeroMemory(Claim, sizeof(*Claim));
    *KeepsIdentity = FALSE;
    if (UniqueId == NULL) return AllocateWithoutUniqueId(bus, &Claim->Number);
    Claim->HasUniqueId = TRUE;
    CopyGuid(UniqueId, &Claim->UniqueId);
    return AllocateWithUniqueId(bus, Claim, KeepsIdentity);
}

NTSTATUS BusRecordStorageId(STORAGE_ID_CLAIM* Claim) {
    GUID holder;
    NTSTATUS status = FindUniqueIdByStorageId(Claim->Number, &holder, &Claim->Holder);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
    // Without a unique id the record that had the number only loses it; whether that works
    // does not matter.
    if (!Claim->HasUniqueId) {
        if (NT_SUCCESS(status) && HolderIsAnother(Claim)) DeleteUniqueIdRecord(&Claim->Holder.UniqueId);
        Claim->Recorded = TRUE;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) return status;

    // From now on the number is this unique id's and no other's.
    if (HolderIsAnother(Claim)) {
        status = DeleteUniqueIdRecord(&Claim->Holder.UniqueId);
        if (!NT_SUCCESS(status)) return status;
    }
    status = WriteUniqueIdRecord(&Claim->UniqueId, Claim->Number, NULL);
    if (!NT_SUCCESS(status)) {
        if (HolderIsAnother(Claim)) {
            WriteUniqueIdRecord(&Claim->Holder.UniqueId, Claim->Holder.Number, &Claim->Holder.Time);
        }
        return status;
    }
    Claim->Recorded = TRUE;
    return STATUS_SUCCESS;
}

VOID BusRestoreStorageIdRecords(STORAGE_ID_CLAIM* Claim) {
    if (!Claim->Recorded) return;
    Claim->Recorded = FALSE;
    if (Claim->HasUniqueId) {
        if (Claim->Own.Present) {
            WriteUniqueIdRecord(&Claim->UniqueId, Claim->Own.Number, &Claim->Own.Time);
        } else {
            DeleteUniqueIdRecord(&Claim->UniqueId);
        }
    }
    if (HolderIsAnother(Claim)) {
        WriteUniqueIdRecord(&Claim->Holder.UniqueId, Claim->Holder.Number, &Claim->Holder.Time);
    }
}

VOID BusReleaseStorageId(PDEVICE_OBJECT BusDevice, ULONG Number) {
    // Number 255 is never handed out, and its bit stays set.
    if (Number >= BUS_NO_DEVICE_NUMBER) return;
    GiveNumberBack(ExtensionOf(BusDevice), Number);
}
