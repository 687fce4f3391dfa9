// Mounting against the request channel it rests on, as ratios measured in the same run. The
// driver runs linked into the benchmark on a machine of its own; a serving process creates a
// storage through the bus device, mounts its media and answers every request on raw exchange
// loops (the disk size, the label). The reference comes first: the size request's bare round
// trip on the storage's channel. Then the same request through the mounted volume (its
// channel reference and its default queue), and a whole mount and unmount cycle: a program's
// open of the storage, which mounts the volume, and the invalidation of the device's volumes,
// which takes it down. Last, a program's open and close of an existing file on the mounted
// volume (the file's information, the open, its cleanup and close notices each a round trip)
// beside the same open and close of a file on C:, the machine's host-folder file system.
//
// "x_bare" is each figure over the bare round trip, "x_c" the volume's open and close over
// C:'s; "idle_pct" is the machine's idle share
// during the run, from /proc/stat: the machine is shared, so read the ratios beside it.
#include <benchmark/benchmark.h>
#include <busfdo.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <platform/userheap.h>
#include <stdlib.h>
#include <storlibp.h>
#include <storpdo.h>
#include <stormount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "channel.h"
#include "benchroot.h"
#include "cputimes.h"
#include "serveloop.h"
#include "vexoprocs.h"

namespace {

using BENCH_CLOCK = std::chrono::steady_clock;

double BareRoundTripNanoseconds = 0;
double OpenCloseOnCNanoseconds = 0;

struct SERVED_STORAGE {
    PEPROCESS Server = NULL;
    HANDLE Bus = NULL;
    HANDLE Storage = NULL;
    HANDLE Channel = NULL;
    ULONG Id = 0;
    PDEVICE_OBJECT Device = NULL;
    PETHREAD Serving = NULL;
};

SERVED_STORAGE Served;
PEPROCESS Reader = NULL;

std::u16string BusLink() {
    UNICODE_STRING link;
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\");
    if (!NT_SUCCESS(FormatGuidString(&FsStorLibBusGuid, &prefix, NULL, STORLIB_POOL_TAG, &link))) return {};
    std::u16string path(link.Buffer, link.Length / sizeof(WCHAR));
    ExFreePoolWithTag(link.Buffer, STORLIB_POOL_TAG);
    return path;
}

std::u16string StorageLink() {
    std::string number = std::to_string(Served.Id);
    return BusLink() + u"#" + std::u16string(number.begin(), number.end());
}

// Win32's own copies of the arguments, as a program passes them.
NTSTATUS CreateByName(const std::u16string& Path, ACCESS_MASK Access, ULONG Disposition, PHANDLE Handle) {
    PWSTR name = (PWSTR)BaseAllocateUserScratch((Path.size() + 1) * sizeof(WCHAR));
    memcpy(name, Path.c_str(), (Path.size() + 1) * sizeof(WCHAR));
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, NULL, NULL);
    auto iosb = (PIO_STATUS_BLOCK)BaseAllocateUserScratch(sizeof(IO_STATUS_BLOCK));
    auto handle = (PHANDLE)BaseAllocateUserScratch(sizeof(HANDLE));
    NTSTATUS status = NtCreateFile(handle, Access | SYNCHRONIZE, &attributes, iosb, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, Disposition, FILE_SYNCHRONOUS_IO_NONALERT, NULL,
                                   0);
    *Handle = *handle;
    BaseFreeUserScratch(handle);
    BaseFreeUserScratch(iosb);
    BaseFreeUserScratch(name);
    return status;
}

NTSTATUS OpenByName(const std::u16string& Path, ACCESS_MASK Access, PHANDLE Handle) {
    return CreateByName(Path, Access, FILE_OPEN, Handle);
}

