// The serving process fixture.
#include "servingtest.h"

// Builds on a booted machine by starting the channel harness, creating a process and giving it a
// channel. Teardown undoes this in dependency order: the channel is shut, serving ends, the
// workers are joined, and only then is their process terminated.
void ServingProcessTest::SetUp() {
    MachineTest::SetUp();
    ASSERT_EQ(ChannelHarnessStart(), STATUS_SUCCESS);
    server_ = CreateProcess();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(ChannelHarnessCreate(server_, 0, nullptr, &channel_, &channelHandle_), STATUS_SUCCESS);
}

void ServingProcessTest::TearDown() {
    if (MachineIsBooted()) {
        ShutChannel();
        WaitForServingEnd();
        JoinWorkers();
        PlatTerminateProcess(server_, STATUS_SUCCESS);
    }
    MachineTest::TearDown();
}

VOID ServingProcessTest::ShutChannel() {
    if (!channel_) return;
    EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    channel_ = nullptr;
}

VOID ServingProcessTest::TrackWorkerThread() {
    PETHREAD thread = PsGetCurrentThread();
    // This reference keeps the thread object valid after the thread exits; JoinWorkers drops it.
    ObReferenceObject(thread);
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads_.push_back(thread);
}

VOID ServingProcessTest::JoinWorkers() {
    std::lock_guard<std::mutex> guard(threadsLock_);
    LARGE_INTEGER bound;
    // Negative means relative, in 100 ns units: 10 seconds for each thread.
    bound.QuadPart = -100000000LL;
    for (PETHREAD thread : threads_) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
    threads_.clear();
}
