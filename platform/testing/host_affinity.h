// Keeps a test's thread on few host processors, so that the threads of a stress test
// outnumber the processors they share and are preempted halfway through what they do.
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
