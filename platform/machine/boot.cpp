// Boot and shutdown of the machine of a root, one machine per process at a time.
#include "mip.h"

namespace {

BOOLEAN MipBooted;
std::string MipBootedRoot;
PDRIVER_OBJECT MipHostFsDriver;

// The system disk and the file system behind C: are the machine's own, not services: they
// come before any service and go after the shutdown requests, so no pool of theirs is
// left to a driver still loaded.
VOID MipStartSystemDisk(const std::string& Root) {
    HostFsSetSystemFolder(Root + "/C", Root + "/hostfs");
    UNICODE_STRING name, path;
    RtlInitUnicodeString(&name, u"HostFs");
    RtlInitUnicodeString(&path, MIP_SERVICES_PATH u"\\HostFs");
    PspRunInSystemThread([&] {
        if (!NT_SUCCESS(IopCreateDriver(&name, HostFsDriverEntry, &path, 2, NULL, &MipHostFsDriver))) {
            MipHostFsDriver = NULL;
        }
    });
}

VOID MipStopSystemDisk() {
    if (!MipHostFsDriver) return;
    PspRunInSystemThread([] { IopUnloadDriver(MipHostFsDriver); });
    MipHostFsDriver = NULL;
}

// The machine's own drivers go with it, so that pool they leave is a leak like any driver's
// and the drivers of the tests are the only ones that can stay loaded.
VOID MipStopMachineDrivers() {
    for (const char16_t* name : {u"Mup", u"Npfs", u"Msfs", u"MountMgr"}) MachineStopService(name);
}

NTSTATUS MipInitializeSystem(const std::string& Root) {
    NTSTATUS status;
    PspRunInSystemThread([&] {
        IopInitializeIoSystem();
        status = CmpInitializeRegistry(MipHivePath(Root));
        if (!NT_SUCCESS(status)) return;
        status = MipCreateEventLogKeys();
        if (!NT_SUCCESS(status)) {
            CmpShutdownRegistry();
            return;
        }
        ElfInitialize(MipEventLogPath(Root));
        CcpInitializeCacheManager();
    });
    return status;
}

VOID MipFailBoot() {
    IopShutdownIoSystem();
    ExpShutdownExecutive();
    ExpReleaseLeftoverPool();
    MipReleaseRootLock();
    MipBootedRoot.clear();
}

// Persists the logs and the registry; what the registry reports becomes findings. While
// threads are held in the drivers still loaded, those drivers keep their objects and images
// for the rest of the host process: the held threads and the pool they reach are theirs.
VOID MipShutdownSystem(BOOLEAN ThreadsHeld, std::vector<std::string>* Findings) {
    PspRunInSystemThread([&] {
        ElfShutdown();
        for (std::string& finding : CmpShutdownRegistry()) Findings->push_back(std::move(finding));
    });
    if (ThreadsHeld) MipKeepLoadedDrivers();
    else MipDropLoadedDrivers();
    for (std::string& finding : IopTakeVerifierFindings()) Findings->push_back(std::move(finding));
    IopShutdownIoSystem();
    for (std::string& finding : IopTakeVerifierFindings()) Findings->push_back(std::move(finding));
}

// Pool still allocated is a leak when every driver was unloaded; a driver that stays loaded
// may hold pool rightly, so then the blocks are only noted in the debug output. Either way
// the blocks go back to the host with the machine.
VOID MipCheckPool(const std::vector<std::u16string>& Loaded, std::vector<std::string>* Findings) {
    std::string leaks = PlatPoolLeakReport();
    if (leaks.empty()) return;
    if (Loaded.empty()) {
        Findings->push_back("pool leak: " + leaks);
        return;
    }
    std::string drivers;
    for (const std::u16string& name : Loaded) drivers += (drivers.empty() ? "" : ", ") + MipNarrow(name);
    RtlpAppendDebugOutput("ntmachine: pool held at shutdown by the drivers still loaded (" + drivers + "): " + leaks +
                          "\n");
}

}  // namespace

