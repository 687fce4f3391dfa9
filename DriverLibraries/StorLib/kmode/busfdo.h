// The bus device's extension and what the library's other sources call on the bus: its
// count of requests in flight and its device numbers. The extension holds only what the
// library's code reads so far.
#pragma once

#include "storlib.h"

//
// The bus device's count of requests in flight: 1 while nothing is in flight (the stop
// event set), 0 once the device is being removed (the remove event set).
//
typedef struct BUS_IO_COUNT {
    volatile LONG Count;
    KEVENT StopEvent;    // auto-reset
    KEVENT RemoveEvent;  // auto-reset
} BUS_IO_COUNT, *PBUS_IO_COUNT;

// Device numbers run from 0 to 254; bit 255 of the map is set at creation and never cleared.
#define BUS_DEVICE_NUMBER_MAP_BITS 256
#define BUS_NO_DEVICE_NUMBER 255

typedef struct BusFdoExtension {
    USHORT NodeTypeCode;  // STORLIB_NTC_BUS_FDO_EXTENSION
    USHORT NodeByteSize;
    FAST_MUTEX Mutex;        // the bus's own; guards the device-number map
    PULONG DeviceNumberMap;  // 256 bits, paged; bit n set: device number n is taken
    BUS_IO_COUNT IoCount;
} BusFdoExtension, *PBusFdoExtension;

VOID BusFdoInitializeIoCount(PBusFdoExtension Extension);
VOID BusFdoIoIncrement(PDEVICE_OBJECT BusDevice);
VOID BusFdoIoDecrement(PDEVICE_OBJECT BusDevice);

// The device-number map, made when the bus device is created and freed when it is deleted.
NTSTATUS BusFdoCreateDeviceNumberMap(PBusFdoExtension Extension);
VOID BusFdoFreeDeviceNumberMap(PBusFdoExtension Extension);

// Takes a device number for a new storage, the one its unique id had before where it can
// (UniqueId NULL: none); KeepsIdentity is FALSE when the storage cannot keep its identity.
// On failure no number stays taken. Passive level, without the bus's mutex.
NTSTATUS BusAllocateStorageId(PDEVICE_OBJECT BusDevice, const GUID* UniqueId, PULONG Number, PBOOLEAN KeepsIdentity);
// Gives the number back once its storage device is deleted.
VOID BusReleaseStorageId(PDEVICE_OBJECT BusDevice, ULONG Number);
