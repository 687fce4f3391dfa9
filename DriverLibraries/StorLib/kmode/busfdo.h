// The bus device's extension and what the library's other sources call on the bus: its
// count of requests in flight, its device numbers, its life above the Plug and Play bus and
// the storages it reports there.
#pragma once

#include <storbus.h>

#include "storlib.h"
#include "uniqueid.h"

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

// The bus device's Plug and Play states.
#define BUS_STATE_NOT_STARTED 0
#define BUS_STATE_STARTED 1
#define BUS_STATE_STOP_PENDING 2
#define BUS_STATE_STOPPED 3
#define BUS_STATE_REMOVE_PENDING 4
#define BUS_STATE_SURPRISE_REMOVE_PENDING 5
#define BUS_STATE_DELETED 6

typedef struct BusFdoExtension {
    USHORT NodeTypeCode;  // STORLIB_NTC_BUS_FDO_EXTENSION
    USHORT NodeByteSize;
    PDEVICE_OBJECT Self;
    ULONG PnpState;  // BUS_STATE_*
    ULONG PreviousPnpState;
    ULONG SystemPowerState;
    ULONG DevicePowerState;
    FAST_MUTEX Mutex;              // the bus's own; guards the device-number map and the storages
    PDEVICE_OBJECT PhysicalDevice;  // the Plug and Play bus device the bus is attached above, or none
    PDEVICE_OBJECT LowerDevice;     // the top of that stack at attach time, or none
    PULONG DeviceNumberMap;  // 256 bits, paged; bit n set: device number n is taken
    LIST_ENTRY StorageList;  // in creation order
    ULONG StorageCount;
    ULONG OperationsInProgress;  // storage creations and removals under way; the device stays while not 0
    KEVENT OperationsDone;       // set while OperationsInProgress is 0
    BUS_IO_COUNT IoCount;
    UNICODE_STRING LinkName;  // paged
} BusFdoExtension, *PBusFdoExtension;

// Creates the bus device and makes it the library's: attached above PhysicalDevice and not
// started when one is given, else unattached and started.
NTSTATUS BusFDOCreate(PDEVICE_OBJECT PhysicalDevice);
// Deletes the library's bus device, when there is one and it holds no storage and no
// operation; for the unload, only once it is detached.
NTSTATUS BusDeleteFdo(BOOLEAN ForUnload);
// The library's bus device above the Plug and Play bus device, and off it again when it
// holds no storage and no operation (waiting until no request is in flight).
NTSTATUS BusAttachFdo(PDEVICE_OBJECT PhysicalDevice);
NTSTATUS BusDetachFdo();
BOOLEAN BusFdoIsAttached();
// After its stack's removal: off the stack below, and deleted with an unattached bus device
// in its place; with plain storages still on it, it stays unattached and started for them.
VOID BusFdoRemoved(PDEVICE_OBJECT BusDevice);
// Started by Plug and Play: device power D0 reported, the state kept as the previous one.
VOID BusFdoMarkStarted(PBusFdoExtension Bus);
// Storage creations and removals of plain storages under way, which keep the bus device.
VOID BusEnterOperation(PDEVICE_OBJECT BusDevice);
VOID BusLeaveOperation(PDEVICE_OBJECT BusDevice);
// Until no creation or removal is under way on the library's bus device: a removal that has
// taken its storage off the bus still deletes the storage's device.
VOID BusWaitForOperations();

// The bus device's Plug and Play, power and system control requests.
NTSTATUS BusFdoDispatchPnp(PDEVICE_OBJECT BusDevice, PIRP Irp);
NTSTATUS BusFdoDispatchPower(PDEVICE_OBJECT BusDevice, PIRP Irp);
NTSTATUS BusFdoDispatchSystemControl(PDEVICE_OBJECT BusDevice, PIRP Irp);
// Has Plug and Play enumerate the bus again; STATUS_NO_SUCH_DEVICE when no Plug and Play
// bus lies below it.
NTSTATUS BusEnumerateAgain(PDEVICE_OBJECT BusDevice);



#define STORLIB_DEVICE_TYPE_PNP 0x8000  // in DeviceType: a storage reported to Plug and Play


// Creates the storage device of a new storage, started unless it is reported to Plug and Play;
// a failure leaves nothing of it.
NTSTATUS StoragePDOCreate(PDEVICE_OBJECT BusDevice, ULONG DeviceNumber, ULONG DeviceType, BOOLEAN PnpStorage,
                          USHORT Characteristics, USHORT Options, const GUID* UniqueId, BOOLEAN KeepsIdentity,
                          ULONG SectorSize, ULONG CoreFlag, PVOID CreationData, USHORT CreationDataLength,
                          PDEVICE_OBJECT* Device);

