// Driver and device objects: what the loader makes, what DriverEntry and unload may leave,
// device creation and deletion, device stacks, file system registration, symbolic links.
#include "iotest.h"

namespace {

// Kept outside the driver's entry routine because the test must delete the device after that
// routine has failed.
PDEVICE_OBJECT LeakyDevice;

// Creates a named device and then fails without deleting it, the state that the leftover report is
// tested with.
NTSTATUS LeakyDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name = IoTestString(u"\\Device\\Leaky");
    IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &LeakyDevice);
    return STATUS_UNSUCCESSFUL;
}

// Holds a copy, since the string passed to DriverEntry need not outlive the call.
std::u16string RegistryPathSeen;

// Records the path and clears the read entry, so the test can see what the table holds for a major
// function the driver does not serve.
NTSTATUS RecordingDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    RegistryPathSeen.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    DriverObject->MajorFunction[IRP_MJ_READ] = NULL;  // left unserved
    return STATUS_SUCCESS;
}

// Length is in bytes and the buffer need not be terminated, so the size is given explicitly.
std::u16string Text(const UNICODE_STRING& String) {
    return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
}

// Whether the name leads to an object of the type (a link itself: no type).
BOOLEAN NameExists(PCWSTR Name, POBJECT_TYPE Type = NULL) {
    UNICODE_STRING name = IoTestString(Name);
    PVOID object;
    // Without OBJ_OPENLINK the lookup would follow a symbolic link to its target, and the link
    // itself could not be checked.
    ULONG attributes = OBJ_CASE_INSENSITIVE | (Type ? 0 : OBJ_OPENLINK);
    // Every failure answers FALSE, an object of another type included. On success the reference is
    // dropped at once, so asking does not keep the object alive.
    if (!NT_SUCCESS(ObReferenceObjectByName(&name, attributes, NULL, 0, Type, KernelMode, NULL, &object))) return FALSE;
    ObDereferenceObject(object);
    return TRUE;
}

}  // namespace

