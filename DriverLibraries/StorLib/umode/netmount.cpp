// Network mount points: links named "<letter part>;<server>;<share>" on the local computer, and
// the SMB share a network mount point may carry, which points at a link of its own
// ("<share>-{A84C...}"). The share grants access to the creating user, LocalSystem and the
// Administrators only, and a share of the same name that is not this storage's is left alone.
#include <lmshare.h>
#include <string.h>

#include <vector>

#include "storlibup.h"

namespace {

// A temporary share is not created again when the file server next starts, so it does not outlast
// a restart of the computer.
constexpr DWORD StorLibpShareType = STYPE_DISKTREE | STYPE_TEMPORARY;
constexpr DWORD StorLibpSharePermissions = 0x7F;

// Adding, checking and removing a share all take the link's name from here; a change must keep
// them in step, or existing shares are no longer recognized.
std::u16string StorLibpShareLinkName(std::u16string_view Share) {
    return std::u16string(Share) + STORLIB_SHARE_LINK_SUFFIX;
}

// The path an SMB share of the share link names: "\\.\<share link name>\".
std::u16string StorLibpSharePath(std::u16string_view Share) {
    return u"\\\\.\\" + StorLibpShareLinkName(Share) + u"\\";
}

BOOL StorLibpAddSid(PACL Acl, PSID Sid, ACCESS_MASK Access) {
    NTSTATUS status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, Access, Sid);
    if (!NT_SUCCESS(status)) return StorLibpFail(RtlNtStatusToDosError(status));
    return TRUE;
}

// The creating user's SID, from the thread's token or else the process's.
BOOL StorLibpCallerSid(STORLIBP_BUFFER* User) {
    HANDLE token;
    // TRUE has the thread's token opened with the rights of the process, not those of the user
    // being impersonated. A thread without a token of its own falls through to the process's.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return FALSE;
    }
    DWORD size = 0;
    // Called only for the size, so its failure is expected; a size still 0 afterwards means that
    // the query itself failed.
    GetTokenInformation(token, TokenUser, NULL, 0, &size);
    BOOL done = size && User->Resize(size) && GetTokenInformation(token, TokenUser, User->Data(), size, &size);
    DS_KEEP_ERROR keep;
    CloseHandle(token);
    return done;
}

}  // namespace

// Builds an absolute descriptor in one buffer, with the ACL right behind the SECURITY_DESCRIPTOR.
// The descriptor points at that ACL, so the buffer must not be resized or moved while it is in
// use.
BOOL StorLibpShareSecurity(BOOL ReadOnly, STORLIBP_BUFFER* Descriptor) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = NULL, administrators = NULL;
    STORLIBP_BUFFER user;
    BOOL done = StorLibpCallerSid(&user) &&
                AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
                AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                         0, 0, &administrators);
    if (done) {
        PSID userSid = ((PTOKEN_USER)user.Data())->User.Sid;
        PSID sids[] = {userSid, system, administrators};
        // The same mask goes to the three SIDs, so a read-only share is read-only for LocalSystem
        // and the Administrators too. Whoever matches none of the entries gets no access.
        ACCESS_MASK access = ReadOnly ? GENERIC_READ | GENERIC_EXECUTE : GENERIC_ALL;
        ULONG aclSize = sizeof(ACL);
        // ACCESS_ALLOWED_ACE already holds the first 4 bytes of the SID, so this counts slightly
        // too much: LocalSystem's SID of 12 bytes adds 24 where its entry takes 20.
        for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) + RtlLengthSid(sid);
        done = Descriptor->Resize(sizeof(SECURITY_DESCRIPTOR) + aclSize);
        PSECURITY_DESCRIPTOR descriptor = Descriptor->Data();
        PACL acl = (PACL)(Descriptor->Data() + sizeof(SECURITY_DESCRIPTOR));
        if (done) {
            NTSTATUS status = RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
            if (NT_SUCCESS(status)) status = RtlCreateAcl(acl, aclSize, ACL_REVISION);
            done = NT_SUCCESS(status) || StorLibpFail(RtlNtStatusToDosError(status));
        }
        // Once one step has failed, done stays FALSE and the remaining entries are skipped.
        for (PSID sid : sids) done = done && StorLibpAddSid(acl, sid, access);
        if (done) {
            // Stores only a pointer to the ACL, which is why the ACL has to live in the same
            // buffer.
            NTSTATUS status = RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
            done = NT_SUCCESS(status) || StorLibpFail(RtlNtStatusToDosError(status));
        }
    }
    DS_KEEP_ERROR keep;
    // The entries hold copies of the SIDs, so these can go whether or not the build succeeded.
    if (system) FreeSid(system);
    if (administrators) FreeSid(administrators);
    return done;
}

