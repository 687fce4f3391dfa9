// Opening a device by name: the object manager hands the device (or a file, for an open
// relative to it) the rest of the name; the I/O manager makes a file object and asks the
// top of the device's stack to create it.
#include "iop.h"

namespace {

BOOLEAN IopIsOpenPacket(PVOID Context) {
    auto* packet = (OPEN_PACKET*)Context;
    return packet && packet->Type == IO_TYPE_OPEN_PACKET && packet->Size == sizeof(OPEN_PACKET);
}

// Counts the open, unless the device is going away or is exclusive and open already.
NTSTATUS IopReferenceDeviceForOpen(PDEVICE_OBJECT DeviceObject, OPEN_PACKET* Packet) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    if (IopDeviceExtension(DeviceObject)->DeletePending) return STATUS_NO_SUCH_DEVICE;
    if ((DeviceObject->Flags & DO_EXCLUSIVE) && DeviceObject->ReferenceCount && !Packet->RelatedFileObject)
        return STATUS_ACCESS_DENIED;
    DeviceObject->ReferenceCount++;
    return STATUS_SUCCESS;
}

ULONG IopFileObjectFlags(ULONG CreateOptions, ULONG Attributes) {
    ULONG flags = 0;
    if (CreateOptions & FILE_SYNCHRONOUS_IO_ALERT) flags |= FO_SYNCHRONOUS_IO | FO_ALERTABLE_IO;
    if (CreateOptions & FILE_SYNCHRONOUS_IO_NONALERT) flags |= FO_SYNCHRONOUS_IO;
    if (CreateOptions & FILE_NO_INTERMEDIATE_BUFFERING) flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (CreateOptions & FILE_WRITE_THROUGH) flags |= FO_WRITE_THROUGH;
    if (CreateOptions & FILE_SEQUENTIAL_ONLY) flags |= FO_SEQUENTIAL_ONLY;
    if (CreateOptions & FILE_RANDOM_ACCESS) flags |= FO_RANDOM_ACCESS;
    if (!(Attributes & OBJ_CASE_INSENSITIVE)) flags |= FO_OPENED_CASE_SENSITIVE;
    return flags;
}

