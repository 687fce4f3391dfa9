// Pool: tag accounting, the verifier's aborts, fault injection, and lookaside depth.
#include "machine_test.h"

#include <ntos.h>

#include "../../vf/vfp.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {


constexpr ULONG ExtTag = TORV_POOL_TAG('T', 'e', 's', 't');
constexpr ULONG ExtOtherTag = TORV_POOL_TAG('O', 't', 'h', 'r');

}  // namespace

using PoolTest = MachineTest;

TEST_F(PoolTest, OutstandingBlocksAreReportedByTagAboveUserMemory) {
    PVOID blocks[] = {ExAllocatePoolWithTag(NonPagedPoolNx, 40, ExtTag), ExAllocatePoolWithTag(PagedPool, 24, ExtTag),
                      ExAllocatePoolWithTag(NonPagedPool, 8, ExtOtherTag)};
    for (PVOID block : blocks) {
        ASSERT_NE(block, nullptr);
        EXPECT_GE((ULONG_PTR)block, 0x100000000ULL);
    }
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 64u);
    std::string report = PlatPoolLeakReport();
    EXPECT_NE(report.find("Test: 2 blocks, 64 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("Othr: 1 block, 8 bytes"), std::string::npos) << report;
    ExFreePoolWithTag(blocks[0], ExtTag);
    ExFreePool(blocks[1]);
    ExFreePoolWithTag(blocks[2], ExtOtherTag);
    for (const PLAT_POOL_LEAK& leak : PlatPoolOutstanding()) {
        EXPECT_TRUE(leak.Tag != ExtTag && leak.Tag != ExtOtherTag);
    }
}

// Blocks of every size, from threads allocating and freeing at once: each is counted once,
// every byte of it is pool while it is outstanding, and none is once it is freed. The
// largest spans more of the address space than the records are spread over.
TEST_F(PoolTest, BlocksOfAnySizeAreFoundByAddressWhileThreadsAllocate) {
    const SIZE_T sizes[] = {0, 1, 4000, 300 * 1024, 20 * 1024 * 1024, 70 * 1024 * 1024};
    SIZE_T total = 0;
    for (SIZE_T size : sizes) total += size;
    SIZE_T before = PlatPoolOutstandingBytes(ExtTag);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; round++) {
                std::vector<PUCHAR> blocks;
                for (SIZE_T size : sizes) blocks.push_back((PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, ExtTag));
                for (size_t i = 0; i < blocks.size(); i++) {
                    SIZE_T last = sizes[i] ? sizes[i] - 1 : 0;
                    if (!blocks[i] || !ExpIsPoolAddress(blocks[i]) || !ExpIsPoolAddress(blocks[i] + last / 2) ||
                        !ExpIsPoolAddress(blocks[i] + last))
                        faults++;
                }
                for (PUCHAR block : blocks) ExFreePoolWithTag(block, ExtTag);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), before);

    std::vector<PUCHAR> blocks;
    for (SIZE_T size : sizes) blocks.push_back((PUCHAR)ExAllocatePoolWithTag(PagedPool, size, ExtOtherTag));
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtOtherTag), total);
    std::string report = PlatPoolLeakReport();
    EXPECT_NE(report.find("Othr: 6 blocks, " + std::to_string(total) + " bytes"), std::string::npos) << report;
    PUCHAR large = blocks.back();
    for (PUCHAR block : blocks) ExFreePoolWithTag(block, ExtOtherTag);
    for (SIZE_T offset = 0; offset < sizes[5]; offset += 256 * 1024) {
        if (ExpIsPoolAddress(large + offset)) ADD_FAILURE() << "a freed block's record is left at offset " << offset;
    }
}

