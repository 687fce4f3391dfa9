// Plug and Play and power as drivers meet them: the minor functions of IRP_MJ_PNP and
// IRP_MJ_POWER beyond those io.h names, bus relations, and the routines a bus driver calls.
#pragma once

#include "io.h"

#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_EJECT 0x11
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15

// Bits of the answer to IRP_MN_QUERY_PNP_DEVICE_STATE.
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// The answer to IRP_MN_QUERY_DEVICE_RELATIONS: from paged pool, each object referenced; the
// Plug and Play manager frees it and drops the references.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

// Asks for the device's relations again; the Plug and Play manager queries them later on a
// system thread.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);

// The answer to IRP_MN_QUERY_BUS_INFORMATION: from paged pool, freed by the manager.
typedef enum _INTERFACE_TYPE { InterfaceTypeUndefined = -1, PNPBus = 15 } INTERFACE_TYPE;
typedef struct _PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// The device's hardware key ("Device Parameters" below its enumeration key), for the
// physical device of a device node.
#define PLUGPLAY_REGKEY_DEVICE 1
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey);

// IRP_MN_SET_POWER and IRP_MN_QUERY_POWER carry a POWER_STATE_TYPE in Parameters.Power.Type
// and a POWER_STATE in Parameters.Power.State.
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

// Records the device power state a driver reports for its device; answers the one before.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID PoStartNextPowerIrp(PIRP Irp);
