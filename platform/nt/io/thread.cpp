// Per-thread I/O state: the top-level IRP, the device to verify, the stack left.
#include "iop.h"

#include <atomic>

namespace {

std::atomic<ULONG_PTR> IopRemainingStackSizeForTest;

}  // namespace

PIRP IoGetTopLevelIrp(void) { return PsGetThreadIoState(PsGetCurrentThread())->TopLevelIrp; }

VOID IoSetTopLevelIrp(PIRP Irp) { PsGetThreadIoState(PsGetCurrentThread())->TopLevelIrp = Irp; }

PDEVICE_OBJECT IoGetDeviceToVerify(PETHREAD Thread) { return PsGetThreadIoState(Thread)->DeviceToVerify; }

VOID IoSetDeviceToVerify(PETHREAD Thread, PDEVICE_OBJECT DeviceObject) {
    PsGetThreadIoState(Thread)->DeviceToVerify = DeviceObject;
}

// The device goes to the thread that sent the request; a request of no thread (paging
// I/O) leaves it with the current one.
VOID IoSetHardErrorOrVerifyDevice(PIRP Irp, PDEVICE_OBJECT DeviceObject) {
    IoSetDeviceToVerify(Irp->Tail.Overlay.Thread ? Irp->Tail.Overlay.Thread : PsGetCurrentThread(), DeviceObject);
}

ULONG_PTR IoGetRemainingStackSize(void) {
    ULONG_PTR forced = IopRemainingStackSizeForTest.load();
    return forced ? forced : PsGetThreadStackLimitRemaining(PsGetCurrentThread());
}

VOID IopSetRemainingStackSizeForTest(ULONG_PTR Size) { IopRemainingStackSizeForTest.store(Size); }
