// The block cache in a serving process's own buffers: a program process reserves a region,
// describes it with its events and control page, and a thread of it commits and releases the
// pages the cache asks for. Blocks live in those pages and reach the disk from them; the
// volumes of one process share its user cache; a bad descriptor is refused; a process that
// stops answering (or answers too late), that ends, or whose volume lets go while a commit
// waits leaves the cache's callers served directly; the committed bytes stay below the
// region less the margin, and locked pages below the lock limit, with real threads.
#include "cache_server.h"
#include "cache_test.h"

#include <umcache.h>

#include <platform/program.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr ULONGLONG Region = 1 << 20;

std::vector<UCHAR> Pattern(ULONG Length, UCHAR Seed) {
    std::vector<UCHAR> bytes(Length);
    for (ULONG i = 0; i < Length; i++) bytes[i] = (UCHAR)(Seed + i * 7 + i / 4096);
    return bytes;
}

LONGLONG MachineNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

constexpr LONGLONG Seconds = 10000000LL;

class UserCacheTest : public CacheTest {
protected:
    virtual ULONGLONG RegionSize() const { return Region; }

    void SetUp() override {
        CacheTest::SetUp();
        if (HasFatalFailure()) return;
        server_ = NewServer(u"server.exe");
        cacheServer_ = std::make_unique<CACHE_SERVER>(server_, RegionSize());
    }

    void TearDown() override {
        // The blocks go back to the serving process before its thread stops.
        StopCache();
        cacheServer_.reset();
        for (PEPROCESS process : processes_) {
            PlatTerminateProcess(process, STATUS_SUCCESS);
            ObDereferenceObject(process);
        }
        CacheTest::TearDown();
    }

    PEPROCESS NewServer(const std::u16string& Image) {
        PLAT_PROCESS_OPTIONS options;
        options.ImageName = Image;
        PEPROCESS process = NULL;
        EXPECT_EQ(PlatCreateProcess(options, &process), STATUS_SUCCESS);
        processes_.push_back(process);
        return process;
    }

    // As the control code attaches it: on a thread of the process whose descriptor it is.
    NTSTATUS Attach(PVOLUME_CACHE Volume, PEPROCESS Process, PVOID Descriptor) {
        NTSTATUS status = STATUS_PENDING;
        PlatRunInProcess(Process, [&] { status = CacheAttachUserCache(Volume, Descriptor); });
        return status;
    }

    PVOLUME_CACHE NewUserVolume() {
        PVOLUME_CACHE volume = NewVolume(FALSE);
        EXPECT_EQ(Attach(volume, server_, cacheServer_->Descriptor()), STATUS_SUCCESS);
        return volume;
    }

    NTSTATUS Write(PFILE_CACHE File, ULONGLONG Offset, const std::vector<UCHAR>& Data) {
        LARGE_INTEGER at = {.QuadPart = (LONGLONG)Offset};
        return UmCacheWrite(File, NULL, (PVOID)Data.data(), &at, (ULONG)Data.size(), TRUE, FALSE, NULL);
    }

    std::vector<UCHAR> Read(PFILE_CACHE File, ULONGLONG Offset, ULONG Length, NTSTATUS* Status = NULL) {
        std::vector<UCHAR> data(Length);
        LARGE_INTEGER at = {.QuadPart = (LONGLONG)Offset};
        NTSTATUS status = UmCacheRead(File, NULL, data.data(), &at, Length, TRUE, NULL);
        if (Status) *Status = status;
        else EXPECT_EQ(status, STATUS_SUCCESS);
        return data;
    }

    PCACHE_BLOCK Lookup(PFILE_CACHE File, ULONGLONG Number) {
        PCACHE_BLOCK block = NULL;
        if (UmCacheGetBlock(File, Number, TRUE, TRUE, &block) != STATUS_SUCCESS) return NULL;
        UmCacheReleaseBlock(block);
        return block;
    }

    // Whether the block is cached and not marked to go: one the flusher still holds when it
    // is dropped goes only at the flusher's release.
    BOOLEAN Keeps(PFILE_CACHE File, ULONGLONG Number) {
        PCACHE_BLOCK block = Lookup(File, Number);
        return block != NULL && !CacheBlockHas(block, CACHE_BLOCK_TO_BE_FREED);
    }

