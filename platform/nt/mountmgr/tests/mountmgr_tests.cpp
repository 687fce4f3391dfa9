// The Mount Point Manager as programs meet it: volumes announced get a volume name and a drive
// letter recorded in MountedDevices, a remembered letter comes back, points are made, listed
// and deleted, only administrators change anything, volumes announced at once by several
// threads each get a letter of their own, and a program waiting for a change hears of it.
#include <mountdev.h>
#include <mountmgr.h>
#include <platform/mountmgr.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <set>
#include <thread>

#include "ntos.h"
#include "machine_test.h"

namespace {

// Four test volumes stand in for disks: a small driver linked into the test creates them and
// answers the two queries below for a device name and a unique id. Creating the devices tells the
// manager nothing; a volume becomes known to it when a test announces it.
constexpr ULONG VolumeCount = 4;
// A device's position here is its volume number, so this array is the sole map from a
// DEVICE_OBJECT back to its name and id. Driver entry fills it again after a reboot.
PDEVICE_OBJECT Volumes[VolumeCount];

// One digit is appended by adding to u'0', so the index must stay below 10. Index 2 gives
// \Device\TestVolume2.
std::u16string VolumeDeviceName(ULONG Index) { return u"\\Device\\TestVolume" + std::u16string(1, u'0' + Index); }
// The id is raw bytes with no terminator, so tests can compare it directly with what
// MountedDevices holds.
std::string VolumeUniqueId(ULONG Index) { return "test-volume-" + std::to_string(Index); }

// The status is passed in and returned from the parameter because the IRP may already be freed
// once IoCompleteRequest returns.
NTSTATUS CompleteVolume(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A counted answer, or its length alone with STATUS_BUFFER_OVERFLOW when it does not fit.
NTSTATUS ReplyCounted(PIRP Irp, const void* Data, USHORT Bytes) {
    // For volume 0 the name is 19 characters, 38 bytes, so the full answer takes 40. Fewer than
    // sizeof(MOUNTDEV_NAME), 4 bytes, is too small even for the length; 4 to 39 bytes get the
    // length and the overflow status.
    ULONG output = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < sizeof(MOUNTDEV_NAME)) return CompleteVolume(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto reply = (PMOUNTDEV_NAME)Irp->AssociatedIrp.SystemBuffer;
    // Written before the fit check, since the caller needs this length to size its next request.
    reply->NameLength = Bytes;
    if (output < sizeof(USHORT) + Bytes) return CompleteVolume(Irp, STATUS_BUFFER_OVERFLOW, sizeof(MOUNTDEV_NAME));
    RtlCopyMemory(reply->Name, Data, Bytes);
    return CompleteVolume(Irp, STATUS_SUCCESS, sizeof(USHORT) + Bytes);
}

// Names and unique ids share one layout, a USHORT byte count followed by the data, which is why
// both queries can go through ReplyCounted. The name's count is characters times two; the id's is
// its plain size.
NTSTATUS VolumeDeviceControl(PDEVICE_OBJECT Device, PIRP Irp) {
    // The device must be one of the four: for a pointer not in the array std::find yields index 4,
    // which belongs to no volume.
    ULONG index = (ULONG)(std::find(Volumes, Volumes + VolumeCount, Device) - Volumes);
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
        std::u16string name = VolumeDeviceName(index);
        return ReplyCounted(Irp, name.data(), (USHORT)(name.size() * sizeof(WCHAR)));
    }
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
        std::string id = VolumeUniqueId(index);
        return ReplyCounted(Irp, id.data(), (USHORT)id.size());
    }
    default:
        return CompleteVolume(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS VolumeOpenClose(PDEVICE_OBJECT Device, PIRP Irp) { return CompleteVolume(Irp, STATUS_SUCCESS, 0); }

// Deletes the four devices and clears their slots, so no pointer to a deleted device stays behind
// in the global array.
VOID VolumeUnload(PDRIVER_OBJECT DriverObject) {
    for (PDEVICE_OBJECT& volume : Volumes) {
        IoDeleteDevice(volume);
        volume = NULL;
    }
}

// Volume 3 has removable media.
NTSTATUS VolumeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (ULONG i = 0; i < VolumeCount; ++i) {
        std::u16string text = VolumeDeviceName(i);
        // Both lengths are in bytes, not characters. The string borrows text's buffer, which lives
        // for this pass of the loop alone.
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_DISK, i == 3 ? FILE_REMOVABLE_MEDIA : 0,
                                         FALSE, &Volumes[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = VolumeOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = VolumeOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VolumeDeviceControl;
    DriverObject->DriverUnload = VolumeUnload;
    return STATUS_SUCCESS;
}

// A mount point copied out of an answer, so it outlives the output buffer. The defaulted
// comparison covers all three fields, which lets tests compare whole lists. Inside this namespace
// the name hides the Windows POINT.
struct POINT {
    std::u16string LinkName;
    std::string UniqueId;
    std::u16string DeviceName;
    bool operator==(const POINT&) const = default;
};

// Copies raw memory into a vector, so that a request can be built as a fixed header with its
// strings appended.
std::vector<UCHAR> Bytes(const void* Data, SIZE_T Size) {
    return std::vector<UCHAR>((const UCHAR*)Data, (const UCHAR*)Data + Size);
}

// A MOUNTMGR_MOUNT_POINT naming only a link (or nothing).
std::vector<UCHAR> PointInput(const std::u16string& LinkName = u"") {
    // With no name the structure stays zeroed, which asks for every point. With \DosDevices\X: (14
    // characters) the offset is 24, just past the structure, the length is 28 bytes and the whole
    // input is 52.
    MOUNTMGR_MOUNT_POINT point = {};
    if (!LinkName.empty()) {
        point.SymbolicLinkNameOffset = sizeof(point);
        point.SymbolicLinkNameLength = (USHORT)(LinkName.size() * sizeof(WCHAR));
    }
    std::vector<UCHAR> input = Bytes(&point, sizeof(point));
    std::vector<UCHAR> name = Bytes(LinkName.data(), LinkName.size() * sizeof(WCHAR));
    input.insert(input.end(), name.begin(), name.end());
    return input;
}

// Builds the arrival record, a USHORT byte count followed directly by the unterminated device
// name. Volume 0 gives 2 + 38 = 40 bytes.
std::vector<UCHAR> ArrivalInput(ULONG Index) {
    std::u16string name = VolumeDeviceName(Index);
    USHORT length = (USHORT)(name.size() * sizeof(WCHAR));
    std::vector<UCHAR> input = Bytes(&length, sizeof(length));
    std::vector<UCHAR> text = Bytes(name.data(), length);
    input.insert(input.end(), text.begin(), text.end());
    return input;
}

// Lays out the header, the link name and then the target, with offsets counted from the start of
// the buffer. For \DosDevices\X: and volume 0 the four fields are 8, 28, 36 and 38, in 74 bytes.
// Target may be a device name or a volume name, and the folder notices use the same layout.
std::vector<UCHAR> CreatePointInput(const std::u16string& LinkName, const std::u16string& Target) {
    MOUNTMGR_CREATE_POINT_INPUT header = {sizeof(header), (USHORT)(LinkName.size() * 2),
                                          (USHORT)(sizeof(header) + LinkName.size() * 2), (USHORT)(Target.size() * 2)};
    std::vector<UCHAR> input = Bytes(&header, sizeof(header));
    for (const std::u16string* text : {&LinkName, &Target}) {
        std::vector<UCHAR> bytes = Bytes(text->data(), text->size() * 2);
        input.insert(input.end(), bytes.begin(), bytes.end());
    }
    return input;
}

// Output must be a complete answer: the count and offsets are followed as they stand. Offsets run
// from the start of the buffer and lengths are in bytes, so the two names are halved into
// characters while the id is taken byte for byte.
std::vector<POINT> ParsePoints(const std::vector<UCHAR>& Output) {
    auto points = (const MOUNTMGR_MOUNT_POINTS*)Output.data();
    std::vector<POINT> parsed;
    for (ULONG i = 0; i < points->NumberOfMountPoints; ++i) {
        const MOUNTMGR_MOUNT_POINT& point = points->MountPoints[i];
        const UCHAR* base = Output.data();
        parsed.push_back({std::u16string((const WCHAR*)(base + point.SymbolicLinkNameOffset),
                                         point.SymbolicLinkNameLength / 2),
                          std::string((const char*)base + point.UniqueIdOffset, point.UniqueIdLength),
                          std::u16string((const WCHAR*)(base + point.DeviceNameOffset), point.DeviceNameLength / 2)});
    }
    return parsed;
}

class MountMgrTest : public MachineTest {
protected:
    // Without this option the machine would boot with no manager for the requests to reach.
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.StartMountPointManager = TRUE;
        return options;
    }
    // The base class has to bring the machine up before a driver can start on it. No volume is
    // announced here, so a test begins with an empty list of points.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(MachineStartLinkedDriver(u"TestVolume", VolumeDriverEntry, NULL), STATUS_SUCCESS);
    }

    // One request through \\.\MountPointManager from a program; Output is resized to the answer.
    NTSTATUS Request(ULONG Code, std::vector<UCHAR> Input, std::vector<UCHAR>* Output = NULL,
                     BOOLEAN Administrator = TRUE, LUID LogonId = {0x3e7, 0}) {
        // This is what the caller sees if the device cannot be opened, because the ASSERT below
        // leaves the lambda and not this method.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = Administrator;
        options.LogonId = LogonId;
        RunAsProgram(options, [&] {
            HANDLE device = CreateFileW(u"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(device, INVALID_HANDLE_VALUE);
            UserBuffer<UCHAR> input(Input.data(), Input.size());
            // A caller that passes Output gets a buffer of at least one byte, even for an empty
            // vector; a null Output means the request carries no output buffer at all.
            SIZE_T outputSize = Output ? std::max<size_t>(Output->size(), 1) : 0;
            UserBuffer<UCHAR> output(outputSize);
            IO_STATUS_BLOCK io = {};
            // The handle is opened without FILE_FLAG_OVERLAPPED, so the call does not return until
            // the request has ended. The status is therefore final, and a change notification
            // blocks the calling thread here.
            status = NtDeviceIoControlFile(device, NULL, NULL, NULL, &io, Code, Input.empty() ? NULL : input.get(),
                                           (ULONG)Input.size(), outputSize ? output.get() : NULL, (ULONG)outputSize);
            if (Output) {
                // The whole buffer is copied and then cut to the bytes reported. As io starts
                // zeroed, a request that fails without filling it leaves Output empty.
                Output->assign(output.get(), output + outputSize);
                Output->resize(io.Information);
            }
            CloseHandle(device);
        });
        return status;
    }

    // Runs with the defaults of Request, as an administrator and with no output buffer.
    NTSTATUS Announce(ULONG Index) { return Request(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, ArrivalInput(Index)); }

    // A change notification with the count last seen; the count it answers.
    ULONG ChangeAfter(ULONG Seen, NTSTATUS* Status) {
        std::vector<UCHAR> output(sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO));
        *Status = Request(IOCTL_MOUNTMGR_CHANGE_NOTIFY, Bytes(&Seen, sizeof(Seen)), &output, FALSE);
        // Keeps the cast below from reading a short or empty answer. Zero is distinguishable from
        // a real count, which the wait test expects to be nonzero.
        if (output.size() != sizeof(MOUNTMGR_CHANGE_NOTIFY_INFO)) return 0;
        return ((PMOUNTMGR_CHANGE_NOTIFY_INFO)output.data())->EpicNumber;
    }

    // Expects success, so a name that has no point fails the test here; tests of missing names
    // call Request themselves. An empty name lists all points.
    std::vector<POINT> Points(const std::u16string& LinkName = u"") {
        std::vector<UCHAR> output(4096);
        EXPECT_EQ(Request(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(LinkName), &output), STATUS_SUCCESS);
        return ParsePoints(output);
    }

    std::vector<std::u16string> LettersOf(ULONG Index) {
        std::vector<std::u16string> letters;
        for (const POINT& point : Points()) {
            if (point.UniqueId == VolumeUniqueId(Index) && point.LinkName.rfind(u"\\DosDevices\\", 0) == 0) {
                letters.push_back(point.LinkName);
            }
        }
        return letters;
    }

    // The MountedDevices value of the name, or empty.
    std::string Recorded(const std::u16string& Name) {
        // Stays empty when the value is missing, cannot be read, or does not fit with its header
        // into the 512 bytes below.
        std::string data;
        WithMountedDevices(Name, [&](HANDLE Key, PUNICODE_STRING Value) {
            UCHAR buffer[512];
            ULONG returned;
            if (NT_SUCCESS(ZwQueryValueKey(Key, Value, KeyValuePartialInformation, buffer, sizeof(buffer), &returned))) {
                auto info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
                data.assign((const char*)info->Data, info->DataLength);
            }
        });
        return data;
    }

    // Plants a value as if the manager had remembered it, with the id's bytes as REG_BINARY data
    // and no terminator.
    VOID Record(const std::u16string& Name, const std::string& Data) {
        WithMountedDevices(Name, [&](HANDLE Key, PUNICODE_STRING Value) {
            EXPECT_EQ(ZwSetValueKey(Key, Value, 0, REG_BINARY, (PVOID)Data.data(), (ULONG)Data.size()), STATUS_SUCCESS);
        });
    }

    // Body on a system thread with the MountedDevices key and the value's name.
    VOID WithMountedDevices(const std::u16string& Name, std::function<void(HANDLE, PUNICODE_STRING)> Body) {
        // Callers capture locals by reference and use them as soon as this returns, so the thread
        // must have finished Body by then.
        RunAsSystemThread([&] {
            UNICODE_STRING key, value;
            RtlInitUnicodeString(&key, u"\\Registry\\Machine\\System\\MountedDevices");
            RtlInitUnicodeString(&value, Name.c_str());
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &key, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE handle;
            // Opens the key, or creates it if absent, so Body also runs on a machine where nothing
            // was recorded yet. If this fails, the lambda returns and Body is not called.
            ASSERT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL), STATUS_SUCCESS);
            Body(handle, &value);
            ZwClose(handle);
        });
    }

    // Where the link leads, or empty when there is none.
    std::u16string LinkTarget(const std::u16string& Name) {
        std::u16string target;
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, Name.c_str());
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
            HANDLE link;
            // Returning here leaves only the lambda; target is still empty, which is how a missing
            // link is reported.
            if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes))) return;
            WCHAR buffer[256];
            // Length starts at 0 and the maximum is 512 bytes. The query sets Length to the bytes
            // written, hence the halving below instead of relying on a terminator.
            UNICODE_STRING text{0, sizeof(buffer), buffer};
            if (NT_SUCCESS(ZwQuerySymbolicLinkObject(link, &text, NULL))) target.assign(buffer, text.Length / 2);
            ZwClose(link);
        });
        return target;
    }
};

