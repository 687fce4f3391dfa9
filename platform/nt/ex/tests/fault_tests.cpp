// Fault injection as the platform's routines meet it: the check every injectable routine
// makes on entry, counted and failed by the routine's name whichever copy of the name it
// passes or through a site of its own, from many threads at once.
#include "machine_test.h"

#include <ntos.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using FaultTest = MachineTest;

// A name's address can come to hold another name (the image that had the string went):
// counts and failures follow the name, not the address.
TEST_F(FaultTest, ChecksCountAndFailByNameWhateverItsAddress) {
    char name[] = "FtRoutineOne";
    EXPECT_EQ(PlatFaultCheck(name), STATUS_SUCCESS);
    EXPECT_EQ(PlatFaultCheck("FtRoutineOne"), STATUS_SUCCESS);
    memcpy(name, "FtRoutineTwo", sizeof(name));
    PlatFaultInject("FtRoutineTwo", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PlatFaultCheck(name), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PlatFaultCheck(name), STATUS_SUCCESS);
    EXPECT_EQ(PlatFaultCallCount("FtRoutineOne"), 2u);
    EXPECT_EQ(PlatFaultCallCount("FtRoutineTwo"), 2u);
}

// Threads checking in at once: every call is counted, and the Nth call fails exactly once.
TEST_F(FaultTest, ConcurrentChecksCountEveryCallAndFailTheNthOnce) {
    constexpr int Threads = 8, CallsEach = 20000;
    PlatFaultInject("FtConcurrent", Threads * CallsEach / 2, STATUS_UNSUCCESSFUL);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < CallsEach; i++) {
                if (PlatFaultCheck("FtConcurrent") != STATUS_SUCCESS) failures++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(PlatFaultCallCount("FtConcurrent"), (ULONG)(Threads * CallsEach));
}

// Each thread counts its calls in a table of its own: a count read while threads check in
// never goes back nor past the calls made, and it is exact both while the threads live and
// once they have ended, for routines beyond what one thread's table holds too.
TEST_F(FaultTest, CountsReadWhileThreadsCheckInAreExactForLiveAndEndedThreads) {
    constexpr int Threads = 8, CallsEach = 20000, Routines = 100;
    std::vector<std::string> names;
    for (int r = 0; r < Routines; r++) names.push_back("FtMany" + std::to_string(r));
    std::atomic<int> counted{0};
    std::atomic<bool> mayEnd{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < CallsEach; i++) PlatFaultCheck("FtLive");
            for (const std::string& name : names) PlatFaultCheck(name.c_str());
            counted++;
            while (!mayEnd) std::this_thread::yield();
        });
    }
    ULONG last = 0;
    while (counted < Threads) {
        ULONG now = PlatFaultCallCount("FtLive");
        ASSERT_GE(now, last);
        ASSERT_LE(now, (ULONG)(Threads * CallsEach));
        last = now;
    }
    struct STAGE {
        const char* Name;
        BOOLEAN Ended;
    };
    for (const STAGE& stage : {STAGE{"threads live", FALSE}, STAGE{"threads ended", TRUE}}) {
        SCOPED_TRACE(stage.Name);
        if (stage.Ended) {
            mayEnd = true;
            for (std::thread& thread : threads) thread.join();
        }
        EXPECT_EQ(PlatFaultCallCount("FtLive"), (ULONG)(Threads * CallsEach));
        for (const std::string& name : names) EXPECT_EQ(PlatFaultCallCount(name.c_str()), (ULONG)Threads) << name;
    }
}

// A routine checks in through a site of its own at the call, and tests arm it by name: calls
// through sites and by name share the routine's count and its Nth failure, from threads at
// once, and a later boot counts them from nothing again while the sites keep their record.
TEST_F(FaultTest, SitedChecksShareTheNamedCountAndFailureAcrossThreadsAndBoots) {
    constexpr int Threads = 8, CallsEach = 20000;
    auto sited = [] { return PLAT_FAULT_CHECK("FtSited"); };
    auto named = [] { return PlatFaultCheck("FtSited"); };
    struct STAGE {
        const char* Name;
        BOOLEAN Reboot;
    };
    for (const STAGE& stage : {STAGE{"first boot", FALSE}, STAGE{"after a reboot", TRUE}}) {
        SCOPED_TRACE(stage.Name);
        if (stage.Reboot) Reboot();
        EXPECT_EQ(PlatFaultCallCount("FtSited"), 0u);
        PlatFaultInject("FtSited", Threads * CallsEach / 2 + 1, STATUS_UNSUCCESSFUL);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < CallsEach; i++) {
                    if ((t % 2 ? sited() : named()) != STATUS_SUCCESS) failures++;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(PlatFaultCallCount("FtSited"), (ULONG)(Threads * CallsEach));
        PlatFaultInject("FtSited", 0, STATUS_NO_MEMORY);
        EXPECT_EQ(sited(), STATUS_NO_MEMORY);
        EXPECT_EQ(named(), STATUS_NO_MEMORY);
        PlatFaultClear("FtSited");
        EXPECT_EQ(sited(), STATUS_SUCCESS);
    }
}