    // A block the flusher still held when it was dropped goes at the flusher's release, and
    // its page and its hold on the user cache with it: these wait (10 s of the host's at most)
    // for what the drop leads to.
    static VOID Settle(std::function<bool()> Done) {
        for (int i = 0; i < 2000 && !Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ULONG ReleasesReaching(ULONG Least) {
        Settle([&] { return cacheServer_->Releases() >= Least; });
        return cacheServer_->Releases();
    }

    static ULONG UserCacheCount() {
        BOOLEAN acquired = CacheAcquireLock(&CacheGlobal.Lock);
        ULONG count = 0;
        for (PLIST_ENTRY e = CacheGlobal.UserCaches.Flink; e != &CacheGlobal.UserCaches; e = e->Flink) count++;
        CacheReleaseLock(&CacheGlobal.Lock, acquired);
        return count;
    }

    static ULONG UserCachesDownTo(ULONG Count) {
        Settle([&] { return UserCacheCount() <= Count; });
        return UserCacheCount();
    }

    PEPROCESS server_ = NULL;
    std::unique_ptr<CACHE_SERVER> cacheServer_;
    std::vector<PEPROCESS> processes_;
};

TEST_F(UserCacheTest, BlocksLiveInCommittedPagesOfTheServingProcessAndReachTheDiskFromThere) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 3 * CACHE_BLOCK_SIZE);
    std::vector<UCHAR> data = Pattern(3 * CACHE_BLOCK_SIZE, 5);
    ASSERT_EQ(Write(file, 0, data), STATUS_SUCCESS);
    for (ULONG n = 0; n < 3; n++) {
        PCACHE_BLOCK block = Lookup(file, n);
        ASSERT_NE(block, nullptr) << n;
        EXPECT_TRUE(CacheBlockHas(block, CACHE_BLOCK_USER_MEMORY)) << n;
        EXPECT_TRUE(cacheServer_->IsCommitted(block->Data)) << n;
        EXPECT_EQ(memcmp(block->Data, data.data() + n * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE), 0) << n;
    }
    EXPECT_EQ(volume->UserCache->CommittedBytes, 3u * CACHE_BLOCK_SIZE);

    // Each write-back reads the pages it carries (the flusher may take some first).
    ASSERT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(OnDisk(file, 0, 3 * CACHE_BLOCK_SIZE), data);
    Disk->ClearRecords();
    EXPECT_EQ(Read(file, 100, 10000), std::vector<UCHAR>(data.begin() + 100, data.begin() + 10100));
    EXPECT_TRUE(Disk->Reads().empty()) << "served from the serving process's pages";