namespace {

// Whether the share of that name points at this share's link: only such a share may be
// replaced.
BOOLEAN StorLibpIsOurShare(LPWSTR Share) {
    LPBYTE information = NULL;
    // A share that cannot be queried counts as foreign, so it is not replaced.
    if (NetShareGetInfo(NULL, Share, 502, &information) != NERR_Success) return FALSE;
    const SHARE_INFO_502* share = (const SHARE_INFO_502*)information;
    BOOLEAN ours = share->shi502_path && StorLibpSameText(share->shi502_path, StorLibpSharePath(Share));
    // The path lies inside this buffer, so the comparison must come before it is freed.
    NetApiBufferFree(information);
    return ours;
}

}  // namespace

// The link of the share must exist already, since the share's path leads through it. The strings
// and the descriptor are locals that SHARE_INFO_502 only points at; they have to outlive both
// calls of NetShareAdd.
BOOL StorLibpAddShare(std::u16string_view ShareName, BOOL ReadOnly) {
    STORLIBP_BUFFER descriptor;
    if (!StorLibpShareSecurity(ReadOnly, &descriptor)) return FALSE;
    USER_U16STRING name(ShareName.begin(), ShareName.end());
    std::u16string pathText = StorLibpSharePath(ShareName);
    USER_U16STRING path(pathText.begin(), pathText.end());
    USER_U16STRING empty;
    SHARE_INFO_502 share = {};
    share.shi502_netname = name.data();
    share.shi502_type = StorLibpShareType;
    share.shi502_remark = empty.data();
    share.shi502_permissions = StorLibpSharePermissions;
    share.shi502_max_uses = SHI_USES_UNLIMITED;
    share.shi502_path = path.data();
    share.shi502_security_descriptor = descriptor.Data();
    NET_API_STATUS status = NetShareAdd(NULL, 502, (LPBYTE)&share, NULL);
    // A share left from an earlier mount is deleted and made again rather than kept, so that the
    // present ReadOnly takes effect. Any other share of that name makes the call fail with
    // NERR_DuplicateShare.
    if (status == NERR_DuplicateShare && StorLibpIsOurShare(name.data())) {
        NetShareDel(NULL, name.data(), 0);
        status = NetShareAdd(NULL, 502, (LPBYTE)&share, NULL);
    }
    // The Net functions return their error instead of setting the last error, so it is passed on
    // here.
    if (status != NERR_Success) return STORLIBP_FAIL_LOGGED(status);
    return TRUE;
}

// Accepts exactly two semicolons; the parts may be empty. "X:;srv;data" has them at 2 and 6, which
// gives "X:", then 3 characters from 3, "srv", then the rest from 7, "data".
BOOL StorLibSplitNetworkLinkName(LPCWSTR Name, STORLIB_NETWORK_LINK_NAME* Parts) {
    if (!Name) return StorLibpFail(ERROR_INVALID_PARAMETER);
    std::u16string_view name = Name;
    SIZE_T first = name.find(u';');
    SIZE_T second = first == name.npos ? name.npos : name.find(u';', first + 1);
    if (second == name.npos || name.find(u';', second + 1) != name.npos) return StorLibpFail(ERROR_INVALID_PARAMETER);
    std::u16string_view pieces[] = {name.substr(0, first), name.substr(first + 1, second - first - 1),
                                    name.substr(second + 1)};
    LPWSTR targets[] = {Parts->Letter, Parts->Server, Parts->Share};
    for (int i = 0; i < 3; i++) {
        // Equality is refused too, since the NUL needs a place. Parts before the one that is too
        // long have been written by then, so Parts means nothing after a failure.
        if (pieces[i].size() >= STORLIB_NAME_PART_CHARS) return StorLibpFail(ERROR_INVALID_PARAMETER);
        memcpy(targets[i], pieces[i].data(), pieces[i].size() * sizeof(WCHAR));
        targets[i][pieces[i].size()] = 0;
    }
    return TRUE;
}

