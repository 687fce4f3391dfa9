// The driver's start from its service key: devices, link, file system registration, the
// GUID values of its Parameters key, and the event-log entry and clean unwind of every
// start step that fails.
#include "torv6_test.h"

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the driver writes it.
BOOLEAN IsGuidText(const std::u16string& Text) {
    if (Text.size() != 38 || Text.front() != u'{' || Text.back() != u'}') return FALSE;
    for (size_t i = 1; i < 37; i++) {
        BOOLEAN dash = i == 9 || i == 14 || i == 19 || i == 24;
        char16_t c = Text[i];
        if (dash != (c == u'-')) return FALSE;
        if (!dash && !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return FALSE;
    }
    return TRUE;
}

std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT Driver) {
    std::vector<PDEVICE_OBJECT> devices;
    for (PDEVICE_OBJECT device = Driver->DeviceObject; device != NULL; device = device->NextDevice) {
        devices.push_back(device);
    }
    return devices;
}

}  // namespace

TEST_F(Torv6Test, StartsFromItsServiceKeyWithItsControlDevicesAndLink) {
    MACHINE_SERVICE_STATE state = ServiceState();
    ASSERT_TRUE(state.Running);
    EXPECT_EQ(state.StartStatus, STATUS_SUCCESS);

    OBP_DIRECTORY_ENTRY entry;
    ASSERT_TRUE(DirectoryContains(u"\\Device", u"torv6", &entry));
    EXPECT_EQ(entry.TypeName, u"Device");
    ASSERT_TRUE(DirectoryContains(u"\\GLOBAL??", u"torv6", &entry));
    EXPECT_EQ(entry.LinkTarget, u"\\Device\\torv6");

    PDRIVER_OBJECT driver = ReferenceDriverObject();
    ASSERT_NE(driver, nullptr);
    std::vector<PDEVICE_OBJECT> devices = DevicesOf(driver);
    ASSERT_EQ(devices.size(), 6u);
    for (PDEVICE_OBJECT device : devices) {
        if (device->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {  // the storage bus's redirector devices
            EXPECT_EQ(*(PUSHORT)device->DeviceExtension, 0x9007);
            continue;
        }
        if (device->DeviceType == FILE_DEVICE_BUS_EXTENDER) {  // the storage bus's
            EXPECT_EQ(*(PUSHORT)device->DeviceExtension, 0x9000);
            continue;
        }
        if (device->DeviceType == FILE_DEVICE_UNKNOWN) {  // the request channel's, with the first free number
            EXPECT_TRUE(DirectoryContains(u"\\Device", u"{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-0"));
            continue;
        }
        USHORT nameLength = 0;
        ObGetObjectNameBuffer(device, &nameLength);
        EXPECT_EQ(device->DeviceExtension, nullptr);
        EXPECT_TRUE(IopIsFileSystemRegistered(device));
        if (device->DeviceType == FILE_DEVICE_CD_ROM_FILE_SYSTEM) {
            EXPECT_EQ(nameLength, 0) << "the CD-ROM file system device has no name";
        } else {
            EXPECT_EQ(device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK_FILE_SYSTEM);
            EXPECT_NE(nameLength, 0);
        }
    }
    ObDereferenceObject(driver);

    // Its event source is registered, and a clean start logs nothing.
    std::u16string source = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\torv6";
    REGISTRY_VALUE messageFile = QueryRegistryValue(source, u"EventMessageFile");
    ASSERT_EQ(messageFile.Status, STATUS_SUCCESS);
    EXPECT_EQ(messageFile.Type, (ULONG)REG_EXPAND_SZ);
    EXPECT_EQ(RegistryString(messageFile), u"%SystemRoot%\\System32\\qlevtmsg.dll");
    EXPECT_EQ(messageFile.Data.size(), (sizeof(u"%SystemRoot%\\System32\\qlevtmsg.dll")));
    REGISTRY_VALUE types = QueryRegistryValue(source, u"TypesSupported");
    ASSERT_EQ(types.Status, STATUS_SUCCESS);
    EXPECT_EQ(types.Type, (ULONG)REG_DWORD);
    EXPECT_EQ(types.Data, (std::vector<UCHAR>{7, 0, 0, 0}));
    EXPECT_TRUE(DriverLogRecords().empty());
}

TEST_F(Torv6Test, CreatesItsGuidsOnceAndKeepsThemAcrossARestart) {
    REGISTRY_VALUE bus = QueryRegistryValue(ParametersKeyPath, u"StorLibBusGuid");
    REGISTRY_VALUE mailslot = QueryRegistryValue(ParametersKeyPath, u"MntNtfMailslotGuid");
    ASSERT_EQ(bus.Status, STATUS_SUCCESS);
    ASSERT_EQ(mailslot.Status, STATUS_SUCCESS);
    for (const REGISTRY_VALUE* value : {&bus, &mailslot}) {
        EXPECT_EQ(value->Type, (ULONG)REG_SZ);
        EXPECT_EQ(value->Data.size(), 39u * sizeof(WCHAR)) << "38 characters and their NUL";
        EXPECT_TRUE(IsGuidText(RegistryString(*value))) << std::string(value->Data.begin(), value->Data.end());
    }
    EXPECT_NE(RegistryString(bus), RegistryString(mailslot));

    UnloadDriver();
    Reboot();
    ASSERT_TRUE(IsDriverRunning());
    EXPECT_EQ(QueryRegistryValue(ParametersKeyPath, u"StorLibBusGuid").Data, bus.Data);
    EXPECT_EQ(QueryRegistryValue(ParametersKeyPath, u"MntNtfMailslotGuid").Data, mailslot.Data);
}

// What StorLibBusGuid holds before the start, and whether the start keeps it.
struct GUID_VALUE_CASE {
    const char* Name;
    ULONG Type;
    std::u16string Text;  // REG_SZ data without its NUL; a REG_DWORD holds 5
    BOOLEAN Kept;
};

class GuidValueTest : public Torv6Test, public ::testing::WithParamInterface<GUID_VALUE_CASE> {
protected:
    void PrepareParameters() override {
        const GUID_VALUE_CASE& value = GetParam();
        if (value.Type == REG_DWORD) {
            SetRegistryDword(ParametersKeyPath, u"StorLibBusGuid", 5);
        } else {
            SetRegistryString(ParametersKeyPath, u"StorLibBusGuid", value.Text);
        }
    }
};

TEST_P(GuidValueTest, ReplacesAnythingButGuidText) {
    ASSERT_TRUE(IsDriverRunning());
    REGISTRY_VALUE bus = QueryRegistryValue(ParametersKeyPath, u"StorLibBusGuid");
    ASSERT_EQ(bus.Status, STATUS_SUCCESS);
    EXPECT_EQ(bus.Type, (ULONG)REG_SZ);
    if (GetParam().Kept) {
        EXPECT_EQ(RegistryString(bus), GetParam().Text);
    } else {
        EXPECT_TRUE(IsGuidText(RegistryString(bus))) << "replaced by a new GUID";
    }
    EXPECT_TRUE(DriverLogRecords().empty()) << "a bad value is no failure";
}

INSTANTIATE_TEST_SUITE_P(
    Values, GuidValueTest,
    ::testing::Values(GUID_VALUE_CASE{"Abc", REG_SZ, u"abc", FALSE},
                      GUID_VALUE_CASE{"TwoBytes", REG_SZ, u"", FALSE},
                      GUID_VALUE_CASE{"Dword", REG_DWORD, u"", FALSE},
                      GUID_VALUE_CASE{"ThirtySevenCharacters", REG_SZ, u"{4A17BF37-88C4-4570-A220-04D0DDA7055}", FALSE},
                      GUID_VALUE_CASE{"BraceMissing", REG_SZ, u"{4A17BF37-88C4-4570-A220-04D0DDA705500", FALSE},
                      GUID_VALUE_CASE{"LowerCaseGuid", REG_SZ, u"{4a17bf37-88c4-4570-a220-04d0dda70550}", TRUE}),
    [](const ::testing::TestParamInfo<GUID_VALUE_CASE>& info) { return std::string(info.param.Name); });

// One start step made to fail through the platform routine it calls (none: through what the
// machine holds).
struct START_FAILURE_CASE {
    const char* Name;
    const char* Routine;
    ULONG Nth;  // counted among the driver's own calls from the start of the service
    NTSTATUS Status;
    ULONG Line;
    BOOLEAN InterfaceInstalled;
};

class StartFailureTest : public Torv6Test, public ::testing::WithParamInterface<START_FAILURE_CASE> {
protected:
    ULONG ServiceStart() const override { return 3; }  // started by the test, with the fault armed
    void PrepareParameters() override {
        if (GetParam().InterfaceInstalled) SetRegistryDword(ParametersKeyPath, u"InfDeviceInstalled", 1);
    }
};

// A link of the driver's name that is already there when it starts.
HANDLE CreateForeignDosDeviceLink() {
    HANDLE link = NULL;
    UNICODE_STRING name, target;
    RtlInitUnicodeString(&name, u"\\GLOBAL??\\torv6");
    RtlInitUnicodeString(&target, u"\\Device\\Null");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    EXPECT_EQ(ZwCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &attributes, &target), STATUS_SUCCESS);
    return link;
}

