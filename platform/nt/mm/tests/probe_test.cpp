// Probes of user buffers and the address checks behind them: a bad pointer raises, it never
// faults the machine.
#include <host_stack.h>
#include <machine_test.h>
#include <ntos.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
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

// The base comes back in the program's own memory; Base may be the test's.
NTSTATUS Allocate(PVOID* Base, SIZE_T Size, ULONG Protect = PAGE_READWRITE, ULONG Type = MEM_RESERVE | MEM_COMMIT) {
    SIZE_T size = Size;
    PVOID base = NULL;
    NTSTATUS status = NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, Type, Protect);
    *Base = base;
    return status;
}

NTSTATUS Release(PVOID Base) {
    SIZE_T size = 0;
    return NtFreeVirtualMemory(NtCurrentProcess(), &Base, &size, MEM_RELEASE);
}

// The state of a module of the host (a driver's, say): no process was given it.
UCHAR HostModuleState[256];
// Constants of the host's image: read-only memory of every process.
const UCHAR HostConstants[64] = {1, 2, 3};

// A system thread that holds a buffer on its stack until told to end.
class SYSTEM_THREAD_STACK {
public:
    SYSTEM_THREAD_STACK() {
        KeInitializeEvent(&ready_, NotificationEvent, FALSE);
        KeInitializeEvent(&end_, NotificationEvent, FALSE);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE handle;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Main, this),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread_, NULL),
                  STATUS_SUCCESS);
        ZwClose(handle);
        KeWaitForSingleObject(&ready_, Executive, KernelMode, FALSE, NULL);
    }
    ~SYSTEM_THREAD_STACK() {
        KeSetEvent(&end_, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread_);
    }
    PUCHAR Buffer() const { return buffer_; }

private:
    static VOID Main(PVOID Context) {
        auto self = (SYSTEM_THREAD_STACK*)Context;
        UCHAR buffer[64] = {};
        self->buffer_ = buffer;
        KeSetEvent(&self->ready_, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&self->end_, Executive, KernelMode, FALSE, NULL);
        Keep(buffer);
    }
    static void Keep(PUCHAR Buffer) { asm volatile("" : : "r"(Buffer) : "memory"); }

    KEVENT ready_, end_;
    PVOID thread_ = NULL;
    PUCHAR buffer_ = NULL;
};

class ProbeTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The host program's own memory (this thread joined its process).
        PVOID reserved = NULL, readOnly;
        ASSERT_EQ(Allocate(&reserved, 2 * PAGE_SIZE, PAGE_READWRITE, MEM_RESERVE), STATUS_SUCCESS);
        low_ = (PUCHAR)reserved;
        readOnly = low_ + PAGE_SIZE;
        SIZE_T size = PAGE_SIZE;
        ASSERT_EQ(NtAllocateVirtualMemory(NtCurrentProcess(), &reserved, 0, &size, MEM_COMMIT, PAGE_READWRITE),
                  STATUS_SUCCESS);
        ASSERT_EQ(NtAllocateVirtualMemory(NtCurrentProcess(), &readOnly, 0, &size, MEM_COMMIT, PAGE_READONLY),
                  STATUS_SUCCESS);
        // Near the top of the low 2 GiB, not where the next mapping goes: a freshly freed
        // page is soon taken again by the process's own mappings.
        PVOID gone = mmap((PVOID)0x7F000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(gone, PAGE_SIZE);
        unmapped_ = (PUCHAR)gone;
        pool_ = (PUCHAR)ExAllocatePoolWithTag(PagedPool, 64, TestTag);
    }
    void TearDown() override {
        if (pool_) ExFreePoolWithTag(pool_, TestTag);
        if (low_) Release(low_);
        MachineTest::TearDown();
    }

    PUCHAR low_ = NULL;  // the host program's: a writable page, then a read-only one
    PUCHAR unmapped_ = NULL;
    PUCHAR pool_ = NULL;
};

}  // namespace

