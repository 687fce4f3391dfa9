/*
 * Provides a minimal file system driver and the fixture that puts it under the filter code. The
 * driver records each request it gets in TestFsState, answers at once, and creates a volume device
 * when asked to mount. SetUp resets that shared state and starts the driver; tests then register
 * control devices, mount volumes and send requests to the top of a device stack. TakeRequests
 * shows what came down to the driver, and OwnFilters shows which filter devices stand above a
 * device. The lock in TestFsState guards the request and volume lists, which the driver fills
 * while a test runs.
 */
#include "filter_test.h"

TEST_FS_STATE TestFsState;

namespace {

const std::u16string TestFsServiceName = u"TestFs";
const std::u16string ServicesPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// Runs on across tests, so that successive mounts get different device names.
std::atomic<ULONG> VolumeNumber;

NTSTATUS Finish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter and not the IRP's field, because the IRP may already be freed once it
    // is completed.
    return Status;
}

NTSTATUS MountOnDisk(PDEVICE_OBJECT ControlDevice, PIRP Irp) {
    // A test's chosen failure is reported before anything is created, so a refused mount leaves no
    // device behind.
    if (!NT_SUCCESS(TestFsState.MountStatus)) return Finish(Irp, TestFsState.MountStatus);
    PVPB vpb = IoGetCurrentIrpStackLocation(Irp)->Parameters.MountVolume.Vpb;
    // Two digits are used and the count wraps: 7 gives TestVolume07, and so does 107. Creating a
    // device fails if one of that name still exists.
    ULONG number = VolumeNumber++ % 100;
    std::u16string name = u"\\Device\\TestVolume" + std::u16string{(char16_t)(u'0' + number / 10), (char16_t)(u'0' + number % 10)};
    UNICODE_STRING volumeName;
    RtlInitUnicodeString(&volumeName, name.c_str());
    PDEVICE_OBJECT volume;
    NTSTATUS status = IoCreateDevice(ControlDevice->DriverObject, 0, &volumeName, ControlDevice->DeviceType, 0,
                                     FALSE, &volume);
    if (!NT_SUCCESS(status)) return Finish(Irp, status);
    volume->Vpb = vpb;
    vpb->DeviceObject = volume;
    vpb->Flags |= VPB_MOUNTED;
    // The I/O manager clears this flag only for devices made in a driver's entry routine. While it
    // is set, no filter can attach above the volume.
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(TestFsState.Lock);
        TestFsState.Volumes.push_back(volume);
    }
    // Called with the volume already mounted but the mount request not yet completed, and outside
    // the lock, so the hook may use functions that take it.
    if (TestFsState.DuringMount) TestFsState.DuringMount(volume);
    return Finish(Irp, STATUS_SUCCESS);
}

NTSTATUS TestFsDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    {
        // The scope ends before the request is handled, as MountOnDisk takes the same lock and a
        // std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> guard(TestFsState.Lock);
        // The top 8 bits of the field hold the create disposition, so 0x01000020 is recorded as
        // 0x20. For other major functions the union holds other parameters, hence 0.
        ULONG options = stack->MajorFunction == IRP_MJ_CREATE ? stack->Parameters.Create.Options & 0xFFFFFF : 0;
        TestFsState.Requests.push_back({Device, stack->MajorFunction, stack->MinorFunction, options});
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return Finish(Irp, STATUS_SUCCESS, FILE_OPENED);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Finish(Irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
        if (stack->MinorFunction == IRP_MN_MOUNT_VOLUME) return MountOnDisk(Device, Irp);
        if (stack->MinorFunction == IRP_MN_LOAD_FILE_SYSTEM) return Finish(Irp, TestFsState.LoadStatus);
        return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return Finish(Irp, STATUS_SUCCESS);
    }
}

NTSTATUS TestFsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = TestFsDispatch;
    // A driver without an unload routine cannot be stopped, and TearDown stops this one. The
    // routine has nothing to do, since the fixture deletes the devices beforehand.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the IRP still belongs to SendToStack, which reads its status
    // and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sent as the I/O manager sends its own requests: to the top of the stack, waited for.
