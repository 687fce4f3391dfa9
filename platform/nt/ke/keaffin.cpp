// The host processors behind a process's affinity: every emulated thread is a Linux thread,
// so the processors the host lets it use are the ones it runs on.
#include "ki.h"

#include <sched.h>

KAFFINITY KiHostAffinity() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;  // a host too large for the set: processor 0, which every host has
    KAFFINITY affinity = 0;
    for (ULONG cpu = 0; cpu < sizeof(KAFFINITY) * 8; cpu++) {
        if (CPU_ISSET(cpu, &set)) affinity |= (KAFFINITY)1 << cpu;
    }
    return affinity;
}
