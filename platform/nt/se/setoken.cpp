// Tokens: the user, the groups (Everyone always, Administrators when the process is an
// administrator's), the privileges and the logon session of a process.
#include "sep.h"
#include "../ob/obp.h"

#include <atomic>

// Makes the tokens of processes, answers questions about them and registers their object type.
// SepInitialize must run first, since SepCreateProcessToken needs SeTokenObjectType. A token keeps
// its SIDs as byte vectors of its own, and after creation only the privilege attributes change,
// which is why PrivilegeLock covers nothing else. SepQueryToken lays out the information for both
// kinds of caller: those that bring a buffer and SeQueryInformationToken, which allocates one.
POBJECT_TYPE SeTokenObjectType;

namespace {

constexpr ULONG SepQueryTag = TORV_POOL_TAG('S', 'e', 'T', 'i');
constexpr ULONG SepUserRid = 1000;  // the machine's one interactive account
// Includes SE_GROUP_ENABLED, without which SepTokenHasSid would pass over the group in an ordinary
// check.
constexpr ULONG SepMandatoryGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

std::atomic<ULONGLONG> SepNextLuid{0x10000};

// The steps depend on each other: the vector is sized from the count, the header written, then
// each subauthority stored behind it. The list may hold at most SID_MAX_SUB_AUTHORITIES, as the
// status of RtlInitializeSid is not looked at. Five subauthorities make 8 + 5 * 4 = 28 bytes.
std::vector<UCHAR> SepSid(SID_IDENTIFIER_AUTHORITY Authority, std::initializer_list<ULONG> SubAuthorities) {
    std::vector<UCHAR> sid(RtlLengthRequiredSid((ULONG)SubAuthorities.size()));
    RtlInitializeSid(sid.data(), &Authority, (UCHAR)SubAuthorities.size());
    ULONG i = 0;
    for (ULONG subAuthority : SubAuthorities) *RtlSubAuthoritySid(sid.data(), i++) = subAuthority;
    return sid;
}

std::vector<UCHAR> SepSidCopy(PSID Sid) {
    PUCHAR bytes = (PUCHAR)Sid;
    return std::vector<UCHAR>(bytes, bytes + RtlLengthSid(Sid));
}

VOID SepAddPrivileges(SEP_TOKEN* Token, std::initializer_list<LONG> Privileges,
                      ULONG Attributes = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT) {
    // A privilege's LUID is its number in LowPart with HighPart 0, the form SepFindPrivilege
    // compares against.
    for (LONG privilege : Privileges) Token->Privileges.push_back({{(ULONG)privilege, 0}, Attributes});
}

// The token was built by placement new in the object's body, so its destructor is called by hand;
// it frees the vectors, not the body.
VOID SepDeleteToken(PVOID Object) { ((SEP_TOKEN*)Object)->~SEP_TOKEN(); }

// Room for the SIDs after an array of SID_AND_ATTRIBUTES, then the SIDs themselves.
PUCHAR SepPlaceSid(PUCHAR Cursor, const std::vector<UCHAR>& Sid, PSID_AND_ATTRIBUTES Entry, ULONG Attributes) {
    RtlCopyMemory(Cursor, Sid.data(), Sid.size());
    // Points at the copy in the output buffer, not at the token's vector, so the result does not
    // depend on the token staying alive.
    Entry->Sid = Cursor;
    Entry->Attributes = Attributes;
    // Rounds up to a multiple of four: 12 stays 12, 13 would become 16. It must match sidSpace in
    // SepQueryToken, which reserves the room.
    return Cursor + ((Sid.size() + 3) & ~(size_t)3);
}

}  // namespace

LUID SepAllocateLuid() {
    // The atomic increment gives concurrent callers different values. The first, 0x10000, becomes
    // LowPart 0x10000 and HighPart 0; the high part starts to count once 32 bits are used up.
    ULONGLONG value = SepNextLuid++;
    return {(ULONG)value, (LONG)(value >> 32)};
}

// A new primary token with the identity and the privileges' present state of Source.
static VOID SepCopyPrimaryToken(SEP_TOKEN* Source, SEP_TOKEN* Token) {
    Token->AuthenticationId = Source->AuthenticationId;
    Token->TokenType = TokenPrimary;
    Token->ImpersonationLevel = SecurityAnonymous;
    Token->User = Source->User;
    Token->Groups = Source->Groups;
    // Source may be in use, and NtAdjustPrivilegesToken can change its attributes meanwhile. Token
    // has not been handed out yet, so its own lock is not needed.
    std::lock_guard<std::mutex> guard(Source->PrivilegeLock);
    Token->Privileges = Source->Privileges;
}

