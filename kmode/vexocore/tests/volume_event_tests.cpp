// Volume events on a storage of the bus reported to Plug and Play: a kernel
// watcher registered for target device changes on a file object of the disk's
// partition hears the events reported on the partition, which reach it through
// the disk's stack and the storage's device; among them the dismount of the
// volume when the serving process closes its channel.
#include <storlib.h>
#include <umcbfile.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "volmount_test.h"

namespace {

constexpr ULONG IoctlGetPhysicalDevice =
    0x2A2003; // the Plug and Play bus's own

struct HEARD_EVENTS {
  std::mutex Lock;
  std::vector<GUID> Events;
};

NTSTATUS HearVolumeEvent(PVOID NotificationStructure, PVOID Context) {
  auto notification = (PTARGET_DEVICE_CUSTOM_NOTIFICATION)NotificationStructure;
  auto heard = (HEARD_EVENTS *)Context;
  std::lock_guard<std::mutex> guard(heard->Lock);
  heard->Events.push_back(notification->Event);
  return STATUS_SUCCESS;
}

NTSTATUS KernelOpen(const std::u16string &Path, PHANDLE Handle) {
  std::u16string text = Path;
  UNICODE_STRING name = {(USHORT)(text.size() * sizeof(WCHAR)),
                         (USHORT)(text.size() * sizeof(WCHAR)), text.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(
      &attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  IO_STATUS_BLOCK iosb;
  return ZwCreateFile(Handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb,
                      NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                      FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
}

class VolumeEventTest : public VolumeMountTest {
protected:
  MACHINE_BOOT_OPTIONS BootOptions() const override {
    return {.ClockScale = 100, .StartServices = FALSE, .StartPnpBus = TRUE};
  }

  // The bus attached above the Plug and Play bus, as the driver attaches it.
  void SetUp() override {
    VolumeMountTest::SetUp();
    if (HasFatalFailure())
      return;
    RunAsSystemThread([&] {
      UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\vpnpbus0");
      PFILE_OBJECT file = NULL;
      PDEVICE_OBJECT bus = NULL;
      ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &bus),
                STATUS_SUCCESS);
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb = {};
      PDEVICE_OBJECT physical = NULL;
      PIRP irp = IoBuildDeviceIoControlRequest(
          IoctlGetPhysicalDevice, bus, NULL, 0, &physical, sizeof(physical),
          FALSE, &done, &iosb);
      if (IoCallDriver(bus, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
      ObDereferenceObject(file);
      ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
      EXPECT_EQ(StorLibAttachBusFdo(physical), STATUS_SUCCESS);
      ObDereferenceObject(physical);
    });
  }

  // The volume device the disk class driver made above the storage,
  // "\Device\HarddiskN\Partition1".
  std::u16string PartitionOf(const BUS_STORAGE &Storage) {
    std::u16string path;
    EXPECT_TRUE(Eventually([&] {
      PDEVICE_OBJECT disk = IoGetAttachedDeviceReference(Storage.Device);
      BOOLEAN attached = disk != Storage.Device;
      if (attached) {
        UCHAR buffer[512];
        ULONG length = 0;
        auto name = (POBJECT_NAME_INFORMATION)buffer;
        if (NT_SUCCESS(
                ObQueryNameString(disk, name, sizeof(buffer), &length))) {
          std::u16string whole(name->Name.Buffer,
                               name->Name.Length / sizeof(WCHAR));
          path = whole.substr(0, whole.rfind(u'\\')) + u"\\Partition1";
        }
      }
      ObDereferenceObject(disk);
      return (BOOLEAN)!path.empty();
    }));
    return path;
  }

  // Registered on an open of the partition of the kernel's own, closed again
  // before it returns.
  PVOID Watch(const std::u16string &Partition, HEARD_EVENTS *Heard) {
    PVOID entry = NULL;
    RunAsSystemThread([&] {
      HANDLE handle = NULL;
      ASSERT_EQ(KernelOpen(Partition, &handle), STATUS_SUCCESS);
      PFILE_OBJECT file = NULL;
      EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType,
                                          KernelMode, (PVOID *)&file, NULL),
                STATUS_SUCCESS);
      EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange,
                                               0, file, FsData.DriverObject,
                                               HearVolumeEvent, Heard, &entry),
                STATUS_SUCCESS);
      ObDereferenceObject(file);
      ZwClose(handle);
    });
    return entry;
  }

  VOID Unwatch(PVOID Entry) {
    RunAsSystemThread([&] {
      EXPECT_EQ(IoUnregisterPlugPlayNotification(Entry), STATUS_SUCCESS);
    });
  }
};

// The serving process completes the storage's mount: a fixed storage is
// reported to Plug and Play then.
VOID CompleteMount(BUS_STORAGE *Storage) {
  PROGRAM_CALL complete(Storage->Server, [&] {
    return Control(Storage->Mount, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL,
                   0);
  });
  EXPECT_EQ(complete.Wait(), STATUS_SUCCESS);
}