TEST_P(StartFailureTest, WritesOneEntryAndLeavesNothingBehind) {
    const START_FAILURE_CASE& failure = GetParam();
    HANDLE foreignLink = failure.Routine == nullptr ? CreateForeignDosDeviceLink() : NULL;
    // The listing of the processes already running allocates on a thread of its own: without
    // its routine it allocates nothing. C: is mounted before, as on a running machine, so the
    // counts are the start's alone.
    PlatRemoveSystemRoutine("ZwQuerySystemInformation");
    HANDLE systemRoot;
    ASSERT_EQ(OpenDevice(u"\\??\\C:\\", &systemRoot), STATUS_SUCCESS);
    NtClose(systemRoot);
    if (failure.Routine != nullptr) PlatFaultInject(failure.Routine, failure.Nth, failure.Status);
    NTSTATUS status = MachineStartService(u"torv6");
    PlatFaultClearAll();
    if (foreignLink != NULL) ZwClose(foreignLink);  // a temporary link: gone with its handle
    ASSERT_EQ(status, failure.Status);
    EXPECT_FALSE(IsDriverRunning());

    std::vector<ELF_RECORD> records = DriverLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].EventId, 1u);
    EXPECT_EQ(records[0].FinalStatus, failure.Status);
    EXPECT_EQ(records[0].SequenceNumber, 0u);
    EVENT_DATA data = ParseEventData(records[0].Data);
    EXPECT_EQ(data.Line, failure.Line);
    EXPECT_EQ(data.Date.size(), 11u) << data.Date;  // "Mmm dd yyyy"
    EXPECT_EQ(data.SourceFile, "init.cpp");
    EXPECT_FALSE(data.HasText);

    EXPECT_FALSE(DirectoryContains(u"\\Device", u"torv6"));
    EXPECT_FALSE(DirectoryContains(u"\\GLOBAL??", u"torv6"));
    // The machine's shutdown checks find no device, link, open key or pool of the driver.
}

