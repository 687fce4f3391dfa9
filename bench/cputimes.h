// The machine's load beside a benchmark's figures: the idle share of all processors over a
// measured stretch, from /proc/stat.
#pragma once

#include <fstream>
#include <string>

// The machine's busy and idle time so far, in clock ticks of all processors.
struct CPU_TIMES {
    unsigned long long Idle = 0;
    unsigned long long Total = 0;
};

inline CPU_TIMES ReadCpuTimes() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    CPU_TIMES times;
    if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) {
        times.Idle = idle + iowait;
        times.Total = user + nice + system + idle + iowait + irq + softirq + steal;
    }
    return times;
}

inline double IdlePercent(const CPU_TIMES& Start, const CPU_TIMES& End) {
    unsigned long long total = End.Total - Start.Total;
    return total ? 100.0 * (double)(End.Idle - Start.Idle) / (double)total : 0;
}
