// Memory of a program: virtual memory (reserve, commit, decommit, release) and the process
// heap, all below 2 GiB; and the system as each kind of process sees it.
#include "k32test.h"

#include <platform/userheap.h>

#include <string.h>

#include <deque>
#include <mutex>
#include <set>

namespace {

constexpr ULONG_PTR TwoGiB = 0x80000000;
// Reservations start on multiples of this (64 KiB), while commits work in pages of 4 KiB.
constexpr SIZE_T Granularity = 0x10000;
constexpr SIZE_T Page = 0x1000;

BOOLEAN AllZero(const void* Memory, SIZE_T Length) {
    const UCHAR* bytes = (const UCHAR*)Memory;
    for (SIZE_T i = 0; i < Length; i++) {
        if (bytes[i]) return FALSE;
    }
    return TRUE;
}

TEST_F(Kernel32Test, VirtualMemoryIsReservedCommittedAndDecommittedBelowTwoGiB) {
    RunAsUser([] {
        PUCHAR base = (PUCHAR)VirtualAlloc(NULL, 3 * Granularity, MEM_RESERVE, PAGE_READWRITE);
        ASSERT_NE(base, nullptr) << GetLastError();
        EXPECT_LT((ULONG_PTR)base + 3 * Granularity, TwoGiB);
        EXPECT_EQ((ULONG_PTR)base % Granularity, 0u);
        // A page in the middle of the reservation, so the commit has to work away from its base.
        PUCHAR page = base + Granularity;
        ASSERT_EQ(VirtualAlloc(page, Page, MEM_COMMIT, PAGE_READWRITE), page);
        EXPECT_TRUE(AllZero(page, Page));
        // Dirties the page, so that zeros after the second commit prove the old content was
        // dropped.
        memset(page, 0x5A, Page);
        EXPECT_TRUE(VirtualFree(page, Page, MEM_DECOMMIT));
        ASSERT_EQ(VirtualAlloc(page, Page, MEM_COMMIT, PAGE_READWRITE), page);
        EXPECT_TRUE(AllZero(page, Page));  // a page committed again starts zeroed
        // A release takes the base of the reservation and size 0, and gives back the whole of it;
        // the second one finds nothing left.
        EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
        EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));

        // 10 bytes are rounded up to a page, so byte 4095 can be written.
        PUCHAR both = (PUCHAR)VirtualAlloc(NULL, 10, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(both, nullptr);
        EXPECT_LT((ULONG_PTR)both, TwoGiB);
        both[Page - 1] = 1;  // the whole page is there
        EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
    });
}

// No page of a program is ever locked in a working set: an unlock of its memory says so, an
// unlock of memory it does not have says that instead, and the pages stay as they were.
TEST_F(Kernel32Test, UnlockedPagesAnswerThatTheyWereNotLocked) {
    RunAsUser([] {
        // Reserves 16 pages and commits the first, which gives the rows below both kinds of
        // memory. The third row starts at the last page and asks for two, so it runs one page past
        // the end.
        PUCHAR base = (PUCHAR)VirtualAlloc(NULL, Granularity, MEM_RESERVE, PAGE_READWRITE);
        ASSERT_NE(base, nullptr) << GetLastError();
        ASSERT_EQ(VirtualAlloc(base, Page, MEM_COMMIT, PAGE_READWRITE), base);
        base[0] = 7;
        const struct {
            const char* Case;
            PVOID Address;
            SIZE_T Size;
            DWORD Error;
        } cases[] = {
            {"committed", base, Page, ERROR_NOT_LOCKED},
            {"reserved", base + Page, Page, ERROR_NOT_LOCKED},
            {"past the reservation", base + Granularity - Page, 2 * Page, ERROR_INVALID_ADDRESS},
            {"no memory of the program", (PVOID)Granularity, Page, ERROR_INVALID_ADDRESS},
        };
        for (const auto& row : cases) {
            EXPECT_FALSE(VirtualUnlock(row.Address, row.Size)) << row.Case;
            EXPECT_EQ(GetLastError(), row.Error) << row.Case;
        }
        EXPECT_EQ(base[0], 7) << "the committed page kept its data";
        EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    });
}

