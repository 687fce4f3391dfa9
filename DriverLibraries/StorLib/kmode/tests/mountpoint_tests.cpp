// A storage's names as programs of two logon sessions meet them: the volume name and drive
// letter the Mount Point Manager gives a new storage, global and per-session links added and
// deleted through the storage's control codes, folder mount points on C:, and the one-byte
// notices each session's mount notifier reads from its mailslot. Stale MountedDevices values
// go before an announcement, a failure at any step of one leaves nothing behind, and the
// removal of a storage takes every name with it.
#include <mountmgr.h>
#include <platform/fault.h>
#include <user_buffer.h>
#include <vexoprocs.h>
#include <windows.h>

#include <sys/stat.h>

#include "bus_test.h"
#include "mountpts.h"

#include <set>

namespace {

constexpr LUID SessionA = {0x10001, 0}, SessionB = {0x20002, 0}, NoSession = {0x99999, 0};
const GUID NotifierGuid = {0x1E2D3C4B, 0x5A69, 0x4788, {0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1, 0x00}};
const std::u16string NotifierGuidText = u"{1E2D3C4B-5A69-4788-97A6-B5C4D3E2F100}";

PLAT_PROCESS_OPTIONS UserOf(LUID Session, BOOLEAN Administrator = FALSE) {
    PLAT_PROCESS_OPTIONS options;
    options.LogonId = Session;
    options.Administrator = Administrator;
    return options;
}

std::u16string LogonText(LUID Session) {
    char text[18];
    snprintf(text, sizeof(text), "%08x-%08x", (unsigned)Session.HighPart, (unsigned)Session.LowPart);
    return std::u16string(text, text + 17);
}

std::u16string SessionDirectory(LUID Session) { return u"\\Sessions\\0\\DosDevices\\" + LogonText(Session); }

std::vector<UCHAR> PointRequest(ULONG Flags, const std::u16string& Name, LUID Caller, LUID Target) {
    StorLibMountPointRequest header = {Flags, (ULONG)(Name.size() * 2), Caller, Target};
    std::vector<UCHAR> bytes((const UCHAR*)&header, (const UCHAR*)(&header + 1));
    bytes.insert(bytes.end(), (const UCHAR*)Name.data(), (const UCHAR*)(Name.data() + Name.size()));
    return bytes;
}

std::vector<UCHAR> PathBytes(const std::u16string& Path) {
    return std::vector<UCHAR>((const UCHAR*)Path.data(), (const UCHAR*)(Path.data() + Path.size()));
}

// A control code with its buffers in the program's own memory.
IOCTL_RESULT UserControl(HANDLE Handle, ULONG Code, const std::vector<UCHAR>& Input, ULONG OutputLength = 0,
                         std::vector<UCHAR>* Output = NULL) {
    UserBuffer<UCHAR> input(Input.size() + 1), output(OutputLength + 1);
    if (!Input.empty()) memcpy(input.get(), Input.data(), Input.size());
    IOCTL_RESULT result = BusDeviceTest::ControlOf(Handle, Code, Input.empty() ? NULL : input.get(),
                                                   (ULONG)Input.size(), OutputLength ? output.get() : NULL,
                                                   OutputLength);
    if (Output) Output->assign(output.get(), output.get() + result.Information);
    return result;
}

struct LISTED_POINT {
    std::u16string Name;
    ULONG Flags;
    LUID LogonId;
};

std::vector<LISTED_POINT> ListPoints(HANDLE Storage, LUID Session = {}) {
    std::vector<LISTED_POINT> points;
    for (ULONG index = 0;; index++) {
        std::vector<UCHAR> input(12);
        memcpy(input.data(), &Session, sizeof(Session));
        memcpy(input.data() + 8, &index, sizeof(index));
        std::vector<UCHAR> output;
        IOCTL_RESULT result = UserControl(Storage, IOCTL_STORLIB_GET_MOUNT_POINT, input, 512, &output);
        if (result.Status == STATUS_ARRAY_BOUNDS_EXCEEDED) return points;
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        if (!NT_SUCCESS(result.Status)) return points;
        auto info = (const STORLIB_SYMLINK_INFORMATION*)output.data();
        points.push_back({std::u16string((const char16_t*)(output.data() + 24), info->NameLength / 2), info->Flags,
                          info->LogonId});
    }
}

std::u16string VolumeNameOf(StorageId Id) {
    PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, Id);
    if (!device) return u"";
    PStoragePdoExtension pdo = PdoExtensionOf(device);
    std::u16string name(pdo->VolumeName.Buffer, pdo->VolumeName.Length / 2);
    ObDereferenceObject(device);
    return name;
}

BOOLEAN DirectoryExists(const std::u16string& Path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE directory;
    if (!NT_SUCCESS(ZwOpenDirectoryObject(&directory, DIRECTORY_QUERY, &attributes))) return FALSE;
    ZwClose(directory);
    return TRUE;
}

