// Opening files and devices by name: NtCreateFile and NtOpenFile, their kernel-mode forms,
// a driver's IoCreateFile(Ex), NtCreateMailslotFile, NtCreateNamedPipeFile and
// IoGetDeviceObjectPointer.
#include "iop.h"

namespace {

// The dispositions run without gaps from FILE_SUPERSEDE (0) to FILE_OVERWRITE_IF (5), and the
// value is unsigned, so one comparison against the last of them rejects every unknown one.
constexpr ULONG IopMaximumDisposition = FILE_OVERWRITE_IF;

// Looks only at values, never at the caller's memory, so IopCreateFile can run it before any
// probe. A request carrying IO_NO_PARAMETER_CHECKING skips it.
NTSTATUS IopCheckCreateParameters(ACCESS_MASK DesiredAccess, ULONG ShareAccess, ULONG CreateDisposition,
                                  ULONG CreateOptions) {
    if (CreateDisposition > IopMaximumDisposition) return STATUS_INVALID_PARAMETER;
    if (CreateOptions & ~FILE_VALID_OPTION_FLAGS) return STATUS_INVALID_PARAMETER;
    if (ShareAccess & ~FILE_SHARE_VALID_FLAGS) return STATUS_INVALID_PARAMETER;
    ULONG synchronous = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    // The two synchronous modes exclude each other: a wait is either alertable or not. One bit or
    // neither passes.
    if (synchronous == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) return STATUS_INVALID_PARAMETER;
    // Waiting on a synchronous file needs SYNCHRONIZE on the handle. The test sees the access as
    // the caller wrote it, before generic rights are mapped: GENERIC_READ (0x80000000) alone with
    // FILE_SYNCHRONOUS_IO_NONALERT is refused, while GENERIC_READ | SYNCHRONIZE (0x80100000)
    // passes.
    if (synchronous && !(DesiredAccess & SYNCHRONIZE)) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Turns a raised probe failure into a returned status. A probe says nothing about later: another
// thread may unmap the memory afterwards, so IopCreateFile still guards its own reads and writes
// of these addresses.
NTSTATUS IopProbeCreateArguments(PHANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                 PVOID EaBuffer, ULONG EaLength) {
    try {
        ProbeForWrite(FileHandle, sizeof(HANDLE), sizeof(ULONG));
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
        if (AllocationSize) ProbeForRead(AllocationSize, sizeof(LARGE_INTEGER), sizeof(ULONG));
        // EaBuffer needs no null test of its own when EaLength is 0, since a probe of zero bytes
        // checks nothing.
        ProbeForRead(EaBuffer, EaLength, sizeof(ULONG));
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}

// The extended attributes reach the file system as a checked pool copy, never the caller's
// own buffer; a malformed list fails the open with the offset of its first bad entry.
NTSTATUS IopCaptureCreateEa(KPROCESSOR_MODE Mode, PVOID EaBuffer, ULONG EaLength, PIO_STATUS_BLOCK IoStatusBlock,
                            PUCHAR* Copy) {
    // A null buffer counts as an empty list whatever EaLength says.
    NTSTATUS status = IopCaptureBuffer(Mode, EaBuffer, EaBuffer ? EaLength : 0, Copy);
    // Success with a null copy means there are no attributes to check.
    if (!NT_SUCCESS(status) || !*Copy) return status;
    ULONG errorOffset = 0;
    // The check runs on the pool copy, so the caller cannot change the list between the check and
    // its use.
    status = IoCheckEaBufferValidity((PFILE_FULL_EA_INFORMATION)*Copy, EaLength, &errorOffset);
    if (NT_SUCCESS(status)) return status;
    // IopCreateFile returns at once when this method fails, without freeing anything, so a
    // rejected copy has to be released here.
    ExFreePoolWithTag(*Copy, IOP_TAG_CAPTURE);
    *Copy = NULL;
    return IopRefuseEaList(IoStatusBlock, errorOffset);
}

}  // namespace

// The open of a file or, with MailslotParameters or NamedPipeParameters, the creation of a
// mailslot or a named pipe. Options are the
// I/O manager's (IO_OPEN_TARGET_DIRECTORY) and a driver's (IO_FORCE_ACCESS_CHECK,
// IO_NO_PARAMETER_CHECKING).
NTSTATUS IopCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                       ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                       ULONG Options, PMAILSLOT_CREATE_PARAMETERS MailslotParameters,
                       PNAMED_PIPE_CREATE_PARAMETERS NamedPipeParameters) {
    // IO_NO_PARAMETER_CHECKING makes the whole open a kernel-mode one: the probes are skipped, and
    // the EA capture and the name lookup are told KernelMode as well, whatever the previous mode
    // was.
    KPROCESSOR_MODE mode = (Options & IO_NO_PARAMETER_CHECKING) ? KernelMode : KeGetPreviousMode();
    NTSTATUS status = STATUS_SUCCESS;
    if (!(Options & IO_NO_PARAMETER_CHECKING))
        status = IopCheckCreateParameters(DesiredAccess, ShareAccess, CreateDisposition, CreateOptions);
    if (!NT_SUCCESS(status)) return status;
    if (mode == UserMode) {
        status = IopProbeCreateArguments(FileHandle, IoStatusBlock, AllocationSize, EaBuffer, EaLength);
        if (!NT_SUCCESS(status)) return status;
    }
    // The packet travels both ways. It carries the open's parameters through ObOpenObjectByName as
    // its parse context, and afterwards ParseCheck, FinalStatus, Information and FileObject are
    // read back from it. Zeroing it first is what makes an untouched ParseCheck recognisable.
    OPEN_PACKET packet = {};
    packet.Type = IO_TYPE_OPEN_PACKET;
    packet.Size = sizeof(OPEN_PACKET);
    packet.DesiredAccess = DesiredAccess;
    // The size is copied once, under guard, because the earlier probe does not keep the memory
    // mapped. With no AllocationSize the packet keeps its zero.
    status = ExGuarded([&] {
        if (AllocationSize) packet.AllocationSize = *AllocationSize;
    });
    if (!NT_SUCCESS(status)) return status;
    PUCHAR ea;
    // From here on the pool copy belongs to this function. There is no return before it is freed
    // below; a new early exit in between would have to free it too.
    status = IopCaptureCreateEa(mode, EaBuffer, EaLength, IoStatusBlock, &ea);
    if (!NT_SUCCESS(status)) return status;
    packet.FileAttributes = FileAttributes;
    packet.ShareAccess = ShareAccess;
    packet.Disposition = CreateDisposition;
    packet.CreateOptions = CreateOptions;
    packet.EaBuffer = ea;
    // Pointer and length must agree: a null EaBuffer with EaLength 64 yields no copy, and so a
    // length of 0 here.
    packet.EaLength = ea ? EaLength : 0;
    packet.Options = Options;
    packet.MailslotParameters = MailslotParameters;
    packet.NamedPipeParameters = NamedPipeParameters;
    // The subject and the access asked for reach the driver with the create.
    ACCESS_STATE accessState = {};
    // Nothing has been granted yet, so the remaining access starts equal to the original. Both
    // hold specific rights in place of generic ones, whereas the packet and the lookup get
    // DesiredAccess unmapped.
    accessState.OriginalDesiredAccess = accessState.RemainingDesiredAccess = IopMapGenericAccess(DesiredAccess);
    SeCaptureSubjectContext(&accessState.SubjectSecurityContext);
    HANDLE handle;
    status =
        ObOpenObjectByName(ObjectAttributes, IoFileObjectType, mode, &accessState, DesiredAccess, &packet, &handle);
    SeReleaseSubjectContext(&accessState.SubjectSecurityContext);
    // The packet points at this copy, so it can go only once the open has returned.
    if (ea) ExFreePoolWithTag(ea, IOP_TAG_CAPTURE);
    // With ParseCheck still zero the packet's result fields were never filled in, so they must not
    // be read. A lookup that succeeded that way did not end in a file open, hence the type
    // mismatch.
    if (!packet.ParseCheck) return NT_SUCCESS(status) ? STATUS_OBJECT_TYPE_MISMATCH : status;
    // A failed lookup reports its own status; a successful one reports the packet's FinalStatus.
    // For example, a lookup that succeeds with FinalStatus 0 and Information FILE_CREATED (2)
    // gives the block {0, 2}.
    IO_STATUS_BLOCK result = {{NT_SUCCESS(status) ? packet.FinalStatus : status}, packet.Information};
    // The caller's memory may have gone away during the open, so the copy out is guarded. Its
    // outcome is kept apart from the status of the open, which decides what follows. FileHandle is
    // written only on success.
    NTSTATUS written = ExGuarded([&] {
        *IoStatusBlock = result;
        if (NT_SUCCESS(status)) *FileHandle = handle;
    });
    if (!NT_SUCCESS(status)) return status;
    // The handle exists even if the copy out failed, so the file object is marked before that
    // failure is returned.
    packet.FileObject->Flags |= FO_HANDLE_CREATED;
    if (!NT_SUCCESS(written)) return written;
    return packet.FinalStatus;
}

// Features that are not supported are refused, not ignored: a driver context is accepted only if
// its three tested members are empty. Since just CreateFileTypeNone gets through,
// InternalParameters has no meaning and is not passed on.
NTSTATUS IoCreateFileEx(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                        ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                        CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters, ULONG Options,
                        PIO_DRIVER_CREATE_CONTEXT DriverContext) {
    if (DriverContext && (DriverContext->ExtraCreateParameter || DriverContext->DeviceObjectHint ||
                          DriverContext->TxnParameters))
        return STATUS_NOT_IMPLEMENTED;
    if (CreateFileType != CreateFileTypeNone) return STATUS_NOT_IMPLEMENTED;
    // Only these two option bits are let through; others, such as IO_OPEN_TARGET_DIRECTORY, are
    // dropped silently.
    return IopCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                         ShareAccess, Disposition, CreateOptions, EaBuffer, EaLength,
                         Options & (IO_FORCE_ACCESS_CHECK | IO_NO_PARAMETER_CHECKING), NULL);
}

NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters, ULONG Options) {
    return IoCreateFileEx(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                          ShareAccess, Disposition, CreateOptions, EaBuffer, EaLength, CreateFileType,
                          InternalParameters, Options, NULL);
}

// Options of 0 means that the parameter checks always run and the previous mode decides about
// probing.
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
    // The last member records whether a timeout was given, so that a missing one differs from a
    // timeout of zero.
    MAILSLOT_CREATE_PARAMETERS parameters = {MailslotQuota, MaximumMessageSize, {}, ReadTimeout != NULL};
    if (ReadTimeout) {
        // IopCreateFile knows nothing of this pointer, so it is probed and read here, in one guard
        // that catches a failure of either.
        NTSTATUS status = ExGuarded([&] {
            if (KeGetPreviousMode() == UserMode) ProbeForRead(ReadTimeout, sizeof(LARGE_INTEGER), sizeof(ULONG));
            parameters.ReadTimeout = *ReadTimeout;
        });
        if (!NT_SUCCESS(status)) return status;
    }
    // The parameters live in this stack frame, so they are valid only until IopCreateFile returns.
    return IopCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, NULL, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, CreateOptions, NULL, 0, 0, &parameters);
}

// The parameters reach the file system as a kernel copy; the disposition is the caller's.
NTSTATUS NtCreateNamedPipeFile(PHANDLE FileHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG CreateDisposition,
                               ULONG CreateOptions, ULONG NamedPipeType, ULONG ReadMode, ULONG CompletionMode,
                               ULONG MaximumInstances, ULONG InboundQuota, ULONG OutboundQuota,
                               PLARGE_INTEGER DefaultTimeout) {
    NAMED_PIPE_CREATE_PARAMETERS parameters = {NamedPipeType, ReadMode,      CompletionMode, MaximumInstances,
                                               InboundQuota,  OutboundQuota, {},             DefaultTimeout != NULL};
    if (DefaultTimeout) {
        // As with a mailslot, the timeout is captured before the open starts, and a bad pointer
        // fails the call with nothing created.
        NTSTATUS status = ExGuarded([&] {
            if (KeGetPreviousMode() == UserMode) ProbeForRead(DefaultTimeout, sizeof(LARGE_INTEGER), sizeof(ULONG));
            parameters.DefaultTimeout = *DefaultTimeout;
        });
        if (!NT_SUCCESS(status)) return status;
    }
    // The pipe's parameters take the last argument, after a null for the mailslot's; the other
    // callers leave that argument to its default.
    return IopCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, NULL, 0, ShareAccess,
                         CreateDisposition, CreateOptions, NULL, 0, 0, NULL, &parameters);
}

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    // This object must stay in scope across the call, because IopCreateFile asks for the previous
    // mode to decide whether to probe; a Zw call's arguments count as kernel ones.
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                        ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
}

// FILE_OPEN never creates, so the allocation size, attributes and EA list, which matter to a new
// file, are left empty.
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
    // OBJ_KERNEL_HANDLE keeps the short-lived handle out of the current process's own handle
    // table, where user code could reach it.
    InitializeObjectAttributes(&attributes, ObjectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = ZwOpenFile(&handle, DesiredAccess, &attributes, &ioStatus, 0, FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    // No access is asked for here, since the open above has already been checked against
    // DesiredAccess.
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL);
    if (NT_SUCCESS(status)) {
        *FileObject = file;
        *DeviceObject = IoGetRelatedDeviceObject(file);
    }
    // Runs whether or not the reference was obtained. It must come after it: until then the handle
    // alone keeps the file object alive. The device gets no reference of its own here, so the
    // caller should hold the file object while using it.
    ZwClose(handle);
    return status;
}
