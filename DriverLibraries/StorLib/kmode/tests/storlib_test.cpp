/*
 * Gives the tests a running library and takes it away again. PrepareRoot writes the service key,
 * StartLibrary loads a driver whose entry point passes StorLibTestCallbacks to the library, and
 * TearDown stops it and empties that table. The table is therefore filled before the start, and
 * driver_ tells TearDown whether there is anything to stop. The free functions run a body on a
 * system thread and create registry paths.
 */
#include "storlib_test.h"

#include <eventlog.h>

StorLibCallbacks StorLibTestCallbacks;

namespace {

VOID TestDriverUnload(PDRIVER_OBJECT DriverObject) { StorLibUnload(); }

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = StorLibDriverEntry(DriverObject, RegistryPath, &StorLibTestCallbacks);
    // Set only after a successful start, so a failed one leaves no unload routine that would call
    // StorLibUnload.
    if (NT_SUCCESS(status)) DriverObject->DriverUnload = TestDriverUnload;
    return status;
}

// Context is the caller's own function object, neither copied nor freed here: it must stay alive
// until the thread has run it.
VOID RunBody(PVOID Context) { (*(std::function<void()>*)Context)(); }

// The event-log writer's state lives in this test binary beyond the test's driver: with the
// switch off, registering again leaves no later test writing through a deleted driver.
VOID TurnEventLogOff(PDRIVER_OBJECT DriverObject) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SOFTWARE\\Quillon\\EventLog");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_SET_VALUE, &attributes))) {
        ULONG enabled = 0;
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"Enabled");
        ZwSetValueKey(key, &value, 0, REG_DWORD, &enabled, sizeof(enabled));
        ZwClose(key);
    }
    EventLogRegisterSource(DriverObject, u"qlevtmsg.dll");
}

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
    if (driver_ != nullptr) {
        // Must come before StopLibrary, which clears driver_: the event source is registered again
        // with this driver object.
        RunAsSystemThread([&] { TurnEventLogOff(driver_); });
        StopLibrary();
    }
    StorLibTestCallbacks = {};
    MachineTest::TearDown();
}

NTSTATUS StorLibTest::StartLibrary() {
    NTSTATUS status = MachineStartLinkedDriver(u"storlibtest", TestDriverEntry, &driver_);
    // Null marks the library as not running, so TearDown does not stop a service that failed to
    // start.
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
    // The reference keeps the thread object valid once the handle is closed; the caller gives it
    // back with ObDereferenceObject.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    return (PETHREAD)thread;
}

namespace {

HANDLE CreateKeyLevel(const std::u16string& Path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
    return key;
}

}  // namespace

HANDLE OpenPath(const std::u16string& Path) {
    const size_t machine = std::u16string(u"\\Registry\\Machine\\").size();
    // The search starts behind the fixed prefix, so that part is not created. For
    // \Registry\Machine\SOFTWARE\A\B the loop creates and closes SOFTWARE, then SOFTWARE\A, and
    // the last call returns the handle of B, which the caller closes.
    for (size_t end = Path.find(u'\\', machine); end != std::u16string::npos; end = Path.find(u'\\', end + 1)) {
        ZwClose(CreateKeyLevel(Path.substr(0, end)));
    }
    return CreateKeyLevel(Path);
}
