// The flusher thread: woken by the dirty timer and by other threads' trims, tolerant of a
// failing serving process, waited for by a volume's flush while its write-back is under way,
// aging unused blocks out oldest first, and purging at stop.
#include "cache_test.h"

#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

VOID Sleep(LONGLONG Units) {
    LARGE_INTEGER delay;
    delay.QuadPart = -Units;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

class CacheFlusherTest : public CacheTest {
protected:
    double ClockScale() const override { return 200.0; }
};

TEST_F(CacheFlusherTest, DirtyBlocksReachTheDiskOldestFirst) {
    PFILE_CACHE file = NewFile(NewVolume());
    const ULONGLONG numbers[] = {9, 2, 30, 17};
    for (ULONGLONG n : numbers) {
        PCACHE_BLOCK block = Get(file, n);
        Put(block, (UCHAR)n);
        UmCacheReleaseBlock(block);
    }
    ASSERT_TRUE(Eventually([&] { return Disk->Writes().size() == 4; }));
    auto writes = Disk->Writes();
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(writes[i].Offset, numbers[i] * CACHE_BLOCK_SIZE);
        EXPECT_EQ(writes[i].Length, (ULONG)CACHE_BLOCK_SIZE);
    }
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
}

TEST_F(CacheFlusherTest, FlusherDropsWhatTheServingProcessFailsToTake) {
    PFILE_CACHE file = NewFile(NewVolume());
    Disk->FailWrites(STATUS_IO_DEVICE_ERROR);
    PCACHE_BLOCK block = Get(file, 4);
    Put(block, 0x44);
    ASSERT_TRUE(Eventually([&] { return !Disk->Writes().empty(); }));
    EXPECT_TRUE(Eventually([&] { return CacheGlobal.DirtyCount == 0; }));
    Sleep(50000000);  // five seconds: long enough for a re-armed timer to have fired
    EXPECT_EQ(Disk->Writes().size(), 1u);
    EXPECT_FALSE(CacheBlockHas(block, CACHE_BLOCK_DIRTY));
    UmCacheReleaseBlock(block);
}

// Each flush the file system asks of a volume returns only once the flusher's write-back
// under way has landed, though that block is no longer dirty, and the volume's other dirty
// block has been written too. The flushes of all dirty blocks wait for the volume's count of
// write-backs under way; the one that drops the blocks waits for each block's write-back to
// end, and the flusher lets go of its count just after.
TEST_F(CacheFlusherTest, AVolumeFlushWaitsForTheFlushersWriteBackUnderWay) {
    const struct {
        const char* Name;
        std::function<NTSTATUS(PVOLUME_CACHE)> Flush;
        BOOLEAN WaitsForTheCount;
    } cases[] = {
        {"the volume's flush", [](PVOLUME_CACHE Volume) { return CacheFlushAll(Volume, FALSE, NULL); }, TRUE},
        {"every volume's flush", [](PVOLUME_CACHE) { return UmCacheFlushDirty(NULL, 0, FALSE, NULL); }, TRUE},
        {"the volume's flush that drops its blocks",
         [](PVOLUME_CACHE Volume) { return CacheFlushVolume(Volume, TRUE, FALSE, NULL); }, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PVOLUME_CACHE volume = NewVolume();
        PFILE_CACHE file = NewFile(volume);
        Disk->HoldWrites(TRUE, 0);
        PCACHE_BLOCK block = Get(file, 0);
        Put(block, 0x10);
        UmCacheReleaseBlock(block);
        ASSERT_TRUE(Eventually([&] { return Disk->WritesHeld() == 1; })) << "the flusher's write-back of block 0";
        block = Get(file, 5);
        Put(block, 0x15);
        UmCacheReleaseBlock(block);

        std::atomic<BOOLEAN> done{FALSE};
        std::thread flush([&] {
            RunAsSystemThread([&] {
                EXPECT_EQ(c.Flush(volume), STATUS_SUCCESS);
                done = TRUE;
            });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done.load()) << "the flush returned before the flusher's write-back landed";
        Disk->HoldWrites(FALSE);
        flush.join();
        EXPECT_EQ(OnDisk(file, 0, 1), std::vector<UCHAR>{0x10});
        EXPECT_EQ(OnDisk(file, 5 * CACHE_BLOCK_SIZE, 1), std::vector<UCHAR>{0x15});
        if (c.WaitsForTheCount) {
            EXPECT_EQ(volume->WriteBacksInProgress, 0);
        } else {
            EXPECT_TRUE(Eventually([&] { return volume->WriteBacksInProgress == 0; }));
        }
    }
}

TEST_F(CacheFlusherTest, AgingFreesUnreferencedBlocksUnusedFor120SecondsOldestFirst) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK held = Get(file, 1);  // the oldest, but referenced throughout
    UmCacheReleaseBlock(Get(file, 2));
    EXPECT_EQ(UmCacheTrimKernelMemory(FALSE, FALSE, NULL), STATUS_SUCCESS);  // below the limit, no age
    EXPECT_EQ(CacheGlobal.UseCount, 2u);
    Sleep(700000000);  // 70 seconds
    UmCacheReleaseBlock(Get(file, 3));

    ASSERT_TRUE(Eventually([&] { return !Cached(file, 2); }));
    ULONGLONG freedAt = CacheNow();
    EXPECT_TRUE(Cached(file, 3));  // 50 to 60 seconds old when block 2 went
    EXPECT_TRUE(Cached(file, 1));
    ASSERT_TRUE(Eventually([&] { return !Cached(file, 3); }));
    EXPECT_GE(CacheNow() - freedAt, 500000000u);  // at least 50 seconds later
    EXPECT_TRUE(Cached(file, 1));
    EXPECT_EQ(CacheGlobal.BytesInUse, (ULONGLONG)CACHE_BLOCK_SIZE);
    UmCacheReleaseBlock(held);
}

// A slow clock: only what the test does wakes the flusher.
class CacheQuietFlusherTest : public CacheTest {
protected:
    double ClockScale() const override { return 0.01; }
};

TEST_F(CacheQuietFlusherTest, AnotherThreadsTrimWakesTheFlusher) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK block = Get(file, 6);
    Put(block, 0x66);
    UmCacheReleaseBlock(block);
    LARGE_INTEGER delay;
    delay.QuadPart = -1000;  // 10 ms of host time
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_TRUE(Disk->Writes().empty());
    EXPECT_EQ(UmCacheTrimKernelMemory(FALSE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return Disk->Writes().size() == 1; }));
}

TEST_F(CacheQuietFlusherTest, StopFreesEveryBlockWithoutWritingIt) {
    PFILE_CACHE file = NewFile(NewVolume());
    for (ULONGLONG n = 0; n < 8; n++) {
        PCACHE_BLOCK block = Get(file, n * 3);
        if (n % 2) Put(block, (UCHAR)n);
        UmCacheReleaseBlock(block);
    }
    EXPECT_GT(PlatPoolOutstandingBytes(CACHE_POOL_TAG), 0u);
    StopCache();
    EXPECT_TRUE(Disk->Writes().empty());
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&file->BlockTable));
    EXPECT_EQ(CacheGlobal.BytesInUse, 0u);
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
    EXPECT_EQ(PlatPoolOutstandingBytes(CACHE_POOL_TAG), 0u);
}

}  // namespace
