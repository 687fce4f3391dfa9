// Stream file objects: file objects a file system makes for itself (a volume's metadata, a
// stream it caches) on the volume of one of its files or of a storage device. No create
// reaches the file system; its close does. The forms with a handle send the cleanup when the
// handle is closed, at once unless the caller keeps it; the lite form never sends one.
#include "iop.h"

namespace {

// The file counts as an open of its device and of its volume, as an opened file does.
VOID IopPlaceStreamFile(PFILE_OBJECT Stream, PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT device = FileObject ? FileObject->DeviceObject : DeviceObject;
    IopCountDeviceOpen(device);
    ObReferenceObject(device);
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = FileObject ? FileObject->Vpb : device->Vpb;
    if (vpb) vpb->ReferenceCount++;
    IoReleaseVpbSpinLock(irql);
    Stream->Vpb = vpb;
    Stream->DeviceObject = device;
    IopReferenceFileVolume(Stream);
}

PFILE_OBJECT IopAllocateStreamFile(ULONG ObjectAttributes) {
    PFILE_OBJECT stream;
    NTSTATUS status = IopAllocateFileObject(ObjectAttributes, &stream);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    stream->Flags = FO_STREAM_FILE;
    return stream;
}

}  // namespace

PFILE_OBJECT IoCreateStreamFileObjectEx(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject,
                                        PHANDLE FileObjectHandle) {
    PFILE_OBJECT stream = IopAllocateStreamFile(OBJ_KERNEL_HANDLE);
    HANDLE handle;
    NTSTATUS status = ObInsertObject(stream, NULL, 0, 1, NULL, &handle);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    IopPlaceStreamFile(stream, FileObject, DeviceObject);
    stream->Flags |= FO_HANDLE_CREATED;
    if (FileObjectHandle) *FileObjectHandle = handle;
    else ZwClose(handle);
    return stream;
}

PFILE_OBJECT IoCreateStreamFileObject(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    return IoCreateStreamFileObjectEx(FileObject, DeviceObject, NULL);
}

PFILE_OBJECT IoCreateStreamFileObjectLite(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject) {
    PFILE_OBJECT stream = IopAllocateStreamFile(0);
    stream->Flags |= FO_CLEANUP_COMPLETE;
    IopPlaceStreamFile(stream, FileObject, DeviceObject);
    return stream;
}
