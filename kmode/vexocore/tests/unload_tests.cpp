// The driver-wide control codes: preparing for unload (once, by administrators only), the
// unload that follows, and the registration for the package bus's interface.
#include "torv6_test.h"

TEST_F(Torv6Test, PreparesForUnloadOnceThenUnloadsLeavingNothing) {
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    RunAsAdministrator([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\torv6");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE file;
        ASSERT_EQ(NtCreateFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        first = NtFsControlFile(file, NULL, NULL, NULL, &iosb, FSCTL_VEXO_PREPARE_UNLOAD, NULL, 0, NULL, 0);
        // The handle's device is deleted: its requests no longer reach the driver.
        second = NtFsControlFile(file, NULL, NULL, NULL, &iosb, FSCTL_VEXO_PREPARE_UNLOAD, NULL, 0, NULL, 0);
        EXPECT_EQ(NtFsControlFile(file, NULL, NULL, NULL, &iosb, FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION, NULL, 0,
                                  NULL, 0),
                  STATUS_NO_SUCH_DEVICE)
            << "the deleted device takes no request";
        NtClose(file);
    });
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(DirectoryContains(u"\\Device", u"torv6"));
    EXPECT_FALSE(DirectoryContains(u"\\GLOBAL??", u"torv6"));

    ASSERT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
    EXPECT_FALSE(IsDriverRunning());
    // The machine's shutdown checks find no pool, device or link of the driver.
}

TEST_F(Torv6Test, RefusesTheDriverWideCodesToAStandardUser) {
    NTSTATUS prepare = STATUS_PENDING;
    NTSTATUS registration = STATUS_PENDING;
    RunAsProgram({}, [&] {
        prepare = SendDriverControl(FSCTL_VEXO_PREPARE_UNLOAD);
        registration = SendDriverControl(FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION);
    });
    EXPECT_EQ(prepare, STATUS_ACCESS_DENIED);
    EXPECT_EQ(registration, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(DirectoryContains(u"\\Device", u"torv6")) << "the refused prepare changed nothing";

    PLAT_PROCESS_OPTIONS system;
    system.LocalSystem = TRUE;
    RunAsProgram(system, [&] { prepare = SendDriverControl(FSCTL_VEXO_PREPARE_UNLOAD); });
    EXPECT_EQ(prepare, STATUS_SUCCESS);
    ASSERT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
}

// A standard user's handles on the control, bus and channel devices outlive the unload: the
// program's next requests fail, and its end still cleans up and closes them in the driver,
// whose image stays loaded until the last of them is closed.
TEST_F(Torv6Test, HandlesKeptAcrossTheUnloadFailTheirRequestsAndCloseInTheLoadedImage) {
    REGISTRY_VALUE bus = QueryRegistryValue(ParametersKeyPath, u"StorLibBusGuid");
    ASSERT_EQ(bus.Status, STATUS_SUCCESS);
    const std::u16string names[] = {u"\\??\\torv6", u"\\??\\" + RegistryString(bus),
                                    u"\\Device\\{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-0"};
    std::vector<HANDLE> handles;
    PEPROCESS user = CreateProcess();
    PlatRunInProcess(user, [&] {
        for (const std::u16string& path : names) {
            HANDLE file;
            ASSERT_EQ(OpenDevice(path, &file), STATUS_SUCCESS) << std::string(path.begin(), path.end());
            handles.push_back(file);
        }
    });
    ASSERT_EQ(handles.size(), 3u);
    PDRIVER_OBJECT driver = ReferenceDriverObject();
    UnloadDriver();
    PlatRunInProcess(user, [&] {
        for (HANDLE file : handles) {
            IO_STATUS_BLOCK iosb;
            EXPECT_EQ(NtDeviceIoControlFile(file, NULL, NULL, NULL, &iosb,
                                            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                            NULL, 0, NULL, 0),
                      STATUS_NO_SUCH_DEVICE);
        }
    });
    // The program ends: its handles' cleanups and closes go to the driver's dispatch routine.
    PlatTerminateProcess(user, STATUS_SUCCESS);
    EXPECT_EQ(ObGetObjectPointerCount(driver), 1) << "only this test's reference is left";
    ObDereferenceObject(driver);
}

TEST_F(Torv6Test, AnswersOtherControlCodesAsInvalid) {
    NTSTATUS status = STATUS_PENDING;
    RunAsAdministrator([&] {
        status = SendDriverControl(CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS));
    });
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

namespace {

// The package bus stand-in runs, and the driver is told at start that its package is there.
// Each test starts the driver itself, so it can count the bus's references before any
// arrival's work holds some.
class InterfaceArrivalTest : public Torv6Test {
protected:
    ULONG ServiceStart() const override { return 3; }
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.StartPnpBus = TRUE;
        return options;
    }
    void PrepareParameters() override { SetRegistryDword(ParametersKeyPath, u"InfDeviceInstalled", 1); }

    PDEVICE_OBJECT ReferenceBusDevice() {
        PDEVICE_OBJECT device = NULL;
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\vpnpbus0");
            EXPECT_EQ(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, IoDeviceObjectType, KernelMode,
                                              NULL, (PVOID*)&device),
                      STATUS_SUCCESS);
        });
        return device;
    }

    // Waits until the arrival work has sent its request (nothing else of the machine builds
    // IRPs meanwhile) and given back the reference that came with the answer.
    BOOLEAN WaitForArrivalWork(PDEVICE_OBJECT Bus, LONG_PTR References, ULONG IrpsBefore) {
        for (int i = 0; i < 500; i++) {
            if (PlatFaultCallCount("IoAllocateIrp") > IrpsBefore &&
                ObGetObjectPointerCount(Bus) == References) {
                return TRUE;
            }
            LARGE_INTEGER interval;
            interval.QuadPart = -10 * 1000 * 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        return FALSE;
    }
};

}  // namespace

