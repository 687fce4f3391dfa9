// The PnP bus stand-in as a file system driver meets it: interface arrival (existing and
// new), the physical device pointer through 0x2A2003, removal when the bus goes.
#include <machine_test.h>
#include <ntos.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

const GUID BusInterfaceClass = {0x4A17BF37, 0x88C4, 0x4570, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};
constexpr ULONG IoctlGetPhysicalDevice = 0x2A2003;

// What a listener saw. An arrival queued before the listener registered may reach it besides
// the report of the existing interface: listeners take duplicates, as on Windows.
struct INTERFACE_EVENTS {
    std::mutex Lock;
    std::vector<std::u16string> Arrived;
    std::vector<std::u16string> Removed;

    // Changes after registration come from the PnP manager's own thread.
    BOOLEAN WaitUntil(const std::function<BOOLEAN(const INTERFACE_EVENTS&)>& Condition) {
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> guard(Lock);
                if (Condition(*this)) return TRUE;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return FALSE;
    }
    std::u16string FirstArrival() {
        std::lock_guard<std::mutex> guard(Lock);
        return Arrived.empty() ? std::u16string() : Arrived[0];
    }
    BOOLEAN OnlyArrivalsOf(const std::u16string& Link) {
        std::lock_guard<std::mutex> guard(Lock);
        for (const std::u16string& arrived : Arrived) {
            if (arrived != Link) return FALSE;
        }
        return Removed.empty();
    }
};

NTSTATUS OnInterfaceChange(PVOID NotificationStructure, PVOID Context) {
    PDEVICE_INTERFACE_CHANGE_NOTIFICATION change = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    INTERFACE_EVENTS* events = (INTERFACE_EVENTS*)Context;
    EXPECT_TRUE(change->InterfaceClassGuid == BusInterfaceClass);
    std::u16string link(change->SymbolicLinkName->Buffer, change->SymbolicLinkName->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> guard(events->Lock);
    if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL) events->Arrived.push_back(link);
    if (change->Event == GUID_DEVICE_INTERFACE_REMOVAL) events->Removed.push_back(link);
    return STATUS_SUCCESS;
}

// Sends the bus's control code from kernel mode with an output buffer of Length bytes.
NTSTATUS QueryPhysicalDevice(PDEVICE_OBJECT Device, PVOID Output, ULONG Length, PULONG_PTR Information) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IoctlGetPhysicalDevice, Device, NULL, 0, Output, Length, FALSE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(Device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    *Information = iosb.Information;
    return status;
}

VOID BusClientUnload(PDRIVER_OBJECT DriverObject) {}

// The driver on whose behalf the tests listen for the bus, as a file system driver would.
NTSTATUS BusClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DriverObject->DriverUnload = BusClientUnload;
    return STATUS_SUCCESS;
}

class PnpBusTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.StartPnpBus = TRUE;
        return options;
    }
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(MachineStartLinkedDriver(u"BusClient", BusClientEntry, &client_), STATUS_SUCCESS);
    }
    NTSTATUS Listen(ULONG Flags, INTERFACE_EVENTS* Events, PVOID* Entry) {
        return IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, Flags, (PVOID)&BusInterfaceClass,
                                              client_, OnInterfaceChange, Events, Entry);
    }
    PDRIVER_OBJECT client_ = NULL;
};

TEST_F(PnpBusTest, ExistingInterfaceArrivesAndHandsOutItsPhysicalDevice) {
    INTERFACE_EVENTS events;
    PVOID entry = NULL;
    RunAsSystemThread([&] {
        ASSERT_EQ(Listen(PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &events, &entry), STATUS_SUCCESS);
        // The existing interface is reported during the registration.
        std::u16string linkName = events.FirstArrival();
        ASSERT_FALSE(linkName.empty());

        UNICODE_STRING link;
        RtlInitUnicodeString(&link, linkName.c_str());
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        PDEVICE_OBJECT physical = NULL;
        ULONG_PTR information = 0;
        EXPECT_EQ(QueryPhysicalDevice(device, &physical, sizeof(physical) - 1, &information), STATUS_BUFFER_TOO_SMALL);
        LONG_PTR references = ObGetObjectPointerCount(device);
        ASSERT_EQ(QueryPhysicalDevice(device, &physical, sizeof(physical), &information), STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(PVOID));
        EXPECT_EQ(physical, device);
        EXPECT_EQ(ObGetObjectPointerCount(device), references + 1);  // the caller owns a reference
        ObDereferenceObject(physical);
        ObDereferenceObject(file);
    });
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
    EXPECT_TRUE(events.OnlyArrivalsOf(events.FirstArrival()));
}

// The pointer is a kernel address: a program asking for it is refused.
TEST_F(PnpBusTest, UserModeCallersDoNotGetTheKernelPointer) {
    std::u16string linkName;
    INTERFACE_EVENTS events;
    PVOID entry = NULL;
    RunAsSystemThread([&] {
        ASSERT_EQ(Listen(PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &events, &entry), STATUS_SUCCESS);
    });
    IoUnregisterPlugPlayNotification(entry);
    linkName = events.FirstArrival();
    ASSERT_FALSE(linkName.empty());
    RunAsProgram({}, [&] {
        UserBuffer<WCHAR> text = UserString(linkName);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE file;
        ASSERT_EQ(NtCreateFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0, FILE_SHARE_READ,
                               FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        PVOID pointer = NULL;
        EXPECT_EQ(NtDeviceIoControlFile(file, NULL, NULL, NULL, &iosb, IoctlGetPhysicalDevice, NULL, 0, &pointer,
                                        sizeof(pointer)),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(pointer, nullptr);
        NtClose(file);
    });
}

TEST_F(PnpBusTest, StoppingTheBusRemovesItsInterfaceAndStartingItAgainArrives) {
    INTERFACE_EVENTS events;
    PVOID entry = NULL;
    RunAsSystemThread([&] { ASSERT_EQ(Listen(0, &events, &entry), STATUS_SUCCESS); });
    MachineStopPnpBusStandIn();
    EXPECT_TRUE(events.WaitUntil([](const INTERFACE_EVENTS& seen) { return seen.Removed.size() == 1; }));
    SIZE_T before = events.Arrived.size();
    ASSERT_EQ(MachineStartPnpBusStandIn(), STATUS_SUCCESS);
    // The new physical device is a new instance with a link of its own.
    EXPECT_TRUE(events.WaitUntil([&](const INTERFACE_EVENTS& seen) {
        return seen.Arrived.size() == before + 1 && seen.Arrived.back() != seen.Removed[0];
    }));
    IoUnregisterPlugPlayNotificationEx(entry);
}

}  // namespace