// The storage list, under the bus's mutex: link, unlink (a storage not linked stays so), and
// the storage with an id, referenced, or none.
VOID BusInsertStorage(PDEVICE_OBJECT Storage);
VOID BusUnlinkStorage(PDEVICE_OBJECT Storage);
PDEVICE_OBJECT BusFindStorageById(PDEVICE_OBJECT BusDevice, StorageId Id);
// The id of the storage at a place of the list; FALSE beyond its end.
BOOLEAN BusStorageIdByIndex(PDEVICE_OBJECT BusDevice, ULONG Index, StorageId* Id);
// The storage name (a paged copy) of the storage whose global link is LinkName;
// STATUS_OBJECT_NAME_NOT_FOUND when no storage of the bus has that link.
NTSTATUS BusStorageNameOfLink(PDEVICE_OBJECT BusDevice, PCUNICODE_STRING LinkName, PUNICODE_STRING StorageName);
// Takes a storage off the bus and deletes it; STATUS_ACCESS_DENIED while it is in use. A
// storage reported to Plug and Play goes through a re-enumeration of the bus: the answer is
// the wait for its deletion (STATUS_TIMEOUT when Plug and Play has not removed it in time).
NTSTATUS BusRemoveStorage(PDEVICE_OBJECT Storage);
// The wait for the deletion of a storage whose removal is under way, as BusRemoveStorage
// waits: STATUS_SUCCESS once deleted, STATUS_TIMEOUT when Plug and Play has not removed it in
// time.
NTSTATUS BusWaitForStorageDeletion(PDEVICE_OBJECT Storage);
// The removal of a storage the bus no longer reports, on its IRP_MN_REMOVE_DEVICE.
VOID BusDeleteMissingStorage(PDEVICE_OBJECT Storage);

// Bus handles that the driver opens in the calling process for a storage: the handle and its
// file object, referenced.
NTSTATUS OpenBusHandleForCaller(PHANDLE Handle, PFILE_OBJECT* FileObject);
VOID SetBusHandleRecord(PFILE_OBJECT FileObject, PVOID Record);
// The owner of a storage: a bus handle of the calling process whose closing destroys the
// storage. Register refuses a second owner with STATUS_INVALID_DEVICE_STATE; Drop takes the
// record off the owner's handle (the file object was referenced at registration).
NTSTATUS BusRegisterOwner(PDEVICE_OBJECT Storage);
VOID BusDropOwner(PFILE_OBJECT OwnerFileObject);

NTSTATUS BusFdoDispatchDeviceIoctl(PDEVICE_OBJECT BusDevice, PIRP Irp);

// The record a bus handle carries in its file object's second context, or none; Clear
// takes it off the handle. Under the bus's mutex.
PVOID TakeBusHandleRecord(PFILE_OBJECT FileObject, BOOLEAN Clear);
// The cleanup of a bus handle that carried a record.
VOID BusHandleRecordClosed(PVOID Record);

VOID BusFdoInitializeIoCount(PBusFdoExtension Extension);
VOID BusFdoIoIncrement(PDEVICE_OBJECT BusDevice);
VOID BusFdoIoDecrement(PDEVICE_OBJECT BusDevice);

// The device-number map, made when the bus device is created and freed when it is deleted.
NTSTATUS BusFdoCreateDeviceNumberMap(PBusFdoExtension Extension);
VOID BusFdoFreeDeviceNumberMap(PBusFdoExtension Extension);

// A device number taken for a new storage, and what recording it changes in
// UniqueStorageIds, kept so that a creation failing after the change can put it back.
typedef struct STORAGE_ID_CLAIM {
    ULONG Number;
    BOOLEAN HasUniqueId;
    GUID UniqueId;
    UNIQUE_ID_RECORD Own;     // the unique id's record as the allocation found it
    UNIQUE_ID_RECORD Holder;  // the record that held the number when it was recorded
    BOOLEAN Recorded;
} STORAGE_ID_CLAIM;

// Takes a device number for a new storage, the one its unique id had before where it can
// (UniqueId NULL: none); KeepsIdentity is FALSE when the storage cannot keep its identity.
// The records are only read. On failure no number stays taken. Passive level, without the
// bus's mutex.
NTSTATUS BusAllocateStorageId(PDEVICE_OBJECT BusDevice, const GUID* UniqueId, STORAGE_ID_CLAIM* Claim,
                              PBOOLEAN KeepsIdentity);
// Once the storage exists: the number becomes the unique id's record (with the current
// time) and ends the record of any other unique id that held it. A failure changes
// nothing; the creation then fails and gives the number back.
NTSTATUS BusRecordStorageId(STORAGE_ID_CLAIM* Claim);
// For a creation that fails after the recording: the records as they were before it.
VOID BusRestoreStorageIdRecords(STORAGE_ID_CLAIM* Claim);
// Gives the number back once its storage device is deleted.
VOID BusReleaseStorageId(PDEVICE_OBJECT BusDevice, ULONG Number);
