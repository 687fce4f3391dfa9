// A storage's life through the storage bus client: the API's storage types and flags in the
// client's kinds and flags, creation with one retry, deletion, the mounting points and the
// private codes sent to the storage's volume (its cache mode: apicache).
#include <storlibup.h>

#include "vexoapi.h"
#include "vexolog.h"

namespace {

// API type n is the client's kind StorageKinds[n].
constexpr USHORT StorageKinds[] = {1, 2, 4, 5};
constexpr ULONG PassedStorageFlags = 0x3 | 0x18 | 0x2000 | 0x4000 | 0x8000;

}  // namespace

BOOL VexoApiCreateStorage(ULONG Type, ULONG Flags, USHORT SectorSize, const GUID* Guid, StorageId* Id) {
    if (Type >= ARRAYSIZE(StorageKinds)) return VEXO_FAIL(ERROR_INVALID_PARAMETER);
    USHORT kind = StorageKinds[Type];
    ULONG flags = Flags & PassedStorageFlags;
    if (StorLibCreateStorage(kind, flags, SectorSize, Guid, NULL, 0, Id)) return TRUE;
    if (GetLastError() == ERROR_RETRY && StorLibCreateStorage(kind, flags, SectorSize, Guid, NULL, 0, Id)) return TRUE;
    return VEXO_FAIL(GetLastError());
}

BOOL VexoApiStorageTypeOfKind(USHORT Kind, PULONG Type) {
    for (ULONG type = 0; type < ARRAYSIZE(StorageKinds); type++) {
        if (StorageKinds[type] != Kind) continue;
        *Type = type;
        return TRUE;
    }
    return VEXO_FAIL(ERROR_UNKNOWN_FEATURE);
}

BOOL VexoApiDeleteStorage(StorageId Id) { return StorLibDestroyStorage(Id); }

BOOL VexoApiIsMediaMounted(StorageId Id, PULONG Mounted) { return StorLibIsMediaMounted(Id, Mounted); }

BOOL VexoApiAddMountPoint(StorageId Id, ULONG Flags, PLUID LogonId, PCWSTR Name) {
    return StorLibAddMountPoint(Id, Flags, LogonId, Name);
}

BOOL VexoApiRemoveMountPoint(StorageId Id, ULONG Flags, PLUID LogonId, PCWSTR Name) {
    return StorLibRemoveMountPoint(Id, Flags, LogonId, Name);
}

BOOL VexoApiGetMountPointCount(StorageId Id, PULONG Count) { return StorLibGetMountPointCount(Id, NULL, Count); }

BOOL VexoApiGetMountPoint(StorageId Id, ULONG Index, PULONG Flags, PLUID LogonId, PWSTR Name, PULONG Length) {
    return StorLibGetMountPoint(Id, Index, Flags, LogonId, Name, Length);
}

BOOL VexoApiVolumeFsctl(StorageId Id, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                        PULONG BytesReturned) {
    return StorLibpStorageRequest(Id, Code, Input, InputLength, Output, OutputLength, BytesReturned);
}
