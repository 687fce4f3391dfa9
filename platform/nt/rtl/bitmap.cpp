// Bit maps over a caller's buffer of ULONGs: bit n is bit n % 32 of ULONG n / 32. A search for
// a run of clear bits starts at the hint, goes to the map's end and then wraps to its start;
// a hint outside the map starts at 0. No run of the size asked answers ~0.
#include "rtlp.h"

namespace {

constexpr ULONG RtlpNoRun = 0xFFFFFFFF;

BOOLEAN RtlpBitSet(PRTL_BITMAP BitMapHeader, ULONG Index) {
    return (BitMapHeader->Buffer[Index / 32] >> (Index % 32)) & 1;
}

// The first run of Count clear bits that starts in [From, To) and lies below End.
ULONG RtlpFindRun(PRTL_BITMAP BitMapHeader, ULONG Count, ULONG From, ULONG To, ULONG End) {
    ULONG run = 0;
    for (ULONG index = From; index < End && (run > 0 || index < To);) {
        // Whole words of set bits end any run at once.
        if (index % 32 == 0 && BitMapHeader->Buffer[index / 32] == 0xFFFFFFFF) {
            run = 0;
            index += 32;
            continue;
        }
        run = RtlpBitSet(BitMapHeader, index) ? 0 : run + 1;
        index++;
        if (run == Count) return index - Count;
    }
    return RtlpNoRun;
}

VOID RtlpSetBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToSet) {
    for (ULONG index = StartingIndex; index < StartingIndex + NumberToSet; index++)
        BitMapHeader->Buffer[index / 32] |= 1u << (index % 32);
}

}  // namespace

VOID RtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap) {
    BitMapHeader->SizeOfBitMap = SizeOfBitMap;
    BitMapHeader->Buffer = BitMapBuffer;
}

VOID RtlClearAllBits(PRTL_BITMAP BitMapHeader) {
    RtlZeroMemory(BitMapHeader->Buffer, ((BitMapHeader->SizeOfBitMap + 31) / 32) * sizeof(ULONG));
}

VOID RtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear) {
    for (ULONG index = StartingIndex; index < StartingIndex + NumberToClear; index++)
        BitMapHeader->Buffer[index / 32] &= ~(1u << (index % 32));
}

ULONG RtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    ULONG size = BitMapHeader->SizeOfBitMap;
    if (NumberToFind > size) return RtlpNoRun;
    if (NumberToFind == 0) return 0;
    if (HintIndex >= size) HintIndex = 0;
    ULONG found = RtlpFindRun(BitMapHeader, NumberToFind, HintIndex, size, size);
    // The wrapped part: runs that start before the hint, crossing it if they must.
    if (found == RtlpNoRun) found = RtlpFindRun(BitMapHeader, NumberToFind, 0, HintIndex, size);
    return found;
}

ULONG RtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    ULONG found = RtlFindClearBits(BitMapHeader, NumberToFind, HintIndex);
    if (found != RtlpNoRun) RtlpSetBits(BitMapHeader, found, NumberToFind);
    return found;
}
