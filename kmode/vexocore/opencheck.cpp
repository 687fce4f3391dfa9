// What every open and create routine checks and counts: the access a file's attributes
// allow, sharing, the privilege that system security needs, who may lock and manage a
// volume, and the counts, share access and handle record that an open raises and its undo
// takes back.
#include "createp.h"

namespace {

constexpr ACCESS_MASK MaximumAllowedGrant = 0x001A00A9;  // FILE_ALL_ACCESS less every write and delete right
constexpr ACCESS_MASK ServedAccess = FILE_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;
// DELETE and FILE_WRITE_ATTRIBUTES are not in this mask, so a read-only file can still be opened
// to be renamed or to have its read-only attribute cleared.
constexpr ACCESS_MASK ReadOnlyRefused = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD;

BOOLEAN IsVistaOrLater() { return FsMajorVersion >= 6; }

// UserMode is passed whatever the caller's own mode, because SePrivilegeCheck answers TRUE for
// KernelMode without looking at the token.
BOOLEAN HasPrivilege(PFS_CREATE_PARAMETERS Create, ULONG Privilege) {
    PRIVILEGE_SET privileges = {1, PRIVILEGE_SET_ALL_NECESSARY, {{{Privilege, 0}, 0}}};
    return SePrivilegeCheck(&privileges, &Create->AccessState->SubjectSecurityContext, UserMode);
}

// Both flags are set in the file object by the Io share access routines, so one of those has to
// run before the counts are raised. They must then stay unchanged until the counts are lowered, or
// ReadOnlyCount drifts.
BOOLEAN IsReadOnlyOpen(PFILE_OBJECT FileObject) { return !FileObject->WriteAccess && !FileObject->DeleteAccess; }

typedef ULONG (*MM_WRITABLE_REFERENCES)(PSECTION_OBJECT_POINTERS);

}  // namespace

BOOLEAN FsCheckFileAccess(PIRP_CONTEXT IrpContext, TYPE_OF_OPEN Type, ULONG Attributes, PACCESS_MASK DesiredAccess) {
    if (Type == UserDirectoryOpen) Attributes &= ~FILE_ATTRIBUTE_READONLY;
    // The grant is written back through the pointer, so later sharing checks see real rights. Only
    // MAXIMUM_ALLOWED alone is replaced; combined with another right it fails the equality and is
    // refused by the next test as a bit outside ServedAccess.
    if (*DesiredAccess == MAXIMUM_ALLOWED) *DesiredAccess = MaximumAllowedGrant;
    if (*DesiredAccess & ~ServedAccess) return FALSE;
    return !((Attributes & FILE_ATTRIBUTE_READONLY) && (*DesiredAccess & ReadOnlyRefused));
}

NTSTATUS FsCheckShareAccess(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, ACCESS_MASK DesiredAccess,
                            ULONG ShareAccess) {
    // A writable user mapping is a writer that no handle shows.
    MM_WRITABLE_REFERENCES writable = (MM_WRITABLE_REFERENCES)FsOptionalRoutines[OptMmDoesFileHaveUserWritableReferences];
    // The test matters only to a caller that refuses to share writing. The routine is looked up at
    // run time, so a NULL pointer skips the test and leaves the decision to the handle counts.
    if (IsVistaOrLater() && NodeType(Fcb) == VEXO_NTC_FCB && !(ShareAccess & FILE_SHARE_WRITE) && writable != NULL &&
        writable(&Fcb->SectionObjectPointers) != 0)
        return STATUS_SHARING_VIOLATION;
    // FALSE means the open is checked but not yet counted. The caller adds it with
    // IoUpdateShareAccess once the later checks pass, under the same exclusive hold on the record.
    return IoCheckShareAccess(DesiredAccess, ShareAccess, FileObject, &Fcb->ShareAccess, FALSE);
}