// A block lives from its allocation to its free, through a move; another process's blocks
// are its own.
TEST_F(Kernel32Test, HeapCountsEachProcesssLiveBlocks) {
    PVOID kept = NULL;
    SIZE_T keeperCount = 0;
    RunAsUser([&] {
        // Counts are compared with this start value, since the process may already own blocks.
        SIZE_T before = BaseHeapLiveBlockCount();
        kept = HeapAlloc(GetProcessHeap(), 0, 100);
        PVOID large = HeapAlloc(GetProcessHeap(), 0, 1 << 20);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(BaseHeapLiveBlockCount(), before + 2);
        // Growing from 100 to 5000 bytes may move the block, but it stays one live block.
        kept = HeapReAlloc(GetProcessHeap(), 0, kept, 5000);
        EXPECT_EQ(BaseHeapLiveBlockCount(), before + 2);
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, large));
        // An address inside a block already freed starts no live block: the free must fail and
        // leave the count alone, so that only kept remains.
        EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, (PUCHAR)large + 16));
        keeperCount = BaseHeapLiveBlockCount();
        EXPECT_EQ(keeperCount, before + 1);
        // A second program runs while the first still holds kept; its allocation and free must
        // show in its own count and not in the outer one.
        RunAsUser([&] {
            SIZE_T own = BaseHeapLiveBlockCount();
            PVOID block = HeapAlloc(GetProcessHeap(), 0, 10);
            EXPECT_EQ(BaseHeapLiveBlockCount(), own + 1);
            HeapFree(GetProcessHeap(), 0, block);
            EXPECT_EQ(BaseHeapLiveBlockCount(), own);
        });
        EXPECT_EQ(BaseHeapLiveBlockCount(), keeperCount);
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, kept));
        EXPECT_EQ(BaseHeapLiveBlockCount(), before);
    });
}

TEST_F(Kernel32Test, HeapBlocksLieBelowTwoGiBAndKeepTheirContentWhenTheyGrow) {
    RunAsUser([] {
        HANDLE heap = GetProcessHeap();
        for (SIZE_T size : {(SIZE_T)1, (SIZE_T)100, (SIZE_T)4096, (SIZE_T)70000, (SIZE_T)1 << 20}) {
            SCOPED_TRACE(size);
            PUCHAR block = (PUCHAR)HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
            ASSERT_NE(block, nullptr);
            EXPECT_LT((ULONG_PTR)block + size, TwoGiB);
            // Checked even for the block of 1 byte: alignment does not depend on the size.
            EXPECT_EQ((ULONG_PTR)block % 16, 0u);
            EXPECT_TRUE(AllZero(block, size));
            // The size asked for, not the rounded one the heap may use inside.
            EXPECT_EQ(HeapSize(heap, 0, block), size);
            memset(block, 0x33, size);
            // HEAP_ZERO_MEMORY clears just the added part. A block of 100 bytes grows to 300: the
            // first 100 keep 0x33 and the other 200, size + 100, are zero.
            PUCHAR grown = (PUCHAR)HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 2 * size + 100);
            ASSERT_NE(grown, nullptr);
            for (SIZE_T i = 0; i < size; i++) ASSERT_EQ(grown[i], 0x33);
            EXPECT_TRUE(AllZero(grown + size, size + 100));
            EXPECT_TRUE(HeapFree(heap, 0, grown));
        }
        // LPTR asks for fixed, zeroed memory, so the handle is the address itself and can be read
        // directly. LocalFree answers NULL on success.
        HLOCAL local = LocalAlloc(LPTR, 32);
        EXPECT_TRUE(AllZero(local, 32));
        EXPECT_EQ(LocalFree(local), nullptr);
    });
}

// Blocks of every class go round a ring of threads: each thread takes blocks, stamps them and
// hands them on; the next checks the stamp and frees them. A block handed out again while it
// is live would be found in the set of live blocks, or its stamp broken by its second holder.
struct HEAP_RING {
    static constexpr int Threads = 8;
    static constexpr int Rounds = 3000;
    // Guards Inbox and Live, which change together when a block is handed on. Faults is atomic
    // because it is also counted outside the lock.
    std::mutex Lock;
    std::deque<PUCHAR> Inbox[Threads];
    std::set<PVOID> Live;
    std::atomic<LONG> Faults{0};
    int Next = 0;
};

struct HEAP_RING_SEAT {
    HEAP_RING* Ring;
    int Index;
};

// A block's size and stamp come from its first bytes, so its receiver checks all of it.
VOID HeapRingStamp(PUCHAR Block, ULONG Size, UCHAR Mark) {
    memcpy(Block, &Size, sizeof(Size));
    memset(Block + sizeof(Size), Mark, Size - sizeof(Size));
}

