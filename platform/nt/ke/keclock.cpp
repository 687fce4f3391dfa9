// The machine clock. Interrupt time counts 100 ns units since boot and advances ClockScale
// times faster than the host's steady clock; system time is the host's wall clock at boot
// plus interrupt time. Host deadlines for waits and timers come back through the same scale.
#include "ki.h"

#include <time.h>

KI_SYSTEM_CONFIGURATION KiSystemConfiguration = {10, 0, 19041, FALSE, MmMediumSystem, 1.0, 0};

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG KiUnixEpochAsSystemTime = 116444736000000000LL;
constexpr ULONG KiTimeIncrement = 156250;  // 15.625 ms clock tick

std::chrono::steady_clock::time_point KiBootHostTime = std::chrono::steady_clock::now();
LONGLONG KiBootTime = 0;

LONGLONG KiHostWallClockAsSystemTime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return KiUnixEpochAsSystemTime + (LONGLONG)now.tv_sec * 10000000LL + now.tv_nsec / 100;
}

}  // namespace

VOID KiInitializeClock() {
    KiBootHostTime = std::chrono::steady_clock::now();
    KiBootTime = KiHostWallClockAsSystemTime();
}

double KiClockScale() {
    return KiSystemConfiguration.ClockScale > 0 ? KiSystemConfiguration.ClockScale : 1.0;
}

LONGLONG KiBootSystemTime() {
    if (KiBootTime == 0) KiBootTime = KiHostWallClockAsSystemTime();
    return KiBootTime;
}

ULONGLONG KiQueryInterruptTime() {
    auto elapsed = std::chrono::steady_clock::now() - KiBootHostTime;
    long double ns = (long double)std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return (ULONGLONG)(ns * KiClockScale() / 100.0L);
}

LONGLONG KiRelativeToHostNanoseconds(LONGLONG Relative100ns) {
    long double interval = Relative100ns < 0 ? -(long double)Relative100ns : (long double)Relative100ns;
    return (LONGLONG)(interval * 100.0L / KiClockScale());
}

std::chrono::steady_clock::time_point KiInterruptTimeToHost(ULONGLONG InterruptTime) {
    long double ns = (long double)InterruptTime * 100.0L / KiClockScale();
    return KiBootHostTime + std::chrono::nanoseconds((LONGLONG)ns);
}

std::chrono::steady_clock::time_point KiRelativeToHostDeadline(LONGLONG Relative100ns) {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(KiRelativeToHostNanoseconds(Relative100ns));
}

std::chrono::steady_clock::time_point KiSystemTimeToHostDeadline(LONGLONG SystemTime) {
    LONGLONG interrupt = SystemTime - KiBootSystemTime();
    return KiInterruptTimeToHost(interrupt > 0 ? (ULONGLONG)interrupt : 0);
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = KiBootSystemTime() + (LONGLONG)KiQueryInterruptTime();
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = (LONGLONG)(KiQueryInterruptTime() / KiTimeIncrement);
}

ULONGLONG KeQueryInterruptTime(void) { return KiQueryInterruptTime(); }

ULONG KeQueryTimeIncrement(void) { return KiTimeIncrement; }

// The performance counter runs at 10 MHz on the scaled clock.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = (LONGLONG)KiQueryInterruptTime();
    return counter;
}

LONGLONG KiHostNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// A pair of readings: the host clock between two counter reads, kept only when nothing came
// between them (a preemption there would skew the ratio).
struct KI_CLOCK_READING {
    ULONGLONG Cycles;
    LONGLONG Nanoseconds;
};

KI_CLOCK_READING KiReadClockPair() {
    for (;;) {
        ULONGLONG before = __rdtsc();
        LONGLONG now = KiHostNow();
        ULONGLONG after = __rdtsc();
        if (after - before < 2000) return {before + (after - before) / 2, now};
    }
}

// Over a stretch long against a reading's jitter and short against anything a wait notices.
constexpr LONGLONG KiCalibrationNanoseconds = 200000;

double KiMeasureCyclesPerNanosecond() {
    KI_CLOCK_READING start = KiReadClockPair();
    KI_CLOCK_READING end;
    do {
        __builtin_ia32_pause();
        end = KiReadClockPair();
    } while (end.Nanoseconds - start.Nanoseconds < KiCalibrationNanoseconds);
    return (double)(end.Cycles - start.Cycles) / (double)(end.Nanoseconds - start.Nanoseconds);
}

}  // namespace

double KiCyclesPerNanosecond() {
    static const double ratio = KiMeasureCyclesPerNanosecond();
    return ratio;
}
