// IRP_MJ_CREATE. An open of a control device succeeds at once. On a volume the common create
// checks the create's parameters and the volume, turns an open by file id into its name,
// and then opens the volume itself, the root directory, or what the walk of the name finds
// (crwalk.cpp). The whole create holds the volume exclusive, so no two creates of a volume
// change its name tree at once.
#include "channel.h"
#include "createp.h"

#define BugCheckFileId VEXO_BUG_CHECK_CREATE

namespace {

constexpr ULONG CreateOptionsMask = 0x00FFFFFF;

BOOLEAN IsOpenDisposition(ULONG Disposition) { return Disposition == FILE_OPEN || Disposition == FILE_OPEN_IF; }

PACCESS_TOKEN OriginatorToken(PACCESS_STATE AccessState) {
    PSECURITY_SUBJECT_CONTEXT subject = &AccessState->SubjectSecurityContext;
    return subject->ClientToken != NULL ? subject->ClientToken : subject->PrimaryToken;
}

FS_CREATE_PARAMETERS TakeParameters(PIRP Irp, PIO_STACK_LOCATION Stack) {
    FS_CREATE_PARAMETERS create = {};
    PIO_SECURITY_CONTEXT security = Stack->Parameters.Create.SecurityContext;
    create.Irp = Irp;
    create.FileObject = Stack->FileObject;
    create.AccessState = security->AccessState;
    create.DesiredAccess = &security->DesiredAccess;
    create.CreateOptions = Stack->Parameters.Create.Options & CreateOptionsMask;
    create.Disposition = Stack->Parameters.Create.Options >> 24;
    create.FileAttributes = Stack->Parameters.Create.FileAttributes;
    create.ShareAccess = Stack->Parameters.Create.ShareAccess;
    create.AllocationSize = Irp->Overlay.AllocationSize;
    create.SecurityDescriptor = security->AccessState->SecurityDescriptor;
    create.OriginatorToken = OriginatorToken(security->AccessState);
    create.EaLength = Stack->Parameters.Create.EaLength;
    create.CheckMode = (Stack->Flags & SL_FORCE_ACCESS_CHECK) ? UserMode : Irp->RequestorMode;
    create.NoEaKnowledge = (create.CreateOptions & FILE_NO_EA_KNOWLEDGE) != 0;
    create.DeleteOnClose = (create.CreateOptions & FILE_DELETE_ON_CLOSE) != 0;
    // Honoured from Windows 7 on.
    create.OpenRequiringOplock = (create.CreateOptions & FILE_OPEN_REQUIRING_OPLOCK) != 0 &&
                                 FsIsWindowsAtLeast(6, 1);
    create.Temporary = (create.FileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0;
    create.NoIntermediateBuffering = (create.CreateOptions & FILE_NO_INTERMEDIATE_BUFFERING) != 0;
    if (create.CreateOptions & FILE_DIRECTORY_FILE) create.FileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    return create;
}

// `\\name` is `\name`; more leading backslashes are not a name of the volume.
NTSTATUS CleanLeadingBackslashes(PUNICODE_STRING Name) {
    if (Name->Length < 2 * sizeof(WCHAR) || Name->Buffer[0] != u'\\' || Name->Buffer[1] != u'\\')
        return STATUS_SUCCESS;
    Name->Length -= sizeof(WCHAR);
    RtlMoveMemory(Name->Buffer, Name->Buffer + 1, Name->Length);
    if (Name->Length >= 2 * sizeof(WCHAR) && Name->Buffer[1] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

// The checks that need no lock, in the create's order; STATUS_SUCCESS lets it go on.
NTSTATUS CheckUnlocked(PVCB Vcb, PFS_CREATE_PARAMETERS Create, PIO_STACK_LOCATION Stack) {
    // The serving process may not open files on the volume it serves: it would wait on itself.
    if (ChannelIsThreadAttached(Vcb->Channel)) return STATUS_ACCESS_DENIED;
    if ((Create->CreateOptions & FILE_DIRECTORY_FILE) && (Create->CreateOptions & FILE_NON_DIRECTORY_FILE))
        return STATUS_INVALID_PARAMETER;
    if (Stack->Flags & SL_OPEN_PAGING_FILE) return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

[[noreturn]] VOID RaiseWriteProtected(PVCB Vcb, PIRP Irp) {
    FsSetVerifyOnRealDevice(Vcb);
    Irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;
    ExRaiseStatus(STATUS_MEDIA_WRITE_PROTECTED);
}

// The checks of the volume that the create holds, after its verify.
NTSTATUS CheckVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFS_CREATE_PARAMETERS Create) {
    HANDLE process = PsGetThreadProcessId(IrpContext->OriginatingThread);
    if ((Vcb->VcbState & VCB_STATE_FLAG_LOCKED) || !FsCheckProcessAccess(Vcb, process, *Create->DesiredAccess))
        return Vcb->VcbCondition == VcbGood ? STATUS_ACCESS_DENIED : STATUS_VOLUME_DISMOUNTED;
    if (Create->DeleteOnClose && (Vcb->VcbState & VCB_STATE_FLAG_WRITE_PROTECTED)) RaiseWriteProtected(Vcb, Create->Irp);
    if (Create->EaLength != 0 || Create->Irp->AssociatedIrp.SystemBuffer != NULL) return STATUS_EAS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

// An open by file id works on the file's name, in a buffer of the volume's longest path that
// the caller frees.
NTSTATUS NameOfFileId(PIRP_CONTEXT IrpContext, PVCB Vcb, PFS_CREATE_PARAMETERS Create, PUNICODE_STRING Name) {
    PFILE_OBJECT fileObject = Create->FileObject;
    if (!(Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0020)) return STATUS_NOT_SUPPORTED;  // no names by id
    if (!IsOpenDisposition(Create->Disposition)) return STATUS_ACCESS_DENIED;
    if (fileObject->FileName.Length != sizeof(ULONGLONG)) return STATUS_INVALID_PARAMETER;
    ULONGLONG fileId;
    RtlCopyMemory(&fileId, fileObject->FileName.Buffer, sizeof(fileId));
    USHORT capacity = Vcb->MaxPathLength < sizeof(WCHAR) ? (USHORT)sizeof(WCHAR) : Vcb->MaxPathLength;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, capacity, VEXO_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    Name->Buffer = buffer;
    Name->MaximumLength = capacity;
    if (fileId == FS_ROOT_FILE_ID) {
        buffer[0] = u'\\';
        Name->Length = sizeof(WCHAR);
        return STATUS_SUCCESS;
    }
    USHORT length = 0;
    NTSTATUS status = FsSendGetFileNameByIdRequest(IrpContext, Vcb, Create->OriginatorToken, fileId, buffer, &length);
    Name->Length = length;
    return status;
}

// The name without a trailing ":$DATA", the default stream being the file itself.
NTSTATUS StripDefaultStream(PUNICODE_STRING Name) {
    UNICODE_STRING suffix = RTL_CONSTANT_STRING(u":$DATA");
    if (Name->Length <= 10) return STATUS_SUCCESS;
    UNICODE_STRING tail = {suffix.Length, suffix.Length, (PWSTR)((PUCHAR)Name->Buffer + Name->Length - suffix.Length)};
    if (!RtlEqualUnicodeString(&tail, &suffix, TRUE)) return STATUS_SUCCESS;
    Name->Length -= suffix.Length;
    if (Name->Length == 0 || Name->Buffer[Name->Length / sizeof(WCHAR) - 1] != u':') return STATUS_SUCCESS;
    Name->Length -= sizeof(WCHAR);
    if (Name->Length == sizeof(WCHAR) && Name->Buffer[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

BOOLEAN HasColon(PCUNICODE_STRING Name) {
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (Name->Buffer[i] == u':') return TRUE;
    }
    return FALSE;
}

BOOLEAN IsVolumeOpen(PFILE_OBJECT RelatedFileObject) {
    if (RelatedFileObject == NULL) return TRUE;
    PVCB vcb;
    PFCB fcb;
    PCCB ccb;
    TYPE_OF_OPEN type = FsDecodeFileObject(RelatedFileObject, &vcb, &fcb, &ccb);
    return type == UserVolumeOpen || type == VolumeOpen;
}

FS_OPEN_RESULT OpenVolumeItself(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb) {
    if (Create->CreateOptions & FILE_DIRECTORY_FILE) return FsOpenResult(STATUS_NOT_A_DIRECTORY, 0);
    if (IoGetCurrentIrpStackLocation(Create->Irp)->Flags & SL_OPEN_TARGET_DIRECTORY)
        return FsOpenResult(STATUS_INVALID_PARAMETER, 0);
    return FsOpenVolume(IrpContext, Create, Vcb);
}

FS_OPEN_RESULT OpenRoot(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb) {
    if (Create->CreateOptions & FILE_NON_DIRECTORY_FILE) return FsOpenResult(STATUS_FILE_IS_A_DIRECTORY, 0);
    if (IoGetCurrentIrpStackLocation(Create->Irp)->Flags & SL_OPEN_TARGET_DIRECTORY)
        return FsOpenResult(STATUS_INVALID_PARAMETER, 0);
    if (Create->DeleteOnClose) return FsOpenResult(STATUS_CANNOT_DELETE, 0);
    return FsOpenRootDirectory(IrpContext, Create, Vcb);
}

BOOLEAN IsSingleBackslash(PCUNICODE_STRING Name) { return Name->Length == sizeof(WCHAR) && Name->Buffer[0] == u'\\'; }

// Where the name starts and how the walk ends: the root, the volume, or the walk from the
// root or from the related file.
FS_OPEN_RESULT OpenName(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PUNICODE_STRING Name,
                        BOOLEAN ById) {
    PFILE_OBJECT related = Create->FileObject->RelatedFileObject;
    if (FsRtlDoesNameContainWildCards(Name)) return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
    if (Name->Length == 0 && (ById || IsVolumeOpen(related))) return OpenVolumeItself(IrpContext, Create, Vcb);
    NTSTATUS status = StripDefaultStream(Name);
    if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
    if (!(Vcb->VcbState & VCB_STATE_FLAG_MOUNT_0002) && HasColon(Name))  // no named streams
        return FsOpenResult(STATUS_OBJECT_NAME_NOT_FOUND, 0);

    PFCB startFcb = Vcb->RootDcb;
    PLINK_OBJECT startLink = CONTAINING_RECORD(startFcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
    if (related == NULL || ById) {
        if (IsSingleBackslash(Name)) return OpenRoot(IrpContext, Create, Vcb);
    } else {
        PVCB relatedVcb;
        PCCB relatedCcb;
        TYPE_OF_OPEN type = FsDecodeFileObject(related, &relatedVcb, &startFcb, &relatedCcb);
        if (type != UserFileOpen && type != UserDirectoryOpen) return FsOpenResult(STATUS_OBJECT_PATH_NOT_FOUND, 0);
        if (Name->Length != 0 && Name->Buffer[0] == u'\\') return FsOpenResult(STATUS_OBJECT_NAME_INVALID, 0);
        Create->FileObject->Vpb = related->Vpb;
        startLink = relatedCcb->Link;
    }
    FsVerifyFcb(IrpContext, startFcb, startLink);
    return FsOpenByName(IrpContext, Create, Vcb, startFcb, startLink, Name);
}

// Steps that come after a successful open whatever it opened.
VOID FinishOpen(PFS_CREATE_PARAMETERS Create, FS_OPEN_RESULT Result) {
    if (!NT_SUCCESS(FsOpenStatus(Result))) return;
    if (*Create->DesiredAccess & FILE_EXECUTE) Create->FileObject->Flags |= FO_FILE_FAST_IO_READ;
}

// The part of the create that holds the volume.
FS_OPEN_RESULT CreateHoldingVolume(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb,
                                   PUNICODE_STRING Name) {
    FsVerifyVcb(IrpContext, Vcb);
    // Files waiting to be closed would still hold their sharing and delete state.
    FsFspClose(Vcb);
    NTSTATUS status = CheckVolume(IrpContext, Vcb, Create);
    if (!NT_SUCCESS(status)) return FsOpenResult(status, 0);
    if (!(Create->CreateOptions & FILE_OPEN_BY_FILE_ID)) return OpenName(IrpContext, Create, Vcb, Name, FALSE);

    UNICODE_STRING idName = {};
    FS_OPEN_RESULT result;
    try {
        status = NameOfFileId(IrpContext, Vcb, Create, &idName);
        result = NT_SUCCESS(status) ? OpenName(IrpContext, Create, Vcb, &idName, TRUE) : FsOpenResult(status, 0);
    } catch (const NT_RAISED_STATUS&) {
        if (idName.Buffer != NULL) ExFreePoolWithTag(idName.Buffer, VEXO_POOL_TAG);
        throw;
    }
    if (idName.Buffer != NULL) ExFreePoolWithTag(idName.Buffer, VEXO_POOL_TAG);
    return result;
}

// A create that ends in failure, not posted to run again (a verify is a warning, not an error).
BOOLEAN FailsTheCreate(NTSTATUS Status) { return NT_ERROR(Status) && Status != STATUS_CANT_WAIT; }

// The I/O manager gives the create's VPB reference back only after this answer, so on a
// volume that is no longer good it may be all that keeps the idle volume: the check counts
// it. The global resource comes before the volume's; the reference keeps the volume between.
VOID FreeIfIdleAfterFailure(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject) {
    ULONG own = FileObject->Vpb == Vcb->Vpb ? 1 : 0;
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    ExAcquireResourceExclusiveLite(&Vcb->Resource, TRUE);
    if (!FsCheckForDismountCounting(IrpContext, Vcb, FALSE, own)) ExReleaseResourceLite(&Vcb->Resource);
    ExReleaseResourceLite(&FsData.Resource);
}

}  // namespace

NTSTATUS FsCommonCreate(PIRP_CONTEXT IrpContext) {
    PIRP irp = IrpContext->OriginatingIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVCB vcb = (PVCB)stack->DeviceObject->DeviceExtension;
    // A device of the driver's that carries no volume has nothing to open.
    if (NodeType(vcb) != VEXO_NTC_VCB) return FsCompleteRequest(IrpContext, irp, STATUS_INVALID_DEVICE_REQUEST);
    PFILE_OBJECT fileObject = stack->FileObject;
    // The file object's own name is worked on in place, as the I/O manager handed it over.
    UNICODE_STRING name = fileObject->FileName;
    NTSTATUS status = CleanLeadingBackslashes(&name);
    fileObject->FileName.Length = name.Length;
    if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, irp, status);
    if (fileObject->RelatedFileObject != NULL) fileObject->Vpb = fileObject->RelatedFileObject->Vpb;

    FS_CREATE_PARAMETERS create = TakeParameters(irp, stack);
    status = CheckUnlocked(vcb, &create, stack);
    if (!NT_SUCCESS(status)) return FsCompleteRequest(IrpContext, irp, status);
    if (!(IrpContext->Flags & IRP_CONTEXT_FLAG_WAIT)) return FsPostRequest(IrpContext, irp);

    FsAcquireExclusiveVcb(IrpContext, vcb, TRUE);
    if (vcb->VcbState & VCB_STATE_FLAG_CREATE_IN_PROGRESS) FsBugCheck(vcb, vcb->VcbState, 0);
    FS_OPEN_RESULT result;
    try {
        result = CreateHoldingVolume(IrpContext, &create, vcb, &name);
    } catch (const NT_RAISED_STATUS& raised) {
        BOOLEAN stale = vcb->VcbCondition != VcbGood;
        ExReleaseResourceLite(&vcb->Resource);
        if (stale && FailsTheCreate(raised.Status)) FreeIfIdleAfterFailure(IrpContext, vcb, fileObject);
        throw;
    }
    BOOLEAN stale = vcb->VcbCondition != VcbGood;
    ExReleaseResourceLite(&vcb->Resource);
    status = FsOpenStatus(result);
    if (stale && FailsTheCreate(status)) FreeIfIdleAfterFailure(IrpContext, vcb, fileObject);
    // The oplock package holds the request and hands it back when the break is done.
    if (status == STATUS_PENDING && create.OplockTookIrp) return STATUS_PENDING;
    if (status == STATUS_PENDING) return FsPostRequest(IrpContext, irp);
    FinishOpen(&create, result);
    irp->IoStatus.Information = FsOpenInformation(result);
    return FsCompleteRequest(IrpContext, irp, status);
}

NTSTATUS FsdCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (FsIsControlDevice(DeviceObject)) return FsCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED, IO_DISK_INCREMENT);
    return FsRunRequest(Irp, TRUE, FsCommonCreate);
}
