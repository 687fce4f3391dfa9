// The range operations of the block cache: how a read or write of a byte range is split into
// blocks and what each new block reads back first, write-through and its failures, the
// fall-back to the serving process, the write-back and dropping of ranges, size cuts (one
// of them against a write-back under way), and readers, writers, a cutter and the flusher
// on real threads.
#include "cache_test.h"

#include <platform/verifier.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace {

typedef std::vector<std::pair<ULONGLONG, ULONG>> TRANSFERS;

// Different at every byte of a block and from block to block, so a misplaced byte shows.
UCHAR Pattern(ULONGLONG Offset) { return (UCHAR)(Offset * 7 + Offset / CACHE_BLOCK_SIZE + 1); }

const UCHAR Written = 0xEE;

// A slow clock: the dirty timer never fires. A read or write through the cache still wakes
// the flusher to write back the oldest dirty run once some block is in use, so the tests
// make their dirty blocks without one.
class CacheRangeTest : public CacheTest {
protected:
    double ClockScale() const override { return 0.01; }

    // Block N dirty with Value in every byte, the flusher left asleep.
    VOID Dirty(PFILE_CACHE File, ULONGLONG N, UCHAR Value) {
        PCACHE_BLOCK block = Get(File, N);
        Put(block, Value);
        UmCacheReleaseBlock(block);
        Disk->ClearRecords();
    }

    // A file of Size bytes whose disk holds the pattern, with no transfer recorded yet.
    PFILE_CACHE SeededFile(ULONGLONG Size, BOOLEAN KernelMemory = TRUE) {
        PFILE_CACHE file = NewFile(NewVolume(KernelMemory), Size);
        std::vector<UCHAR> bytes(Size);
        for (ULONGLONG i = 0; i < Size; i++) bytes[i] = Pattern(i);
        Disk->Write(file, bytes.data(), 0, (ULONG)Size);
        Disk->ClearRecords();
        return file;
    }

    NTSTATUS Read(PFILE_CACHE File, ULONGLONG Offset, PUCHAR Buffer, ULONG Length, BOOLEAN Wait = TRUE) {
        LARGE_INTEGER offset = {.QuadPart = (LONGLONG)Offset};
        return UmCacheRead(File, NULL, Buffer, &offset, Length, Wait, NULL);
    }

    NTSTATUS Write(PFILE_CACHE File, ULONGLONG Offset, ULONG Length, UCHAR Value, BOOLEAN Through = FALSE) {
        std::vector<UCHAR> bytes(Length, Value);
        LARGE_INTEGER offset = {.QuadPart = (LONGLONG)Offset};
        return UmCacheWrite(File, NULL, bytes.data(), &offset, Length, TRUE, Through, NULL);
    }

    TRANSFERS WritesSeen() {
        TRANSFERS seen;
        for (const DISK_WRITE& write : Disk->Writes()) seen.push_back({write.Offset, write.Length});
        return seen;
    }

