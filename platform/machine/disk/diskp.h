// The disk class driver stand-in's records. Above each disk device that a bus reports with the
// compatible id "GenDisk" it attaches a disk device "\Device\Harddisk<n>\DR<n>" (the whole
// disk, also "\Device\Harddisk<n>\Partition0") and, when the disk's partitioning names a data
// partition or the disk is removable, a partition device "\Device\HarddiskVolume<m>"
// ("\Device\Harddisk<n>\Partition1"): the volume the Mount Point Manager is told of, on which
// the mount protocol runs. Both send the disk's reads and writes down as SCSI
// request blocks, their data in the MDL of the request.
#pragma once

#include "../mip.h"

#include <ntdddisk.h>
#include <scsi.h>

#define DISK_TAG TORV_POOL_TAG('D', 'i', 's', 'k')

enum DISK_DEVICE_KIND { DiskWhole = 0x4B534944, DiskPartition = 0x54524150 };

struct DISK_EXTENSION {
    ULONG Kind;                 // DISK_DEVICE_KIND
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Disk;        // the whole disk's device (itself for the whole disk)
    ULONGLONG FirstSector;      // the first of the device's sectors on the disk
    ULONGLONG SectorCount;
    volatile BOOLEAN Removed;   // the disk went: every request fails
    UNICODE_STRING LinkName;    // "\Device\Harddisk<n>\Partition<0|1>"
    // The partition's own: its device name and the unique id it answers as a volume.
    UNICODE_STRING DeviceName;
    UCHAR UniqueId[256];
    USHORT UniqueIdLength;
    // The whole disk's own.
    PDEVICE_OBJECT Lower;       // the top of the stack it attached to
    PDEVICE_OBJECT Physical;
    ULONG DiskNumber;
    ULONG SectorSize;
    // Transfers hold it shared, a media arrival's re-read of the geometry exclusively.
    ERESOURCE Geometry;
    PDEVICE_OBJECT Partition;   // or none
    HANDLE Directory;           // "\Device\Harddisk<n>", kept while the disk is
    UNICODE_STRING InterfaceLink;
};

inline DISK_EXTENSION* DiskExtensionOf(PDEVICE_OBJECT Device) { return (DISK_EXTENSION*)Device->DeviceExtension; }

// One SCSI command on the whole disk: Data (Length bytes of it, described by Mdl) moves in or
// out; the answer is the request's status.
NTSTATUS DiskSendCdb(DISK_EXTENSION* Disk, const UCHAR* Cdb, UCHAR CdbLength, BOOLEAN Write, PMDL Mdl, PVOID Data,
                     ULONG Length);
// Sectors of the whole disk into pool of the caller's (a non-paged block it frees).
NTSTATUS DiskReadIntoPool(DISK_EXTENSION* Disk, ULONGLONG First, ULONG Count, PUCHAR* Buffer);
// The disk's sector size and count through READ CAPACITY.
NTSTATUS DiskReadCapacity(DISK_EXTENSION* Disk);
// The disk's capacity and data partition read again when media arrives in a removable disk
// that started without it, so that its partition comes to span the data partition.
VOID DiskMediaArrived(DISK_EXTENSION* Disk);
// The data partition the disk's MBR or GPT names: its first sector and count.
NTSTATUS DiskFindDataPartition(DISK_EXTENSION* Disk, PULONGLONG First, PULONGLONG Count);
// The partition device of a started disk, and its end when the disk goes.
NTSTATUS DiskCreatePartition(DISK_EXTENSION* Disk, ULONGLONG First, ULONGLONG Count);
VOID DiskDeletePartition(DISK_EXTENSION* Disk);
// The partition as a volume: its unique id, its answers to the Mount Point Manager's queries
// (FALSE for a request that is not one), and its arrival told to the manager.
NTSTATUS DiskSetVolumeId(DISK_EXTENSION* Disk, DISK_EXTENSION* Partition);
BOOLEAN DiskAnswerVolumeQuery(DISK_EXTENSION* Device, PIRP Irp, NTSTATUS* Status);
NTSTATUS DiskAnnounceVolume(DISK_EXTENSION* Partition);

// Reads, writes and control codes of a disk or partition device.
NTSTATUS DiskReadWrite(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS DiskDeviceControl(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS DiskComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