// BufferChars counts characters, not bytes, and must include the NUL.
BOOL StorLibBuildShareLinkName(LPCWSTR Share, LPWSTR Buffer, ULONG BufferChars) {
    if (!Share || !*Share) return StorLibpFail(ERROR_INVALID_PARAMETER);
    std::u16string link = StorLibpShareLinkName(Share);
    if (link.size() + 1 > BufferChars) return StorLibpFail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(Buffer, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL StorLibpCompleteNetworkLinkName(LPCWSTR Name, STORLIB_NETWORK_LINK_NAME* Parts, std::u16string* Rebuilt) {
    if (!StorLibSplitNetworkLinkName(Name, Parts)) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    if (!Parts->Server[0]) {
        std::u16string computer;
        if (!StorLibpComputerName(&computer)) return FALSE;
        // Copied without a length check: the name has at most 32 characters, so Server must have
        // room for 33.
        memcpy(Parts->Server, computer.c_str(), (computer.size() + 1) * sizeof(WCHAR));
    }
    *Rebuilt = std::u16string(Parts->Letter) + u";" + Parts->Server + u";" + Parts->Share;
    return TRUE;
}

VOID StorLibpRemoveShare(StorageId Id, std::u16string_view NetworkLinkName) {
    DS_KEEP_ERROR keep;
    // The view need not end in a NUL, which the split relies on, hence the copy.
    std::u16string name(NetworkLinkName);
    STORLIB_NETWORK_LINK_NAME parts;
    if (!StorLibSplitNetworkLinkName(name.c_str(), &parts)) return;
    USER_U16STRING share(parts.Share);
    // The share goes first, then the link that its path leads through. Neither result is checked.
    NetShareDel(NULL, share.data(), 0);
    StorLibDeleteMountPoint(Id, StorLibpShareLinkName(parts.Share).c_str(), FALSE, TRUE, NULL);
}

// Order matters: the share's link, the share, then the network link itself. A failure takes back
// what the earlier steps made. An empty server in Name stands for this computer.
BOOL StorLibAddNetworkMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId,
                                 USHORT Options) {
    STORLIB_NETWORK_LINK_NAME parts;
    // Options are four bits, so that shifted by 2 they fill bits 2 to 5 of the link flags and
    // touch no others. The letter may be empty, the share may not.
    if (Options >= 16 || !StorLibSplitNetworkLinkName(Name, &parts) || !parts.Share[0]) {
        return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    }
    std::u16string computer;
    if (!StorLibpComputerName(&computer)) return FALSE;
    // The writable flag alone is enough to ask for a share.
    BOOL share = (Options & (STORLIB_NET_SHARE | STORLIB_NET_SHARE_WRITABLE)) != 0;
    // An SMB share is a share of this computer.
    if (share && parts.Server[0] && !StorLibpSameText(parts.Server, computer)) {
        return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    }
    std::u16string server = parts.Server[0] ? std::u16string(parts.Server) : computer;
    std::u16string shareLink = StorLibpShareLinkName(parts.Share);
    BOOL shareMade = FALSE;
    if (share) {
        // Clears a link left over from an earlier mount; finding none is no error.
        StorLibDeleteMountPointByPath(shareLink.c_str());
        // Made for all sessions and without waiting, whatever Local and NoWait say: the share's
        // path names it without regard to a session.
        if (!StorLibAddSymLink(Id, shareLink.c_str(), TRUE, NULL, STORLIB_LINK_SHARE_TARGET)) return FALSE;
        shareMade = StorLibpAddShare(parts.Share, !(Options & STORLIB_NET_SHARE_WRITABLE));
        if (!shareMade) {
            DS_KEEP_ERROR keep;
            StorLibDeleteMountPoint(Id, shareLink.c_str(), FALSE, TRUE, NULL);
            return FALSE;
        }
    }
    // Options 5 become 0x14 here; StorLibpApiFlagsOf shifts them back when the mount point is
    // read.
    USHORT linkFlags = STORLIB_LINK_NETWORK | (Local ? STORLIB_LINK_PER_SESSION : 0) | (USHORT)(Options << 2);
    std::u16string name = std::u16string(parts.Letter) + u";" + server + u";" + parts.Share;
    {
        DS_KEEP_ERROR keep;
        // Removes a link of the same full name first, so that mounting again replaces it. The
        // result is ignored, as there is usually none.
        StorLibDeleteMountPoint(Id, name.c_str(), Local, TRUE, TargetLogonId);
    }
    if (StorLibAddSymLink(Id, name.c_str(), NoWait, TargetLogonId, linkFlags)) return TRUE;
    // Only a share made by this call is taken back, together with its link.
    if (shareMade) {
        DS_KEEP_ERROR keep;
        USER_U16STRING shareName(parts.Share);
        NetShareDel(NULL, shareName.data(), 0);
        StorLibDeleteMountPoint(Id, shareLink.c_str(), FALSE, TRUE, NULL);
    }
    return FALSE;
}