TEST_F(InterfaceArrivalTest, AsksTheArrivedBusForItsPhysicalDeviceAndReleasesIt) {
    PDEVICE_OBJECT bus = ReferenceBusDevice();
    ASSERT_NE(bus, nullptr);
    // The storage bus attached above the device keeps it as its physical and its lower device.
    const LONG_PTR references = ObGetObjectPointerCount(bus) + 2;
    ULONG irps = PlatFaultCallCount("IoAllocateIrp");
    ASSERT_EQ(MachineStartService(u"torv6"), STATUS_SUCCESS);
    // The interface existed when the driver registered: its arrival was reported at once.
    EXPECT_TRUE(WaitForArrivalWork(bus, references, irps));

    // A bus that arrives again later is handled the same way. Its arrival's work may be under
    // way before the new bus can be counted; it comes to the count of the first one.
    irps = PlatFaultCallCount("IoAllocateIrp");
    ObDereferenceObject(bus);
    MachineStopPnpBusStandIn();
    ASSERT_EQ(MachineStartPnpBusStandIn(), STATUS_SUCCESS);
    bus = ReferenceBusDevice();
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(WaitForArrivalWork(bus, references, irps));
    ObDereferenceObject(bus);

    // The registration from user mode finds it already made.
    NTSTATUS status = STATUS_PENDING;
    RunAsAdministrator([&] { status = SendDriverControl(FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION); });
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// Arrivals racing the preparation for unload: the unload waits for the work in flight, and
// the work that cannot have the global resource while the registration goes gives up.
TEST_F(InterfaceArrivalTest, PreparesForUnloadWhileTheBusComesAndGoes) {
    ASSERT_EQ(MachineStartService(u"torv6"), STATUS_SUCCESS);
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        PlatEnsureCurrentThread();
        while (!stop) {
            MachineStopPnpBusStandIn();
            MachineStartPnpBusStandIn();
        }
    });
    LARGE_INTEGER interval;
    interval.QuadPart = -50 * 1000 * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    UnloadDriver();
    stop = true;
    churn.join();
    EXPECT_FALSE(IsDriverRunning());
}
