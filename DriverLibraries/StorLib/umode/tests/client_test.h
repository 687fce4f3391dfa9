// The storage bus client against the real driver: torv6 started from its service key on a
// machine whose clock runs fast, the client given the bus GUID the driver keeps in its
// Parameters key (read as a loading program reads it), the top-level windows' device-change
// broadcasts recorded, and every storage gone at the end. The driver stays loaded through the
// shutdown, as Windows keeps a file system whose filter support has started until it restarts.
#pragma once

#include <drive_changes.h>
#include <machine_test.h>
#include <storlibum.h>

#include <memory>
#include <string>
#include <vector>

class StorLibClientTest : public MachineTest {
protected:
    // The clock runs fast enough for the mount's readiness polls, slow enough that a broadcast the
    // client waits for (12 s of the machine) ends within the wait on a loaded host.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 10}; }
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    static PLAT_PROCESS_OPTIONS Administrator();
    // Runs Body as an administrator's program, as the mounting program is.
    void AsProgram(std::function<void()> Body) { RunAsProgram(Administrator(), std::move(Body)); }

    // A storage of 512-byte sectors and device type 0x1F: no file system is asked to mount it
    // when the bus opens it (the driver answers a disk's or CD-ROM's mount with a failure, so
    // the bus cannot open those).
    static StorageId CreateStorage(ULONG Flags = 0);
    // The broadcasts received so far, once at least Count have arrived (or after 30 s of the
    // host), taken away: the client's own wait for a broadcast is short on the fast clock, and
    // broadcasts not waited for come on their own threads.
    std::vector<DRIVE_CHANGE> TakeDriveChanges(SIZE_T Count = 0) { return changes_->Take(Count); }
    // The names of the storage's mount points of every session.
    static std::vector<std::u16string> MountPointNames(StorageId Id);

private:
    std::unique_ptr<DriveChangeRecorder> changes_;
};

// Fills the 4 KiB around a buffer with a mark, to show nothing was written past it.
struct GUARDED_BUFFER {
    explicit GUARDED_BUFFER(ULONG Bytes);
    ~GUARDED_BUFFER();
    PBYTE Data() const { return block_ + Guard; }
    BOOLEAN GuardsIntact() const;

    static constexpr ULONG Guard = 64;
    static constexpr BYTE Mark = 0xA5;

private:
    PBYTE block_;
    ULONG bytes_;
};
