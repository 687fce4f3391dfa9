// Writing dirty blocks back: runs, the file size, failures with and without tolerance, the
// order and reach of flushes, and freeing with write-back first.
#include "cache_test.h"

namespace {

// A slow clock: the dirty timer and the flusher's own wake never come during a test.
class CacheWriteBackTest : public CacheTest {
protected:
    double ClockScale() const override { return 0.01; }
};

// The blocks are dirtied in the order 1, 0, 2, so age order differs from file order. The expected
// writes are worked out from the real buffer addresses, because the test does not control where
// the cache places each block's data.
TEST_F(CacheWriteBackTest, DirtyNeighboursAreOneWriteOnlyWhereTheirMemoryIsBackToBack) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK blocks[3];
    for (ULONGLONG n = 0; n < 3; n++) blocks[n] = Get(file, n);
    Put(blocks[1], 0x11);
    Put(blocks[0], 0x10);
    Put(blocks[2], 0x12);
    EXPECT_EQ(UmCacheFlushDirty(NULL, 0, FALSE, NULL), STATUS_SUCCESS);

    // The oldest dirty block (1) starts; its neighbours join only where data lies back to back.
    auto adjacent = [&](int low) { return (PUCHAR)blocks[low]->Data + CACHE_BLOCK_SIZE == blocks[low + 1]->Data; };
    // The run always holds block 1 and grows on each side separately. If 0 and 1 touch but 1 and 2
    // do not, first is 0 and last is 1: one write of two blocks at offset 0, then block 2 alone.
    int first = adjacent(0) ? 0 : 1, last = adjacent(1) ? 2 : 1;
    std::vector<std::pair<ULONGLONG, ULONG>> expected = {
        {first * CACHE_BLOCK_SIZE, (ULONG)(last - first + 1) * CACHE_BLOCK_SIZE}};
    // Blocks left out of the run follow by age, and 0 was dirtied before 2, so the order of these
    // two pushes matters.
    if (first == 1) expected.push_back({0, CACHE_BLOCK_SIZE});
    if (last == 1) expected.push_back({2 * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE});
    auto writes = Disk->Writes();
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].Offset, expected[i].first);
        EXPECT_EQ(writes[i].Length, expected[i].second);
        // The write must start in the first block's own memory, which is why a run needs
        // back-to-back data.
        EXPECT_EQ(writes[i].Buffer, blocks[writes[i].Offset / CACHE_BLOCK_SIZE]->Data);
    }
    for (auto block : blocks) {
        EXPECT_FALSE(CacheBlockHas(block, CACHE_BLOCK_DIRTY));
        UmCacheReleaseBlock(block);
    }
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
    EXPECT_EQ(file->DirtyCount, 0u);
    EXPECT_EQ(file->WriteBacksInProgress, 0);
}

// A write covers the smaller of a whole block and what remains of the file from the block's
// offset. With a size of one block plus 100 bytes, block 1 writes 100 bytes and block 2 starts
// past the end, so it writes nothing yet still becomes clean.
TEST_F(CacheWriteBackTest, WritesEndAtTheFileSize) {
    const struct {
        ULONGLONG FileSize;
        ULONGLONG Block;
        ULONG ExpectedLength;  // 0: nothing written
    } cases[] = {
        {CACHE_BLOCK_SIZE + 100, 1, 100},
        {3 * CACHE_BLOCK_SIZE, 2, CACHE_BLOCK_SIZE},
        {CACHE_BLOCK_SIZE, 1, 0},
        {CACHE_BLOCK_SIZE + 100, 2, 0},
    };
    PVOLUME_CACHE volume = NewVolume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FileSize);
        SCOPED_TRACE(c.Block);
        PFILE_CACHE file = NewFile(volume, c.FileSize);
        PCACHE_BLOCK block = Get(file, c.Block);
        Put(block, 0x77);
        // The disk's write log runs on across the cases, so each one counts only what it adds.
        size_t before = Disk->Writes().size();
        EXPECT_EQ(UmCacheWriteBack(block, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_FALSE(CacheBlockHas(block, CACHE_BLOCK_DIRTY));
        auto writes = Disk->Writes();
        ASSERT_EQ(writes.size() - before, c.ExpectedLength ? 1u : 0u);
        if (c.ExpectedLength) {
            EXPECT_EQ(writes.back().Offset, c.Block * CACHE_BLOCK_SIZE);
            EXPECT_EQ(writes.back().Length, c.ExpectedLength);
        }
        UmCacheReleaseBlock(block);
    }
}

