// A machine with the driver torv6 started from its service key and the product "MemDrive"
// recorded on it, and a serving process of its own that mounts a MemDriveFileSystem and
// serves it as M: for the test's programs. The drive and its hook live in the serving
// process; a test's programs reach it only through the machine.
#pragma once

#include <ntos.h>

#include <machine_test.h>
#include <memhost.h>

#include <functional>

struct MEMDRIVE_NODE;
#include <mutex>
#include <string>
#include <vector>

// How the volume is mounted: VexoFileSystem::MountMedia, whose mount asks the driver to
// bypass the Windows cache, or the function layer's mount without that request, so that
// buffered handles go through the Windows cache.
enum MEMDRIVE_CACHING { MemDriveBypassesWindowsCache, MemDriveUsesWindowsCache };

class MemDriveTest : public MachineTest {
protected:
    // 30 s of the machine's request time-out in 300 ms of the host's.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100}; }
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    // Before SetUp's mount: the hook the drive calls at each event (in the serving process).
    // By default it records the event (Record).
    virtual MEMDRIVE_EVENT_HOOK Hook();
    // "OnCreateFile \a.txt": what the drive's events saw, in order.
    void Record(const char* Event, const std::u16string& Path);
    std::vector<std::string> Events();
    void ClearEvents();
    // The recorded events of one kind, of one path when given.
    size_t CountOf(const std::string& Event, const std::u16string& Path = u"");
    // The request time-out the mount gives the driver, in the machine's milliseconds.
    virtual ULONG RequestTimeoutMs() const { return 30000; }
    virtual MEMDRIVE_CACHING Caching() const { return MemDriveBypassesWindowsCache; }
    // The largest piece of a read that one OnReadFile gets; 0 for the whole read.
    virtual ULONG ReadChunkSize() const { return 0; }
    // In the serving process, before the storage is created: the drive as the test wants it.
    virtual void PrepareDrive(MemDriveFileSystem* Drive) {}

    // Runs Body as a standard user's program (a process of its own), on its first thread.
    void RunProgram(std::function<void()> Body, const std::u16string& Image = u"client.exe");
    // Runs Body in the serving process.
    void RunInServer(std::function<void()> Body) { PlatRunInProcess(server_, std::move(Body)); }
    // The drive's node at Path, read in the serving process; Read gets it under the tree's
    // lock. FALSE when there is none.
    BOOL InDrive(const std::u16string& Path, std::function<void(const MEMDRIVE_NODE&, const std::u16string&)> Read = {});
    // The machine shuts down with the drive mounted: its programs end first, the serving one
    // and its storage with them. The drive's object goes after.
    void ShutdownWithDriveMounted();
    // The drive's storage, for the function layer's calls in the serving process.
    LONG DriveStorageId();

    PEPROCESS server_ = nullptr;
    MemDriveFileSystem* drive_ = nullptr;  // made, mounted and deleted in the serving process

private:
    std::mutex eventsLock_;
    std::vector<std::string> events_;
};

// A test of both mounts: INSTANTIATE_TEST_SUITE_P(BothMounts, Suite, MEMDRIVE_BOTH_MOUNTS).
class MemDriveBothMountsTest : public MemDriveTest, public ::testing::WithParamInterface<MEMDRIVE_CACHING> {
protected:
    MEMDRIVE_CACHING Caching() const override { return GetParam(); }
};
std::string MemDriveCachingName(const ::testing::TestParamInfo<MEMDRIVE_CACHING>& Info);
#define MEMDRIVE_BOTH_MOUNTS \
    ::testing::Values(MemDriveBypassesWindowsCache, MemDriveUsesWindowsCache), MemDriveCachingName

// How often the calling thread calls the platform routine (one that counts its calls for
// fault injection) while Body runs.
ULONG MemDriveCallsOnThisThread(PCSTR Routine, const std::function<void()>& Body);

// "M:\" followed by Name.
std::u16string MemDrivePath(const std::u16string& Name);
std::string MemDriveNarrow(const std::u16string& Text);