class MountPointTest : public BusDeviceTest {
protected:
    void SetUp() override {
        BusDeviceTest::SetUp();
        FsMntNtfMailslotGuid = NotifierGuid;
    }

    // Each session's mount notifier: its mailslot, made by a program of the session.
    struct NOTIFIER {
        PEPROCESS Process;
        HANDLE Mailslot;
    };
    NOTIFIER StartNotifier(LUID Session) {
        NOTIFIER notifier = {CreateProcess(UserOf(Session)), INVALID_HANDLE_VALUE};
        std::u16string name = u"\\\\.\\mailslot\\" + NotifierGuidText + u"\\" + LogonText(Session);
        PlatRunInProcess(notifier.Process, [&] { notifier.Mailslot = CreateMailslotW(name.c_str(), 0, 0, NULL); });
        EXPECT_NE(notifier.Mailslot, INVALID_HANDLE_VALUE);
        return notifier;
    }
    // The bytes that wait in the notifier's mailslot, oldest first.
    static std::vector<UCHAR> Drain(const NOTIFIER& Notifier) {
        std::vector<UCHAR> bytes;
        PlatRunInProcess(Notifier.Process, [&] {
            for (;;) {
                UserBuffer<UCHAR> data(8);
                UserBuffer<IO_STATUS_BLOCK> io;
                if (NtReadFile(Notifier.Mailslot, NULL, NULL, NULL, io, data, 8, NULL, NULL) != STATUS_SUCCESS) break;
                EXPECT_EQ(io->Information, 1u) << "one byte a message";
                bytes.push_back(data[0]);
            }
        });
        return bytes;
    }
    static void StopNotifier(const NOTIFIER& Notifier) {
        PlatRunInProcess(Notifier.Process, [&] { CloseHandle(Notifier.Mailslot); });
    }

    // Runs Body in a program of the session with a storage it created and opened.
    void WithSessionStorage(LUID Session, std::function<void(HANDLE Bus, StorageId Id, HANDLE Storage)> Body) {
        WithBusHandle(
            [&](HANDLE bus) {
                StorageId id;
                ASSERT_EQ(CreateStorage(bus, DiskRequest(), &id).Status, STATUS_SUCCESS);
                HANDLE storage;
                ASSERT_EQ(OpenStorage(bus, id, &storage), STATUS_SUCCESS);
                PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
                Body(bus, id, storage);
                NtClose(storage);
                EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
                EXPECT_TRUE(NoDriveLetterOf(id));
                // A folder mount point's notice to the manager runs on a work item that holds
                // the storage device and may end after the destroy answered: it has ended once
                // this reference is the device's last.
                EXPECT_TRUE(Eventually([&] { return ObGetObjectPointerCount(device) == 1; }, 60000));
                ObDereferenceObject(device);
            },
            UserOf(Session));
    }

    // A request to the Mount Point Manager from an administrator's program.
    NTSTATUS MountManagerRequest(ULONG Code, std::vector<UCHAR> Input, ULONG OutputLength = 0,
                                 std::vector<UCHAR>* Output = NULL) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAsProgram(UserOf(SessionB, TRUE), [&] {
            HANDLE manager = CreateFileW(u"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(manager, INVALID_HANDLE_VALUE);
            status = UserControl(manager, Code, Input, OutputLength, Output).Status;
            CloseHandle(manager);
        });
        return status;
    }
    ULONG AutoMount() {
        std::vector<UCHAR> state;
        EXPECT_EQ(MountManagerRequest(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, {}, 4, &state), STATUS_SUCCESS);
        return state.size() == 4 ? *(PULONG)state.data() : 99;
    }
};

