// NtQueryVolumeInformationFile and NtSetVolumeInformationFile, on a volume open or on any
// file of the volume. The I/O manager checks each class's length and the access its handle
// must grant before the file system sees a request, answers the device class itself from the
// device the file was opened on, and carries the rest to the file system in a system buffer.
#include "iop.h"

namespace {

// A class a direction does not know has no length (STATUS_INVALID_INFO_CLASS).
struct IOP_VOLUME_RULE {
    // The least buffer size accepted, not an exact one: a longer buffer passes, which leaves room
    // for records that end in a name.
    ULONG Length;
    // Every bit here must be among the handle's granted access; 0 asks for nothing.
    ACCESS_MASK Access;
};

// No query class demands an access right, so the access check in IopVolumeInformation cannot
// refuse a query.
IOP_VOLUME_RULE IopQueryVolumeRule(FS_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileFsVolumeInformation: return {sizeof(FILE_FS_VOLUME_INFORMATION), 0};
    case FileFsSizeInformation: return {sizeof(FILE_FS_SIZE_INFORMATION), 0};
    case FileFsDeviceInformation: return {sizeof(FILE_FS_DEVICE_INFORMATION), 0};
    case FileFsAttributeInformation: return {sizeof(FILE_FS_ATTRIBUTE_INFORMATION), 0};
    case FileFsControlInformation: return {sizeof(FILE_FS_CONTROL_INFORMATION), 0};
    case FileFsFullSizeInformation: return {sizeof(FILE_FS_FULL_SIZE_INFORMATION), 0};
    case FileFsSectorSizeInformation: return {sizeof(FILE_FS_SECTOR_SIZE_INFORMATION), 0};
    default: return {0, 0};
    }
}

// Far fewer classes can be set than queried: FileFsSizeInformation, for one, has a length above
// but gets {0, 0} here and so ends in STATUS_INVALID_INFO_CLASS.
IOP_VOLUME_RULE IopSetVolumeRule(FS_INFORMATION_CLASS Class) {
    switch (Class) {
    case FileFsLabelInformation: return {sizeof(FILE_FS_LABEL_INFORMATION), FILE_WRITE_DATA};
    case FileFsControlInformation: return {sizeof(FILE_FS_CONTROL_INFORMATION), FILE_WRITE_DATA};
    default: return {0, 0};
    }
}

// The device the file was opened on: its type and characteristics, and whether a file
// system mounted it.
FILE_FS_DEVICE_INFORMATION IopDeviceInformation(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device = FileObject->DeviceObject;
    FILE_FS_DEVICE_INFORMATION record = {device->DeviceType, device->Characteristics};
    KIRQL irql;
    // IopReleaseWrongVolume swaps the device's VPB and clears VPB_MOUNTED under this same lock, so
    // the pointer tested and the flags read belong to one VPB.
    IoAcquireVpbSpinLock(&irql);
    if (device->Vpb && (device->Vpb->Flags & VPB_MOUNTED)) record.Characteristics |= FILE_DEVICE_IS_MOUNTED;
    IoReleaseVpbSpinLock(irql);
    return record;
}

// Buffer is the caller's own pointer and is not checked when this is filled in;
// IopVolumeInformation probes it for user-mode callers before use.
struct IOP_VOLUME_REQUEST {
    UCHAR MajorFunction;
    FS_INFORMATION_CLASS Class;
    PVOID Buffer;
    ULONG Length;
};

// A query's system buffer is copied back at completion; a set's carries the caller's record.
NTSTATUS IopSendVolumeRequest(PFILE_OBJECT FileObject, const IOP_VOLUME_REQUEST& Request, KPROCESSOR_MODE Mode,
                              PIO_STATUS_BLOCK IoStatus) {
    PIRP irp;
    NTSTATUS status = IopBuildInformationIrp(FileObject, Request.MajorFunction,
                                             Request.MajorFunction == IRP_MJ_QUERY_VOLUME_INFORMATION, Request.Buffer,
                                             Request.Length, &irp);
    if (!NT_SUCCESS(status)) return status;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Sets are filled in through QueryVolume too: the SetVolume parameters have the same layout, a
    // length followed by the class.
    next->Parameters.QueryVolume.Length = Request.Length;
    next->Parameters.QueryVolume.FsInformationClass = Request.Class;
    // Wait is TRUE, so the call blocks even for a file opened for asynchronous I/O, and IoStatus,
    // which lives on the caller's stack, is filled in before this returns.
    return IopCallFileDriver(FileObject, irp, Mode, NULL, IoStatus, TRUE);
}