    ASSERT_EQ(UmCacheFlushVolume(volume, TRUE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_FALSE(Keeps(file, 0));
    EXPECT_EQ(ReleasesReaching(3), 3u);
    EXPECT_EQ(volume->UserCache->CommittedBytes, 0u);
    EXPECT_EQ(CacheGlobal.LockedBytes, 0u);
}

TEST_F(UserCacheTest, VolumesOfOneProcessShareItsUserCacheWhichGoesWithTheLastOfThem) {
    PVOLUME_CACHE first = NewUserVolume();
    PVOLUME_CACHE second = NewUserVolume();
    ASSERT_NE(first->UserCache, nullptr);
    EXPECT_EQ(second->UserCache, first->UserCache);
    EXPECT_EQ(first->UserCache->ReferenceCount, 2);
    EXPECT_EQ(Attach(first, server_, cacheServer_->Descriptor()), STATUS_SUCCESS) << "again";
    EXPECT_EQ(first->UserCache->ReferenceCount, 2) << "enabling twice changes nothing";

    PEPROCESS other = NewServer(u"other.exe");
    CACHE_SERVER otherServer(other, Region);
    PVOLUME_CACHE third = NewVolume(FALSE);
    ASSERT_EQ(Attach(third, other, otherServer.Descriptor()), STATUS_SUCCESS);
    EXPECT_NE(third->UserCache, first->UserCache);
    EXPECT_EQ(UserCacheCount(), 2u);

    PFILE_CACHE file = NewFile(second, CACHE_BLOCK_SIZE);
    std::vector<UCHAR> data = Pattern(CACHE_BLOCK_SIZE, 9);
    CacheFlushAndDetachUserCache(first, TRUE);
    EXPECT_FALSE(CacheUsesUserBuffers(first));
    ASSERT_EQ(Write(file, 0, data), STATUS_SUCCESS);
    EXPECT_TRUE(CacheBlockHas(Lookup(file, 0), CACHE_BLOCK_USER_MEMORY)) << "the other volume still uses it";
    ASSERT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    CacheFlushAndDetachUserCache(second, TRUE);
    EXPECT_FALSE(Keeps(file, 0));
    EXPECT_EQ(OnDisk(file, 0, CACHE_BLOCK_SIZE), data);
    EXPECT_EQ(UserCachesDownTo(1), 1u) << "the first process's record went with its last volume";
    CacheFlushAndDetachUserCache(third, TRUE);
    EXPECT_EQ(UserCachesDownTo(0), 0u);
}

TEST_F(UserCacheTest, ABadDescriptorIsRefusedAndChangesNothing) {
    UserCacheDescriptor* good = cacheServer_->Descriptor();
    UserCacheDescriptor* copy = NULL;
    PVOID reserved = NULL;
    PlatRunInProcess(server_, [&] {
        copy = (UserCacheDescriptor*)VirtualAlloc(NULL, PAGE_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        reserved = VirtualAlloc(NULL, PAGE_SIZE, MEM_RESERVE, PAGE_NOACCESS);
    });
    ASSERT_NE(copy, nullptr);
    struct CASE {
        const char* What;
        std::function<void(UserCacheDescriptor*)> Spoil;
        PVOID Address;  // the descriptor's, when not the spoilt copy
        NTSTATUS Status;
    } cases[] = {
        {"a control page off its page", [](UserCacheDescriptor* D) { D->ControlPage += 8; }, NULL,
         STATUS_INVALID_PARAMETER},
        {"a control page the process has not committed",
         [&](UserCacheDescriptor* D) { D->ControlPage = (ULONG_PTR)reserved; }, NULL, STATUS_ACCESS_VIOLATION},
        {"a request event that is no handle", [](UserCacheDescriptor* D) { D->RequestEvent = 0x7FF8; }, NULL,
         STATUS_INVALID_HANDLE},
        {"a completion event that is a process",
         [](UserCacheDescriptor* D) { D->CompletionEvent = (ULONG_PTR)NtCurrentProcess(); }, NULL,
         STATUS_OBJECT_TYPE_MISMATCH},
        {"a descriptor in no process's memory", [](UserCacheDescriptor*) {}, (PVOID)&CacheGlobal,
         STATUS_ACCESS_VIOLATION},
        {"a descriptor in reserved pages", [](UserCacheDescriptor*) {}, reserved, STATUS_ACCESS_VIOLATION},
    };
    PVOLUME_CACHE volume = NewVolume(FALSE);
    for (const CASE& c : cases) {
        *copy = *good;
        c.Spoil(copy);
        EXPECT_EQ(Attach(volume, server_, c.Address ? c.Address : copy), c.Status) << c.What;
        EXPECT_FALSE(CacheUsesUserBuffers(volume)) << c.What;
        EXPECT_EQ(volume->UserCache, nullptr) << c.What;
        EXPECT_EQ(UserCacheCount(), 0u) << c.What;
    }
    EXPECT_EQ(Attach(volume, server_, good), STATUS_SUCCESS);
}

// The first commit the serving process leaves unanswered waits the limit; every later block
// operation fails at once, and the callers are served by the disk.
class UnansweredCacheTest : public UserCacheTest {
protected:
    // The exchange limit of 20 s in 200 ms of the host's.
    double ClockScale() const override { return 100.0; }

    // A read whose block cannot be had is served by the disk, after the wait's length.
    LONGLONG TimedRead(PFILE_CACHE File, ULONGLONG Offset) {
        LONGLONG start = MachineNow();
        NTSTATUS status;
        std::vector<UCHAR> got = Read(File, Offset, 100, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(got, OnDisk(File, Offset, 100));
        return MachineNow() - start;
    }

    VOID ExpectServedDirectly(PVOLUME_CACHE Volume, PFILE_CACHE File) {
        EXPECT_TRUE(Volume->UserCache->Dead);
        ULONG asked = cacheServer_->Requests();
        TimedRead(File, 5 * CACHE_BLOCK_SIZE);
        std::vector<UCHAR> data = Pattern(CACHE_BLOCK_SIZE, 3);
        EXPECT_EQ(Write(File, 6 * CACHE_BLOCK_SIZE, data), STATUS_SUCCESS);
        EXPECT_EQ(OnDisk(File, 6 * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE), data) << "written through";
        EXPECT_FALSE(Cached(File, 5));
        EXPECT_FALSE(Cached(File, 6));
        EXPECT_EQ(cacheServer_->Requests(), asked) << "a dead cache asks no more";
    }
};

TEST_F(UnansweredCacheTest, AServingProcessThatStopsAnsweringLeavesItsCacheDeadAndItsVolumesServedDirectly) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 16 * CACHE_BLOCK_SIZE);
    cacheServer_->SetMode(CACHE_SERVER::Silent);
    EXPECT_GE(TimedRead(file, 0), 20 * Seconds) << "the first commit waits the limit";
    ExpectServedDirectly(volume, file);
    cacheServer_->SetMode(CACHE_SERVER::Answers);
    TimedRead(file, 7 * CACHE_BLOCK_SIZE);
    EXPECT_EQ(cacheServer_->Requests(), 1u) << "a dead cache is not asked again";
}

TEST_F(UnansweredCacheTest, AnAnswerAfterTheLimitIsNeverTakenForALaterRequest) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 16 * CACHE_BLOCK_SIZE);
    cacheServer_->Hold(TRUE);
    EXPECT_GE(TimedRead(file, 0), 20 * Seconds);
    cacheServer_->Hold(FALSE);
    for (int i = 0; i < 1000 && cacheServer_->Commits() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(cacheServer_->Commits(), 1u) << "the late answer came";
    ExpectServedDirectly(volume, file);
    EXPECT_EQ(cacheServer_->Commits(), 1u);
}

// Written through, the blocks are clean: what the ended process's pages held is on the disk,
// and the reads that follow come from there.
TEST_F(UserCacheTest, TheServingProcessEndUnlocksItsPagesAndEndsItsCache) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 16 * CACHE_BLOCK_SIZE);
    std::vector<UCHAR> data = Pattern(4 * CACHE_BLOCK_SIZE, 1);
    LARGE_INTEGER start = {.QuadPart = 0};
    ASSERT_EQ(UmCacheWrite(file, NULL, data.data(), &start, (ULONG)data.size(), TRUE, TRUE, NULL), STATUS_SUCCESS);
    ASSERT_TRUE(Cached(file, 0));
    EXPECT_EQ(CacheGlobal.LockedBytes, 4u * CACHE_BLOCK_SIZE);
    PUSER_CACHE cache = volume->UserCache;
    EXPECT_NE(cache->ControlMdl, nullptr);

    PlatTerminateProcess(server_, STATUS_SUCCESS);
    EXPECT_EQ(CacheGlobal.LockedBytes, 0u);
    EXPECT_TRUE(IsListEmpty(&CacheGlobal.LockedList));
    EXPECT_EQ(cache->ControlMdl, nullptr);
    EXPECT_TRUE(cache->Dead);
    Disk->ClearRecords();
    EXPECT_EQ(Read(file, 0, 100), std::vector<UCHAR>(data.begin(), data.begin() + 100));
    EXPECT_EQ(Read(file, 8 * CACHE_BLOCK_SIZE, 100), OnDisk(file, 8 * CACHE_BLOCK_SIZE, 100));
    std::vector<std::pair<ULONGLONG, ULONG>> direct = {{0, 100}, {8 * CACHE_BLOCK_SIZE, 100}};
    EXPECT_EQ(Disk->Reads(), direct) << "neither from the ended process's pages nor from a new one";
    EXPECT_FALSE(Cached(file, 8));
}

