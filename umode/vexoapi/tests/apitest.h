// A machine with the driver torv6 started from its service key and the product "VexoTest"
// recorded on that service, as an installation leaves them, with the event-log writer on.
// Programs use the API on it through the driver's devices. The driver stays loaded at
// shutdown (its filter support, started by the first storage, goes only with a restart), so
// the tests count the storages left on the bus themselves.
//
// The driver's file system does not mount volumes yet: it refuses the mount request, and the
// I/O manager then fails every open of a storage. Until it answers the mount protocol, the
// fixture takes it out of the I/O manager's list of file systems, so that a storage opens as
// the device itself, as a device without a recognised volume does.
#pragma once

#include <ntos.h>
#include <platform/fault.h>

#include <machine_test.h>
#include <testfs.h>
#include <vexoapi.h>

#include <functional>
#include <string>
#include <vector>

inline constexpr char TestProduct[] = "VexoTest";
inline const std::u16string TestServiceKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\torv6";

class ApiTest : public MachineTest {
protected:
    // 30 s of the machine in 300 ms.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100}; }
    void PrepareRoot() override;
    void SetUp() override;

    // What the service key holds besides what an installation writes; kernel mode.
    static void SetServiceValue(const std::u16string& KeyPath, const std::u16string& Name, ULONG Type,
                                const void* Data, ULONG Size);

    // Runs Body as a program of an administrator, bound to the product first when asked.
    void RunAsAdministrator(std::function<void()> Body, BOOLEAN Initialize = TRUE);
    // A serving process that stays until teardown (or until the test ends it).
    PEPROCESS StartServer();
    void RunIn(PEPROCESS Process, std::function<void()> Body) { PlatRunInProcess(Process, std::move(Body)); }

    // Until the storage's named termination event is gone. The driver closes its own handle
    // of it just after it signals it, so a mount at once after an unmount may still find the
    // name taken (ERROR_ALREADY_EXISTS).
    static BOOLEAN ChannelNameGone(StorageId Id);

    // The driver's count of storages on its bus; user mode.
    static ULONG StorageCount();
    // The System log's texts from the system's source.
    static std::vector<std::u16string> LoggedTexts();
};

// The code an API call throws, NO_ERROR when it throws nothing.
DWORD ErrorOf(std::function<void()> Body);

// A GetFileInfo handler: the volume holds one file, "\\notes.txt", beside its root.
VOID OneFileInfo(VexoFileSystem*, PCWSTR FileName, PBOOL FileExists, PULONGLONG, PULONGLONG, PULONGLONG, PULONGLONG,
                 PLONGLONG, PLONGLONG, PLONGLONG, PULONG FileAttributes, PULONG, PWSTR, PUSHORT, PWSTR, PUSHORT);
// Opened and closed again by a program; the open's last error, 0 when it opened.
DWORD OpenAndClose(PCWSTR Path, DWORD Access, DWORD Flags);

// A thread of the calling program running Body; the destructor waits for its end.
class ProgramThread {
public:
    explicit ProgramThread(std::function<void()> Body);
    ~ProgramThread() { Join(); }
    ProgramThread(const ProgramThread&) = delete;
    ProgramThread& operator=(const ProgramThread&) = delete;
    void Join();

private:
    static DWORD WINAPI Main(LPVOID Parameter);
    std::function<void()> Body_;
    HANDLE Thread_ = NULL;
};

// A file system with every required event; OnMount, OnUnmount and OnStorageEjected count.
class CountingFileSystem : public TestFileSystem {
public:
    CountingFileSystem();
    // The test file system forgets its id first; a storage still there goes here.
    ~CountingFileSystem();
    LONG StorageIdHeld() const { return m_StorageId; }
    void SetType(ULONG Type, ULONG Flags) {
        m_StorageType = Type;
        m_StorageFlags = Flags;
    }
    void SetCacheInUserBuffers(ULONG Value) { m_CacheInUserBuffers = Value; }
    BOOL CacheEnabled() const { return m_CacheEnabled; }
    BOOL MetadataCache() const { return m_MetadataCache; }
    ULONGLONG MaxFileSize() const { return m_MaxFileSize; }
    void FillOnStorageEjected(PVEXO_ON_STORAGE_EJECTED Handler) { m_OnStorageEjected = Handler; }
    void ForgetStorageOfEndedProcess() {
        m_StorageId = -1;
        m_StorageGoneEvent = NULL;
    }
};

// Counts of the events of every CountingFileSystem, reset per test.
struct COUNTED_EVENTS {
    std::atomic<LONG> Mounts = 0;
    std::atomic<LONG> Unmounts = 0;
    std::atomic<LONG> Ejections = 0;
    DWORD MountAnswer = NO_ERROR;  // OnMount throws it when not NO_ERROR
};
extern COUNTED_EVENTS Counted;