TEST_F(MountMgrTest, AnAnnouncedVolumeGetsAVolumeNameAndTheFirstFreeLetterRecordedInMountedDevices) {
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    std::vector<POINT> points = Points();
    // One point is the volume name, listed first, and the other is the letter.
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].LinkName.substr(0, 11), u"\\??\\Volume{");
    EXPECT_EQ(points[0].LinkName.size(), 11u + 37u);
    // C: is the machine's system disk, so the first free letter is D:.
    EXPECT_EQ(points[1], (POINT{u"\\DosDevices\\D:", VolumeUniqueId(0), VolumeDeviceName(0)}));
    EXPECT_EQ(points[0].DeviceName, VolumeDeviceName(0));
    EXPECT_EQ(Recorded(u"\\DosDevices\\D:"), VolumeUniqueId(0));
    EXPECT_EQ(Recorded(points[0].LinkName), VolumeUniqueId(0));
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\D:"), VolumeDeviceName(0));
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??" + points[0].LinkName.substr(3)), VolumeDeviceName(0));
    // Announced again (its device made anew), it gets the same points back.
    EXPECT_EQ(Announce(0), STATUS_SUCCESS);
    // Comparing whole points means the volume name must keep the same GUID, not merely the same
    // letter.
    EXPECT_EQ(Points(), points);
}

