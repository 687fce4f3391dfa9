// The storage device: its extension, its option bits, and what the bus and the storage's
// own sources call on it (creation, removal, deletion, the control queue, the owner).
#pragma once

#include <ntdddisk.h>
#include <proclist.h>
#include <vexoprocs.h>

#include "busfdo.h"

// Option bits, byte A. The three the bus changes under its own mutex live in a byte of their
// own (BusFlags), so that no two mutexes guard one byte.
#define PDO_A_PNP 0x01          // reported to Plug and Play
#define PDO_BUS_REPORTED 0x02   // in the bus relations
#define PDO_BUS_ANNOUNCED 0x04  // announced
#define PDO_BUS_MISSING 0x08    // missing from the bus: the next remove request deletes it
#define PDO_A_MBR 0x10          // MBR style; clear: GPT style
#define PDO_A_STOPPING 0x20     // control queue stopping
#define PDO_A_PAUSED 0x40       // control queue paused
#define PDO_A_READ_ONLY 0x80
// Byte B.
#define PDO_B_REMOVABLE 0x01
#define PDO_B_MOUNTED 0x02
#define PDO_B_MOUNTING 0x04
#define PDO_B_REMOVING 0x08
#define PDO_B_CLAIMED 0x10
#define PDO_B_REMOVAL_ALLOWED 0x20
#define PDO_B_NO_MEDIUM_REMOVAL 0x40
#define PDO_B_OPTION0 0x80
// Byte C.
#define PDO_C_EJECTABLE 0x01        // option bit 1 of the creation request
#define PDO_C_GUARD_SYNTHETIC 0x02  // writes into the synthetic areas are refused
#define PDO_C_OPTION2 0x04
#define PDO_C_ANNOUNCING 0x08

#define PDO_CONTROL_CODES 7

// The storage control codes are the shared storbus.h's (device type 0x24, METHOD_BUFFERED, any
// access).

typedef struct StoragePdoExtension {
    USHORT NodeTypeCode;  // STORLIB_NTC_STORAGE_PDO_EXTENSION
    USHORT NodeByteSize;
    PDEVICE_OBJECT Self;
    ULONG PnpState;  // BUS_STATE_*
    ULONG PreviousPnpState;
    ULONG SystemPowerState;
    ULONG DevicePowerState;
    FAST_MUTEX Mutex;         // guards the fields marked (M)
    LIST_ENTRY BusListEntry;  // the bus's storage list, under the bus's mutex
    PDEVICE_OBJECT BusDevice;
    StorageId Id;
    PVOID CoreContext;
    ULONG ReferenceCount;  // (M)
    StorLibWorker Worker;
    UNICODE_STRING StorageName;     // "\Device\{<bus GUID>}#<0|1>#<id>", a link to the device
    UNICODE_STRING GlobalLinkName;  // "\??\{<bus GUID>}#<id>", a link to the storage name
    PETHREAD ControlThread;
    LIST_ENTRY ControlQueue;  // (M)
    KEVENT WakeEvent;         // auto-reset
    KEVENT IdleEvent;         // manual-reset, set while the queue is empty
    PIRP UnmountRequest;      // (M)
    ULONG PauseCount;         // (M)
    ULONGLONG VolumeSize;     // sectors, as the core last answered; 0 until asked (control thread)
    GUID UniqueId;
    PETHREAD MonitorThread;  // Plug and Play storages, once reported; referenced
    KEVENT MonitorEvent;     // auto-reset: wakes the monitor thread
    KEVENT StartedEvent;     // auto-reset: Plug and Play has started the storage
    BOOLEAN MonitorStop;
    ULONG MonitorPolls;            // (M) one-second checks still to make
    PFILE_OBJECT OwnerFileObject;  // (M) the bus handle whose closing destroys the storage
    HANDLE OwnerProcessId;         // (M)
    PEPROCESS Creator;             // referenced: its changes of the storage are accepted
    PROCESS_LIST AllowedProcesses;
    PVOID IconRecord;  // (M)
    ULONG IconRecordLength;
    PVOID DataRecord;  // (M)
    ULONG DataRecordLength;
    PKEVENT StateEvent;           // (M) referenced; none once the storage is deleted
    KEVENT RemovalGate;           // auto-reset, set while no teardown or destroy runs; taken before any mutex
    UCHAR PartitionIdentity[16];  // MBR: byte 0 the partition type; GPT: the disk GUID
    GUID DataPartitionGuid;
    GUID ReservedPartitionGuid;
    UCHAR OptionsA;  // (M)
    UCHAR BusFlags;  // PDO_BUS_*, under the bus's mutex
    UCHAR OptionsB;  // (M)
    UCHAR OptionsC;  // (M)
    ULONG ControlCodeTable[PDO_CONTROL_CODES];
    LIST_ENTRY MountPoints;  // (M) LinkRecords in creation order
    ULONG MountPointCount;   // (M) with the hidden, protected and Mount Point Manager ones among them
    ULONG HiddenCount;
    ULONG ProtectedCount;
    ULONG DriveLetterCount;
    UNICODE_STRING VolumeName;  // (M) "\??\Volume{...}" once the Mount Point Manager gave one
    PDEVICE_OBJECT VolumeDevice;  // (M) referenced: where the storage name led when last looked up
    ULONG VolumeDeviceDrops;      // (M) raised at each drop: a look-up under way then keeps nothing
} StoragePdoExtension, *PStoragePdoExtension;

