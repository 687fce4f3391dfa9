// Security: SIDs, descriptors, the access check's DACL walk, tokens of administrators and
// others, privileges, and the token system services.
#include "machine_test.h"

#include <ntos.h>

#include <vector>

namespace {

// Checks access control from both sides: SIDs and descriptors handed straight to the Rtl and Se
// routines, and tokens examined through kernel calls and through the Nt services. The table-driven
// part turns a list of ACEs into a descriptor, captures the subject of a running program and
// compares the verdict, status and granted mask with the row's. Tests that depend on who is asking
// run their body inside RunAsProgram, usually once for an ordinary user and once for an
// administrator, so the expected answer is often the administrator flag itself. What a test
// captures, references or is handed in pool it gives back before its body ends.
constexpr ACCESS_MASK SetRead = 0x1, SetWrite = 0x2, SetDelete = 0x4;
// The members are read, write, execute and all in that order, so generic execute maps to SetRead
// as generic read does, and GENERIC_ALL becomes 0x7.
GENERIC_MAPPING SetMapping = {SetRead, SetWrite, SetRead, SetRead | SetWrite | SetDelete};

struct SET_ACE {
    UCHAR Type;
    ACCESS_MASK Mask;
    PSID Sid;
};

// An absolute descriptor with the ACEs given; NULL-DACL and no-DACL forms too.
struct SET_DESCRIPTOR {
    // Once built, this points at Acl in the same object, so use the struct where it was
    // constructed: a copy's descriptor would still refer to the first object's ACL.
    SECURITY_DESCRIPTOR Descriptor;
    // An ACL header takes 8 bytes and an allow or deny ACE for Everyone 20, so the longest list
    // here, two such ACEs, needs 48 of the 256.
    alignas(4) UCHAR Acl[256];
    explicit SET_DESCRIPTOR(const std::vector<SET_ACE>& Aces, BOOLEAN NullDacl = FALSE) {
        RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlCreateAcl((PACL)Acl, sizeof(Acl), ACL_REVISION);
        // Each ACE is appended, so the list's order is the order of the walk, which the deny-first
        // and deny-late cases depend on.
        for (const SET_ACE& ace : Aces) {
            if (ace.Type == ACCESS_ALLOWED_ACE_TYPE) {
                RtlAddAccessAllowedAce((PACL)Acl, ACL_REVISION, ace.Mask, ace.Sid);
            } else {
                RtlAddAccessDeniedAce((PACL)Acl, ACL_REVISION, ace.Mask, ace.Sid);
            }
        }
        // The DACL is marked present in both forms. A NULL pointer then means no restriction,
        // while an ACL with no ACEs grants nothing, so the two must not be confused.
        RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, NullDacl ? NULL : (PACL)Acl, FALSE);
    }
};

// Granted is compared only when Allowed is TRUE; for a refusal the return value and the status are
// what count.
struct SET_CHECK {
    const char* Case;
    std::vector<SET_ACE> Aces;
    BOOLEAN NullDacl;
    ACCESS_MASK Desired;
    BOOLEAN Allowed;
    ACCESS_MASK Granted;
};

PLAT_PROCESS_OPTIONS SetProgram(BOOLEAN Administrator, LUID LogonId = {0x3e7, 0}) {
    PLAT_PROCESS_OPTIONS options;
    options.Administrator = Administrator;
    options.LogonId = LogonId;
    return options;
}

}  // namespace

using SecurityTest = MachineTest;

TEST_F(SecurityTest, SidsAndWellKnownSids) {
    UCHAR buffer[SECURITY_MAX_SID_SIZE];
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Only the revision, count and authority are filled in here; both sub-authorities must be
    // written before the SID is compared.
    ASSERT_EQ(RtlInitializeSid(buffer, &nt, 2), STATUS_SUCCESS);
    *RtlSubAuthoritySid(buffer, 0) = SECURITY_BUILTIN_DOMAIN_RID;
    *RtlSubAuthoritySid(buffer, 1) = DOMAIN_ALIAS_RID_ADMINS;
    EXPECT_TRUE(RtlValidSid(buffer));
    // 8 fixed bytes plus two sub-authorities of 4 each make 16, which is also the size of the copy
    // buffer below.
    EXPECT_EQ(RtlLengthSid(buffer), 16u);
    EXPECT_TRUE(RtlEqualSid(buffer, SeAliasAdminsSid));
    EXPECT_FALSE(RtlEqualSid(buffer, SeLocalSystemSid));
    EXPECT_EQ(*RtlSubAuthoritySid(SeLocalSystemSid, 0), 18u);
    // The authority is six bytes with the most significant first, so a small value such as 1 sits
    // in the last one.
    EXPECT_EQ(((PISID)SeWorldSid)->IdentifierAuthority.Value[5], 1);
    UCHAR copy[16];
    EXPECT_EQ(RtlCopySid(8, copy, SeAliasAdminsSid), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlCopySid(sizeof(copy), copy, SeAliasAdminsSid), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(copy, SeAliasAdminsSid));
}

