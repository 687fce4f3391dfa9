// Probes of user buffers and the address checks behind them: a bad pointer raises, it never
// faults the machine.
#include <machine_test.h>
#include <ntos.h>

#include <sys/mman.h>

#include <vector>

namespace {

constexpr ULONG TestTag = TORV_POOL_TAG('M', 'm', 'T', 's');

NTSTATUS Probe(PVOID Address, SIZE_T Length, ULONG Alignment, BOOLEAN Write) {
    try {
        if (Write)
            ProbeForWrite(Address, Length, Alignment);
        else
            ProbeForRead(Address, Length, Alignment);
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

class ProbeTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        low_ =
            (PUCHAR)mmap(NULL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low_, MAP_FAILED);
        mprotect(low_ + PAGE_SIZE, PAGE_SIZE, PROT_READ);
        // Near the top of the low 2 GiB, not where the next mapping goes: a freshly freed
        // page is soon taken again by the process's own mappings.
        PVOID gone = mmap((PVOID)0x7F000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(gone, PAGE_SIZE);
        unmapped_ = (PUCHAR)gone;
        pool_ = (PUCHAR)ExAllocatePoolWithTag(PagedPool, 64, TestTag);
    }
    void TearDown() override {
        if (pool_) ExFreePoolWithTag(pool_, TestTag);
        if (low_) munmap(low_, 2 * PAGE_SIZE);
        MachineTest::TearDown();
    }

    PUCHAR low_ = NULL;  // a writable page, then a read-only one, below 2 GiB
    PUCHAR unmapped_ = NULL;
    PUCHAR pool_ = NULL;
};

}  // namespace

TEST_F(ProbeTest, ProbesAcceptUserMemoryAndRaiseForAnythingElse) {
    UCHAR stack[32];
    std::vector<UCHAR> heap(100);
    struct CASE {
        const char* Name;
        PVOID Address;
        SIZE_T Length;
        ULONG Alignment;
        BOOLEAN Write;
        NTSTATUS Status;
    };
    const CASE cases[] = {
        {"low memory", low_, PAGE_SIZE, 4, TRUE, STATUS_SUCCESS},
        {"the host program's stack", stack, sizeof(stack), 1, TRUE, STATUS_SUCCESS},
        {"the host program's heap", heap.data(), heap.size(), 1, TRUE, STATUS_SUCCESS},
        {"read-only memory read", low_ + PAGE_SIZE, 16, 1, FALSE, STATUS_SUCCESS},
        {"read-only memory written", low_ + PAGE_SIZE, 16, 1, TRUE, STATUS_ACCESS_VIOLATION},
        {"across into read-only memory", low_ + PAGE_SIZE - 8, 16, 1, TRUE, STATUS_ACCESS_VIOLATION},
        {"pool", pool_, 64, 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"the end of a pool block", pool_ + 60, 4, 1, TRUE, STATUS_ACCESS_VIOLATION},
        {"unmapped", unmapped_, 8, 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"wrapping", (PVOID) ~(ULONG_PTR)15, 32, 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"null", NULL, 4, 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"misaligned", low_ + 2, 8, 4, FALSE, STATUS_DATATYPE_MISALIGNMENT},
        {"length 0 at any address", unmapped_, 0, 4, TRUE, STATUS_SUCCESS},
        {"length 0 even misaligned", (PVOID)3, 0, 4, FALSE, STATUS_SUCCESS},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Probe(c.Address, c.Length, c.Alignment, c.Write), c.Status);
    }
}

TEST_F(ProbeTest, AMappingMadeAfterAProbeIsSeen) {
    EXPECT_EQ(Probe(unmapped_, 8, 1, FALSE), STATUS_ACCESS_VIOLATION);
    PVOID page = mmap(unmapped_, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(page, (PVOID)unmapped_);
    EXPECT_EQ(Probe(unmapped_, 8, 1, TRUE), STATUS_SUCCESS);
    munmap(page, PAGE_SIZE);
    EXPECT_EQ(Probe(unmapped_, 8, 1, FALSE), STATUS_ACCESS_VIOLATION);
}

TEST_F(ProbeTest, AnAddressIsValidWhenMapped) {
    EXPECT_TRUE(MmIsAddressValid(low_));
    EXPECT_TRUE(MmIsAddressValid(pool_));  // kernel memory is valid to the kernel
    EXPECT_FALSE(MmIsAddressValid(unmapped_));
    EXPECT_FALSE(MmIsAddressValid(NULL));
}

TEST_F(ProbeTest, LockingPagesForUserModeChecksTheRangeAndKernelModeTrustsIt) {
    PMDL user = IoAllocateMdl(low_ + 16, 100, FALSE, FALSE, NULL);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(user), low_ + 16);
    EXPECT_EQ(MmGetMdlByteOffset(user), 16u);
    MmProbeAndLockPages(user, UserMode, IoWriteAccess);
    EXPECT_TRUE(user->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(user, NormalPagePriority), low_ + 16);
    MmUnlockPages(user);
    IoFreeMdl(user);

    PMDL pool = IoAllocateMdl(pool_, 64, FALSE, FALSE, NULL);
    NTSTATUS raised = STATUS_SUCCESS;
    try {
        MmProbeAndLockPages(pool, UserMode, IoReadAccess);
    } catch (const NT_RAISED_STATUS& error) {
        raised = error.Status;
    }
    EXPECT_EQ(raised, STATUS_ACCESS_VIOLATION);
    MmProbeAndLockPages(pool, KernelMode, IoReadAccess);
    MmUnlockPages(pool);
    MmBuildMdlForNonPagedPool(pool);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(pool, NormalPagePriority), pool_);
    IoFreeMdl(pool);
}

TEST_F(ProbeTest, MdlsChainToTheirIrpAndTheirMappingCanBeMadeToFail) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(low_, 8, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(low_ + 8, 8, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(low_ + 16, 8, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    MmProbeAndLockPages(first, KernelMode, IoReadAccess);
    PlatFaultInject("MmMapLockedPagesSpecifyCache", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), low_);
    MmUnlockPages(first);
    for (PMDL mdl : {first, second, third}) IoFreeMdl(mdl);
    IoFreeIrp(irp);
    PlatFaultInject("IoAllocateMdl", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateMdl(low_, 8, FALSE, FALSE, NULL), nullptr);
}
