// The mount notifier library as Explorer meets it: a machine with the driver torv6 started
// from its service key and the library in the driver's image folder, a host program
// (explorer.exe, a 64-bit program of its own logon session) that loads it by path, and a
// mounting program of another logon session whose storages' letters the driver tells the
// host's notifier about. The drive changes the host broadcasts are recorded apart from the
// mounting program's own.
#pragma once

#include <drive_changes.h>
#include <machine_test.h>
#include <storlibum.h>
#include <unknwn.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MountNotifierTest : public MachineTest {
protected:
    static constexpr LUID HostSession = {0x10001, 0};
    static constexpr LUID MounterSession = {0x20002, 0};
    static constexpr char16_t LibraryPath[] = u"C:\\Windows\\System32\\torvMntNtf6.dll";

    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 10}; }
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    // Runs Body on a new thread of the host program.
    void InHost(std::function<void()> Body) { PlatRunInProcess(host_, std::move(Body)); }
    // Runs Body as the mounting program: an administrator's of the other session, its storage
    // bus client given the driver's bus GUID.
    void AsMounter(std::function<void()> Body);
    // Loads the library into the host (one load per call; the host keeps it).
    HMODULE LoadInHost();
    // The library's export of the name, in the host.
    template <typename T>
    T HostExport(const char* Name) {
        return (T)GetProcAddress(LoadInHost(), Name);
    }
    // Asks the library for a class object in the host, which starts the notifier, and waits
    // until its mailslot is there.
    void StartNotifier();
    // The drive changes the host broadcast, once at least Count have come (or after 30 s of
    // the host), taken away.
    std::vector<DRIVE_CHANGE> TakeHostChanges(SIZE_T Count) { return changes_->Take(Count); }
    // Writes the bytes to the host session's notifier mailslot, one message each, from an
    // administrator's program of that session.
    void SendNotices(const std::vector<BYTE>& Messages);
    // A storage of the mounting program with the drive letter the Mount Point Manager gives
    // it (D: for the first, E: for the second), then a global mount point of each name.
    static StorageId CreateStorage(const std::vector<std::u16string>& MountPoints);

    std::u16string mailslotName_;

private:
    PEPROCESS host_ = nullptr;
    std::unique_ptr<DriveChangeRecorder> changes_;
};