NTSTATUS SepCreateProcessToken(const PLAT_PROCESS_OPTIONS& Options, PACCESS_TOKEN* Token) {
    PVOID body;
    NTSTATUS status = ObpCreateObject(SeTokenObjectType, sizeof(SEP_TOKEN), &body);
    if (!NT_SUCCESS(status)) return status;
    // Constructs the vectors and the mutex in the object's body; they must exist before any field
    // is filled.
    SEP_TOKEN* token = new (body) SEP_TOKEN();
    token->TokenId = SepAllocateLuid();
    token->ModifiedId = token->TokenId;
    // A copy gets a TokenId of its own but takes its logon session, user, groups and privileges
    // from the source, so LogonId, Administrator and LocalSystem in Options have no effect.
    if (Options.TokenToCopy) {
        SepCopyPrimaryToken((SEP_TOKEN*)Options.TokenToCopy, token);
        *Token = token;
        return STATUS_SUCCESS;
    }
    token->AuthenticationId = Options.LogonId;
    token->TokenType = TokenPrimary;
    token->ImpersonationLevel = SecurityAnonymous;
    token->User = Options.LocalSystem ? SepSidCopy(SeLocalSystemSid)
                                      : SepSid(SECURITY_NT_AUTHORITY, {21, 1004336348, 1177238915, 682003330, SepUserRid});
    token->Groups.push_back({SepSidCopy(SeWorldSid), SepMandatoryGroup});
    // LocalSystem is given the Administrators group as well, so SeTokenIsAdmin holds for it too.
    if (Options.Administrator || Options.LocalSystem) {
        token->Groups.push_back({SepSidCopy(SeAliasAdminsSid), SepMandatoryGroup | SE_GROUP_OWNER});
    }
    token->Groups.push_back({SepSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}),
                             SepMandatoryGroup});
    token->Groups.push_back({SepSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}), SepMandatoryGroup});
    // The list grows by role: 2 privileges for a plain user, 2 + 6 + 1 = 9 for an administrator,
    // 11 for LocalSystem.
    SepAddPrivileges(token, {SE_CHANGE_NOTIFY_PRIVILEGE, SE_SHUTDOWN_PRIVILEGE});
    if (Options.Administrator || Options.LocalSystem) {
        SepAddPrivileges(token, {SE_SECURITY_PRIVILEGE, SE_BACKUP_PRIVILEGE, SE_RESTORE_PRIVILEGE, SE_DEBUG_PRIVILEGE,
                                 SE_MANAGE_VOLUME_PRIVILEGE, SE_IMPERSONATE_PRIVILEGE});
        // Held but off until a program turns it on, as Windows gives it to administrators.
        SepAddPrivileges(token, {SE_LOAD_DRIVER_PRIVILEGE}, 0);
    }
    if (Options.LocalSystem) SepAddPrivileges(token, {SE_TCB_PRIVILEGE, SE_CREATE_TOKEN_PRIVILEGE});
    *Token = token;
    return STATUS_SUCCESS;
}

// The user's SID matches whatever the flags; a group must be enabled. DenyOnlyToo also lets
// deny-only groups match, for callers that are weighing a denial rather than a grant.
BOOLEAN SepTokenHasSid(SEP_TOKEN* Token, PSID Sid, BOOLEAN DenyOnlyToo) {
    if (RtlEqualSid(Token->User.data(), Sid)) return TRUE;
    for (const SEP_SID_AND_ATTRIBUTES& group : Token->Groups) {
        BOOLEAN usable = (group.Attributes & SE_GROUP_ENABLED) || (DenyOnlyToo && (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY));
        if (usable && RtlEqualSid((PSID)group.Sid.data(), Sid)) return TRUE;
    }
    return FALSE;
}

BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token) { return SepTokenHasSid((SEP_TOKEN*)Token, SeAliasAdminsSid, FALSE); }

NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId) {
    PLAT_FAULT_POINT();
    *AuthenticationId = ((SEP_TOKEN*)Token)->AuthenticationId;
    return STATUS_SUCCESS;
}

