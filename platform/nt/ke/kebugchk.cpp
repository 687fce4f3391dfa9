// Bug checks: the stop code and its parameters on stderr, then the process ends.
#include "ki.h"

#include <stdio.h>
#include <stdlib.h>

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    // As Windows prints it: every parameter in all its pointer-sized hex digits.
    fprintf(stderr, "*** STOP: 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX)\n", BugCheckCode,
            (unsigned long long)P1, (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4);
    fflush(stderr);
    abort();
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }
