// Security internals: the token record, token creation for new processes, and the parts of
// security descriptors the access check reads.
//
// Lock order: a token's privilege attributes change (NtAdjustPrivilegesToken) under the
// token's PrivilegeLock, taken last and held only to read or write them; the rest of a token
// does not change after creation. The LUID counter is atomic.
#pragma once

#include "ntos.h"

#include <platform/program.h>

#include <mutex>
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
    std::vector<LUID_AND_ATTRIBUTES> Privileges;  // the set is fixed; the attributes change
    std::mutex PrivilegeLock;
};

NTSTATUS SepCreateProcessToken(const PLAT_PROCESS_OPTIONS& Options, PACCESS_TOKEN* Token);
LUID SepAllocateLuid();
NTSTATUS SepQueryToken(SEP_TOKEN* Token, TOKEN_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length, PULONG Needed);
BOOLEAN SepTokenHasSid(SEP_TOKEN* Token, PSID Sid, BOOLEAN DenyOnlyToo);
// The privilege is held and enabled.
BOOLEAN SepTokenHoldsPrivilege(SEP_TOKEN* Token, LUID Privilege);

// Owner and DACL of an absolute or self-relative descriptor.
PSID SepOwner(PSECURITY_DESCRIPTOR SecurityDescriptor);
BOOLEAN SepDacl(PSECURITY_DESCRIPTOR SecurityDescriptor, PACL* Dacl);  // FALSE: no DACL present

// A self-relative pool copy of an absolute or self-relative descriptor, validated on the copy.
// For UserMode the header and every part are probed before they are read and read once, so a
// bad pointer fails with the probe's status and a descriptor changing meanwhile cannot get
// past the validation; KernelMode descriptors are trusted.
NTSTATUS SepCaptureSecurityDescriptor(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR SecurityDescriptor,
                                      PSECURITY_DESCRIPTOR* Captured);
// The ACEs lie inside the ACL and each access ACE holds a valid SID inside the ACE.
BOOLEAN SepAclWellFormed(PACL Acl);
#define SEP_DESCRIPTOR_TAG TORV_POOL_TAG('S', 'e', 'S', 'd')

VOID SepInitialize();
VOID SepShutdown();
