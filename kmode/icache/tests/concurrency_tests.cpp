// Many threads on the same files beside the flusher, with a memory limit so small that
// trims evict dirty blocks all the time: no write is lost, no block is shared wrongly, and
// everything is freed at stop.
#include "cache_test.h"

#include <platform/verifier.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

class CacheConcurrencyTest : public CacheTest {
protected:
    double ClockScale() const override { return 1000.0; }
};

const int Threads = 6;
const ULONGLONG OwnedBlocks = 48;   // block n of a file belongs to thread n % Threads
const ULONGLONG SharedFirst = 1000;  // blocks every thread reads and none writes
const ULONGLONG SharedBlocks = 8;
const int Rounds = 1500;

TEST_F(CacheConcurrencyTest, WritesSurviveEvictionUnderConcurrentUse) {
    PVOLUME_CACHE volume = NewVolume();
    PFILE_CACHE files[2] = {NewFile(volume), NewFile(volume)};
    CacheGlobal.MemoryLimit = 16 * CACHE_BLOCK_SIZE;
    // What each owner last wrote, per file and block (0: never written).
    static UCHAR expected[2][OwnedBlocks];
    memset(expected, 0, sizeof(expected));
    std::atomic<int> mismatches{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            RunAsSystemThread([&] {
                std::mt19937 random(t + 1);
                for (int round = 0; round < Rounds; round++) {
                    PFILE_CACHE file = files[random() % 2];
                    int f = file == files[0] ? 0 : 1;
                    if (random() % 4 == 0) {
                        PCACHE_BLOCK shared = Get(file, SharedFirst + random() % SharedBlocks);
                        if (((PUCHAR)shared->Data)[random() % CACHE_BLOCK_SIZE] != 0) mismatches++;
                        UmCacheReleaseBlock(shared);
                        continue;
                    }
                    ULONGLONG n = (random() % (OwnedBlocks / Threads)) * Threads + t;
                    UCHAR value = (UCHAR)(1 + random() % 250);
                    for (;;) {
                        PCACHE_BLOCK block = Get(file, n);
                        PUCHAR data = (PUCHAR)block->Data;
                        if (data[0] != expected[f][n] || data[CACHE_BLOCK_SIZE - 1] != expected[f][n]) mismatches++;
                        BOOLEAN written = Put(block, value);
                        UmCacheReleaseBlock(block);
                        if (written) break;
                    }
                    expected[f][n] = value;
                    if (round % 16 == 0) UmCacheTrimKernelMemory(FALSE, FALSE, NULL);
                }
            });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(UmCacheFlushDirty(NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    // A write-back the flusher began before the flush has landed by the time the flush returns.
    EXPECT_EQ(files[0]->WriteBacksInProgress, 0);
    EXPECT_EQ(files[1]->WriteBacksInProgress, 0);
    for (int f = 0; f < 2; f++) {
        for (ULONGLONG n = 0; n < OwnedBlocks; n++) {
            UCHAR first = 0, last = 0;
            Disk->Read(files[f], n * CACHE_BLOCK_SIZE, &first, 1);
            Disk->Read(files[f], n * CACHE_BLOCK_SIZE + CACHE_BLOCK_SIZE - 1, &last, 1);
            EXPECT_EQ(first, expected[f][n]) << f << " " << n;
            EXPECT_EQ(last, expected[f][n]) << f << " " << n;
        }
    }
    EXPECT_EQ(UmCacheTrimKernelMemory(FALSE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_LE(CacheGlobal.BytesInUse, 16ULL * CACHE_BLOCK_SIZE);
    EXPECT_EQ(CacheGlobal.UseCount, CacheGlobal.BytesInUse / CACHE_BLOCK_SIZE);
    StopCache();
    EXPECT_EQ(PlatPoolOutstandingBytes(CACHE_POOL_TAG), 0u);
}

}  // namespace
