// Getting and releasing blocks: the refusals of get block, two threads on one new block, and
// the accounting of kernel block memory with its limit.
#include "cache_test.h"

#include <platform/fault.h>
#include <platform/verifier.h>

#include <atomic>
#include <thread>

namespace {

// Checks what asking for, releasing and trimming blocks does to the cache's block table and its
// memory figures. The fixture starts a fresh cache for each test, and the tests read CacheGlobal
// between calls, so each expected figure depends on the calls made before it. One test drives
// requests that must fail, one lets two threads meet on a block still being filled, and two follow
// released blocks until they are freed or kept.
class CacheBlockTest : public CacheTest {};

TEST_F(CacheBlockTest, GetRefusalsLeaveNoBlockBehind) {
    // Memory mode belongs to the volume, so the refusal for a missing mode needs a volume of its
    // own.
    PVOLUME_CACHE kernel = NewVolume(TRUE);
    PVOLUME_CACHE none = NewVolume(FALSE);
    const struct {
        const char* Name;
        BOOLEAN KernelMemory;
        BOOLEAN Wait;
        BOOLEAN LookupOnly;
        const char* FailRoutine;
        // Counts calls of FailRoutine from the injection on: 1 fails the table node, 2 lets the
        // node through and fails the block memory.
        ULONG FailNth;
        NTSTATUS Expected;
    } cases[] = {
        // First, while the lookaside list of table nodes is still empty.
        {"table node not allocated", TRUE, TRUE, FALSE, "ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES},
        {"block memory not allocated", TRUE, TRUE, FALSE, "ExAllocatePoolWithTag", 2,
         STATUS_INSUFFICIENT_RESOURCES},
        {"lookup of an absent block", TRUE, TRUE, TRUE, nullptr, 0, STATUS_NOT_FOUND},
        {"new block without waiting", TRUE, FALSE, FALSE, nullptr, 0, STATUS_CANT_WAIT},
        {"neither memory mode", FALSE, TRUE, FALSE, nullptr, 0, STATUS_INVALID_DEVICE_STATE},
    };
    ULONGLONG number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = NewFile(c.KernelMemory ? kernel : none);
        if (c.FailRoutine) PlatFaultInject(c.FailRoutine, c.FailNth, STATUS_INSUFFICIENT_RESOURCES);
        PCACHE_BLOCK block = NULL;
        EXPECT_EQ(UmCacheGetBlock(file, number, c.Wait, c.LookupOnly, &block), c.Expected);
        // Cleared before the checks, so the fault cannot hit an allocation of a later case.
        if (c.FailRoutine) PlatFaultClear(c.FailRoutine);
        EXPECT_EQ(block, nullptr);
        EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&file->BlockTable));
        EXPECT_EQ(CacheGlobal.BytesInUse, 0u);
        EXPECT_EQ(CacheGlobal.UseCount, 0u);
        // At most the one table node that the lookaside list keeps.
        EXPECT_LE(PlatPoolOutstandingBytes(CACHE_POOL_TAG), CACHE_TABLE_NODE_SIZE);
        number++;
    }
}

