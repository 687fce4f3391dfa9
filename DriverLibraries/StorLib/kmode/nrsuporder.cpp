// The network provider order: the comma-separated "ProviderOrder" under
// "...\Control\NetworkProvider\Order", seeded from "HwOrder" when missing. The service's own
// entries are taken out (blanks and tabs around an entry do not count) and, when asked, the
// service goes first.
#include "eventlog.h"
#include "nrsup.h"

namespace {

constexpr ULONG OrderRoom = 500;  // bytes of room beyond the value read

const UNICODE_STRING ProviderOrderValue = RTL_CONSTANT_STRING(u"ProviderOrder");

NTSTATUS OpenKey(PCWSTR Path, HANDLE Parent, ACCESS_MASK Access, BOOLEAN Create, PHANDLE Key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Parent, NULL);
    if (!Create) return ZwOpenKey(Key, Access, &attributes);
    return ZwCreateKey(Key, Access, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
}

// The whole value in paged pool, asked again while it grows between the size asked and the read
// (two first storages put the service first at once).
NTSTATUS QueryOrderValue(HANDLE Key, PKEY_VALUE_PARTIAL_INFORMATION* Info) {
    UNICODE_STRING value = ProviderOrderValue;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &value, KeyValuePartialInformation, NULL, 0, &length);
    while (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        auto info = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, length, STORLIB_POOL_TAG);
        if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        status = ZwQueryValueKey(Key, &value, KeyValuePartialInformation, info, length, &length);
        if (NT_SUCCESS(status)) {
            *Info = info;
            return status;
        }
        ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    }
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

// The value's text without NULs, in paged pool with Room bytes more; an absent value is
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ReadOrder(HANDLE Key, ULONG Room, PUNICODE_STRING Text) {
    RtlZeroMemory(Text, sizeof(*Text));
    PKEY_VALUE_PARTIAL_INFORMATION info;
    NTSTATUS status = QueryOrderValue(Key, &info);
    if (!NT_SUCCESS(status)) return status;
    ULONG bytes = info->Type == REG_SZ ? info->DataLength & ~1u : 0;
    PWSTR source = (PWSTR)info->Data;
    while (bytes != 0 && source[bytes / sizeof(WCHAR) - 1] == UNICODE_NULL) bytes -= sizeof(WCHAR);
    if (bytes + Room + sizeof(WCHAR) > MAXUSHORT) status = STATUS_INTERNAL_ERROR;
    if (NT_SUCCESS(status)) {
        // One character more, so that an empty value has a buffer too.
        Text->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + Room + sizeof(WCHAR), STORLIB_POOL_TAG);
        if (Text->Buffer == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(Text->Buffer, source, bytes);
            Text->Length = (USHORT)bytes;
            Text->MaximumLength = (USHORT)(bytes + Room);
        }
    }
    ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    return status;
}

NTSTATUS WriteOrder(HANDLE Key, PCUNICODE_STRING Text) {
    auto data = (PWSTR)ExAllocatePoolWithTag(PagedPool, Text->Length + sizeof(WCHAR), STORLIB_POOL_TAG);
    if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (Text->Length != 0) RtlCopyMemory(data, Text->Buffer, Text->Length);
    data[Text->Length / sizeof(WCHAR)] = UNICODE_NULL;
    UNICODE_STRING value = ProviderOrderValue;
    NTSTATUS status = ZwSetValueKey(Key, &value, 0, REG_SZ, data, Text->Length + sizeof(WCHAR));
    ExFreePoolWithTag(data, STORLIB_POOL_TAG);
    return status;
}

// "ProviderOrder" under Order, or the hardware order's (empty when that is missing too),
// which then becomes the value.
NTSTATUS ReadOrSeedOrder(HANDLE Provider, HANDLE Order, PUNICODE_STRING Text) {
    NTSTATUS status = ReadOrder(Order, OrderRoom, Text);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    EVENTLOG_WRITE(status, __LINE__, NULL);
    HANDLE hardware;
    UNICODE_STRING seed = {};
    if (NT_SUCCESS(OpenKey(u"HwOrder", Provider, KEY_QUERY_VALUE, FALSE, &hardware))) {
        status = ReadOrder(hardware, 0, &seed);
        ZwClose(hardware);
        if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    }
    status = WriteOrder(Order, &seed);
    if (seed.Buffer != NULL) ExFreePoolWithTag(seed.Buffer, STORLIB_POOL_TAG);
    return NT_SUCCESS(status) ? ReadOrder(Order, OrderRoom, Text) : status;
}

BOOLEAN IsBlank(WCHAR Character) { return Character == u' ' || Character == u'\t'; }

BOOLEAN IsServiceEntry(PCWSTR Entry, USHORT Characters) {
    while (Characters != 0 && IsBlank(*Entry)) Entry++, Characters--;
    while (Characters != 0 && IsBlank(Entry[Characters - 1])) Characters--;
    UNICODE_STRING entry = {(USHORT)(Characters * sizeof(WCHAR)), (USHORT)(Characters * sizeof(WCHAR)), (PWSTR)Entry};
    return RtlEqualUnicodeString(&entry, &NrData.ServiceName, TRUE);
}

// Takes every entry of the service, with the comma after it, out of the text in place.
VOID RemoveServiceEntries(PUNICODE_STRING Text) {
    USHORT count = Text->Length / sizeof(WCHAR), kept = 0;
    for (USHORT start = 0; start < count;) {
        USHORT end = start;
        while (end < count && Text->Buffer[end] != u',') end++;
        USHORT next = end < count ? end + 1 : end;  // the entry with its comma
        if (!IsServiceEntry(Text->Buffer + start, end - start)) {
            RtlMoveMemory(Text->Buffer + kept, Text->Buffer + start, (next - start) * sizeof(WCHAR));
            kept += next - start;
        }
        start = next;
    }
    Text->Length = kept * sizeof(WCHAR);
}

NTSTATUS PutServiceFirst(PUNICODE_STRING Text) {
    BOOLEAN rest = Text->Length != 0;
    ULONG added = NrData.ServiceName.Length + (rest ? sizeof(WCHAR) : 0);
    if (Text->Length + added > Text->MaximumLength) return STATUS_INTERNAL_ERROR;
    RtlMoveMemory((PUCHAR)Text->Buffer + added, Text->Buffer, Text->Length);
    RtlCopyMemory(Text->Buffer, NrData.ServiceName.Buffer, NrData.ServiceName.Length);
    if (rest) Text->Buffer[NrData.ServiceName.Length / sizeof(WCHAR)] = u',';
    Text->Length = (USHORT)(Text->Length + added);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NrUpdateProviderOrder(BOOLEAN First) {
    if (NrData.ServiceName.Length == 0) return STATUS_INVALID_DEVICE_STATE;
    HANDLE provider, order;
    NTSTATUS status = OpenKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\NetworkProvider", NULL,
                              KEY_ALL_ACCESS, TRUE, &provider);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        return status;
    }
    status = OpenKey(u"Order", provider, KEY_QUERY_VALUE | KEY_SET_VALUE, TRUE, &order);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, __LINE__, NULL);
        ZwClose(provider);
        return status;
    }
    UNICODE_STRING text;
    status = ReadOrSeedOrder(provider, order, &text);
    if (NT_SUCCESS(status)) {
        RemoveServiceEntries(&text);
        if (First) status = PutServiceFirst(&text);
        if (NT_SUCCESS(status)) status = WriteOrder(order, &text);
        ExFreePoolWithTag(text.Buffer, STORLIB_POOL_TAG);
    }
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, NULL);
    ZwClose(order);
    ZwClose(provider);
    return status;
}