// The serving thread answers that every name is a file.
VOID ServeEveryNameAsFile(BUS_STORAGE *Storage) {
  std::lock_guard<std::mutex> guard(Storage->Lock);
  Storage->OnRequest = [](SERVING_THREAD *Serving, UMCB_REQUEST_RECORD &Request,
                          ULONG *Reply) {
    if (Request.Kind != UMCB_REQ_GET_FILE_INFO)
      return FALSE;
    std::memset((PUCHAR)&Request + 8, 0, 4); // no short or stored name
    UMCB_FILE_INFORMATION info = {};
    info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    info.NumberOfLinks = 1;
    std::memcpy(Serving->ParameterData(0), &info, sizeof(info));
    *Reply = 0;
    return TRUE;
  };
}

} // namespace

// The partition the disk class driver made above the storage answers a
// registration on its file object with the storage's device, so that every
// volume event reported on a file object of the partition reaches the
// registrant, in order; and it answers whether its media is ready, as a file
// system asks before it mounts.
TEST_F(VolumeEventTest,
       VolumeEventsOnThePartitionReachARegistrantThroughTheDiskToTheStorage) {
  BUS_STORAGE *storage = CreateBusStorage(MountBlock(), FALSE, TRUE);
  std::u16string partition = PartitionOf(*storage);
  ASSERT_FALSE(partition.empty());
  PEPROCESS program = CreateProcess({.ImageName = u"reader.exe"});
  PlatRunInProcess(program, [&] {
    HANDLE device = NULL;
    ASSERT_EQ(OpenByName(partition, FILE_READ_DATA, &device), STATUS_SUCCESS);
    ULONG count = ~0u;
    EXPECT_EQ(Control(device, IOCTL_DISK_CHECK_VERIFY, NULL, 0, &count,
                      sizeof(count)),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 0u) << "the media never changed";
    EXPECT_EQ(Control(device, IOCTL_STORAGE_CHECK_VERIFY2, NULL, 0, NULL, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(device), STATUS_SUCCESS);
  });
  HEARD_EVENTS heard;
  PVOID entry = Watch(partition, &heard);
  ASSERT_NE(entry, nullptr);
  const ULONG codes[] = {FSRTL_VOLUME_LOCK, FSRTL_VOLUME_LOCK_FAILED,
                         FSRTL_VOLUME_LOCK, FSRTL_VOLUME_UNLOCK};
  const GUID *expected[] = {&GUID_IO_VOLUME_LOCK, &GUID_IO_VOLUME_LOCK_FAILED,
                            &GUID_IO_VOLUME_LOCK, &GUID_IO_VOLUME_UNLOCK};
  RunAsSystemThread([&] {
    HANDLE handle = NULL;
    ASSERT_EQ(KernelOpen(partition, &handle), STATUS_SUCCESS);
    PFILE_OBJECT file = NULL;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode,
                                        (PVOID *)&file, NULL),
              STATUS_SUCCESS);
    for (ULONG code : codes)
      EXPECT_EQ(FsRtlNotifyVolumeEvent(file, code), STATUS_SUCCESS) << code;
    ObDereferenceObject(file);
    ZwClose(handle);
  });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(heard.Lock);
    return heard.Events.size() >= std::size(expected);
  }));
  Unwatch(entry);
  std::lock_guard<std::mutex> guard(heard.Lock);
  ASSERT_EQ(heard.Events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++)
    EXPECT_TRUE(IsEqualGUID(heard.Events[i], *expected[i])) << "event " << i;
}

// A storage reported to Plug and Play, fixed (reported once its mount completes) or removable
// (its media arriving after its disk started, so that the disk reads its geometry again), is
// mounted by the driver when a program opens the storage's name; a program opens a file on it,
// served by the serving thread, and the storage leaves no volume behind when it goes.
TEST_F(VolumeEventTest, AFileIsOpenedOnAPlugAndPlayStorageThatLeavesNothingWhenItGoes) {
  for (USHORT characteristics : {(USHORT)FILE_REMOVABLE_MEDIA, (USHORT)0}) {
    BUS_STORAGE *storage =
        CreateBusStorage(MountBlock(), FALSE, TRUE, characteristics);
    if (characteristics == 0)
      CompleteMount(storage);
    EXPECT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY)
        << "the volume itself answers: " << characteristics;
    EXPECT_EQ(CountVolumes(), 1u) << characteristics;
    EXPECT_GE(storage->LabelRequests.load(), 1u) << characteristics;
    ServeEveryNameAsFile(storage);
    PROGRAM_CALL open(CreateProcess({.ImageName = u"reader.exe"}), [&] {
      OPEN_ANSWER answer =
          ProgramCreate(StorageLink(*storage) + u"\\notes.txt", FILE_READ_DATA,
                        FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
      if (NT_SUCCESS(answer.Status))
        NtClose(answer.Handle);
      return answer.Status;
    });
    EXPECT_EQ(open.Wait(), STATUS_SUCCESS) << characteristics;
    EXPECT_EQ(storage->Creates.load(), 1u) << characteristics;
    EXPECT_EQ(InvalidateVolumes(*storage), STATUS_SUCCESS);
    EndStorage(storage);
    EXPECT_EQ(CountVolumes(), 0u) << characteristics;
  }
}

