// Storages reported to Plug and Play, on a machine with the Plug and Play bus and the disk
// class driver: the bus attached above the Plug and Play bus as the driver attaches it, a
// storage created by a standard user's program becoming a child of the bus with its ids and
// enumeration key, the disk class driver's disk and its interface arriving above it, the
// volume's sectors read through the disk stack, the storage announced to the Mount Point
// Manager through its disk's volume (its volume name, drive letter and stale MountedDevices
// values, an offline volume, automatic mounting, failures), and the storage going through Plug
// and Play when it is destroyed (with a handle of its disk still open) or when its owner's
// process ends; and the file system volume on its disk's partition, where the storage's name
// leads, found and dismounted there, and kept by the storage only while its media is mounted.
#include <mountmgr.h>
#include <ntddstor.h>
#include <platform/fault.h>
#include <platform/pnp.h>
#include <user_buffer.h>

#include "bus_test.h"
#include "vexofsctl.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace {

constexpr ULONG IoctlGetPhysicalDevice = 0x2A2003;
const std::u16string StorageDeviceId = u"{41D33169-5A81-4b4e-8571-3BE1B64F905B}\\Kexmoor";
constexpr ULONGLONG GptLead = 2 + 32 + 65536;  // the synthetic sectors before a GPT disk's volume

// What a listener for the disk interface saw, from the Plug and Play manager's thread.
struct DISK_ARRIVALS {
    std::mutex Lock;
    ULONG Arrived = 0;
    ULONG Removed = 0;
};

NTSTATUS OnDiskInterface(PVOID NotificationStructure, PVOID Context) {
    auto change = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    auto arrivals = (DISK_ARRIVALS*)Context;
    std::lock_guard<std::mutex> guard(arrivals->Lock);
    if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL) arrivals->Arrived++;
    if (change->Event == GUID_DEVICE_INTERFACE_REMOVAL) arrivals->Removed++;
    return STATUS_SUCCESS;
}

// A disk file system that recognises no volume: it notes the devices it is asked to mount.
struct BLIND_FILE_SYSTEM {
    std::mutex Lock;
    std::vector<PDEVICE_OBJECT> Asked;
    PDEVICE_OBJECT Device = nullptr;
} BlindFs;

NTSTATUS BlindFsDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_MOUNT_VOLUME) {
        std::lock_guard<std::mutex> guard(BlindFs.Lock);
        BlindFs.Asked.push_back(stack->Parameters.MountVolume.Vpb->RealDevice);
        status = STATUS_UNRECOGNIZED_VOLUME;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID BlindFsUnload(PDRIVER_OBJECT DriverObject) { DeleteTestFileSystem(BlindFs.Device); }

NTSTATUS BlindFsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = CreateTestFileSystem(DriverObject, BlindFsDispatch, &BlindFs.Device);
    if (NT_SUCCESS(status)) DriverObject->DriverUnload = BlindFsUnload;
    return status;
}

class PnpStorageTest : public BusDeviceTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.StartPnpBus = TRUE;
        return options;
    }

    void SetUp() override {
        BusDeviceTest::SetUp();
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\vpnpbus0");
            ULONG length = sizeof(physical_);
            ASSERT_EQ(DeviceIoctlSync(&name, IoctlGetPhysicalDevice, FALSE, NULL, 0, &physical_, &length),
                      STATUS_SUCCESS);
            ASSERT_EQ(StorLibAttachBusFdo(physical_), STATUS_SUCCESS);
            ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                                     (PVOID)&GUID_DEVINTERFACE_DISK, driver_, OnDiskInterface,
                                                     &arrivals_, &notification_),
                      STATUS_SUCCESS);
        });
    }

    void TearDown() override {
        RunAsSystemThread([&] {
            if (notification_ != nullptr) IoUnregisterPlugPlayNotificationEx(notification_);
            if (physical_ != nullptr) ObDereferenceObject(physical_);
        });
        BusDeviceTest::TearDown();
    }

    // A control code with the program's own buffers, as a program sends it.
    static IOCTL_RESULT UserControl(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output,
                                    ULONG OutputLength) {
        UserBuffer<UCHAR> input(InputLength != 0 ? InputLength : 1), output(OutputLength != 0 ? OutputLength : 1);
        if (InputLength != 0) memcpy(input.get(), Input, InputLength);
        IOCTL_RESULT result =
            Control(Handle, Code, InputLength ? input.get() : NULL, InputLength, OutputLength ? output.get() : NULL,
                    OutputLength);
        if (OutputLength != 0) memcpy(Output, output.get(), OutputLength);
        return result;
    }

    static StorLibCreateStorageRequest PnpRequest(USHORT Characteristics) {
        StorLibCreateStorageRequest request = DiskRequest();
        request.DeviceType |= STORLIB_DEVICE_TYPE_PNP;
        request.Characteristics = Characteristics;
        return request;
    }

    static NTSTATUS Create(HANDLE Bus, const StorLibCreateStorageRequest& Request, StorageId* Id) {
        return UserControl(Bus, IOCTL_STORLIB_CREATE_STORAGE, &Request, sizeof(Request), Id, sizeof(*Id)).Status;
    }

    static NTSTATUS Destroy(HANDLE Bus, StorageId Id) {
        return UserControl(Bus, IOCTL_STORLIB_DESTROY_STORAGE, &Id, sizeof(Id), NULL, 0).Status;
    }

    // Mounts the storage's media and completes the mount on the bus handle it returns, as the
    // serving process does; the storage's handle, on which the media is unmounted.
    static HANDLE MountAndComplete(HANDLE Bus, StorageId Id) {
        UserBuffer<UCHAR> open = OpenRequest(SYNCHRONIZE, GlobalLinkName(Id));
        ULONG handle = 0;
        EXPECT_EQ(UserControl(Bus, IOCTL_STORLIB_OPEN_DEVICE, open.get(), open.Bytes(), &handle, sizeof(handle))
                      .Status,
                  STATUS_SUCCESS);
        HANDLE storage = (HANDLE)(ULONG_PTR)handle;
        ULONG answer[2] = {};
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_MOUNT_MEDIA, NULL, 0, answer, sizeof(answer)).Status,
                  STATUS_SUCCESS);
        HANDLE mount = (HANDLE)(ULONG_PTR)answer[1];
        EXPECT_EQ(UserControl(mount, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(mount);
        return storage;
    }

    static NTSTATUS OpenVolume(const std::u16string& Path, HANDLE* Volume) {
        UserBuffer<WCHAR> text = UserString(Path);
        UserBuffer<UNICODE_STRING> name;
        name->Buffer = text.get();
        name->Length = name->MaximumLength = (USHORT)(Path.size() * sizeof(WCHAR));
        UserBuffer<OBJECT_ATTRIBUTES> attributes;
        InitializeObjectAttributes(attributes.get(), name.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        UserBuffer<HANDLE> handle;
        NTSTATUS status = NtCreateFile(handle.get(), FILE_READ_DATA | SYNCHRONIZE, attributes.get(), iosb.get(), NULL,
                                       0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                       NULL, 0);
        *Volume = *handle;
        return status;
    }

    static NTSTATUS ReadAt(HANDLE Volume, ULONGLONG Offset, ULONG Length, std::vector<UCHAR>* Data) {
        UserBuffer<UCHAR> buffer(Length);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        UserBuffer<LARGE_INTEGER> offset;
        offset->QuadPart = (LONGLONG)Offset;
        NTSTATUS status = NtReadFile(Volume, NULL, NULL, NULL, iosb.get(), buffer.get(), Length, offset.get(), NULL);
        Data->assign(buffer.get(), buffer.get() + Length);
        return status;
    }

    std::vector<PLAT_PNP_CHILD> Children() { return PlatPnpChildren(physical_); }

    // A storage of the request, the bus's only child once Plug and Play has enumerated it;
    // its device, or none.
    PDEVICE_OBJECT CreateChild(HANDLE Bus, const StorLibCreateStorageRequest& Request, StorageId* Id) {
        if (Create(Bus, Request, Id) != STATUS_SUCCESS || !Eventually([&] { return ChildrenCount(1); })) {
            return nullptr;
        }
        return Children()[0].PhysicalDevice;
    }

    BOOLEAN ChildrenCount(size_t Count) {
        PlatPnpWaitForEnumeration();
        return Children().size() == Count;
    }

    ULONG Arrived() {
        std::lock_guard<std::mutex> guard(arrivals_.Lock);
        return arrivals_.Arrived;
    }
    ULONG Removed() {
        std::lock_guard<std::mutex> guard(arrivals_.Lock);
        return arrivals_.Removed;
    }

    // A Plug and Play request to the top of a device's stack, as Plug and Play sends it.
    static NTSTATUS SendPnp(PDEVICE_OBJECT Device, UCHAR Minor, IO_STACK_LOCATION* Parameters = nullptr,
                            ULONG_PTR* Information = nullptr) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Device);
        NTSTATUS status = SendSystemRequest(top, IRP_MJ_PNP, Minor, Parameters, Information);
        ObDereferenceObject(top);
        return status;
    }

    static DEVICE_CAPABILITIES QueryCapabilities(PDEVICE_OBJECT Device, NTSTATUS* Status) {
        DEVICE_CAPABILITIES capabilities = {};
        capabilities.Size = sizeof(capabilities);
        capabilities.Version = 1;
        IO_STACK_LOCATION query = {};
        query.Parameters.DeviceCapabilities.Capabilities = &capabilities;
        *Status = SendPnp(Device, IRP_MN_QUERY_CAPABILITIES, &query);
        return capabilities;
    }

    static std::u16string GlobalName(const std::u16string& DosName) { return u"\\GLOBAL??\\" + DosName.substr(4); }

    // The drive letters in \GLOBAL?? that lead to the device, or that lead anywhere.
    static std::vector<std::u16string> LettersOf(const std::u16string& Device) {
        std::vector<std::u16string> letters;
        for (char16_t letter = u'A'; letter <= u'Z'; letter++) {
            std::u16string name = std::u16string(1, letter) + u":", target = LinkTarget(u"\\GLOBAL??\\" + name);
            if (Device.empty() ? !target.empty() : target == Device) letters.push_back(name);
        }
        return letters;
    }

    // The storage's volume name, or its storage name.
    static std::u16string NameOf(StorageId Id, BOOLEAN Volume) {
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, Id);
        if (device == nullptr) return u"";
        PStoragePdoExtension pdo = (PStoragePdoExtension)device->DeviceExtension;
        PCUNICODE_STRING name = Volume ? &pdo->VolumeName : &pdo->StorageName;
        std::u16string text(name->Buffer != NULL ? name->Buffer : u"", name->Length / sizeof(WCHAR));
        ObDereferenceObject(device);
        return text;
    }

    // A storage of the request created and, when fixed, mounted, so that it is announced: the
    // storage's handle when it was mounted, or none.
    HANDLE CreateAnnounced(HANDLE Bus, const StorLibCreateStorageRequest& Request, StorageId* Id) {
        EXPECT_EQ(Create(Bus, Request, Id), STATUS_SUCCESS);
        if (Request.Characteristics & FILE_REMOVABLE_MEDIA) return NULL;
        return MountAndComplete(Bus, *Id);
    }

    PDEVICE_OBJECT physical_ = nullptr;
    PVOID notification_ = nullptr;
    DISK_ARRIVALS arrivals_;
};

}  // namespace