// A new storage gets a volume name and the first free letter, D:, which the namespace shows
// as obj lists it and MountedDevices remembers; the other session's notifier hears of the
// letter, the creator's own does not. The storage's removal takes the letter away again.
TEST_F(MountPointTest, AStorageGetsAVolumeNameAndADriveLetter) {
    NOTIFIER a = StartNotifier(SessionA), b = StartNotifier(SessionB);
    StorageId stored = 0;
    WithSessionStorage(SessionA, [&](HANDLE bus, StorageId id, HANDLE storage) {
        stored = id;
        std::u16string storageName = u"\\Device\\" + StorageUniqueId(id), volumeName = VolumeNameOf(id);
        EXPECT_EQ(volumeName.substr(0, 11), u"\\??\\Volume{");
        EXPECT_EQ(DriveLettersOf(id), std::vector<std::u16string>{u"D:"});
        EXPECT_EQ(MountedDevicesValues()[u"\\DosDevices\\D:"], StorageUniqueId(id));
        std::vector<LISTED_POINT> points = ListPoints(storage);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0].Name, u"D:");
        EXPECT_EQ(points[0].Flags, (ULONG)LINK_MOUNT_MANAGER);
        // As "ntmachine ROOT obj \GLOBAL??" lists it.
        std::map<std::u16string, std::u16string> listed;
        UNICODE_STRING global;
        RtlInitUnicodeString(&global, u"\\GLOBAL??");
        ASSERT_EQ(ObpEnumerateDirectory(&global,
                                        [&](const OBP_DIRECTORY_ENTRY& Entry) {
                                            if (Entry.TypeName == u"SymbolicLink") listed[Entry.Name] = Entry.LinkTarget;
                                        }),
                  STATUS_SUCCESS);
        EXPECT_EQ(listed[u"D:"], storageName);
        EXPECT_EQ(listed[volumeName.substr(4)], storageName);
        EXPECT_EQ(Drain(a), std::vector<UCHAR>{}) << "the creator's client tells its own session";
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{0x80 | 'D'});
    });
    // A teardown has no requestor: every session hears of it.
    EXPECT_EQ(Drain(a), std::vector<UCHAR>{'D'});
    EXPECT_EQ(Drain(b), std::vector<UCHAR>{'D'});
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\D:"), u"");
    EXPECT_EQ(MountedDevicesValues().count(u"\\DosDevices\\D:"), 0u);
    StopNotifier(a);
    StopNotifier(b);
    ExpectNothingBehind();
}

// The storage's own global link, under which the bus opens it, is a mount point the driver
// made: hidden from the listings, refused to a removal by name, and gone with the storage's
// other mount points at its teardown, which every session hears of.
TEST_F(MountPointTest, TheStoragesOwnLinkIsAHiddenProtectedMountPoint) {
    NOTIFIER a = StartNotifier(SessionA), b = StartNotifier(SessionB);
    std::u16string own, letter;
    WithSessionStorage(SessionA, [&](HANDLE bus, StorageId id, HANDLE storage) {
        own = BusGuidText + u"#" + std::u16string(1, u'0' + id);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + own), u"\\Device\\" + StorageUniqueId(id));
        PDEVICE_OBJECT device = BusFindStorageById(StorLibData.BusDevice, id);
        ASSERT_NE(device, nullptr);
        PLinkRecord record = FindMountPointByIndex(device, 0, NULL, TRUE);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::u16string(record->Name.Buffer, record->Name.Length / 2), own);
        EXPECT_EQ(std::u16string(record->ObjectName.Buffer, record->ObjectName.Length / 2), u"\\GLOBAL??\\" + own);
        EXPECT_EQ(record->Flags, (ULONG)(LINK_HIDDEN | LINK_PROTECTED));
        ObDereferenceObject(device);
        std::vector<LISTED_POINT> points = ListPoints(storage);
        ASSERT_EQ(points.size(), 1u) << "the letter alone";
        letter = points[0].Name;
        EXPECT_EQ(
            UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, PointRequest(0, own, SessionA, SessionA)).Status,
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + own), u"\\Device\\" + StorageUniqueId(id));
        ASSERT_EQ(
            UserControl(storage, IOCTL_STORLIB_ADD_MOUNT_POINT, PointRequest(0, u"Q:", SessionA, SessionA)).Status,
            STATUS_SUCCESS);
        Drain(a);
        Drain(b);
    });
    std::vector<UCHAR> gone = {(UCHAR)letter[0], 'Q'};
    EXPECT_EQ(Drain(a), gone) << "no requestor: no session is left out";
    EXPECT_EQ(Drain(b), gone);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + own), u"");
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\Q:"), u"");
    StopNotifier(a);
    StopNotifier(b);
    ExpectNothingBehind();
}

