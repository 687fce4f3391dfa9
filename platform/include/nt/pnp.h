// Plug and Play and power as drivers meet them: the minor functions of IRP_MJ_PNP and
// IRP_MJ_POWER beyond those io.h names, bus relations, and the routines a bus driver calls.
#pragma once

#include "io.h"

#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C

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

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID PoStartNextPowerIrp(PIRP Irp);
