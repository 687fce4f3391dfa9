// The sector sizes of a storage device as a file system reports them: the logical sector its
// geometry gives, the physical sector taken to be the same, and the device and its partition
// aligned to it.
#include <ntdddisk.h>

#include "fsrtlp.h"

namespace {

NTSTATUS FsRtlpQueryGeometry(PDEVICE_OBJECT DeviceObject, PDISK_GEOMETRY Geometry) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_DRIVE_GEOMETRY, DeviceObject, NULL, 0, Geometry,
                                             sizeof(DISK_GEOMETRY), FALSE, &done, &ioStatus);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(DeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    if (NT_SUCCESS(status) && ioStatus.Information < sizeof(DISK_GEOMETRY)) return STATUS_INVALID_DEVICE_REQUEST;
    return status;
}

}  // namespace

NTSTATUS
FsRtlGetSectorSizeInformation(PDEVICE_OBJECT DeviceObject, PFILE_FS_SECTOR_SIZE_INFORMATION SectorSizeInfo) {
    DISK_GEOMETRY geometry = {};
    NTSTATUS status = FsRtlpQueryGeometry(DeviceObject, &geometry);
    if (!NT_SUCCESS(status)) return status;
    if (geometry.BytesPerSector == 0) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG sector = geometry.BytesPerSector;
    *SectorSizeInfo = {
        sector, sector, sector, sector, SSINFO_FLAGS_ALIGNED_DEVICE | SSINFO_FLAGS_PARTITION_ALIGNED_ON_DEVICE, 0, 0};
    return STATUS_SUCCESS;
}
