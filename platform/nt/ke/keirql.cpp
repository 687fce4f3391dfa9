// IRQL, kept per emulated thread. Raising and lowering in the wrong direction is a bug check
// as on Windows.
#include "ki.h"

KIRQL KeGetCurrentIrql(void) { return KeGetCurrentThread()->Irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) { KiRaiseThreadIrql(KeGetCurrentThread(), NewIrql, OldIrql); }

VOID KeLowerIrql(KIRQL NewIrql) { KiLowerThreadIrql(KeGetCurrentThread(), NewIrql); }

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KiCheckIrqlAtMost(KIRQL Limit, PCSTR Routine) { KiCheckThreadIrqlAtMost(KeGetCurrentThread(), Limit, Routine); }