NTSTATUS SendToStack(PDEVICE_OBJECT Device, UCHAR MajorFunction, UCHAR MinorFunction, PVPB Vpb) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(Device);
    // The top device's stack size counts a location for each driver below it as well, so every
    // filter can pass the request down.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->MinorFunction = MinorFunction;
    stack->Parameters.MountVolume.Vpb = Vpb;
    stack->Parameters.MountVolume.DeviceObject = Vpb ? Vpb->RealDevice : NULL;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The routine is asked for on success, error and cancel alike. If one were left out, the wait
    // below would never end for that outcome.
    IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // Waits even if the call has already returned a final status: the event and the IRP must
    // outlive the completion routine, and the result is read from the IRP.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// A volume device shares its disk's parameter block, which is the disk's to free.
VOID DeleteVolume(PDEVICE_OBJECT Volume) {
    // Both directions of the link are cut before the device goes, so the disk's block keeps no
    // pointer to a deleted volume and IoDeleteDevice finds no block to free.
    if (Volume->Vpb) Volume->Vpb->DeviceObject = NULL;
    Volume->Vpb = NULL;
    IoDeleteDevice(Volume);
}

}  // namespace

void FilterTest::SetUp() {
    StorageTest::SetUp();
    {
        // The state is global and outlives a fixture, so what the previous test left is cleared
        // before the driver can receive a request.
        std::lock_guard<std::mutex> guard(TestFsState.Lock);
        TestFsState.Requests.clear();
        TestFsState.Volumes.clear();
        TestFsState.MountStatus = STATUS_SUCCESS;
        TestFsState.LoadStatus = STATUS_SUCCESS;
        TestFsState.DuringMount = nullptr;
    }
    SetRegistryDword(ServicesPath + TestFsServiceName, u"Type", 2);  // a file system driver
    ASSERT_EQ(MachineStartLinkedDriver(TestFsServiceName, TestFsDriverEntry, &fsDriver_), STATUS_SUCCESS);
}

void FilterTest::TearDown() {
    // With no machine running there is no system thread to run on and no device left to delete, so
    // only the base TearDown follows.
    if (MachineIsBooted()) {
        serving_.reset();
        // Comes before the devices are deleted, while the stacks the filters stand in still exist.
        RemoveFilterSupport();
        RunAsSystemThread([&] {
            for (PDEVICE_OBJECT control : controls_) {
                IoUnregisterFileSystem(control);
                IoDeleteDevice(control);
            }
            for (PDEVICE_OBJECT volume : TestFsState.Volumes) DeleteVolume(volume);
            // These volumes came from CreateMountedVolume and the ones above from the driver's own
            // mounts. No device is in both lists.
            for (PDEVICE_OBJECT volume : volumes_) DeleteVolume(volume);
        });
        // Stopped only after its devices are gone, since a driver that still has device objects is
        // not unloaded.
        if (fsDriver_) {
            EXPECT_EQ(MachineStopService(TestFsServiceName), STATUS_SUCCESS);
        }
    }
    StorageTest::TearDown();
}

PDEVICE_OBJECT FilterTest::RegisterFileSystem(DEVICE_TYPE Type, PCWSTR Name, ULONG Flags, ULONG Characteristics,
                                              PDRIVER_OBJECT Driver) {
    PDEVICE_OBJECT control = nullptr;
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        if (Name) RtlInitUnicodeString(&name, Name);
        // ASSERT_EQ returns from the lambda only. The null control tested below is what tells the
        // outer function that creation failed.
        ASSERT_EQ(IoCreateDevice(Driver ? Driver : fsDriver_, 0, Name ? &name : NULL, Type, Characteristics, FALSE,
                                 &control),
                  STATUS_SUCCESS);
        control->Flags |= Flags;
        control->Flags &= ~DO_DEVICE_INITIALIZING;
        IoRegisterFileSystem(control);
    });
    if (control) controls_.push_back(control);
    return control;
}