    // Every block of the file gone, unwritten, and the memory back once a write-back the
    // flusher may have under way lets go of its block.
    VOID DropAll(PFILE_CACHE File) {
        EXPECT_EQ(UmCacheFlushDiscardRange(File, NULL, 0, FALSE, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_TRUE(Eventually([&] { return RtlIsGenericTableEmptyAvl(&File->BlockTable) && CacheGlobal.BytesInUse == 0; }));
    }
};

// Reads of a 20,000-byte file: a partial head block is filled whole, new whole blocks next to
// each other come in one read-back straight into the caller's buffer, blocks already cached
// split them, and a range past the end is refused before anything is read.
TEST_F(CacheRangeTest, AReadFillsEachNewBlockOnceAndServesAgainFromTheBlocks) {
    const struct {
        const char* Name;
        ULONGLONG Offset;
        ULONG Length;
        std::vector<ULONGLONG> Cached;  // blocks read before
        NTSTATUS Status;
        TRANSFERS ReadBacks;
    } cases[] = {
        {"head, whole and tail", 100, 10000, {}, STATUS_SUCCESS, {{0, 4096}, {4096, 4096}, {8192, 4096}}},
        {"two whole blocks", 0, 8192, {}, STATUS_SUCCESS, {{0, 8192}}},
        {"inside one block", 4100, 100, {}, STATUS_SUCCESS, {{4096, 4096}}},
        {"tail only", 8192, 100, {}, STATUS_SUCCESS, {{8192, 4096}}},
        {"to the end of file", 19000, 1000, {}, STATUS_SUCCESS, {{16384, 3616}}},
        {"around a cached block", 0, 12288, {1}, STATUS_SUCCESS, {{0, 4096}, {8192, 4096}}},
        {"around two cached blocks", 0, 20000, {1, 2}, STATUS_SUCCESS, {{0, 4096}, {12288, 4096}, {16384, 3616}}},
        {"cached blocks past a gap", 4096, 15904, {1, 2, 4}, STATUS_SUCCESS, {{12288, 4096}}},
        {"past the end of file", 19000, 1001, {}, STATUS_INVALID_BUFFER_SIZE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = SeededFile(20000);
        std::vector<UCHAR> buffer(c.Length);
        for (ULONGLONG n : c.Cached) ASSERT_EQ(Read(file, n * CACHE_BLOCK_SIZE, buffer.data(), 1), STATUS_SUCCESS);
        Disk->ClearRecords();
        ASSERT_EQ(Read(file, c.Offset, buffer.data(), c.Length), c.Status);
        EXPECT_EQ(Disk->Reads(), c.ReadBacks);
        if (c.Status != STATUS_SUCCESS) continue;
        for (ULONG i = 0; i < c.Length; i++) ASSERT_EQ(buffer[i], Pattern(c.Offset + i)) << "byte " << i;

        Disk->ClearRecords();
        std::vector<UCHAR> again(c.Length);
        ASSERT_EQ(Read(file, c.Offset, again.data(), c.Length), STATUS_SUCCESS);
        EXPECT_TRUE(Disk->Reads().empty());
        EXPECT_EQ(again, buffer);
        DropAll(file);
    }
}

// Writes into new blocks read back only the file data they do not replace, and zero what
// lies past the end of file; the block then holds the file as it is to become, dirty, and
// a flush gives the serving process exactly that.
TEST_F(CacheRangeTest, AWriteReadsBackOnlyWhatItKeepsOfANewBlock) {
    const struct {
        const char* Name;
        ULONGLONG FileSize;
        ULONGLONG Offset;
        ULONG Length;
        NTSTATUS Status;
        TRANSFERS ReadBacks;
    } cases[] = {
        {"ending inside file data", 10000, 1000, 100, STATUS_SUCCESS, {{0, 4096}}},
        {"in a block the file ends in", 2000, 1000, 100, STATUS_SUCCESS, {{0, 2000}}},
        {"ending at the end of file", 1100, 1000, 100, STATUS_SUCCESS, {{0, 1000}}},
        {"across a boundary", 10000, 4000, 100, STATUS_SUCCESS, {{0, 4000}, {4100, 4092}}},
        {"a whole block", 8192, 4096, 4096, STATUS_SUCCESS, {}},
        {"a tail reaching the end of file", 5000, 4096, 904, STATUS_SUCCESS, {}},
        {"a tail before file data", 10000, 4096, 100, STATUS_SUCCESS, {{4196, 3996}}},
        {"past the end of file", 5000, 4096, 905, STATUS_INVALID_BUFFER_SIZE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = SeededFile(c.FileSize);
        ASSERT_EQ(Write(file, c.Offset, c.Length, Written), c.Status);
        EXPECT_EQ(Disk->Reads(), c.ReadBacks);
        if (c.Status != STATUS_SUCCESS) continue;
        auto expected = [&](ULONGLONG at) -> UCHAR {
            if (at >= c.Offset && at < c.Offset + c.Length) return Written;
            return at < c.FileSize ? Pattern(at) : 0;
        };
        for (ULONGLONG n = c.Offset / CACHE_BLOCK_SIZE; n <= (c.Offset + c.Length - 1) / CACHE_BLOCK_SIZE; n++) {
            PCACHE_BLOCK block = NULL;
            ASSERT_EQ(UmCacheGetBlock(file, n, TRUE, TRUE, &block), STATUS_SUCCESS);
            EXPECT_TRUE(CacheBlockHas(block, CACHE_BLOCK_DIRTY));
            EXPECT_FALSE(CacheBlockHas(block, CACHE_BLOCK_FILLING));
            for (ULONG i = 0; i < CACHE_BLOCK_SIZE; i++) {
                ASSERT_EQ(((PUCHAR)block->Data)[i], expected(n * CACHE_BLOCK_SIZE + i)) << "block " << n << " byte " << i;
            }
            UmCacheReleaseBlock(block);
        }
        EXPECT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
        std::vector<UCHAR> disk = OnDisk(file, 0, (ULONG)c.FileSize);
        for (ULONGLONG at = 0; at < c.FileSize; at++) ASSERT_EQ(disk[at], expected(at)) << "at " << at;
        DropAll(file);
    }
}

// Written through, the data is with the serving process when the write returns and the blocks
// keep it clean; a write-through the serving process refuses is the caller's failure, after
// the dirty block it covers partly went there whole.
TEST_F(CacheRangeTest, AWriteThroughReachesTheServingProcessOrFailsAfterItsPartlyCoveredBlock) {
    PFILE_CACHE file = SeededFile(10000);
    ASSERT_EQ(Write(file, 1000, 3000, Written, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(WritesSeen(), (TRANSFERS{{1000, 3000}}));
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
    EXPECT_EQ(OnDisk(file, 3999, 2), (std::vector<UCHAR>{Written, Pattern(4000)}));
    Disk->ClearRecords();
    UCHAR byte = 0;
    ASSERT_EQ(Read(file, 2000, &byte, 1), STATUS_SUCCESS);
    EXPECT_EQ(byte, Written);
    EXPECT_TRUE(Disk->Reads().empty()) << "the written block stays cached";

    Dirty(file, 1, 0x55);
    Disk->FailWrites(STATUS_IO_DEVICE_ERROR, 6000);
    EXPECT_EQ(Write(file, 6000, 100, Written, TRUE), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
    EXPECT_EQ(OnDisk(file, 4096, 4096), std::vector<UCHAR>(4096, 0x55));
    Disk->FailWrites(STATUS_SUCCESS);
    DropAll(file);
}

// What the blocks cannot take goes to the serving process: a volume with no block memory,
// and a read that may not wait for a block it must fetch, which the read-back refuses too.
// Either way no block is left behind.
TEST_F(CacheRangeTest, WhatTheBlocksCannotTakeGoesStraightToTheServingProcess) {
    PFILE_CACHE file = SeededFile(10000, FALSE);
    std::vector<UCHAR> buffer(5000);
    EXPECT_EQ(Read(file, 3000, buffer.data(), 5000), STATUS_SUCCESS);
    EXPECT_EQ(Disk->Reads(), (TRANSFERS{{3000, 5000}}));
    EXPECT_EQ(buffer[4999], Pattern(7999));
    EXPECT_EQ(Write(file, 3000, 5000, Written), STATUS_SUCCESS);
    EXPECT_EQ(WritesSeen(), (TRANSFERS{{3000, 5000}}));
    EXPECT_EQ(OnDisk(file, 7999, 2), (std::vector<UCHAR>{Written, Pattern(8000)}));
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&file->BlockTable));

    PFILE_CACHE other = SeededFile(10000);
    EXPECT_EQ(Read(other, 100, buffer.data(), 100, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&other->BlockTable));
    EXPECT_EQ(CacheGlobal.BytesInUse, 0u);
}

// Dropping a range: with write-back of all every dirty block is written first; without, only
// the blocks the range covers partly are, and those it covers whole go unwritten. Short
// ranges are looked up block by block, long ones walked through the block table.
TEST_F(CacheRangeTest, DroppingARangeWritesBackWhatTheCallerDoesNotReplace) {
    const struct {
        const char* Name;
        LONGLONG Offset;  // -1: the whole file
        ULONGLONG Length;
        BOOLEAN WriteBackAll;
        std::vector<ULONGLONG> Written;  // block numbers
    } cases[] = {
        {"short, partial edges", 100, 16384, FALSE, {0, 4}},
        {"short, every dirty block", 100, 16384, TRUE, {0, 2, 4}},
        {"long, partial edges", 100, 40 * CACHE_BLOCK_SIZE, FALSE, {0, 40}},
        {"the whole file", -1, 0, FALSE, {}},
        {"the whole file, every dirty block", -1, 0, TRUE, {0, 2, 4, 40}},
    };
    const ULONGLONG dirty[] = {0, 2, 4, 40};  // no two side by side, so each is a run of its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = SeededFile(50 * CACHE_BLOCK_SIZE);
        for (ULONGLONG n : dirty) Dirty(file, n, (UCHAR)n);
        LARGE_INTEGER offset = {.QuadPart = c.Offset};
        EXPECT_EQ(UmCacheFlushDiscardRange(file, c.Offset < 0 ? NULL : &offset, c.Length, c.WriteBackAll, FALSE, NULL),
                  STATUS_SUCCESS);
        TRANSFERS expected;
        for (ULONGLONG n : c.Written) expected.push_back({n * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE});
        TRANSFERS seen = WritesSeen();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
        ULONGLONG last = c.Offset < 0 ? 50 : (c.Offset + c.Length - 1) / CACHE_BLOCK_SIZE;
        for (ULONGLONG n : dirty) EXPECT_EQ(Cached(file, n), n > last) << n;
        DropAll(file);
    }
}

// A cut drops the blocks past the new end: the dirty block holding the new end is written
// first, up to the new end only; the dirty blocks wholly past it go unwritten.
TEST_F(CacheRangeTest, ACutWritesTheBlockOfTheNewEndAndDropsTheRest) {
    PFILE_CACHE file = SeededFile(16384);
    for (ULONGLONG n : {0, 2, 3}) Dirty(file, n, Written);
    LARGE_INTEGER size = {.QuadPart = 9000};
    UmCacheSetFileSize(file, &size, NULL);
    EXPECT_EQ(WritesSeen(), (TRANSFERS{{8192, 808}}));
    EXPECT_TRUE(Cached(file, 0));
    EXPECT_FALSE(Cached(file, 2));
    EXPECT_FALSE(Cached(file, 3));
    EXPECT_EQ(CacheGlobal.DirtyCount, 1u);
    DropAll(file);
}

// A thread that meets another's write-back under way goes on as soon as it has landed: on this
// clock a poll for it would take 10 host seconds. Each case holds the write-back of block 1 in
// the disk, as the flusher's would be, and lets it go once the waiter is waiting.
TEST_F(CacheRangeTest, AWaitForAWriteBackUnderWayEndsWhenItLands) {
    const struct {
        const char* Name;
        std::function<NTSTATUS(PFILE_CACHE)> Wait;
    } cases[] = {
        {"a flush of the file, as at a close",
         [](PFILE_CACHE File) { return UmCacheFlushRange(File, NULL, 0, FALSE, NULL); }},
        {"a write-through of the block", [this](PFILE_CACHE File) { return Write(File, 6000, 100, Written, TRUE); }},
        {"a cut of the file",
         [](PFILE_CACHE File) {
             LARGE_INTEGER size = {.QuadPart = 100};
             UmCacheSetFileSize(File, &size, NULL);
             return STATUS_SUCCESS;
         }},
        {"a flush of every volume", [](PFILE_CACHE) { return UmCacheFlushDirty(NULL, 0, FALSE, NULL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = SeededFile(16384);
        Dirty(file, 1, 0x55);
        Disk->HoldWrites(TRUE, CACHE_BLOCK_SIZE);
        std::thread writeBack([&] { RunAsSystemThread([&] { UmCacheFlushRange(file, NULL, 0, FALSE, NULL); }); });
        ASSERT_TRUE(Eventually([&] { return Disk->WritesHeld() == 1; }));
        std::atomic<BOOLEAN> done{FALSE};
        std::thread waiter([&] {
            RunAsSystemThread([&] {
                EXPECT_EQ(c.Wait(file), STATUS_SUCCESS);
                done = TRUE;
            });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load()) << "it went on before the write-back landed";
        auto released = std::chrono::steady_clock::now();
        Disk->HoldWrites(FALSE);
        EXPECT_TRUE(Eventually([&] { return done.load(); }, 2000)) << "still waiting after the write-back landed";
        EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(2));
        writeBack.join();
        waiter.join();
        DropAll(file);
    }
}

class CacheRangeRaceTest : public CacheRangeTest {
protected:
    double ClockScale() const override { return 1000.0; }
};

// A cut returns only once a write-back of the file already under way (the test's or the
// flusher's) has reached the serving process, so that no write of the old length can follow
// the size the file system tells next.
TEST_F(CacheRangeRaceTest, ACutWaitsForTheWriteBackUnderWay) {
    PFILE_CACHE file = SeededFile(16384);
    Dirty(file, 1, Written);
    Disk->HoldWrites(TRUE);
    std::atomic<BOOLEAN> cut{FALSE};
    std::thread flusher([&] { RunAsSystemThread([&] { UmCacheFlushRange(file, NULL, 0, FALSE, NULL); }); });
    ASSERT_TRUE(Eventually([&] { return Disk->WritesHeld() == 1; }));
    std::thread cutter([&] {
        RunAsSystemThread([&] {
            LARGE_INTEGER size = {.QuadPart = 100};
            UmCacheSetFileSize(file, &size, NULL);
            cut = TRUE;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(cut.load()) << "the cut returned before the write-back did";
    Disk->HoldWrites(FALSE);
    flusher.join();
    cutter.join();
    EXPECT_EQ(WritesSeen(), (TRANSFERS{{4096, 4096}}));
    EXPECT_FALSE(Cached(file, 1));
    DropAll(file);
}

// Block 1 dirty with Older and its write-back (the flusher's, say) held in the disk.
class CacheWriteBackUnderWayTest : public CacheRangeRaceTest {
protected:
    static constexpr UCHAR Older = 0x55, Newer = 0x77;

    PFILE_CACHE BlockOneOnItsWay() {
        PFILE_CACHE file = SeededFile(16384);
        Dirty(file, 1, Older);
        Disk->HoldWrites(TRUE, CACHE_BLOCK_SIZE);
        writeBack_ = std::thread([this, file] {
            RunAsSystemThread([&] { EXPECT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS); });
        });
        EXPECT_TRUE(Eventually([&] { return Disk->WritesHeld() == 1; }));
        return file;
    }

    // Runs Op on a thread of its own, which must not be done, nor have a second write of
    // block 1 in the disk, while the first is held; then lets the disk go.
    VOID WaitsForTheWriteBack(std::function<void()> Op, std::function<void()> WhileWaiting = [] {}) {
        std::atomic<BOOLEAN> done{FALSE};
        std::thread op([&] {
            RunAsSystemThread([&] {
                Op();
                done = TRUE;
            });
        });
        WhileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done.load()) << "it went ahead of the write-back under way";
        EXPECT_EQ(Disk->WritesHeld(), 1u);
        Disk->HoldWrites(FALSE);
        op.join();
        writeBack_.join();
    }

    std::thread writeBack_;
};

// A write-through of bytes of the block, another write-back of it, a drop of a range it ends
// and the volume's flush all wait for the block's write-back under way, so that older copy
// never lands after what they send; the disk ends with the newest data of every byte.
TEST_F(CacheWriteBackUnderWayTest, EveryPathThatSendsOrDropsTheBlockWaitsForIt) {
    LARGE_INTEGER dropAt = {.QuadPart = 6000};
    const struct {
        const char* Name;
        std::function<NTSTATUS(PFILE_CACHE)> Op;
        BOOLEAN WritesThrough;  // Written at 5000 to 5099
    } cases[] = {
        {"a write-through", [&](PFILE_CACHE File) { return Write(File, 5000, 100, Written, TRUE); }, TRUE},
        {"a second write-back", [](PFILE_CACHE File) { return UmCacheFlushRange(File, NULL, 0, FALSE, NULL); }, FALSE},
        {"a drop of a range the block ends",
         [&](PFILE_CACHE File) { return UmCacheFlushDiscardRange(File, &dropAt, 100, FALSE, FALSE, NULL); }, FALSE},
        {"the volume's flush",
         [](PFILE_CACHE File) { return UmCacheFlushVolume(File->VolumeCache, TRUE, FALSE, NULL); }, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = BlockOneOnItsWay();
        ASSERT_EQ(Write(file, 4200, 10, Newer), STATUS_SUCCESS);
        WaitsForTheWriteBack([&] { EXPECT_EQ(c.Op(file), STATUS_SUCCESS); });
        ASSERT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
        std::vector<UCHAR> disk = OnDisk(file, CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE);
        for (ULONG i = 0; i < CACHE_BLOCK_SIZE; i++) {
            ULONGLONG at = CACHE_BLOCK_SIZE + i;
            UCHAR expected = at >= 4200 && at < 4210 ? Newer : c.WritesThrough && at >= 5000 && at < 5100 ? Written : Older;
            ASSERT_EQ(disk[i], expected) << "at " << at;
        }
        DropAll(file);
    }
}

// A drop that waits for the block's write-back under way decides only then, under the file's
// lock, whether the block is dirty: a write that dirtied it meanwhile reaches the disk before
// the block goes.
TEST_F(CacheWriteBackUnderWayTest, ADropWritesBackWhatAWriteDirtiedWhileItWaited) {
    LARGE_INTEGER dropAt = {.QuadPart = 6000};
    const struct {
        const char* Name;
        std::function<NTSTATUS(PFILE_CACHE)> Drop;
    } cases[] = {
        {"a range the block ends",
         [&](PFILE_CACHE File) { return UmCacheFlushDiscardRange(File, &dropAt, 100, FALSE, FALSE, NULL); }},
        {"the volume's flush", [](PFILE_CACHE File) { return UmCacheFlushVolume(File->VolumeCache, TRUE, FALSE, NULL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PFILE_CACHE file = BlockOneOnItsWay();
        PCACHE_BLOCK block = Get(file, 1);
        UmCacheReleaseBlock(block);  // the write-back's reference keeps it
        WaitsForTheWriteBack([&] { EXPECT_EQ(c.Drop(file), STATUS_SUCCESS); },
                             [&] {
                                 // The drop has the block (its reference beside the write-back's).
                                 EXPECT_TRUE(Eventually([&] { return block->ReferenceCount >= 2; }));
                                 EXPECT_EQ(Write(file, 4200, 10, Newer), STATUS_SUCCESS);
                             });
        // Gone once the flusher, which may have looked at it meanwhile, lets go of it too.
        EXPECT_TRUE(Eventually([&] { return !Cached(file, 1); }));
        EXPECT_EQ(OnDisk(file, 4199, 12), (std::vector<UCHAR>{Older, Newer, Newer, Newer, Newer, Newer, Newer, Newer,
                                                              Newer, Newer, Newer, Older}));
        DropAll(file);
    }
}

const ULONG Writers = 3;
const ULONG Region = 5000;                    // bytes; region r belongs to writer r % Writers
const ULONG Owned = 40 * Region;              // the writers' part of the file
const ULONGLONG WholeSize = 64 * CACHE_BLOCK_SIZE;
const int Rounds = 1500;

UCHAR Tag(ULONG Writer, int Round) { return (UCHAR)(((Writer + 1) << 5) | (Round % 31)); }
ULONG OwnerOf(ULONGLONG Offset) { return (ULONG)(Offset / Region) % Writers; }

// Writers at odd offsets in regions of their own (some written through), readers across
// them, a thread that dirties the rest of the file and cuts it inside a writer's block and
// grows it back, trims under a small memory limit and the flusher, all at once: every read
// byte is the pattern or its owner's, the serving process ends with every last write, and
// the block memory goes back to nothing.
TEST_F(CacheRangeRaceTest, ReadersWritersACutterAndTheFlusherLoseNothing) {
    PFILE_CACHE file = SeededFile(WholeSize);
    CacheGlobal.MemoryLimit = 12 * CACHE_BLOCK_SIZE;
    std::vector<UCHAR> model(Owned);
    for (ULONG i = 0; i < Owned; i++) model[i] = Pattern(i);
    std::atomic<int> wrong{0}, failed{0};
    std::atomic<BOOLEAN> writing{TRUE};

    std::vector<std::thread> threads;
    for (ULONG w = 0; w < Writers; w++) {
        threads.emplace_back([&, w] {
            RunAsSystemThread([&] {
                std::mt19937 random(w + 1);
                for (int round = 0; round < Rounds; round++) {
                    ULONG region = (ULONG)(random() % (Owned / Region / Writers)) * Writers + w;
                    ULONG start = (ULONG)(random() % Region) | 1, length = 1 + (ULONG)(random() % (Region - start));
                    ULONGLONG offset = (ULONGLONG)region * Region + start;
                    if (Write(file, offset, length, Tag(w, round), random() % 8 == 0) != STATUS_SUCCESS) failed++;
                    memset(&model[offset], Tag(w, round), length);
                }
            });
        });
    }
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&, r] {
            RunAsSystemThread([&] {
                std::mt19937 random(100 + r);
                std::vector<UCHAR> buffer(3 * CACHE_BLOCK_SIZE);
                while (writing.load()) {
                    ULONGLONG offset = random() % (Owned - buffer.size());
                    ULONG length = 1 + (ULONG)(random() % buffer.size());
                    if (Read(file, offset, buffer.data(), length) != STATUS_SUCCESS) failed++;
                    for (ULONG i = 0; i < length; i++) {
                        UCHAR v = buffer[i];
                        if (v != Pattern(offset + i) && (v >> 5) != OwnerOf(offset + i) + 1) wrong++;
                    }
                }
            });
        });
    }
    threads.emplace_back([&] {
        RunAsSystemThread([&] {
            while (writing.load()) {
                if (Write(file, Owned, (ULONG)(WholeSize - Owned), 0xF0) != STATUS_SUCCESS) failed++;
                LARGE_INTEGER size = {.QuadPart = Owned + 123};
                UmCacheSetFileSize(file, &size, NULL);
                size.QuadPart = WholeSize;
                UmCacheSetFileSize(file, &size, NULL);
                UmCacheTrimKernelMemory(FALSE, FALSE, NULL);
            }
        });
    });
    for (ULONG w = 0; w < Writers; w++) threads[w].join();
    writing = FALSE;
    for (size_t t = Writers; t < threads.size(); t++) threads[t].join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    std::vector<UCHAR> disk = OnDisk(file, 0, Owned);
    for (ULONG i = 0; i < Owned; i++) ASSERT_EQ(disk[i], model[i]) << "at " << i;
    EXPECT_EQ(UmCacheFlushVolume(NULL, FALSE, FALSE, NULL), STATUS_SUCCESS);
    // A block the flusher still has goes at its release.
    EXPECT_TRUE(Eventually([&] { return CacheGlobal.BytesInUse == 0; }));
    EXPECT_EQ(CacheGlobal.DirtyCount, 0u);
    StopCache();
    EXPECT_EQ(PlatPoolOutstandingBytes(CACHE_POOL_TAG), 0u);
}

}  // namespace