// The letter is global whichever logon session the administrator who announces it is in.
TEST_F(MountMgrTest, PointsAreGlobalNamesWhateverTheRequestorsSession) {
    // The low part 0x10001 and high part 0 form the directory name 00000000-00010001 looked up
    // below.
    constexpr LUID session = {0x10001, 0};
    ASSERT_EQ(Request(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, ArrivalInput(0), NULL, TRUE, session), STATUS_SUCCESS);
    ASSERT_EQ(Request(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(u"\\DosDevices\\X:", VolumeDeviceName(0)), NULL,
                      TRUE, session),
              STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\D:"), VolumeDeviceName(0));
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\X:"), VolumeDeviceName(0));
    // A link made in the requestor's own session would turn up in this directory, and the global
    // lookups above would fail.
    EXPECT_EQ(LinkTarget(u"\\Sessions\\0\\DosDevices\\00000000-00010001\\X:"), u"");
    std::vector<UCHAR> deleted(4096);
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"\\DosDevices\\X:"), &deleted, TRUE, session),
              STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\X:"), u"");
}

TEST_F(MountMgrTest, AVolumeThatComesBackAfterARestartGetsItsRememberedNameAndLetter) {
    ASSERT_EQ(Announce(1), STATUS_SUCCESS);
    // Element 0 is the volume name, compared after the restart to show that the GUID was
    // remembered.
    std::vector<POINT> before = Points();
    Reboot();
    ASSERT_EQ(MachineStartLinkedDriver(u"TestVolume", VolumeDriverEntry, NULL), STATUS_SUCCESS);
    // D: is reserved in the registry for volume 1 before anything is announced. Volume 0,
    // announced first, must therefore pass over D: although no present volume uses it, and take
    // E:.
    Record(u"\\DosDevices\\D:", VolumeUniqueId(1));
    // Records alone make no points; a remembered volume is listed once it has been announced
    // again.
    EXPECT_TRUE(Points().empty());
    // The letter C: is remembered for volume 1, so volume 0 gets D:.
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    EXPECT_EQ(LettersOf(0), std::vector<std::u16string>{u"\\DosDevices\\E:"});
    ASSERT_EQ(Announce(1), STATUS_SUCCESS);
    EXPECT_EQ(Points(before[0].LinkName), std::vector<POINT>{before[0]});
    EXPECT_EQ(LettersOf(1), std::vector<std::u16string>{u"\\DosDevices\\D:"});
}

