// The cache memory service in a program, with the program's threads playing the driver: they
// write a request into the control page, set the request event and wait for the completion
// event, on duplicates of the events as the driver holds its own references. Commits and
// releases move the search on and wrap to freed pages, a full region or a refused commit
// answers address 0, request values the service does not know stay unanswered, the region is
// the size asked or the largest that can be reserved, the service is shared and shut down
// by its last user, starts and stops race, and a stop waits for the request being served.
#include <gtest/gtest.h>
#include <machine_test.h>
#include <platform/fault.h>
#include <windows.h>

#include <icache/mcache.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr ULONG Page = 0x1000;
constexpr ULONGLONG Granularity = 0x10000;
// Machine milliseconds: generous for an answer, short for one that must not come.
constexpr DWORD AnswerWait = 60000;
constexpr DWORD SilenceWait = 2000;

class UserCacheTest : public MachineTest {
protected:
    // The busy word's 300 ms retry in 30 ms of the host; an answer's wait in 6 s.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 10}; }

    void RunAsServer(std::function<void()> Body) {
        RunAsProgram({}, [&] {
            Body();
            StopAll();
        });
    }

    // A failed assertion may leave references behind: the service must not outlive the test.
    static void StopAll() {
        for (UserCacheDescriptor* left; (left = UserCacheCreateDescriptor()) != NULL;) {
            HeapFree(GetProcessHeap(), 0, left);
            UserCacheStop();
        }
    }
};

HANDLE Duplicate(uint64_t Handle) {
    HANDLE copy = NULL;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), (HANDLE)(LONG_PTR)Handle, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS))
        << GetLastError();
    return copy;
}

