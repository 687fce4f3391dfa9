// The flusher thread: woken by the dirty timer and by other threads' trims, tolerant of a
// failing serving process, aging unused blocks out oldest first, and purging at stop.
#include "cache_test.h"

#include <platform/verifier.h>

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