TEST_F(MountMgrTest, WithAutomaticMountingOffOnlyRemovableVolumesGetALetterAndTheSettingOutlastsARestart) {
    MOUNTMGR_SET_AUTO_MOUNT off = {Disabled};
    ASSERT_EQ(Request(IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes(&off, sizeof(off))), STATUS_SUCCESS);
    // The setting is read back after the restart, so it must have been stored and not just held in
    // memory.
    Reboot();
    ASSERT_EQ(MachineStartLinkedDriver(u"TestVolume", VolumeDriverEntry, NULL), STATUS_SUCCESS);
    std::vector<UCHAR> state(sizeof(MOUNTMGR_QUERY_AUTO_MOUNT));
    ASSERT_EQ(Request(IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, {}, &state), STATUS_SUCCESS);
    ASSERT_EQ(state.size(), sizeof(MOUNTMGR_QUERY_AUTO_MOUNT));
    EXPECT_EQ(((PMOUNTMGR_QUERY_AUTO_MOUNT)state.data())->CurrentState, Disabled);
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    ASSERT_EQ(Announce(3), STATUS_SUCCESS);
    EXPECT_TRUE(LettersOf(0).empty());
    // Volume 3 was created with FILE_REMOVABLE_MEDIA. It gets D: even though volume 0 came first,
    // because volume 0 took no letter.
    EXPECT_EQ(LettersOf(3), std::vector<std::u16string>{u"\\DosDevices\\D:"});
    // A letter asked for is given all the same.
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(u"\\DosDevices\\q:", VolumeDeviceName(0))),
              STATUS_SUCCESS);
    EXPECT_EQ(LettersOf(0), std::vector<std::u16string>{u"\\DosDevices\\Q:"});
}

