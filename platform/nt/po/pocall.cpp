// Power IRPs passed down a stack. From Windows 6.0 on a power IRP goes down like any other
// IRP and starting the next one has no effect; the machine sends no power IRPs of its own, a
// driver passes on those it is given.
#include <wdm.h>

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

VOID PoStartNextPowerIrp(PIRP Irp) {}
