// Storages on the bus: creation with its kind and flags, destruction, their count and ids,
// and what each storage tells of itself.
#include <string.h>

#include "storlibup.h"

namespace {

// API flag, the request's field (0: flags, 1: second flags) and its bit.
struct STORLIBP_FLAG {
    ULONG ApiFlag;
    int Field;
    USHORT Bit;
};
// Read in both directions: StorLibCreateStorage turns API flags into the driver's bits and
// StorLibGetStorageFlags turns them back, so a changed row changes both. STORLIB_FLAG_READ_ONLY |
// STORLIB_FLAG_OPTION_4 (0x2002) becomes 0x2 in the first field and 0x4 in the second. A flag
// without a row is dropped with no error.
constexpr STORLIBP_FLAG StorLibpFlags[] = {
    {STORLIB_FLAG_FLOPPY, 0, 0x4},   {STORLIB_FLAG_READ_ONLY, 0, 0x2}, {STORLIB_FLAG_WRITE_ONCE, 0, 0x8},
    {STORLIB_FLAG_REMOVABLE, 0, 0x1}, {STORLIB_FLAG_OPTION_4, 1, 0x4},  {STORLIB_FLAG_OPTION_1, 1, 0x1},
    {STORLIB_FLAG_OPTION_2, 1, 0x2}};

// Multiples of 512 that are no power of two, such as 1536, pass as well.
BOOLEAN StorLibpValidSectorSize(USHORT SectorSize) {
    return SectorSize >= 512 && SectorSize <= 4096 && SectorSize % 512 == 0;
}

VOID StorLibpLogBusGuid() {
    const GUID& g = StorLibBusGuid;
    STORLIBP_LOG_TEXT(EVENTLOG_ERROR_TYPE, u"{%04x-%02x-%02x-%01x%01x-%01x%01x%01x%01x%01x%01x}", g.Data1, g.Data2,
                      g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                      g.Data4[7]);
}

// The arrival of each drive letter of the caller's session, waited for.
VOID StorLibpBroadcastSessionLetters(StorageId Id) {
    WCHAR letters[26];
    ULONG count = StorLibpSessionDriveLetters(Id, letters);
    // NoWait is FALSE, so the letters are announced one after another and the caller is held up
    // for the sum of the waits.
    for (ULONG i = 0; i < count; i++) StorLibBroadcastDriveChange(letters[i], TRUE, FALSE);
}

// A fixed-size answer of the storage, the failure logged.
template <typename T>
BOOL StorLibpQuery(StorageId Id, DWORD Code, T* Value) {
    *Value = {};
    // The type of Value sets the size asked for: 2 bytes for a USHORT, 16 for a GUID. A shorter
    // answer leaves the rest at the zeros set above.
    if (StorLibpStorageRequest(Id, Code, NULL, 0, Value, sizeof(T), NULL)) return TRUE;
    STORLIBP_LOG_ERROR();
    return FALSE;
}

}  // namespace

BOOL StorLibCreateStorage(USHORT Kind, ULONG Flags, USHORT SectorSize, const GUID* UniqueId, const VOID* Data,
                          USHORT DataLength, StorageId* Id) {
    ULONG deviceType = StorLibpDeviceTypeOfKind(Kind);
    // A Kind missing from the kind table gives device type 0 and is refused here.
    if (!deviceType || !StorLibpValidSectorSize(SectorSize) || !Id) {
        return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    }
    StorLibCreateStorageRequest head = {};
    head.DeviceType = deviceType;
    for (const STORLIBP_FLAG& flag : StorLibpFlags) {
        if (!(Flags & flag.ApiFlag)) continue;
        (flag.Field ? head.Options : head.Characteristics) |= flag.Bit;
    }
    head.SectorSize = SectorSize;
    // With no Data, DataLength is ignored, so the request is the head alone.
    head.CreationDataLength = Data ? DataLength : 0;
    if (UniqueId) head.UniqueId = *UniqueId;
    STORLIBP_BUFFER request;
    if (!request.Resize(sizeof(head) + head.CreationDataLength)) return FALSE;
    memcpy(request.Data(), &head, sizeof(head));
    if (head.CreationDataLength) memcpy(request.Data() + sizeof(head), Data, head.CreationDataLength);
    StorageId id = 0;
    // The new storage has no id yet; 0 only selects bus 0, by its upper 16 bits.
    if (!StorLibpBusRequest(0, IOCTL_STORLIB_CREATE_STORAGE, request.Data(), request.Size(), &id, sizeof(id), NULL)) {
        STORLIBP_LOG_ERROR();
        // CreateFileW gives this error when no device has the bus GUID as its name, so the GUID
        // that was tried is logged too. The test needs the logging above to leave the last error
        // alone.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) StorLibpLogBusGuid();
        return FALSE;
    }
    *Id = id;
    if (Kind != STORLIB_KIND_PNP_DISK && (Flags & STORLIB_FLAG_OPTION_4)) StorLibpBroadcastSessionLetters(id);
    return TRUE;
}