TEST_F(UserCacheTest, TheServingProcessEndingDuringACommitEndsItsWaitAtOnce) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 16 * CACHE_BLOCK_SIZE);
    cacheServer_->Hold(TRUE);
    NTSTATUS status = STATUS_PENDING;
    LONGLONG elapsed = 0;
    std::thread reader([&] {
        PlatEnsureCurrentThread();
        LONGLONG start = MachineNow();
        Read(file, 0, 100, &status);
        elapsed = MachineNow() - start;
    });
    ASSERT_TRUE(cacheServer_->WaitUntilHeld());
    PlatTerminateProcess(server_, STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(status, STATUS_SUCCESS) << "served by the disk";
    EXPECT_LT(elapsed, 15 * Seconds) << "not the 20 s of the limit";
    EXPECT_TRUE(volume->UserCache->Dead);
}

// The volume's detach waits for the commit under way, but another commit may be queued for
// the user cache meanwhile: each holds the record it commits from, so the last release of
// the volume's reference leaves it to them and to the blocks they make.
TEST_F(UserCacheTest, AVolumeThatLetsGoWhileCommitsWaitLeavesNoBlockNorRecordBehind) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 16 * CACHE_BLOCK_SIZE);
    std::vector<UCHAR> data = Pattern(2 * CACHE_BLOCK_SIZE, 4);
    Disk->Write(file, data.data(), 0, (ULONG)data.size());
    cacheServer_->Hold(TRUE);
    std::vector<std::thread> readers;
    for (ULONG n = 0; n < 2; n++) {
        readers.emplace_back([&, n] {
            PlatEnsureCurrentThread();
            std::vector<UCHAR> part(data.begin() + n * CACHE_BLOCK_SIZE, data.begin() + (n + 1) * CACHE_BLOCK_SIZE);
            EXPECT_EQ(Read(file, n * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE), part);
        });
    }
    ASSERT_TRUE(cacheServer_->WaitUntilHeld());
    std::thread detach([&] {
        PlatEnsureCurrentThread();
        CacheFlushAndDetachUserCache(volume, TRUE);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cacheServer_->Hold(FALSE);
    for (std::thread& reader : readers) reader.join();
    detach.join();
    EXPECT_EQ(volume->UserCache, nullptr);
    ASSERT_EQ(UmCacheFlushDiscardRange(file, NULL, 0, TRUE, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ReleasesReaching(cacheServer_->Commits()), cacheServer_->Commits());
    EXPECT_EQ(UserCachesDownTo(0), 0u) << "the record went with its last block";
}

class SmallRegionTest : public UserCacheTest {
protected:
    ULONGLONG RegionSize() const override { return USER_CACHE_TRIM_MARGIN + 4 * CACHE_BLOCK_SIZE; }
};

TEST_F(SmallRegionTest, CommittedBytesPastTheRegionLessTheMarginFreeTheLeastRecentlyUsedBlocks) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 12 * CACHE_BLOCK_SIZE);
    std::vector<UCHAR> data = Pattern(12 * CACHE_BLOCK_SIZE, 8);
    for (ULONG n = 0; n < 12; n++) {
        std::vector<UCHAR> block(data.begin() + n * CACHE_BLOCK_SIZE, data.begin() + (n + 1) * CACHE_BLOCK_SIZE);
        ASSERT_EQ(Write(file, n * CACHE_BLOCK_SIZE, block), STATUS_SUCCESS) << n;
        EXPECT_LE(volume->UserCache->CommittedBytes, 5u * CACHE_BLOCK_SIZE) << n;
    }
    // The flusher may hold a block it writes back, which the trim then passes by.
    ULONG kept = 0;
    for (ULONG n = 0; n < 12; n++) kept += Keeps(file, n) ? 1 : 0;
    EXPECT_LE(kept, 5u);
    EXPECT_TRUE(Keeps(file, 11)) << "the most recently used stays";
    EXPECT_GE(ReleasesReaching(7), 7u) << "their pages went back to the serving process";
    ASSERT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(OnDisk(file, 0, 12 * CACHE_BLOCK_SIZE), data);
    EXPECT_EQ(Read(file, 0, 12 * CACHE_BLOCK_SIZE), data);
}