// Before the manager hears of a storage, the MountedDevices letters that name its unique id
// go, so it does not get a stale letter back; other values stay, and a storage created with
// option bit 2 leaves them all.
TEST_F(MountPointTest, StaleMountedDevicesValuesGoBeforeTheAnnouncement) {
    StorageId first = 0;
    WithSessionStorage(SessionA, [&](HANDLE, StorageId id, HANDLE) { first = id; });
    std::u16string uniqueId = StorageUniqueId(first), other = u"something else";
    RunAsSystemThread([&] {
        HANDLE key = OpenPath(u"\\Registry\\Machine\\System\\MountedDevices");
        for (auto [name, data] : {std::pair{u"\\DosDevices\\Q:", uniqueId}, std::pair{u"#{stale}", uniqueId},
                                  std::pair{u"\\DosDevices\\R:", other}}) {
            UNICODE_STRING value;
            RtlInitUnicodeString(&value, name);
            EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, (PVOID)data.data(), (ULONG)data.size() * 2),
                      STATUS_SUCCESS);
        }
        ZwClose(key);
    });
    WithSessionStorage(SessionA, [&](HANDLE, StorageId id, HANDLE) {
        ASSERT_EQ(id, first);
        EXPECT_EQ(DriveLettersOf(id), std::vector<std::u16string>{u"D:"}) << "not the stale Q:";
        std::map<std::u16string, std::u16string> values = MountedDevicesValues();
        EXPECT_EQ(values.count(u"\\DosDevices\\Q:"), 0u);
        EXPECT_EQ(values[u"#{stale}"], uniqueId);
        EXPECT_EQ(values[u"\\DosDevices\\R:"], other);
    });
    // Option bit 2 leaves MountedDevices alone: the manager gives the remembered letter back.
    RunAsSystemThread([&] {
        HANDLE key = OpenPath(u"\\Registry\\Machine\\System\\MountedDevices");
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"\\DosDevices\\Q:");
        EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, (PVOID)uniqueId.data(), (ULONG)uniqueId.size() * 2),
                  STATUS_SUCCESS);
        ZwClose(key);
    });
    WithBusHandle(
        [&](HANDLE bus) {
            StorLibCreateStorageRequest request = DiskRequest();
            request.Options = 0x4;
            StorageId id;
            ASSERT_EQ(CreateStorage(bus, request, &id).Status, STATUS_SUCCESS);
            EXPECT_EQ(id, first);
            EXPECT_EQ(DriveLettersOf(id), std::vector<std::u16string>{u"Q:"});
            EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        },
        UserOf(SessionA));
    ExpectNothingBehind();
}

// Storages created at once by programs on their own threads each get a letter of their own;
// with automatic mounting off, it is on for the announcements and off again after the last.
TEST_F(MountPointTest, StoragesAnnouncedAtOnceGetTheirOwnLetters) {
    ULONG off = 0;
    ASSERT_EQ(MountManagerRequest(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, std::vector<UCHAR>((UCHAR*)&off, (UCHAR*)&off + 4)),
              STATUS_SUCCESS);
    constexpr int count = 4;
    std::vector<StorageId> ids(count);
    std::vector<PETHREAD> threads;
    for (int i = 0; i < count; i++) {
        PETHREAD thread;
        ASSERT_EQ(PlatStartThreadInProcess(CreateProcess(UserOf(SessionA)),
                                           [&, i] {
                                               HANDLE bus = OpenBus();
                                               EXPECT_EQ(CreateStorage(bus, DiskRequest(), &ids[i]).Status,
                                                         STATUS_SUCCESS);
                                               NtClose(bus);
                                           },
                                           &thread),
                  STATUS_SUCCESS);
        threads.push_back(thread);
    }
    JoinThreads(threads);
    std::set<std::u16string> letters;
    for (StorageId id : ids) {
        std::vector<std::u16string> own = DriveLettersOf(id);
        ASSERT_EQ(own.size(), 1u) << id;
        letters.insert(own[0]);
    }
    EXPECT_EQ(letters, (std::set<std::u16string>{u"D:", u"E:", u"F:", u"G:"}));
    EXPECT_EQ(AutoMount(), 0u) << "switched off again";
    WithBusHandle(
        [&](HANDLE bus) {
            for (StorageId id : ids) EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS);
        },
        UserOf(SessionA, TRUE));
    for (StorageId id : ids) EXPECT_TRUE(NoDriveLetterOf(id));
    ExpectNothingBehind();
}

// A network link's drive letter is told to the notifiers as any other letter; one without a
// letter makes no link and tells nothing.
TEST_F(MountPointTest, ANetworkLinksDriveLetterIsToldToTheNotifiers) {
    NOTIFIER b = StartNotifier(SessionB);
    WithSessionStorage(SessionA, [&](HANDLE bus, StorageId id, HANDLE storage) {
        Drain(b);
        ASSERT_EQ(UserControl(storage, IOCTL_STORLIB_ADD_MOUNT_POINT, PointRequest(LINK_NETWORK, u"n:;srv;shr", SessionA,
                                                                                 SessionA))
                      .Status,
                  STATUS_SUCCESS);
        ASSERT_EQ(UserControl(storage, IOCTL_STORLIB_ADD_MOUNT_POINT, PointRequest(LINK_NETWORK, u";srv;other", SessionA,
                                                                                 SessionA))
                      .Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\N:"), u"\\Device\\storlibtestNr\\;N:0000000000000000\\srv\\shr");
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{0x80 | 'N'});
        std::vector<LISTED_POINT> points = ListPoints(storage);
        ASSERT_EQ(points.size(), 3u);
        EXPECT_EQ(points[1].Name, u"N:;srv;shr") << "its letter upper-cased";
        EXPECT_EQ(points[2].Name, u";srv;other");
        for (const char16_t* name : {u"N:", u";srv;other"}) {
            EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, PointRequest(LINK_NETWORK, name, SessionA,
                                                                                        SessionA))
                          .Status,
                      STATUS_SUCCESS);
        }
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{'N'});
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\N:"), u"");
    });
}

