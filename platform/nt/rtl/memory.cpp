// Memory comparison and the run-time library's pseudo-random numbers.
#include "rtlp.h"

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const UCHAR* a = (const UCHAR*)Source1;
    const UCHAR* b = (const UCHAR*)Source2;
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) same++;
    return same;
}

// A linear congruential generator modulo 2^31 - 1: values in [0, MAXLONG), the seed
// advanced in place.
ULONG RtlRandomEx(PULONG Seed) {
    const ULONGLONG multiplier = 0x7FFFFFED, increment = 0x7FFFFFC3;
    *Seed = (ULONG)((multiplier * *Seed + increment) % MAXLONG);
    return *Seed;
}
