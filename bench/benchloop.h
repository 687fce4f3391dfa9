// A benchmark's timed loop: the real time per iteration of a body, with the machine's idle
// share over the loop beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "cputimes.h"

// Nanoseconds per iteration of Body, which answers whether its work succeeded; 0 once it
// failed, the run then ended with an error.
template <typename BODY>
double BenchTimeLoop(benchmark::State& State, BODY Body) {
    CPU_TIMES cpu = ReadCpuTimes();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        if (!Body()) {
            State.SkipWithError("the file work failed");
            return 0;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    State.counters["idle_pct"] = benchmark::Counter(IdlePercent(cpu, ReadCpuTimes()), benchmark::Counter::kAvgThreads);
    return std::chrono::duration<double, std::nano>(elapsed).count() / (double)State.iterations();
}