// A global link is every session's; a per-session link only its own session's, and it may
// not hide a global one. Only an administrator makes a link for another session, and only for
// a session whose directory exists. Each letter's change reaches the notifiers concerned.
TEST_F(MountPointTest, LinksResolveForTheirSessionOrGlobally) {
    NOTIFIER a = StartNotifier(SessionA), b = StartNotifier(SessionB);
    WithSessionStorage(SessionA, [&](HANDLE bus, StorageId id, HANDLE storage) {
        std::u16string storageName = u"\\Device\\" + StorageUniqueId(id);
        Drain(b);
        struct {
            ULONG Flags;
            std::u16string Name;
            LUID Target;
            NTSTATUS Status;
        } adds[] = {
            {0, u"x:", SessionA, STATUS_SUCCESS},
            {LINK_PER_SESSION, u"Y:", SessionA, STATUS_SUCCESS},
            {LINK_PER_SESSION, u"X:", SessionA, STATUS_OBJECT_NAME_COLLISION},
            {LINK_PER_SESSION, u"W:", SessionB, STATUS_ACCESS_DENIED},
            {LINK_PROTECTED, u"V:", SessionA, STATUS_INVALID_PARAMETER},
            {0, u"bad|name", SessionA, STATUS_INVALID_PARAMETER},
            {0, u"", SessionA, STATUS_INVALID_PARAMETER},
        };
        for (const auto& add : adds) {
            EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_ADD_MOUNT_POINT,
                                  PointRequest(add.Flags, add.Name, SessionA, add.Target))
                          .Status,
                      add.Status)
                << std::string(add.Name.begin(), add.Name.end());
        }
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\X:"), storageName);
        EXPECT_EQ(LinkTarget(SessionDirectory(SessionA) + u"\\Y:"), storageName);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\Y:"), u"");
        EXPECT_EQ(LinkTarget(SessionDirectory(SessionB) + u"\\Y:"), u"");
        // Seen through each session's own \??.
        auto opens = [&](LUID Session, const char16_t* Path) {
            BOOLEAN opened = FALSE;
            RunAsProgram(UserOf(Session), [&] {
                HANDLE handle = CreateFileW(Path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
                opened = handle != INVALID_HANDLE_VALUE;
                if (opened) CloseHandle(handle);
            });
            return opened;
        };
        EXPECT_TRUE(opens(SessionA, u"\\\\.\\Y:"));
        EXPECT_FALSE(opens(SessionB, u"\\\\.\\Y:"));
        EXPECT_TRUE(opens(SessionB, u"\\\\.\\X:"));
        EXPECT_EQ(Drain(a), std::vector<UCHAR>{});
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{0x80 | 'X'}) << "the per-session Y: is A's alone";

        std::vector<LISTED_POINT> all = ListPoints(storage), ofB = ListPoints(storage, SessionB);
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1].Name, u"X:") << "its letter upper-cased";
        EXPECT_EQ(all[2].Flags, (ULONG)LINK_PER_SESSION);
        EXPECT_TRUE(SameLuid(&all[2].LogonId, &SessionA));
        EXPECT_EQ(ofB.size(), 2u) << "A's own link is not B's to see";
        std::vector<UCHAR> count;
        ASSERT_EQ(UserControl(storage, IOCTL_STORLIB_GET_MOUNT_POINT_COUNT,
                              std::vector<UCHAR>((UCHAR*)&SessionB, (UCHAR*)&SessionB + 8), 4, &count)
                      .Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(*(PULONG)count.data(), 2u);

        // An administrator of session B: a link in A's directory, none for a session that is not.
        RunAsProgram(UserOf(SessionB, TRUE), [&] {
            HANDLE ownBus = OpenBus(), own;
            ASSERT_EQ(OpenStorage(ownBus, id, &own), STATUS_SUCCESS);
            EXPECT_EQ(UserControl(own, IOCTL_STORLIB_ADD_MOUNT_POINT,
                                  PointRequest(LINK_PER_SESSION, u"Z:", SessionB, SessionA))
                          .Status,
                      STATUS_SUCCESS);
            EXPECT_EQ(UserControl(own, IOCTL_STORLIB_ADD_MOUNT_POINT,
                                  PointRequest(LINK_PER_SESSION, u"Z:", SessionB, NoSession))
                          .Status,
                      STATUS_OBJECT_PATH_NOT_FOUND);
            NtClose(own);
            NtClose(ownBus);
        });
        EXPECT_EQ(LinkTarget(SessionDirectory(SessionA) + u"\\Z:"), storageName);
        EXPECT_FALSE(DirectoryExists(SessionDirectory(NoSession))) << "no directory for a session that is not";
        EXPECT_EQ(Drain(a), std::vector<UCHAR>{0x80 | 'Z'});
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{});

        std::vector<UCHAR> flags;
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, PointRequest(0, u"x:", SessionA, SessionA), 4,
                              &flags)
                      .Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(flags, std::vector<UCHAR>(4, 0)) << "the removed link's flags";
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, PointRequest(0, u"X:", SessionA, SessionA))
                      .Status,
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\X:"), u"");
        EXPECT_EQ(Drain(b), std::vector<UCHAR>{'X'});
        EXPECT_EQ(Drain(a), std::vector<UCHAR>{});
    });
    EXPECT_EQ(LinkTarget(SessionDirectory(SessionA) + u"\\Y:"), u"") << "the teardown took the links";
    EXPECT_EQ(LinkTarget(SessionDirectory(SessionA) + u"\\Z:"), u"");
    StopNotifier(a);
    StopNotifier(b);
    ExpectNothingBehind();
}

