// Keeps a test's thread on few host processors: so that the threads of a stress test
// outnumber the processors they share and are preempted halfway through what they do, or so
// that a machine booted from the thread gives its processes just those processors.
#pragma once

#include <sched.h>

// Pins the calling thread to the first Count processors the process may use.
inline void TestPinToProcessors(int Count) {
    cpu_set_t allowed, pinned;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < Count; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &pinned);
        taken++;
    }
    sched_setaffinity(0, sizeof(pinned), &pinned);
}

// The processors the calling thread may use, of the first 64, as an affinity mask.
inline unsigned long long TestHostAffinityMask() {
    cpu_set_t allowed;
    unsigned long long mask = 0;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
    for (int cpu = 0; cpu < 64; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) mask |= 1ULL << cpu;
    }
    return mask;
}

// Keeps the calling thread on the first Count processors it may use (all of them with Count
// 0) while the scope lasts, then lets it use those it could before.
class TEST_HOST_PINNING {
public:
    explicit TEST_HOST_PINNING(int Count) {
        sched_getaffinity(0, sizeof(before_), &before_);
        if (Count) TestPinToProcessors(Count);
    }
    ~TEST_HOST_PINNING() { sched_setaffinity(0, sizeof(before_), &before_); }
    TEST_HOST_PINNING(const TEST_HOST_PINNING&) = delete;
    TEST_HOST_PINNING& operator=(const TEST_HOST_PINNING&) = delete;

private:
    cpu_set_t before_;
};
