// Directory-change notices from a serving program on a machine with the driver: the notice
// queue's order, its one thread at a time that ends when nothing waits, posters racing on
// real threads, allocations and thread creation failing, and the API's results: sent at once
// and answered, queued when the driver refuses for access or nobody waits, a queued notice
// the driver refuses dropped with a debugger line, and notices queued while the storage goes.
#include "apitest.h"
#include "testgate.h"

#include <notifyqueue.h>
#include <platform/machine.h>
#include <platform/userheap.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

class NotifyTest : public ApiTest {};

// Items run on the calling thread so far; a new thread starts at 0 (thread ids are reused).
thread_local ULONG RunsOnThisThread;

// What the queue's routines saw: the order they ran in, on which threads, and how many items
// each thread had run by then.
struct RUNS {
    std::mutex Lock;
    std::vector<ULONG> Order;
    std::vector<DWORD> Threads;
    std::vector<ULONG> ThreadRuns;
    TEST_GATE* Gate = nullptr;  // the first run waits there

    void Record(ULONG Value) {
        std::lock_guard<std::mutex> guard(Lock);
        Order.push_back(Value);
        Threads.push_back(GetCurrentThreadId());
        ThreadRuns.push_back(++RunsOnThisThread);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(Lock);
        return Order.size();
    }
};

RUNS* Runs;

VOID RecordRun(PVOID Argument) {
    ULONG value = (ULONG)(ULONG_PTR)Argument;
    TEST_GATE* gate = Runs->Gate;
    if (value == 0 && gate != nullptr) gate->Pass();
    Runs->Record(value);
}

BOOL Post(ULONG Value) { return NotifyQueuePost(RecordRun, (PVOID)(ULONG_PTR)Value); }

// Until the thread of that id has ended (kernel wait on its object).
BOOLEAN ThreadEnded(DWORD ThreadId) {
    PETHREAD thread;
    if (!NT_SUCCESS(PsLookupThreadByThreadId((HANDLE)(ULONG_PTR)ThreadId, &thread))) return TRUE;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -300000000LL;  // 30 s of the machine
    NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
    ObDereferenceObject(thread);
    return status == STATUS_SUCCESS;
}

// Until everything queued so far has run and the queue's thread has ended: a marker item
// runs after all of it.
BOOLEAN DrainQueue() {
    RUNS runs;
    Runs = &runs;
    BOOLEAN drained = Post(0) && Eventually([&] { return (BOOLEAN)(runs.Count() == 1); }) &&
                      ThreadEnded(runs.Threads[0]);
    Runs = nullptr;
    return drained;
}

std::string DebugOutputAfter(size_t Start) { return MachineDebugOutput().substr(Start); }

}  // namespace

// A blocking first item with three posted behind it: the three wait and then run in the order
// posted, on the same thread; once that thread has found the queue empty and ended, the next
// post starts a new one.
TEST_F(NotifyTest, TheQueueRunsItemsInOrderOnOneThreadThatEndsWhenNoneWait) {
    RunAsAdministrator(
        [] {
            RUNS runs;
            TEST_GATE gate;
            gate.Close();
            runs.Gate = &gate;
            Runs = &runs;
            ASSERT_TRUE(Post(0));
            ASSERT_TRUE(gate.WaitArrivals(1));
            for (ULONG value : {1u, 2u, 3u}) ASSERT_TRUE(Post(value));
            EXPECT_EQ(runs.Count(), 0u) << "nothing overtakes the blocked item";
            gate.Open();
            ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(runs.Count() == 4); }));
            EXPECT_EQ(runs.Order, (std::vector<ULONG>{0, 1, 2, 3}));
            EXPECT_EQ(runs.ThreadRuns, (std::vector<ULONG>{1, 2, 3, 4})) << "taken by the running thread";
            EXPECT_NE(runs.Threads[0], GetCurrentThreadId());

            ASSERT_TRUE(ThreadEnded(runs.Threads[0]));
            ASSERT_TRUE(Post(4));
            ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(runs.Count() == 5); }));
            EXPECT_EQ(runs.ThreadRuns[4], 1u) << "a new thread after it ended";
            ASSERT_TRUE(ThreadEnded(runs.Threads[4]));
            Runs = nullptr;
        },
        FALSE);
}

