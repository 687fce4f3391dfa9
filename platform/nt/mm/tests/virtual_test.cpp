// The user address space of processes: private memory reserved, committed, decommitted and
// released below 2 GiB, and sections backed by the paging file mapped into processes by a
// system thread.
#include <machine_test.h>
#include <ntos.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// Drives the virtual memory and section calls from the caller's side and checks which addresses
// stay usable afterwards. Allocate and Free act on the current process, so they are called inside
// RunAsProgram; OpenProcess and MapView let a system thread work on other processes through
// handles. Probe turns the status a probe raises into a yes or no. All processes share one host
// address space, so the tests can also read a view directly, or ask about an address after its
// process has gone.
BOOLEAN Probe(PVOID Address, SIZE_T Length, BOOLEAN Write) {
    try {
        if (Write) {
            // Alignment 1 accepts any address, so a refusal is about the range and its access.
            ProbeForWrite(Address, Length, 1);
        } else {
            ProbeForRead(Address, Length, 1);
        }
    } catch (const NT_RAISED_STATUS&) {
        return FALSE;
    }
    return TRUE;
}

// The base comes back in the program's own memory; Base may be the test's.
NTSTATUS Allocate(PVOID* Base, SIZE_T Size, ULONG Type, ULONG Protect = PAGE_READWRITE) {
    // The call probes both pointers when it comes from user mode, so it gets locals on the
    // program's own stack. The rounded size it writes back is dropped.
    SIZE_T size = Size;
    PVOID base = *Base;
    NTSTATUS status = NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, Type, Protect);
    *Base = base;
    return status;
}

NTSTATUS Free(PVOID Base, SIZE_T Size, ULONG Type) {
    SIZE_T size = Size;
    // Base is this function's own copy, so the page-aligned base written back does not change the
    // caller's pointer.
    return NtFreeVirtualMemory(NtCurrentProcess(), &Base, &size, Type);
}

HANDLE OpenProcess(PEPROCESS Process) {
    HANDLE handle = NULL;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. The caller closes the handle.
    EXPECT_EQ(
        ObOpenObjectByPointer(Process, OBJ_KERNEL_HANDLE, NULL, PROCESS_ALL_ACCESS, PsProcessType, KernelMode, &handle),
        STATUS_SUCCESS);
    return handle;
}

PUCHAR MapView(HANDLE Section, HANDLE Process, SIZE_T* Size) {
    // A null base lets the system choose the address, and a size of 0 asks for the whole section;
    // the mapped length comes back in Size.
    PVOID base = NULL;
    *Size = 0;
    EXPECT_EQ(ZwMapViewOfSection(Section, Process, &base, 0, 0, NULL, Size, ViewUnmap, 0, PAGE_READWRITE),
              STATUS_SUCCESS);
    return (PUCHAR)base;
}

}  // namespace