// Attached, the bus is started by its stack and answers for it: a query-remove is refused
// while it holds a storage, its description is its own, and its capabilities install silently.
TEST_F(PnpStorageTest, TheAttachedBusAnswersPlugAndPlayForItsStack) {
    EXPECT_TRUE(StorLibIsBusAttached());
    EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
    EXPECT_EQ(Bus()->DevicePowerState, (ULONG)PowerDeviceD0);
    RunAsSystemThread([&] {
        EXPECT_EQ(StorLibAttachBusFdo(physical_), STATUS_INVALID_DEVICE_STATE) << "attached already";
        IO_STACK_LOCATION text = {};
        text.Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
        ULONG_PTR answer = 0;
        ASSERT_EQ(SendPnp(physical_, IRP_MN_QUERY_DEVICE_TEXT, &text, &answer), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string((PCWSTR)answer), u"StorLib Virtual Bus");
        ExFreePool((PVOID)answer);

        NTSTATUS status;
        DEVICE_CAPABILITIES capabilities = QueryCapabilities(physical_, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(capabilities.SilentInstall);
        EXPECT_TRUE(capabilities.NoDisplayInUI);

        EXPECT_EQ(SendPnp(physical_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS) << "no storage";
        EXPECT_EQ(SendPnp(physical_, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
    });
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, DiskRequest(), &id), STATUS_SUCCESS);
        RunAsSystemThread([&] { EXPECT_EQ(SendPnp(physical_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_ACCESS_DENIED); });
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    EXPECT_EQ(Bus()->IoCount.Count, 1) << "no request left in flight";
    ExpectNothingBehind();
}

// Only a disk whose characteristics say removable or read-only may be reported, and only
// while the bus is attached.
TEST_F(PnpStorageTest, APlugAndPlayStorageMustBeADisk) {
    struct CASE {
        ULONG DeviceType;
        USHORT Characteristics;
        NTSTATUS Expected;
    } cases[] = {
        {FILE_DEVICE_CD_ROM | STORLIB_DEVICE_TYPE_PNP, 0, STATUS_NOT_SUPPORTED},
        {FILE_DEVICE_DISK | STORLIB_DEVICE_TYPE_PNP, FILE_FLOPPY_DISKETTE, STATUS_NOT_SUPPORTED},
        {FILE_DEVICE_DISK | STORLIB_DEVICE_TYPE_PNP, FILE_WRITE_ONCE_MEDIA, STATUS_NOT_SUPPORTED},
    };
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            StorLibCreateStorageRequest request = DiskRequest();
            request.DeviceType = c.DeviceType;
            request.Characteristics = c.Characteristics;
            StorageId id;
            EXPECT_EQ(Create(bus, request, &id), c.Expected) << c.DeviceType << " " << c.Characteristics;
        }
    });
    ExpectNothingBehind();
}

// A removable storage is reported at once: a child of the bus with its ids, started above the
// disk class driver's disk, whose interface arrives; the destroy takes it through Plug and
// Play, and the child and its disk go with it.
TEST_F(PnpStorageTest, ARemovableStorageIsAChildOfTheBusUntilItIsDestroyed) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_SUCCESS);
        EXPECT_TRUE(Eventually([&] { return ChildrenCount(1); }));
        std::vector<PLAT_PNP_CHILD> children = Children();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].DeviceId, StorageDeviceId);
        EXPECT_EQ(children[0].InstanceId, u"65536") << "storage 0 with removable media";
        EXPECT_TRUE(children[0].Started);
        EXPECT_TRUE(Eventually([&] { return Arrived() == 1; })) << "the disk interface";
        PStoragePdoExtension pdo = (PStoragePdoExtension)children[0].PhysicalDevice->DeviceExtension;
        EXPECT_EQ(pdo->PnpState, (ULONG)BUS_STATE_STARTED);
        PCUNICODE_STRING driver = &pdo->Self->AttachedDevice->DriverObject->DriverName;
        EXPECT_EQ(std::u16string(driver->Buffer, driver->Length / sizeof(WCHAR)), u"\\Driver\\disk");

        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS) << "the wait for the storage's deletion";
        EXPECT_TRUE(ChildrenCount(0));
        EXPECT_TRUE(Eventually([&] { return Removed() == 1; }));
    });
    ExpectNothingBehind();
}

