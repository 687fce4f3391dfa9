// Requests reach the module that owns the kind of device they were sent to; the file
// system's switch answers the majors it does not serve.
#include "torv6_test.h"

namespace {

struct ROUTING_CASE {
    const char* Name;
    UCHAR MajorFunction;
    NTSTATUS Expected;
};

class RoutingTest : public Torv6Test, public ::testing::WithParamInterface<ROUTING_CASE> {};

}  // namespace

TEST_P(RoutingTest, ControlDevicesAnswerByMajorFunction) {
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\torv6");
        PFILE_OBJECT file;
        PDEVICE_OBJECT disk;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &disk), STATUS_SUCCESS);
        EXPECT_EQ(SendIrp(disk, GetParam().MajorFunction, file), GetParam().Expected);
        // The unnamed CD-ROM file system device is served by the same switch.
        for (PDEVICE_OBJECT device = disk->DriverObject->DeviceObject; device; device = device->NextDevice) {
            if (device->DeviceType != FILE_DEVICE_CD_ROM_FILE_SYSTEM) continue;
            EXPECT_EQ(SendIrp(device, GetParam().MajorFunction), GetParam().Expected);
        }
        ObDereferenceObject(file);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Majors, RoutingTest,
    ::testing::Values(ROUTING_CASE{"QueryEa", IRP_MJ_QUERY_EA, STATUS_EAS_NOT_SUPPORTED},
                      ROUTING_CASE{"SetEa", IRP_MJ_SET_EA, STATUS_SUCCESS},
                      ROUTING_CASE{"CreateMailslot", IRP_MJ_CREATE_MAILSLOT, STATUS_INVALID_DEVICE_REQUEST},
                      ROUTING_CASE{"Power", IRP_MJ_POWER, STATUS_INVALID_DEVICE_REQUEST},
                      ROUTING_CASE{"DeviceChange", IRP_MJ_DEVICE_CHANGE, STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<ROUTING_CASE>& info) { return std::string(info.param.Name); });

// A device of the driver that none of its modules owns, without an extension to look into.
TEST_F(Torv6Test, RefusesRequestsToADeviceOfNoKnownKind) {
    PDRIVER_OBJECT driver = ReferenceDriverObject();
    ASSERT_NE(driver, nullptr);
    RunAsSystemThread([&] {
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        EXPECT_EQ(SendIrp(device, IRP_MJ_CREATE), STATUS_INVALID_DEVICE_REQUEST);

        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        ULONG output = 0;
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                                 device, NULL, 0, &output, sizeof(output), FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(iosb.Information, 0u);
        IoDeleteDevice(device);
    });
    ObDereferenceObject(driver);
}

namespace {

struct BUS_ROUTING_CASE {
    const char* Name;
    USHORT NodeType;    // the first word of the device's extension
    NTSTATUS Expected;  // the answer of the dispatch it reaches
};

class BusRoutingTest : public Torv6Test, public ::testing::WithParamInterface<BUS_ROUTING_CASE> {};

}  // namespace

// The storage bus's own devices go to its dispatch, and there to the handler of their kind:
// the bus device's, a storage's, or the redirector's for any other library device.
TEST_P(BusRoutingTest, TheStorageBusDevicesReachTheirDispatch) {
    PDRIVER_OBJECT driver = ReferenceDriverObject();
    ASSERT_NE(driver, nullptr);
    RunAsSystemThread([&] {
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(driver, 2 * sizeof(USHORT), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device),
                  STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        ((PUSHORT)device->DeviceExtension)[0] = GetParam().NodeType;
        ((PUSHORT)device->DeviceExtension)[1] = 2 * sizeof(USHORT);
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP}) {
            EXPECT_EQ(SendIrp(device, major), GetParam().Expected) << "major " << (int)major;
        }
        IoDeleteDevice(device);
    });
    ObDereferenceObject(driver);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BusRoutingTest,
    ::testing::Values(BUS_ROUTING_CASE{"BusDevice", 0x9000, STATUS_INVALID_DEVICE_STATE},
                      BUS_ROUTING_CASE{"Storage", 0x9001, STATUS_INVALID_DEVICE_STATE},
                      // Not one of the bus's own devices: the router refuses it itself.
                      BUS_ROUTING_CASE{"RedirectorRecord", 0x9007, STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<BUS_ROUTING_CASE>& info) { return std::string(info.param.Name); });
