// The storage bus client against the real driver: torv6 started from its service key on a
// machine whose clock runs fast, the client given the bus GUID the driver keeps in its
// Parameters key (read as a loading program reads it), the top-level windows' device-change
// broadcasts recorded, and every storage gone at the end. The driver stays loaded through the
// shutdown, as Windows keeps a file system whose filter support has started until it restarts.
#pragma once

#include <machine_test.h>
#include <storlibum.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// One WM_DEVICECHANGE a top-level window received.
struct DRIVE_CHANGE {
    WCHAR Letter;
    BOOLEAN Arrival;
    bool operator==(const DRIVE_CHANGE& Other) const = default;
};

class StorLibClientTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 50}; }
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
    // The broadcasts received so far, and taken away.
    std::vector<DRIVE_CHANGE> TakeDriveChanges();
    // Waits until Count broadcasts arrived (broadcasts not waited for come on their own threads).
    BOOLEAN WaitForDriveChanges(SIZE_T Count);
    // The names of the storage's mount points of every session.
    static std::vector<std::u16string> MountPointNames(StorageId Id);

private:
    static LRESULT Receive(PVOID Context, UINT Message, WPARAM Event, LPARAM Record);

    std::mutex changesLock_;
    std::condition_variable changed_;
    std::vector<DRIVE_CHANGE> changes_;
    PVOID receiver_ = nullptr;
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
