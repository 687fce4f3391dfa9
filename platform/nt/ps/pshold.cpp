// System threads at shutdown. The machine powers off under the drivers that stay loaded, as
// Windows does: their threads are held at their next wait and never run again, which is no
// fault of theirs. A thread started in an image no loaded driver comes from is still running
// after its driver was unloaded: it is held too, and reported.
#include "psp.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr auto PspHoldLimit = std::chrono::seconds(30);

BOOLEAN PspHasEnded(PETHREAD Thread) {
    LARGE_INTEGER now = {};
    return KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// A thread that was running when it was held reaches its next wait in its own time.
VOID PspWaitUntilParked(PETHREAD Thread) {
    auto deadline = std::chrono::steady_clock::now() + PspHoldLimit;
    while (!Thread->Parked && !PspHasEnded(Thread)) {
        if (std::chrono::steady_clock::now() > deadline) {
            PlatVerifierFail("system thread %u of %s reached no wait 30 s into shutdown",
                             (ULONG)(ULONG_PTR)Thread->Cid.UniqueThread, Thread->StartImageName.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<PETHREAD> PspReferenceSystemThreads() {
    std::vector<PETHREAD> threads;
    for (PEPROCESS process : PspReferenceProcesses()) {
        for (PETHREAD thread : PspReferenceProcessThreads(process)) {
            if (thread->SystemThread && thread->StartImage) threads.push_back(thread);
            else ObDereferenceObject(thread);
        }
        ObDereferenceObject(process);
    }
    return threads;
}

}  // namespace

std::vector<std::string> PspHoldDriverThreads(const std::vector<PVOID>& LoadedImages, ULONG* Held) {
    std::vector<std::string> findings;
    std::vector<PETHREAD> held;
    for (PETHREAD thread : PspReferenceSystemThreads()) {
        if (!KiHoldThread(&thread->Tcb)) {
            ObDereferenceObject(thread);
            continue;
        }
        if (std::find(LoadedImages.begin(), LoadedImages.end(), thread->StartImage) == LoadedImages.end()) {
            findings.push_back("system thread " + std::to_string((ULONG)(ULONG_PTR)thread->Cid.UniqueThread) +
                               " of " + thread->StartImageName + " still running after its driver was unloaded");
        }
        held.push_back(thread);
    }
    for (PETHREAD thread : held) {
        PspWaitUntilParked(thread);
        ObDereferenceObject(thread);
    }
    *Held = (ULONG)held.size();
    return findings;
}