// Eight posters at once: every item runs exactly once, each poster's items in its order.
TEST_F(NotifyTest, ConcurrentPostersHaveEveryItemRunOnceInTheirOrder) {
    RunAsAdministrator(
        [] {
            constexpr ULONG Posters = 8;
            constexpr ULONG PerPoster = 1000;
            RUNS runs;
            Runs = &runs;
            {
                std::vector<std::unique_ptr<ProgramThread>> posters;
                for (ULONG poster = 0; poster < Posters; poster++) {
                    posters.push_back(std::make_unique<ProgramThread>([poster] {
                        for (ULONG i = 0; i < PerPoster; i++) EXPECT_TRUE(Post(1 + poster * PerPoster + i));
                    }));
                }
            }
            ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(runs.Count() == Posters * PerPoster); }, 60000));
            std::vector<ULONG> seen(Posters * PerPoster + 1, 0);
            std::vector<ULONG> last(Posters, 0);
            for (ULONG value : runs.Order) {
                seen[value]++;
                ULONG poster = (value - 1) / PerPoster;
                EXPECT_GT(value, last[poster]) << "poster " << poster;
                last[poster] = value;
            }
            for (ULONG value = 1; value <= Posters * PerPoster; value++) ASSERT_EQ(seen[value], 1u) << value;
            for (DWORD thread : runs.Threads) ASSERT_TRUE(ThreadEnded(thread));
            Runs = nullptr;
        },
        FALSE);
}

// No item, or no thread to run it: nothing is queued and nothing is kept.
TEST_F(NotifyTest, APostThatCannotBeQueuedLeavesNothingBehind) {
    struct CASE {
        const char* Routine;
        NTSTATUS Status;
        DWORD Error;
    } cases[] = {
        {"HeapAlloc", STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"ObpCreateHandle", STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    };
    RunAsAdministrator(
        [&] {
            RUNS runs;
            Runs = &runs;
            for (const CASE& c : cases) {
                SIZE_T blocks = BaseHeapLiveBlockCount();
                PlatFaultInject(c.Routine, 1, c.Status);
                EXPECT_FALSE(Post(7)) << c.Routine;
                EXPECT_EQ(GetLastError(), c.Error) << c.Routine;
                PlatFaultClearAll();
                EXPECT_EQ(BaseHeapLiveBlockCount(), blocks) << c.Routine << ": the item was freed";
            }
            ASSERT_TRUE(Post(8)) << "the queue is whole after the failures";
            ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(runs.Count() == 1); }));
            EXPECT_EQ(runs.Order, (std::vector<ULONG>{8}));
            ASSERT_TRUE(ThreadEnded(runs.Threads[0]));
            Runs = nullptr;
        },
        FALSE);
}

// Without a storage the object refuses; with one, the function layer's results as the driver
// answers: the storage's media is not mounted, so the volume refuses every code.
TEST_F(NotifyTest, TheApiSendsAtOnceOrQueuesAndDropsWhatTheDriverRefuses) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        try {
            fileSystem.NotifyDirectoryChange(u"\\a.txt", VexoFileSystem::FileActionAdded, TRUE);
            ADD_FAILURE() << "no storage: refused";
        } catch (const EVEXOError& Error) {
            EXPECT_EQ(std::u16string(Error.Message()), u"Storage is Not Active");
        }
        fileSystem.CreateStorage();
        StorageId id = (StorageId)fileSystem.StorageIdHeld();
        DWORD refusal = ERROR_INVALID_FUNCTION;  // no volume on the storage answers the code

        size_t start = MachineDebugOutput().size();
        EXPECT_FALSE(fileSystem.NotifyDirectoryChange(u"\\a.txt", VexoFileSystem::FileActionAdded, TRUE));
        EXPECT_EQ(GetLastError(), refusal) << "waited for: the driver's answer, nothing queued";

        // Refused for access (the storage's open here), as to a thread that serves a request:
        // queued, and sent again by the queue's thread, which gets the volume's own refusal.
        PlatFaultInject("ObpCreateHandle", 1, STATUS_ACCESS_DENIED);
        EXPECT_TRUE(fileSystem.NotifyDirectoryChange(u"\\denied.txt", VexoFileSystem::FileActionRemoved, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        PlatFaultClearAll();
        EXPECT_TRUE(VexoApiNotifyDirectoryChange(id, u"\\queued.txt", VexoFileSystem::FileActionModified, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        std::string expected = "VexoApi: the notice of \"\\queued.txt\" (action 3) was dropped: error " +
                               std::to_string(refusal) + "\n";
        ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(DebugOutputAfter(start).find(expected) != std::string::npos); }));
        std::string output = DebugOutputAfter(start);
        EXPECT_NE(output.find("VexoApi: the notice of \"\\denied.txt\" (action 2) was dropped: error " +
                              std::to_string(refusal) + "\n"),
                  std::string::npos)
            << output;
        EXPECT_LT(output.find("denied.txt"), output.find("queued.txt")) << "in the order queued";
        EXPECT_EQ(output.find("a.txt\""), std::string::npos) << "the waited-for notice was not queued";
        EXPECT_TRUE(DrainQueue());
        fileSystem.DeleteStorage(TRUE);
    });
}