// The extension of a device that is a storage of this bus, or none.
PStoragePdoExtension PdoExtensionOf(PDEVICE_OBJECT Device);

// Removal, for the bus: PrepareRemoval refuses a storage in use (STATUS_ACCESS_DENIED) and
// leaves the control queue paused on success; Delete takes the device and what it holds.
NTSTATUS PdoPrepareRemoval(PDEVICE_OBJECT Device);
VOID PdoDelete(PDEVICE_OBJECT Device);
// Destroys the storage whatever its state: dismount, unmount, removal from the bus. Destroy
// is the bus's removal of a storage not in use. Both, and each again, pass the removal gate
// one at a time: one that finds the removal under way or done answers the wait for the
// deletion (STATUS_TIMEOUT when Plug and Play has not removed the storage in time).
NTSTATUS PdoTeardown(PDEVICE_OBJECT Device);
NTSTATUS PdoDestroy(PDEVICE_OBJECT Device);
// Queues PdoTeardown on a system work item; FALSE, the storage staying, without memory.
BOOLEAN PdoQueueTeardown(PDEVICE_OBJECT Device, WORK_QUEUE_TYPE QueueType);

// The control queue: requests that change the storage run on its control thread, one at a
// time. QueueIrp marks the IRP pending; FALSE while the queue is stopping or paused.
BOOLEAN PdoQueueIrp(PDEVICE_OBJECT Device, PIRP Irp);
VOID PdoPauseQueue(PDEVICE_OBJECT Device, BOOLEAN Wait);
VOID PdoResumeQueue(PDEVICE_OBJECT Device);
NTSTATUS PdoStartControlThread(PDEVICE_OBJECT Device);
VOID PdoStopControlThread(PDEVICE_OBJECT Device);
BOOLEAN PdoIsControlThread(PDEVICE_OBJECT Device);

// The monitor thread of a storage reported to Plug and Play: after each relations request it
// checks for ten seconds, once a second, that the storage's name still leads to a device, and
// tears the storage down when it no longer does.
NTSTATUS PdoStartMonitorThread(PDEVICE_OBJECT Device);
VOID PdoStopMonitorThread(PDEVICE_OBJECT Device);
VOID PdoRequestMonitorPolls(PDEVICE_OBJECT Device);

// The Plug and Play, power and system control requests of a storage.
NTSTATUS StoragePdoDispatchPnP(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS StorLibStoragePdoDispatchPower(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS StoragePdoDispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp);

// The owner (the bus handle whose closing destroys the storage), registered or dropped for
// the calling process; and the cleanup of that handle.
NTSTATUS PdoSetOwner(PDEVICE_OBJECT Device, BOOLEAN Register, BOOLEAN Force);
VOID OwnerHandleClosed(PVOID Record);

// Whether the requestor of a change may make it: the storage's creator, LocalSystem or an
// Administrator, and a process its allowed-process list admits.
BOOLEAN PdoMayChange(PDEVICE_OBJECT Device, PIRP Irp);
BOOLEAN PdoIsProcessAllowed(PDEVICE_OBJECT Device, PETHREAD Thread);
BOOLEAN PdoIsLocalSystemOrAdministrator(PEPROCESS Process);

NTSTATUS StoragePdoDispatchDeviceIoctl(PDEVICE_OBJECT Device, PIRP Irp);
// The record and process-list codes 0x24205C to 0x242080, on the control thread, the
// requestor's right to ask checked already.
NTSTATUS PdoRecordsAndListsIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code);

// A bus handle record: a pending mount or an owner, naming one storage (referenced).
typedef struct BusHandleRecord {
    USHORT NodeTypeCode;  // STORLIB_NTC_PENDING_MOUNT_RECORD or STORLIB_NTC_STORAGE_OWNER_RECORD
    USHORT NodeByteSize;
    PDEVICE_OBJECT Storage;
    PFILE_OBJECT FileObject;  // the handle's, not referenced: which owner the record is
} BusHandleRecord, *PBusHandleRecord;