TEST_F(IoTest, TheLoaderNamesTheDriverAndItsDevicesAreReadyAfterDriverEntry) {
    EXPECT_EQ(Text(driver_->DriverName), u"\\Driver\\iotest");
    EXPECT_EQ(Text(driver_->DriverExtension->ServiceKeyName), u"iotest");
    EXPECT_EQ(IoTestNamedDevice->DriverObject, driver_);
    EXPECT_EQ(IoTestNamedDevice->StackSize, 1);
    // Devices made during DriverEntry have this flag cleared for them once it returns; one created
    // later keeps it, as the device creation test checks.
    EXPECT_FALSE(IoTestNamedDevice->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(IoTestNamedDevice->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_FALSE(IoTestUnnamedDevice->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_EQ(IoTestUnnamedDevice->DeviceExtension, nullptr);
    EXPECT_TRUE(NameExists(u"\\Device\\IoTest", IoDeviceObjectType));
    EXPECT_TRUE(NameExists(u"\\Driver\\iotest", IoDriverObjectType));
    // Both devices are on the driver's list, the latest first.
    EXPECT_EQ(driver_->DeviceObject, IoTestUnnamedDevice);
    EXPECT_EQ(IoTestUnnamedDevice->NextDevice, IoTestNamedDevice);
}

TEST_F(IoTest, DriverEntryGetsTheServiceKeyAndUnservedMajorsAnswerInvalidRequest) {
    UNICODE_STRING service = IoTestString(u"recorder");
    PDRIVER_OBJECT driver = NULL;
    RunAsSystemThread(
        [&] { ASSERT_EQ(IopCreateDriver(&service, RecordingDriverEntry, NULL, 2, NULL, &driver), STATUS_SUCCESS); });
    EXPECT_EQ(RegistryPathSeen, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\recorder");
    EXPECT_EQ(Text(driver->DriverName), u"\\FileSystem\\recorder");
    // The dispatch routine is called directly, not through IoCallDriver, so the step to the first
    // stack location must be made by hand.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // The entry set to NULL by RecordingDriverEntry is callable again and refuses the request
    // without needing a device.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ](NULL, irp), STATUS_INVALID_DEVICE_REQUEST);
    // Without an unload routine the driver stays.
    EXPECT_EQ(IopUnloadDriver(driver), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(NameExists(u"\\FileSystem\\recorder", IoDriverObjectType));
    // An empty routine is enough: having one is what separates the refusal above from the success
    // below. After that unload the driver pointer must not be used.
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    EXPECT_EQ(IopUnloadDriver(driver), STATUS_SUCCESS);
    EXPECT_FALSE(NameExists(u"\\FileSystem\\recorder", IoDriverObjectType));
}

TEST_F(IoTest, AFailedDriverEntryIsUndoneAndTheDeviceItLeftIsReported) {
    // The caller gets DriverEntry's own status, and the driver's name is gone although its device
    // is still there.
    EXPECT_EQ(MachineStartLinkedDriver(u"leaky", LeakyDriverEntry, NULL), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(NameExists(u"\\Driver\\leaky", IoDriverObjectType));
    std::vector<std::string> findings = IopTakeVerifierFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "leftover device \\Device\\Leaky of driver \\Driver\\leaky");
    IoDeleteDevice(LeakyDevice);  // so that the machine shuts down clean
}

TEST_F(IoTest, AnUnloadThatLeavesADeviceIsReported) {
    // An unload that does nothing replaces the driver's own, so both devices and the symbolic link
    // are left behind.
    driver_->DriverUnload = [](PDRIVER_OBJECT) {};
    ASSERT_EQ(MachineStopService(u"iotest"), STATUS_SUCCESS);
    std::vector<std::string> findings = IopTakeVerifierFindings();
    // The findings follow the driver's device list, latest first, so the unnamed device comes
    // before the named one.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0], "leftover device (unnamed) of driver \\Driver\\iotest");
    EXPECT_EQ(findings[1], "leftover device \\Device\\IoTest of driver \\Driver\\iotest");
    // With the service stopped, the test itself has to remove what the empty unload left.
    UNICODE_STRING link = IoTestString(u"\\DosDevices\\IoTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(IoTestNamedDevice);
    IoDeleteDevice(IoTestUnnamedDevice);
}

TEST_F(IoTest, DeviceCreationNamesZeroesCollidesAndCanBeMadeToFail) {
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTest2");
    PDEVICE_OBJECT device;
    // Each argument is checked below: the 100-byte extension, the name, the characteristics, and
    // TRUE for exclusive, which becomes DO_EXCLUSIVE.
    ASSERT_EQ(IoCreateDevice(driver_, 100, &name, FILE_DEVICE_DISK, FILE_REMOVABLE_MEDIA, TRUE, &device),
              STATUS_SUCCESS);
    EXPECT_TRUE(device->Flags & DO_EXCLUSIVE);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);  // created outside DriverEntry
    EXPECT_EQ(device->Characteristics, (ULONG)FILE_REMOVABLE_MEDIA);
    ASSERT_NE(device->Vpb, nullptr);  // storage devices get a volume parameter block
    EXPECT_EQ(device->Vpb->RealDevice, device);
    // Built with an explicit length, because a string of zero bytes would otherwise end at the
    // first; the comparison covers all 100 bytes.
    std::string zeros(100, '\0');
    EXPECT_EQ(std::string((char*)device->DeviceExtension, 100), zeros);

    PDEVICE_OBJECT second = NULL;
    // The first device still holds the name. The output pointer, set to NULL beforehand, must stay
    // NULL after the failure.
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);

    // Makes the next IoCreateDevice fail with this status. The name must not exist afterwards, so
    // a failed creation leaves nothing behind.
    PlatFaultInject("IoCreateDevice", 1, STATUS_INSUFFICIENT_RESOURCES);
    UNICODE_STRING other = IoTestString(u"\\Device\\IoTest3");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &other, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(NameExists(u"\\Device\\IoTest3", IoDeviceObjectType));

    IoDeleteDevice(device);
    EXPECT_FALSE(NameExists(u"\\Device\\IoTest2", IoDeviceObjectType));
    // With the new device gone, the head of the driver's list is again the one it had at the
    // start.
    EXPECT_EQ(driver_->DeviceObject, IoTestUnnamedDevice);
}

TEST_F(IoTest, AutogeneratedNamesAreNumberedUnderDevice) {
    PDEVICE_OBJECT first, second;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(
        IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &second),
        STATUS_SUCCESS);
    // The caller passed no name, yet the device counts as named.
    EXPECT_TRUE(first->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_TRUE(NameExists(u"\\Device\\00000001", IoDeviceObjectType));
    EXPECT_TRUE(NameExists(u"\\Device\\00000002", IoDeviceObjectType));
    IoDeleteDevice(first);
    IoDeleteDevice(second);
}

TEST_F(IoTest, AttachedDevicesFormAStackThatRequestsEnterAtTheTop) {
    PDEVICE_OBJECT filter, top, lower = NULL;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &top), STATUS_SUCCESS);
    // Returns the device attached to, here the named device itself because nothing is above it
    // yet.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, IoTestNamedDevice), IoTestNamedDevice);
    EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(top, IoTestNamedDevice, &lower), STATUS_SUCCESS);
    EXPECT_EQ(lower, filter);  // attaching to a stack attaches to its top
    // Each attached device needs one stack location more than the one below it: 1 for the named
    // device, 2 for filter, 3 for top.
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(IoTestNamedDevice), top);
    // Unlike IoGetAttachedDevice, this variant takes a reference, which the caller must drop.
    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(IoTestNamedDevice);
    EXPECT_EQ(referenced, top);
    ObDereferenceObject(referenced);

    // An open of the named device goes to the top of its stack; the file names the device.
    IoTestState.Handler = [](PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        // Succeeds only for a create that arrives at the top of the stack, so an open sent to a
        // lower device would fail the assertion below. The status is kept in a local because the
        // request may be gone once it is completed.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        NTSTATUS status =
            stack->MajorFunction == IRP_MJ_CREATE && DeviceObject == IoGetAttachedDevice(IoTestNamedDevice)
                ? STATUS_SUCCESS
                : STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    };
    // Sends creates through the device control routine so that they reach the handler above. The
    // devices in the stack share this driver, so one table serves them.
    driver_->MajorFunction[IRP_MJ_CREATE] = driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    UNICODE_STRING name = IoTestString(u"\\Device\\IoTest");
    PFILE_OBJECT file;
    PDEVICE_OBJECT related;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &related), STATUS_SUCCESS);
    EXPECT_EQ(related, top);
    EXPECT_EQ(file->DeviceObject, IoTestNamedDevice);
    // Only the file object was referenced for the caller, so related is not dereferenced.
    ObDereferenceObject(file);

    // IoDetachDevice takes the lower device of a pair: this call removes top from filter, the next
    // removes filter from the named device. Both are detached before they are deleted.
    IoDetachDevice(filter);
    IoDetachDevice(IoTestNamedDevice);
    EXPECT_EQ(IoGetAttachedDevice(IoTestNamedDevice), IoTestNamedDevice);
    IoDeleteDevice(filter);
    IoDeleteDevice(top);
}