// A folder on C: becomes a mount point: a mount-point reparse point that leads to the
// storage's volume name, recorded under ReparsePoints and told to the manager; deleting it
// takes all three back. A folder that is a mount point already stays as it is; a path that is
// a drive letter asks the manager for that letter.
TEST_F(MountPointTest, AFolderMountPointIsAJunctionOnC) {
    ASSERT_EQ(mkdir(MachineHostPath(u"C:\\mnt").c_str(), 0755), 0);
    std::u16string recorded = u"\\DosDevices\\C:\\mnt";
    auto reparseRecords = [&] {
        HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\ReparsePoints");
        std::map<std::u16string, std::vector<UCHAR>> values = ValuesOf(key);
        ZwClose(key);
        return values;
    };
    auto reparseData = [&](std::vector<UCHAR>* Data) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\GLOBAL??\\C:\\mnt");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE folder;
        IO_STATUS_BLOCK io;
        NTSTATUS status = ZwCreateFile(&folder, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, NULL, 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                       FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                       NULL, 0);
        if (!NT_SUCCESS(status)) return status;
        Data->resize(1024);
        status = ZwFsControlFile(folder, NULL, NULL, NULL, &io, FSCTL_GET_REPARSE_POINT, NULL, 0, Data->data(),
                                 (ULONG)Data->size());
        ZwClose(folder);
        return status;
    };
    auto folderNotice = [&](ULONG Code, const std::u16string& VolumeName) {
        MOUNTMGR_CREATE_POINT_INPUT header = {8, (USHORT)(recorded.size() * 2), (USHORT)(8 + recorded.size() * 2),
                                              (USHORT)(VolumeName.size() * 2)};
        std::vector<UCHAR> input((UCHAR*)&header, (UCHAR*)(&header + 1));
        for (const std::u16string* text : {(const std::u16string*)&recorded, &VolumeName}) {
            input.insert(input.end(), (const UCHAR*)text->data(), (const UCHAR*)(text->data() + text->size()));
        }
        return MountManagerRequest(Code, input);
    };
    WithSessionStorage(SessionA, [&](HANDLE bus, StorageId id, HANDLE storage) {
        std::u16string volumeName = VolumeNameOf(id);
        struct {
            std::u16string Path;
            NTSTATUS Status;
        } adds[] = {
            {u"C:\\no such folder", STATUS_OBJECT_NAME_NOT_FOUND},
            {u"1:", STATUS_INVALID_PARAMETER},
            {u"\\\\?\\q:\\", STATUS_SUCCESS},  // the drive letter Q:
            {u"\\\\.\\Q:", STATUS_OBJECT_NAME_COLLISION},
            {u"C:\\mnt\\", STATUS_SUCCESS},
            {u"C:\\mnt", STATUS_OBJECT_NAME_COLLISION},  // a mount point already
        };
        for (const auto& add : adds) {
            EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT, PathBytes(add.Path)).Status,
                      add.Status)
                << std::string(add.Path.begin(), add.Path.end());
        }
        std::vector<LISTED_POINT> points = ListPoints(storage);
        ASSERT_EQ(points.size(), 3u);
        EXPECT_EQ(points[1].Name, u"Q:");
        EXPECT_EQ(points[1].Flags, (ULONG)LINK_MOUNT_MANAGER);
        EXPECT_EQ(points[2].Name, u"C:\\mnt");
        EXPECT_EQ(points[2].Flags, (ULONG)LINK_REPARSE_POINT);
        EXPECT_EQ(DriveLettersOf(id), (std::vector<std::u16string>{u"D:", u"Q:"}));
        EXPECT_EQ(MountedDevicesValues()[u"\\DosDevices\\Q:"], StorageUniqueId(id));
        RunAsSystemThread([&] {
            std::vector<UCHAR> data;
            ASSERT_EQ(reparseData(&data), STATUS_SUCCESS);
            auto reparse = (PREPARSE_DATA_BUFFER)data.data();
            EXPECT_EQ(reparse->ReparseTag, IO_REPARSE_TAG_MOUNT_POINT);
            EXPECT_EQ(reparse->ReparseDataLength, volumeName.size() * 2 + 14);
            EXPECT_EQ(std::u16string(reparse->MountPointReparseBuffer.PathBuffer,
                                     reparse->MountPointReparseBuffer.SubstituteNameLength / 2),
                      volumeName + u"\\");
            EXPECT_EQ(reparse->MountPointReparseBuffer.PrintNameLength, 0u);
            std::vector<UCHAR> value = reparseRecords()[recorded];
            EXPECT_EQ(std::u16string((const char16_t*)value.data(), value.size() / 2),
                      volumeName + std::u16string(1, u'\0'));
        });
        // The manager heard of it on a work item: the folder is that volume's now. The probe
        // changes the manager only once it has heard, and gives the folder back at once.
        EXPECT_TRUE(Eventually([&] {
            return folderNotice(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, volumeName) == STATUS_SUCCESS;
        }));
        EXPECT_EQ(folderNotice(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, volumeName), STATUS_SUCCESS);
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT,
                              PointRequest(0, u"c:\\MNT", SessionA, SessionA))
                      .Status,
                  STATUS_SUCCESS);
        RunAsSystemThread([&] {
            std::vector<UCHAR> data;
            EXPECT_EQ(reparseData(&data), STATUS_NOT_A_REPARSE_POINT);
            EXPECT_EQ(reparseRecords().count(recorded), 0u);
        });
        EXPECT_TRUE(Eventually([&] {
            return folderNotice(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, volumeName) == STATUS_SUCCESS;
        }));
        EXPECT_EQ(folderNotice(IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, volumeName), STATUS_SUCCESS);
    });
    ExpectNothingBehind();
}

