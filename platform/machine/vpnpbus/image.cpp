// vpnpbus.sys: the PnP bus stand-in as a driver image, loaded from its service key once the
// package's INF installed it on a root-enumerated device.
#include "vpnpbus.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                      PUNICODE_STRING RegistryPath) {
    return VpnpBusDriverEntry(DriverObject, RegistryPath);
}