// As the channel's requests do, blocks go from the thread that allocated them to another
// that frees them, every thread at once: each is pool until its free and counted once, none
// is lost or freed twice, and the accounting by tag comes back to where it was.
TEST_F(PoolTest, BlocksFreedByOtherThreadsAreCountedOnce) {
    constexpr int Threads = 8, Rounds = 4000;
    const SIZE_T sizes[] = {1, 64, 200, 4096, 300 * 1024};
    SIZE_T before = PlatPoolOutstandingBytes(ExtTag);
    struct HAND_OFF {
        std::mutex Lock;
        std::deque<std::pair<PUCHAR, SIZE_T>> Blocks;
    };
    std::vector<HAND_OFF> handOffs(Threads);  // each thread frees what lands in its own
    std::atomic<int> faults{0}, freed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            auto freeHandedOn = [&] {
                std::deque<std::pair<PUCHAR, SIZE_T>> mine;
                {
                    std::lock_guard<std::mutex> guard(handOffs[t].Lock);
                    mine.swap(handOffs[t].Blocks);
                }
                for (auto& [block, size] : mine) {
                    if (!ExpIsPoolAddress(block) || !ExpIsPoolAddress(block + size - 1)) faults++;
                    ExFreePoolWithTag(block, ExtTag);
                    freed++;
                }
            };
            for (int round = 0; round < Rounds; round++) {
                SIZE_T size = sizes[round % std::size(sizes)];
                PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, ExtTag);
                if (!block) {
                    faults++;
                    continue;
                }
                HAND_OFF& next = handOffs[(t + 1 + round % (Threads - 1)) % Threads];
                {
                    std::lock_guard<std::mutex> guard(next.Lock);
                    next.Blocks.emplace_back(block, size);
                }
                if (round % 16 == 0) freeHandedOn();
            }
            freeHandedOn();
        });
    }
    for (std::thread& thread : threads) thread.join();
    // What was handed on after its receiver's last look.
    for (HAND_OFF& handOff : handOffs) {
        for (auto& [block, size] : handOff.Blocks) {
            ExFreePoolWithTag(block, ExtTag);
            freed++;
        }
    }
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(freed, Threads * Rounds);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), before);
}

TEST_F(PoolTest, FreeingWithAnotherTagAborts) {
    PVOID block = ExAllocatePoolWithTag(PagedPool, 16, ExtTag);
    EXPECT_DEATH(ExFreePoolWithTag(block, ExtOtherTag), "VERIFIER: pool block .* allocated with tag");
    ExFreePoolWithTag(block, ExtTag);
    EXPECT_DEATH(ExFreePoolWithTag(block, ExtTag), "VERIFIER: free of pool block .* not allocated");
}

// A range is pool when any byte of it is in an outstanding block: wherever it meets the
// block, and not where a block was freed, even beside one still outstanding.
TEST_F(PoolTest, RangesAreFoundByAnyByteInABlock) {
    PUCHAR before = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 32, ExtTag);
    PUCHAR freed = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 32, ExtTag);
    PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 4000, ExtTag);
    ASSERT_TRUE(before && freed && block);
    ExFreePoolWithTag(freed, ExtTag);
    struct RANGE {
        const char* Name;
        PUCHAR Start;
        SIZE_T Bytes;
        BOOLEAN Pool;
    } rows[] = {
        {"its first byte", block, 1, TRUE},
        {"its last byte", block + 3999, 1, TRUE},
        {"inside it", block + 100, 200, TRUE},
        {"over its start", block - 8, 16, TRUE},
        {"over its end", block + 3990, 100, TRUE},
        {"over all of it", block - 16, 4100, TRUE},
        {"its header", block - 16, 16, FALSE},
        {"a freed block", freed, 32, FALSE},
    };
    for (const RANGE& row : rows) {
        ULONG_PTR start = (ULONG_PTR)row.Start;
        EXPECT_EQ(VfIsPoolRange(start, start + row.Bytes - 1), row.Pool) << row.Name;
    }
    // The 32 bytes after a small block are its host block's slack and at most the next
    // block's header: no block starts there, though one has just before.
    PUCHAR smalls[4];
    for (PUCHAR& small : smalls) small = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 16, ExtTag);
    for (PUCHAR small : smalls) {
        EXPECT_FALSE(VfIsPoolRange((ULONG_PTR)small + 16, (ULONG_PTR)small + 47)) << "after " << (PVOID)small;
        ExFreePoolWithTag(small, ExtTag);
    }
    ExFreePoolWithTag(before, ExtTag);
    ExFreePoolWithTag(block, ExtTag);
}

// A free of anything but an outstanding block's start fails by the verifier, read nothing of
// the memory first: a large block freed already is no longer mapped.
TEST_F(PoolTest, FreesOfWhatIsNotAnOutstandingBlockAbort) {
    static UCHAR image[64];
    UCHAR stack[64];
    PUCHAR small = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 64, ExtTag);
    PUCHAR large = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 70 * 1024 * 1024, ExtTag);
    PUCHAR freedSmall = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 64, ExtTag);
    PUCHAR freedLarge = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 70 * 1024 * 1024, ExtTag);
    PUCHAR host = (PUCHAR)malloc(64);
    ASSERT_TRUE(small && large && freedSmall && freedLarge && host);
    ExFreePoolWithTag(freedSmall, ExtTag);
    ExFreePoolWithTag(freedLarge, ExtTag);
    struct BAD_FREE {
        const char* Name;
        PVOID Block;
    } rows[] = {
        {"a small block freed already", freedSmall},
        {"a large block freed already", freedLarge},
        {"a host heap block", host},
        {"a stack buffer", stack},
        {"an image's data", image},
        {"16 bytes into a block", small + 16},
        {"a byte into a block", small + 1},
        {"the last byte of a large block", large + 70 * 1024 * 1024 - 1},
        {"an address above the host's", (PVOID)0xFFFF800000001000ULL},
    };
    for (const BAD_FREE& row : rows) {
        EXPECT_DEATH(ExFreePoolWithTag(row.Block, ExtTag), "VERIFIER: free of pool block .* not allocated") << row.Name;
    }
    EXPECT_DEATH(ExFreePoolWithTag(large, ExtOtherTag), "VERIFIER: pool block .* allocated with tag");
    free(host);
    ExFreePoolWithTag(small, ExtTag);
    ExFreePoolWithTag(large, ExtTag);
}