namespace {

PDEVICE_OBJECT DetachedSource = NULL;
PDEVICE_OBJECT DetachedTarget = NULL;

// Does what a filter must when told: detaches from the device below and deletes its own. The test
// therefore must not delete the filter again.
VOID RecordDetach(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    DetachedSource = SourceDevice;
    DetachedTarget = TargetDevice;
    IoDetachDevice(TargetDevice);
    IoDeleteDevice(SourceDevice);
}

}  // namespace

// A file system filter still above a device being deleted hears of it through its fast I/O
// detach routine and leaves; a device with nothing above it tells no one.
TEST_F(IoTest, AFilterAboveADeletedDeviceIsToldThroughItsFastIoDetach) {
    // The table lives on the test's stack, so the driver's pointer to it is cleared before the
    // test returns.
    FAST_IO_DISPATCH table = {};
    table.SizeOfFastIoDispatch = sizeof(table);
    table.FastIoDetachDevice = RecordDetach;
    driver_->FastIoDispatch = &table;
    PDEVICE_OBJECT volume, filter;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &filter), STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, volume), volume);
    // RecordDetach has run by the time this returns and has deleted filter, so the checks below
    // compare pointer values only.
    IoDeleteDevice(volume);
    EXPECT_EQ(DetachedSource, filter);
    EXPECT_EQ(DetachedTarget, volume);
    // Cleared so that a NULL after the next deletion proves the routine was not called.
    DetachedSource = DetachedTarget = NULL;
    PDEVICE_OBJECT alone;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &alone), STATUS_SUCCESS);
    IoDeleteDevice(alone);
    EXPECT_EQ(DetachedSource, nullptr);
    driver_->FastIoDispatch = NULL;
}

