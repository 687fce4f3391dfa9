// IRQL, kept per emulated thread. Raising and lowering in the wrong direction is a bug check
// as on Windows.
#include "ki.h"

namespace {
constexpr ULONG KiIrqlNotGreaterOrEqual = 0x00000009;
}

KIRQL KeGetCurrentIrql(void) { return KeGetCurrentThread()->Irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    PKTHREAD thread = KeGetCurrentThread();
    if (NewIrql < thread->Irql) KeBugCheckEx(KiIrqlNotGreaterOrEqual, thread->Irql, NewIrql, 0, 0);
    *OldIrql = thread->Irql;
    thread->Irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    PKTHREAD thread = KeGetCurrentThread();
    if (NewIrql > thread->Irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, thread->Irql, NewIrql, 0, 0);
    thread->Irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KiCheckIrqlAtMost(KIRQL Limit, PCSTR Routine) {
    KIRQL irql = KeGetCurrentThread()->Irql;
    if (irql > Limit) PlatVerifierFail("%s called at IRQL %u (at most %u allowed)", Routine, irql, Limit);
}
