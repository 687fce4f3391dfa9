// Fault injection as the platform's routines meet it: the check every injectable routine
// makes on entry, counted and failed by the routine's name whichever copy of the name it
// passes, from many threads at once.
#include "machine_test.h"

#include <ntos.h>
#include <string.h>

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
