// Test support: a serving process with a real request channel that kernel-side senders send
// through (the channel harness), and the bookkeeping of the worker threads that serve it.
#pragma once

#include <ntos.h>

#include <channel_harness.h>
#include <machine_test.h>

#include <functional>
#include <mutex>
#include <vector>

class ServingProcessTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.StartServices = FALSE}; }
    void SetUp() override;
    void TearDown() override;

    // Waits until whatever serves the channel has ended after the channel was shut.
    virtual void WaitForServingEnd() {}

    // Shuts the channel down as the driver does on unmount.
    VOID ShutChannel();
    // Called on a serving thread, so teardown waits for it.
    VOID TrackWorkerThread();

    PEPROCESS server_ = nullptr;
    PUMCB_CHANNEL channel_ = nullptr;
    HANDLE channelHandle_ = NULL;

private:
    // Workers still closing their handles after the last one's callback must be gone before
    // the machine stops the channel module.
    VOID JoinWorkers();

    std::mutex threadsLock_;
    std::vector<PETHREAD> threads_;
};