TEST_F(MountMgrTest, PointsAreMadeOnceListedByNameAndDeletedWithLinkAndRecord) {
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    ASSERT_EQ(Announce(1), STATUS_SUCCESS);
    // The rows run in order and build on each other: the first makes X:, which the second then
    // collides with, while D: was taken when volume 0 was announced.
    struct {
        std::u16string Link;
        std::u16string Target;
        NTSTATUS Status;
    } cases[] = {
        {u"\\DosDevices\\X:", VolumeDeviceName(0), STATUS_SUCCESS},
        {u"\\DosDevices\\X:", VolumeDeviceName(1), STATUS_OBJECT_NAME_COLLISION},
        {u"\\DosDevices\\D:", VolumeDeviceName(1), STATUS_OBJECT_NAME_COLLISION},
        {u"\\DosDevices\\Y:", VolumeDeviceName(2), STATUS_OBJECT_NAME_NOT_FOUND},  // never announced
        {u"\\DosDevices\\1:", VolumeDeviceName(0), STATUS_INVALID_PARAMETER},
        {u"\\DosDevices\\Folder", VolumeDeviceName(0), STATUS_INVALID_PARAMETER},
    };
    for (auto& row : cases) {
        EXPECT_EQ(Request(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(row.Link, row.Target)), row.Status)
            << (row.Link.size() > 12 ? (char)row.Link[12] : 0);
    }
    // By its volume name too.
    std::u16string volumeName = Points()[0].LinkName;
    // A volume name works as the target in place of a device name; the point lands on volume 0,
    // whose name comes first in the list.
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(u"\\DosDevices\\W:", volumeName)), STATUS_SUCCESS);
    // The order is that of creation: D: on arrival, then X:, then W:. The refused rows left
    // nothing behind.
    EXPECT_EQ(LettersOf(0), (std::vector<std::u16string>{u"\\DosDevices\\D:", u"\\DosDevices\\X:", u"\\DosDevices\\W:"}));

    // Room for the fixed structure with its single entry, but not for the strings. The answer
    // still carries Size, the full length needed, so a program can retry with a large enough
    // buffer.
    std::vector<UCHAR> small(sizeof(MOUNTMGR_MOUNT_POINTS));
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(), &small), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(small.size(), sizeof(MOUNTMGR_MOUNT_POINTS));
    EXPECT_GT(((PMOUNTMGR_MOUNT_POINTS)small.data())->Size, sizeof(MOUNTMGR_MOUNT_POINTS));

    std::vector<UCHAR> deleted(4096);
    ASSERT_EQ(Request(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"\\DosDevices\\X:"), &deleted), STATUS_SUCCESS);
    // Deleting answers with the points removed, in the same form as a query.
    EXPECT_EQ(ParsePoints(deleted),
              std::vector<POINT>{(POINT{u"\\DosDevices\\X:", VolumeUniqueId(0), VolumeDeviceName(0)})});
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\X:"), u"");
    EXPECT_EQ(Recorded(u"\\DosDevices\\X:"), "");
    std::vector<UCHAR> none(4096);
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput(u"\\DosDevices\\X:"), &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(u"\\DosDevices\\X:"), &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountMgrTest, AStandardUserQueriesButChangesNothing) {
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    MOUNTMGR_SET_AUTO_MOUNT off = {Disabled};
    struct {
        ULONG Code;
        std::vector<UCHAR> Input;
    } changes[] = {
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, ArrivalInput(1)},
        {IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(u"\\DosDevices\\X:", VolumeDeviceName(0))},
        {IOCTL_MOUNTMGR_DELETE_POINTS, PointInput()},
        {IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes(&off, sizeof(off))},
    };
    for (auto& change : changes) {
        std::vector<UCHAR> output(4096);
        EXPECT_EQ(Request(change.Code, change.Input, &output, FALSE), STATUS_ACCESS_DENIED) << change.Code;
    }
    std::vector<UCHAR> output(4096);
    EXPECT_EQ(Request(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(), &output, FALSE), STATUS_SUCCESS);
    // Volume 0's name and its letter: the announcement of volume 1 and the X: point added nothing.
    EXPECT_EQ(ParsePoints(output).size(), 2u);
}

