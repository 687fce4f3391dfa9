#include "bus_test.h"

#include <platform/pnp.h>
#include <platform/verifier.h>

// Shared by the slots, the tests and the recording file system. Only Mounts and Unmounts are
// atomic; the other fields are plain, so a test sets them before it sends the requests that read
// them.
TEST_CORE TestCore;

namespace {

NTSTATUS RouteToLibrary(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return StorLibDispatch(DeviceObject, Irp); }

// The context has a pool tag of its own, so ExpectNothingBehind can count storage contexts apart
// from the library's memory.
NTSTATUS TestCreateContext(PDEVICE_OBJECT StorageDevice, ULONG StorageId, ULONG_PTR CoreFlag, ULONG_PTR CreationData,
                           ULONG_PTR CreationDataLength, PVOID* Context) {
    *Context = NULL;
    // The refusal comes before the allocation, so a refused creation has no context to free.
    if (TestCore.RefuseWith != STATUS_SUCCESS) return TestCore.RefuseWith;
    *Context = ExAllocatePoolWithTag(NonPagedPool, 16, TEST_CORE::Tag);
    return *Context != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID TestFreeContext(PDEVICE_OBJECT StorageDevice, PVOID Context) {
    // The hook runs while the context is still allocated. A test can block here to hold a
    // storage's deletion halfway.
    if (TestCore.OnFreeContext) TestCore.OnFreeContext();
    ExFreePoolWithTag(Context, TEST_CORE::Tag);
}

// OutputLength carries the room in the buffer on entry and the bytes written on return. A refusal
// or a buffer under 4 bytes returns before Mounts goes up, so the counter holds successful mounts
// only.
NTSTATUS TestMountMedia(PDEVICE_OBJECT StorageDevice, PVOID Context, ULONG_PTR Unused, PVOID MountBlock,
                        ULONG MountBlockLength, PVOID Output, PUSHORT OutputLength) {
    if (TestCore.RefuseMountWith != STATUS_SUCCESS) return TestCore.RefuseMountWith;
    if (*OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    *(PULONG)Output = TEST_CORE::MountAnswer;
    *OutputLength = sizeof(ULONG);
    TestCore.Mounts++;
    return STATUS_SUCCESS;
}

VOID TestUnmountMedia(PDEVICE_OBJECT StorageDevice, PVOID Context) { TestCore.Unmounts++; }

NTSTATUS TestGetSize(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG SizeInSectors) {
    *SizeInSectors = TestCore.VolumeSectors;
    return STATUS_SUCCESS;
}

NTSTATUS TestReadSectors(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                         PVOID Buffer) {
    // Each sector is filled with the low byte of its number, so a read of 4 sectors from sector
    // 254 gives sectors of 0xFE, 0xFF, 0x00 and 0x01. A test can tell from the bytes which sector
    // was read.
    for (ULONG i = 0; i < SectorCount; i++) {
        RtlFillMemory((PUCHAR)Buffer + i * StorageDevice->SectorSize, StorageDevice->SectorSize,
                      (UCHAR)(*FirstSector + i));
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestWriteSectors(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                          PVOID Buffer) {
    TestCore.WrittenFirst = *FirstSector;
    TestCore.WrittenCount = SectorCount;
    // Copies the data, since the buffer belongs to the request; 3 sectors of 512 bytes leave 1536
    // bytes in Written.
    TestCore.Written.assign((PUCHAR)Buffer, (PUCHAR)Buffer + SectorCount * StorageDevice->SectorSize);
    return STATUS_SUCCESS;
}

NTSTATUS TestVerifySectors(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount) {
    TestCore.VerifiedFirst = *FirstSector;
    TestCore.VerifiedCount = SectorCount;
    return STATUS_SUCCESS;
}

NTSTATUS SignalDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the IRP stays with SendSystemRequest, which still reads its
    // status and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS SendSystemRequest(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor, const IO_STACK_LOCATION* Parameters,
                           ULONG_PTR* Information) {
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values run the routine on success, error and cancellation alike. Were one of
    // them missing, such a completion would not set the event and the wait below would not end.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Copies only the parameters union; the rest of the caller's stack location is not used.
    if (Parameters != NULL) stack->Parameters = Parameters->Parameters;
    stack->MajorFunction = Major;
    stack->MinorFunction = Minor;
    // The returned status is ignored because it may be STATUS_PENDING. The final one is read from
    // the IRP after the wait, which also keeps the event on this stack alive until it is
    // signalled.
    IoCallDriver(Device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    if (Information != NULL) *Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

void BusDeviceTest::SetUp() {
    StorLibTest::SetUp();
    FsStorLibBusGuid = BusGuid;
    TestCore.Reset();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    // The slots are filled before the bus device exists, so no storage can be created while one of
    // them is unset.
    StorLibData.Callbacks.CreateContext = TestCreateContext;
    StorLibData.Callbacks.FreeContext = TestFreeContext;
    StorLibData.Callbacks.MountMedia = TestMountMedia;
    StorLibData.Callbacks.UnmountMedia = TestUnmountMedia;
    StorLibData.Callbacks.GetSize = TestGetSize;
    StorLibData.Callbacks.ReadSectors = TestReadSectors;
    StorLibData.Callbacks.WriteSectors = TestWriteSectors;
    StorLibData.Callbacks.VerifySectors = TestVerifySectors;
    // IRP_MJ_MAXIMUM_FUNCTION is itself a valid index, hence the inclusive bound.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) driver_->MajorFunction[major] = RouteToLibrary;
    NTSTATUS status;
    RunAsSystemThread([&] { status = StorLibCreateBusFdo(NULL); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Taken once the bus device exists, so the pool it holds is part of the baseline and not
    // counted as left behind.
    poolAtStart_ = PlatPoolOutstandingBytes(STORLIB_POOL_TAG);
}

void BusDeviceTest::TearDown() {
    // Drops OnFreeContext first: the hook may refer to locals of a test that has ended, and the
    // base teardown could still free a context.
    TestCore.Reset();
    StorLibTest::TearDown();
}

HANDLE BusDeviceTest::OpenBus() {
    UserBuffer<WCHAR> path = UserString(u"\\??\\" + BusGuidText);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    HANDLE file = NULL;
    // FILE_SYNCHRONOUS_IO_NONALERT, which needs SYNCHRONIZE, makes requests on this handle finish
    // before the call returns. Control depends on that, as it passes no event and does not wait.
    EXPECT_EQ(NtCreateFile(&file, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, (ULONG_PTR)FILE_OPENED);
    return file;
}

IOCTL_RESULT BusDeviceTest::Control(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output,
                                    ULONG OutputLength) {
    IO_STATUS_BLOCK iosb = {};
    NTSTATUS status =
        NtDeviceIoControlFile(Handle, NULL, NULL, NULL, &iosb, Code, (PVOID)Input, InputLength, Output, OutputLength);
    // NT_ERROR covers only the error severity, so a warning such as STATUS_BUFFER_OVERFLOW keeps
    // its byte count while a refusal reports 0.
    return {status, NT_ERROR(status) ? 0 : iosb.Information};
}

// The handle is opened, used and closed inside the program, whose process it belongs to. A fatal
// assertion in Body returns from Body alone, so the handle is still closed.
void BusDeviceTest::WithBusHandle(std::function<void(HANDLE)> Body, const PLAT_PROCESS_OPTIONS& Options) {
    RunAsProgram(Options, [&] {
        HANDLE bus = OpenBus();
        Body(bus);
        NtClose(bus);
    });
}

// Request and id travel in user buffers. The id is copied back whatever the status, so *Id reads
// 0xFFFFFFFF when the bus wrote none.
IOCTL_RESULT BusDeviceTest::CreateStorage(HANDLE Bus, const StorLibCreateStorageRequest& Request, StorageId* Id) {
    UserBuffer<StorLibCreateStorageRequest> request(&Request, 1);
    UserBuffer<StorageId> id;
    *id = 0xFFFFFFFF;
    IOCTL_RESULT result = Control(Bus, IOCTL_STORLIB_CREATE_STORAGE, request, sizeof(Request), id, sizeof(*Id));
    *Id = *id;
    return result;
}

NTSTATUS BusDeviceTest::DestroyStorage(HANDLE Bus, StorageId Id) {
    return Control(Bus, IOCTL_STORLIB_DESTROY_STORAGE, &Id, sizeof(Id), NULL, 0).Status;
}

// The bus answers the handle as 4 bytes, widened here to a HANDLE. *Storage is written on a
// refusal too, so only the status tells whether it can be used.
NTSTATUS BusDeviceTest::OpenStorage(HANDLE Bus, StorageId Id, HANDLE* Storage, ACCESS_MASK Access) {
    UserBuffer<UCHAR> request = OpenRequest(Access, GlobalLinkName(Id));
    UserBuffer<ULONG> handle;
    NTSTATUS status =
        Control(Bus, IOCTL_STORLIB_OPEN_DEVICE, request, request.Bytes(), handle, sizeof(ULONG)).Status;
    *Storage = (HANDLE)(ULONG_PTR)*handle;
    return status;
}

NTSTATUS BusDeviceTest::OpenDisk(StorageId Id, HANDLE* Disk) {
    UserBuffer<WCHAR> path = UserString(GlobalLinkName(Id));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    // Unlike OpenBus, this hands the status back unchecked, so a test can expect the open to be
    // refused.
    return NtCreateFile(Disk, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
}

void BusDeviceTest::WithStorage(const StorLibCreateStorageRequest& Request, BOOLEAN Mounted,
                                std::function<void(StorageId Id, PDEVICE_OBJECT Device)> Body) {
    WithBusHandle([&](HANDLE bus) {
        StorageId id;
        ASSERT_EQ(CreateStorage(bus, Request, &id).Status, STATUS_SUCCESS);
        // The lookup returns a referenced device, which keeps the pointer valid for Body; the
        // reference is given back below, before the storage is destroyed.
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
        HANDLE storage;
        ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
        // Room for two ULONGs: the second receives the handle that holds the mount.
        ULONG answer[2] = {};
        if (Mounted) {
            ASSERT_EQ(Control(storage, IOCTL_STORLIB_MOUNT_MEDIA, NULL, 0, answer, sizeof(answer)).Status,
                      STATUS_SUCCESS);
        }
        Body(id, device);
        if (Mounted) NtClose((HANDLE)(ULONG_PTR)answer[1]);  // undoes the mount
        NtClose(storage);
        ObDereferenceObject(device);
        EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

void BusDeviceTest::ExpectNothingBehind() {
    PlatPnpWaitForEnumeration();  // a removal's relations answer goes once its enumeration ends
    EXPECT_EQ(Bus()->StorageCount, 0u);
    EXPECT_TRUE(IsListEmpty(&Bus()->StorageList));
    EXPECT_EQ(Bus()->OperationsInProgress, 0u);
    // The map has one bit per device number, 32 to a word. Number 255 is bit 31 of word 7 (7 * 32
    // + 31), which gives the 0x80000000 expected below, and it stays set with no storage present.
    for (ULONG word = 0; word < 7; word++) EXPECT_EQ(Bus()->DeviceNumberMap[word], 0u) << word;
    EXPECT_EQ(Bus()->DeviceNumberMap[7], 0x80000000u) << "only number 255";
    EXPECT_EQ(PlatPoolOutstandingBytes(TEST_CORE::Tag), 0u) << "a storage context";
    // Compared with the baseline and not with zero, as the bus device itself still holds pool.
    EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), poolAtStart_);
}

StorLibCreateStorageRequest DiskRequest() {
    StorLibCreateStorageRequest request = {};
    request.DeviceType = FILE_DEVICE_DISK;
    request.SectorSize = 512;
    return request;
}

// Lays out the header, then the name without a terminator, then Extra bytes. The header's length
// covers the name only, in bytes, so an Extra of 2 makes an input longer than the header accounts
// for.
UserBuffer<UCHAR> OpenRequest(ACCESS_MASK Access, const std::u16string& Name, ULONG Extra) {
    UserBuffer<UCHAR> bytes(sizeof(StorLibOpenDeviceRequest) + Name.size() * sizeof(char16_t) + Extra);
    StorLibOpenDeviceRequest header = {Access, (USHORT)(Name.size() * sizeof(char16_t))};
    memcpy(bytes, &header, sizeof(header));
    memcpy(bytes + sizeof(header), Name.data(), Name.size() * sizeof(char16_t));
    return bytes;
}

std::u16string GlobalLinkName(StorageId Id) {
    std::string number = std::to_string(Id);
    // The digits are ASCII, so widening them one by one is enough: id 254 ends the name in "#254".
    return u"\\??\\" + BusGuidText + u"#" + std::u16string(number.begin(), number.end());
}

std::u16string StorageUniqueId(StorageId Id) {
    std::string number = std::to_string(Id);
    return BusGuidText + u"#0#" + std::u16string(number.begin(), number.end());
}

std::u16string LinkTarget(const std::u16string& Link) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Link.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE link;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return u"";
    WCHAR buffer[256];
    // The maximum length is in bytes, 512 for 256 characters. A longer target makes the query
    // fail, and the result is then empty.
    UNICODE_STRING target = {0, sizeof(buffer), buffer};
    NTSTATUS status = ZwQuerySymbolicLinkObject(link, &target, NULL);
    ZwClose(link);
    // The target is not necessarily terminated, so its length comes from the returned byte count.
    return NT_SUCCESS(status) ? std::u16string(target.Buffer, target.Length / sizeof(WCHAR)) : u"";
}

std::map<std::u16string, std::vector<UCHAR>> ValuesOf(HANDLE Key) {
    std::map<std::u16string, std::vector<UCHAR>> values;
    alignas(8) UCHAR buffer[1024];
    ULONG length;
    // The listing ends at the first status other than success, be it the end of the values or an
    // entry that does not fit in the 1024 bytes.
    for (ULONG index = 0;
         ZwEnumerateValueKey(Key, index, KeyValueFullInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS;
         index++) {
        auto value = (PKEY_VALUE_FULL_INFORMATION)buffer;
        std::u16string name(value->Name, value->NameLength / sizeof(WCHAR));
        // DataOffset counts from the start of the structure, not from the end of the name.
        values[name].assign(buffer + value->DataOffset, buffer + value->DataOffset + value->DataLength);
    }
    return values;
}

std::map<std::u16string, std::u16string> MountedDevicesValues() {
    std::map<std::u16string, std::u16string> values;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\System\\MountedDevices");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    // A missing key gives an empty map, which NoDriveLetterOf takes as nothing remembered.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return values;
    for (const auto& [value, data] : ValuesOf(key)) {
        // Values that hold no text are converted as well; the division drops an odd last byte.
        values[value] = std::u16string((const char16_t*)data.data(), data.size() / sizeof(char16_t));
    }
    ZwClose(key);
    return values;
}

std::vector<std::u16string> DriveLettersOf(StorageId Id) {
    std::vector<std::u16string> letters;
    std::u16string storageName = u"\\Device\\" + StorageUniqueId(Id);
    for (char16_t letter = u'A'; letter <= u'Z'; letter++) {
        std::u16string name = std::u16string(u"\\GLOBAL??\\") + letter + u":";
        // An unused letter gives an empty target, which cannot equal the storage's name.
        if (LinkTarget(name) == storageName) letters.push_back(std::u16string(1, letter) + u":");
    }
    return letters;
}

// Checks the live links first and then the registry, since a letter can be remembered for a
// storage after its link is gone.
BOOLEAN NoDriveLetterOf(StorageId Id) {
    if (!DriveLettersOf(Id).empty()) return FALSE;
    for (const auto& [name, data] : MountedDevicesValues()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind(u"\\DosDevices\\", 0) == 0 && data == StorageUniqueId(Id)) return FALSE;
    }
    return TRUE;
}

NTSTATUS CreateTestFileSystem(PDRIVER_OBJECT DriverObject, PDRIVER_DISPATCH Dispatch, PDEVICE_OBJECT* Device) {
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) DriverObject->MajorFunction[major] = Dispatch;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, Device);
    if (!NT_SUCCESS(status)) return status;
    (*Device)->Flags &= ~DO_DEVICE_INITIALIZING;
    // Mount requests can arrive from here on, so the device is already stored in *Device and its
    // initializing flag cleared. RecordingFsDispatch relies on this to recognise its control
    // device.
    IoRegisterFileSystem(*Device);
    return STATUS_SUCCESS;
}

VOID DeleteTestFileSystem(PDEVICE_OBJECT Device) {
    // Unregistering comes first, so that the I/O manager's list of file systems does not keep a
    // deleted device.
    IoUnregisterFileSystem(Device);
    IoDeleteDevice(Device);
}

RECORDING_FILE_SYSTEM RecordingFs;

namespace {

// Requests may arrive on several threads, hence the lock. The trailing number places the event
// against the core's unmount: "close 0" came before the first one, "close 1" after it.
VOID NoteSeen(const std::string& What) {
    std::lock_guard<std::mutex> guard(RecordingFs.Lock);
    RecordingFs.Seen.push_back(What + " " + std::to_string(TestCore.Unmounts.load()));
}

NTSTATUS RecordingFsMount(PIO_STACK_LOCATION Stack) {
    PVPB vpb = Stack->Parameters.MountVolume.Vpb;
    PDEVICE_OBJECT volume;
    NTSTATUS status = IoCreateDevice(RecordingFs.Device->DriverObject, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                                     &volume);
    if (!NT_SUCCESS(status)) return status;
    // One stack location more than the disk below, as for a device layered on it.
    volume->StackSize = (CCHAR)(vpb->RealDevice->StackSize + 1);
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    // Setting the VPB's device is what tells the I/O manager which volume was mounted.
    vpb->DeviceObject = volume;
    RecordingFs.Volume = volume;
    RecordingFs.MountedOn = vpb->RealDevice;
    return STATUS_SUCCESS;
}

NTSTATUS RecordingFsDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // One dispatch routine serves two devices. The control device accepts only the mount; what
    // else arrives is for the volume, where major functions not named below succeed without being
    // noted.
    if (DeviceObject == RecordingFs.Device) {
        status = stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_MOUNT_VOLUME
                     ? RecordingFsMount(stack)
                     : STATUS_INVALID_DEVICE_REQUEST;
    } else if (stack->MajorFunction == IRP_MJ_CREATE) {
        NoteSeen("open");
        information = FILE_OPENED;
    } else if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) {
        char text[32];
        // Only an input of exactly 4 bytes is read as a number; other lengths are noted as 0.
        ULONG input = stack->Parameters.FileSystemControl.InputBufferLength == sizeof(ULONG)
                          ? *(PULONG)Irp->AssociatedIrp.SystemBuffer
                          : 0;
        // The longest text is 25 characters (6 for "fsctl ", 8 hex digits, a space, 10 decimal
        // digits), so 32 bytes hold it with its terminator.
        snprintf(text, sizeof(text), "fsctl %X %u", stack->Parameters.FileSystemControl.FsControlCode, input);
        NoteSeen(text);
    } else if (stack->MajorFunction == IRP_MJ_CLOSE) {
        NoteSeen("close");
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the local copy, because the IRP may be gone once it is completed.
    return status;
}

// The volume it mounted goes with it: its storage is gone by then.
VOID RecordingFsUnload(PDRIVER_OBJECT DriverObject) {
    // The control device goes first, so no new mount can replace Volume while it is being deleted.
    DeleteTestFileSystem(RecordingFs.Device);
    if (RecordingFs.Volume != nullptr) IoDeleteDevice(RecordingFs.Volume);
    // Clears the shared state, so the driver's next start does not see the devices or notes of
    // this one.
    RecordingFs.Device = RecordingFs.Volume = RecordingFs.MountedOn = nullptr;
    RecordingFs.Seen.clear();
}

}  // namespace

NTSTATUS RecordingFsEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = CreateTestFileSystem(DriverObject, RecordingFsDispatch, &RecordingFs.Device);
    // The unload routine is set only when there is a registered device for it to remove.
    if (NT_SUCCESS(status)) DriverObject->DriverUnload = RecordingFsUnload;
    return status;
}
