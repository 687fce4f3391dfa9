// Absolute security descriptors and their ACLs built in the caller's memory and the parts of
// any descriptor read, over the run-time library's routines, and RtlGenRandom (SystemFunction036) for unguessable names.
#include <sys/random.h>

#include "advp.h"

namespace {

// Wraps the run-time library's security descriptor and ACL routines in the Win32 convention of
// TRUE, or FALSE with a last error, and fills buffers with random bytes. AdvpNtResult does the
// status conversion for the wrappers that can fail. The getters write the caller's flags only
// after success, and the setters narrow BOOL arguments to BOOLEAN first.
BOOL AdvpNtResult(NTSTATUS Status) { return NT_SUCCESS(Status) ? TRUE : AdvpSetLastNtError(Status); }

}  // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    return AdvpNtResult(RtlCreateSecurityDescriptor(pSecurityDescriptor, dwRevision));
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
    // The comparisons with FALSE matter because BOOLEAN is one byte: a BOOL of 0x100 is true, but
    // cut down to a byte it would become 0.
    return AdvpNtResult(
        RtlSetDaclSecurityDescriptor(pSecurityDescriptor, bDaclPresent != FALSE, pDacl, bDaclDefaulted != FALSE));
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
    return AdvpNtResult(RtlSetOwnerSecurityDescriptor(pSecurityDescriptor, pOwner, bOwnerDefaulted != FALSE));
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
    // The routine writes a one-byte BOOLEAN and the caller's BOOL has four bytes, so a local is
    // needed between them.
    BOOLEAN defaulted = FALSE;
    if (!AdvpNtResult(RtlGetOwnerSecurityDescriptor(pSecurityDescriptor, pOwner, &defaulted))) return FALSE;
    *lpbOwnerDefaulted = defaulted;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
    // Both flags start as FALSE, so one the routine leaves unwritten, as when there is no DACL,
    // still gives the caller a definite value.
    BOOLEAN present = FALSE, defaulted = FALSE;
    if (!AdvpNtResult(RtlGetDaclSecurityDescriptor(pSecurityDescriptor, &present, pDacl, &defaulted))) return FALSE;
    *lpbDaclPresent = present;
    *lpbDaclDefaulted = defaulted;
    return TRUE;
}

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    return AdvpNtResult(RtlCreateAcl(pAcl, nAclLength, dwAclRevision));
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AdvpNtResult(RtlAddAccessAllowedAce(pAcl, dwAceRevision, AccessMask, pSid));
}

DWORD GetLengthSid(PSID pSid) { return RtlLengthSid(pSid); }

// The host's random source, which never runs dry for requests this small.
BOOLEAN SystemFunction036(PVOID RandomBuffer, ULONG RandomBufferLength) {
    PUCHAR next = (PUCHAR)RandomBuffer;
    for (ULONG left = RandomBufferLength; left > 0;) {
        // getrandom may return fewer bytes than asked for, so the loop goes on from where it
        // stopped. If 300 are wanted and 256 arrive, next moves on by 256 and 44 are left.
        ssize_t got = getrandom(next, left, 0);
        // A failure can come after part of the buffer has been filled, so its contents count only
        // when TRUE is returned. A length of zero skips the loop and succeeds.
        if (got <= 0) return FALSE;
        next += got;
        left -= (ULONG)got;
    }
    return TRUE;
}