// A granted right moves from the remaining to the previously granted access. A second call for the
// same create therefore finds the bit gone and succeeds at once, which OpenOrOverwrite relies on
// when it asks again.
NTSTATUS FsCheckSystemSecurityPrivilege(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create) {
    PACCESS_STATE state = Create->AccessState;
    if (!(state->RemainingDesiredAccess & ACCESS_SYSTEM_SECURITY)) return STATUS_SUCCESS;
    if (!HasPrivilege(Create, SE_SECURITY_PRIVILEGE)) return STATUS_ACCESS_DENIED;
    state->RemainingDesiredAccess &= ~ACCESS_SYSTEM_SECURITY;
    state->PreviouslyGrantedAccess |= ACCESS_SYSTEM_SECURITY;
    return STATUS_SUCCESS;
}

BOOLEAN FsMayManageVolume(PVCB Vcb, PFS_CREATE_PARAMETERS Create) {
    if (Create->CheckMode == KernelMode) return TRUE;
    // The token is borrowed from the subject context without a reference, so there is nothing to
    // release on any of the returns below.
    PACCESS_TOKEN token = SeQuerySubjectContextToken(&Create->AccessState->SubjectSecurityContext);
    if (token == NULL) return FALSE;
    if (SeTokenIsAdmin(token)) return TRUE;
    PTOKEN_USER user = NULL;
    if (!NT_SUCCESS(SeQueryInformationToken(token, TokenUser, (PVOID*)&user))) return FALSE;
    BOOLEAN may = RtlEqualSid(user->User.Sid, SeLocalSystemSid) ||
                  (Vcb->StorageOwnerSid != NULL && RtlEqualSid(user->User.Sid, Vcb->StorageOwnerSid));
    // SeQueryInformationToken allocates the TOKEN_USER buffer and leaves it to the caller, so both
    // SID comparisons finish before it is freed.
    ExFreePool(user);
    return may;
}

