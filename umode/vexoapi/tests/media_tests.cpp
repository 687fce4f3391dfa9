// A storage's media mounted and unmounted through the API on a machine with the driver: what
// reaches the driver (the mount block, the pool serving the storage's channel, the completion,
// the unmount and its wait for the channel's end), the records the function layer refuses, a
// failing OnMount, faults injected into every step of a mount, a worker stuck in a handler
// while the owner unmounts, the serving program killed while its media is mounted, a mount
// whose completion asks for the storage anew, and the volume of a storage reported to Plug
// and Play, on its disk's partition, found by the mount at once.
#include "apitest.h"

#include <icache/mcache.h>

#include <atomic>

namespace {

class MediaTest : public ApiTest {};

// Volume opens and closes of a record this design leaves empty.
DWORD TestOpenVolume(PVOID*, VexoHandleInfo**, ULONG, ULONG, USHORT) { return NO_ERROR; }
DWORD TestCloseVolume(PVOID*, VexoHandleInfo**, ULONG) { return NO_ERROR; }

// The record MountMedia would fill for a file system with every required event.
VexoCallbackRecord FullRecord() {
    VexoCallbackRecord record = VexoCallbackTemplate;
    record.OpenVolume = nullptr;
    record.CleanupVolume = nullptr;
    record.CloseVolume = nullptr;
    return record;
}

BOOL MountThroughFunctionLayer(StorageId* Id, const VexoCallbackRecord& Record, VexoFileSystem& FileSystem,
                               PCWSTR Name = u"TORV", ULONG NameLength = 4) {
    return VexoApiMountMedia(Id, &Record, TRUE, 1, 2, 10000, 260, 0x7FFF, NameLength, Name, &FileSystem);
}

ULONG MediaMounted(StorageId Id) {
    ULONG mounted = ~0u;
    EXPECT_TRUE(VexoApiIsMediaMounted(Id, &mounted)) << GetLastError();
    return mounted;
}

// The function layer mounts, its pool serves until the unmount, and the unmount returns once
// the driver has let go of the channel: the pool's last worker has run OnUnmount by then.
TEST_F(MediaTest, MediaMountAndUnmountReachTheDriver) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(id, (StorageId)fileSystem.StorageIdHeld());
        EXPECT_EQ(MediaMounted(id), 1u);
        EXPECT_TRUE(fileSystem.IsMediaMounted());
        EXPECT_EQ(Counted.Mounts, 1);
        EXPECT_EQ(Counted.Unmounts, 0);

        // No volume is mounted on the storage yet: it can be neither locked, so only a forced
        // unmount goes, nor asked its cache state, which the unmount goes on without.
        EXPECT_FALSE(VexoApiUnmountMedia(id, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_EQ(MediaMounted(id), 1u);
        EXPECT_TRUE(VexoApiUnmountMedia(id, TRUE)) << GetLastError();
        EXPECT_EQ(MediaMounted(id), 0u);
        EXPECT_EQ(Counted.Unmounts, 1);
        EXPECT_FALSE(VexoApiUnmountMedia(id, TRUE));
        EXPECT_NE(GetLastError(), (DWORD)NO_ERROR);

        // The media mounts again on the same storage.
        ASSERT_TRUE(ChannelNameGone(id));
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
        EXPECT_EQ(Counted.Mounts, 2);
        fileSystem.DeleteStorage(TRUE);
        EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Unmounts == 2); }));
        EXPECT_EQ(StorageCount(), 0u);
    });
}

// The volume's private codes are answered by the file system once it mounts the storage's
// volume; until then the driver refuses them, MountMedia reports it, and the media it mounted
// stays for the owner to unmount.
TEST_F(MediaTest, MountMediaReportsTheRefusedVolumeCodes) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        EXPECT_EQ(ErrorOf([&] { fileSystem.MountMedia(10000); }), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(fileSystem.IsMediaMounted());
        EXPECT_EQ(Counted.Mounts, 1);
        EXPECT_EQ(ErrorOf([&] { fileSystem.SetMaxFileSize(1 << 20); }), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_EQ(fileSystem.MaxFileSize(), 0u);
        EXPECT_EQ(ErrorOf([&] { fileSystem.UnmountMedia(FALSE); }), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(fileSystem.UnmountMedia(TRUE));
        EXPECT_FALSE(fileSystem.IsMediaMounted());
        EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Unmounts == 1); }));
        fileSystem.DeleteStorage(TRUE);
    });
}

