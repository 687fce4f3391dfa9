#include "storlib_test.h"

namespace {

VOID TestDriverUnload(PDRIVER_OBJECT DriverObject) { StorLibUnload(); }

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    StorLibCallbacks callbacks = {};
    NTSTATUS status = StorLibDriverEntry(DriverObject, RegistryPath, &callbacks);
    if (NT_SUCCESS(status)) DriverObject->DriverUnload = TestDriverUnload;
    return status;
}

VOID RunBody(PVOID Context) { (*(std::function<void()>*)Context)(); }

}  // namespace

void StorLibTest::PrepareRoot() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, StorLibTestServiceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
    ULONG type = 1, start = 3;
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"Type");
    ZwSetValueKey(key, &value, 0, REG_DWORD, &type, sizeof(type));
    RtlInitUnicodeString(&value, u"Start");
    ZwSetValueKey(key, &value, 0, REG_DWORD, &start, sizeof(start));
    ZwClose(key);
}

void StorLibTest::TearDown() {
    if (driver_ != nullptr) StopLibrary();
    MachineTest::TearDown();
}

NTSTATUS StorLibTest::StartLibrary() {
    NTSTATUS status = MachineStartLinkedDriver(u"storlibtest", TestDriverEntry, &driver_);
    if (!NT_SUCCESS(status)) driver_ = nullptr;
    return status;
}

void StorLibTest::StopLibrary() {
    EXPECT_EQ(MachineStopService(u"storlibtest"), STATUS_SUCCESS);
    driver_ = nullptr;
}

PETHREAD StartSystemThread(std::function<void()>* Body) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, RunBody, Body))) {
        return nullptr;
    }
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    return (PETHREAD)thread;
}
