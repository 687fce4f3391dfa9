// Helpers of the kernel core tests: relative times and host clocks.
#pragma once

#include "machine_test.h"
#include "../ki.h"

#include <ntos.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>


inline LARGE_INTEGER KtRelative(LONGLONG Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -Milliseconds * 10000;
    return interval;
}

inline NTSTATUS KtWait(PVOID Object, LONGLONG Milliseconds) {
    LARGE_INTEGER timeout = KtRelative(Milliseconds);
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, &timeout);
}

inline double KtHostMilliseconds(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Since).count();
}

inline VOID KtSpinHostMicroseconds(int Microseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(Microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Polls until Condition holds or a host second passes.
template <typename Condition>
bool KtEventually(Condition condition) {
    auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (KtHostMilliseconds(start) > 1000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads waiting on the object now.
inline ULONG KtWaiterCount(PDISPATCHER_HEADER Header) {
    KI_WAIT_GUARD guard(Header);
    ULONG count = 0;
    for (PLIST_ENTRY entry = Header->WaitListHead.Flink; entry != &Header->WaitListHead; entry = entry->Flink) count++;
    return count;
}

// Ten host seconds in machine milliseconds at the fast clock's scale: long enough for a
// loaded host, short enough that a lost wake-up fails the test instead of hanging it.
constexpr LONGLONG KtTenHostSeconds = 10000000;

// A machine whose clock runs a thousand times fast: a 10 s wait takes about 10 ms.
class FastClockTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 1000, .StartServices = FALSE}; }
};