// The leak and address questions read the headers of blocks other threads free meanwhile:
// runs of small ones side by side, whose headers a question reads one after the other, and
// large ones that go back to the host at once. Each question answers right for the block its
// asker holds, the count by tag never loses what is held, and a question that read a block
// gone would fault or be seen by the sanitizer build.
TEST_F(PoolTest, QuestionsRaceFreesOfTheBlocksTheyRead) {
    constexpr int Freers = 4, Run = 48;
    constexpr SIZE_T Large = 70 * 1024 * 1024;
    SIZE_T before = PlatPoolOutstandingBytes(ExtTag);
    std::atomic<bool> stop{false};
    std::atomic<PUCHAR> lastFreed{nullptr};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Freers; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                std::vector<PUCHAR> blocks;
                for (int i = 0; i < Run; i++)
                    blocks.push_back((PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 16, ExtTag));
                blocks.push_back((PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, Large, ExtTag));
                for (PUCHAR block : blocks) {
                    if (!block) {
                        faults++;
                        continue;
                    }
                    ExFreePoolWithTag(block, ExtTag);
                    lastFreed = block;
                }
            }
        });
    }
    PUCHAR held = (PUCHAR)ExAllocatePoolWithTag(PagedPool, 300, ExtTag);
    ASSERT_NE(held, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int asked = 0; asked < 200 || std::chrono::steady_clock::now() < deadline; asked++) {
        PUCHAR freed = lastFreed;
        if (freed) ExpIsPoolAddress(freed + 8);  // either answer: its block may be allocated again
        if (!ExpIsPoolAddress(held) || !ExpIsPoolAddress(held + 299) || ExpIsPoolAddress(held + 300)) faults++;
        if (PlatPoolOutstandingBytes(ExtTag) < before + 300) faults++;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults, 0);
    ExFreePoolWithTag(held, ExtTag);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), before);
}

TEST_F(PoolTest, InjectedFailuresReturnNullOrRaise) {
    PlatFaultInject("ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES);
    ULONG before = PlatFaultCallCount("ExAllocatePoolWithTag");
    PVOID first = ExAllocatePoolWithTag(PagedPool, 8, ExtTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, ExtTag), nullptr);
    PVOID third = ExAllocatePoolWithTag(PagedPool, 8, ExtTag);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(PlatFaultCallCount("ExAllocatePoolWithTag") - before, 3u);

    PlatFaultInject("ExAllocatePoolWithTag", 0, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, ExtTag), nullptr);
    try {
        ExAllocatePoolWithTag((POOL_TYPE)(PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE), 8, ExtTag);
        ADD_FAILURE() << "no raise";
    } catch (const NT_RAISED_STATUS& raised) {
        EXPECT_EQ(raised.Status, STATUS_INSUFFICIENT_RESOURCES);
    }
    PlatFaultClear("ExAllocatePoolWithTag");
    ExFreePoolWithTag(first, ExtTag);
    ExFreePoolWithTag(third, ExtTag);
}

// Frees beyond the depth go back to the pool; deleting the list returns what it kept.
TEST_F(PoolTest, LookasideKeepsAtMostItsDepth) {
    NPAGED_LOOKASIDE_LIST lookaside;
    ExInitializeNPagedLookasideList(&lookaside, NULL, NULL, 0, 48, ExtTag, 2);
    PVOID blocks[5];
    for (PVOID& block : blocks) block = ExAllocateFromNPagedLookasideList(&lookaside);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 5u * 48);
    for (PVOID block : blocks) ExFreeToNPagedLookasideList(&lookaside, block);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 2u * 48);
    PVOID reused = ExAllocateFromNPagedLookasideList(&lookaside);
    EXPECT_TRUE(reused == blocks[0] || reused == blocks[1]);  // the first two frees were kept
    ExFreeToNPagedLookasideList(&lookaside, reused);
    ExDeleteNPagedLookasideList(&lookaside);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 0u);
}