TEST_F(MachineTest, ReservesCommitsDecommitsAndReleasesMemoryBelowTwoGigabytes) {
    RunAsProgram({}, [] {
        PVOID base = NULL;
        ASSERT_EQ(Allocate(&base, 0x100000, MEM_RESERVE), STATUS_SUCCESS);
        EXPECT_LT((ULONG_PTR)base + 0x100000, 0x80000000ULL);
        EXPECT_EQ((ULONG_PTR)base % 0x10000, 0u) << "reservations start on the allocation granularity";
        EXPECT_FALSE(Probe(base, 1, FALSE)) << "reserved is not committed";

        PUCHAR middle = (PUCHAR)base + 0x20000;
        // With 4 KiB pages the request covers offsets 0x2000A to 0x2200A of the reservation.
        // Rounded outward that is 0x20000 to 0x23000: three pages, not two. The probe at middle +
        // 3 * PAGE_SIZE therefore hits the first page that is still only reserved.
        PVOID commit = middle + 10;  // rounded to its pages
        ASSERT_EQ(Allocate(&commit, 2 * PAGE_SIZE, MEM_COMMIT), STATUS_SUCCESS);
        EXPECT_EQ(commit, middle);
        EXPECT_TRUE(Probe(middle, 2 * PAGE_SIZE, TRUE));
        EXPECT_FALSE(Probe(middle + 3 * PAGE_SIZE, 1, FALSE));
        memset(middle, 0xAB, 2 * PAGE_SIZE);

        // Takes away the first of the three committed pages only; the reservation stays, so the
        // page can be committed again below.
        EXPECT_EQ(Free(middle, PAGE_SIZE, MEM_DECOMMIT), STATUS_SUCCESS);
        EXPECT_FALSE(Probe(middle, 1, FALSE));
        EXPECT_TRUE(Probe(middle + PAGE_SIZE, 1, TRUE));
        commit = middle;
        ASSERT_EQ(Allocate(&commit, PAGE_SIZE, MEM_COMMIT, PAGE_READONLY), STATUS_SUCCESS);
        // The page held 0xAB before the decommit, so a zero here shows that its contents were
        // replaced and not merely hidden.
        EXPECT_EQ(middle[0], 0) << "recommitted pages come back zero";
        EXPECT_FALSE(Probe(middle, 1, TRUE)) << "read-only";

        // Size 0 means the whole range, but only from its first address; middle lies inside the
        // reservation, hence this status and not STATUS_MEMORY_NOT_ALLOCATED.
        EXPECT_EQ(Free(middle, 0, MEM_RELEASE), STATUS_FREE_VM_NOT_AT_BASE);
        EXPECT_EQ(Free(base, 0, MEM_RELEASE), STATUS_SUCCESS);
        EXPECT_FALSE(Probe(middle + PAGE_SIZE, 1, FALSE));
        // The released range stays recorded as retired to keep its addresses taken, but a look-up
        // for private memory no longer finds it.
        EXPECT_EQ(Free(base, 0, MEM_RELEASE), STATUS_MEMORY_NOT_ALLOCATED);

        PVOID committed = NULL;
        ASSERT_EQ(Allocate(&committed, 100, MEM_COMMIT), STATUS_SUCCESS) << "a commit alone reserves too";
        // The 100 bytes were rounded up to a whole page.
        EXPECT_TRUE(Probe(committed, PAGE_SIZE, TRUE));
        // A zero size is refused before anything is written back, so committed still holds the
        // base that the release below needs.
        EXPECT_EQ(Allocate(&committed, 0, MEM_COMMIT), STATUS_INVALID_PARAMETER_4);
        EXPECT_EQ(Free(committed, 0, MEM_RELEASE), STATUS_SUCCESS);
    });
}

// One section's views in two processes see the same bytes; a system thread maps and
// unmaps them.
TEST_F(MachineTest, SharesASectionsBytesBetweenViewsOfProcesses) {
    PEPROCESS first = CreateProcess(), second = CreateProcess();
    RunAsSystemThread([&] {
        HANDLE section;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        LARGE_INTEGER size;
        // Not a multiple of the page size: with 4 KiB pages the views are 12288 bytes long, and
        // offset 9000 lies in the third page.
        size.QuadPart = 10000;
        ASSERT_EQ(ZwCreateSection(&section, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, NULL),
                  STATUS_SUCCESS);
        HANDLE processes[] = {OpenProcess(first), OpenProcess(second)};
        SIZE_T firstSize, secondSize;
        PUCHAR firstView = MapView(section, processes[0], &firstSize);
        PUCHAR secondView = MapView(section, processes[1], &secondSize);
        EXPECT_EQ(ZwClose(section), STATUS_SUCCESS) << "the views keep the section";
        EXPECT_EQ(firstSize, (SIZE_T)ROUND_TO_PAGES(10000));
        // Two processes cannot have views at the same address here, since both views live in the
        // one host address space.
        EXPECT_NE(firstView, secondView);
        EXPECT_LT((ULONG_PTR)firstView, 0x80000000ULL);
        memcpy(firstView + 9000, "shared", 6);
        EXPECT_EQ(memcmp(secondView + 9000, "shared", 6), 0);

        // The address is mapped on the host, but only the first process's records hold it, and an
        // unmap looks in the records of the process it names.
        EXPECT_EQ(ZwUnmapViewOfSection(processes[1], firstView), STATUS_NOT_MAPPED_VIEW) << "not that process's view";
        EXPECT_EQ(ZwUnmapViewOfSection(processes[0], firstView), STATUS_SUCCESS);
        EXPECT_FALSE(MmIsAddressValid(firstView));
        EXPECT_EQ(memcmp(secondView + 9000, "shared", 6), 0);
        EXPECT_EQ(ZwUnmapViewOfSection(processes[1], secondView), STATUS_SUCCESS);
        for (HANDLE process : processes) ZwClose(process);
    });
}

