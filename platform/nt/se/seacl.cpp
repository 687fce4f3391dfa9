// ACLs: a header followed by ACEs, each an ACE_HEADER, an access mask and a SID.
#include "sep.h"

namespace {

// Appends one ACE behind the existing ones. All checks come before the first write, so a failure
// leaves the ACL unchanged.
NTSTATUS SepAddAce(PACL Acl, ULONG AceRevision, UCHAR AceType, ACCESS_MASK AccessMask, PSID Sid) {
    if (!RtlValidSid(Sid)) return STATUS_INVALID_SID;
    if (Acl->AclRevision > ACL_REVISION || AceRevision > ACL_REVISION) return STATUS_REVISION_MISMATCH;
    PUCHAR end = (PUCHAR)(Acl + 1);
    // No index of ACEs exists, so the end is found by adding up their sizes; the ACL must already
    // be well formed.
    for (ULONG i = 0; i < Acl->AceCount; i++) end += ((PACE_HEADER)end)->AceSize;
    ULONG sidLength = RtlLengthSid(Sid);
    // SidStart is the first ULONG of the SID itself, so the size counts from its offset: 8 bytes
    // plus 12 for a SID with one subauthority make 20, and with the 8-byte header an ACL of 28
    // bytes holds exactly one.
    ULONG aceSize = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    if (end + aceSize > (PUCHAR)Acl + Acl->AclSize) return STATUS_BUFFER_TOO_SMALL;
    PACCESS_ALLOWED_ACE ace = (PACCESS_ALLOWED_ACE)end;
    ace->Header.AceType = AceType;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = (USHORT)aceSize;
    ace->Mask = AccessMask;
    RtlCopyMemory(&ace->SidStart, Sid, sidLength);
    Acl->AceCount++;
    return STATUS_SUCCESS;
}

BOOLEAN SepAccessAceWellFormed(PACCESS_ALLOWED_ACE Ace) {
    ULONG room = Ace->Header.AceSize;
    ULONG sidStart = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart);
    // The fixed part of the SID, which holds its subauthority count, must lie inside the ACE
    // before RtlValidSid and RtlLengthSid read it.
    if (room < sidStart + FIELD_OFFSET(SID, SubAuthority)) return FALSE;
    return RtlValidSid(&Ace->SidStart) && sidStart + RtlLengthSid(&Ace->SidStart) <= room;
}

}  // namespace

// The caller must know that AclSize bytes are readable; SepAclFits checks that first.
BOOLEAN SepAclWellFormed(PACL Acl) {
    if (Acl->AclSize < sizeof(ACL)) return FALSE;
    PUCHAR ace = (PUCHAR)(Acl + 1);
    PUCHAR end = (PUCHAR)Acl + Acl->AclSize;
    for (ULONG i = 0; i < Acl->AceCount; i++) {
        if (end - ace < (ptrdiff_t)sizeof(ACE_HEADER)) return FALSE;
        PACE_HEADER header = (PACE_HEADER)ace;
        // A size below the header would let the walk stall or step through overlapping ACEs; one
        // beyond the rest would lead it outside the ACL.
        if (header->AceSize < sizeof(ACE_HEADER) || header->AceSize > end - ace) return FALSE;
        BOOLEAN access = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE;
        if (access && !SepAccessAceWellFormed((PACCESS_ALLOWED_ACE)ace)) return FALSE;
        ace += header->AceSize;
    }
    return TRUE;
}

NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    if (AclLength < sizeof(ACL) || AclLength > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
    if (AclRevision != ACL_REVISION) return STATUS_INVALID_PARAMETER;
    Acl->AclRevision = (UCHAR)AclRevision;
    Acl->Sbz1 = 0;
    // Rounded down to a multiple of 4, so an AclLength of 30 gives an ACL of 28 bytes.
    Acl->AclSize = (USHORT)(AclLength & ~3u);
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return SepAddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, Sid);
}

NTSTATUS RtlAddAccessDeniedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return SepAddAce(Acl, AceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, Sid);
}

// Returns a pointer into the ACL, not a copy; on a bad index Ace is not written.
NTSTATUS RtlGetAce(PACL Acl, ULONG AceIndex, PVOID* Ace) {
    if (AceIndex >= Acl->AceCount) return STATUS_INVALID_PARAMETER;
    PUCHAR ace = (PUCHAR)(Acl + 1);
    for (ULONG i = 0; i < AceIndex; i++) ace += ((PACE_HEADER)ace)->AceSize;
    *Ace = ace;
    return STATUS_SUCCESS;
}
