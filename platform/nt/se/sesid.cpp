// SIDs and the well-known ones the kernel keeps.
#include "sep.h"

namespace {

// Measures, fills, compares and copies SIDs in place, and keeps three fixed ones that other code
// reaches through PSID pointers. The struct repeats the head of a SID with room for two
// subauthorities, which lets its address pass as a PSID. A SID's length comes from its
// SubAuthorityCount, so that field must be set before the SID is measured, compared or copied.
struct SEP_WELL_KNOWN_SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[2];
};

SEP_WELL_KNOWN_SID SepLocalSystem = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
SEP_WELL_KNOWN_SID SepAliasAdmins = {SID_REVISION, 2, SECURITY_NT_AUTHORITY,
                                     {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
SEP_WELL_KNOWN_SID SepWorld = {SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};

}  // namespace

PSID SeLocalSystemSid = &SepLocalSystem;
PSID SeAliasAdminsSid = &SepAliasAdmins;
PSID SeWorldSid = &SepWorld;

// Two subauthorities give 8 + 2 * 4 = 16 bytes.
ULONG RtlLengthRequiredSid(ULONG SubAuthorityCount) {
    return (ULONG)(FIELD_OFFSET(SID, SubAuthority) + SubAuthorityCount * sizeof(ULONG));
}

// Fills the header only; the caller stores the subauthorities afterwards through
// RtlSubAuthoritySid.
NTSTATUS RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority, UCHAR SubAuthorityCount) {
    if (SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return STATUS_INVALID_PARAMETER;
    PISID sid = (PISID)Sid;
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = SubAuthorityCount;
    sid->IdentifierAuthority = *IdentifierAuthority;
    return STATUS_SUCCESS;
}

PULONG RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority) { return &((PISID)Sid)->SubAuthority[SubAuthority]; }

ULONG RtlLengthSid(PSID Sid) { return RtlLengthRequiredSid(((PISID)Sid)->SubAuthorityCount); }

BOOLEAN RtlValidSid(PSID Sid) {
    PISID sid = (PISID)Sid;
    return sid && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2) {
    // Equal lengths come first, so the compare stays inside both SIDs.
    ULONG length = RtlLengthSid(Sid1);
    return length == RtlLengthSid(Sid2) && RtlEqualMemory(Sid1, Sid2, length);
}

NTSTATUS RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid) {
    ULONG length = RtlLengthSid(SourceSid);
    // Tested before the copy, so a short buffer is left untouched.
    if (DestinationSidLength < length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(DestinationSid, SourceSid, length);
    return STATUS_SUCCESS;
}