// The information of a token class, laid out as Windows does: fixed part, then the SIDs.
NTSTATUS SepQueryToken(SEP_TOKEN* Token, TOKEN_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length, PULONG Needed) {
    // The same rounding as in SepPlaceSid; if the two differed, the SIDs could run past the size
    // reported in Needed.
    auto sidSpace = [](const std::vector<UCHAR>& sid) { return (ULONG)((sid.size() + 3) & ~(size_t)3); };
    switch (Class) {
    case TokenUser: {
        *Needed = sizeof(TOKEN_USER) + sidSpace(Token->User);
        // Needed is set before this test, and nothing is written to Buffer until it passes, so a
        // NULL buffer with length 0 serves to ask for the size.
        if (Length < *Needed) return STATUS_BUFFER_TOO_SMALL;
        PTOKEN_USER user = (PTOKEN_USER)Buffer;
        // The SID goes right behind the fixed part. With 8-byte pointers that part takes 16 bytes,
        // so the LocalSystem SID of 12 bytes makes 28 in all.
        SepPlaceSid((PUCHAR)(user + 1), Token->User, &user->User, 0);
        return STATUS_SUCCESS;
    }
    case TokenGroups: {
        ULONG count = (ULONG)Token->Groups.size();
        // The offset of the array is used, not sizeof(TOKEN_GROUPS), which already includes one
        // entry.
        ULONG fixed = FIELD_OFFSET(TOKEN_GROUPS, Groups) + count * sizeof(SID_AND_ATTRIBUTES);
        *Needed = fixed;
        for (const SEP_SID_AND_ATTRIBUTES& group : Token->Groups) *Needed += sidSpace(group.Sid);
        if (Length < *Needed) return STATUS_BUFFER_TOO_SMALL;
        PTOKEN_GROUPS groups = (PTOKEN_GROUPS)Buffer;
        groups->GroupCount = count;
        PUCHAR cursor = (PUCHAR)Buffer + fixed;
        for (ULONG i = 0; i < count; i++) {
            // Each call returns where the next SID goes. The entries hold absolute addresses, so a
            // result copied elsewhere still points into this buffer.
            cursor = SepPlaceSid(cursor, Token->Groups[i].Sid, &groups->Groups[i], Token->Groups[i].Attributes);
        }
        return STATUS_SUCCESS;
    }
    case TokenPrivileges: {
        ULONG count = (ULONG)Token->Privileges.size();
        *Needed = FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES);
        if (Length < *Needed) return STATUS_BUFFER_TOO_SMALL;
        PTOKEN_PRIVILEGES privileges = (PTOKEN_PRIVILEGES)Buffer;
        privileges->PrivilegeCount = count;
        // Guards the attributes, which may be adjusted at the same time. The count above is read
        // without it because the list keeps its length once the token is made.
        std::lock_guard<std::mutex> guard(Token->PrivilegeLock);
        for (ULONG i = 0; i < count; i++) privileges->Privileges[i] = Token->Privileges[i];
        return STATUS_SUCCESS;
    }
    // Without split tokens, an administrator's token is the elevated one.
    case TokenElevation: {
        *Needed = sizeof(ULONG);
        if (Length < *Needed) return STATUS_BUFFER_TOO_SMALL;
        *(PULONG)Buffer = SepTokenHasSid(Token, SeAliasAdminsSid, FALSE) ? 1 : 0;
        return STATUS_SUCCESS;
    }
    case TokenStatistics: {
        *Needed = sizeof(TOKEN_STATISTICS);
        if (Length < *Needed) return STATUS_BUFFER_TOO_SMALL;
        PTOKEN_STATISTICS statistics = (PTOKEN_STATISTICS)Buffer;
        // Clears the members that are not filled in below, so they read as zero and not as old
        // buffer contents.
        RtlZeroMemory(statistics, sizeof(*statistics));
        statistics->TokenId = Token->TokenId;
        statistics->AuthenticationId = Token->AuthenticationId;
        // The largest time there is, meaning the token does not expire.
        statistics->ExpirationTime.QuadPart = MAXLONGLONG;
        statistics->TokenType = Token->TokenType;
        statistics->ImpersonationLevel = Token->ImpersonationLevel;
        statistics->GroupCount = (ULONG)Token->Groups.size();
        statistics->PrivilegeCount = (ULONG)Token->Privileges.size();
        statistics->ModifiedId = Token->ModifiedId;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}

NTSTATUS SeQueryInformationToken(PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                 PVOID* TokenInformation) {
    PLAT_FAULT_POINT();
    ULONG needed = 0;
    NTSTATUS status = SepQueryToken((SEP_TOKEN*)Token, TokenInformationClass, NULL, 0, &needed);
    // The call with length 0 is expected to fail with this status, as each known class needs some
    // room. Another one, such as STATUS_INVALID_INFO_CLASS, goes back to the caller.
    if (status != STATUS_BUFFER_TOO_SMALL) return status;
    PVOID buffer = ExpAllocatePool(PagedPool, needed, SepQueryTag);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    // The size still fits, because neither the groups nor the number of privileges change after
    // creation.
    status = SepQueryToken((SEP_TOKEN*)Token, TokenInformationClass, buffer, needed, &needed);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, SepQueryTag);
        return status;
    }
    *TokenInformation = buffer;
    return STATUS_SUCCESS;
}

VOID SepInitialize() {
    // Numbering starts over on each initialization, so ids are unique only within one run between
    // SepInitialize and SepShutdown.
    SepNextLuid = 0x10000;
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = u"Token";
    // In the order read, write, execute, all: generic read on a token allows queries, generic
    // write allows adjusting.
    initializer.GenericMapping = {STANDARD_RIGHTS_READ | TOKEN_QUERY, STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES |
                                  TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT, STANDARD_RIGHTS_EXECUTE | TOKEN_IMPERSONATE,
                                  TOKEN_ALL_ACCESS};
    initializer.ValidAccessMask = TOKEN_ALL_ACCESS;
    initializer.DeleteProcedure = SepDeleteToken;
    if (!NT_SUCCESS(ObCreateObjectType(&initializer, &SeTokenObjectType))) {
        PlatVerifierFail("the token object type could not be created");
    }
}

// Only forgets the type; SepInitialize has to run again before another token can be created.
VOID SepShutdown() { SeTokenObjectType = NULL; }
