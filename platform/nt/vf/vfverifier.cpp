// The verifier's abort for a broken kernel rule.
#include "vfp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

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
