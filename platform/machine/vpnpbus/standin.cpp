// The PnP bus stand-in started by the machine itself, as a driver linked into ntmachine.
#include "../mip.h"
#include "vpnpbus.h"

NTSTATUS MachineStartPnpBusStandIn() { return MachineStartLinkedDriver(u"vpnpbus", VpnpBusDriverEntry, NULL); }

VOID MachineStopPnpBusStandIn() { MachineStopService(u"vpnpbus"); }