// This thread is a host thread that joined the host program's process: its stack is the
// program's, its heap and writable statics are no process's, and the constants of the loaded
// images are read-only memory of every process.
TEST_F(ProbeTest, ProbesAcceptUserMemoryAndRaiseForAnythingElse) {
    UCHAR stack[32];
    std::vector<UCHAR> heap(100);
    static const char16_t literal[] = u"\\Device\\Literal";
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
        {"the host's heap read", heap.data(), heap.size(), 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"the host's heap written", heap.data(), heap.size(), 1, TRUE, STATUS_ACCESS_VIOLATION},
        {"a literal read", (PVOID)literal, sizeof(literal), 2, FALSE, STATUS_SUCCESS},
        {"a literal written", (PVOID)literal, sizeof(literal), 2, TRUE, STATUS_ACCESS_VIOLATION},
        {"a constant table read", (PVOID)HostConstants, sizeof(HostConstants), 1, FALSE, STATUS_SUCCESS},
        {"code read", (PVOID)&Allocate, 16, 1, FALSE, STATUS_SUCCESS},
        {"a writable static read", HostModuleState, 8, 1, FALSE, STATUS_ACCESS_VIOLATION},
        {"across a constant table into the host's heap", (PVOID)(HostConstants + 32), 64 * 1024 * 1024, 1, FALSE,
         STATUS_ACCESS_VIOLATION},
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

// Memory the process is given at an address is seen by the next probe, and gone with its
// release; what the host maps there is no process's memory.
TEST_F(ProbeTest, AMappingMadeAfterAProbeIsSeen) {
    EXPECT_EQ(Probe(unmapped_, 8, 1, FALSE), STATUS_ACCESS_VIOLATION);
    PVOID base = unmapped_;
    SIZE_T size = PAGE_SIZE;
    ASSERT_EQ(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
              STATUS_SUCCESS);
    ASSERT_EQ(base, (PVOID)unmapped_);
    EXPECT_EQ(Probe(unmapped_, 8, 1, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(Release(base), STATUS_SUCCESS);
    EXPECT_EQ(Probe(unmapped_, 8, 1, FALSE), STATUS_ACCESS_VIOLATION);

    PUCHAR host = (PUCHAR)mmap(NULL, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(host, MAP_FAILED);
    EXPECT_EQ(Probe(host, 8, 1, FALSE), STATUS_ACCESS_VIOLATION) << "a host mapping below 2 GiB";
    munmap(host, PAGE_SIZE);
}

// A host thread that joins the machine is a thread of the host program: its stack is the
// program's memory while it lives, and no process's once it has ended.
TEST_F(ProbeTest, AJoinedHostThreadsStackIsTheHostProgramsWhileItLives) {
    PUCHAR stack = NULL;
    std::thread([&] {
        UCHAR local[64] = {};
        stack = local;
        LARGE_INTEGER time;
        EXPECT_EQ(NtQuerySystemTime(&time), STATUS_SUCCESS);
        EXPECT_EQ(Probe(local, sizeof(local), 1, TRUE), STATUS_SUCCESS);
    }).join();
    EXPECT_EQ(Probe(stack, 64, 1, FALSE), STATUS_ACCESS_VIOLATION);
}

// The images' ranges follow the loader: an image loaded after the first probe has its code
// readable (never writable), and its addresses are refused once it is unloaded.
TEST_F(ProbeTest, AnImageLoadedLaterIsReadableUntilItIsUnloaded) {
    EXPECT_EQ(Probe((PVOID)u"before", 2, 1, FALSE), STATUS_SUCCESS);
    void* image = dlopen(TESTDRV_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();
    PVOID entry = dlsym(image, "DriverEntry");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Probe(entry, 16, 1, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Probe(entry, 16, 1, TRUE), STATUS_ACCESS_VIOLATION);
    ASSERT_EQ(dlclose(image), 0);
    EXPECT_EQ(Probe(entry, 16, 1, FALSE), STATUS_ACCESS_VIOLATION);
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

// A program's probes take its own committed memory with the access its pages allow, and
// nothing of another process, of the kernel or of a host module, whatever lies there.
TEST_F(ProbeTest, AProgramsProbesAcceptOnlyItsOwnCommittedMemory) {
    PVOID others = NULL;
    RunAsProgram({}, [&] { ASSERT_EQ(Allocate(&others, PAGE_SIZE), STATUS_SUCCESS); });
    PEPROCESS neighbour = CreateProcess();
    PVOID neighbours = NULL;
    PlatRunInProcess(neighbour, [&] { ASSERT_EQ(Allocate(&neighbours, PAGE_SIZE), STATUS_SUCCESS); });
    SYSTEM_THREAD_STACK systemThread;
    UCHAR testStack[64] = {};  // the host program's, whose thread this is
    PUCHAR around = (PUCHAR)malloc(256);
    PUCHAR pool = (PUCHAR)ExAllocatePoolWithTag(PagedPool, 32, TestTag);
    ASSERT_TRUE(around && pool);
    RunAsProgram({}, [&] {
        PVOID own, readOnly, reserved, freed;
        ASSERT_EQ(Allocate(&own, 2 * PAGE_SIZE), STATUS_SUCCESS);
        ASSERT_EQ(Allocate(&readOnly, PAGE_SIZE, PAGE_READONLY), STATUS_SUCCESS);
        ASSERT_EQ(Allocate(&reserved, PAGE_SIZE, PAGE_READWRITE, MEM_RESERVE), STATUS_SUCCESS);
        ASSERT_EQ(Allocate(&freed, PAGE_SIZE), STATUS_SUCCESS);
        ASSERT_EQ(Release(freed), STATUS_SUCCESS);
        UCHAR stack[32];
        struct CASE {
            const char* Name;
            PVOID Address;
            SIZE_T Length;
            BOOLEAN Write;
            NTSTATUS Status;
        };
        const CASE cases[] = {
            {"its committed memory", own, 2 * PAGE_SIZE, TRUE, STATUS_SUCCESS},
            {"its read-only memory read", readOnly, PAGE_SIZE, FALSE, STATUS_SUCCESS},
            {"its read-only memory written", readOnly, 1, TRUE, STATUS_ACCESS_VIOLATION},
            {"its own memory on into read-only", (PUCHAR)own + 2 * PAGE_SIZE - 8, 16, TRUE, STATUS_ACCESS_VIOLATION},
            {"its reserved memory", reserved, 1, FALSE, STATUS_ACCESS_VIOLATION},
            {"memory it freed", freed, 1, FALSE, STATUS_ACCESS_VIOLATION},
            {"its thread's stack", stack, sizeof(stack), TRUE, STATUS_SUCCESS},
            {"another program's memory", others, 8, FALSE, STATUS_ACCESS_VIOLATION},
            {"a running program's memory", neighbours, 8, TRUE, STATUS_ACCESS_VIOLATION},
            {"a system thread's stack", systemThread.Buffer(), 8, FALSE, STATUS_ACCESS_VIOLATION},
            {"a host module's state read", HostModuleState, 8, FALSE, STATUS_ACCESS_VIOLATION},
            {"a host module's state written", HostModuleState + 64, 8, TRUE, STATUS_ACCESS_VIOLATION},
            {"a host module's code written", (PVOID)&Allocate, 8, TRUE, STATUS_ACCESS_VIOLATION},
            {"pool", pool, 8, FALSE, STATUS_ACCESS_VIOLATION},
            {"host heap around a whole pool block", pool - 16, 64, TRUE, STATUS_ACCESS_VIOLATION},
            {"the host heap", around, 256, TRUE, STATUS_ACCESS_VIOLATION},
            {"the host heap read", around, 256, FALSE, STATUS_ACCESS_VIOLATION},
            {"the host program's stack", testStack, sizeof(testStack), FALSE, STATUS_ACCESS_VIOLATION},
            {"a constant table of the host's image", (PVOID)HostConstants, sizeof(HostConstants), FALSE,
             STATUS_SUCCESS},
            {"a literal", (PVOID)u"\\BaseNamedObjects\\Literal", 8, FALSE, STATUS_SUCCESS},
            {"wrapping", (PUCHAR)own + PAGE_SIZE, ~(SIZE_T)0, FALSE, STATUS_ACCESS_VIOLATION},
            {"the kernel's half", (PVOID)0xFFFF800000001000ULL, 8, FALSE, STATUS_ACCESS_VIOLATION},
            {"length 0 anywhere", others, 0, TRUE, STATUS_SUCCESS},
        };
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(Probe(c.Address, c.Length, 1, c.Write), c.Status);
        }
    });
    ExFreePoolWithTag(pool, TestTag);
    free(around);
}

namespace {

// What a service may be handed: attributes naming an event, a time, a handle.
union HOST_ARGUMENTS {
    OBJECT_ATTRIBUTES Attributes;
    LARGE_INTEGER Time;
    HANDLE Handle;
};
HOST_ARGUMENTS HostStaticArguments;
const UNICODE_STRING HostEventName = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\FromHostMemory");

}  // namespace

// A standard user's program handing a system service host memory (a block of the host's
// heap holding a kernel object, a writable static, another host thread's stack) is refused
// whatever the memory holds, and nothing is written there.
TEST_F(ProbeTest, AProgramsServicesRefuseHostMemory) {
    struct HOST_OBJECT {
        KEVENT Event;
        HOST_ARGUMENTS Arguments;
    };
    auto heap = std::make_unique<HOST_OBJECT>();
    KeInitializeEvent(&heap->Event, NotificationEvent, FALSE);
    HostThreadStack hostThread;
    const struct {
        const char* Name;
        HOST_ARGUMENTS* Arguments;
    } places[] = {
        {"a heap block with a kernel object", &heap->Arguments},
        {"a writable static", &HostStaticArguments},
        {"another host thread's stack", (HOST_ARGUMENTS*)hostThread.Buffer()},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.Name);
        HOST_ARGUMENTS* arguments = place.Arguments;
        RunAsProgram({}, [&] {
            InitializeObjectAttributes(&arguments->Attributes, (PUNICODE_STRING)&HostEventName, 0, NULL, NULL);
            HOST_ARGUMENTS before = *arguments;
            HANDLE event;
            EXPECT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, &arguments->Attributes, NotificationEvent, FALSE),
                      STATUS_ACCESS_VIOLATION)
                << "attributes read from there";
            EXPECT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
            arguments->Handle = event;
            EXPECT_EQ(NtWaitForMultipleObjects(1, &arguments->Handle, WaitAny, FALSE, NULL), STATUS_ACCESS_VIOLATION)
                << "handles read from there";
            EXPECT_EQ(NtCreateEvent(&arguments->Handle, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE),
                      STATUS_ACCESS_VIOLATION)
                << "a handle written there";
            EXPECT_EQ(arguments->Handle, event);
            EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
            *arguments = before;
            EXPECT_EQ(NtQuerySystemTime(&arguments->Time), STATUS_ACCESS_VIOLATION) << "a time written there";
            EXPECT_EQ(memcmp(arguments, &before, sizeof(before)), 0);
        });
    }
    RunAsProgram({}, [] {
        UNICODE_STRING name = HostEventName;  // its text is a literal, which every process may read
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, 0, NULL, NULL);
        HANDLE event;
        EXPECT_EQ(NtOpenEvent(&event, SYNCHRONIZE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND) << "no event was made";
    });
    EXPECT_EQ(KeReadStateEvent(&heap->Event), 0) << "the object in the block is as it was";
}

// A thread that probes the same buffer again and again (a serving thread's exchange block)
// is answered from what its earlier probes found only while its process's memory stays as
// it was: a decommit, a commit again or a release, by this thread or another of the
// program's, is seen by the next probe and by the next system service handed the buffer.
TEST_F(ProbeTest, AProbeAnsweredBeforeSeesEveryLaterChangeOfTheRange) {
    PEPROCESS program = CreateProcess();
    PlatRunInProcess(program, [&] {
        PVOID buffer;
        ASSERT_EQ(Allocate(&buffer, 2 * PAGE_SIZE), STATUS_SUCCESS);
        PUCHAR second = (PUCHAR)buffer + PAGE_SIZE;
        auto decommit = [&] {
            SIZE_T size = PAGE_SIZE;
            PVOID base = second;
            EXPECT_EQ(NtFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_DECOMMIT), STATUS_SUCCESS);
        };
        auto commit = [&] {
            SIZE_T size = PAGE_SIZE;
            PVOID base = second;
            EXPECT_EQ(NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_COMMIT, PAGE_READWRITE),
                      STATUS_SUCCESS);
        };
        auto onAnotherThread = [&](std::function<void()> Change) {
            return [&, Change] {
                PETHREAD thread;
                ASSERT_EQ(PlatStartThreadInProcess(program, Change, &thread), STATUS_SUCCESS);
                KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
                ObDereferenceObject(thread);
            };
        };
        const struct {
            const char* Name;
            std::function<void()> Change;
            NTSTATUS Status;
        } steps[] = {
            {"as allocated", [] {}, STATUS_SUCCESS},
            {"decommitted", decommit, STATUS_ACCESS_VIOLATION},
            {"committed again", commit, STATUS_SUCCESS},
            {"decommitted by another thread", onAnotherThread(decommit), STATUS_ACCESS_VIOLATION},
            {"committed again by another thread", onAnotherThread(commit), STATUS_SUCCESS},
            {"released", [&] { EXPECT_EQ(Release(buffer), STATUS_SUCCESS); }, STATUS_ACCESS_VIOLATION},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.Name);
            step.Change();
            for (int again = 0; again < 2; again++) {
                EXPECT_EQ(Probe(second, 16, 1, TRUE), step.Status);
                EXPECT_EQ(Probe(second, 16, 1, FALSE), step.Status);
                EXPECT_EQ(Probe(buffer, 2 * PAGE_SIZE, 1, FALSE), step.Status) << "a range over both pages";
                EXPECT_EQ(NtQuerySystemTime((PLARGE_INTEGER)second), step.Status) << "a service writing there";
            }
        }
        EXPECT_EQ(Probe(buffer, 1, 1, FALSE), STATUS_ACCESS_VIOLATION) << "the first page went with the release";
    });
}

// A copy whose range its process gives up after the probe lands in pages kept for it and
// fails its guarded block; the addresses stay the process's until it goes.
TEST_F(ProbeTest, AGuardedCopyIntoMemoryFreedAfterItsProbeFailsTheBlock) {
    RunAsProgram({}, [] {
        PVOID decommitted;
        ASSERT_EQ(Allocate(&decommitted, PAGE_SIZE), STATUS_SUCCESS);
        EXPECT_EQ(ExGuarded([&] {
                      ProbeForWrite(decommitted, PAGE_SIZE, 1);
                      SIZE_T size = PAGE_SIZE;
                      PVOID base = decommitted;
                      EXPECT_EQ(NtFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_DECOMMIT), STATUS_SUCCESS);
                      memset(decommitted, 0x5A, PAGE_SIZE);
                  }),
                  STATUS_ACCESS_VIOLATION)
            << "decommitted";
        PVOID buffer;
        ASSERT_EQ(Allocate(&buffer, 4 * PAGE_SIZE), STATUS_SUCCESS);
        NTSTATUS status = ExGuarded([&] {
            ProbeForWrite(buffer, 4 * PAGE_SIZE, 1);
            EXPECT_EQ(Release(buffer), STATUS_SUCCESS);
            memset(buffer, 0x5A, 4 * PAGE_SIZE);
        });
        EXPECT_EQ(status, STATUS_ACCESS_VIOLATION) << "released";
        EXPECT_EQ(Probe(buffer, 1, 1, FALSE), STATUS_ACCESS_VIOLATION);
        PVOID next;
        ASSERT_EQ(Allocate(&next, 4 * PAGE_SIZE), STATUS_SUCCESS);
        EXPECT_TRUE((PUCHAR)next >= (PUCHAR)buffer + 4 * PAGE_SIZE || (PUCHAR)next + 4 * PAGE_SIZE <= (PUCHAR)buffer)
            << "the given-up addresses are not handed out again while the process lives";
        EXPECT_EQ(ExGuarded([&] {
                      ProbeForWrite(next, PAGE_SIZE, 1);
                      memset(next, 1, PAGE_SIZE);
                  }),
                  STATUS_SUCCESS)
            << "another range's release leaves a block whose own range holds";
    });
}