// The DACL walk for a non-administrator (Everyone, Users, Authenticated Users).
TEST_F(SecurityTest, AccessCheckWalksTheDacl) {
    // With maximum allowed, the denied 0x4 is set aside first and GENERIC_ALL then offers 0x7,
    // leaving 0x3. In the late-deny case the first ACE already satisfies the whole request of 0x2,
    // so the deny behind it has nothing left to refuse.
    const SET_CHECK cases[] = {
        {"null DACL grants all", {}, TRUE, SetRead | SetWrite, TRUE, SetRead | SetWrite},
        {"empty DACL grants nothing", {}, FALSE, SetRead, FALSE, 0},
        {"allowed ACEs accumulate",
         {{ACCESS_ALLOWED_ACE_TYPE, SetRead, SeWorldSid}, {ACCESS_ALLOWED_ACE_TYPE, SetWrite, SeWorldSid}}, FALSE,
         SetRead | SetWrite, TRUE, SetRead | SetWrite},
        {"ACE of a group not held", {{ACCESS_ALLOWED_ACE_TYPE, SetRead, SeAliasAdminsSid}}, FALSE, SetRead, FALSE, 0},
        {"denied ACE first denies",
         {{ACCESS_DENIED_ACE_TYPE, SetWrite, SeWorldSid}, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, SeWorldSid}}, FALSE,
         SetWrite, FALSE, 0},
        {"denied ACE after the grant is too late",
         {{ACCESS_ALLOWED_ACE_TYPE, SetWrite, SeWorldSid}, {ACCESS_DENIED_ACE_TYPE, SetWrite, SeWorldSid}}, FALSE,
         SetWrite, TRUE, SetWrite},
        {"generic rights are mapped", {{ACCESS_ALLOWED_ACE_TYPE, GENERIC_READ, SeWorldSid}}, FALSE, GENERIC_READ, TRUE,
         SetRead},
        {"maximum allowed collects what is allowed",
         {{ACCESS_DENIED_ACE_TYPE, SetDelete, SeWorldSid}, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, SeWorldSid}}, FALSE,
         MAXIMUM_ALLOWED, TRUE, SetRead | SetWrite},
        {"maximum allowed with nothing allowed", {}, FALSE, MAXIMUM_ALLOWED, FALSE, 0},
    };
    RunAsProgram(SetProgram(FALSE), [&] {
        SECURITY_SUBJECT_CONTEXT subject;
        // Captured inside the program, so that the checks see its token; one capture serves all
        // cases and is released after the loop.
        SeCaptureSubjectContext(&subject);
        for (const SET_CHECK& check : cases) {
            SET_DESCRIPTOR descriptor(check.Aces, check.NullDacl);
            // Starts with all bits set, so a check that succeeded without writing the mask would
            // fail the comparison below.
            ACCESS_MASK granted = 0xFFFFFFFF;
            NTSTATUS status;
            BOOLEAN allowed = SeAccessCheck(&descriptor.Descriptor, &subject, FALSE, check.Desired, 0, NULL, &SetMapping,
                                            UserMode, &granted, &status);
            EXPECT_EQ(allowed, check.Allowed) << check.Case;
            EXPECT_EQ(status, check.Allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED) << check.Case;
            if (check.Allowed) {
                // Standard rights are masked off, leaving the object-specific bits that the table
                // lists.
                EXPECT_EQ(granted & ~STANDARD_RIGHTS_ALL, check.Granted) << check.Case;
            }
            // Kernel-mode callers always get what they ask for.
            EXPECT_TRUE(SeAccessCheck(&descriptor.Descriptor, &subject, FALSE, SetWrite, 0, NULL, &SetMapping, KernelMode,
                                      &granted, &status)) << check.Case;
        }
        SeReleaseSubjectContext(&subject);
    });
}