// Blocks 0 and 5 are not neighbours, so writing one back cannot take the other along and each
// outcome is seen separately.
TEST_F(CacheWriteBackTest, FailedWriteBackIsReturnedAndRedirtiedOrDroppedWhenTolerant) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK kept = Get(file, 0), dropped = Get(file, 5);
    Put(kept, 0xAA);
    Put(dropped, 0xBB);
    Disk->FailWrites(STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(UmCacheWriteBack(kept, FALSE, NULL), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(CacheBlockHas(kept, CACHE_BLOCK_DIRTY));
    EXPECT_EQ(UmCacheWriteBack(dropped, TRUE, NULL), STATUS_SUCCESS);
    EXPECT_FALSE(CacheBlockHas(dropped, CACHE_BLOCK_DIRTY));
    // Only the intolerant failure still counts as dirty; the tolerated one left both counters.
    EXPECT_EQ(file->DirtyCount, 1u);
    EXPECT_EQ(CacheGlobal.DirtyCount, 1u);
    // The write-back comes before the mark, so a failure leaves the block unmarked and its data
    // still held.
    EXPECT_EQ(UmCacheMarkForFree(kept, TRUE, FALSE, NULL), STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(CacheBlockHas(kept, CACHE_BLOCK_TO_BE_FREED));

    Disk->FailWrites(STATUS_SUCCESS);
    EXPECT_EQ(UmCacheMarkForFree(kept, TRUE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_TRUE(CacheBlockHas(kept, CACHE_BLOCK_TO_BE_FREED));
    UmCacheReleaseBlock(kept);
    UmCacheReleaseBlock(dropped);
    // Checked only after the release, since a marked block stays in use while the test holds its
    // reference.
    EXPECT_FALSE(Cached(file, 0));
    UCHAR disk[2];
    Disk->Read(file, 0, &disk[0], 1);
    Disk->Read(file, 5 * CACHE_BLOCK_SIZE, &disk[1], 1);
    EXPECT_EQ(disk[0], 0xAA);
    // Zero shows that 0xBB never reached the disk: tolerance reports success but loses the data.
    EXPECT_EQ(disk[1], 0);
}

TEST_F(CacheWriteBackTest, FlushWritesTheOldestDirtyFirstWithinItsVolumeAndCount) {
    PVOLUME_CACHE one = NewVolume(), two = NewVolume();
    PFILE_CACHE a = NewFile(one), b = NewFile(two), c = NewFile(one);
    // Far apart, so no two of them form a run.
    std::vector<std::pair<PFILE_CACHE, ULONGLONG>> order = {{c, 40}, {b, 10}, {a, 20}, {c, 60}, {b, 30}};
    for (auto& [file, number] : order) {
        PCACHE_BLOCK block = Get(file, number);
        Put(block, (UCHAR)number);
        UmCacheReleaseBlock(block);
    }
    // A count of 0 sets no limit: all three blocks of this volume go out by age across both files,
    // and b's are passed over.
    EXPECT_EQ(UmCacheFlushDirty(one, 0, FALSE, NULL), STATUS_SUCCESS);
    // With no volume given and a count of 1, only the oldest block left is written: b's 10, while
    // 30 stays dirty.
    EXPECT_EQ(UmCacheFlushDirty(NULL, 1, FALSE, NULL), STATUS_SUCCESS);
    auto writes = Disk->Writes();
    std::vector<std::pair<PFILE_CACHE, ULONGLONG>> written;
    for (auto& write : writes) written.push_back({write.File, write.Offset / CACHE_BLOCK_SIZE});
    std::vector<std::pair<PFILE_CACHE, ULONGLONG>> expected = {{c, 40}, {a, 20}, {c, 60}, {b, 10}};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(CacheGlobal.DirtyCount, 1u);
    EXPECT_EQ(b->DirtyCount, 1u);
}

}  // namespace
