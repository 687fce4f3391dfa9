// The symbolic names that the library's traces give to the codes they print. Each look-up
// returns a constant text, a fixed fallback for a code it does not know; none allocates or
// locks, so any code that may trace may call them.
#pragma once

#include <ntddk.h>

PCSTR StorLibPowerMinorName(ULONG MinorFunction);
PCSTR StorLibSystemPowerStateName(ULONG State);
PCSTR StorLibDevicePowerStateName(ULONG State);
PCSTR StorLibPnpMinorName(ULONG MinorFunction);
PCSTR StorLibRelationTypeName(ULONG Type);
PCSTR StorLibQueryIdTypeName(ULONG Type);
PCSTR StorLibIoctlName(ULONG IoControlCode);
PCSTR StorLibStatusName(NTSTATUS Status);
