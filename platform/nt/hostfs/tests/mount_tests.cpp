// Mounting C: when the mount's own steps fail: a program's first open answers the failure,
// the disk's VPB stays unmounted with no volume device nor pool left behind, and the next
// open mounts the volume.
#include <platform/fault.h>
#include <platform/verifier.h>
#include "hostfstest.h"

#include <ntifs.h>

namespace {

struct MOUNT_FAULT_CASE {
    const char* Routine;
    NTSTATUS Status;
};

// Pool outstanding but for IRPs, which a failed request hands back to their lookaside
// list rather than to the pool.
SIZE_T PoolOutstanding() {
    const ULONG irpTag = TORV_POOL_TAG('I', 'r', 'p', ' ');
    SIZE_T bytes = 0;
    for (const PLAT_POOL_LEAK& block : PlatPoolOutstanding()) {
        if (block.Tag != irpTag) bytes += block.Bytes;
    }
    return bytes;
}

struct MOUNT_ATTEMPT {
    NTSTATUS Status;
    // What the open left in pool beyond what it found; the program of the attempt before may
    // still be freeing its own records meanwhile, which counts below 0.
    LONGLONG PoolLeft;
};

class MountFaultTest : public MachineTest, public ::testing::WithParamInterface<MOUNT_FAULT_CASE> {
protected:
    // The root of C: opened by a program, as its first open mounts the disk, with the
    // routine's Nth call failing (0: none).
    MOUNT_ATTEMPT OpenSystemRoot(ULONG Nth) {
        MOUNT_ATTEMPT attempt = {STATUS_UNSUCCESSFUL, 0};
        RunAsProgram({}, [&] {
            UserBuffer<WCHAR> text = UserString(u"\\??\\C:\\");
            UserBuffer<UNICODE_STRING> name;
            RtlInitUnicodeString(name, text);
            UserBuffer<OBJECT_ATTRIBUTES> attributes;
            InitializeObjectAttributes(attributes.get(), name, OBJ_CASE_INSENSITIVE, NULL, NULL);
            UserBuffer<HANDLE> handle;
            UserBuffer<IO_STATUS_BLOCK> io;
            SIZE_T before = PoolOutstanding();
            if (Nth) PlatFaultInject(GetParam().Routine, Nth, GetParam().Status);
            attempt.Status = NtOpenFile(handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, attributes, io,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
            PlatFaultClearAll();
            if (NT_SUCCESS(attempt.Status)) NtClose(*handle);
            else attempt.PoolLeft = (LONGLONG)PoolOutstanding() - (LONGLONG)before;
        });
        return attempt;
    }

    // The disk's VPB flags and the number of devices of its file system.
    void ReadDisk(ULONG* VpbFlags, ULONG* Devices) {
        RunAsSystemThread([&] {
            auto disk = (PDEVICE_OBJECT)TestReferenceByName(u"\\Device\\HarddiskVolume1");
            auto control = (PDEVICE_OBJECT)TestReferenceByName(u"\\FileSystem\\HostFsControl");
            ASSERT_TRUE(disk && control);
            *VpbFlags = disk->Vpb->Flags;
            *Devices = 0;
            for (PDEVICE_OBJECT device = control->DriverObject->DeviceObject; device; device = device->NextDevice) {
                (*Devices)++;
            }
            ObDereferenceObject(disk);
            ObDereferenceObject(control);
        });
    }
};

}  // namespace

// Every call of the routine in turn fails, until the mount gets past it: a later failure
// is the open's own, on a mounted volume.
TEST_P(MountFaultTest, AFailedMountLeavesNothingAndTheNextOpenMounts) {
    const MOUNT_FAULT_CASE& fault = GetParam();
    ULONG flags, devicesBefore;
    ReadDisk(&flags, &devicesBefore);
    ASSERT_FALSE(flags & VPB_MOUNTED);
    ULONG failures = 0;
    for (ULONG nth = 1;; nth++) {
        ASSERT_LT(nth, 500u) << "the open never gets past the injection";
        MOUNT_ATTEMPT attempt = OpenSystemRoot(nth);
        ULONG devices;
        ReadDisk(&flags, &devices);
        if (flags & VPB_MOUNTED) {
            EXPECT_EQ(devices, devicesBefore + 1);
            if (!NT_SUCCESS(attempt.Status)) {
                EXPECT_EQ(OpenSystemRoot(0).Status, STATUS_SUCCESS);
            }
            break;
        }
        failures++;
        ASSERT_EQ(attempt.Status, fault.Status) << "call " << nth;
        EXPECT_EQ(devices, devicesBefore) << "call " << nth;
        EXPECT_LE(attempt.PoolLeft, 0) << "call " << nth << ": " << PlatPoolLeakReport();
        EXPECT_EQ(OpenSystemRoot(0).Status, STATUS_SUCCESS) << "after call " << nth;
        // Back to an unmounted disk for the next call: the machine boots again.
        Reboot();
    }
    EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, MountFaultTest,
                         ::testing::Values(MOUNT_FAULT_CASE{"ExAllocatePoolWithTag", STATUS_INSUFFICIENT_RESOURCES},
                                           MOUNT_FAULT_CASE{"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES},
                                           MOUNT_FAULT_CASE{"IoRegisterShutdownNotification",
                                                            STATUS_INSUFFICIENT_RESOURCES},
                                           MOUNT_FAULT_CASE{"IoAllocateIrp", STATUS_INSUFFICIENT_RESOURCES}),
                         [](const auto& Info) { return std::string(Info.param.Routine); });