// The driver's side of the protocol, from the descriptor the running service hands out.
class Driver {
public:
    Driver() {
        UserCacheDescriptor* descriptor = UserCacheCreateDescriptor();
        if (!descriptor) {
            ADD_FAILURE() << "no service: " << GetLastError();
            return;
        }
        Request_ = Duplicate(descriptor->RequestEvent);
        Completion_ = Duplicate(descriptor->CompletionEvent);
        Page_ = (volatile UserCacheControlPage*)(ULONG_PTR)descriptor->ControlPage;
        RegionSize_ = descriptor->RegionSize;
        HeapFree(GetProcessHeap(), 0, descriptor);
    }
    ~Driver() {
        if (Request_) CloseHandle(Request_);
        if (Completion_) CloseHandle(Completion_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The wait's result for the completion of one request.
    DWORD Ask(ULONG Request, ULONG Size, ULONGLONG Address, DWORD Wait = AnswerWait) {
        Page_->Request = Request;
        Page_->Size = Size;
        Page_->Address = Address;
        SetEvent(Request_);
        return WaitForSingleObject(Completion_, Wait);
    }
    PUCHAR Commit(ULONG Size) {
        EXPECT_EQ(Ask(USER_CACHE_REQUEST_COMMIT, Size, 0), (DWORD)WAIT_OBJECT_0);
        return (PUCHAR)(ULONG_PTR)Page_->Address;
    }
    void Release(PUCHAR Address, ULONG Size) {
        EXPECT_EQ(Ask(USER_CACHE_REQUEST_RELEASE, Size, (ULONG_PTR)Address), (DWORD)WAIT_OBJECT_0);
    }
    ULONGLONG RegionSize() const { return RegionSize_; }

private:
    HANDLE Request_ = NULL;
    HANDLE Completion_ = NULL;
    volatile UserCacheControlPage* Page_ = nullptr;
    ULONGLONG RegionSize_ = 0;
};

BOOL AllBytes(const UCHAR* Memory, SIZE_T Length, UCHAR Value) {
    for (SIZE_T i = 0; i < Length; i++) {
        if (Memory[i] != Value) return FALSE;
    }
    return TRUE;
}

// A region of 16 pages: runs are committed behind the last one, a full region answers 0, a
// released page comes back zeroed once the search wraps to it.
TEST_F(UserCacheTest, CommitsAndReleasesMoveTheSearchOn) {
    RunAsServer([] {
        ASSERT_TRUE(UserCacheStart(Granularity)) << GetLastError();
        Driver driver;
        ASSERT_EQ(driver.RegionSize(), Granularity);
        PUCHAR base = driver.Commit(Page);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ((ULONG_PTR)base % Granularity, 0u);
        memset(base, 0x5A, Page);
        PUCHAR pair = driver.Commit(2 * Page);
        EXPECT_EQ(pair, base + Page);
        memset(pair, 0x33, 2 * Page);  // both pages committed read-write

        driver.Release(base, Page);
        // The search goes on behind the last run, not to the page just freed.
        EXPECT_EQ(driver.Commit(Page), base + 3 * Page);
        for (ULONG page = 4; page < 16; page++) EXPECT_EQ(driver.Commit(Page), base + page * Page) << page;
        PUCHAR wrapped = driver.Commit(Page);
        EXPECT_EQ(wrapped, base) << "the search wraps to the freed page";
        EXPECT_TRUE(AllBytes(wrapped, Page, 0)) << "a released page was decommitted";
        EXPECT_EQ(driver.Commit(Page), nullptr) << "the region is full";

        driver.Release(pair, 2 * Page);
        EXPECT_EQ(driver.Commit(3 * Page), nullptr) << "no run of three free pages";
        EXPECT_EQ(driver.Commit(2 * Page), pair);
        UserCacheStop();
    });
}

// A commit the system refuses answers 0 and gives its pages back to the next one.
TEST_F(UserCacheTest, ARefusedCommitAnswersNoAddress) {
    RunAsServer([] {
        ASSERT_TRUE(UserCacheStart(Granularity)) << GetLastError();
        Driver driver;
        PlatFaultInject("VirtualAlloc", 1, STATUS_NO_MEMORY);
        EXPECT_EQ(driver.Commit(Page), nullptr);
        PUCHAR first = driver.Commit(Page);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(driver.Commit(Page), first + Page) << "the refused run's pages were free again";
        UserCacheStop();
    });
}

// Request values other than commit and release get no completion; the service still
// answers the next request. A release outside the region's pages is answered and changes
// nothing.
TEST_F(UserCacheTest, UnknownRequestsAreNotAnswered) {
    RunAsServer([] {
        ASSERT_TRUE(UserCacheStart(Granularity)) << GetLastError();
        Driver driver;
        for (ULONG request : {0u, 3u, 0xFFFFFFFFu})
            EXPECT_EQ(driver.Ask(request, Page, 0, SilenceWait), (DWORD)WAIT_TIMEOUT) << request;
        PUCHAR base = driver.Commit(Page);
        ASSERT_NE(base, nullptr);
        const struct {
            const char* Case;
            ULONGLONG Address;
            ULONG Size;
        } outside[] = {
            {"below the region", (ULONG_PTR)base - Page, Page},
            {"inside a page", (ULONG_PTR)base + 1, Page},
            {"past the region's end", (ULONG_PTR)base + Granularity, Page},
            {"a run over the end", (ULONG_PTR)base + Granularity - Page, 2 * Page},
        };
        for (const auto& row : outside)
            EXPECT_EQ(driver.Ask(USER_CACHE_REQUEST_RELEASE, row.Size, row.Address), (DWORD)WAIT_OBJECT_0) << row.Case;
        base[0] = 1;  // still committed
        EXPECT_EQ(driver.Commit(Page), base + Page);
        EXPECT_EQ(driver.Commit(0), nullptr) << "no pages asked";
        UserCacheStop();
    });
}

// The region is the size asked, rounded up to the allocation granularity; a size that
// cannot be reserved shrinks by one granularity at a time to the largest that can.
TEST_F(UserCacheTest, TheRegionIsTheLargestThatCanBeReserved) {
    RunAsServer([] {
        const struct {
            ULONGLONG Asked;
            ULONGLONG Reserved;
        } sizes[] = {{1, Granularity},
                     {Granularity + 1, 2 * Granularity},
                     {USER_CACHE_DEFAULT_REGION_SIZE, 0x12C00000}};
        for (const auto& row : sizes) {
            ASSERT_TRUE(UserCacheStart(row.Asked)) << GetLastError();
            EXPECT_EQ(Driver().RegionSize(), row.Reserved) << row.Asked;
            UserCacheStop();
        }

        // The default size refused once (the control page is the first allocation, the
        // region the second): one granularity less.
        PlatFaultInject("VirtualAlloc", 2, STATUS_NO_MEMORY);
        ASSERT_TRUE(UserCacheStart(USER_CACHE_DEFAULT_REGION_SIZE)) << GetLastError();
        EXPECT_EQ(Driver().RegionSize(), 0x12C00000 - Granularity);
        UserCacheStop();

        // More than the user address space holds: what is left of it.
        const ULONGLONG tooLarge = 0x7FFF0000;
        ASSERT_TRUE(UserCacheStart(tooLarge)) << GetLastError();
        ULONGLONG reserved = Driver().RegionSize();
        EXPECT_LT(reserved, tooLarge);
        EXPECT_GT(reserved, 0u);
        EXPECT_EQ(reserved % Granularity, 0u);
        EXPECT_EQ(VirtualAlloc(NULL, (SIZE_T)(reserved + Granularity), MEM_RESERVE, PAGE_READWRITE), nullptr)
            << "a larger region could have been reserved";
        UserCacheStop();
    });
}

// A start without a size, or with a negative one, starts nothing.
TEST_F(UserCacheTest, RefusedSizesStartNothing) {
    RunAsServer([] {
        for (ULONGLONG size : {0ull, 0x8000000000000000ull}) {
            EXPECT_FALSE(UserCacheStart(size)) << size;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << size;
            EXPECT_EQ(UserCacheCreateDescriptor(), nullptr) << size;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY) << size;
        }
        UserCacheStop();  // nothing to stop
    });
}

// Two users share one region and thread; the first stop keeps the service, the second shuts
// it down, and the thread answers no more.
TEST_F(UserCacheTest, TheLastOfTwoUsersShutsTheServiceDown) {
    RunAsServer([] {
        ASSERT_TRUE(UserCacheStart(Granularity)) << GetLastError();
        ASSERT_TRUE(UserCacheStart(4 * Granularity)) << GetLastError();
        Driver driver;
        EXPECT_EQ(driver.RegionSize(), Granularity) << "the second user shares the first one's region";
        PUCHAR first = driver.Commit(Page);
        ASSERT_NE(first, nullptr);
        UserCacheStop();
        {
            Driver again;
            EXPECT_EQ(again.RegionSize(), Granularity);
        }
        EXPECT_EQ(driver.Commit(Page), first + Page) << "still served";
        UserCacheStop();
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
        EXPECT_EQ(driver.Ask(USER_CACHE_REQUEST_COMMIT, Page, 0, SilenceWait), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(VirtualAlloc(first, Page, MEM_COMMIT, PAGE_READWRITE), nullptr) << "the region was released";
        UserCacheStop();  // one stop too many changes nothing
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
    });
}

// Threads start, use and stop the service at once: each finds it running while it holds its
// reference, and nothing runs once all have stopped.
TEST_F(UserCacheTest, StartsAndStopsRaceFromSeveralThreads) {
    RunAsServer([] {
        const int threads = 6, rounds = 8;
        std::mutex driverLock;  // the driver asks one request at a time
        std::atomic<int> failures{0};
        std::vector<HANDLE> workers;
        auto round = [&] {
            if (!UserCacheStart(Granularity)) {
                failures++;
                return;
            }
            {
                std::lock_guard<std::mutex> hold(driverLock);
                Driver driver;
                PUCHAR page = driver.Commit(Page);
                if (!page) failures++;
                if (page) driver.Release(page, Page);
            }
            UserCacheStop();
        };
        struct WORK {
            std::function<void()> Round;
        } work{[&] {
            for (int i = 0; i < rounds; i++) round();
        }};
        for (int i = 0; i < threads; i++) {
            HANDLE thread = CreateThread(
                NULL, 0, [](LPVOID Parameter) -> DWORD {
                    ((WORK*)Parameter)->Round();
                    return 0;
                },
                &work, 0, NULL);
            ASSERT_NE(thread, nullptr) << GetLastError();
            workers.push_back(thread);
        }
        for (HANDLE thread : workers) {
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), (DWORD)WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
    });
}

// A stop that comes while the thread serves a commit waits for it: the commit is answered,
// and only then does the service go.
TEST_F(UserCacheTest, AStopWaitsForTheRequestBeingServed) {
    RunAsServer([] {
        ASSERT_TRUE(UserCacheStart(Granularity)) << GetLastError();
        Driver driver;
        std::atomic<BOOL> stopped{FALSE};
        std::atomic<BOOL> stoppedDuringCommit{FALSE};
        HANDLE stopper = NULL;
        auto stop = [](LPVOID Parameter) -> DWORD {
            UserCacheStop();
            ((std::atomic<BOOL>*)Parameter)->store(TRUE);
            return 0;
        };
        // On the service thread, inside the commit: the stop starts and is given time to reach
        // its wait for the thread.
        PlatFaultInjectAction("VirtualAlloc", 1, [&] {
            stopper = CreateThread(NULL, 0, stop, &stopped, 0, NULL);
            Sleep(2000);
            stoppedDuringCommit = stopped.load();
        });
        // The control page goes with the service right after the answer (the driver keeps its
        // own mapping of it): the completion is the answer seen here.
        EXPECT_EQ(driver.Ask(USER_CACHE_REQUEST_COMMIT, Page, 0), (DWORD)WAIT_OBJECT_0)
            << "the commit in service was answered";
        ASSERT_NE(stopper, nullptr);
        EXPECT_EQ(WaitForSingleObject(stopper, INFINITE), (DWORD)WAIT_OBJECT_0);
        CloseHandle(stopper);
        EXPECT_FALSE(stoppedDuringCommit.load()) << "the stop returned while a request was served";
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
        EXPECT_EQ(driver.Ask(USER_CACHE_REQUEST_COMMIT, Page, 0, SilenceWait), (DWORD)WAIT_TIMEOUT);
    });
}

}  // namespace
