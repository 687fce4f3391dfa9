// A mailslot's security: the descriptor its server gives it, or else the one a token's default
// DACL gives what its holder makes (the creator, LocalSystem and the Administrators, with full
// access); and the check of a client's open from user mode against it, so that a program of
// another user cannot write into a mailslot it was not let into.
#include "msfsp.h"

namespace {

PACCESS_STATE MsfsAccessState(PIRP Irp) {
    PIO_SECURITY_CONTEXT context = IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.SecurityContext;
    return context ? context->AccessState : NULL;
}

NTSTATUS MsfsCopyDescriptor(PSECURITY_DESCRIPTOR Given, PSECURITY_DESCRIPTOR* Copy) {
    if (!RtlValidSecurityDescriptor(Given)) return STATUS_INVALID_SECURITY_DESCR;
    ULONG length = RtlLengthSecurityDescriptor(Given);
    *Copy = ExAllocatePoolWithTag(PagedPool, length, MSFS_TAG);
    if (!*Copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(*Copy, Given, length);
    return STATUS_SUCCESS;
}

NTSTATUS MsfsDefaultDescriptor(PACCESS_STATE State, PSECURITY_DESCRIPTOR* Copy) {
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
    *Copy = ExAllocatePoolWithTag(PagedPool, length, MSFS_TAG);
    status = *Copy ? RtlAbsoluteToSelfRelativeSD(&absolute, *Copy, &length) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status) && *Copy) ExFreePoolWithTag(*Copy, MSFS_TAG);
    ExFreePool(user);
    return status;
}

}  // namespace

NTSTATUS MsfsAssignSecurity(PIRP Irp, PSECURITY_DESCRIPTOR* Descriptor) {
    *Descriptor = NULL;
    PACCESS_STATE state = MsfsAccessState(Irp);
    if (!state) return STATUS_ACCESS_DENIED;
    if (state->SecurityDescriptor) return MsfsCopyDescriptor(state->SecurityDescriptor, Descriptor);
    return MsfsDefaultDescriptor(state, Descriptor);
}

NTSTATUS MsfsCheckClientAccess(PIRP Irp, MSFS_MAILSLOT* Mailslot) {
    BOOLEAN forced = (IoGetCurrentIrpStackLocation(Irp)->Flags & SL_FORCE_ACCESS_CHECK) != 0;
    if (Irp->RequestorMode == KernelMode && !forced) return STATUS_SUCCESS;
    PACCESS_STATE state = MsfsAccessState(Irp);
    if (!state) return STATUS_ACCESS_DENIED;
    ACCESS_MASK granted = 0;
    NTSTATUS status;
    SeAccessCheck(Mailslot->Security, &state->SubjectSecurityContext, FALSE, state->RemainingDesiredAccess,
                  state->PreviouslyGrantedAccess, NULL, IoGetFileObjectGenericMapping(), UserMode, &granted, &status);
    if (!NT_SUCCESS(status)) return status;
    state->PreviouslyGrantedAccess |= granted;
    state->RemainingDesiredAccess = 0;
    return STATUS_SUCCESS;
}