// A ReparsePoints value of the storage's volume name that a crash left behind goes, with its
// reparse point, when a storage of that volume name is announced; a value whose folder still
// holds a reparse point that cannot be deleted stays, and values of other volumes stay.
TEST_F(MountPointTest, StaleFolderRecordsGoOnlyWithTheirReparsePoint) {
    std::u16string volumeName;
    WithSessionStorage(SessionA, [&](HANDLE, StorageId id, HANDLE) { volumeName = VolumeNameOf(id); });
    ASSERT_FALSE(volumeName.empty());
    for (const char16_t* folder : {u"C:\\stale", u"C:\\other", u"C:\\foreign"}) {
        ASSERT_EQ(mkdir(MachineHostPath(folder).c_str(), 0755), 0);
    }
    RunAsSystemThread([&] {
        // C:\stale: the mount point itself; C:\other: a reparse point of another kind.
        auto setReparse = [](const char16_t* Path, ULONG Tag) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, Path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE folder;
            IO_STATUS_BLOCK io;
            ASSERT_EQ(ZwCreateFile(&folder, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, NULL,
                                   0),
                      STATUS_SUCCESS);
            alignas(8) UCHAR data[64] = {};
            auto reparse = (PREPARSE_DATA_BUFFER)data;
            reparse->ReparseTag = Tag;
            reparse->ReparseDataLength = 16;
            EXPECT_EQ(ZwFsControlFile(folder, NULL, NULL, NULL, &io, FSCTL_SET_REPARSE_POINT, data,
                                      REPARSE_DATA_BUFFER_HEADER_SIZE + 16, NULL, 0),
                      STATUS_SUCCESS);
            ZwClose(folder);
        };
        setReparse(u"\\GLOBAL??\\C:\\stale", IO_REPARSE_TAG_MOUNT_POINT);
        setReparse(u"\\GLOBAL??\\C:\\other", IO_REPARSE_TAG_SYMLINK);
        HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\ReparsePoints");
        std::u16string foreign = u"\\??\\Volume{00000000-0000-0000-0000-000000000001}";
        for (auto [name, data] : {std::pair{u"\\DosDevices\\C:\\stale", volumeName},
                                  std::pair{u"\\DosDevices\\C:\\other", volumeName},
                                  std::pair{u"\\DosDevices\\C:\\gone", volumeName},
                                  std::pair{u"\\DosDevices\\C:\\foreign", foreign}}) {
            UNICODE_STRING value;
            RtlInitUnicodeString(&value, name);
            EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, (PVOID)data.c_str(), (ULONG)(data.size() + 1) * 2),
                      STATUS_SUCCESS);
        }
        ZwClose(key);
    });
    WithSessionStorage(SessionA, [&](HANDLE, StorageId id, HANDLE) {
        ASSERT_EQ(VolumeNameOf(id), volumeName) << "the manager remembers the volume";
        RunAsSystemThread([&] {
            HANDLE key = OpenPath(std::u16string(StorLibTestServiceKey) + u"\\StorLib\\ReparsePoints");
            std::map<std::u16string, std::vector<UCHAR>> values = ValuesOf(key);
            ZwClose(key);
            EXPECT_EQ(values.count(u"\\DosDevices\\C:\\stale"), 0u);
            EXPECT_EQ(values.count(u"\\DosDevices\\C:\\gone"), 0u);
            EXPECT_EQ(values.count(u"\\DosDevices\\C:\\other"), 1u) << "its reparse point is still there";
            EXPECT_EQ(values.count(u"\\DosDevices\\C:\\foreign"), 1u);
        });
    });
    ExpectNothingBehind();
}