TEST_F(SecurityTest, SelfRelativeDescriptorChecksLikeItsAbsoluteForm) {
    SET_DESCRIPTOR absolute({{ACCESS_ALLOWED_ACE_TYPE, SetRead, SeAliasAdminsSid}});
    RtlSetOwnerSecurityDescriptor(&absolute.Descriptor, SeLocalSystemSid, FALSE);
    ULONG length = 0;
    // A first call with no buffer and a length of 0 reports the size needed, which then sizes the
    // vector.
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute.Descriptor, NULL, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, RtlLengthSecurityDescriptor(&absolute.Descriptor));
    std::vector<UCHAR> relative(length);
    ASSERT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute.Descriptor, relative.data(), &length), STATUS_SUCCESS);
    EXPECT_TRUE(RtlValidSecurityDescriptor(relative.data()));
    BOOLEAN present, defaulted;
    PACL dacl;
    ASSERT_EQ(RtlGetDaclSecurityDescriptor(relative.data(), &present, &dacl, &defaulted), STATUS_SUCCESS);
    EXPECT_TRUE(present);
    ASSERT_EQ(dacl->AceCount, 1);
    PACCESS_ALLOWED_ACE ace;
    // The ACE returned lies inside the relative buffer, with its SID stored inline from SidStart
    // on, so the vector must outlive both pointers.
    ASSERT_EQ(RtlGetAce(dacl, 0, (PVOID*)&ace), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(&ace->SidStart, SeAliasAdminsSid));
    // The only ACE names the administrators group, so the expected verdict equals the flag.
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        RunAsProgram(SetProgram(administrator), [&] {
            SECURITY_SUBJECT_CONTEXT subject;
            SeCaptureSubjectContext(&subject);
            ACCESS_MASK granted;
            NTSTATUS status;
            EXPECT_EQ(SeAccessCheck(relative.data(), &subject, FALSE, SetRead, 0, NULL, &SetMapping, UserMode, &granted,
                                    &status), administrator);
            SeReleaseSubjectContext(&subject);
        });
    }
}

TEST_F(SecurityTest, TokensOfAdministratorsAndOthers) {
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        // The logon id differs from SetProgram's default, so finding 0x1234 in the token shows
        // that the option was carried through.
        RunAsProgram(SetProgram(administrator, {0x1234, 0}), [&] {
            PACCESS_TOKEN token = PsReferencePrimaryToken(PsGetCurrentProcess());
            EXPECT_EQ(SeTokenIsAdmin(token), administrator);
            EXPECT_EQ(PsIsProcessAdministrator(PsGetCurrentProcess()), administrator);
            LUID luid;
            ASSERT_EQ(SeQueryAuthenticationIdToken(token, &luid), STATUS_SUCCESS);
            EXPECT_EQ(luid.LowPart, 0x1234u);
            LUID manageVolume = {SE_MANAGE_VOLUME_PRIVILEGE, 0};
            EXPECT_EQ(SeSinglePrivilegeCheck(manageVolume, UserMode), administrator);
            EXPECT_TRUE(SeSinglePrivilegeCheck(manageVolume, KernelMode));

            PTOKEN_GROUPS groups;
            // The query allocates its answer from pool and the caller frees it, as for the
            // statistics and the user below.
            ASSERT_EQ(SeQueryInformationToken(token, TokenGroups, (PVOID*)&groups), STATUS_SUCCESS);
            BOOLEAN world = FALSE, admins = FALSE;
            for (ULONG i = 0; i < groups->GroupCount; i++) {
                world |= RtlEqualSid(groups->Groups[i].Sid, SeWorldSid);
                // Membership counts only with the enabled attribute: the SID merely being listed
                // would not make the program an administrator.
                admins |= RtlEqualSid(groups->Groups[i].Sid, SeAliasAdminsSid) &&
                          (groups->Groups[i].Attributes & SE_GROUP_ENABLED);
            }
            EXPECT_TRUE(world);
            EXPECT_EQ(admins, administrator);
            ExFreePool(groups);
            PTOKEN_STATISTICS statistics;
            ASSERT_EQ(SeQueryInformationToken(token, TokenStatistics, (PVOID*)&statistics), STATUS_SUCCESS);
            EXPECT_EQ(statistics->AuthenticationId.LowPart, 0x1234u);
            EXPECT_EQ(statistics->TokenType, TokenPrimary);
            ExFreePool(statistics);
            PsDereferencePrimaryToken(token);
        });
    }
    PACCESS_TOKEN system = PsReferencePrimaryToken(PsInitialSystemProcess);
    EXPECT_TRUE(SeTokenIsAdmin(system));
    PTOKEN_USER user;
    ASSERT_EQ(SeQueryInformationToken(system, TokenUser, (PVOID*)&user), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(user->User.Sid, SeLocalSystemSid));
    ExFreePool(user);
    PsDereferencePrimaryToken(system);
}