NTSTATUS IopCreateFileObject(PDEVICE_OBJECT DeviceObject, OPEN_PACKET* Packet, PUNICODE_STRING RemainingName,
                             ULONG Attributes, PFILE_OBJECT* FileObject) {
    PFILE_OBJECT file;
    NTSTATUS status = IopAllocateFileObject(0, &file);
    if (!NT_SUCCESS(status)) return status;
    file->Flags = IopFileObjectFlags(Packet->CreateOptions, Attributes);
    file->RelatedFileObject = Packet->RelatedFileObject;
    USHORT length = RemainingName->Length;
    if (length) {
        PWSTR buffer = (PWSTR)ExpAllocatePool(PagedPool, length, IOP_TAG_FILE_NAME);
        if (!buffer) {
            ObDereferenceObject(file);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(buffer, RemainingName->Buffer, length);
        file->FileName = {length, length, buffer};
    }
    file->DeviceObject = DeviceObject;
    *FileObject = file;
    return STATUS_SUCCESS;
}

// The reparse data a file system answers a create with is kept for the open, not freed with
// the IRP.
NTSTATUS IopTakeReparseData(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto packet = (OPEN_PACKET*)Context;
    if (Irp->IoStatus.Status == STATUS_REPARSE && Irp->Tail.Overlay.AuxiliaryBuffer) {
        if (packet->ReparseData) ExFreePool(packet->ReparseData);
        packet->ReparseData = (PREPARSE_DATA_BUFFER)Irp->Tail.Overlay.AuxiliaryBuffer;
        Irp->Tail.Overlay.AuxiliaryBuffer = NULL;
    }
    return STATUS_SUCCESS;
}

// The rights backup and restore privileges stand for, as Windows groups them.
constexpr ACCESS_MASK IopBackupRights = READ_CONTROL | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_READ | FILE_TRAVERSE;
constexpr ACCESS_MASK IopRestoreRights = WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_WRITE |
                                         FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE;

// An open for backup intent by a subject whose backup (restore) privilege is held and
// enabled is granted the rights it asks for of that group before the file system checks
// the rest; the access state's flags tell the file system so.
VOID IopGrantBackupRights(OPEN_PACKET* Packet, PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode) {
    if (!(Packet->CreateOptions & FILE_OPEN_FOR_BACKUP_INTENT) || AccessMode == KernelMode) return;
    struct {
        LONG Privilege;
        ACCESS_MASK Rights;
        ULONG Flag;
    } groups[] = {{SE_BACKUP_PRIVILEGE, IopBackupRights, TOKEN_HAS_BACKUP_PRIVILEGE},
                  {SE_RESTORE_PRIVILEGE, IopRestoreRights, TOKEN_HAS_RESTORE_PRIVILEGE}};
    ACCESS_MASK desired = AccessState->RemainingDesiredAccess;
    for (const auto& group : groups) {
        ACCESS_MASK asked = (desired & MAXIMUM_ALLOWED) ? group.Rights : desired & group.Rights;
        if (!asked) continue;
        PRIVILEGE_SET privileges = {1, PRIVILEGE_SET_ALL_NECESSARY, {{{(ULONG)group.Privilege, 0}, 0}}};
        if (!SePrivilegeCheck(&privileges, &AccessState->SubjectSecurityContext, AccessMode)) continue;
        AccessState->PreviouslyGrantedAccess |= asked;
        AccessState->RemainingDesiredAccess &= ~asked;
        AccessState->Flags |= group.Flag;
    }
}

NTSTATUS IopSendCreate(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, OPEN_PACKET* Packet,
                       PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode, ULONG Attributes) {
    IopGrantBackupRights(Packet, AccessState, AccessMode);
    PDEVICE_OBJECT target = IoGetAttachedDevice(DeviceObject);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = AccessMode;
    irp->Flags |= IRP_CREATE_OPERATION;
    irp->AssociatedIrp.SystemBuffer = Packet->EaBuffer;
    irp->Overlay.AllocationSize = Packet->AllocationSize;
    IO_SECURITY_CONTEXT security = {NULL, AccessState, IopMapGenericAccess(Packet->DesiredAccess),
                                    Packet->CreateOptions};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->Flags = (Attributes & OBJ_CASE_INSENSITIVE) ? 0 : SL_CASE_SENSITIVE;
    if ((Attributes & OBJ_FORCE_ACCESS_CHECK) || (Packet->Options & IO_FORCE_ACCESS_CHECK))
        next->Flags |= SL_FORCE_ACCESS_CHECK;
    if (Packet->Options & IO_OPEN_TARGET_DIRECTORY) next->Flags |= SL_OPEN_TARGET_DIRECTORY;
    next->Parameters.Create.SecurityContext = &security;
    next->Parameters.Create.Options = (Packet->Disposition << 24) | (Packet->CreateOptions & FILE_VALID_OPTION_FLAGS);
    next->Parameters.Create.FileAttributes = (USHORT)Packet->FileAttributes;
    next->Parameters.Create.ShareAccess = (USHORT)Packet->ShareAccess;
    next->Parameters.Create.EaLength = Packet->EaLength;
    if (Packet->MailslotParameters) {
        next->MajorFunction = IRP_MJ_CREATE_MAILSLOT;
        next->Parameters.CreateMailslot.Parameters = Packet->MailslotParameters;
    }
    if (Packet->NamedPipeParameters) {
        next->MajorFunction = IRP_MJ_CREATE_NAMED_PIPE;
        next->Parameters.CreatePipe.Parameters = Packet->NamedPipeParameters;
    }
    next->FileObject = FileObject;
    IoSetCompletionRoutine(irp, IopTakeReparseData, Packet, TRUE, TRUE, TRUE);
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = IopSendCreateIrp(target, irp, FileObject, &ioStatus);
    Packet->Information = ioStatus.Information;
    return status;
}

// A user-mode open (or one that forces the check) of the device itself, or below the name of
// a device that asks for it (FILE_DEVICE_SECURE_OPEN), is checked against the device's
// security; the rest of a name below another device is its driver's to check, as is an open
// relative to a file.
NTSTATUS IopCheckDeviceAccess(PDEVICE_OBJECT DeviceObject, OPEN_PACKET* Packet, PACCESS_STATE AccessState,
                              KPROCESSOR_MODE AccessMode, PUNICODE_STRING RemainingName) {
    if (AccessMode == KernelMode || Packet->RelatedFileObject) return STATUS_SUCCESS;
    if (RemainingName->Length && !(DeviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN)) return STATUS_SUCCESS;
    NTSTATUS status;
    ObCheckObjectAccess(DeviceObject, AccessState, FALSE, AccessMode, &status);
    return status;
}

}  // namespace