// A record naming the storage (referenced) for the handle's file object, and its release.
PBusHandleRecord BusAllocateHandleRecord(USHORT NodeType, PDEVICE_OBJECT Storage, PFILE_OBJECT FileObject);
VOID BusFreeHandleRecord(PBusHandleRecord Record);
// The handle's record when it is of the kind, taken off the handle; any other record stays
// where it is.
PVOID TakeBusHandleRecordOfKind(PFILE_OBJECT FileObject, USHORT NodeType);

// Media: the mount on the caller's thread, the unmount (Irp NULL: the storage's own, with no
// caller), the completion of a mount and the closing of its handle before that.
NTSTATUS StoragePdoIoctlMountMedia(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS StoragePdoIoctlUnmountMedia(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS PdoCompleteMount(PVOID Record);
VOID PendingMountHandleClosed(PVOID Record);
// The file system volume on the storage. The device the storage name leads to, referenced for
// the caller and, while the media is mounted, kept until dropped (STATUS_INVALID_DEVICE_STATE
// without a name); its drop at unmount, deletion and when the name is pointed elsewhere; a
// copy of the storage name.
NTSTATUS PdoGetVolumeDevice(PStoragePdoExtension Pdo, PDEVICE_OBJECT* Device);
VOID PdoDropVolumeDevice(PStoragePdoExtension Pdo);
NTSTATUS PdoCopyStorageName(PStoragePdoExtension Pdo, PUNICODE_STRING Name);
// The volume device mounted on that device or one attached above it, referenced, with whether
// the device it is mounted on needs verifying (VerifyRequired optional): STATUS_VOLUME_DISMOUNTED
// without media or volume, STATUS_ACCESS_DENIED for a locked volume unless AllowLocked. Whether
// one is mounted; the mark that has the file system verify it.
NTSTATUS PdoGetMountedVolume(PDEVICE_OBJECT Device, BOOLEAN AllowLocked, PDEVICE_OBJECT* Volume,
                             PBOOLEAN VerifyRequired);
BOOLEAN PdoIsVolumeMounted(PDEVICE_OBJECT Device, PBOOLEAN VerifyRequired);
VOID PdoMarkVolumeForVerify(PDEVICE_OBJECT Device);
// The volume's dismount (the volume's handle, to close once done), and an open of the storage
// that makes Windows mount one.
NTSTATUS PdoDismountVolume(PDEVICE_OBJECT Device, PHANDLE Volume);
NTSTATUS PdoTriggerMount(PDEVICE_OBJECT Device);
// Points the storage name at Target, the name made first when the storage has none yet.
NTSTATUS PdoCreateDeviceLinks(PDEVICE_OBJECT Device, PCUNICODE_STRING Target);

// The disk: the media and verify check of its requests, its disk and storage control codes,
// and its plain reads and writes.
NTSTATUS PdoCheckVerify(PDEVICE_OBJECT Device, PIRP Irp);
BOOLEAN PdoIsDiskCode(ULONG Code);
NTSTATUS PdoDiskIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code);
NTSTATUS StorLibStoragePdoDispatchReadWrite(PDEVICE_OBJECT Device, PIRP Irp);
BOOLEAN PdoIsMediaMounted(PStoragePdoExtension Pdo);
VOID PdoFillGeometry(PDEVICE_OBJECT Device, PULONGLONG TotalSectors, PDISK_GEOMETRY Geometry);

// Whether the storage is reported to Plug and Play. The bit is set at creation and never
// changes, so it is read without the mutex, at any IRQL.
inline BOOLEAN PdoIsPnp(PStoragePdoExtension Pdo) { return (*(volatile UCHAR*)&Pdo->OptionsA & PDO_A_PNP) != 0; }

// The disk a storage presents: the synthetic sectors before (lead) and after (trail) the
// volume, the signature of a Plug and Play storage's disk, and disk-sector transfers that
// build the synthetic sectors and pass the volume's to the core (control thread only).
VOID PdoSyntheticLayout(PDEVICE_OBJECT Device, PULONGLONG Lead, PULONGLONG Trail);
ULONG PdoDiskSignature(ULONG StorageId);
// The number in a Plug and Play storage's instance id.
ULONG PdoInstanceNumber(PStoragePdoExtension Pdo);
NTSTATUS PdoReadThroughCore(PDEVICE_OBJECT Device, ULONGLONG FirstSector, ULONG Count, PVOID Buffer);
NTSTATUS PdoWriteThroughCore(PDEVICE_OBJECT Device, ULONGLONG FirstSector, ULONG Count, PVOID Buffer);

// IRP_MJ_SCSI from the disk class driver above a Plug and Play storage; the SRB status and
// sense data of a failed command.
NTSTATUS StoragePdoScsiRequest(PDEVICE_OBJECT Device, PIRP Irp);
VOID SetSenseFromStatus(PSCSI_REQUEST_BLOCK Srb, NTSTATUS Status);
