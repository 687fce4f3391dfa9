// Power IRPs passed down a stack, and the device power state a driver reports. From Windows
// 6.0 on a power IRP goes down like any other IRP and starting the next one has no effect; the
// machine sends no power IRPs of its own, a driver passes on those it is given.
#include <wdm.h>

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

VOID PoStartNextPowerIrp(PIRP Irp) {}

// Only device power states are kept per device; a system state is the machine's, which never
// sleeps, so the answer is the working state.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous;
    if (Type != DevicePowerState) {
        previous.SystemState = PowerSystemWorking;
        return previous;
    }
    volatile ULONG* flags = &DeviceObject->DeviceObjectExtension->PowerFlags;
    previous.DeviceState = (DEVICE_POWER_STATE)__atomic_exchange_n(flags, (ULONG)State.DeviceState, __ATOMIC_SEQ_CST);
    return previous;
}