TEST_F(MountMgrTest, VolumesAnnouncedAtOnceEachGetALetterOfTheirOwn) {
    std::vector<std::thread> threads;
    NTSTATUS statuses[VolumeCount];
    for (ULONG i = 0; i < VolumeCount; ++i) {
        // i is captured by value because the loop moves on while the thread runs. Each thread
        // writes its own element of statuses, so no lock is needed, and the joins come before any
        // read.
        threads.emplace_back([&, i] { statuses[i] = Announce(i); });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::u16string> letters;
    for (ULONG i = 0; i < VolumeCount; ++i) {
        EXPECT_EQ(statuses[i], STATUS_SUCCESS);
        std::vector<std::u16string> own = LettersOf(i);
        ASSERT_EQ(own.size(), 1u) << i;
        letters.insert(own[0]);
        EXPECT_EQ(Recorded(own[0]), VolumeUniqueId(i));
    }
    // Which volume gets which letter depends on thread timing, so only the set is compared. Four
    // volumes with one letter each filling D: to G: proves that no letter was given twice or
    // skipped.
    EXPECT_EQ(letters, (std::set<std::u16string>{u"\\DosDevices\\D:", u"\\DosDevices\\E:", u"\\DosDevices\\F:",
                                                  u"\\DosDevices\\G:"}));
}

// A folder is told to the manager as a mount point of a known volume, one volume's at a time,
// by kernel mode or an administrator; the notice of its end finds it only once.
TEST_F(MountMgrTest, FolderMountPointsOfKnownVolumes) {
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    ASSERT_EQ(Announce(1), STATUS_SUCCESS);
    std::u16string first = Points()[0].LinkName, second;
    for (const POINT& point : Points()) {
        // Picks volume 1's volume name by its id and prefix, since its letter is listed with the
        // same id.
        if (point.UniqueId == VolumeUniqueId(1) && point.LinkName.rfind(u"\\??\\Volume{", 0) == 0) second = point.LinkName;
    }
    ASSERT_FALSE(second.empty());
    const std::u16string folder = u"\\DosDevices\\C:\\mnt";
    // Order matters here. Once the folder belongs to first, creating it for second collides and
    // deleting it for second finds nothing, as the notice must name the owner. After first's
    // deletion succeeds, repeating it finds nothing, and second may then claim the folder.
    struct {
        ULONG Code;
        std::u16string Volume;
        BOOLEAN Administrator;
        NTSTATUS Status;
    } steps[] = {
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, first, FALSE, STATUS_ACCESS_DENIED},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, u"\\??\\Volume{00000000-0000-0000-0000-000000000000}", TRUE,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, first, TRUE, STATUS_OBJECT_NAME_NOT_FOUND},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, first, TRUE, STATUS_SUCCESS},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, second, TRUE, STATUS_OBJECT_NAME_COLLISION},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, second, TRUE, STATUS_OBJECT_NAME_NOT_FOUND},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, first, TRUE, STATUS_SUCCESS},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, first, TRUE, STATUS_OBJECT_NAME_NOT_FOUND},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, second, TRUE, STATUS_SUCCESS},
    };
    for (const auto& step : steps) {
        // The record has the layout of MOUNTMGR_CREATE_POINT_INPUT: folder, then volume name.
        EXPECT_EQ(Request(step.Code, CreatePointInput(folder, step.Volume), NULL, step.Administrator), step.Status)
            << std::hex << step.Code << " " << std::string(step.Volume.begin(), step.Volume.end());
    }
}

