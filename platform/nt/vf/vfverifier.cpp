// The verifier's abort for a broken kernel rule, and its switch for the IRP records.
#include "vfp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

VF_IRP_TRACKING VfIrpTracking;

VOID PlatVerifierStopTrackingIrps(void) { VfIrpTracking.On.store(false, std::memory_order_relaxed); }

VOID PlatVerifierFail(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    fputs("VERIFIER: ", stderr);
    vfprintf(stderr, Format, args);
    fputc('\n', stderr);
    va_end(args);
    fflush(stderr);
    abort();
}
