// The acquire and release around a flush of a file's cached data that its file system did
// not start itself: the callbacks of the file system's own fast I/O table (of the volume
// device the file is opened on, below any filter, since filters take no part in them) when
// it offers them, else the header's main resource exclusive and its paging-I/O resource
// shared. A callback that answers STATUS_INVALID_DEVICE_REQUEST takes no such call, and the
// header's resources are taken instead.
#include <ntos.h>

namespace {

template <typename ROUTINE>
ROUTINE* FsRtlpFlushCallback(PFILE_OBJECT FileObject, SIZE_T Offset, PDEVICE_OBJECT* Device) {
    PVPB vpb = FileObject->Vpb;
    *Device = vpb && vpb->DeviceObject ? vpb->DeviceObject : FileObject->DeviceObject;
    PFAST_IO_DISPATCH table = (*Device)->DriverObject->FastIoDispatch;
    if (!table || table->SizeOfFastIoDispatch < Offset + sizeof(PVOID)) return NULL;
    return *(ROUTINE**)((PUCHAR)table + Offset);
}

#define FSRTLP_FLUSH_CALLBACK(FileObject, Slot, Type, Device) \
    FsRtlpFlushCallback<Type>(FileObject, FIELD_OFFSET(FAST_IO_DISPATCH, Slot), Device)

}  // namespace

NTSTATUS FsRtlAcquireFileForCcFlushEx(PFILE_OBJECT FileObject) {
    KeEnterCriticalRegion();
    PDEVICE_OBJECT device;
    auto acquire = FSRTLP_FLUSH_CALLBACK(FileObject, AcquireForCcFlush, FAST_IO_ACQUIRE_FOR_CCFLUSH, &device);
    NTSTATUS status = acquire ? acquire(FileObject, device) : STATUS_INVALID_DEVICE_REQUEST;
    if (status != STATUS_INVALID_DEVICE_REQUEST) {
        if (!NT_SUCCESS(status)) KeLeaveCriticalRegion();
        return status;
    }
    auto header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
    if (header && header->Resource) ExAcquireResourceExclusiveLite(header->Resource, TRUE);
    if (header && header->PagingIoResource) ExAcquireResourceSharedLite(header->PagingIoResource, TRUE);
    return STATUS_SUCCESS;
}

VOID FsRtlReleaseFileForCcFlush(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device;
    auto release = FSRTLP_FLUSH_CALLBACK(FileObject, ReleaseForCcFlush, FAST_IO_RELEASE_FOR_CCFLUSH, &device);
    NTSTATUS status = release ? release(FileObject, device) : STATUS_INVALID_DEVICE_REQUEST;
    if (status == STATUS_INVALID_DEVICE_REQUEST) {
        auto header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
        if (header && header->PagingIoResource) ExReleaseResourceLite(header->PagingIoResource);
        if (header && header->Resource) ExReleaseResourceLite(header->Resource);
    }
    KeLeaveCriticalRegion();
}