VOID FilterTest::UnregisterFileSystem(PDEVICE_OBJECT ControlDevice) {
    // The device itself stays in controls_ and is deleted by TearDown.
    RunAsSystemThread([&] { IoUnregisterFileSystem(ControlDevice); });
}

NTSTATUS FilterTest::MountVolume(PDEVICE_OBJECT ControlDevice, PDEVICE_OBJECT Disk) {
    NTSTATUS status = STATUS_PENDING;
    // The request goes straight to the control device's stack with the disk's parameter block,
    // without the I/O manager's search through the registered file systems. Filters attached to
    // the control device see it first.
    RunAsSystemThread([&] { status = SendToStack(ControlDevice, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, Disk->Vpb); });
    return status;
}

NTSTATUS FilterTest::SendFileSystemControl(PDEVICE_OBJECT Device, UCHAR MinorFunction) {
    NTSTATUS status = STATUS_PENDING;
    RunAsSystemThread([&] { status = SendToStack(Device, IRP_MJ_FILE_SYSTEM_CONTROL, MinorFunction, NULL); });
    return status;
}

// Makes the result of a mount without any mount request, so neither the test driver nor a filter
// sees one pass. The links and flags are those MountOnDisk sets, and TearDown deletes the volume.
PDEVICE_OBJECT FilterTest::CreateMountedVolume(PDRIVER_OBJECT Driver, PCWSTR Name, PDEVICE_OBJECT Disk) {
    PDEVICE_OBJECT volume = nullptr;
    RunAsSystemThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        ASSERT_EQ(IoCreateDevice(Driver, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume), STATUS_SUCCESS);
        volume->Vpb = Disk->Vpb;
        Disk->Vpb->DeviceObject = volume;
        Disk->Vpb->Flags |= VPB_MOUNTED;
        volume->Flags &= ~DO_DEVICE_INITIALIZING;
    });
    if (volume) volumes_.push_back(volume);
    return volume;
}

VOID FilterTest::StartWithServingThread(ULONG MountFlags) {
    storage_ = CreateStorage(1);
    MountStorage(&storage_, MountBlock(u"NTFS", MountFlags));
    // The thread runs in the process that serves the mounted storage, so the storage must be
    // mounted first.
    serving_ = std::make_unique<SERVING_THREAD>(storage_.Server, storage_.ChannelHandle);
    ASSERT_EQ(serving_->AttachStatus(), STATUS_SUCCESS);
}

NTSTATUS FilterTest::Open(PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    HANDLE file;
    NTSTATUS status = ZwCreateFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                                   FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    // Only the status matters to the caller, so the handle is closed at once. An open that reaches
    // the test driver is therefore followed by cleanup and close among its recorded requests.
    if (NT_SUCCESS(status)) ZwClose(file);
    return status;
}

std::vector<TEST_FS_REQUEST> FilterTest::TakeRequests() {
    std::lock_guard<std::mutex> guard(TestFsState.Lock);
    std::vector<TEST_FS_REQUEST> requests;
    // Swapping under the lock empties the record in the same step, so each call gives only the
    // requests since the last one.
    requests.swap(TestFsState.Requests);
    return requests;
}

std::vector<PDEVICE_OBJECT> FilterTest::OwnFilters(PDEVICE_OBJECT Device) {
    std::vector<PDEVICE_OBJECT> filters;
    // Walks from the top of the stack downwards, so the filters come out highest first. Each of
    // the two calls returns a referenced device, which the loop body releases once per step.
    for (PDEVICE_OBJECT device = IoGetAttachedDeviceReference(Device); device;
         device = IoGetLowerDeviceObject(device)) {
        ObDereferenceObject(device);  // the device stays: the test holds its stack still
        if (device == Device) break;
        // The driver is compared first, because the extension of another driver's device has a
        // layout of its own and its node type must not be read.
        if (device->DriverObject == FsData.DriverObject &&
            NodeType(device->DeviceExtension) == VEXO_NTC_FILTER_DEVICE_EXTENSION)
            filters.push_back(device);
    }
    return filters;
}