TEST_F(MountMgrTest, MalformedRequestsAreRefusedAndChangeNothing) {
    // The stated length becomes 40 bytes while 38 follow it.
    std::vector<UCHAR> longName = ArrivalInput(0);
    *(PUSHORT)longName.data() += 2;  // one character more than the buffer holds
    std::vector<UCHAR> noName = {0, 0};
    std::u16string missing = u"\\Device\\NoSuchVolume";
    std::vector<UCHAR> unknown = ArrivalInput(0);
    *(PUSHORT)unknown.data() = (USHORT)(missing.size() * 2);
    // Keeps just the length, already set to the new name's 40 bytes, and appends that name. The
    // record is well formed, so the refusal comes from the device not existing.
    unknown.resize(2);
    unknown.insert(unknown.end(), (const UCHAR*)missing.data(), (const UCHAR*)(missing.data() + missing.size()));
    // The offset 0xFFF0 lies far past the 74-byte input. Adding the 38-byte length gives 65558,
    // which would wrap to 22 in 16 bits and seem to fit, so the row also covers that overflow.
    std::vector<UCHAR> pastEnd = CreatePointInput(u"\\DosDevices\\X:", VolumeDeviceName(0));
    ((PMOUNTMGR_CREATE_POINT_INPUT)pastEnd.data())->DeviceNameOffset = 0xFFF0;
    // Three bytes is one and a half characters, which cannot be a name even though it lies inside
    // the buffer.
    std::vector<UCHAR> oddLength = PointInput(u"\\DosDevices\\D:");
    ((PMOUNTMGR_MOUNT_POINT)oddLength.data())->SymbolicLinkNameLength = 3;
    // Neither Enabled nor Disabled.
    ULONG strange = 7;
    // An OutputLength of 0 sends no output buffer. The sizes with - 1 fall one byte short of the
    // fixed structure, the nearest length that must be refused.
    struct {
        ULONG Code;
        std::vector<UCHAR> Input;
        ULONG OutputLength;
        NTSTATUS Status;
    } cases[] = {
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, longName, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, noName, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, unknown, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {IOCTL_MOUNTMGR_CREATE_POINT, pastEnd, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_QUERY_POINTS, std::vector<UCHAR>(sizeof(MOUNTMGR_MOUNT_POINT) - 1), 4096,
         STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_DELETE_POINTS, oddLength, 4096, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(), sizeof(MOUNTMGR_MOUNT_POINTS) - 1, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT, {}, sizeof(MOUNTMGR_QUERY_AUTO_MOUNT) - 1, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_MOUNTMGR_SET_AUTO_MOUNT, Bytes(&strange, sizeof(strange)), 0, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_CREATED, {}, 0, STATUS_INVALID_PARAMETER},
        {IOCTL_MOUNTMGR_VOLUME_MOUNT_POINT_DELETED, CreatePointInput(u"\\DosDevices\\C:\\mnt", u"\\Device\\X"), 0,
         STATUS_INVALID_PARAMETER},
    };
    for (auto& row : cases) {
        std::vector<UCHAR> output(row.OutputLength);
        EXPECT_EQ(Request(row.Code, row.Input, row.OutputLength ? &output : NULL), row.Status)
            << std::hex << row.Code << " " << row.Input.size();
    }
    // No refused request may have left a point behind, including the arrival of the unknown
    // device.
    EXPECT_TRUE(Points().empty());
}

