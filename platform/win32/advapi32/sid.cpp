// SIDs built and freed by the caller's request, on the process heap.
#include "advp.h"

// Builds a SID in one heap block from an authority and up to eight subauthorities, and frees and
// compares SIDs. The block from AllocateAndInitializeSid belongs to the caller, who must give it
// back through FreeSid because both use the process heap.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid) {
    // There are only eight subauthority parameters, so a larger count would read past the array
    // below.
    if (nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    PSID sid = HeapAlloc(GetProcessHeap(), 0, RtlLengthRequiredSid(nSubAuthorityCount));
    if (!sid) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // This sets the count and authority but not the subauthorities, which the loop below must fill
    // in.
    RtlInitializeSid(sid, pIdentifierAuthority, nSubAuthorityCount);
    const DWORD subAuthorities[] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                                    nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    for (BYTE i = 0; i < nSubAuthorityCount; i++) *RtlSubAuthoritySid(sid, i) = subAuthorities[i];
    *pSid = sid;
    return TRUE;
}

// The NULL result lets a caller free a SID and clear its pointer in one assignment.
PVOID FreeSid(PSID pSid) {
    HeapFree(GetProcessHeap(), 0, pSid);
    return NULL;
}

BOOL EqualSid(PSID pSid1, PSID pSid2) { return RtlEqualSid(pSid1, pSid2); }