// Unmounted, the options are only stored; a cache sub-mode other than 0 or 1 is refused when
// the cache is turned on for mounted media, and the option stays as it was.
TEST_F(MediaTest, OptionsOfUnmountedMediaAreStored) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.SetCacheEnabled(FALSE);
        fileSystem.SetMaxFileSize(4096);
        fileSystem.SetMetadataCacheEnabled(FALSE);
        EXPECT_FALSE(fileSystem.CacheEnabled());
        EXPECT_EQ(fileSystem.MaxFileSize(), 4096u);
        EXPECT_FALSE(fileSystem.MetadataCache());

        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
        fileSystem.SetCacheInUserBuffers(2);
        EXPECT_EQ(ErrorOf([&] { fileSystem.SetCacheEnabled(TRUE); }), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(fileSystem.CacheEnabled());
        // No volume answers the cache state: even the cache in this process's buffers fails
        // on that question and starts no cache memory service; a mode that does not exist is
        // refused before it.
        const struct {
            ULONG Mode;
            DWORD Error;
        } modes[] = {{VEXO_CACHE_USER_BUFFERS, ERROR_INVALID_FUNCTION}, {7, ERROR_INVALID_PARAMETER}};
        for (const auto& row : modes) {
            EXPECT_FALSE(VexoApiSetCacheMode(id, row.Mode, 0)) << row.Mode;
            EXPECT_EQ(GetLastError(), row.Error) << row.Mode;
            EXPECT_EQ(UserCacheCreateDescriptor(), nullptr) << row.Mode;
        }
        fileSystem.DeleteStorage(TRUE);
    });
}

// Refused before anything is sent: no media is mounted and no OnMount runs.
TEST_F(MediaTest, IncompleteRecordsAreRefused) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        const struct {
            const char* Case;
            std::function<void(VexoCallbackRecord&)> Change;
            ULONG NameLength;
        } cases[] = {
            {"no volume size", [](VexoCallbackRecord& R) { R.GetVolumeSize = nullptr; }, 4},
            {"no empty-directory test", [](VexoCallbackRecord& R) { R.IsDirectoryEmpty = nullptr; }, 4},
            {"no file information", [](VexoCallbackRecord& R) { R.GetFileInfo = nullptr; }, 4},
            {"volume opens without closes", [](VexoCallbackRecord& R) { R.OpenVolume = TestOpenVolume; }, 4},
            {"cleanups without volume cleanups",
             [](VexoCallbackRecord& R) {
                 R.OpenVolume = TestOpenVolume;
                 R.CloseVolume = TestCloseVolume;
             },
             4},
            {"hard links without names by id",
             [](VexoCallbackRecord& R) {
                 R.EnumerateHardLinks = EnumerateHardLinksTrampoline;
                 R.GetFileNameByFileId = nullptr;
             },
             4},
            {"a file system name of 11 characters", [](VexoCallbackRecord&) {}, 11},
        };
        for (const auto& row : cases) {
            VexoCallbackRecord record = FullRecord();
            row.Change(record);
            EXPECT_FALSE(MountThroughFunctionLayer(&id, record, fileSystem, u"ABCDEFGHIJK", row.NameLength))
                << row.Case;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << row.Case;
        }
        EXPECT_EQ(MediaMounted(id), 0u);
        EXPECT_EQ(Counted.Mounts, 0);
        fileSystem.DeleteStorage(TRUE);
    });
}

// OnMount's failure fails the mount with its error; the driver's mount is undone and, as
// OnMount did not succeed, the context goes without OnUnmount.
TEST_F(MediaTest, AFailingOnMountUndoesTheMount) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        Counted.MountAnswer = ERROR_NOT_READY;
        EXPECT_FALSE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
        EXPECT_EQ(Counted.Mounts, 1);
        EXPECT_EQ(Counted.Unmounts, 0);
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(MediaMounted(id) == 0); }));
        Counted.MountAnswer = NO_ERROR;
        ASSERT_TRUE(ChannelNameGone(id));
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
        fileSystem.DeleteStorage(TRUE);
        EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Unmounts == 1); }));
    });
}

