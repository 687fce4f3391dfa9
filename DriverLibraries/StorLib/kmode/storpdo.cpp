// Storage devices as the file system core reaches them. The storages themselves come with
// the storage device; until then no storage exists, so every entry answers for a storage
// that is not there. Only the question whether a device is a storage of this bus is asked
// of the device itself.
#include <vexoprocs.h>

#include "busfdo.h"
#include "storlibp.h"

NTSTATUS StoragePdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return StorLibCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
}

NTSTATUS StorLibQueryStoragePdo(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* StoragePdo) {
    *StoragePdo = NULL;
    PDEVICE_OBJECT pdo = NULL;  // the answer is a kernel pointer: pointer-sized
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_STORLIB_QUERY_STORAGE_PDO, DeviceObject, &FsStorLibBusGuid,
                                             sizeof(GUID), &pdo, sizeof(pdo), FALSE, &event, &ioStatus);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = IoCallDriver(DeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    if (NT_SUCCESS(status)) *StoragePdo = pdo;
    return status;
}

PVOID StorLibReferenceStorage(PDEVICE_OBJECT StoragePdo) { return NULL; }

VOID StorLibDereferenceStorage(PDEVICE_OBJECT StoragePdo) {}

VOID StorLibSetStorageFlag(PDEVICE_OBJECT StoragePdo, BOOLEAN Set) {}

VOID StorLibSetPartitionType(PDEVICE_OBJECT StoragePdo, UCHAR PartitionType) {}

NTSTATUS StorLibGetMountedVolume(PDEVICE_OBJECT StoragePdo, PDEVICE_OBJECT* Volume, PBOOLEAN VerifyRequired) {
    *Volume = NULL;
    *VerifyRequired = FALSE;
    return STATUS_NO_SUCH_DEVICE;
}

BOOLEAN StorLibIsVolumeMounted(PDEVICE_OBJECT StoragePdo, PBOOLEAN VerifyRequired) {
    *VerifyRequired = FALSE;
    return FALSE;
}

NTSTATUS StorLibTriggerMount(PDEVICE_OBJECT StoragePdo) { return STATUS_NO_SUCH_DEVICE; }

NTSTATUS StorLibUnmountStorage(PDEVICE_OBJECT StoragePdo) { return STATUS_NO_SUCH_DEVICE; }

NTSTATUS StorLibDismountStorageVolume(PDEVICE_OBJECT StoragePdo, PHANDLE VolumeHandle) {
    *VolumeHandle = NULL;
    return STATUS_NO_SUCH_DEVICE;
}

VOID StorLibStorageTeardown(PDEVICE_OBJECT StoragePdo) {}

NTSTATUS StoragePDOCreate(PDEVICE_OBJECT BusDevice, ULONG DeviceNumber, ULONG DeviceType, BOOLEAN PnpStorage,
                          USHORT Characteristics, USHORT Options, const GUID* UniqueId, BOOLEAN KeepsIdentity,
                          ULONG SectorSize, ULONG Reserved, PVOID CreationData, USHORT CreationDataLength) {
    return STATUS_NOT_IMPLEMENTED;
}