// The checks run in a fixed order: class, length, caller's pointers, handle, access. A bad class
// is therefore reported even when the handle is bad too, and a failure in any of these steps
// leaves the caller's status block unwritten.
NTSTATUS IopVolumeInformation(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, const IOP_VOLUME_REQUEST& Request) {
    BOOLEAN query = Request.MajorFunction == IRP_MJ_QUERY_VOLUME_INFORMATION;
    IOP_VOLUME_RULE rule = query ? IopQueryVolumeRule(Request.Class) : IopSetVolumeRule(Request.Class);
    if (!rule.Length) return STATUS_INVALID_INFO_CLASS;
    // The device record is two ULONGs, 8 bytes: a Length of 4 is refused, while 8 or 64 goes on.
    if (Request.Length < rule.Length) return STATUS_INFO_LENGTH_MISMATCH;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = STATUS_SUCCESS;
    if (mode == UserMode) {
        status = ExGuarded([&] {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            // The direction of the probe follows that of the data: a query writes the caller's
            // buffer, a set only reads it.
            if (query) ProbeForWrite(Request.Buffer, Request.Length, sizeof(ULONG));
            else ProbeForRead(Request.Buffer, Request.Length, sizeof(ULONG));
        });
        if (!NT_SUCCESS(status)) return status;
    }
    IOP_FILE_SERVICE service;
    status = IopReferenceServiceFile(FileHandle, NULL, &service);
    if (!NT_SUCCESS(status)) return status;
    // The comparison wants all the rule's bits, not just one of them. From here on each way out
    // has to release the service file.
    if ((service.Granted & rule.Access) != rule.Access) {
        IopDereferenceServiceFile(&service);
        return STATUS_ACCESS_DENIED;
    }
    IO_STATUS_BLOCK ioStatus = {};
    if (query && Request.Class == FileFsDeviceInformation) {
        FILE_FS_DEVICE_INFORMATION record = IopDeviceInformation(service.File);
        // The copy is guarded although the buffer was probed, as the caller's memory can change in
        // between. Only the 8 bytes of the record are written, however long the buffer is, and a
        // fault reports 0 bytes.
        status = ExGuarded([&] { RtlCopyMemory(Request.Buffer, &record, sizeof(record)); });
        ioStatus = {{status}, NT_SUCCESS(status) ? sizeof(record) : 0};
    } else {
        // Only a request that goes to a driver takes this lock; the device class is answered above
        // without it.
        IopLockServiceFile(&service);
        status = IopSendVolumeRequest(service.File, Request, mode, &ioStatus);
    }
    IopDereferenceServiceFile(&service);
    // The status block is written for failed requests as well. A fault while writing it replaces
    // the request's own status, so a set can have taken effect although the service returns an
    // error.
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = ioStatus; });
    return NT_SUCCESS(written) ? status : written;
}

}  // namespace

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    return IopVolumeInformation(FileHandle, IoStatusBlock,
                                {IRP_MJ_QUERY_VOLUME_INFORMATION, FsInformationClass, FsInformation, Length});
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    // It has to live until the call returns, because IopVolumeInformation reads the previous mode
    // to decide whether to probe the pointers.
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryVolumeInformationFile(FileHandle, IoStatusBlock, FsInformation, Length, FsInformationClass);
}

NTSTATUS NtSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                    ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    return IopVolumeInformation(FileHandle, IoStatusBlock,
                                {IRP_MJ_SET_VOLUME_INFORMATION, FsInformationClass, FsInformation, Length});
}

NTSTATUS ZwSetVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                    ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    KI_KERNEL_MODE_CALL kernel;
    return NtSetVolumeInformationFile(FileHandle, IoStatusBlock, FsInformation, Length, FsInformationClass);
}