TEST_F(IoTest, NoDeviceAttachesToADeviceBeingDeleted) {
    PDEVICE_OBJECT target, filter, lower = NULL;
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &target), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter), STATUS_SUCCESS);
    // Keeps the object's memory valid past IoDeleteDevice, so the attach calls meet a device
    // marked as being deleted and not freed memory.
    ObReferenceObject(target);
    IoDeleteDevice(target);
    EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(filter, target, &lower), STATUS_NO_SUCH_DEVICE);
    // The same refusal in the older form, which has no status to return and answers NULL.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, target), nullptr);
    ObDereferenceObject(target);
    IoDeleteDevice(filter);
}

TEST_F(IoTest, RegisteredFileSystemsAreKnownUntilUnregistered) {
    EXPECT_FALSE(IopIsFileSystemRegistered(IoTestNamedDevice));
    IoRegisterFileSystem(IoTestNamedDevice);
    // A second registration shows that unregistering one file system leaves the other known.
    IoRegisterFileSystem(IoTestUnnamedDevice);
    EXPECT_TRUE(IopIsFileSystemRegistered(IoTestNamedDevice));
    IoUnregisterFileSystem(IoTestNamedDevice);
    EXPECT_FALSE(IopIsFileSystemRegistered(IoTestNamedDevice));
    EXPECT_TRUE(IopIsFileSystemRegistered(IoTestUnnamedDevice));
    IoUnregisterFileSystem(IoTestUnnamedDevice);
}

TEST_F(IoTest, SymbolicLinksLeadToTheDeviceUntilDeleted) {
    UNICODE_STRING link = IoTestString(u"\\DosDevices\\IoTestAlias");
    UNICODE_STRING target = IoTestString(u"\\Device\\IoTest");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // The name is taken even though the target is the same.
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    RunAsUser([] {
        HANDLE handle;
        ASSERT_EQ(IoTestOpen(u"\\??\\IoTestAlias", FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
        NtClose(handle);
    });
    // The driver counted one create, so the open through the alias reached the device.
    EXPECT_EQ(IoTestState.Creates, 1);
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_FALSE(NameExists(u"\\GLOBAL??\\IoTestAlias"));
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A driver that stays loaded keeps its registrations to the end, and the machine goes off
// with them; one that unloads with a device still registered is reported.
TEST_F(IoTest, FileSystemRegistrationsGoWithTheMachineUnlessLeftByAnUnload) {
    IoRegisterFileSystem(IoTestNamedDevice);
    // Without an unload routine the driver cannot be unloaded, so it is still loaded, with its
    // registration, when the machine goes off.
    driver_->DriverUnload = NULL;
    Shutdown();
    EXPECT_EQ(MachineDebugOutput().find("pool held at shutdown"), std::string::npos) << MachineDebugOutput();

    Boot();
    // The driver object from before the shutdown is gone, so driver_ must be set again by a fresh
    // start.
    ASSERT_EQ(MachineStartLinkedDriver(u"iotest", IoTestDriverEntry, &driver_), STATUS_SUCCESS);
    IoRegisterFileSystem(IoTestUnnamedDevice);
    // Stopping the services unloads the driver while its device is still registered; the shutdown
    // that follows returns the finding.
    MachineStopServices();
    std::vector<std::string> findings = MachineShutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "file system left registered: device (unnamed) of driver \\Driver\\iotest");
}
