// Memory of a program: virtual memory (reserve, commit, decommit, release) and the process
// heap, all below 2 GiB; and the system as each kind of process sees it.
#include "k32test.h"

#include <platform/userheap.h>

#include <string.h>

namespace {

constexpr ULONG_PTR TwoGiB = 0x80000000;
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
        PUCHAR page = base + Granularity;
        ASSERT_EQ(VirtualAlloc(page, Page, MEM_COMMIT, PAGE_READWRITE), page);
        EXPECT_TRUE(AllZero(page, Page));
        memset(page, 0x5A, Page);
        EXPECT_TRUE(VirtualFree(page, Page, MEM_DECOMMIT));
        ASSERT_EQ(VirtualAlloc(page, Page, MEM_COMMIT, PAGE_READWRITE), page);
        EXPECT_TRUE(AllZero(page, Page));  // a page committed again starts zeroed
        EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
        EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));

        PUCHAR both = (PUCHAR)VirtualAlloc(NULL, 10, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(both, nullptr);
        EXPECT_LT((ULONG_PTR)both, TwoGiB);
        both[Page - 1] = 1;  // the whole page is there
        EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
    });
}

// A block lives from its allocation to its free, through a move; another process's blocks
// are its own.
TEST_F(Kernel32Test, HeapCountsEachProcesssLiveBlocks) {
    PVOID kept = NULL;
    SIZE_T keeperCount = 0;
    RunAsUser([&] {
        SIZE_T before = BaseHeapLiveBlockCount();
        kept = HeapAlloc(GetProcessHeap(), 0, 100);
        PVOID large = HeapAlloc(GetProcessHeap(), 0, 1 << 20);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(BaseHeapLiveBlockCount(), before + 2);
        kept = HeapReAlloc(GetProcessHeap(), 0, kept, 5000);
        EXPECT_EQ(BaseHeapLiveBlockCount(), before + 2);
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, large));
        EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, (PUCHAR)large + 16));
        keeperCount = BaseHeapLiveBlockCount();
        EXPECT_EQ(keeperCount, before + 1);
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
            EXPECT_EQ((ULONG_PTR)block % 16, 0u);
            EXPECT_TRUE(AllZero(block, size));
            EXPECT_EQ(HeapSize(heap, 0, block), size);
            memset(block, 0x33, size);
            PUCHAR grown = (PUCHAR)HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 2 * size + 100);
            ASSERT_NE(grown, nullptr);
            for (SIZE_T i = 0; i < size; i++) ASSERT_EQ(grown[i], 0x33);
            EXPECT_TRUE(AllZero(grown + size, size + 100));
            EXPECT_TRUE(HeapFree(heap, 0, grown));
        }
        HLOCAL local = LocalAlloc(LPTR, 32);
        EXPECT_TRUE(AllZero(local, 32));
        EXPECT_EQ(LocalFree(local), nullptr);
    });
}

struct SYSTEM_VIEW_CASE {
    const char* Name;
    BOOLEAN Machine64;
    BOOLEAN Process32;
    WORD Architecture;
    ULONG_PTR HighestAddress;
    BOOL Wow64;
};

void PrintTo(const SYSTEM_VIEW_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class SystemInfoTest : public Kernel32Test, public testing::WithParamInterface<SYSTEM_VIEW_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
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
        EXPECT_EQ(native.wProcessorArchitecture,
                  c.Machine64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
        BOOL wow64 = -1;
        EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_EQ(wow64, c.Wow64);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Views, SystemInfoTest,
    testing::Values(SYSTEM_VIEW_CASE{"x86", FALSE, TRUE, PROCESSOR_ARCHITECTURE_INTEL, 0x7FFEFFFF, FALSE},
                    SYSTEM_VIEW_CASE{"wow64", TRUE, TRUE, PROCESSOR_ARCHITECTURE_INTEL, 0x7FFEFFFF, TRUE},
                    SYSTEM_VIEW_CASE{"x64", TRUE, FALSE, PROCESSOR_ARCHITECTURE_AMD64, 0x7FFFFFFEFFFF, FALSE}),
    [](const testing::TestParamInfo<SYSTEM_VIEW_CASE>& info) { return std::string(info.param.Name); });

}  // namespace
