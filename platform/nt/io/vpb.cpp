// The VPB spin lock: file systems take it to test and change a VPB's flags and reference
// count and to swap a device's VPB.
#include "iop.h"

namespace {

KSPIN_LOCK IopVpbSpinLock;

}  // namespace

VOID IoAcquireVpbSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&IopVpbSpinLock, Irql); }

VOID IoReleaseVpbSpinLock(KIRQL Irql) { KeReleaseSpinLock(&IopVpbSpinLock, Irql); }