// A thread of a process that is going ends only when its code returns: what is unmapped
// from the process meanwhile stays for that thread, and goes with the process.
TEST_F(MachineTest, AGoingProcessKeepsWhatIsUnmappedFromItForItsThreads) {
    // Created through PlatCreateProcess so that the test holds the reference itself and can drop
    // it at the end.
    PEPROCESS process = NULL, reader = CreateProcess();
    ASSERT_EQ(PlatCreateProcess({}, &process), STATUS_SUCCESS);
    // Declared out here because two later system threads, and the writer for its view, use what
    // the first one sets up.
    HANDLE section, processes[2];
    PUCHAR view, readerView;
    RunAsSystemThread([&] {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        LARGE_INTEGER size;
        size.QuadPart = PAGE_SIZE;
        ASSERT_EQ(ZwCreateSection(&section, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, NULL),
                  STATUS_SUCCESS);
        processes[0] = OpenProcess(process);
        processes[1] = OpenProcess(reader);
        SIZE_T viewSize;
        view = MapView(section, processes[0], &viewSize);
        readerView = MapView(section, processes[1], &viewSize);
    });
    // Holds the writer back until the process is terminated and its view unmapped, so the write is
    // sure to come after both.
    std::promise<void> mayWrite;
    std::shared_future<void> go = mayWrite.get_future().share();
    PETHREAD writer;
    ASSERT_EQ(PlatStartThreadInProcess(
                  process,
                  [&, go] {
                      go.wait();
                      memcpy(view, "late", 4);
                  },
                  &writer),
              STATUS_SUCCESS);
    PlatTerminateProcess(process, STATUS_SUCCESS);
    RunAsSystemThread([&] {
        EXPECT_EQ(ZwUnmapViewOfSection(processes[0], view), STATUS_SUCCESS);
        EXPECT_EQ(ZwUnmapViewOfSection(processes[0], view), STATUS_NOT_MAPPED_VIEW) << "unmapped once";
    });
    // Must come before the wait on the writer, which would otherwise never end.
    mayWrite.set_value();
    KeWaitForSingleObject(writer, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(writer);
    // The writer's bytes reached the section's shared pages. Had the view been replaced by fresh
    // zero pages, as for a live process, the reader would not see them.
    EXPECT_EQ(memcmp(readerView, "late", 4), 0);
    RunAsSystemThread([&] {
        EXPECT_EQ(ZwUnmapViewOfSection(processes[1], readerView), STATUS_SUCCESS);
        // An open process handle keeps the process object alive, so the handles are closed before
        // the last check waits for the view to go.
        for (HANDLE handle : {section, processes[0], processes[1]}) ZwClose(handle);
    });
    ObDereferenceObject(process);
    EXPECT_TRUE(Eventually([&] { return !MmIsAddressValid(view); }, 5000));
}

// What a process still has mapped goes with it. The process goes with its last reference,
// which its exiting thread may drop a moment after the thread object was signalled.
TEST_F(MachineTest, UnmapsAProcesssMemoryWhenTheProcessGoes) {
    PVOID base = NULL;
    // The program never frees the page, so only the end of its process can take it away.
    RunAsProgram({}, [&] { ASSERT_EQ(Allocate(&base, PAGE_SIZE, MEM_COMMIT), STATUS_SUCCESS); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (MmIsAddressValid(base) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked again because the loop also ends when the five seconds run out.
    EXPECT_FALSE(MmIsAddressValid(base));
}