NTSTATUS Control(HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength, void* Output, ULONG OutputLength) {
    auto input = (PUCHAR)BaseAllocateUserScratch(InputLength + 1);
    auto output = (PUCHAR)BaseAllocateUserScratch(OutputLength + 1);
    auto iosb = (PIO_STATUS_BLOCK)BaseAllocateUserScratch(sizeof(IO_STATUS_BLOCK));
    if (InputLength) memcpy(input, Input, InputLength);
    NTSTATUS status = NtDeviceIoControlFile(Handle, NULL, NULL, NULL, iosb, Code, InputLength ? input : NULL,
                                            InputLength, OutputLength ? output : NULL, OutputLength);
    if (OutputLength) memcpy(Output, output, OutputLength);
    BaseFreeUserScratch(iosb);
    BaseFreeUserScratch(output);
    BaseFreeUserScratch(input);
    return status;
}

// A raw exchange loop: the disk size, the label and the volume's opens (each with a handle
// context of its own), answered at once until the channel goes.
VOID ServeStorage(HANDLE ChannelHandle) {
    BenchServeChannel(ChannelHandle, [opens = 0u](PUMCB_EXCHANGE_BLOCK Block) mutable {
        UMCB_REQUEST_RECORD& request = Block->Request;
        if (request.Kind == UMCB_REQ_CREATE_FILE) {
            request.HandleContext = 0x100 + ++opens;
        } else if (request.Kind == UMCB_REQ_GET_VOLUME_SIZE) {
            request.FileContext = 0x10000;
            request.HandleContext = 0x8000;
        } else if (request.Kind == UMCB_REQ_GET_VOLUME_LABEL) {
            request.FileContext = 0x1234ABCD;
            if (request.ParameterCount == 1) request.Parameters[0].Length = 0;
        }
    });
}

BOOLEAN CreateServedStorage() {
    if (!NT_SUCCESS(PlatCreateProcess({.ImageName = u"server.exe", .Administrator = TRUE}, &Served.Server)))
        return FALSE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PlatRunInProcess(Served.Server, [&] {
        if (!NT_SUCCESS(OpenByName(BusLink(), FILE_READ_DATA | FILE_WRITE_DATA, &Served.Bus))) return;
        StorLibCreateStorageRequest request = {};
        request.DeviceType = FILE_DEVICE_DISK;
        request.SectorSize = 512;
        if (!NT_SUCCESS(Control(Served.Bus, IOCTL_STORLIB_CREATE_STORAGE, &request, sizeof(request), &Served.Id,
                                sizeof(Served.Id))))
            return;
        std::u16string link = StorageLink();
        std::string open(sizeof(StorLibOpenDeviceRequest) + link.size() * sizeof(WCHAR), '\0');
        StorLibOpenDeviceRequest header = {SYNCHRONIZE, (USHORT)(link.size() * sizeof(WCHAR))};
        memcpy(open.data(), &header, sizeof(header));
        memcpy(open.data() + sizeof(header), link.data(), link.size() * sizeof(WCHAR));
        ULONG handle = 0;
        if (!NT_SUCCESS(Control(Served.Bus, IOCTL_STORLIB_OPEN_DEVICE, open.data(), (ULONG)open.size(), &handle,
                                sizeof(handle))))
            return;
        Served.Storage = (HANDLE)(ULONG_PTR)handle;
        STORAGE_MOUNT_PARAMETERS block = {};
        block.MaxNameLength = 510;
        block.MaxPathLength = 65534;
        ULONG answer[2] = {};
        status = Control(Served.Storage, IOCTL_STORLIB_MOUNT_MEDIA, &block, sizeof(block), answer, sizeof(answer));
        Served.Channel = (HANDLE)(ULONG_PTR)answer[0];
    });
    if (!NT_SUCCESS(status)) return FALSE;
    Served.Device = BusFindStorageById(StorLibData.BusDevice, Served.Id);
    HANDLE channel = Served.Channel;
    return Served.Device != NULL &&
           NT_SUCCESS(PlatStartThreadInProcess(Served.Server, [channel] { ServeStorage(channel); }, &Served.Serving)) &&
           NT_SUCCESS(PlatCreateProcess({.ImageName = u"services.exe", .LocalSystem = TRUE}, &Reader));
}