// A fixed storage is reported once its mount completes; its disk then carries the volume as
// its data partition, on which the mount protocol runs: a file system that recognises nothing
// leaves it open as the raw device, and a program reads the volume's sectors through it,
// served by the storage emulation. Destroying the storage with that handle still open takes
// the disk away under it.
TEST_F(PnpStorageTest, AProgramReadsTheVolumeThroughTheDiskStackUntilTheStorageGoes) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(0), &id), STATUS_SUCCESS);
        EXPECT_TRUE(ChildrenCount(0)) << "not reported before its mount completes";
        HANDLE storage = MountAndComplete(bus, id);
        EXPECT_TRUE(Eventually([&] { return ChildrenCount(1) && Arrived() == 1; }));

        HANDLE volume;
        ASSERT_EQ(OpenVolume(u"\\Device\\Harddisk1\\Partition1", &volume), STATUS_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(BlindFs.Lock);
            ASSERT_FALSE(BlindFs.Asked.empty());
            PUNICODE_STRING asked = &BlindFs.Asked.back()->DriverObject->DriverName;
            EXPECT_EQ(std::u16string(asked->Buffer, asked->Length / sizeof(WCHAR)), u"\\Driver\\disk")
                << "the partition device, as the disk class driver made it";
            BlindFs.Asked.clear();
        }
        std::vector<UCHAR> data;
        ASSERT_EQ(ReadAt(volume, 2 * 512, 2 * 512, &data), STATUS_SUCCESS);
        // The core's sector n holds bytes n; the volume starts after the GPT's synthetic sectors.
        EXPECT_EQ(data[0], (UCHAR)2);
        EXPECT_EQ(data[512], (UCHAR)3);
        struct CASE {
            ULONGLONG Offset;
            ULONG Length;
        } refused[] = {{1, 512}, {0, 100}, {TestCore.VolumeSectors * 512, 512}};
        for (const CASE& c : refused) {
            EXPECT_EQ(ReadAt(volume, c.Offset, c.Length, &data), STATUS_INVALID_PARAMETER) << c.Offset;
        }

        EXPECT_EQ(Destroy(bus, id), STATUS_ACCESS_DENIED) << "its media is mounted";
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(storage);
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
        EXPECT_TRUE(ChildrenCount(0));
        EXPECT_EQ(ReadAt(volume, 0, 512, &data), STATUS_NO_SUCH_DEVICE) << "the disk went under the handle";
        NtClose(volume);
    });
    EXPECT_EQ(MachineStopService(u"blindfs"), STATUS_SUCCESS);
    ExpectNothingBehind();
}

// The owner's process ends: its bus handle closes, the storage is torn down through Plug and
// Play and its child goes.
TEST_F(PnpStorageTest, AStorageDiesWithItsOwnersProcess) {
    PEPROCESS owner = CreateProcess({.ImageName = u"server.exe"});
    StorageId id = 0xFFFFFFFF;
    PlatRunInProcess(owner, [&] {
        HANDLE bus = OpenBus();
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_SUCCESS);
        UserBuffer<UCHAR> open = OpenRequest(SYNCHRONIZE, GlobalLinkName(id));
        ULONG handle = 0;
        ASSERT_EQ(UserControl(bus, IOCTL_STORLIB_OPEN_DEVICE, open.get(), open.Bytes(), &handle, sizeof(handle))
                      .Status,
                  STATUS_SUCCESS);
        ULONG on = 1;
        EXPECT_EQ(UserControl((HANDLE)(ULONG_PTR)handle, IOCTL_STORLIB_SET_OWNER, &on, sizeof(on), NULL, 0).Status,
                  STATUS_SUCCESS);
        NtClose((HANDLE)(ULONG_PTR)handle);
        NtClose(bus);
    });
    EXPECT_TRUE(Eventually([&] { return ChildrenCount(1); })) << "the storage outlives the handles it closed";
    PlatTerminateProcess(owner, STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return ChildrenCount(0) && Bus()->StorageCount == 0; }));
    // The teardown's work item lets its record go once the storage is gone.
    EXPECT_TRUE(Eventually([&] {
        return Bus()->OperationsInProgress == 0 && PlatPoolOutstandingBytes(STORLIB_POOL_TAG) == poolAtStart_;
    }));
    ExpectNothingBehind();
}

// A storage the bus reported answers the requests Plug and Play sends a child: Plug and Play
// requests only once reported, its removal handshake and ejection as created.
TEST_F(PnpStorageTest, AReportedStorageAnswersAsAChild) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        StorLibCreateStorageRequest request = PnpRequest(FILE_REMOVABLE_MEDIA);
        request.Options = 0x1;  // no surprise removal
        PDEVICE_OBJECT storage = CreateChild(bus, request, &id);
        ASSERT_NE(storage, nullptr);
        RunAsSystemThread([&] {
            NTSTATUS status;
            DEVICE_CAPABILITIES capabilities = QueryCapabilities(storage, &status);
            EXPECT_EQ(status, STATUS_SUCCESS) << "through the disk class driver above it";
            EXPECT_EQ(capabilities.Address, id);
            EXPECT_TRUE(capabilities.Removable);
            EXPECT_FALSE(capabilities.SurpriseRemovalOK) << "option bit 0";
            EXPECT_FALSE(capabilities.EjectSupported);
            EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
        });
        HANDLE key = NULL;
        RunAsSystemThread([&] {
            key = OpenPath(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + StorageDeviceId +
                           u"\\65536\\Device Parameters\\Classpnp");
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"UserRemovalPolicy");
            UCHAR buffer[64];
            ULONG length;
            ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
                      STATUS_SUCCESS);
            EXPECT_EQ(*(PULONG)((PKEY_VALUE_PARTIAL_INFORMATION)buffer)->Data, 3u) << "expects surprise removal";
            ZwClose(key);
        });
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

// An attach that fails leaves the bus unattached and started, serving plain storages; a bus
// device made above the stack whose attach fails leaves no device and no link. Made above the
// stack, the bus waits for Plug and Play to start it.
TEST_F(PnpStorageTest, AFailedAttachLeavesTheBusUnattached) {
    auto failAttach = [] {
        for (const char* routine : {"IoAttachDeviceToDeviceStackSafe", "IoAttachDeviceToDeviceStack"}) {
            PlatFaultInject(routine, 0, STATUS_INSUFFICIENT_RESOURCES);
        }
    };
    RunAsSystemThread([&] {
        ASSERT_EQ(BusDetachFdo(), STATUS_SUCCESS);
        EXPECT_FALSE(StorLibIsBusAttached());
        failAttach();
        EXPECT_NE(StorLibAttachBusFdo(physical_), STATUS_SUCCESS);
        PlatFaultClearAll();
        EXPECT_FALSE(StorLibIsBusAttached());
        EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED) << "plain storages are still made";

        ASSERT_EQ(BusDeleteFdo(TRUE), STATUS_SUCCESS);
        SIZE_T withoutBus = PlatPoolOutstandingBytes(STORLIB_POOL_TAG);
        failAttach();
        EXPECT_NE(StorLibCreateBusFdo(physical_), STATUS_SUCCESS);
        PlatFaultClearAll();
        EXPECT_EQ(StorLibData.BusDevice, nullptr);
        std::u16string link = u"\\??\\" + BusGuidText;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, link.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE handle;
        EXPECT_EQ(ZwOpenSymbolicLinkObject(&handle, GENERIC_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), withoutBus);

        ASSERT_EQ(StorLibCreateBusFdo(physical_), STATUS_SUCCESS);
        EXPECT_TRUE(StorLibIsBusAttached());
        EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_NOT_STARTED);
        EXPECT_EQ(SendPnp(physical_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
    });
    ExpectNothingBehind();
}