TEST_F(SecurityTest, PrivilegeCheckOfASubjectContext) {
    // SeManageVolumePrivilege is held by administrators only; SeCreateTokenPrivilege (2) by none.
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        RunAsProgram(SetProgram(administrator, {0x1234, 0}), [&] {
            SECURITY_SUBJECT_CONTEXT subject;
            SeCaptureSubjectContext(&subject);
            // Control 0 asks for any one of the privileges, PRIVILEGE_SET_ALL_NECESSARY for both.
            // An administrator holds one of the two, so passes the first round and fails the
            // second.
            for (ULONG control : {0u, (ULONG)PRIVILEGE_SET_ALL_NECESSARY}) {
                // PRIVILEGE_SET has room for one entry, so space for a second is added. The buffer
                // is made anew and zeroed each round because the check writes into the attributes.
                alignas(8) UCHAR buffer[sizeof(PRIVILEGE_SET) + sizeof(LUID_AND_ATTRIBUTES)] = {};
                PPRIVILEGE_SET set = (PPRIVILEGE_SET)buffer;
                set->PrivilegeCount = 2;
                set->Control = control;
                set->Privilege[0].Luid = {SE_MANAGE_VOLUME_PRIVILEGE, 0};
                set->Privilege[1].Luid = {2, 0};
                EXPECT_EQ(SePrivilegeCheck(set, &subject, UserMode), administrator && !control);
                // A privilege that is held gets marked even when the set as a whole is refused, so
                // this does not depend on control.
                EXPECT_EQ((set->Privilege[0].Attributes & SE_PRIVILEGE_USED_FOR_ACCESS) != 0, administrator);
                EXPECT_EQ(set->Privilege[1].Attributes, 0u);
                EXPECT_TRUE(SePrivilegeCheck(set, &subject, KernelMode));
            }
            SeReleaseSubjectContext(&subject);
        });
    }
}
TEST_F(SecurityTest, TokenServicesFromUserMode) {
    RunAsProgram(SetProgram(FALSE), [&] {
        HANDLE token;
        ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
        alignas(8) UCHAR buffer[256];
        ULONG length = 0;
        // 8 bytes cannot hold even the fixed TOKEN_USER; the length reported exceeds that
        // structure because the SID is stored behind it.
        EXPECT_EQ(NtQueryInformationToken(token, TokenUser, buffer, 8, &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_GT(length, sizeof(TOKEN_USER));
        ASSERT_EQ(NtQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
        EXPECT_TRUE(RtlValidSid(((PTOKEN_USER)buffer)->User.Sid));
        EXPECT_FALSE(RtlEqualSid(((PTOKEN_USER)buffer)->User.Sid, SeLocalSystemSid));
        NtClose(token);

        // The handle opens but carries no TOKEN_QUERY, and the buffer is large enough, so the
        // refusal comes from the handle's access alone.
        ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), READ_CONTROL, &token), STATUS_SUCCESS);
        EXPECT_EQ(NtQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &length), STATUS_ACCESS_DENIED);
        NtClose(token);
        // The thread is not impersonating, so it has no token of its own; no handle results and
        // none is closed.
        EXPECT_EQ(NtOpenThreadToken(NtCurrentThread(), TOKEN_QUERY, TRUE, &token), STATUS_NO_TOKEN);
    });
}