PVCB MountedVcb() {
    PVPB vpb = Served.Device->Vpb;
    return (vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject ? (PVCB)vpb->DeviceObject->DeviceExtension : NULL;
}

// A program's open of the storage, which mounts its volume (and opens the volume itself).
BOOLEAN MountByOpen() {
    std::u16string link = StorageLink();
    PlatRunInProcess(Reader, [&] {
        HANDLE handle;
        if (NT_SUCCESS(OpenByName(link, FILE_READ_DATA, &handle))) NtClose(handle);
    });
    return MountedVcb() != NULL;
}

// FSCTL_INVALIDATE_VOLUMES on the file system's control device, from a LocalSystem program.
BOOLEAN InvalidateVolumes() {
    NTSTATUS status = STATUS_PENDING;
    std::u16string link = StorageLink();
    PlatRunInProcess(Reader, [&] {
        HANDLE device, control;
        if (!NT_SUCCESS(OpenByName(link, FILE_READ_ATTRIBUTES, &device))) return;
        if (NT_SUCCESS(OpenByName(u"\\??\\torv6", FILE_READ_DATA, &control))) {
            auto input = (PULONG)BaseAllocateUserScratch(sizeof(ULONG));
            auto iosb = (PIO_STATUS_BLOCK)BaseAllocateUserScratch(sizeof(IO_STATUS_BLOCK));
            *input = (ULONG)(ULONG_PTR)device;
            status = NtFsControlFile(control, NULL, NULL, NULL, iosb, FSCTL_INVALIDATE_VOLUMES, input, sizeof(ULONG),
                                     NULL, 0);
            BaseFreeUserScratch(iosb);
            BaseFreeUserScratch(input);
            NtClose(control);
        }
        NtClose(device);
    });
    return NT_SUCCESS(status);
}

struct LOOP_CLOCK {
    BENCH_CLOCK::time_point Start = BENCH_CLOCK::now();
    CPU_TIMES Cpu = ReadCpuTimes();

    double Finish(benchmark::State& State) {
        auto elapsed = BENCH_CLOCK::now() - Start;
        State.counters["idle_pct"] = IdlePercent(Cpu, ReadCpuTimes());
        return std::chrono::duration<double, std::nano>(elapsed).count() / (double)State.iterations();
    }
};

VOID ReportRatio(benchmark::State& State, double Nanoseconds) {
    if (BareRoundTripNanoseconds > 0) State.counters["x_bare"] = Nanoseconds / BareRoundTripNanoseconds;
}

// The reference: the size request on the storage's channel, its default queue.
VOID BM_BareSizeRoundTrip(benchmark::State& State) {
    PUMCB_CHANNEL channel = NULL;
    if (!NT_SUCCESS(StorageReferenceOwner(Served.Device, &channel))) {
        State.SkipWithError("the storage has no channel");
        return;
    }
    LOOP_CLOCK clock;
    for (auto _ : State) {
        ULONGLONG total, free;
        if (!NT_SUCCESS(StorageQueryVolumeSize(channel, NULL, 10000, 512, &total, &free)))
            State.SkipWithError("a size request failed");
    }
    BareRoundTripNanoseconds = clock.Finish(State);
    ChannelDereference(channel);
}

// The same request through the mounted volume's channel reference and default queue.
VOID BM_MountedSizeQuery(benchmark::State& State) {
    PVCB vcb = MountedVcb();
    if (vcb == NULL && MountByOpen()) vcb = MountedVcb();
    if (vcb == NULL) {
        State.SkipWithError("no volume mounted");
        return;
    }
    LOOP_CLOCK clock;
    for (auto _ : State) {
        ULONGLONG total, free;
        if (!NT_SUCCESS(StorageQueryVolumeSize(vcb->Channel, vcb->DefaultQueue, 10000, 512, &total, &free)))
            State.SkipWithError("a size request failed");
    }
    ReportRatio(State, clock.Finish(State));
}

// A whole cycle: the open that mounts, the invalidation that takes the volume down.
VOID BM_MountUnmountCycle(benchmark::State& State) {
    if (MountedVcb() != NULL) InvalidateVolumes();
    LOOP_CLOCK clock;
    for (auto _ : State) {
        if (!MountByOpen() || !InvalidateVolumes()) State.SkipWithError("a cycle failed");
    }
    ReportRatio(State, clock.Finish(State));
}

// An open of an existing file and its close, as a program makes them.
BOOLEAN OpenAndClose(const std::u16string& Path) {
    NTSTATUS status = STATUS_PENDING;
    PlatRunInProcess(Reader, [&] {
        HANDLE handle;
        status = OpenByName(Path, FILE_READ_DATA, &handle);
        if (NT_SUCCESS(status)) NtClose(handle);
    });
    return NT_SUCCESS(status);
}

// The reference of the opens: a file on C:.
VOID BM_OpenCloseOnC(benchmark::State& State) {
    NTSTATUS made = STATUS_PENDING;
    PlatRunInProcess(Reader, [&] {
        HANDLE file;
        made = CreateByName(u"\\??\\C:\\bench.txt", FILE_WRITE_DATA, FILE_OPEN_IF, &file);
        if (NT_SUCCESS(made)) NtClose(file);
    });
    if (!NT_SUCCESS(made)) {
        State.SkipWithError("the file on C: could not be made");
        return;
    }
    LOOP_CLOCK clock;
    for (auto _ : State) {
        if (!OpenAndClose(u"\\??\\C:\\bench.txt")) State.SkipWithError("an open failed");
    }
    OpenCloseOnCNanoseconds = clock.Finish(State);
}

// The same on the mounted volume, whose serving loop reports every name as a file.
VOID BM_OpenCloseOnVolume(benchmark::State& State) {
    if (MountedVcb() == NULL && !MountByOpen()) {
        State.SkipWithError("no volume mounted");
        return;
    }
    std::u16string path = StorageLink() + u"\\bench.txt";
    LOOP_CLOCK clock;
    for (auto _ : State) {
        if (!OpenAndClose(path)) State.SkipWithError("an open failed");
    }
    double nanoseconds = clock.Finish(State);
    if (OpenCloseOnCNanoseconds > 0) State.counters["x_c"] = nanoseconds / OpenCloseOnCNanoseconds;
}

BENCHMARK(BM_BareSizeRoundTrip)->UseRealTime();
BENCHMARK(BM_MountedSizeQuery)->UseRealTime();
BENCHMARK(BM_MountUnmountCycle)->UseRealTime();
BENCHMARK(BM_OpenCloseOnC)->UseRealTime();
BENCHMARK(BM_OpenCloseOnVolume)->UseRealTime();

// The driver's service key, as the machine's service loader would find it.
VOID RegisterService() {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\torv6");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL))) return;
    const std::pair<PCWSTR, ULONG> dwords[] = {{u"Type", 2}, {u"Start", 3}, {u"ErrorControl", 1}};
    for (const auto& [valueName, data] : dwords) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, valueName);
        ZwSetValueKey(key, &value, 0, REG_DWORD, (PVOID)&data, sizeof(data));
    }
    ZwClose(key);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = BenchTemporaryRoot("mount-bench");
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    if (root.empty() || !NT_SUCCESS(MachineCreateRoot(root, {})) || !NT_SUCCESS(MachineBoot(root, options))) {
        fprintf(stderr, "mount_bench: no machine could be booted in %s\n", root.c_str());
        return 1;
    }
    RegisterService();
    if (!NT_SUCCESS(MachineStartLinkedDriver(u"torv6", DriverEntry, NULL)) || !CreateServedStorage()) {
        fprintf(stderr, "mount_bench: the driver or its storage did not start\n");
        MachineShutdown();
        std::filesystem::remove_all(root);
        return 1;
    }
    PlatVerifierStopTrackingIrps();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The machine goes with its volumes, storage and processes; the host process ends next.
    if (MountedVcb() != NULL) InvalidateVolumes();
    MachineShutdown();
    std::filesystem::remove_all(root);
    return 0;
}