BOOL StorLibDestroyStorage(StorageId Id) {
    WCHAR letters[26];
    ULONG count = 0;
    // The letters have to be collected while the storage still exists to be asked. If its type
    // can't be read, the 0xFFFF answer differs from the Plug and Play kind and the letters are
    // still looked up.
    if (StorLibGetStorageType(Id) != STORLIB_KIND_PNP_DISK) count = StorLibpSessionDriveLetters(Id, letters);
    if (!StorLibpBusRequest(Id, IOCTL_STORLIB_DESTROY_STORAGE, &Id, sizeof(Id), NULL, 0, NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    // Removal is announced only once the driver has destroyed the storage, and without waiting,
    // unlike the arrival at creation.
    for (ULONG i = 0; i < count; i++) StorLibBroadcastDriveChange(letters[i], FALSE, TRUE);
    return TRUE;
}

BOOL StorLibGetStoragesCount(PULONG Count) {
    ULONG count = 0;
    if (!StorLibpBusRequest(0, IOCTL_STORLIB_GET_STORAGES_COUNT, NULL, 0, &count, sizeof(count), NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    *Count = count;
    return TRUE;
}

// Each call opens the bus anew, so storages may come or go between a count and the lookups that
// follow it; a caller walking the indexes must expect one to fail.
BOOL StorLibGetStorageIdByIndex(ULONG Index, StorageId* Id) {
    StorageId id = 0;
    if (!StorLibpBusRequest(0, IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX, &Index, sizeof(Index), &id, sizeof(id),
                            NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    *Id = id;
    return TRUE;
}

USHORT StorLibGetStorageType(StorageId Id) {
    USHORT deviceType;
    if (!StorLibpQuery(Id, IOCTL_STORLIB_GET_DEVICE_TYPE, &deviceType)) return 0xFFFF;
    USHORT kind = StorLibpKindOfDeviceType(deviceType);
    // No kind has the value 0, which leaves it free to mean a device type missing from the table.
    if (!kind) {
        STORLIBP_FAIL_LOGGED(ERROR_INTERNAL_ERROR);
        return 0xFFFF;
    }
    return kind;
}

ULONG StorLibGetStorageFlags(StorageId Id) {
    ULONG bits;
    if (!StorLibpQuery(Id, IOCTL_STORLIB_GET_CHARACTERISTICS, &bits)) return 0xFFFFFFFF;
    // The characteristics in the low 16 bits, the option bits from bit 16 on.
    ULONG flags = 0;
    for (const STORLIBP_FLAG& flag : StorLibpFlags) {
        // Bits 0x00040003 give OPTION_4 (0x2000), READ_ONLY (0x2) and REMOVABLE (0x10), so 0x2012.
        // Bits without a row are left out of the answer.
        ULONG bit = flag.Field ? (ULONG)flag.Bit << 16 : flag.Bit;
        if (bits & bit) flags |= flag.ApiFlag;
    }
    return flags;
}

USHORT StorLibGetSectorSize(StorageId Id) {
    USHORT size;
    return StorLibpQuery(Id, IOCTL_STORLIB_GET_SECTOR_SIZE, &size) ? size : 0xFFFF;
}

BOOL StorLibGetStorageGuid(StorageId Id, GUID* Guid) {
    GUID guid;
    // Read into a local first: a request that fails with ERROR_MORE_DATA still copies bytes back,
    // and these must not reach the caller.
    BOOL done = StorLibpQuery(Id, IOCTL_STORLIB_GET_UNIQUE_ID, &guid);
    *Guid = done ? guid : GUID{};
    return done;
}

// The driver answers with a 32-bit handle value, widened here to pointer size. It is separate from
// the storage handle the query opens and closes, so it outlives the call.
HANDLE StorLibGetStorageEvent(StorageId Id) {
    ULONG handle;
    return StorLibpQuery(Id, IOCTL_STORLIB_OPEN_STATE_EVENT, &handle) ? (HANDLE)(ULONG_PTR)handle : NULL;
}