// Every handle a mount makes, in the program and in the driver, fails in turn: each failed
// mount leaves no media mounted, has run OnUnmount for its OnMount by the time it returns
// (also when no worker could attach, which the unmount does not wait for), and the next
// mount works.
TEST_F(MediaTest, EveryHandleOfAMountFailsInTurnAndIsUndone) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        ULONG failures = 0;
        for (ULONG nth = 1; nth < 200; nth++) {
            ASSERT_TRUE(ChannelNameGone(id)) << nth;
            PlatFaultInject("ObpCreateHandle", nth, STATUS_INSUFFICIENT_RESOURCES);
            BOOL mounted = MountThroughFunctionLayer(&id, FullRecord(), fileSystem);
            DWORD error = GetLastError();
            PlatFaultClear("ObpCreateHandle");
            if (mounted) {
                EXPECT_EQ(MediaMounted(id), 1u) << nth;
                ASSERT_TRUE(VexoApiUnmountMedia(id, TRUE)) << GetLastError() << " " << nth;
                break;
            }
            failures++;
            EXPECT_NE(error, (DWORD)NO_ERROR) << nth;
            EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(MediaMounted(id) == 0); })) << nth;
            EXPECT_EQ(Counted.Mounts, Counted.Unmounts) << nth;
            ASSERT_EQ(id, (StorageId)fileSystem.StorageIdHeld()) << nth;
        }
        EXPECT_GT(failures, 3u);
        EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Mounts == Counted.Unmounts); }));
        ASSERT_TRUE(ChannelNameGone(id));
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
        fileSystem.DeleteStorage(TRUE);
    });
}

// The first worker to start is held in its start hook until the test lets it go; it holds
// its handle of the channel meanwhile.
HANDLE HandlerEntered;
HANDLE HandlerRelease;
std::atomic<LONG> WorkerStarts = 0;

VOID HeldWorkerStart(PVOID*) {
    if (WorkerStarts++ != 0) return;
    SetEvent(HandlerEntered);
    WaitForSingleObject(HandlerRelease, INFINITE);
}

// The unmount waits for the channel's end without a limit while a worker is held in the
// serving process, and says so in the event log every 30 seconds of the machine's clock; the
// worker's return ends the wait.
TEST_F(MediaTest, AnUnmountWaitsForAWorkerHeldInAHandlerAndLogsTheWait) {
    RunAsAdministrator([] {
        HandlerEntered = CreateEventW(NULL, TRUE, FALSE, NULL);
        HandlerRelease = CreateEventW(NULL, TRUE, FALSE, NULL);
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        VexoCallbackRecord record = FullRecord();
        record.WorkerStart = HeldWorkerStart;
        ASSERT_TRUE(MountThroughFunctionLayer(&id, record, fileSystem)) << GetLastError();
        ASSERT_EQ(WaitForSingleObject(HandlerEntered, 10000), WAIT_OBJECT_0);
        std::atomic<bool> unmounted = false;
        ProgramThread unmounter([&] {
            EXPECT_TRUE(VexoApiUnmountMedia(id, TRUE)) << GetLastError();
            unmounted = true;
        });
        auto waitLogs = [] {
            size_t count = 0;
            for (const std::u16string& text : LoggedTexts())
                count += text.find(u"Still waiting for the channel") != std::u16string::npos;
            return count;
        };
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(waitLogs() >= 2); }));
        EXPECT_FALSE(unmounted);
        SetEvent(HandlerRelease);
        unmounter.Join();
        EXPECT_TRUE(unmounted);
        EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Unmounts == 1); }));
        fileSystem.DeleteStorage(TRUE);
        CloseHandle(HandlerEntered);
        CloseHandle(HandlerRelease);
    });
}