BOOLEAN HeapRingStampIntact(const UCHAR* Block) {
    ULONG size;
    memcpy(&size, Block, sizeof(size));
    // The expected mark is read from the block itself, so a second holder that stamped the block
    // anew would leave it looking intact. The set of live blocks is there for that case.
    UCHAR mark = Block[sizeof(size)];
    for (ULONG i = sizeof(size); i < size; i++) {
        if (Block[i] != mark) return FALSE;
    }
    return TRUE;
}

// Everything about the block is settled before HeapFree. Once freed, the address may be handed to
// another thread at once: a late stamp check would read that thread's bytes, and an entry still in
// Live would count as a fault when it inserts the same address.
VOID HeapRingFree(HEAP_RING* Ring, PUCHAR Block) {
    if (!HeapRingStampIntact(Block)) Ring->Faults++;
    {
        std::lock_guard<std::mutex> guard(Ring->Lock);
        Ring->Live.erase(Block);
    }
    if (!HeapFree(GetProcessHeap(), 0, Block)) Ring->Faults++;
}

DWORD WINAPI HeapRingThread(LPVOID Parameter) {
    HEAP_RING_SEAT* seat = (HEAP_RING_SEAT*)Parameter;
    HEAP_RING* ring = seat->Ring;
    for (int round = 0; round < HEAP_RING::Rounds; round++) {
        // Sizes run from 8 to 70007. Round 1 of seat 2 gives 7919 + 209458 = 217377, which leaves
        // 7377, so 7385 bytes.
        ULONG size = 8 + ((round * 7919 + seat->Index * 104729) % 70000);  // every class, and large ones
        PUCHAR block = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, size);
        if (!block) {
            ring->Faults++;
            continue;
        }
        // The mark is cut to a byte but keeps the seat in its low three bits, so blocks of
        // different seats never carry the same mark: round 33 of seat 1 gives 265, cut to 9.
        HeapRingStamp(block, size, (UCHAR)(round * HEAP_RING::Threads + seat->Index));
        PUCHAR received = NULL;
        {
            std::lock_guard<std::mutex> guard(ring->Lock);
            // The block enters Live under the same lock that puts it in the inbox, so its receiver
            // cannot erase it before it was inserted. A failed insert means the heap handed out an
            // address still in use.
            if (!ring->Live.insert(block).second) ring->Faults++;
            ring->Inbox[(seat->Index + 1) % HEAP_RING::Threads].push_back(block);
            auto& inbox = ring->Inbox[seat->Index];
            // At most one block is taken in a round and an empty inbox is not waited for, so
            // blocks can be left over when the threads end.
            if (!inbox.empty()) {
                received = inbox.front();
                inbox.pop_front();
            }
        }
        // Done after the guard is gone: HeapRingFree takes the same mutex, which is not recursive.
        if (received) HeapRingFree(ring, received);
    }
    return 0;
}

TEST_F(Kernel32Test, HeapBlocksFreedByAnotherThreadAreNeverHandedOutTwice) {
    RunAsUser([&] {
        SIZE_T before = BaseHeapLiveBlockCount();
        HEAP_RING ring;
        HEAP_RING_SEAT seats[HEAP_RING::Threads];
        HANDLE threads[HEAP_RING::Threads];
        for (int i = 0; i < HEAP_RING::Threads; i++) {
            seats[i] = {&ring, i};
            threads[i] = CreateThread(NULL, 0, HeapRingThread, &seats[i], 0, NULL);
            ASSERT_NE(threads[i], nullptr);
        }
        // Timeouts count in the machine's fast time, so the limit is scaled: 300000 ms times 100
        // comes to about 300 seconds of host time.
        EXPECT_EQ(WaitForMultipleObjects(HEAP_RING::Threads, threads, TRUE, (DWORD)(300000 * ClockScale)), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        // The threads have ended, so the inboxes can be walked without the lock. What is left in
        // them is checked and freed as well, or the final count would be too high.
        for (auto& inbox : ring.Inbox) {
            for (PUCHAR block : inbox) HeapRingFree(&ring, block);
        }
        EXPECT_EQ(ring.Faults, 0);
        EXPECT_TRUE(ring.Live.empty());
        EXPECT_EQ(BaseHeapLiveBlockCount(), before);
    });
}

// As on Windows, a block its process freed is still that process's memory: a read the
// program makes into it lands there and leaves the heap whole. Another process's read into
// it is refused.
TEST_F(Kernel32Test, AReadIntoAFreedHeapBlockLandsInItsOwnProcesssHeapAlone) {
    RunAsUser([&] {
        HANDLE file = CreateFileW(u"C:\\freed.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                  0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const char text[] = "0123456789abcdef0123456789abcdef";
        DWORD moved = 0;
        // Writes the 32 characters without the terminating zero.
        ASSERT_TRUE(WriteFile(file, text, 32, &moved, NULL));
        PUCHAR freed = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, 32);
        PUCHAR neighbour = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, 32);
        ASSERT_NE(freed, nullptr);
        ASSERT_NE(neighbour, nullptr);
        memset(neighbour, 'n', 32);
        ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, freed));

        // The write left the file pointer at 32, the end, where a read would bring no bytes.
        ASSERT_NE(SetFilePointer(file, 0, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_TRUE(ReadFile(file, freed, 32, &moved, NULL));
        EXPECT_EQ(moved, 32u);
        RunAsUser([&] {
            // The first program still has the file open for writing, so this open has to share
            // writing too.
            HANDLE other = CreateFileW(u"C:\\freed.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                       OPEN_EXISTING, 0, NULL);
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
            // The address means something only in the first program; here the read must fail
            // without touching that program's block.
            EXPECT_FALSE(ReadFile(other, freed, 32, &moved, NULL));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
            CloseHandle(other);
        });
        for (int i = 0; i < 32; i++) ASSERT_EQ(neighbour[i], 'n');
        // May get the freed block back, with the file's text in it, so the zeros show that the
        // heap clears a reused block and its records survived the read.
        PUCHAR again = (PUCHAR)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 32);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(HeapSize(GetProcessHeap(), 0, again), 32u);
        EXPECT_TRUE(AllZero(again, 32));
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, again));
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, neighbour));
        CloseHandle(file);
    });
}

