// IRP cancellation: the cancel spin lock, cancel routines, IoCancelIrp.
#include "iop.h"

namespace {

KSPIN_LOCK IopCancelSpinLock;

}  // namespace

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&IopCancelSpinLock, Irql); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&IopCancelSpinLock, Irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

// The cancel routine runs with the cancel spin lock held and releases it (Irp->CancelIrql).
BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}