// The serving program ends with its media mounted: its storage goes with it (the program
// owned it), its channel closes with its handles, and nothing of it is left on the bus. Its
// pool's workers run none of its code after the kill, so its OnUnmount never runs.
TEST_F(MediaTest, AKilledServerTakesItsStorageAlong) {
    PEPROCESS server = StartServer();
    PEPROCESS watcher = StartServer();
    CountingFileSystem fileSystem;  // lives past its process, which never deletes it
    StorageId id = 0;
    RunIn(server, [&] {
        fileSystem.CreateStorage();
        id = (StorageId)fileSystem.StorageIdHeld();
        ASSERT_TRUE(MountThroughFunctionLayer(&id, FullRecord(), fileSystem)) << GetLastError();
    });
    // Set once the storage's deletion is done, its threads stopped.
    HANDLE deleted = NULL;
    RunIn(watcher, [&] { deleted = StorLibGetStorageEvent(id); });
    ASSERT_NE(deleted, nullptr);
    PlatTerminateProcess(server, STATUS_SUCCESS);
    RunIn(watcher, [&] {
        EXPECT_EQ(WaitForSingleObject(deleted, 60000 * 100), WAIT_OBJECT_0);  // a minute of host time
        CloseHandle(deleted);
        EXPECT_EQ(StorageCount(), 0u);
    });
    EXPECT_EQ(Counted.Unmounts, 0);
    // The object's process is gone, and with it what it held.
    fileSystem.ForgetStorageOfEndedProcess();
}

// A machine with the Plug and Play bus, to which the driver attaches its bus as the
// package's device installation leaves it.
class PnpMediaTest : public ApiTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = ApiTest::BootOptions();
        options.StartPnpBus = TRUE;
        return options;
    }
    void PrepareRoot() override {
        ApiTest::PrepareRoot();
        ULONG one = 1;
        SetServiceValue(TestServiceKey + u"\\Parameters", u"InfDeviceInstalled", REG_DWORD, &one, sizeof(one));
    }
};

// A Plug and Play disk whose volume the partition manager keeps offline: the first mount's
// completion brings it back and asks for the storage anew, and MountMedia follows that once.
class MountRetryTest : public PnpMediaTest {
protected:
    // The offline attributes of the storage's Plug and Play instance; kernel mode.
    static std::u16string PartmgrKey(StorageId Id) {
        char instance[8];
        snprintf(instance, sizeof(instance), "%04u", (unsigned)Id);
        std::string text(instance);
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\{41D33169-5A81-4b4e-8571-3BE1B64F905B}\\"
               u"Kexmoor\\" +
               std::u16string(text.begin(), text.end()) + u"\\Device Parameters\\Partmgr";
    }
    ULONG PartmgrAttributes(StorageId Id) {
        ULONG value = ~0u;
        RunAsSystemThread([&] {
            std::u16string path = PartmgrKey(Id);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, path.c_str());
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE key = NULL;
            ASSERT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes), STATUS_SUCCESS);
            UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"Attributes");
            UCHAR buffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
            ULONG length = 0;
            if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer),
                                           &length)))
                memcpy(&value, ((PKEY_VALUE_PARTIAL_INFORMATION)buffer)->Data, sizeof(value));
            ZwClose(key);
        });
        return value;
    }
};

// The retried mount deletes the first storage: its gone notification, which fires meanwhile,
// neither makes the object forget the storage made in its place nor counts as an ejection;
// the object holds the id the driver handed out last, and OnMount ran once.
TEST_F(MountRetryTest, AMountAskedToRetryFollowsTheStorageMadeAnew) {
    PEPROCESS server = StartServer();
    CountingFileSystem fileSystem;
    fileSystem.SetType(3, 0);  // a fixed disk reported to Plug and Play
    StorageId first = 0;
    RunIn(server, [&] {
        // The bus attaches once the driver hears of the Plug and Play bus's interface.
        ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(ErrorOf([&] { fileSystem.CreateStorage(); }) == NO_ERROR); }));
        first = (StorageId)fileSystem.StorageIdHeld();
    });
    ULONG offline = 0x3;
    RunAsSystemThread([&] { SetServiceValue(PartmgrKey(first), u"Attributes", REG_DWORD, &offline, sizeof(offline)); });
    RunIn(server, [&] {
        // No volume of this file system is on the disk: the media mounts, and the volume's
        // codes are refused as on any storage without one.
        EXPECT_EQ(ErrorOf([&] { fileSystem.MountMedia(10000); }), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(fileSystem.IsStorageActive()) << "the first storage's gone notice did not make it forget";
        EXPECT_TRUE(fileSystem.IsMediaMounted());
    });
    EXPECT_EQ(PartmgrAttributes(first), 0u) << "the volume was brought back online";
    EXPECT_EQ(Counted.Mounts, 1);
    EXPECT_EQ(Counted.Ejections, 0);
    RunAsAdministrator([&] {
        EXPECT_EQ(StorageCount(), 1u) << "the first storage went";
        ULONG mounted = 0;
        EXPECT_TRUE(StorLibIsMediaMounted((StorageId)fileSystem.StorageIdHeld(), &mounted)) << GetLastError();
        EXPECT_EQ(mounted, 1u) << "the id held is the mounted storage's";
    });
    RunIn(server, [&] {
        EXPECT_TRUE(fileSystem.UnmountMedia(TRUE));
        fileSystem.DeleteStorage(TRUE);
    });
    EXPECT_TRUE(Eventually([] { return (BOOLEAN)(Counted.Unmounts == 1); }));
    RunAsAdministrator([] { EXPECT_EQ(StorageCount(), 0u); });
}