// Threads each with a file of their own, every block a commit of its own while the others
// commit theirs: readers of what the disk holds, or writers whose data the flush brings there.
class ManyFilesTest : public UserCacheTest, public ::testing::WithParamInterface<BOOLEAN> {};

TEST_P(ManyFilesTest, CommitsFromManyFilesAtOnceEachGetTheirOwnPages) {
    const BOOLEAN writes = GetParam();
    PVOLUME_CACHE volume = NewUserVolume();
    constexpr ULONG Threads = 4, Blocks = 16;
    std::vector<PFILE_CACHE> files;
    for (ULONG t = 0; t < Threads; t++) {
        files.push_back(NewFile(volume, Blocks * CACHE_BLOCK_SIZE));
        std::vector<UCHAR> data = Pattern(Blocks * CACHE_BLOCK_SIZE, (UCHAR)(t * 31));
        if (!writes) Disk->Write(files[t], data.data(), 0, (ULONG)data.size());
    }
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            PlatEnsureCurrentThread();
            std::vector<UCHAR> data = Pattern(Blocks * CACHE_BLOCK_SIZE, (UCHAR)(t * 31));
            for (ULONG n = 0; n < Blocks; n++) {
                std::vector<UCHAR> part(data.begin() + n * CACHE_BLOCK_SIZE, data.begin() + (n + 1) * CACHE_BLOCK_SIZE);
                if (writes) {
                    EXPECT_EQ(Write(files[t], n * CACHE_BLOCK_SIZE, part), STATUS_SUCCESS);
                }
                EXPECT_EQ(Read(files[t], n * CACHE_BLOCK_SIZE, CACHE_BLOCK_SIZE), part);
            }
            EXPECT_EQ(Read(files[t], 0, Blocks * CACHE_BLOCK_SIZE), data);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(cacheServer_->Commits(), Threads * Blocks);
    std::set<PVOID> pages;
    for (PFILE_CACHE file : files) {
        for (ULONG n = 0; n < Blocks; n++) pages.insert(Lookup(file, n)->Data);
    }
    EXPECT_EQ(pages.size(), (size_t)(Threads * Blocks));
    // A flush waits for the flusher's write-backs of the file still under way; the volume's
    // flush then drops the blocks.
    for (PFILE_CACHE file : files) ASSERT_EQ(UmCacheFlushRange(file, NULL, 0, FALSE, NULL), STATUS_SUCCESS);
    ASSERT_EQ(UmCacheFlushVolume(volume, TRUE, FALSE, NULL), STATUS_SUCCESS);
    for (ULONG t = 0; t < Threads; t++) {
        EXPECT_EQ(OnDisk(files[t], 0, Blocks * CACHE_BLOCK_SIZE), Pattern(Blocks * CACHE_BLOCK_SIZE, (UCHAR)(t * 31)));
    }
    EXPECT_EQ(ReleasesReaching(Threads * Blocks), Threads * Blocks);
}