// A standard user's program waits with the count it has seen: a count that moved is answered
// at once, the current one once a volume arrives or goes, and the wait is cancellable.
TEST_F(MountMgrTest, AWaitForAChangeEndsWhenThePointsChange) {
    NTSTATUS status;
    // The count is never expected to be 0, so passing 0 is answered at once and yields the current
    // count.
    ULONG first = ChangeAfter(0, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(first, 0u);

    // Atomic because it is read while the waiter may still be running; next and waited are plain
    // and are read after the join.
    std::atomic<bool> answered{false};
    ULONG next = 0;
    NTSTATUS waited = STATUS_UNSUCCESSFUL;
    std::thread waiter([&] {
        next = ChangeAfter(first, &waited);
        answered = true;
    });
    // Gives the waiter time to send its request, so that an answer that comes too early would be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered) << "nothing changed yet";
    ASSERT_EQ(Announce(0), STATUS_SUCCESS);
    // Returns only because the announcement moved the count; if it did not, the test would hang
    // here.
    waiter.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_NE(next, first);
    // The old count is answered without waiting. For the two to be equal, the count must not move
    // again after the waiter's answer.
    EXPECT_EQ(ChangeAfter(first, &status), next) << "a count seen before the change";

    PLAT_PROCESS_OPTIONS options;
    RunAsProgram(options, [&] {
        // Overlapped, unlike the handle in Request, so the wait comes back as STATUS_PENDING and
        // this same thread can cancel it. Read access is enough.
        HANDLE device = CreateFileW(u"\\\\.\\MountPointManager", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        UserBuffer<MOUNTMGR_CHANGE_NOTIFY_INFO> info;
        // The current count makes the request wait; an older one would complete at once and leave
        // nothing to cancel.
        info->EpicNumber = next;
        UserBuffer<IO_STATUS_BLOCK> io;
        EXPECT_EQ(NtDeviceIoControlFile(device, event, NULL, NULL, io.get(), IOCTL_MOUNTMGR_CHANGE_NOTIFY, info.get(),
                                        sizeof(*info), info.get(), sizeof(*info)),
                  STATUS_PENDING);
        EXPECT_TRUE(CancelIoEx(device, NULL));
        // The cancelled request still has to complete before its status can be read and the event
        // and buffers let go.
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(io->Status, STATUS_CANCELLED);
        CloseHandle(event);
        CloseHandle(device);
    });

    // next is passed by value and overwritten when the wait ends, so the main thread leaves it
    // alone until the join.
    std::thread removal([&] { next = ChangeAfter(next, &waited); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunAsSystemThread([&] {
        std::u16string name = VolumeDeviceName(0);
        UNICODE_STRING device = {(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), name.data()};
        // Removal is reported by a direct kernel call with the device name, not by a request
        // through the device, hence the system thread.
        PlatMountMgrVolumeRemoved(&device);
    });
    removal.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    // Passing 0 reads the current count, which must still be the one that the removal produced.
    EXPECT_EQ(ChangeAfter(0, &status), next);
}

}  // namespace
