// The Plug and Play manager as the machine and its tests drive it: the function driver that
// Windows would load above a physical device a bus reports, the removal of a device's stack,
// and what the manager knows of a device's children.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

// Calls the driver's AddDevice for the physical device, starts the stack it built and queries
// its bus relations. The stack's answer to IRP_MN_START_DEVICE is the result.
NTSTATUS PlatPnpAddFunctionDriver(PDEVICE_OBJECT PhysicalDevice, PDRIVER_OBJECT Driver);
// Removes the device's stack, its children first: a query-remove that may refuse (the stack
// then gets the cancel), or a surprise removal that may not.
NTSTATUS PlatPnpRemoveDevice(PDEVICE_OBJECT PhysicalDevice, BOOLEAN Surprise);
// A device that the root bus reports, started by its own driver: its stack's bus relations can
// be invalidated from now on. Removing it (PlatPnpRemoveDevice) ends it as a device node.
NTSTATUS PlatPnpReportRootDevice(PDEVICE_OBJECT PhysicalDevice);
// The function driver that Windows would load for a child answering Id among its hardware or
// compatible ids: its AddDevice builds the child's stack before the child is started. The
// manager keeps the driver referenced until Unregister.
NTSTATUS PlatPnpRegisterFunctionDriver(const std::u16string& Id, PDRIVER_OBJECT Driver);
VOID PlatPnpUnregisterFunctionDriver(PDRIVER_OBJECT Driver);
// Returns once every re-enumeration asked for before the call has run.
VOID PlatPnpWaitForEnumeration();

struct PLAT_PNP_CHILD {
    PDEVICE_OBJECT PhysicalDevice;  // referenced by the manager while it is a child
    std::u16string DeviceId;
    std::u16string InstanceId;
    BOOLEAN Started;
};
std::vector<PLAT_PNP_CHILD> PlatPnpChildren(PDEVICE_OBJECT PhysicalDevice);
