// The PnP bus stand-in's entry point, linked into ntmachine (started at boot when asked) and
// into the image vpnpbus.sys that the driver package carries beside its INF.
#pragma once

#include <wdm.h>

NTSTATUS VpnpBusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