// A drive letter the manager would not delete stays the storage's, and the failure is the
// caller's answer; one the manager no longer knows goes from the storage all the same.
TEST_F(MountPointTest, ADriveLetterStaysWhileTheManagerKeepsIt) {
    WithSessionStorage(SessionA, [&](HANDLE, StorageId id, HANDLE storage) {
        std::vector<UCHAR> request = PointRequest(0, u"D:", SessionA, SessionA);
        // The manager's device cannot be opened for the request.
        PlatFaultInject("ObCreateObject", 1, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS refused = UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, request).Status;
        PlatFaultClearAll();
        EXPECT_EQ(refused, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(ListPoints(storage).size(), 1u);
        EXPECT_EQ(DriveLettersOf(id), std::vector<std::u16string>{u"D:"});
        // Deleted behind the storage's back: the storage's record goes without complaint.
        std::u16string letter = u"\\DosDevices\\D:";
        MOUNTMGR_MOUNT_POINT point = {sizeof(point), (USHORT)(letter.size() * 2)};
        std::vector<UCHAR> input((UCHAR*)&point, (UCHAR*)(&point + 1));
        input.insert(input.end(), (const UCHAR*)letter.data(), (const UCHAR*)(letter.data() + letter.size()));
        std::vector<UCHAR> deleted;
        ASSERT_EQ(MountManagerRequest(IOCTL_MOUNTMGR_DELETE_POINTS, input, 4096, &deleted), STATUS_SUCCESS);
        EXPECT_EQ(UserControl(storage, IOCTL_STORLIB_DELETE_MOUNT_POINT, request).Status, STATUS_SUCCESS);
        EXPECT_TRUE(ListPoints(storage).empty());
    });
    ExpectNothingBehind();
}

// A failure of any platform routine the announcement reaches fails the creation with no
// storage, record, link or letter left; a creation the failure missed is whole.
TEST_F(MountPointTest, AFailureAtAnyStepOfTheAnnouncementLeavesNothingBehind) {
    std::vector<std::pair<const char*, ULONG>> faults;
    // The links and records the creation and the manager make, and the registry work of the
    // stale values' clean-up, whose failures the announcement outlives.
    for (const char* routine :
         {"IoCreateSymbolicLink", "ZwSetValueKey", "ZwDeleteValueKey", "ZwEnumerateValueKey", "ZwOpenKey", "ZwCreateKey"}) {
        for (ULONG nth = 1; nth <= 8; nth++) faults.push_back({routine, nth});
    }
    ULONG failed = 0;
    WithBusHandle(
        [&](HANDLE bus) {
            for (auto [routine, nth] : faults) {
                PlatFaultInject(routine, nth, STATUS_INSUFFICIENT_RESOURCES);
                StorageId id;
                IOCTL_RESULT result = CreateStorage(bus, DiskRequest(), &id);
                PlatFaultClearAll();
                std::string step = std::string(routine) + " " + std::to_string(nth);
                if (NT_SUCCESS(result.Status)) {
                    EXPECT_EQ(DriveLettersOf(id).size(), 1u) << step;
                    EXPECT_EQ(DestroyStorage(bus, id), STATUS_SUCCESS) << step;
                } else {
                    failed++;
                }
                EXPECT_EQ(Bus()->StorageCount, 0u) << step;
                for (char16_t letter = u'D'; letter <= u'Z'; letter++) {
                    EXPECT_EQ(LinkTarget(std::u16string(u"\\GLOBAL??\\") + letter + u":"), u"") << step;
                }
                for (const auto& [name, data] : MountedDevicesValues()) {
                    EXPECT_NE(name.substr(0, 12), u"\\DosDevices\\") << step << " left a letter";
                }
                EXPECT_EQ(PlatPoolOutstandingBytes(STORLIB_POOL_TAG), poolAtStart_) << step;
            }
        },
        UserOf(SessionA));
    EXPECT_GT(failed, 0u) << "no creation failed: the faults missed the announcement";
    ExpectNothingBehind();
}

}  // namespace
