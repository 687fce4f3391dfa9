// A child's enumeration key, the Enum key of the current control set with the device id and
// the instance id below it, with the hardware and compatible ids, the description and the location
// its stack answered. A child without a device id gets no key. Its "Device Parameters" subkey
// is the device's hardware key that its drivers open.
#include "pnpp.h"

namespace {

NTSTATUS PnpCreateKey(HANDLE Parent, std::u16string Name, PHANDLE Key) {
    UNICODE_STRING name = {(USHORT)(Name.size() * sizeof(WCHAR)), (USHORT)(Name.size() * sizeof(WCHAR)), Name.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, Parent, NULL);
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
}

// Opens or creates each component of the relative Path below Parent in turn.
NTSTATUS PnpCreateKeyPath(HANDLE Parent, const std::u16string& Path, PHANDLE Key) {
    HANDLE current = Parent;
    for (size_t start = 0;;) {
        size_t end = Path.find(u'\\', start);
        HANDLE next;
        NTSTATUS status = PnpCreateKey(current, Path.substr(start, end == std::u16string::npos ? end : end - start), &next);
        if (current != Parent) ZwClose(current);
        if (!NT_SUCCESS(status)) return status;
        current = next;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    *Key = current;
    return STATUS_SUCCESS;
}

// A value of the child's answer to a query: a string, or a multi-string up to its empty one.
VOID PnpSetAnswer(HANDLE Key, PCWSTR Name, ULONG Type, ULONG_PTR Answer) {
    if (Answer == 0) return;
    PCWSTR text = (PCWSTR)Answer;
    size_t length = 0;
    if (Type == REG_MULTI_SZ) {
        while (text[length] != 0) {
            while (text[length] != 0) length++;
            length++;
        }
    } else {
        while (text[length] != 0) length++;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    ZwSetValueKey(Key, &name, 0, Type, (PVOID)text, (ULONG)((length + 1) * sizeof(WCHAR)));
    ExFreePool((PVOID)Answer);
}

ULONG_PTR PnpAsk(PDEVICE_OBJECT Child, UCHAR Minor, const IO_STACK_LOCATION& Parameters) {
    ULONG_PTR answer;
    return NT_SUCCESS(PnpSendIrp(Child, Minor, &Parameters, &answer)) ? answer : 0;
}

// Opens or creates the key below Enum of a device id and instance id.
NTSTATUS PnpCreateEnumKey(const std::u16string& DeviceId, const std::u16string& InstanceId, PHANDLE Key) {
    HANDLE enumKey;
    NTSTATUS status = PnpCreateKey(NULL, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", &enumKey);
    if (!NT_SUCCESS(status)) return status;
    status = PnpCreateKeyPath(enumKey, DeviceId + (InstanceId.empty() ? u"" : u"\\" + InstanceId), Key);
    ZwClose(enumKey);
    return status;
}

}  // namespace

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
    *DeviceRegKey = NULL;
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
    std::u16string deviceId, instanceId;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        PNP_NODE* node = PnpFindNode(DeviceObject);
        if (node == NULL || node->DeviceId.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        deviceId = node->DeviceId;
        instanceId = node->InstanceId;
    }
    HANDLE instanceKey;
    NTSTATUS status = PnpCreateEnumKey(deviceId, instanceId, &instanceKey);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Device Parameters");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, instanceKey, NULL);
    status = ZwCreateKey(DeviceRegKey, DesiredAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    ZwClose(instanceKey);
    return status;
}

VOID PnpWriteEnumKey(PDEVICE_OBJECT Child, const PNP_NODE* Node) {
    if (Node->DeviceId.empty()) return;
    HANDLE key;
    if (!NT_SUCCESS(PnpCreateEnumKey(Node->DeviceId, Node->InstanceId, &key))) return;
    IO_STACK_LOCATION parameters = {};
    parameters.Parameters.QueryId.IdType = BusQueryHardwareIDs;
    PnpSetAnswer(key, u"HardwareID", REG_MULTI_SZ, PnpAsk(Child, IRP_MN_QUERY_ID, parameters));
    parameters.Parameters.QueryId.IdType = BusQueryCompatibleIDs;
    PnpSetAnswer(key, u"CompatibleIDs", REG_MULTI_SZ, PnpAsk(Child, IRP_MN_QUERY_ID, parameters));
    parameters = {};
    parameters.Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
    PnpSetAnswer(key, u"DeviceDesc", REG_SZ, PnpAsk(Child, IRP_MN_QUERY_DEVICE_TEXT, parameters));
    parameters.Parameters.QueryDeviceText.DeviceTextType = DeviceTextLocationInformation;
    PnpSetAnswer(key, u"LocationInformation", REG_SZ, PnpAsk(Child, IRP_MN_QUERY_DEVICE_TEXT, parameters));
    ZwClose(key);
}
