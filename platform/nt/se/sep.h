// Security internals: the token record, token creation for new processes, and the parts of
// security descriptors the access check reads.
//
// Lock order: tokens do not change after creation, so they take no lock; the LUID counter is
// atomic.
#pragma once

#include "ntos.h"

#include <platform/program.h>

#include <vector>

struct SEP_SID_AND_ATTRIBUTES {
    std::vector<UCHAR> Sid;
    ULONG Attributes;
};

struct SEP_TOKEN {
    LUID TokenId;
    LUID AuthenticationId;
    LUID ModifiedId;
    TOKEN_TYPE TokenType;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    std::vector<UCHAR> User;
    std::vector<SEP_SID_AND_ATTRIBUTES> Groups;
    std::vector<LUID_AND_ATTRIBUTES> Privileges;
};

NTSTATUS SepCreateProcessToken(const PLAT_PROCESS_OPTIONS& Options, PACCESS_TOKEN* Token);
LUID SepAllocateLuid();
NTSTATUS SepQueryToken(SEP_TOKEN* Token, TOKEN_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length, PULONG Needed);
BOOLEAN SepTokenHasSid(SEP_TOKEN* Token, PSID Sid, BOOLEAN DenyOnlyToo);

// Owner and DACL of an absolute or self-relative descriptor.
PSID SepOwner(PSECURITY_DESCRIPTOR SecurityDescriptor);
BOOLEAN SepDacl(PSECURITY_DESCRIPTOR SecurityDescriptor, PACL* Dacl);  // FALSE: no DACL present

// A self-relative copy of an absolute or self-relative descriptor, in pool; NULL when the
// pool is exhausted.
PSECURITY_DESCRIPTOR SepCaptureSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
#define SEP_DESCRIPTOR_TAG TORV_POOL_TAG('S', 'e', 'S', 'd')

VOID SepInitialize();
VOID SepShutdown();
