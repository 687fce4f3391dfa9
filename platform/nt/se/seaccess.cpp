// Access checks: the DACL walk in ACE order, generic rights mapped first, and the privilege
// check of the current subject.
#include "sep.h"

namespace {

// Adds the object's specific rights for each generic bit and then drops the generic bits, so masks
// from callers and from ACEs can be compared bit by bit.
ACCESS_MASK SepMapGeneric(ACCESS_MASK Mask, PGENERIC_MAPPING Mapping) {
    if (Mask & GENERIC_READ) Mask |= Mapping->GenericRead;
    if (Mask & GENERIC_WRITE) Mask |= Mapping->GenericWrite;
    if (Mask & GENERIC_EXECUTE) Mask |= Mapping->GenericExecute;
    if (Mask & GENERIC_ALL) Mask |= Mapping->GenericAll;
    return Mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Rights the DACL grants the token: with MaximumAllowed every right some ACE allows before
// an ACE denies it; otherwise the walk stops once the desired rights are decided.
ACCESS_MASK SepWalkDacl(PACL Dacl, SEP_TOKEN* Token, ACCESS_MASK Desired, BOOLEAN MaximumAllowed,
                        PGENERIC_MAPPING Mapping, ACCESS_MASK Granted) {
    // The first ACE to decide a right wins: an allow skips bits already denied and a deny skips
    // bits already granted. If read is allowed and a later ACE denies read and write, read stays
    // granted and only write is denied.
    ACCESS_MASK denied = 0;
    for (ULONG i = 0; i < Dacl->AceCount; i++) {
        PACCESS_ALLOWED_ACE ace;
        RtlGetAce(Dacl, i, (PVOID*)&ace);
        UCHAR type = ace->Header.AceType;
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) continue;
        // Deny ACEs also match the groups a token holds for denial only; such groups must never
        // help to grant a right.
        if (!SepTokenHasSid(Token, &ace->SidStart, type == ACCESS_DENIED_ACE_TYPE)) continue;
        ACCESS_MASK mask = SepMapGeneric(ace->Mask, Mapping);
        if (type == ACCESS_ALLOWED_ACE_TYPE) {
            Granted |= mask & ~denied;
        } else {
            denied |= mask & ~Granted;
        }
        // Only a full grant ends the walk early. A denied desired right can no longer be granted,
        // so the walk runs to the end and the caller finds the bit missing.
        if (!MaximumAllowed && (Granted & Desired) == Desired) break;
    }
    return Granted;
}

}  // namespace

BOOLEAN SeAccessCheck(PSECURITY_DESCRIPTOR SecurityDescriptor, PSECURITY_SUBJECT_CONTEXT SubjectSecurityContext,
                      BOOLEAN SubjectContextLocked, ACCESS_MASK DesiredAccess, ACCESS_MASK PreviouslyGrantedAccess,
                      PPRIVILEGE_SET* Privileges, PGENERIC_MAPPING GenericMapping, KPROCESSOR_MODE AccessMode,
                      PACCESS_MASK GrantedAccess, PNTSTATUS AccessStatus) {
    if (Privileges) *Privileges = NULL;
    BOOLEAN maximumAllowed = (DesiredAccess & MAXIMUM_ALLOWED) != 0;
    // MAXIMUM_ALLOWED is a request, not a right, so it is taken out before the mapping; left in,
    // no ACE would satisfy it.
    ACCESS_MASK desired = SepMapGeneric(DesiredAccess & ~MAXIMUM_ALLOWED, GenericMapping);
    ACCESS_MASK all = SepMapGeneric(GENERIC_ALL, GenericMapping) | STANDARD_RIGHTS_ALL;
    PACL dacl = NULL;
    // Kernel callers, objects without a descriptor and descriptors with an absent or NULL DACL are
    // not restricted. A DACL with no ACEs is different: it goes through the walk and grants
    // nothing. The order matters, as SepDacl reads the descriptor.
    BOOLEAN everything = AccessMode == KernelMode || !SecurityDescriptor || !SepDacl(SecurityDescriptor, &dacl) || !dacl;
    if (everything) {
        *GrantedAccess = PreviouslyGrantedAccess | (maximumAllowed ? all | desired : desired);
        *AccessStatus = STATUS_SUCCESS;
        return TRUE;
    }
    SEP_TOKEN* token = (SEP_TOKEN*)SeQuerySubjectContextToken(SubjectSecurityContext);
    ACCESS_MASK granted = PreviouslyGrantedAccess;
    PSID owner = SepOwner(SecurityDescriptor);
    // The owner can always read the descriptor and change its DACL. These rights are added before
    // the walk, so no deny ACE can take them away.
    if (owner && SepTokenHasSid(token, owner, FALSE)) granted |= READ_CONTROL | WRITE_DAC;
    granted = SepWalkDacl(dacl, token, desired, maximumAllowed, GenericMapping, granted);
    // A request for the maximum alone leaves desired at 0, which any result satisfies, so it must
    // also have gained at least one right. Without MAXIMUM_ALLOWED the caller receives what it
    // asked for plus its earlier rights, not extras the ACEs happened to allow.
    BOOLEAN allowed = (granted & desired) == desired && (!maximumAllowed || granted != 0);
    *GrantedAccess = allowed ? (maximumAllowed ? granted : desired | PreviouslyGrantedAccess) : 0;
    *AccessStatus = allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    return allowed;
}

BOOLEAN SePrivilegeCheck(PPRIVILEGE_SET RequiredPrivileges, PSECURITY_SUBJECT_CONTEXT SubjectSecurityContext,
                         KPROCESSOR_MODE AccessMode) {
    if (AccessMode == KernelMode) return TRUE;
    SEP_TOKEN* token = (SEP_TOKEN*)SeQuerySubjectContextToken(SubjectSecurityContext);
    ULONG held = 0;
    for (ULONG i = 0; i < RequiredPrivileges->PrivilegeCount; i++) {
        LUID_AND_ATTRIBUTES& privilege = RequiredPrivileges->Privilege[i];
        if (!SepTokenHoldsPrivilege(token, privilege.Luid)) continue;
        // The mark goes into the caller's own set, showing which privileges were found held.
        privilege.Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
        held++;
    }
    // With this flag every listed privilege must be held, otherwise one is enough. An empty list
    // passes the first test (0 == 0) and fails the second.
    if (RequiredPrivileges->Control & PRIVILEGE_SET_ALL_NECESSARY) return held == RequiredPrivileges->PrivilegeCount;
    return held != 0;
}

BOOLEAN SepTokenHoldsPrivilege(SEP_TOKEN* Token, LUID Privilege) {
    // The attributes of a privilege can change while the token is in use, so the enabled bit is
    // read under the lock.
    std::lock_guard<std::mutex> guard(Token->PrivilegeLock);
    for (const LUID_AND_ATTRIBUTES& held : Token->Privileges) {
        if (held.Luid.LowPart == Privilege.LowPart && held.Luid.HighPart == Privilege.HighPart &&
            (held.Attributes & SE_PRIVILEGE_ENABLED)) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode) {
    if (PreviousMode == KernelMode) return TRUE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    // The token pointer is used only between capture and release of the subject context.
    BOOLEAN held = SepTokenHoldsPrivilege((SEP_TOKEN*)SeQuerySubjectContextToken(&subject), PrivilegeValue);
    SeReleaseSubjectContext(&subject);
    return held;
}