// The file system stays registered and mounts the volume. The clock runs as Windows' own, so
// that the core's readiness wait after a mount would show in the mount's time.
class PnpVolumeTest : public PnpMediaTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options = PnpMediaTest::BootOptions();
        options.ClockScale = 1;
        return options;
    }
    void SetUp() override { MachineTest::SetUp(); }

    // A storage created (once the driver's bus has attached above the Plug and Play bus), its
    // media mounted and M: pointed at it, in the serving process; the machine's milliseconds
    // the mount took.
    ULONGLONG Serve(PEPROCESS Server, CountingFileSystem& FileSystem) {
        ULONGLONG took = ~0ull;
        RunIn(Server, [&] {
            ASSERT_TRUE(
                Eventually([&] { return (BOOLEAN)(ErrorOf([&] { FileSystem.CreateStorage(); }) == NO_ERROR); }));
            ASSERT_TRUE(ChannelNameGone((StorageId)FileSystem.StorageIdHeld()));
            ULONGLONG start = MachineMs();
            ASSERT_EQ(ErrorOf([&] { FileSystem.MountMedia(10000); }), (DWORD)NO_ERROR);
            took = MachineMs() - start;
            EXPECT_TRUE(FileSystem.AddMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
        });
        return took;
    }

    static ULONGLONG MachineMs() {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return ((ULONGLONG)now.dwHighDateTime << 32 | now.dwLowDateTime) / 10000;
    }
};

// The core checks for a volume on a mounted storage up to ten times, half a second apart,
// making the file system mount one before each check.
constexpr ULONGLONG ReadinessWait = 10 * 500;

struct STORAGE_KIND {
    const char* Name;
    ULONG Type;
    ULONG Flags;
};
constexpr STORAGE_KIND StorageKinds[] = {
    {"a fixed disk reported to Plug and Play", 3, 0},
    {"a removable disk reported to Plug and Play", 3, STORLIB_FLAG_REMOVABLE},
    {"a plain disk", 0, 0},
};

// The mount's own open of the storage mounts the volume where the storage's name leads (a
// Plug and Play disk's partition, a plain storage itself), and the core finds it there at its
// first check: the mount ends well within the readiness wait, and a program opens a file on
// the drive.
TEST_F(PnpVolumeTest, AMountFindsItsVolumeAtOnce) {
    for (const STORAGE_KIND& kind : StorageKinds) {
        SCOPED_TRACE(kind.Name);
        PEPROCESS server = StartServer();
        CountingFileSystem fileSystem;
        fileSystem.SetType(kind.Type, kind.Flags);
        fileSystem.SetOnGetFileInfo(OneFileInfo);
        EXPECT_LT(Serve(server, fileSystem), ReadinessWait);
        RunAsAdministrator([] { EXPECT_EQ(OpenAndClose(u"M:\\notes.txt", GENERIC_READ, 0), (DWORD)NO_ERROR); },
                           FALSE);
        RunIn(server, [&] {
            EXPECT_TRUE(fileSystem.RemoveMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
            EXPECT_EQ(ErrorOf([&] { fileSystem.UnmountMedia(FALSE); }), (DWORD)NO_ERROR);
            fileSystem.DeleteStorage(TRUE);
        });
    }
    RunAsAdministrator([] { EXPECT_EQ(StorageCount(), 0u); });
}

}  // namespace