// A program frees and allocates its buffer while another of its threads has the system
// write into it: every call succeeds or fails with STATUS_ACCESS_VIOLATION, and the host
// goes on.
TEST_F(ProbeTest, FreeingABufferWhileTheSystemWritesIntoItFailsOnlyThatCall) {
    RunAsProgram({}, [] {
        PVOID first;
        ASSERT_EQ(Allocate(&first, PAGE_SIZE), STATUS_SUCCESS);
        std::atomic<PVOID> current{first};
        std::atomic<bool> stop{false};
        std::atomic<ULONG> succeeded{0}, refused{0}, other{0};
        PEPROCESS process = PsGetCurrentProcess();
        PETHREAD writer;
        ASSERT_EQ(PlatStartThreadInProcess(
                      process,
                      [&] {
                          while (!stop) {
                              NTSTATUS status = NtQuerySystemTime((PLARGE_INTEGER)current.load());
                              (status == STATUS_SUCCESS ? succeeded
                               : status == STATUS_ACCESS_VIOLATION ? refused
                                                                   : other)++;
                          }
                      },
                      &writer),
                  STATUS_SUCCESS);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < deadline || !succeeded || !refused) {
            PVOID next;
            ASSERT_EQ(Allocate(&next, PAGE_SIZE), STATUS_SUCCESS);
            ASSERT_EQ(Release(current.exchange(next)), STATUS_SUCCESS);
            if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(20)) break;
        }
        stop = true;
        KeWaitForSingleObject(writer, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(writer);
        EXPECT_GT(succeeded.load(), 0u);
        EXPECT_GT(refused.load(), 0u);
        EXPECT_EQ(other.load(), 0u);
    });
}