NTSTATUS MachineBoot(const std::string& Root, const MACHINE_BOOT_OPTIONS& Options) {
    if (MipBooted) return STATUS_INVALID_DEVICE_STATE;
    MACHINE_CONFIG config;
    NTSTATUS status = MachineReadConfig(Root, &config);
    if (!NT_SUCCESS(status)) return status;
    status = MipAcquireRootLock(Root);
    if (!NT_SUCCESS(status)) return status;
    KiSystemConfiguration = {config.MajorVersion, config.MinorVersion,
                             config.BuildNumber,  config.Is64Bit,
                             config.SystemSize,   Options.ClockScale > 0 ? Options.ClockScale : 1.0,
                             config.TimeZoneBias};
    MipBootedRoot = Root;
    RtlpResetDebugOutput();
    MipForgetShutdownRequest();
    MipForgetMessageBoxes();
    ExpInitializeExecutive();
    status = MipInitializeSystem(Root);
    if (!NT_SUCCESS(status)) {
        MipFailBoot();
        return status;
    }
    MipBooted = TRUE;
    MipStartSystemDisk(Root);
    if (Options.StartPnpBus) {
        MachineStartDiskClassStandIn();
        MachineStartPnpBusStandIn();
    }
    if (Options.StartMountPointManager) MachineStartLinkedDriver(u"MountMgr", MountMgrDriverEntry, NULL);
    if (Options.StartMailslotFileSystem) MachineStartLinkedDriver(u"Msfs", MsfsDriverEntry, NULL);
    if (Options.StartNamedPipeFileSystem) MachineStartLinkedDriver(u"Npfs", NpfsDriverEntry, NULL);
    if (Options.StartUncProvider) MachineStartLinkedDriver(u"Mup", MupDriverEntry, NULL);
    if (Options.StartServices) MachineStartServices();
    return STATUS_SUCCESS;
}

// The executive's drain of its work queues (exworker.cpp): returns when no work item is
// queued or running.
VOID ExpWaitForIdleWorkers();

// As Windows shuts down: the programs end, the cache writes its dirty data and drops its
// sections, the devices registered for it hear IRP_MJ_SHUTDOWN, the work items queued by
// then are done, then the machine powers off under the drivers, which stay loaded: no timer
// fires any more and their threads are held. A timer that fired after the hold would run
// driver work on a system worker, which could wait for a held thread and keep the
// executive from stopping.
std::vector<std::string> MachineShutdown() {
    if (!MipBooted) return {};
    PspExitPrograms();
    PspRunInSystemThread([] {
        CcpShutdownCacheManager();
        // The drivers that stay loaded let their image files go while the disk they are on is
        // still there: its shutdown request takes the volume away.
        MmReleaseSystemImageFiles();
        IopShutdownSystem();
        PnpShutdownTree();
    });
    MipStopSystemDisk();
    MipStopMachineDrivers();
    std::vector<std::u16string> loaded = MipLoadedDrivers();
    // The work queued so far (a program's closing handle, a shutdown request) is done while
    // the threads it may wait for still run.
    ExpWaitForIdleWorkers();
    ExpStopTimers();
    ULONG held;
    std::vector<std::string> findings = PspHoldDriverThreads(MipLoadedDriverImages(), &held);
    MipShutdownSystem(held != 0, &findings);
    ExpShutdownExecutive();
    MipDropServices();
    MipCheckPool(loaded, &findings);
    if (held) ExpForgetLeftoverPool();
    else ExpReleaseLeftoverPool();
    MipBooted = FALSE;
    MipReleaseRootLock();
    MipBootedRoot.clear();
    return findings;
}

BOOLEAN MachineIsBooted() { return MipBooted; }

const std::string& MachineRoot() { return MipBootedRoot; }

std::string MachineDebugOutput() { return RtlpDebugOutput(); }
