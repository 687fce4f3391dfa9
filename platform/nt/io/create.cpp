// Opening files and devices by name: NtCreateFile and NtOpenFile, their kernel-mode forms,
// NtCreateMailslotFile and IoGetDeviceObjectPointer.
#include "iop.h"

namespace {

constexpr ULONG IopMaximumDisposition = FILE_OVERWRITE_IF;

NTSTATUS IopCheckCreateParameters(ACCESS_MASK DesiredAccess, ULONG ShareAccess, ULONG CreateDisposition,
                                  ULONG CreateOptions) {
    if (CreateDisposition > IopMaximumDisposition) return STATUS_INVALID_PARAMETER;
    if (CreateOptions & ~FILE_VALID_OPTION_FLAGS) return STATUS_INVALID_PARAMETER;
    if (ShareAccess & ~FILE_SHARE_VALID_FLAGS) return STATUS_INVALID_PARAMETER;
    ULONG synchronous = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (synchronous == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) return STATUS_INVALID_PARAMETER;
    if (synchronous && !(DesiredAccess & SYNCHRONIZE)) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS IopProbeCreateArguments(PHANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                 PVOID EaBuffer, ULONG EaLength) {
    try {
        ProbeForWrite(FileHandle, sizeof(HANDLE), sizeof(ULONG));
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
        if (AllocationSize) ProbeForRead(AllocationSize, sizeof(LARGE_INTEGER), sizeof(ULONG));
        ProbeForRead(EaBuffer, EaLength, sizeof(ULONG));
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The open of a file or, with MailslotParameters, the creation of a mailslot.
NTSTATUS IopCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                       ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                       ULONG Options, PMAILSLOT_CREATE_PARAMETERS MailslotParameters) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = IopCheckCreateParameters(DesiredAccess, ShareAccess, CreateDisposition, CreateOptions);
    if (!NT_SUCCESS(status)) return status;
    if (mode == UserMode) {
        status = IopProbeCreateArguments(FileHandle, IoStatusBlock, AllocationSize, EaBuffer, EaLength);
        if (!NT_SUCCESS(status)) return status;
    }
    OPEN_PACKET packet = {};
    packet.Type = IO_TYPE_OPEN_PACKET;
    packet.Size = sizeof(OPEN_PACKET);
    packet.DesiredAccess = DesiredAccess;
    if (AllocationSize) packet.AllocationSize = *AllocationSize;
    packet.FileAttributes = FileAttributes;
    packet.ShareAccess = ShareAccess;
    packet.Disposition = CreateDisposition;
    packet.CreateOptions = CreateOptions;
    packet.EaBuffer = EaLength ? EaBuffer : NULL;
    packet.EaLength = EaLength;
    packet.Options = Options;
    packet.MailslotParameters = MailslotParameters;
    // The subject and the access asked for reach the driver with the create.
    ACCESS_STATE accessState = {};
    accessState.OriginalDesiredAccess = accessState.RemainingDesiredAccess = IopMapGenericAccess(DesiredAccess);
    SeCaptureSubjectContext(&accessState.SubjectSecurityContext);
    HANDLE handle;
    status =
        ObOpenObjectByName(ObjectAttributes, IoFileObjectType, mode, &accessState, DesiredAccess, &packet, &handle);
    SeReleaseSubjectContext(&accessState.SubjectSecurityContext);
    if (!packet.ParseCheck) return NT_SUCCESS(status) ? STATUS_OBJECT_TYPE_MISMATCH : status;
    *IoStatusBlock = {{NT_SUCCESS(status) ? packet.FinalStatus : status}, packet.Information};
    if (!NT_SUCCESS(status)) return status;
    packet.FileObject->Flags |= FO_HANDLE_CREATED;
    *FileHandle = handle;
    return packet.FinalStatus;
}

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    return IopCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                         ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength, 0, NULL);
}

// The server end is made, never opened: a name in use is STATUS_OBJECT_NAME_COLLISION.
NTSTATUS NtCreateMailslotFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              PIO_STATUS_BLOCK IoStatusBlock, ULONG CreateOptions, ULONG MailslotQuota,
                              ULONG MaximumMessageSize, PLARGE_INTEGER ReadTimeout) {
    MAILSLOT_CREATE_PARAMETERS parameters = {MailslotQuota, MaximumMessageSize, {}, ReadTimeout != NULL};
    if (ReadTimeout) {
        NTSTATUS status = ExGuarded([&] {
            if (KeGetPreviousMode() == UserMode) ProbeForRead(ReadTimeout, sizeof(LARGE_INTEGER), sizeof(ULONG));
            parameters.ReadTimeout = *ReadTimeout;
        });
        if (!NT_SUCCESS(status)) return status;
    }
    return IopCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, NULL, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, CreateOptions, NULL, 0, 0, &parameters);
}

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                        ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
}

NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, NULL, 0, ShareAccess, FILE_OPEN,
                        OpenOptions, NULL, 0);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions);
}

// The file object stays referenced for the caller, the handle is closed (the device sees
// its cleanup now and its close when the caller lets the file object go).
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, ObjectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwOpenFile(&handle, DesiredAccess, &attributes, &ioStatus, 0, FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL);
    if (NT_SUCCESS(status)) {
        *FileObject = file;
        *DeviceObject = IoGetRelatedDeviceObject(file);
    }
    ZwClose(handle);
    return status;
}
