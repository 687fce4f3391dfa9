// The block cache core on a fresh machine: a test disk answers its write-backs, volumes and
// files are made as the file system's cache interface makes them, and blocks are filled as
// the range operations fill them.
#pragma once

#include <machine_test.h>

#include <mcachep.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct DISK_WRITE {
    PFILE_CACHE File;
    ULONGLONG Offset;
    ULONG Length;
    PVOID Buffer;
};

// What stands behind the cache: the bytes written back per file, and every write-back seen.
class TEST_DISK {
public:
    NTSTATUS Write(PFILE_CACHE File, PVOID Buffer, ULONGLONG Offset, ULONG Length);
    VOID Read(PFILE_CACHE File, ULONGLONG Offset, PUCHAR Buffer, ULONG Length);
    std::vector<DISK_WRITE> Writes();
    // Writes fail with Status: every write, or only those at Offset.
    VOID FailWrites(NTSTATUS Status, ULONGLONG Offset = ~0ULL);
    VOID NoteRead(ULONGLONG Offset, ULONG Length);
    // Every read-back seen: (offset, length).
    std::vector<std::pair<ULONGLONG, ULONG>> Reads();
    VOID ClearRecords();
    // While held, writes (every write, or only those at Offset) wait in the disk until let go.
    VOID HoldWrites(BOOLEAN Hold, ULONGLONG Offset = ~0ULL);
    size_t WritesHeld();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    BOOLEAN hold_ = FALSE;
    ULONGLONG holdOffset_ = ~0ULL;
    size_t held_ = 0;
    std::vector<std::pair<ULONGLONG, ULONG>> reads_;
    // Pages of CACHE_BLOCK_SIZE bytes by file and page number; a byte never written reads 0.
    std::map<std::pair<PFILE_CACHE, ULONGLONG>, std::vector<UCHAR>> pages_;
    std::vector<DISK_WRITE> writes_;
    NTSTATUS failure_ = STATUS_SUCCESS;
    ULONGLONG failingOffset_ = ~0ULL;
};

class CacheTest : public MachineTest {
public:
    static TEST_DISK* Disk;

protected:
    virtual double ClockScale() const { return 1.0; }
    MACHINE_BOOT_OPTIONS BootOptions() const override;
    void SetUp() override;
    void TearDown() override;

    PVOLUME_CACHE NewVolume(BOOLEAN KernelMemoryMode = TRUE);
    PFILE_CACHE NewFile(PVOLUME_CACHE Volume, ULONGLONG FileSize = 1ULL << 40);
    // A valid block: filled from the disk when new, as a cache read fills it.
    PCACHE_BLOCK Get(PFILE_CACHE File, ULONGLONG BlockNumber);
    VOID Fill(PCACHE_BLOCK Block);
    // Writes a byte over the whole block and marks it dirty, as a cache write does: not into
    // a block already marked to be freed (FALSE then).
    BOOLEAN Put(PCACHE_BLOCK Block, UCHAR Value);
    BOOLEAN Cached(PFILE_CACHE File, ULONGLONG BlockNumber);
    // Reads back Length bytes of the range read from the disk as the serving process has them.
    std::vector<UCHAR> OnDisk(PFILE_CACHE File, ULONGLONG Offset, ULONG Length);
    // Stops the core now, with the test's files still there.
    VOID StopCache();

    BOOLEAN started_ = FALSE;

private:
    std::vector<std::unique_ptr<VOLUME_CACHE>> volumes_;
    std::vector<std::unique_ptr<FILE_CACHE>> files_;
    std::vector<std::unique_ptr<CACHE_LOCK>> locks_;
    std::unique_ptr<TEST_DISK> disk_;
};