// The Plug and Play, power and system control requests of a storage Plug and Play has not
// taken as its child: a plain storage refuses Plug and Play and system control, a storage for
// Plug and Play not reported yet is in no state for Plug and Play; power succeeds for both.
TEST_F(PnpStorageTest, AStorageNotReportedAnswersPlugAndPlayAsNoChild) {
    struct CASE {
        UCHAR Major;
        UCHAR Minor;
        NTSTATUS Plain;
        NTSTATUS Unreported;
    } cases[] = {
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_STATE},
        {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_STATE},
        {IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS, STATUS_SUCCESS},
        {IRP_MJ_POWER, IRP_MN_WAIT_WAKE, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},  // unchanged
        {IRP_MJ_SYSTEM_CONTROL, 0, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    };
    WithBusHandle([&](HANDLE bus) {
        StorageId plain, unreported;
        ASSERT_EQ(Create(bus, DiskRequest(), &plain), STATUS_SUCCESS);
        ASSERT_EQ(Create(bus, PnpRequest(0), &unreported), STATUS_SUCCESS);
        PDEVICE_OBJECT plainDevice = BusFindStorageById(StorLibData.BusDevice, plain);
        PDEVICE_OBJECT unreportedDevice = BusFindStorageById(StorLibData.BusDevice, unreported);
        RunAsSystemThread([&] {
            for (const CASE& c : cases) {
                EXPECT_EQ(SendSystemRequest(plainDevice, c.Major, c.Minor), c.Plain) << (int)c.Major << (int)c.Minor;
                EXPECT_EQ(SendSystemRequest(unreportedDevice, c.Major, c.Minor), c.Unreported)
                    << (int)c.Major << (int)c.Minor;
            }
            IO_STACK_LOCATION power = {};
            power.Parameters.Power.Type = DevicePowerState;
            power.Parameters.Power.State = PowerDeviceD2;
            EXPECT_EQ(SendSystemRequest(plainDevice, IRP_MJ_POWER, IRP_MN_SET_POWER, &power), STATUS_SUCCESS);
            EXPECT_EQ(((PStoragePdoExtension)plainDevice->DeviceExtension)->DevicePowerState, (ULONG)PowerDeviceD2);
            EXPECT_EQ(plainDevice->DeviceObjectExtension->PowerFlags, (ULONG)PowerDeviceD2) << "told the power manager";
        });
        ObDereferenceObject(plainDevice);
        ObDereferenceObject(unreportedDevice);
        EXPECT_TRUE(ChildrenCount(0));
        EXPECT_EQ(Destroy(bus, plain), STATUS_SUCCESS);
        EXPECT_EQ(Destroy(bus, unreported), STATUS_SUCCESS) << "never a child: the bus deletes it itself";
    });
    ExpectNothingBehind();
}

// The monitor thread checks, after a relations request, that the storage's name still leads
// to a device; once the device it leads to is gone the storage is torn down within about a
// second of the machine's clock.
TEST_F(PnpStorageTest, TheMonitorTearsDownAStorageWhoseNameLeadsNowhere) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        PDEVICE_OBJECT storage = CreateChild(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id);
        ASSERT_NE(storage, nullptr);
        PStoragePdoExtension pdo = (PStoragePdoExtension)storage->DeviceExtension;
        RunAsSystemThread([&] {
            // The name leads to a device of the test's that then goes.
            UNICODE_STRING targetName;
            RtlInitUnicodeString(&targetName, u"\\Device\\MonitorTarget");
            PDEVICE_OBJECT target;
            ASSERT_EQ(IoCreateDevice(driver_, 0, &targetName, FILE_DEVICE_DISK, 0, FALSE, &target), STATUS_SUCCESS);
            IoDeleteSymbolicLink(&pdo->StorageName);
            ASSERT_EQ(IoCreateSymbolicLink(&pdo->StorageName, &targetName), STATUS_SUCCESS);
            IoDeleteDevice(target);
            LARGE_INTEGER wait;
            wait.QuadPart = -1500 * 10000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        });
        EXPECT_EQ(Bus()->StorageCount, 1u) << "no check without a relations request";
        RunAsSystemThread([&] {
            IO_STACK_LOCATION relations = {};
            relations.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
            ULONG_PTR answer = 0;
            EXPECT_EQ(SendPnp(storage, IRP_MN_QUERY_DEVICE_RELATIONS, &relations, &answer), STATUS_SUCCESS);
            PDEVICE_RELATIONS target = (PDEVICE_RELATIONS)answer;
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(target->Count, 1u);
            EXPECT_EQ(target->Objects[0], storage);
            ObDereferenceObject(target->Objects[0]);
            ExFreePool(target);
        });
        EXPECT_TRUE(Eventually([&] { return ChildrenCount(0) && Bus()->StorageCount == 0; }));
        EXPECT_EQ(Destroy(bus, id), STATUS_NO_SUCH_DEVICE) << "gone already";
    });
    EXPECT_TRUE(Eventually([&] { return PlatPoolOutstandingBytes(STORLIB_POOL_TAG) == poolAtStart_; }));
    ExpectNothingBehind();
}

// Programs create and destroy reported storages at once: each comes and goes through Plug and
// Play, and no child, number, device, disk or pool stays behind.
TEST_F(PnpStorageTest, ManyCreatorsAndDestroyersAtOnceLeaveNothingBehind) {
    constexpr ULONG Programs = 4, Rounds = 5;
    std::vector<PEPROCESS> processes;
    for (ULONG i = 0; i < Programs; i++) processes.push_back(CreateProcess());
    std::vector<PETHREAD> threads;
    std::atomic<ULONG> destroyed = 0;
    for (PEPROCESS process : processes) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(
                      process,
                      [&] {
                          HANDLE bus = OpenBus();
                          for (ULONG round = 0; round < Rounds; round++) {
                              StorageId id;
                              if (Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id) != STATUS_SUCCESS) continue;
                              if (Destroy(bus, id) == STATUS_SUCCESS) destroyed++;
                          }
                          NtClose(bus);
                      },
                      &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    RunAsSystemThread([&] {
        for (PETHREAD thread : threads) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
    });
    EXPECT_EQ(destroyed, Programs * Rounds);
    EXPECT_TRUE(ChildrenCount(0));
    EXPECT_TRUE(Eventually([&] { return Arrived() == Removed(); })) << Arrived() << " " << Removed();
    ExpectNothingBehind();
}

// Each step of a reported storage's creation that fails undoes the steps before it: no
// storage, child or pool stays. The monitor thread alone may fail without failing the
// creation; the storage then lives without it.
TEST_F(PnpStorageTest, AFailureAtAnyStepOfAReportedCreationLeavesNothingBehind) {
    struct FAULT {
        const char* Routine;
        ULONG Nth;
        BOOLEAN Created;
    } faults[] = {
        {"IoCreateDevice", 1, FALSE},       {"PsCreateSystemThread", 1, FALSE}, {"PsCreateSystemThread", 2, FALSE},
        {"PsCreateSystemThread", 3, TRUE},  {"IoCreateSymbolicLink", 1, FALSE}, {"IoCreateSymbolicLink", 2, FALSE},
    };
    WithBusHandle([&](HANDLE bus) {
        for (const FAULT& fault : faults) {
            std::string step = std::string(fault.Routine) + " " + std::to_string(fault.Nth);
            PlatFaultInject(fault.Routine, fault.Nth, STATUS_INSUFFICIENT_RESOURCES);
            StorageId id;
            NTSTATUS status = Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id);
            PlatPnpWaitForEnumeration();
            PlatFaultClearAll();
            if (!fault.Created) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << step;
                EXPECT_TRUE(Children().empty()) << step;
                EXPECT_EQ(Bus()->StorageCount, 0u) << step;
                EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), poolAtStart_) << step;
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << step;
            EXPECT_EQ(Children().size(), 1u) << step;
            EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS) << step;
            EXPECT_TRUE(ChildrenCount(0)) << step;
        }
    });
    ExpectNothingBehind();
}

// Plug and Play's eject of a child: refused and the storage kept unless it was made
// ejectable, else the storage is torn down.
TEST_F(PnpStorageTest, AnEjectTearsDownOnlyAnEjectableStorage) {
    struct CASE {
        USHORT Options;
        NTSTATUS Expected;
    } cases[] = {{0x0, STATUS_ACCESS_DENIED}, {0x2, STATUS_SUCCESS}};
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            StorLibCreateStorageRequest request = PnpRequest(FILE_REMOVABLE_MEDIA);
            request.Options = c.Options;
            StorageId id;
            PDEVICE_OBJECT storage = CreateChild(bus, request, &id);
            ASSERT_NE(storage, nullptr);
            RunAsSystemThread([&] { EXPECT_EQ(SendPnp(storage, IRP_MN_EJECT), c.Expected) << c.Options; });
            if (NT_SUCCESS(c.Expected)) {
                EXPECT_TRUE(Eventually([&] { return ChildrenCount(0) && Bus()->StorageCount == 0; })) << c.Options;
                continue;
            }
            EXPECT_EQ(Bus()->StorageCount, 1u) << "kept";
            EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
        }
    });
    EXPECT_TRUE(Eventually([&] { return PlatPoolOutstandingBytes(STORLIB_POOL_TAG) == poolAtStart_; }));
    ExpectNothingBehind();
}