NTSTATUS IopAllocateFileObject(ULONG ObjectAttributes, PFILE_OBJECT* FileObject) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, ObjectAttributes, NULL, NULL);
    PFILE_OBJECT file;
    NTSTATUS status =
        ObCreateObject(KernelMode, IoFileObjectType, &attributes, sizeof(IOP_FILE_OBJECT), (PVOID*)&file);
    if (!NT_SUCCESS(status)) return status;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&file->IrpListLock);
    InitializeListHead(&file->IrpList);
    *FileObject = file;
    return STATUS_SUCCESS;
}

VOID IopReferenceFileVolume(PFILE_OBJECT FileObject) {
    PVPB vpb = FileObject->Vpb;
    PDEVICE_OBJECT volume = vpb ? vpb->DeviceObject : NULL;
    if (volume) ObReferenceObject(volume);
    IopFileExtension(FileObject)->Volume = volume;
}

VOID IopDereferenceFileVolume(PFILE_OBJECT FileObject) {
    IOP_FILE_OBJECT* extension = IopFileExtension(FileObject);
    if (extension->Volume) ObDereferenceObject(extension->Volume);
    extension->Volume = NULL;
}

ACCESS_MASK IopMapGenericAccess(ACCESS_MASK Access) {
    if (Access & GENERIC_READ) Access |= FILE_GENERIC_READ;
    if (Access & GENERIC_WRITE) Access |= FILE_GENERIC_WRITE;
    if (Access & GENERIC_EXECUTE) Access |= FILE_GENERIC_EXECUTE;
    if (Access & GENERIC_ALL) Access |= FILE_ALL_ACCESS;
    return Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

VOID IopCountDeviceOpen(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    DeviceObject->ReferenceCount++;
}

VOID IopReleaseDeviceOpen(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(IopDatabaseLock);
    DeviceObject->ReferenceCount--;
}

namespace {

// An open of the storage device itself that asks only for what the device's own security
// governs reaches the device, not its volume: nothing is mounted for it.
constexpr ACCESS_MASK IopDirectOpenAccess =
    SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL | ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;

BOOLEAN IopIsDirectDeviceOpen(OPEN_PACKET* Packet, PUNICODE_STRING RemainingName) {
    if (Packet->RelatedFileObject || RemainingName->Length) return FALSE;
    return !(IopMapGenericAccess(Packet->DesiredAccess) & ~IopDirectOpenAccess);
}

// The volume a file opened below the device goes to, referenced: a relative open's is its
// related file's, any other is the one mounted on the device (mounted now when none is).
NTSTATUS IopFindVolume(PDEVICE_OBJECT DeviceObject, OPEN_PACKET* Packet, PUNICODE_STRING RemainingName, PVPB* Vpb) {
    *Vpb = NULL;
    PFILE_OBJECT related = Packet->RelatedFileObject;
    if (related && related->Vpb) {
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        related->Vpb->ReferenceCount++;
        IoReleaseVpbSpinLock(irql);
        *Vpb = related->Vpb;
        return STATUS_SUCCESS;
    }
    if (!DeviceObject->Vpb || related || IopIsDirectDeviceOpen(Packet, RemainingName)) return STATUS_SUCCESS;
    // When no file system mounts, an open of the device itself reaches the device as the raw
    // volume would, whatever the mount failed with; a file below it has no volume to be on.
    return IopReferenceMountedVpb(DeviceObject, !RemainingName->Length, Vpb);
}

// A reparse restarts the lookup: with the name the file system put in the file object
// (IO_REPARSE), or with the same name once the volume is verified or mounted anew. A tag of
// a reparse point the I/O manager does not handle fails the open.
NTSTATUS IopTakeReparse(PFILE_OBJECT FileObject, OPEN_PACKET* Packet, PUNICODE_STRING CompleteName) {
    ULONG_PTR Information = Packet->Information;
    if (Information == IO_REMOUNT) return STATUS_REPARSE;
    if (Information == IO_REPARSE_TAG_MOUNT_POINT) return IopFollowMountPoint(Packet, CompleteName);
    if (Information != IO_REPARSE) return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    if (!FileObject->FileName.Length || FileObject->FileName.Buffer[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    ExFreePool(CompleteName->Buffer);
    *CompleteName = FileObject->FileName;
    FileObject->FileName = {};
    return STATUS_REPARSE;
}

// A volume that needs verifying is verified (mounted anew if its medium changed) and the
// name parsed again; the object manager bounds how often.
NTSTATUS IopAnswerCreate(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject, OPEN_PACKET* Packet, NTSTATUS Status,
                         PUNICODE_STRING CompleteName) {
    if (Status == STATUS_REPARSE) return IopTakeReparse(FileObject, Packet, CompleteName);
    if (Status != STATUS_VERIFY_REQUIRED || !DeviceObject->Vpb) return Status;
    NTSTATUS verified = IoVerifyVolume(DeviceObject, FALSE);
    return NT_SUCCESS(verified) ? STATUS_REPARSE : verified;
}

VOID IopDiscardFileObject(PFILE_OBJECT FileObject) {
    if (FileObject->Vpb) IopDereferenceVpbAndFree(FileObject->Vpb);
    IopDereferenceFileVolume(FileObject);
    FileObject->Vpb = NULL;
    FileObject->DeviceObject = NULL;
    ObDereferenceObject(FileObject);
}

NTSTATUS IopOpenOnVolume(PDEVICE_OBJECT DeviceObject, OPEN_PACKET* Packet, PACCESS_STATE AccessState,
                         KPROCESSOR_MODE AccessMode, ULONG Attributes, PUNICODE_STRING CompleteName,
                         PUNICODE_STRING RemainingName, PFILE_OBJECT* FileObject) {
    PVPB vpb;
    NTSTATUS status = IopFindVolume(DeviceObject, Packet, RemainingName, &vpb);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    status = IopCreateFileObject(DeviceObject, Packet, RemainingName, Attributes, &file);
    if (!NT_SUCCESS(status)) {
        if (vpb) IopDereferenceVpbAndFree(vpb);
        return status;
    }
    file->Vpb = vpb;
    IopReferenceFileVolume(file);
    if (DeviceObject->Vpb && !vpb) file->Flags |= FO_DIRECT_DEVICE_OPEN;
    status = IopSendCreate(vpb ? vpb->DeviceObject : DeviceObject, file, Packet, AccessState, AccessMode, Attributes);
    Packet->FinalStatus = status;
    status = IopAnswerCreate(DeviceObject, file, Packet, status, CompleteName);
    if (Packet->ReparseData) ExFreePool(Packet->ReparseData);
    Packet->ReparseData = NULL;
    if (!NT_SUCCESS(status) || status == STATUS_REPARSE) {
        IopDiscardFileObject(file);
        return status;
    }
    *FileObject = file;
    return status;
}

}  // namespace

// A failed create leaves no file behind: the file object goes without cleanup or close.
NTSTATUS IopParseDevice(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState,
                        KPROCESSOR_MODE AccessMode, ULONG Attributes, PUNICODE_STRING CompleteName,
                        PUNICODE_STRING RemainingName, PVOID Context, PVOID* Object) {
    *Object = NULL;
    if (!IopIsOpenPacket(Context)) return STATUS_OBJECT_TYPE_MISMATCH;
    auto* packet = (OPEN_PACKET*)Context;
    auto device = (PDEVICE_OBJECT)ParseObject;
    packet->ParseCheck = TRUE;
    if (packet->Options & IO_FORCE_ACCESS_CHECK) AccessMode = UserMode;  // a driver's open checked as a user's
    NTSTATUS status = IopCheckDeviceAccess(device, packet, AccessState, AccessMode, RemainingName);
    if (!NT_SUCCESS(status)) return status;
    status = IopReferenceDeviceForOpen(device, packet);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    status =
        IopOpenOnVolume(device, packet, AccessState, AccessMode, Attributes, CompleteName, RemainingName, &file);
    if (!NT_SUCCESS(status) || status == STATUS_REPARSE) {
        IopReleaseDeviceOpen(device);
        packet->RelatedFileObject = NULL;  // a reparse starts again at the root
        return status;
    }
    ObReferenceObject(device);  // the file keeps its device until it is closed
    packet->FileObject = file;
    *Object = file;
    return STATUS_SUCCESS;
}

// An open relative to a file goes to that file's device.
NTSTATUS IopParseFile(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode,
                      ULONG Attributes, PUNICODE_STRING CompleteName, PUNICODE_STRING RemainingName, PVOID Context,
                      PVOID* Object) {
    *Object = NULL;
    if (!IopIsOpenPacket(Context)) return STATUS_OBJECT_TYPE_MISMATCH;
    auto related = (PFILE_OBJECT)ParseObject;
    if (!related->DeviceObject) return STATUS_OBJECT_TYPE_MISMATCH;
    ((OPEN_PACKET*)Context)->RelatedFileObject = related;
    return IopParseDevice(related->DeviceObject, ObjectType, AccessState, AccessMode, Attributes, CompleteName,
                          RemainingName, Context, Object);
}
