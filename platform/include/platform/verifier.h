// The verifier: pool accounting by tag, and the aborts for broken kernel rules.
#pragma once

#include "../ntdef.h"

#ifdef __cplusplus
#include <string>
#include <vector>

struct PLAT_POOL_LEAK {
    ULONG Tag;
    SIZE_T Bytes;
    ULONG Blocks;
};

// Outstanding pool blocks grouped by tag.
std::vector<PLAT_POOL_LEAK> PlatPoolOutstanding();
// "Vexo: 2 blocks, 96 bytes; QlEL: ..." or empty when nothing is outstanding.
std::string PlatPoolLeakReport();
#endif

NT_EXTERN_C_BEGIN

// Prints "VERIFIER: <message>" to stderr and aborts.
[[noreturn]] VOID PlatVerifierFail(PCSTR Format, ...);
// The verifier keeps a record of every live IRP, which catches a second completion of a
// freed IRP and a dispatch routine answering STATUS_PENDING without the mark. It is on at
// every boot; a benchmark of the system rather than of its drivers' rules stops it. IRPs
// allocated before keep their records until they are freed.
VOID PlatVerifierStopTrackingIrps(void);
SIZE_T PlatPoolOutstandingBytes(ULONG Tag);

NT_EXTERN_C_END