// The only failure returned is the lack of memory for the SID. A token that is missing or can't be
// queried leaves StorageOwnerSid as it was, and FsMayManageVolume skips the owner comparison when
// that is NULL.
NTSTATUS FsCaptureStorageOwner(PVCB Vcb, HANDLE ProcessId) {
    PEPROCESS process;
    // A mounting process that is gone leaves the volume to LocalSystem and the Administrators.
    if (!NT_SUCCESS(PsLookupProcessByProcessId(ProcessId, &process))) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PACCESS_TOKEN token = PsReferencePrimaryToken(process);
    PTOKEN_USER user = NULL;
    if (token != NULL && NT_SUCCESS(SeQueryInformationToken(token, TokenUser, (PVOID*)&user))) {
        ULONG length = RtlLengthSid(user->User.Sid);
        // The SID lies inside the buffer freed below, so the volume needs a copy of its own.
        Vcb->StorageOwnerSid = ExAllocatePoolWithTag(PagedPool, length, VEXO_POOL_TAG);
        if (Vcb->StorageOwnerSid != NULL) {
            RtlCopySid(length, Vcb->StorageOwnerSid, user->User.Sid);
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        ExFreePool(user);
    }
    if (token != NULL) PsDereferencePrimaryToken(token);
    ObDereferenceObject(process);
    return status;
}

// Call this after the share access is set, since ReadOnlyCount depends on the access flags in the
// file object. FsLowerOpenCounts takes back the same counts and must see the same file object
// flags.
VOID FsRaiseOpenCounts(PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject) {
    PVCB vcb = Fcb->Vcb;
    Link->HandleCount++;
    Link->OpenCount++;
    Fcb->HandleCount++;
    FsAddRecordOpen(Fcb);
    vcb->OpenFileCount++;
    if (IsReadOnlyOpen(FileObject)) vcb->ReadOnlyCount++;
    // PurgeForNonCachedOpen compares this count with HandleCount. With 3 handles of which 3 are
    // non-cached the cache may be purged; with 2 of 3 a cached handle still depends on it.
    if (NodeType(Fcb) == VEXO_NTC_FCB && (FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING)) Fcb->NonCachedHandleCount++;
}

VOID FsLowerOpenCounts(PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject) {
    PVCB vcb = Fcb->Vcb;
    Link->HandleCount--;
    Link->OpenCount--;
    Fcb->HandleCount--;
    FsRemoveRecordOpen(Fcb);
    vcb->OpenFileCount--;
    if (IsReadOnlyOpen(FileObject)) vcb->ReadOnlyCount--;
    if (NodeType(Fcb) == VEXO_NTC_FCB && (FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING)) Fcb->NonCachedHandleCount--;
}

PCCB FsOpenHandleRecord(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link, PFILE_OBJECT FileObject,
                        TYPE_OF_OPEN Type) {
    // The record is made before it is linked or named by the file object. If this raises, the
    // caller's pointer stays NULL and its undo knows there is no handle record to drop.
    PCCB ccb = FsCreateCcb(IrpContext, Link, FileObject);
    InsertTailList(&Fcb->CcbList, &ccb->CcbLinks);
    FsSetFileObject(FileObject, Type, Fcb, ccb);
    return ccb;
}

// The record leaves the list before it is freed, and the file object stops naming both it and the
// section pointers. Counts and share access are not touched here; the caller takes those back.
VOID FsDropHandleRecord(PIRP_CONTEXT IrpContext, PCCB Ccb, PFILE_OBJECT FileObject) {
    RemoveEntryList(&Ccb->CcbLinks);
    FsSetFileObject(FileObject, UnopenedFileObject, NULL, NULL);
    FileObject->SectionObjectPointer = NULL;
    FsDeleteCcb(IrpContext, Ccb);
}

// The first open sets the share record afresh, so whatever it held before doesn't matter. A later
// open is checked and counted in one call, and a sharing violation leaves the counts as they were.
NTSTATUS FsTakeShareAccess(PFCB Fcb, PFILE_OBJECT FileObject, ACCESS_MASK DesiredAccess, ULONG ShareAccess) {
    if (Fcb->OpenCount == 0) {
        IoSetShareAccess(DesiredAccess, ShareAccess, FileObject, &Fcb->ShareAccess);
        return STATUS_SUCCESS;
    }
    return IoCheckShareAccess(DesiredAccess, ShareAccess, FileObject, &Fcb->ShareAccess, TRUE);
}

NTSTATUS FsAnnounceOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB Fcb, PCCB Ccb,
                        ULONG CreateOptions, ULONG Disposition, ULONG FileAttributes, const ULONGLONG* AllocationSize,
                        PSECURITY_DESCRIPTOR SecurityDescriptor) {
    // A backing file is opened on first use and its handle kept in the record, so later opens skip
    // that step. If it can't be opened, the serving process is not told. Without
    // BACKING_ROUTING_CREATE the open ends here successfully.
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        if (Fcb->BackingFileHandle == NULL) {
            NTSTATUS status = BackingFileOpen(Fcb, Disposition, Create->DeleteOnClose, &Create->AllocationSize,
                                              FileAttributes);
            if (!NT_SUCCESS(status)) return status;
        }
        if (!(Fcb->BackingRoutingFlags & BACKING_ROUTING_CREATE)) return STATUS_SUCCESS;
    }
    return FsSendCreateRequest(IrpContext, Vcb, Fcb, Ccb, CreateOptions, Create->DesiredAccess, Disposition,
                               Create->ShareAccess, FileAttributes, AllocationSize, Create->OriginatorToken,
                               SecurityDescriptor);
}

// The status goes into the IRP as well as into the exception. Callers use this to turn a returned
// failure into a raise, so that a single catch block undoes the work.
[[noreturn]] VOID FsRaiseOpenFailure(PFS_CREATE_PARAMETERS Create, NTSTATUS Status) {
    Create->Irp->IoStatus.Status = Status;
    ExRaiseStatus(Status);
}

// The change is reported from the record itself, so the report goes out before the links are
// purged.
VOID FsForgetRemovedRecord(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb) {
    FsReportChange(Vcb, Fcb, NULL, FILE_NOTIFY_VALID_MASK, FILE_ACTION_REMOVED);
    FsPurgeLinks(IrpContext, Fcb, NULL);
}