TEST_F(CacheBlockTest, SecondAskerOfANewBlockWaitsUntilItIsFilled) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK first = NULL;
    // Calls the cache directly because the fixture's Get would fill the block and clear the flag
    // this test needs.
    ASSERT_EQ(UmCacheGetBlock(file, 7, TRUE, FALSE, &first), STATUS_SUCCESS);
    ASSERT_TRUE(CacheBlockHas(first, CACHE_BLOCK_FILLING));

    PCACHE_BLOCK refused = NULL;
    // The block is already in the table, so even a lookup reports that it would have to wait, not
    // that the block is absent.
    EXPECT_EQ(UmCacheGetBlock(file, 7, FALSE, FALSE, &refused), STATUS_CANT_WAIT);
    EXPECT_EQ(UmCacheGetBlock(file, 7, FALSE, TRUE, &refused), STATUS_CANT_WAIT);

    std::atomic<BOOLEAN> filled{FALSE};
    std::atomic<PCACHE_BLOCK> second{nullptr};
    std::atomic<UCHAR> seen{0};
    RunAsSystemThread([&] {
        std::thread waiter([&] {
            RunAsSystemThread([&] {
                PCACHE_BLOCK block = NULL;
                EXPECT_EQ(UmCacheGetBlock(file, 7, TRUE, FALSE, &block), STATUS_SUCCESS);
                // Set before the filling flag is cleared, so a waiter let through too early would
                // find it still FALSE.
                EXPECT_TRUE(filled.load());
                seen = ((PUCHAR)block->Data)[100];
                second = block;
            });
        });
        LARGE_INTEGER delay;
        // A negative value is a relative time in units of 100 ns: 3,000,000 units are 0.3 seconds.
        delay.QuadPart = -3000000;  // several of the waiter's retries
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_EQ(second.load(), nullptr);
        memset(first->Data, 0x5A, CACHE_BLOCK_SIZE);
        filled = TRUE;
        // The data is complete before the flag goes, since the waiter reads the block as soon as
        // its request returns.
        BOOLEAN acquired = CacheAcquireLock(file->Lock);
        InterlockedAnd(&first->Flags, ~CACHE_BLOCK_FILLING);
        CacheReleaseLock(file->Lock, acquired);
        waiter.join();
    });
    EXPECT_EQ(second.load(), first);
    EXPECT_EQ(seen.load(), 0x5A);
    // One reference for each asker. After both releases the block stays cached, so one block's
    // bytes remain in use.
    EXPECT_EQ(first->ReferenceCount, 2);
    UmCacheReleaseBlock(first);
    UmCacheReleaseBlock(first);
    EXPECT_EQ(CacheGlobal.BytesInUse, (ULONGLONG)CACHE_BLOCK_SIZE);
}

TEST_F(CacheBlockTest, BlockMarkedForFreeGoesAtItsLastReleaseOnly) {
    PFILE_CACHE file = NewFile(NewVolume());
    PCACHE_BLOCK block = Get(file, 3);
    PCACHE_BLOCK again = Get(file, 3);
    ASSERT_EQ(block, again);
    EXPECT_EQ(UmCacheMarkForFree(block, FALSE, FALSE, NULL), STATUS_SUCCESS);
    UmCacheReleaseBlock(block);
    EXPECT_TRUE(Cached(file, 3));  // still findable while referenced
    UmCacheReleaseBlock(again);
    EXPECT_FALSE(Cached(file, 3));
    EXPECT_EQ(CacheGlobal.BytesInUse, 0u);
    EXPECT_EQ(CacheGlobal.UseCount, 0u);
    EXPECT_LE(PlatPoolOutstandingBytes(CACHE_POOL_TAG), CACHE_TABLE_NODE_SIZE);
}

TEST_F(CacheBlockTest, FailedBlockAllocationLowersTheLimitSoTrimsFreeBeforeNewBlocks) {
    PFILE_CACHE file = NewFile(NewVolume());
    for (ULONGLONG n = 0; n < 3; n++) UmCacheReleaseBlock(Get(file, n));
    ASSERT_EQ(CacheGlobal.BytesInUse, 3ULL * CACHE_BLOCK_SIZE);

    PlatFaultInject("ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES);  // the node, then the memory
    PCACHE_BLOCK block = NULL;
    EXPECT_EQ(UmCacheGetBlock(file, 3, TRUE, FALSE, &block), STATUS_INSUFFICIENT_RESOURCES);
    PlatFaultClear("ExAllocatePoolWithTag");
    // The limit falls to what was in use when the allocation failed, here three blocks.
    EXPECT_EQ(CacheGlobal.MemoryLimit, 3ULL * CACHE_BLOCK_SIZE);

    EXPECT_EQ(UmCacheTrimKernelMemory(FALSE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(CacheGlobal.BytesInUse, 3ULL * CACHE_BLOCK_SIZE);  // at the limit: nothing goes

    PCACHE_BLOCK used = Get(file, 0);
    UmCacheTouchBlock(used);  // block 1 is now the least recently used
    UmCacheReleaseBlock(used);
    // Use order is now 1, 2, 0, 4 from oldest to newest. Four blocks against a limit of three make
    // the trim free one, block 1.
    UmCacheReleaseBlock(Get(file, 4));
    EXPECT_EQ(UmCacheTrimKernelMemory(FALSE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(CacheGlobal.BytesInUse, 3ULL * CACHE_BLOCK_SIZE);
    EXPECT_FALSE(Cached(file, 1));
    EXPECT_TRUE(Cached(file, 0));
    EXPECT_TRUE(Cached(file, 2));
    EXPECT_TRUE(Cached(file, 4));
}

}  // namespace