// Refused before anything is sent or queued: a name the driver could not count, or no memory.
TEST_F(NotifyTest, ANoticeThatCannotBeMadeIsRefused) {
    RunAsAdministrator([] {
        CountingFileSystem fileSystem;
        fileSystem.CreateStorage();
        std::u16string longPath = u"\\" + std::u16string(0x8000, u'x');
        SIZE_T blocks = BaseHeapLiveBlockCount();
        for (BOOL wait : {TRUE, FALSE}) {
            EXPECT_FALSE(fileSystem.NotifyDirectoryChange(longPath.c_str(), VexoFileSystem::FileActionAdded, wait));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            PlatFaultInject("HeapAlloc", 1, STATUS_NO_MEMORY);
            EXPECT_FALSE(fileSystem.NotifyDirectoryChange(u"\\a.txt", VexoFileSystem::FileActionAdded, wait));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
            PlatFaultClearAll();
        }
        EXPECT_EQ(BaseHeapLiveBlockCount(), blocks);
        fileSystem.DeleteStorage(TRUE);
    });
}

// Notices queued behind a blocked item while their storage goes: each is dropped with its
// line once the queue gets to it, and every notice and item is freed.
TEST_F(NotifyTest, NoticesQueuedWhileTheirStorageGoesAreDroppedAndFreed) {
    RunAsAdministrator([] {
        RUNS runs;
        TEST_GATE gate;
        gate.Close();
        runs.Gate = &gate;
        Runs = &runs;
        CountingFileSystem fileSystem;
        SIZE_T blocks = BaseHeapLiveBlockCount();
        fileSystem.CreateStorage();
        size_t start = MachineDebugOutput().size();
        ASSERT_TRUE(Post(0));
        ASSERT_TRUE(gate.WaitArrivals(1));
        for (const char16_t* name : {u"\\one", u"\\two", u"\\three"}) {
            EXPECT_TRUE(fileSystem.NotifyDirectoryChange(name, VexoFileSystem::FileActionAdded, FALSE));
        }
        fileSystem.DeleteStorage(TRUE);
        gate.Open();
        ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(DebugOutputAfter(start).find("\\three") != std::string::npos); }));
        ASSERT_TRUE(ThreadEnded(runs.Threads[0]));
        std::string output = DebugOutputAfter(start);
        size_t one = output.find("\"\\one\" (action 1) was dropped");
        size_t two = output.find("\"\\two\" (action 1) was dropped");
        EXPECT_NE(one, std::string::npos) << output;
        EXPECT_LT(one, two);
        EXPECT_LT(two, output.find("\"\\three\" (action 1) was dropped"));
        // The storage's own records may still be going on the bus client's thread.
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(BaseHeapLiveBlockCount() == blocks); }))
            << BaseHeapLiveBlockCount() << " blocks, " << blocks << " before: every notice and item was freed";
        Runs = nullptr;
    });
}
