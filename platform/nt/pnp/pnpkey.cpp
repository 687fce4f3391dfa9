// A child's enumeration key, the Enum key of the current control set with the device id and
// the instance id below it, with the hardware and compatible ids, the description and the location
// its stack answered. A child without a device id gets no key.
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

}  // namespace

VOID PnpWriteEnumKey(PDEVICE_OBJECT Child, const PNP_NODE* Node) {
    if (Node->DeviceId.empty()) return;
    HANDLE enumKey, key;
    if (!NT_SUCCESS(PnpCreateKey(NULL, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", &enumKey))) return;
    std::u16string relative = Node->DeviceId + (Node->InstanceId.empty() ? u"" : u"\\" + Node->InstanceId);
    NTSTATUS status = PnpCreateKeyPath(enumKey, relative, &key);
    ZwClose(enumKey);
    if (!NT_SUCCESS(status)) return;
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
