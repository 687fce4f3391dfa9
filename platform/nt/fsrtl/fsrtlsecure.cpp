// The security of what the machine's own file systems make for a server (mailslots, pipes):
// the descriptor the server gives it, or else the one a token's default DACL gives what its
// holder makes (the creator, LocalSystem and the Administrators, with full access); and the
// check of a client's open from user mode against it, so that a program of another user cannot
// write into an object it was not let into.
#include "ntos.h"

namespace {

PACCESS_STATE FsRtlpAccessState(PIRP Irp) {
    PIO_SECURITY_CONTEXT context = IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.SecurityContext;
    return context ? context->AccessState : NULL;
}

NTSTATUS FsRtlpCopyDescriptor(PSECURITY_DESCRIPTOR Given, ULONG Tag, PSECURITY_DESCRIPTOR* Copy) {
    if (!RtlValidSecurityDescriptor(Given)) return STATUS_INVALID_SECURITY_DESCR;
    ULONG length = RtlLengthSecurityDescriptor(Given);
    *Copy = ExAllocatePoolWithTag(PagedPool, length, Tag);
    if (!*Copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(*Copy, Given, length);
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlpDefaultDescriptor(PACCESS_STATE State, ULONG Tag, PSECURITY_DESCRIPTOR* Copy) {
    PTOKEN_USER user = NULL;
    NTSTATUS status = SeQueryInformationToken(SeQuerySubjectContextToken(&State->SubjectSecurityContext), TokenUser,
                                              (PVOID*)&user);
    if (!NT_SUCCESS(status)) return status;
    UCHAR aclBuffer[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    auto acl = (PACL)aclBuffer;
    RtlCreateAcl(acl, sizeof(aclBuffer), ACL_REVISION);
    for (PSID sid : {(PSID)user->User.Sid, SeLocalSystemSid, SeAliasAdminsSid}) {
        RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
    }
    SECURITY_DESCRIPTOR absolute;
    RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    RtlSetOwnerSecurityDescriptor(&absolute, user->User.Sid, FALSE);
    RtlSetDaclSecurityDescriptor(&absolute, TRUE, acl, FALSE);
    ULONG length = 0;
    RtlAbsoluteToSelfRelativeSD(&absolute, NULL, &length);
    *Copy = ExAllocatePoolWithTag(PagedPool, length, Tag);
    status = *Copy ? RtlAbsoluteToSelfRelativeSD(&absolute, *Copy, &length) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status) && *Copy) ExFreePoolWithTag(*Copy, Tag);
    ExFreePool(user);
    return status;
}

}  // namespace

NTSTATUS FsRtlpAssignCreatorSecurity(PIRP Irp, ULONG Tag, PSECURITY_DESCRIPTOR* Descriptor) {
    *Descriptor = NULL;
    PACCESS_STATE state = FsRtlpAccessState(Irp);
    if (!state) return STATUS_ACCESS_DENIED;
    if (state->SecurityDescriptor) return FsRtlpCopyDescriptor(state->SecurityDescriptor, Tag, Descriptor);
    return FsRtlpDefaultDescriptor(state, Tag, Descriptor);
}

NTSTATUS FsRtlpCheckClientAccess(PIRP Irp, PSECURITY_DESCRIPTOR Descriptor) {
    BOOLEAN forced = (IoGetCurrentIrpStackLocation(Irp)->Flags & SL_FORCE_ACCESS_CHECK) != 0;
    if (Irp->RequestorMode == KernelMode && !forced) return STATUS_SUCCESS;
    PACCESS_STATE state = FsRtlpAccessState(Irp);
    if (!state) return STATUS_ACCESS_DENIED;
    ACCESS_MASK granted = 0;
    NTSTATUS status;
    SeAccessCheck(Descriptor, &state->SubjectSecurityContext, FALSE, state->RemainingDesiredAccess,
                  state->PreviouslyGrantedAccess, NULL, IoGetFileObjectGenericMapping(), UserMode, &granted, &status);
    if (!NT_SUCCESS(status)) return status;
    state->PreviouslyGrantedAccess |= granted;
    state->RemainingDesiredAccess = 0;
    return STATUS_SUCCESS;
}