// The driver's pool allocations in start order on a fresh machine: event source key name
// (1), message file text (2), registry path (3), the two GUID values' query buffer and new
// text (4-7), service name (8), the csrss path opened and named (9-11), the
// storage bus's registry path (12), the bus device's name, number map and link name (13-15),
// the name cache's first entry (16), \Device\torv6 (17), \DosDevices\torv6 (18). The bus
// device is the second device and its link the first link.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        START_FAILURE_CASE{"RegistryPath", "ExAllocatePoolWithTag", 3, STATUS_INSUFFICIENT_RESOURCES, 232, FALSE},
        START_FAILURE_CASE{"BusGuidText", "ExAllocatePoolWithTag", 5, STATUS_INSUFFICIENT_RESOURCES, 245, FALSE},
        START_FAILURE_CASE{"BusGuidWrite", "ZwSetValueKey", 3, STATUS_ACCESS_DENIED, 245, FALSE},
        START_FAILURE_CASE{"MailslotGuidWrite", "ZwSetValueKey", 4, STATUS_MEDIA_WRITE_PROTECTED, 258, FALSE},
        START_FAILURE_CASE{"ServiceName", "ExAllocatePoolWithTag", 8, STATUS_INSUFFICIENT_RESOURCES, 269, FALSE},
        START_FAILURE_CASE{"ProcessNotify", "PsSetCreateProcessNotifyRoutine", 1, STATUS_INSUFFICIENT_RESOURCES, 294,
                           FALSE},
        START_FAILURE_CASE{"ImageNotify", "PsSetLoadImageNotifyRoutine", 1, STATUS_INSUFFICIENT_RESOURCES, 294, FALSE},
        START_FAILURE_CASE{"CsrssPath", "ExAllocatePoolWithTag", 9, STATUS_INSUFFICIENT_RESOURCES, 302, FALSE},
        START_FAILURE_CASE{"CsrssName", "ExAllocatePoolWithTag", 11, STATUS_INSUFFICIENT_RESOURCES, 302, FALSE},
        START_FAILURE_CASE{"StorageBus", "ExAllocatePoolWithTag", 12, STATUS_INSUFFICIENT_RESOURCES, 326, FALSE},
        START_FAILURE_CASE{"RedirectorName", "ExAllocatePoolWithTag", 13, STATUS_INSUFFICIENT_RESOURCES, 326, FALSE},
        START_FAILURE_CASE{"RedirectorLinkName", "ExAllocatePoolWithTag", 15, STATUS_INSUFFICIENT_RESOURCES, 326,
                           FALSE},
        START_FAILURE_CASE{"RedirectorStorageTable", "ExAllocatePoolWithTag", 16, STATUS_INSUFFICIENT_RESOURCES, 326,
                           FALSE},
        START_FAILURE_CASE{"RedirectorControlDevice", "IoCreateDevice", 2, STATUS_INSUFFICIENT_RESOURCES, 326, FALSE},
        START_FAILURE_CASE{"RedirectorControlLink", "IoCreateSymbolicLink", 1, STATUS_INSUFFICIENT_RESOURCES, 326,
                           FALSE},
        START_FAILURE_CASE{"RedirectorDevice", "IoCreateDevice", 3, STATUS_INSUFFICIENT_RESOURCES, 326, FALSE},
        START_FAILURE_CASE{"BusDeviceName", "ExAllocatePoolWithTag", 17, STATUS_INSUFFICIENT_RESOURCES, 340, FALSE},
        START_FAILURE_CASE{"BusNumberMap", "ExAllocatePoolWithTag", 18, STATUS_INSUFFICIENT_RESOURCES, 340, FALSE},
        START_FAILURE_CASE{"BusLinkName", "ExAllocatePoolWithTag", 19, STATUS_INSUFFICIENT_RESOURCES, 340, FALSE},
        START_FAILURE_CASE{"BusDevice", "IoCreateDevice", 4, STATUS_INSUFFICIENT_RESOURCES, 340, FALSE},
        START_FAILURE_CASE{"BusLink", "IoCreateSymbolicLink", 2, STATUS_INSUFFICIENT_RESOURCES, 340, FALSE},
        START_FAILURE_CASE{"ThreadNotify", "PsSetCreateThreadNotifyRoutine", 1, STATUS_INSUFFICIENT_RESOURCES, 351,
                           FALSE},
        START_FAILURE_CASE{"NameCache", "ExAllocatePoolWithTag", 20, STATUS_INSUFFICIENT_RESOURCES, 378, FALSE},
        START_FAILURE_CASE{"DeviceName", "ExAllocatePoolWithTag", 21, STATUS_INSUFFICIENT_RESOURCES, 390, FALSE},
        // Every one of the 100 channel device names fails.
        START_FAILURE_CASE{"ChannelDevice", "IoCreateDevice", 0, STATUS_OBJECT_NAME_COLLISION, 314, FALSE},
        START_FAILURE_CASE{"DiskControlDevice", "IoCreateDevice", 5, STATUS_OBJECT_NAME_COLLISION, 406, FALSE},
        START_FAILURE_CASE{"ShutdownNotification", "IoRegisterShutdownNotification", 1, STATUS_INSUFFICIENT_RESOURCES,
                           406, FALSE},
        START_FAILURE_CASE{"CdromControlDevice", "IoCreateDevice", 6, STATUS_INSUFFICIENT_RESOURCES, 421, FALSE},
        START_FAILURE_CASE{"DelayedCloseWorkItem", "IoAllocateWorkItem", 1, STATUS_INSUFFICIENT_RESOURCES, 442, FALSE},
        START_FAILURE_CASE{"DosDeviceName", "ExAllocatePoolWithTag", 22, STATUS_INSUFFICIENT_RESOURCES, 545, FALSE},
        START_FAILURE_CASE{"DosDeviceLinkExists", nullptr, 0, STATUS_OBJECT_NAME_COLLISION, 553, FALSE},
        START_FAILURE_CASE{"DosDeviceLink", "IoCreateSymbolicLink", 3, STATUS_INSUFFICIENT_RESOURCES, 553, FALSE},
        START_FAILURE_CASE{"InterfaceNotification", "IoRegisterPlugPlayNotification", 1, STATUS_INSUFFICIENT_RESOURCES,
                           579, TRUE}),
    [](const ::testing::TestParamInfo<START_FAILURE_CASE>& info) { return std::string(info.param.Name); });