// A test fails a lookaside allocation by the list's routine name, kept free blocks or not.
TEST_F(PoolTest, LookasideAllocationsFailByInjectionEvenWithAFreeBlockKept) {
    NPAGED_LOOKASIDE_LIST nonPaged;
    PAGED_LOOKASIDE_LIST paged;
    ExInitializeNPagedLookasideList(&nonPaged, NULL, NULL, 0, 48, ExtTag, 2);
    ExInitializePagedLookasideList(&paged, NULL, NULL, 0, 48, ExtTag, 2);
    ExFreeToNPagedLookasideList(&nonPaged, ExAllocateFromNPagedLookasideList(&nonPaged));
    ExFreeToPagedLookasideList(&paged, ExAllocateFromPagedLookasideList(&paged));
    PlatFaultInject("ExAllocateFromNPagedLookasideList", 1, STATUS_INSUFFICIENT_RESOURCES);
    PlatFaultInject("ExAllocateFromPagedLookasideList", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&nonPaged), nullptr);
    EXPECT_EQ(ExAllocateFromPagedLookasideList(&paged), nullptr);
    PVOID block = ExAllocateFromPagedLookasideList(&paged);
    EXPECT_NE(block, nullptr) << "only the injected call fails";
    ExFreeToPagedLookasideList(&paged, block);
    ExDeleteNPagedLookasideList(&nonPaged);
    ExDeletePagedLookasideList(&paged);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 0u);
}

TEST_F(PoolTest, LookasideUsesItsAllocateAndFreeRoutines) {
    static int allocations, frees;
    allocations = frees = 0;
    PAGED_LOOKASIDE_LIST lookaside;
    ExInitializePagedLookasideList(
        &lookaside,
        [](POOL_TYPE Type, SIZE_T Bytes, ULONG Tag) -> PVOID {
            allocations++;
            return ExAllocatePoolWithTag(Type, Bytes, Tag);
        },
        [](PVOID Block) {
            frees++;
            ExFreePool(Block);
        },
        0, 32, ExtTag, 1);
    PVOID a = ExAllocateFromPagedLookasideList(&lookaside);
    PVOID b = ExAllocateFromPagedLookasideList(&lookaside);
    ExFreeToPagedLookasideList(&lookaside, a);
    ExFreeToPagedLookasideList(&lookaside, b);
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(frees, 1);
    ExDeletePagedLookasideList(&lookaside);
    EXPECT_EQ(frees, 2);
}

// As the channel's senders do, threads allocate from one list and free to it at once, the
// list overflowing to the pool and refilling: a block serves one thread at a time, the list
// keeps about its depth, and every block comes back once (the verifier aborts a second free).
TEST_F(PoolTest, LookasideServesEachBlockToOneThreadAtATime) {
    constexpr int Threads = 8, Rounds = 20000, Blocks = 6;
    constexpr USHORT Depth = 8;
    constexpr SIZE_T Size = 48;
    NPAGED_LOOKASIDE_LIST lookaside;
    ExInitializeNPagedLookasideList(&lookaside, NULL, NULL, 0, Size, ExtTag, Depth);
    std::atomic<int> overwritten{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; round++) {
                ULONG64* mine[Blocks];
                ULONG64 stamp = ((ULONG64)t << 32) | (ULONG64)round;
                int count = 1 + round % Blocks;
                for (int i = 0; i < count; i++) {
                    mine[i] = (ULONG64*)ExAllocateFromNPagedLookasideList(&lookaside);
                    if (!mine[i]) failed++;
                    if (mine[i]) std::fill(mine[i], mine[i] + Size / sizeof(ULONG64), stamp);
                }
                for (int i = 0; i < count; i++) {
                    if (!mine[i]) continue;
                    if (std::count(mine[i], mine[i] + Size / sizeof(ULONG64), stamp) != Size / sizeof(ULONG64))
                        overwritten++;
                    ExFreeToNPagedLookasideList(&lookaside, mine[i]);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(overwritten, 0) << "a block was handed to two threads at once";
    USHORT kept = ExQueryDepthSList(&lookaside.L.ListHead);
    EXPECT_GE(kept, 1);
    EXPECT_LE(kept, Depth + Threads) << "each racing free may keep one block beyond the depth, no more";
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), kept * Size);
    ExDeleteNPagedLookasideList(&lookaside);
    EXPECT_EQ(PlatPoolOutstandingBytes(ExtTag), 0u);
}

TEST_F(PoolTest, UuidsAreRandomVersion4AndInjectable) {
    UUID a, b;
    ASSERT_EQ(ExUuidCreate(&a), STATUS_SUCCESS);
    ASSERT_EQ(ExUuidCreate(&b), STATUS_SUCCESS);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    PlatFaultInject("ExUuidCreate", 1, STATUS_RETRY);
    EXPECT_EQ(ExUuidCreate(&a), STATUS_RETRY);
    EXPECT_EQ(ExUuidCreate(&a), STATUS_SUCCESS);
}