// The first two flags choose the machine and the process; the last three fields are what that
// process must be told.
struct SYSTEM_VIEW_CASE {
    const char* Name;
    BOOLEAN Machine64;
    BOOLEAN Process32;
    WORD Architecture;
    ULONG_PTR HighestAddress;
    BOOL Wow64;
};

// Found by the test framework through the argument's type, so a failing case shows its name
// instead of raw bytes.
void PrintTo(const SYSTEM_VIEW_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class SystemInfoTest : public Kernel32Test, public testing::WithParamInterface<SYSTEM_VIEW_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        // Sets the machine's kind; the process's kind goes to RunAsProgram in the test.
        config.Is64Bit = GetParam().Machine64;
        return config;
    }
};

TEST_P(SystemInfoTest, TheProcessSeesTheSystemOfItsKind) {
    const SYSTEM_VIEW_CASE& c = GetParam();
    PLAT_PROCESS_OPTIONS options;
    options.Is32Bit = c.Process32;
    RunAsProgram(options, [&] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, c.Architecture);
        EXPECT_EQ((ULONG_PTR)info.lpMaximumApplicationAddress, c.HighestAddress);
        EXPECT_EQ(info.dwPageSize, Page);
        EXPECT_EQ(info.dwAllocationGranularity, Granularity);
        EXPECT_GE(info.dwNumberOfProcessors, 1u);
        SYSTEM_INFO native;
        GetNativeSystemInfo(&native);
        // The native call must name the machine's processor even to a 32-bit process on a 64-bit
        // machine, where the call above names the x86 one.
        EXPECT_EQ(native.wProcessorArchitecture,
                  c.Machine64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
        // Neither TRUE nor FALSE, so an answer that was never written fails the comparison.
        BOOL wow64 = -1;
        EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_EQ(wow64, c.Wow64);
    });
}

// Each highest address is 64 KiB and one byte below the end of the user range: 0x80000000 -
// 0x10000 - 1 = 0x7FFEFFFF, and likewise below 2^47 for x64. A 64-bit process on a 32-bit machine
// cannot exist, so three rows cover the pairs.
INSTANTIATE_TEST_SUITE_P(
    Views, SystemInfoTest,
    testing::Values(SYSTEM_VIEW_CASE{"x86", FALSE, TRUE, PROCESSOR_ARCHITECTURE_INTEL, 0x7FFEFFFF, FALSE},
                    SYSTEM_VIEW_CASE{"wow64", TRUE, TRUE, PROCESSOR_ARCHITECTURE_INTEL, 0x7FFEFFFF, TRUE},
                    SYSTEM_VIEW_CASE{"x64", TRUE, FALSE, PROCESSOR_ARCHITECTURE_AMD64, 0x7FFFFFFEFFFF, FALSE}),
    [](const testing::TestParamInfo<SYSTEM_VIEW_CASE>& info) { return std::string(info.param.Name); });

}  // namespace
