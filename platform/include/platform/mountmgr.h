// The Mount Point Manager as the machine's drivers reach it beyond its requests.
#pragma once

#include <wdm.h>

// The volume of that device name went: its links go, the MountedDevices database keeps its
// points for its return. It stands for the removal notification that the manager registers
// for on each volume's device.
VOID PlatMountMgrVolumeRemoved(PCUNICODE_STRING DeviceName);