namespace {

// A clock five times the host's: the removal's wait for Plug and Play (10 s of the machine's)
// gives up after 2 s of the host's, time enough for a loaded machine to remove a storage.
class PnpStorageFastClockTest : public PnpStorageTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = PnpStorageTest::BootOptions();
        options.ClockScale = 5;
        return options;
    }

    // Plug and Play held: the delayed work queue, where it enumerates and removes, once the
    // work it was doing (an enumeration going on, say) has ended.
    static void HoldPlugAndPlay() {
        PlatHoldWorkQueue(DelayedWorkQueue);
        PlatReleaseWorkQueue(DelayedWorkQueue);
        PlatHoldWorkQueue(DelayedWorkQueue);
    }

    // The core's teardown of the storage on a system thread of its own; Inside runs on that
    // thread at the teardown's first pool allocation, the first step of its own work.
    void TeardownOnAThread(PDEVICE_OBJECT Storage, std::function<void()> Inside) {
        std::atomic<PETHREAD> teardown = nullptr;
        std::atomic<BOOLEAN> ran = FALSE;
        PlatFaultInjectAction("ExAllocatePoolWithTag", 0, [&] {
            if (PsGetCurrentThread() == teardown && !ran.exchange(TRUE)) Inside();
        });
        RunAsSystemThread([&] {
            teardown = PsGetCurrentThread();
            StorLibStorageTeardown(Storage);
            teardown = nullptr;
        });
        PlatFaultClearAll();
    }
};

}  // namespace

// A destroy that gives up waiting for Plug and Play leaves the storage's removal under way. A
// teardown that comes then does not run the removal again beside Plug and Play's deletion of
// the storage (its mount points first): it waits for that deletion, and the storage goes once.
TEST_F(PnpStorageFastClockTest, ATeardownAfterADestroyThatGaveUpLeavesTheDeletionToPlugAndPlay) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        PDEVICE_OBJECT storage = CreateChild(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id);
        ASSERT_NE(storage, nullptr);
        ObReferenceObject(storage);
        std::atomic<BOOLEAN> released = FALSE;
        auto release = [&] {
            if (!released.exchange(TRUE)) PlatReleaseWorkQueue(DelayedWorkQueue);
        };
        HoldPlugAndPlay();
        EXPECT_EQ(Destroy(bus, id), STATUS_TIMEOUT) << "Plug and Play is held";
        // Were the teardown to work on the storage, Plug and Play would delete it meanwhile.
        TeardownOnAThread(storage, release);
        EXPECT_FALSE(released) << "the teardown worked on a storage being removed";
        EXPECT_EQ(Bus()->StorageCount, 1u) << "left to Plug and Play";
        release();
        EXPECT_TRUE(Eventually([&] { return ChildrenCount(0) && Bus()->StorageCount == 0; }));
        EXPECT_EQ(Destroy(bus, id), STATUS_NO_SUCH_DEVICE) << "gone";
        RunAsSystemThread([&] {
            StorLibStorageTeardown(storage);  // a teardown of the deleted storage finds its work done
            ObDereferenceObject(storage);
        });
    });
    EXPECT_TRUE(Eventually([&] { return PlatPoolOutstandingBytes(STORLIB_POOL_TAG) == poolAtStart_; }));
    ExpectNothingBehind();
}

// A destroy that comes while a teardown works on the storage waits for the teardown instead
// of taking the storage off the bus beside it, and answers the deletion the teardown brought
// about.
TEST_F(PnpStorageFastClockTest, ADestroyDuringATeardownWaitsForItAndAnswersTheDeletion) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        PDEVICE_OBJECT storage = CreateChild(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id);
        ASSERT_NE(storage, nullptr);
        ObReferenceObject(storage);
        PEPROCESS program = PsGetCurrentProcess();
        std::atomic<NTSTATUS> destroyed = STATUS_PENDING;
        std::atomic<BOOLEAN> finishedBeside = FALSE;
        PETHREAD destroyer = nullptr;
        // The destroy starts and is given time to finish; it may not before the teardown ends.
        TeardownOnAThread(storage, [&] {
            ASSERT_EQ(PlatStartThreadInProcess(program, [&] { destroyed = Destroy(bus, id); }, &destroyer),
                      STATUS_SUCCESS);
            LARGE_INTEGER wait;
            wait.QuadPart = -5 * 1000 * 10000LL;  // 1 s of the host's
            finishedBeside = KeWaitForSingleObject(destroyer, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS;
        });
        ASSERT_NE(destroyer, nullptr);
        RunAsSystemThread([&] {
            KeWaitForSingleObject(destroyer, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(destroyer);
            ObDereferenceObject(storage);
        });
        EXPECT_FALSE(finishedBeside) << "the destroy ran beside the teardown";
        EXPECT_EQ(destroyed, STATUS_SUCCESS);
        EXPECT_TRUE(ChildrenCount(0));
        EXPECT_EQ(Bus()->StorageCount, 0u);
    });
    EXPECT_TRUE(Eventually([&] { return PlatPoolOutstandingBytes(STORLIB_POOL_TAG) == poolAtStart_; }));
    ExpectNothingBehind();
}

namespace {

class PnpStorageXpTest : public PnpStorageTest {
protected:
    MACHINE_CONFIG Config() const override { return {.MajorVersion = 5, .MinorVersion = 1, .BuildNumber = 2600}; }
};

}  // namespace