// The switch as the start finds it.
struct SWITCH_CASE {
    const char* Name;
    ULONG Type;  // REG_NONE: no value
    ULONG Value;
};

class EventLogSwitchTest : public Torv6Test, public ::testing::WithParamInterface<SWITCH_CASE> {
protected:
    ULONG ServiceStart() const override { return 3; }
    BOOLEAN EventLogEnabled() const override { return FALSE; }
    void PrepareParameters() override {
        const SWITCH_CASE& form = GetParam();
        if (form.Type == REG_DWORD) SetRegistryDword(EventLogSwitchKeyPath, u"Enabled", form.Value);
        if (form.Type == REG_SZ) SetRegistryString(EventLogSwitchKeyPath, u"Enabled", u"1");
    }
};

TEST_P(EventLogSwitchTest, KeepsTheLogSilentUnlessOn) {
    PlatFaultInject("IoCreateDevice", 0, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MachineStartService(u"torv6"), STATUS_INSUFFICIENT_RESOURCES);
    PlatFaultClearAll();
    EXPECT_TRUE(DriverLogRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, EventLogSwitchTest,
                         ::testing::Values(SWITCH_CASE{"Missing", REG_NONE, 0}, SWITCH_CASE{"Zero", REG_DWORD, 0},
                                           SWITCH_CASE{"String", REG_SZ, 0}),
                         [](const ::testing::TestParamInfo<SWITCH_CASE>& info) { return std::string(info.param.Name); });
