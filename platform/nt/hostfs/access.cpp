// Access checks of creates on C:, as a Windows disk file system makes them: the requestor's
// subject (captured by the I/O manager in the create's access state) against the file's
// stored descriptor, and for what a directory governs (adding to it, deleting from it,
// reading its entries' attributes) against the parent's. Kernel-mode requestors are not
// checked unless they force it; what privileges granted before (backup and restore intent)
// counts as granted.
#include "hostfsp.h"

namespace {

PACCESS_STATE HostFsAccessState(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.SecurityContext->AccessState;
}

// SeAccessCheck of the stored descriptor: the rights granted, or the refusal.
NTSTATUS HostFsGranted(HOSTFS_VCB* Vcb, PACCESS_STATE State, ino_t Inode, ACCESS_MASK Desired,
                       ACCESS_MASK Previously, ACCESS_MASK* Granted) {
    std::vector<UCHAR> descriptor = HostFsDescriptorOf(Vcb, Inode);
    NTSTATUS status;
    *Granted = 0;
    SeAccessCheck(descriptor.data(), &State->SubjectSecurityContext, FALSE, Desired, Previously, NULL,
                  IoGetFileObjectGenericMapping(), UserMode, Granted, &status);
    return status;
}

// The handle gets what was granted; nothing is left for anyone else to check.
VOID HostFsGrant(PACCESS_STATE State, ACCESS_MASK Granted, ACCESS_MASK* Access) {
    State->PreviouslyGrantedAccess |= Granted;
    State->RemainingDesiredAccess = 0;
    *Access = State->PreviouslyGrantedAccess;
}

}  // namespace

BOOLEAN HostFsChecksAccess(PIRP Irp) {
    if (Irp->RequestorMode == UserMode) return HostFsAccessState(Irp) != NULL;
    return (IoGetCurrentIrpStackLocation(Irp)->Flags & SL_FORCE_ACCESS_CHECK) && HostFsAccessState(Irp);
}

NTSTATUS HostFsCheckOpenAccess(HOSTFS_VCB* Vcb, PIRP Irp, ino_t File, ino_t Parent, ACCESS_MASK Implied,
                               ACCESS_MASK* Access) {
    if (!HostFsChecksAccess(Irp)) return STATUS_SUCCESS;
    PACCESS_STATE state = HostFsAccessState(Irp);
    ACCESS_MASK desired = state->RemainingDesiredAccess | (*Access & ~state->PreviouslyGrantedAccess);
    ACCESS_MASK lent = 0, parent;
    if (Parent && NT_SUCCESS(HostFsGranted(Vcb, state, Parent, MAXIMUM_ALLOWED, 0, &parent))) {
        if (parent & FILE_DELETE_CHILD) lent |= DELETE;
        if (parent & FILE_LIST_DIRECTORY) lent |= FILE_READ_ATTRIBUTES;
    }
    if (!(desired & MAXIMUM_ALLOWED)) lent &= desired | Implied;
    ACCESS_MASK granted, implied;
    NTSTATUS status = HostFsGranted(Vcb, state, File, desired, state->PreviouslyGrantedAccess | lent, &granted);
    if (NT_SUCCESS(status) && Implied)
        status = HostFsGranted(Vcb, state, File, Implied, state->PreviouslyGrantedAccess | lent, &implied);
    if (!NT_SUCCESS(status)) return status;
    HostFsGrant(state, granted, Access);
    return STATUS_SUCCESS;
}

NTSTATUS HostFsCheckCreateAccess(HOSTFS_VCB* Vcb, PIRP Irp, ino_t Parent, BOOLEAN Directory, ACCESS_MASK* Access) {
    if (!HostFsChecksAccess(Irp)) return STATUS_SUCCESS;
    PACCESS_STATE state = HostFsAccessState(Irp);
    ACCESS_MASK added;
    if (!(state->Flags & TOKEN_HAS_RESTORE_PRIVILEGE)) {
        NTSTATUS status =
            HostFsGranted(Vcb, state, Parent, Directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE, 0, &added);
        if (!NT_SUCCESS(status)) return status;
    }
    // The creator gets what it asked for of the file it makes.
    ACCESS_MASK desired = state->RemainingDesiredAccess | *Access;
    HostFsGrant(state, (desired & MAXIMUM_ALLOWED) ? FILE_ALL_ACCESS : desired, Access);
    return STATUS_SUCCESS;
}