// Before Windows 6.0 a storage refuses the first query-remove and accepts the next; the
// cancel brings its state back.
TEST_F(PnpStorageXpTest, TheFirstQueryRemoveIsRefused) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        PDEVICE_OBJECT storage = CreateChild(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id);
        ASSERT_NE(storage, nullptr);
        PStoragePdoExtension pdo = (PStoragePdoExtension)storage->DeviceExtension;
        RunAsSystemThread([&] {
            EXPECT_EQ(SendPnp(storage, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(SendPnp(storage, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
            EXPECT_EQ(pdo->PnpState, (ULONG)BUS_STATE_REMOVE_PENDING);
            EXPECT_EQ(SendPnp(storage, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
            EXPECT_EQ(pdo->PnpState, (ULONG)BUS_STATE_STARTED);
            IO_STACK_LOCATION query = {};
            query.Parameters.QueryId.IdType = BusQueryInstanceID;
            ULONG_PTR answer = 0;
            ASSERT_EQ(SendPnp(storage, IRP_MN_QUERY_ID, &query, &answer), STATUS_SUCCESS);
            EXPECT_EQ(std::u16string((PCWSTR)answer), u"65536");
            ExFreePool((PVOID)answer);
        });
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

// The Plug and Play bus goes while the bus holds a plain storage and one reported: the
// reported one goes with the stack as a child, the bus stays unattached for the plain one.
TEST_F(PnpStorageTest, TheBusOutlivesItsStackForItsPlainStorages) {
    WithBusHandle([&](HANDLE bus) {
        StorageId plain, reported;
        ASSERT_EQ(Create(bus, DiskRequest(), &plain), STATUS_SUCCESS);
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &reported), STATUS_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return ChildrenCount(1) && Arrived() == 1; }));
        MachineStopPnpBusStandIn();
        EXPECT_FALSE(StorLibIsBusAttached());
        EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
        EXPECT_EQ(Bus()->StorageCount, 1u);
        EXPECT_TRUE(Eventually([&] { return Removed() == 1; })) << "the reported storage's disk went with it";
        EXPECT_EQ(Destroy(bus, reported), STATUS_NO_SUCH_DEVICE);
        StorageId again;
        EXPECT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &again), STATUS_NOT_SUPPORTED) << "no stack below";
        EXPECT_EQ(Destroy(bus, plain), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

namespace {

std::atomic<ULONG> BusRemovals;
VOID CountBusRemoval() { BusRemovals++; }

// The core's table with its bus-removed slot set.
class BusRemovedSlotTest : public PnpStorageTest {
protected:
    void SetUp() override {
        BusRemovals = 0;
        StorLibTestCallbacks.BusRemoved = CountBusRemoval;
        PnpStorageTest::SetUp();
    }
};

}  // namespace

// Plug and Play removes the bus's stack: the core hears it once, after the bus device is gone
// (or kept for its plain storages), and an unattached bus device serves on.
TEST_F(BusRemovedSlotTest, TheCoreHearsOfTheBussRemovalOnce) {
    for (BOOLEAN withStorage : {FALSE, TRUE}) {
        BusRemovals = 0;
        PDEVICE_OBJECT before = StorLibData.BusDevice;
        WithBusHandle([&](HANDLE bus) {
            StorageId plain = 0;
            if (withStorage) {
                ASSERT_EQ(Create(bus, DiskRequest(), &plain), STATUS_SUCCESS);
            }
            MachineStopPnpBusStandIn();
            EXPECT_EQ(BusRemovals, 1u);
            EXPECT_FALSE(StorLibIsBusAttached());
            EXPECT_EQ(StorLibData.BusDevice == before, withStorage) << "replaced unless it holds storages";
            EXPECT_EQ(Bus()->PnpState, (ULONG)BUS_STATE_STARTED);
            if (withStorage) {
                EXPECT_EQ(Destroy(bus, plain), STATUS_SUCCESS);
            }
        });
        // Attached again for the next round.
        ASSERT_EQ(MachineStartPnpBusStandIn(), STATUS_SUCCESS);
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\vpnpbus0");
            ObDereferenceObject(physical_);
            ULONG length = sizeof(physical_);
            ASSERT_EQ(DeviceIoctlSync(&name, IoctlGetPhysicalDevice, FALSE, NULL, 0, &physical_, &length),
                      STATUS_SUCCESS);
            ASSERT_EQ(StorLibAttachBusFdo(physical_), STATUS_SUCCESS);
        });
    }
    ExpectNothingBehind();
}

// A removable storage at its creation and a fixed one at its first mount are announced: the
// Mount Point Manager gives the disk's volume a volume name and a drive letter, the storage
// keeps both, and its name leads to the volume. The storage's removal takes them away.
TEST_F(PnpStorageTest, AnAnnouncedStorageGetsAVolumeNameAndALetterUntilItGoes) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    for (USHORT characteristics : {(USHORT)FILE_REMOVABLE_MEDIA, (USHORT)0}) {
        std::u16string volume, device;
        std::vector<std::u16string> letters;
        WithBusHandle([&](HANDLE bus) {
            StorageId id;
            HANDLE storage = CreateAnnounced(bus, PnpRequest(characteristics), &id);
            volume = NameOf(id, TRUE);
            EXPECT_EQ(volume.substr(0, 11), u"\\??\\Volume{") << characteristics;
            device = LinkTarget(GlobalName(volume));
            EXPECT_EQ(device.substr(0, 22), u"\\Device\\HarddiskVolume") << characteristics;
            letters = LettersOf(device);
            EXPECT_EQ(letters.size(), 1u) << characteristics;
            EXPECT_EQ(LinkTarget(NameOf(id, FALSE)), volume) << "the storage name";
            if (!letters.empty()) {
                EXPECT_EQ(MountedDevicesValues().count(u"\\DosDevices\\" + letters[0]), 1u) << characteristics;
            }
            if (storage != NULL) {
                EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
                NtClose(storage);
            }
            EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS) << characteristics;
        });
        EXPECT_TRUE(ChildrenCount(0));
        for (const std::u16string& letter : letters) EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + letter), u"");
        EXPECT_EQ(LinkTarget(GlobalName(volume)), u"") << characteristics;
    }
    ExpectNothingBehind();
}

// On a clock ten times slower than the host's, the announcement's waits end when what they
// wait for comes (the storage started, its disk's volume at the manager), never at the end of
// an interval of 2 s.
class PnpStorageSlowClockTest : public PnpStorageTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = PnpStorageTest::BootOptions();
        options.ClockScale = 0.1;
        return options;
    }
};

TEST_F(PnpStorageSlowClockTest, AnAnnouncementEndsAsSoonAsTheVolumeHasItsPoints) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    constexpr ULONGLONG Interval = 2 * 10000000ULL;  // between two tries, in 100 ns
    for (USHORT characteristics : {(USHORT)FILE_REMOVABLE_MEDIA, (USHORT)0}) {
        WithBusHandle([&](HANDLE bus) {
            StorageId id;
            ULONGLONG start = KeQueryInterruptTime();
            HANDLE storage = CreateAnnounced(bus, PnpRequest(characteristics), &id);
            EXPECT_LT(KeQueryInterruptTime() - start, Interval / 2) << characteristics;
            EXPECT_EQ(NameOf(id, TRUE).substr(0, 11), u"\\??\\Volume{") << characteristics;
            if (storage != NULL) {
                EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
                NtClose(storage);
            }
            EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS) << characteristics;
        });
        EXPECT_TRUE(ChildrenCount(0));
    }
    ExpectNothingBehind();
}

// The partition manager's attributes of the storage's own instance that keep its volume
// offline (both low bits) are cleared and the creation answers STATUS_RETRY, so that the
// creator makes the storage anew; the storage goes, and no letter stays behind. One bit alone
// is left as it is.
TEST_F(PnpStorageTest, AnOfflineVolumeIsBroughtBackAndTheCreationRetried) {
    struct CASE {
        ULONG Attributes;
        NTSTATUS Expected;
        ULONG Left;
    } cases[] = {{0x3, STATUS_RETRY, 0x0}, {0x7, STATUS_RETRY, 0x4}, {0x1, STATUS_SUCCESS, 0x1}, {0x2, STATUS_SUCCESS, 0x2}};
    const std::u16string controlSet = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet";
    const std::u16string keyName =
        controlSet + u"\\Enum\\" + StorageDeviceId + u"\\65536\\Device Parameters\\Partmgr";
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"Attributes");
    // The instance's key made before Plug and Play makes it, each level in turn.
    auto withKey = [&](std::function<void(HANDLE)> Body) {
        RunAsSystemThread([&] {
            HANDLE key = NULL;
            for (size_t end = keyName.find(u'\\', controlSet.size() + 1);; end = keyName.find(u'\\', end + 1)) {
                std::u16string path = keyName.substr(0, end);
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, path.c_str());
                OBJECT_ATTRIBUTES attributes;
                InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
                if (key != NULL) ZwClose(key);
                ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
                if (end == std::u16string::npos) break;
            }
            Body(key);
            ZwClose(key);
        });
    };
    const std::vector<std::u16string> lettersAtStart = LettersOf(u"");
    WithBusHandle([&](HANDLE bus) {
        for (const CASE& c : cases) {
            withKey([&](HANDLE key) {
                ULONG value = c.Attributes;
                ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
            });
            StorageId id;
            EXPECT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), c.Expected) << c.Attributes;
            withKey([&](HANDLE key) {
                UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
                ULONG length;
                ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
                          STATUS_SUCCESS);
                EXPECT_EQ(*(PULONG)((PKEY_VALUE_PARTIAL_INFORMATION)buffer)->Data, c.Left) << c.Attributes;
            });
            if (NT_SUCCESS(c.Expected)) {
                EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(Bus()->StorageCount, 0u) << c.Attributes;
            }
            EXPECT_TRUE(ChildrenCount(0)) << c.Attributes;
            EXPECT_EQ(LettersOf(u""), lettersAtStart) << c.Attributes;
        }
    });
    ExpectNothingBehind();
}