INSTANTIATE_TEST_SUITE_P(ReadersAndWriters, ManyFilesTest, ::testing::Values(FALSE, TRUE));

TEST_F(UserCacheTest, TheFlusherUnlocksTheLeastRecentlyLockedPagesPastTheLockLimit) {
    PVOLUME_CACHE volume = NewUserVolume();
    PFILE_CACHE file = NewFile(volume, 8 * CACHE_BLOCK_SIZE);
    CacheGlobal.LockLimit = 2 * CACHE_BLOCK_SIZE;
    std::vector<UCHAR> data = Pattern(8 * CACHE_BLOCK_SIZE, 2);
    ASSERT_EQ(Write(file, 0, data), STATUS_SUCCESS);
    for (int i = 0; i < 2000 && CacheGlobal.LockedBytes > CacheGlobal.LockLimit; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(CacheGlobal.LockedBytes, 2u * CACHE_BLOCK_SIZE);
    EXPECT_TRUE(CacheBlockHas(Lookup(file, 7), CACHE_BLOCK_USER_PAGES_LOCKED)) << "the most recently locked stay";
    EXPECT_FALSE(CacheBlockHas(Lookup(file, 0), CACHE_BLOCK_USER_PAGES_LOCKED));
    EXPECT_EQ(Read(file, 0, 8 * CACHE_BLOCK_SIZE), data) << "locked again as they are read";
}

}  // namespace