// A program's locks of the mounted volume (DeviceIoControl on its handle of the volume) reach a
// kernel registration on the volume: a lock and its unlock, a lock refused while another
// handle is open, and a lock that the locking handle's close lets go without an unlock.
TEST_F(VolumeEventTest, AProgramsLocksOfTheVolumeReachARegistrantOnIt) {
  BUS_STORAGE *storage = CreateBusStorage(MountBlock(), FALSE, TRUE);
  std::u16string partition = PartitionOf(*storage);
  ASSERT_FALSE(partition.empty());
  ASSERT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY);
  HEARD_EVENTS heard;
  PVOID entry = Watch(partition, &heard);
  ASSERT_NE(entry, nullptr);
  // "\\?\" leads to the storage's own name in "\??".
  std::u16string win32 = u"\\\\?\\" + StorageLink(*storage).substr(4);
  PEPROCESS program = CreateProcess({.ImageName = u"locker.exe"});
  PlatRunInProcess(program, [&] {
    auto open = [&] {
      return CreateFileW(win32.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
    };
    auto control = [](HANDLE Volume, DWORD Code) {
      DWORD returned = 0;
      return DeviceIoControl(Volume, Code, NULL, 0, NULL, 0, &returned, NULL);
    };
    HANDLE locker = open();
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(control(locker, FSCTL_LOCK_VOLUME));
    EXPECT_TRUE(control(locker, FSCTL_UNLOCK_VOLUME));
    HANDLE other = open();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(control(locker, FSCTL_LOCK_VOLUME)) << "another handle is open";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(other);
    EXPECT_TRUE(control(locker, FSCTL_LOCK_VOLUME));
    CloseHandle(locker);
  });
  const GUID *expected[] = {&GUID_IO_VOLUME_LOCK,   &GUID_IO_VOLUME_UNLOCK,
                            &GUID_IO_VOLUME_LOCK,   &GUID_IO_VOLUME_LOCK_FAILED,
                            &GUID_IO_VOLUME_LOCK,   &GUID_IO_VOLUME_UNLOCK};
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(heard.Lock);
    return heard.Events.size() >= std::size(expected);
  }));
  Unwatch(entry);
  PlatTerminateProcess(program, STATUS_SUCCESS);
  std::lock_guard<std::mutex> guard(heard.Lock);
  ASSERT_EQ(heard.Events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++)
    EXPECT_TRUE(IsEqualGUID(heard.Events[i], *expected[i])) << "event " << i;
}

// The serving process closes its channel while a program holds a file open on
// the volume of a storage reported to Plug and Play, fixed or removable: the
// driver dismounts the volume through the file system before the media goes,
// so a registrant on the partition hears the dismount and the program's handle
// answers that the volume is gone.
TEST_F(VolumeEventTest,
       AClosedChannelDismountsThePartitionsVolumeUnderAProgramsHandle) {
  for (USHORT characteristics : {(USHORT)FILE_REMOVABLE_MEDIA, (USHORT)0}) {
    BUS_STORAGE *storage =
        CreateBusStorage(MountBlock(), FALSE, TRUE, characteristics);
    if (characteristics == 0)
      CompleteMount(storage);
    std::u16string partition = PartitionOf(*storage);
    ASSERT_FALSE(partition.empty());
    ASSERT_EQ(OpenVolume(*storage)->Wait(), STATUS_NOT_A_DIRECTORY);
    ServeEveryNameAsFile(storage);
    HEARD_EVENTS heard;
    PVOID entry = Watch(partition, &heard);
    ASSERT_NE(entry, nullptr);
    PEPROCESS program = CreateProcess({.ImageName = u"reader.exe"});
    HANDLE file = NULL;
    PlatRunInProcess(program, [&] {
      OPEN_ANSWER answer =
          ProgramCreate(StorageLink(*storage) + u"\\notes.txt", FILE_READ_DATA,
                        FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
      EXPECT_EQ(answer.Status, STATUS_SUCCESS);
      file = answer.Handle;
    });
    storage->StopServing();
    PlatRunInProcess(storage->Server, [&] { NtClose(storage->Channel); });
    storage->Channel = NULL;
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> guard(heard.Lock);
      for (const GUID &event : heard.Events)
        if (IsEqualGUID(event, GUID_IO_VOLUME_DISMOUNT))
          return TRUE;
      return FALSE;
    })) << characteristics;
    PlatRunInProcess(program, [&] {
      UserBuffer<IO_STATUS_BLOCK> iosb;
      UserBuffer<FILE_STANDARD_INFORMATION> information;
      EXPECT_EQ(NtQueryInformationFile(file, iosb, information,
                                       sizeof(FILE_STANDARD_INFORMATION),
                                       FileStandardInformation),
                STATUS_VOLUME_DISMOUNTED)
          << characteristics;
      NtClose(file);
    });
    Unwatch(entry);
    PlatTerminateProcess(program, STATUS_SUCCESS);
    EndStorage(storage);
  }
}