// A failure when the storage's name is led to its volume, the announcement's last step, fails
// the creation with it and undoes the letter the announcement had recorded: the manager's
// letter goes with its MountedDevices value, and the storage with its disk.
TEST_F(PnpStorageTest, AFailedAnnouncementLeavesNoLetter) {
    WithBusHandle([&](HANDLE bus) {
        ULONG before = PlatFaultCallCount("IoCreateSymbolicLink");
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_SUCCESS);
        ULONG links = PlatFaultCallCount("IoCreateSymbolicLink") - before;
        std::u16string volume = NameOf(id, TRUE), device = LinkTarget(GlobalName(volume));
        ASSERT_EQ(LettersOf(device).size(), 1u);
        std::u16string letter = LettersOf(device)[0];
        ASSERT_EQ(Destroy(bus, id), STATUS_SUCCESS);
        ASSERT_TRUE(ChildrenCount(0));

        PlatFaultInject("IoCreateSymbolicLink", links, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_INSUFFICIENT_RESOURCES);
        PlatFaultClearAll();
        EXPECT_EQ(Bus()->StorageCount, 0u);
        EXPECT_TRUE(ChildrenCount(0));
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + letter), u"");
        EXPECT_EQ(MountedDevicesValues().count(u"\\DosDevices\\" + letter), 0u);
    });
    ExpectNothingBehind();
}

// A fixed storage's stale MountedDevices values, whose data is its disk signature (in either
// byte order) and its volume's byte offset, are deleted before it is announced, so that the
// manager gives its volume the first free letter, not the one remembered; a value of that
// data whose name begins with "#" stays.
TEST_F(PnpStorageTest, AFixedStoragesStaleLettersGoBeforeItIsAnnounced) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    struct CASE {
        const char16_t* Value;
        BOOLEAN Reversed;
        BOOLEAN Stays;
    } cases[] = {
        {u"\\DosDevices\\Q:", FALSE, FALSE},
        {u"\\DosDevices\\R:", TRUE, FALSE},
        {u"#{5A5C7B1E-0000-4000-8000-000000000001}", FALSE, TRUE},
    };
    const std::vector<std::u16string> lettersAtStart = LettersOf(u"");
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(0), &id), STATUS_SUCCESS);
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
        ASSERT_NE(device, nullptr);
        RunAsSystemThread([&] {
            ULONGLONG lead, trail;
            PdoSyntheticLayout(device, &lead, &trail);
            ULONGLONG offset = lead * device->SectorSize;
            ULONG signature = PdoDiskSignature(id);
            UNICODE_STRING keyName = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\MountedDevices");
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE key;
            ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
            for (const CASE& c : cases) {
                UCHAR data[12];
                for (ULONG i = 0; i < 4; i++) data[i] = (UCHAR)(signature >> (8 * (c.Reversed ? 3 - i : i)));
                RtlCopyMemory(data + 4, &offset, sizeof(offset));
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, c.Value);
                ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
            }
            ZwClose(key);
        });
        ObDereferenceObject(device);
        HANDLE storage = MountAndComplete(bus, id);
        std::map<std::u16string, std::u16string> values = MountedDevicesValues();
        for (size_t i = 0; i < std::size(cases); i++) {
            EXPECT_EQ(values.count(cases[i].Value), cases[i].Stays ? 1u : 0u) << "case " << i;
        }
        std::vector<std::u16string> letters = LettersOf(LinkTarget(GlobalName(NameOf(id, TRUE))));
        ASSERT_EQ(letters.size(), 1u);
        EXPECT_NE(letters[0], u"Q:");
        EXPECT_NE(letters[0], u"R:");
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(storage);
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    EXPECT_EQ(LettersOf(u""), lettersAtStart);
    ExpectNothingBehind();
}

// With automatic mounting off, a fixed storage's announcement switches it on for its time, so
// that its volume gets a letter, and off again; a removable one gets its letter without it.
TEST_F(PnpStorageTest, AnAnnouncementHoldsAutomaticMountingOnForItsTime) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    auto manager = [&](ULONG Code, ULONG* State) {
        RunAsSystemThread([&] {
            UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
            ULONG length = Code == IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT ? sizeof(*State) : 0;
            ULONG input = Code == IOCTL_MOUNTMGR_SET_AUTO_MOUNT ? sizeof(*State) : 0;
            EXPECT_EQ(DeviceIoctlSync(&name, Code, FALSE, State, input, State, &length), STATUS_SUCCESS);
        });
    };
    ULONG off = 0;
    manager(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, &off);
    for (USHORT characteristics : {(USHORT)0, (USHORT)FILE_REMOVABLE_MEDIA}) {
        WithBusHandle([&](HANDLE bus) {
            StorageId id;
            HANDLE storage = CreateAnnounced(bus, PnpRequest(characteristics), &id);
            EXPECT_EQ(LettersOf(LinkTarget(GlobalName(NameOf(id, TRUE)))).size(), 1u) << characteristics;
            ULONG state = 99;
            manager(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, &state);
            EXPECT_EQ(state, 0u) << characteristics;
            if (storage != NULL) {
                EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
                NtClose(storage);
            }
            EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
        });
    }
    ExpectNothingBehind();
}

