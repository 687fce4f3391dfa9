// What the announcement of a storage does besides telling the Mount Point Manager: the
// storage's stale MountedDevices values by the form its kind of storage leaves, and, for a
// storage reported to Plug and Play, the wait for Plug and Play to start it and the
// partition-manager attributes that keep its volume offline.
#include <ntstrsafe.h>

#include "eventlog.h"
#include "mountpts.h"
#include "storlibp.h"

namespace {

constexpr ULONG StartTries = 15;
constexpr LONGLONG StartRetryDelay = -2 * 10 * 1000 * 1000;  // 2 s, relative
constexpr ULONG GuidTextBytes = 38 * sizeof(WCHAR);
constexpr ULONG PartmgrOffline = 0x3;  // both bits keep the volume offline and read-only
const WCHAR EnumPrefix[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\{41D33169-5A81-4b4e-8571-3BE1B64F905B}\\Kexmoor\\";
const WCHAR PartmgrSuffix[] = u"\\Device Parameters\\Partmgr";

// A removable one's values carry its device's interface name: the bus GUID, the device id and
// its instance number, then the interface GUID.
VOID RemoveRemovablePnpEntries(PStoragePdoExtension Pdo) {
    UNICODE_STRING prefixStart = RTL_CONSTANT_STRING(u"_??_"), prefixEnd = RTL_CONSTANT_STRING(u"#Kexmoor#"), prefix;
    if (!NT_SUCCESS(FormatGuidString(&FsStorLibBusGuid, &prefixStart, &prefixEnd, STORLIB_POOL_TAG, &prefix))) return;
    WCHAR suffixText[16];
    RtlStringCchPrintfW(suffixText, RTL_NUMBER_OF(suffixText), u"%u#", Pdo->Id + 65536);
    UNICODE_STRING suffix;
    RtlInitUnicodeString(&suffix, suffixText);
    MOUNTED_DEVICES_FORM form = {&prefix, &suffix, GuidTextBytes};
    DeleteMountedDevicesByForm(&form);
    ExFreePoolWithTag(prefix.Buffer, STORLIB_POOL_TAG);
}

// A fixed one's values carry its disk signature and its volume's byte offset, the signature
// in either byte order.
VOID RemoveFixedPnpEntries(PStoragePdoExtension Pdo) {
    ULONGLONG lead, trail;
    PdoSyntheticLayout(Pdo->Self, &lead, &trail);
    ULONGLONG offset = lead * Pdo->Self->SectorSize;
    ULONG signature = PdoDiskSignature(Pdo->Id);
    UCHAR data[sizeof(ULONG) + sizeof(ULONGLONG)];
    RtlCopyMemory(data, &signature, sizeof(signature));
    RtlCopyMemory(data + sizeof(signature), &offset, sizeof(offset));
    if (!NT_SUCCESS(DeleteMountedDevicesByData(data, sizeof(data), FALSE))) return;
    for (ULONG i = 0; i < sizeof(signature); i++) data[i] = (UCHAR)(signature >> (8 * (sizeof(signature) - 1 - i)));
    DeleteMountedDevicesByData(data, sizeof(data), FALSE);
}

NTSTATUS OpenPartmgrKey(PStoragePdoExtension Pdo, PHANDLE Key) {
    WCHAR path[RTL_NUMBER_OF(EnumPrefix) + RTL_NUMBER_OF(PartmgrSuffix) + 12];
    RtlStringCchPrintfW(path, RTL_NUMBER_OF(path), u"%ws%04u%ws", EnumPrefix, PdoInstanceNumber(Pdo), PartmgrSuffix);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(Key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes);
}

}  // namespace

VOID PdoRemoveMountedDevicesEntries(PStoragePdoExtension Pdo) {
    if (!PdoIsPnp(Pdo)) {
        UNICODE_STRING uniqueId;
        LastNameComponent(&Pdo->StorageName, &uniqueId);
        if (uniqueId.Length != 0) DeleteMountedDevicesByData(uniqueId.Buffer, uniqueId.Length, FALSE);
        return;
    }
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN removable = (Pdo->OptionsB & PDO_B_REMOVABLE) != 0;
    ExReleaseFastMutex(&Pdo->Mutex);
    if (removable) {
        RemoveRemovablePnpEntries(Pdo);
    } else {
        RemoveFixedPnpEntries(Pdo);
    }
}

// Each look after the first comes when the storage starts, 2 s at the latest.
NTSTATUS PdoWaitUntilStarted(PStoragePdoExtension Pdo) {
    for (ULONG attempt = 0; attempt < StartTries; attempt++) {
        if (attempt != 0) {
            LARGE_INTEGER delay;
            delay.QuadPart = StartRetryDelay;
            KeWaitForSingleObject(&Pdo->StartedEvent, Executive, KernelMode, FALSE, &delay);
        }
        if (*(volatile ULONG*)&Pdo->PnpState == BUS_STATE_STARTED) return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Only this storage's own instance: another storage's volume is not this announcement's.
NTSTATUS PdoClearPartmgrAttributes(PStoragePdoExtension Pdo) {
    HANDLE key;
    if (!NT_SUCCESS(OpenPartmgrKey(Pdo, &key))) return STATUS_SUCCESS;
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"Attributes");
    UCHAR buffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    auto info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    ULONG length;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &length);
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) {
        ZwClose(key);
        return STATUS_SUCCESS;
    }
    ULONG attributes;
    RtlCopyMemory(&attributes, info->Data, sizeof(attributes));
    if ((attributes & PartmgrOffline) != PartmgrOffline) {
        ZwClose(key);
        return STATUS_SUCCESS;
    }
    attributes &= ~PartmgrOffline;
    status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &attributes, sizeof(attributes));
    ZwClose(key);
    return NT_SUCCESS(status) ? STATUS_RETRY : status;
}
