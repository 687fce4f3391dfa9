// The target of a rename or link: a full name (or one relative to a directory handle) is
// opened as its directory, with SL_OPEN_TARGET_DIRECTORY, before the file system sees the
// request; the file system gets that file object, whose name is the new leaf. The open is
// the I/O manager's own (a kernel handle) but checked as the requestor's when it came from
// user mode, and the directory must be on the source's volume.
#include "iop.h"

namespace {

// The directory handle the caller named, as a kernel handle for the kernel's own open.
NTSTATUS IopKernelRootHandle(HANDLE RootDirectory, KPROCESSOR_MODE RequestorMode, HANDLE* Root) {
    *Root = NULL;
    if (!RootDirectory) return STATUS_SUCCESS;
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(RootDirectory, 0, IoFileObjectType, RequestorMode, &object, NULL);
    if (!NT_SUCCESS(status)) return status;
    status = ObOpenObjectByPointer(object, OBJ_KERNEL_HANDLE, NULL, 0, IoFileObjectType, KernelMode, Root);
    ObDereferenceObject(object);
    return status;
}

}  // namespace

NTSTATUS IopOpenRenameTarget(PFILE_OBJECT Source, PFILE_RENAME_INFORMATION Record, ULONG Length,
                             KPROCESSOR_MODE RequestorMode, HANDLE* Handle, PFILE_OBJECT* Target) {
    *Handle = NULL;
    *Target = NULL;
    const ULONG fixed = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName);
    // A new name of whole characters, inside the record, and not empty.
    if (Record->FileNameLength == 0 || Record->FileNameLength > Length - fixed ||
        Record->FileNameLength % sizeof(WCHAR) || Record->FileNameLength > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN full = Record->FileNameLength && Record->FileName[0] == u'\\';
    if (!full && !Record->RootDirectory) return STATUS_SUCCESS;
    BOOLEAN directory = IopIsDirectory(Source);
    HANDLE root;
    NTSTATUS status = IopKernelRootHandle(Record->RootDirectory, RequestorMode, &root);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = {(USHORT)Record->FileNameLength, (USHORT)Record->FileNameLength, Record->FileName};
    OBJECT_ATTRIBUTES attributes;
    ULONG flags = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | (RequestorMode == UserMode ? OBJ_FORCE_ACCESS_CHECK : 0);
    InitializeObjectAttributes(&attributes, &name, flags, root, NULL);
    IO_STATUS_BLOCK ioStatus;
    {
        KI_KERNEL_MODE_CALL kernel;
        ACCESS_MASK access = (directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE) | SYNCHRONIZE;
        status = IopCreateFile(Handle, access, &attributes, &ioStatus, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, NULL, 0,
                               IO_OPEN_TARGET_DIRECTORY, NULL);
    }
    if (root) ZwClose(root);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(*Handle, 0, IoFileObjectType, KernelMode, (PVOID*)Target, NULL);
    if (NT_SUCCESS(status) && IoGetRelatedDeviceObject(*Target) != IoGetRelatedDeviceObject(Source))
        status = STATUS_NOT_SAME_DEVICE;
    if (NT_SUCCESS(status)) return status;
    IopCloseRenameTarget(*Handle, *Target);
    *Handle = NULL;
    *Target = NULL;
    return status;
}

VOID IopCloseRenameTarget(HANDLE Handle, PFILE_OBJECT Target) {
    if (Target) ObDereferenceObject(Target);
    if (Handle) ZwClose(Handle);
}