// Two programs create removable storages at once: each announcement finds only its own
// storage's points, so each storage gets a volume name and a letter of its own.
TEST_F(PnpStorageTest, StoragesAnnouncedAtOnceEachGetTheirOwnLetter) {
    constexpr ULONG Programs = 2;
    std::vector<PEPROCESS> processes;
    for (ULONG i = 0; i < Programs; i++) processes.push_back(CreateProcess());
    std::vector<PETHREAD> threads;
    std::vector<StorageId> ids(Programs);
    std::vector<NTSTATUS> created(Programs, STATUS_UNSUCCESSFUL);
    std::vector<HANDLE> buses(Programs);
    for (ULONG i = 0; i < Programs; i++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(
                      processes[i],
                      [&, i] {
                          buses[i] = OpenBus();
                          created[i] = Create(buses[i], PnpRequest(FILE_REMOVABLE_MEDIA), &ids[i]);
                      },
                      &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    RunAsSystemThread([&] { JoinThreads(threads); });
    std::vector<std::u16string> volumes, letters;
    for (ULONG i = 0; i < Programs; i++) {
        ASSERT_EQ(created[i], STATUS_SUCCESS) << i;
        volumes.push_back(NameOf(ids[i], TRUE));
        std::vector<std::u16string> own = LettersOf(LinkTarget(GlobalName(volumes[i])));
        ASSERT_EQ(own.size(), 1u) << i;
        letters.push_back(own[0]);
    }
    EXPECT_NE(volumes[0], volumes[1]);
    EXPECT_NE(letters[0], letters[1]);
    threads.clear();
    for (ULONG i = 0; i < Programs; i++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(
                      processes[i],
                      [&, i] {
                          EXPECT_EQ(Destroy(buses[i], ids[i]), STATUS_SUCCESS);
                          NtClose(buses[i]);
                      },
                      &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    RunAsSystemThread([&] { JoinThreads(threads); });
    EXPECT_TRUE(ChildrenCount(0));
    ExpectNothingBehind();
}


// A removable disk starts without media; once its media is mounted, the disk reads its
// capacity and partitioning again: its partition spans the volume after the synthetic sectors,
// as a fixed disk's does, with the volume's sector size.
TEST_F(PnpStorageTest, AMediaArrivalReadsTheRemovableDisksGeometryAgain) {
    ASSERT_EQ(MachineStartLinkedDriver(u"blindfs", BlindFsEntry, NULL), STATUS_SUCCESS);
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_SUCCESS);
        HANDLE storage = MountAndComplete(bus, id);
        HANDLE volume = NULL;
        ASSERT_EQ(OpenVolume(u"\\Device\\Harddisk1\\Partition1", &volume), STATUS_SUCCESS);
        ULONG count = ~0u;
        EXPECT_EQ(UserControl(volume, IOCTL_DISK_CHECK_VERIFY, NULL, 0, &count, sizeof(count)).Status,
                  STATUS_SUCCESS);
        std::vector<UCHAR> data;
        ASSERT_EQ(ReadAt(volume, 0, 3 * 512, &data), STATUS_SUCCESS);
        // The core's sector n holds bytes n; the disk's first sector would be a protective MBR.
        EXPECT_EQ(data[510], (UCHAR)0);
        EXPECT_EQ(data[2 * 512], (UCHAR)2);
        GET_LENGTH_INFORMATION length = {};
        EXPECT_EQ(UserControl(volume, IOCTL_DISK_GET_LENGTH_INFO, NULL, 0, &length, sizeof(length)).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ((ULONGLONG)length.Length.QuadPart, TestCore.VolumeSectors * 512);
        NtClose(volume);
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        NtClose(storage);
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    EXPECT_TRUE(ChildrenCount(0));
    EXPECT_EQ(MachineStopService(u"blindfs"), STATUS_SUCCESS);
    ExpectNothingBehind();
}

namespace {

std::vector<std::string> TakeRecordedSeen() {
    std::lock_guard<std::mutex> guard(RecordingFs.Lock);
    return std::move(RecordingFs.Seen);
}

VOID SetVpbFlag(PDEVICE_OBJECT Device, ULONG Flag, BOOLEAN Set) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    Device->Vpb->Flags = Set ? Device->Vpb->Flags | Flag : Device->Vpb->Flags & ~Flag;
    IoReleaseVpbSpinLock(irql);
}

// The device of the storage name's that the storage keeps, or none.
PDEVICE_OBJECT KeptDevice(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    PDEVICE_OBJECT device = Pdo->VolumeDevice;
    ExReleaseFastMutex(&Pdo->Mutex);
    return device;
}

}  // namespace

// The volume of a fixed storage reported to Plug and Play is mounted on its disk's partition,
// where the storage's name leads once it is announced: the core finds it there, refused while
// the partition's volume is locked and needing a verify as the partition says; the storage
// has the file system mount again only for a verify; the unmount dismounts that volume
// through its own open before the media goes, and new media marks it for a verify.
TEST_F(PnpStorageTest, TheVolumeIsFoundOnThePartitionTheStoragesNameLeadsTo) {
    ASSERT_EQ(MachineStartLinkedDriver(u"recordfs", RecordingFsEntry, NULL), STATUS_SUCCESS);
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(0), &id), STATUS_SUCCESS);
        HANDLE storage = MountAndComplete(bus, id);
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
        ASSERT_NE(device, nullptr);
        ASSERT_NE(RecordingFs.Volume, nullptr) << "the completed mount had the volume mounted";
        PUNICODE_STRING driver = &RecordingFs.MountedOn->DriverObject->DriverName;
        EXPECT_EQ(std::u16string(driver->Buffer, driver->Length / sizeof(WCHAR)), u"\\Driver\\disk")
            << "mounted on the partition device";
        PDEVICE_OBJECT partition = RecordingFs.MountedOn;

        BOOLEAN verify = TRUE;
        PDEVICE_OBJECT volume = nullptr;
        EXPECT_EQ(StorLibGetMountedVolume(device, &volume, &verify), STATUS_SUCCESS);
        EXPECT_EQ(volume, RecordingFs.Volume);
        EXPECT_FALSE(verify);
        if (volume != nullptr) ObDereferenceObject(volume);
        TakeRecordedSeen();
        EXPECT_EQ(StorLibTriggerMount(device), STATUS_SUCCESS);
        EXPECT_EQ(TakeRecordedSeen(), std::vector<std::string>{}) << "a mounted volume is not opened again";

        partition->Flags |= DO_VERIFY_VOLUME;
        EXPECT_TRUE(StorLibIsVolumeMounted(device, &verify));
        EXPECT_TRUE(verify) << "the partition's mark";
        EXPECT_EQ(StorLibTriggerMount(device), STATUS_SUCCESS);
        EXPECT_EQ(TakeRecordedSeen(), (std::vector<std::string>{"open 0", "close 0"}))
            << "a volume to verify is opened";
        partition->Flags &= ~DO_VERIFY_VOLUME;

        SetVpbFlag(partition, VPB_LOCKED, TRUE);
        EXPECT_EQ(StorLibGetMountedVolume(device, &volume, &verify), STATUS_ACCESS_DENIED);
        EXPECT_EQ(volume, nullptr);
        EXPECT_TRUE(StorLibIsVolumeMounted(device, &verify)) << "a locked volume is still mounted";
        SetVpbFlag(partition, VPB_LOCKED, FALSE);

        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        char allow[32], dismount[32];
        snprintf(allow, sizeof(allow), "fsctl %X 1 0", (ULONG)FSCTL_VEXO_ALLOW_DISMOUNT);
        snprintf(dismount, sizeof(dismount), "fsctl %X 0 0", (ULONG)FSCTL_DISMOUNT_VOLUME);
        EXPECT_EQ(TakeRecordedSeen(), (std::vector<std::string>{"open 0", allow, dismount, "close 1"}));
        EXPECT_EQ(StorLibGetMountedVolume(device, &volume, &verify), STATUS_VOLUME_DISMOUNTED) << "no media";
        EXPECT_FALSE(StorLibIsVolumeMounted(device, &verify));

        // This file system keeps its volume through the dismount: new media has the partition
        // marked, so that the volume is verified before it is used again.
        NtClose(storage);
        storage = MountAndComplete(bus, id);
        EXPECT_TRUE(partition->Flags & DO_VERIFY_VOLUME);
        EXPECT_FALSE(device->Flags & DO_VERIFY_VOLUME) << "nothing is mounted on the storage itself";
        partition->Flags &= ~DO_VERIFY_VOLUME;
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
        ObDereferenceObject(device);
        NtClose(storage);
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    EXPECT_TRUE(ChildrenCount(0));
    EXPECT_EQ(MachineStopService(u"recordfs"), STATUS_SUCCESS);
    ExpectNothingBehind();
}

// The core looks for the volume on threads of its own while the serving process unmounts and
// mounts the media again and again: each look finds the volume on the partition or none, and
// once an unmount has returned the storage keeps no device of the name's, a look that was
// under way as the media went included.
TEST_F(PnpStorageTest, LooksRacingUnmountsKeepNoDeviceOnceTheMediaIsGone) {
    constexpr ULONG Lookers = 4, Rounds = 20;
    ASSERT_EQ(MachineStartLinkedDriver(u"recordfs", RecordingFsEntry, NULL), STATUS_SUCCESS);
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(Create(bus, PnpRequest(FILE_REMOVABLE_MEDIA), &id), STATUS_SUCCESS);
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
        ASSERT_NE(device, nullptr);
        PStoragePdoExtension pdo = (PStoragePdoExtension)device->DeviceExtension;
        std::atomic<bool> stop = false;
        std::atomic<ULONG> found = 0, strange = 0;
        std::function<void()> look = [&] {
            while (!stop) {
                PDEVICE_OBJECT volume = nullptr;
                BOOLEAN verify;
                NTSTATUS status = StorLibGetMountedVolume(device, &volume, &verify);
                if (status == STATUS_SUCCESS && volume == RecordingFs.Volume) found++;
                else if (status != STATUS_VOLUME_DISMOUNTED) strange++;
                if (volume != nullptr) ObDereferenceObject(volume);
                StorLibIsVolumeMounted(device, &verify);
            }
        };
        std::vector<PETHREAD> threads;
        for (ULONG i = 0; i < Lookers; i++) threads.push_back(StartSystemThread(&look));
        for (ULONG round = 0; round < Rounds; round++) {
            HANDLE storage = MountAndComplete(bus, id);
            ULONG before = found;
            EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(found > before); })) << "looks find the volume";
            EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0).Status, STATUS_SUCCESS);
            NtClose(storage);
            EXPECT_EQ(KeptDevice(pdo), nullptr) << round;
        }
        stop = true;
        JoinThreads(threads);
        EXPECT_EQ(strange, 0u);
        EXPECT_EQ(KeptDevice(pdo), nullptr);
        ObDereferenceObject(device);
        EXPECT_EQ(Destroy(bus, id), STATUS_SUCCESS);
    });
    EXPECT_TRUE(ChildrenCount(0));
    EXPECT_EQ(MachineStopService(u"recordfs"), STATUS_SUCCESS);
    ExpectNothingBehind();
}
