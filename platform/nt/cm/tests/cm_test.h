// Shared helpers of the registry tests: keys by full name, values, kernel handles.
#pragma once

#include <machine_test.h>
#include <ntos.h>

#include <string>
#include <vector>

// Wraps the Zw registry services for the tests, turning plain strings into the counted strings and
// object attributes they take. Create and open ask for full access and give a kernel handle that
// the test has to close; with a Root, the path is relative to that key. Most helpers pass the
// service's status on, while CmTestQueryDword records a failed query as a test failure and returns
// the number itself.
inline NTSTATUS CmTestCreateKey(const std::u16string& Path, PHANDLE Key, PULONG Disposition = NULL, HANDLE Root = NULL,
                                ULONG Options = 0) {
    UNICODE_STRING name;
    // The counted string points into Path and copies nothing, so Path has to outlive the call.
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, NULL);
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, Options, Disposition);
}

inline NTSTATUS CmTestOpenKey(const std::u16string& Path, PHANDLE Key, HANDLE Root = NULL) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, NULL);
    return ZwOpenKey(Key, KEY_ALL_ACCESS, &attributes);
}

inline NTSTATUS CmTestSetDword(HANDLE Key, PCWSTR Name, ULONG Value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, REG_DWORD, &Value, sizeof(Value));
}

inline NTSTATUS CmTestSetString(HANDLE Key, PCWSTR Name, const std::u16string& Value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // The terminator is stored with the text: 12 characters take (12 + 1) * 2 = 26 bytes.
    return ZwSetValueKey(Key, &name, 0, REG_SZ, (PVOID)Value.c_str(), (ULONG)((Value.size() + 1) * sizeof(WCHAR)));
}

// The value's data, or the status that kept it.
inline NTSTATUS CmTestQuery(HANDLE Key, PCWSTR Name, ULONG* Type, std::vector<UCHAR>* Data) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // The header takes 12 bytes, which leaves 500 for data. A longer value comes back as
    // STATUS_BUFFER_OVERFLOW, which NT_SUCCESS rejects, and the outputs stay untouched.
    std::vector<UCHAR> buffer(512);
    ULONG length;
    NTSTATUS status =
        ZwQueryValueKey(Key, &name, KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(), &length);
    if (!NT_SUCCESS(status)) return status;
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.data();
    *Type = info->Type;
    Data->assign(info->Data, info->Data + info->DataLength);
    return STATUS_SUCCESS;
}

inline ULONG CmTestQueryDword(HANDLE Key, PCWSTR Name) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    EXPECT_EQ(CmTestQuery(Key, Name, &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, (ULONG)REG_DWORD);
    // Data of another size gives 0 instead of a read past its end.
    return data.size() == 4 ? *(ULONG*)data.data() : 0;
}

// A macro, so that a test can append a subpath by literal concatenation.
#define CM_TEST_SOFTWARE u"\\Registry\\Machine\\SOFTWARE"
