// The memory drive's security and quota events, set when the drive is asked to serve them:
// each file and directory keeps an owner, a group and a DACL (the drive's defaults until
// one is set), and the volume keeps quota entries by SID and its default quota settings.
// Each event calls the drive's hook first, then does its work under the tree's lock.
#include "memdrivefs.h"
#include "memtreep.h"

#include <infoclasses.h>
#include <winternl.h>

#include <string.h>

#include <algorithm>

namespace {

[[noreturn]] void Fail(DWORD Error) { throw EVEXOError((LONG)Error); }

std::u16string PathOf(VexoFileInfo* File) { return File ? std::u16string(File->GetFileNamePointer()) : u""; }

std::vector<UCHAR> WellKnownSid(UCHAR Authority, std::initializer_list<ULONG> SubAuthorities) {
    std::vector<UCHAR> sid(RtlLengthRequiredSid((ULONG)SubAuthorities.size()));
    SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, Authority}};
    RtlInitializeSid(sid.data(), &authority, (UCHAR)SubAuthorities.size());
    ULONG index = 0;
    for (ULONG sub : SubAuthorities) *RtlSubAuthoritySid(sid.data(), index++) = sub;
    return sid;
}

// Administrators own what the drive holds, SYSTEM is its group, and everyone may do all.
const std::vector<UCHAR>& DefaultOwner() {
    static const std::vector<UCHAR> owner = WellKnownSid(5, {32, 544});
    return owner;
}

const std::vector<UCHAR>& DefaultGroup() {
    static const std::vector<UCHAR> group = WellKnownSid(5, {18});
    return group;
}

const std::vector<UCHAR>& DefaultDacl() {
    static const std::vector<UCHAR> dacl = [] {
        std::vector<UCHAR> world = WellKnownSid(1, {0});
        std::vector<UCHAR> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + world.size());
        RtlCreateAcl((PACL)acl.data(), (ULONG)acl.size(), ACL_REVISION);
        RtlAddAccessAllowedAce((PACL)acl.data(), ACL_REVISION, FILE_ALL_ACCESS, world.data());
        return acl;
    }();
    return dacl;
}

const std::vector<UCHAR>& OrDefault(const std::vector<UCHAR>& Kept, const std::vector<UCHAR>& Default) {
    return Kept.empty() ? Default : Kept;
}

// Places a part behind what Descriptor holds and answers its offset.
ULONG Append(std::vector<UCHAR>* Descriptor, const std::vector<UCHAR>& Part) {
    ULONG offset = (ULONG)Descriptor->size();
    Descriptor->insert(Descriptor->end(), Part.begin(), Part.end());
    return offset;
}

// The node's descriptor, self-relative, with the parts asked for; a SACL asked for is
// present and empty.
std::vector<UCHAR> DescriptorOf(const MEMDRIVE_NODE& Node, ULONG Information) {
    SECURITY_DESCRIPTOR_RELATIVE head = {};
    head.Revision = SECURITY_DESCRIPTOR_REVISION;
    head.Control = SE_SELF_RELATIVE;
    std::vector<UCHAR> descriptor(sizeof(head));
    if (Information & OWNER_SECURITY_INFORMATION) head.Owner = Append(&descriptor, OrDefault(Node.Owner, DefaultOwner()));
    if (Information & GROUP_SECURITY_INFORMATION) head.Group = Append(&descriptor, OrDefault(Node.Group, DefaultGroup()));
    if (Information & DACL_SECURITY_INFORMATION) {
        head.Control |= SE_DACL_PRESENT;
        head.Dacl = Append(&descriptor, OrDefault(Node.Dacl, DefaultDacl()));
    }
    if (Information & SACL_SECURITY_INFORMATION) head.Control |= SE_SACL_PRESENT;
    memcpy(descriptor.data(), &head, sizeof(head));
    return descriptor;
}

// A part of a self-relative descriptor of Length bytes: a SID or an ACL that lies inside it.
std::vector<UCHAR> SidPart(const UCHAR* Descriptor, ULONG Length, ULONG Offset) {
    if (Offset == 0 || Offset > Length || Length - Offset < 8) Fail(ERROR_INVALID_SECURITY_DESCR);
    PSID sid = (PSID)(Descriptor + Offset);
    if (!RtlValidSid(sid) || RtlLengthSid(sid) > Length - Offset) Fail(ERROR_INVALID_SECURITY_DESCR);
    return std::vector<UCHAR>(Descriptor + Offset, Descriptor + Offset + RtlLengthSid(sid));
}

std::vector<UCHAR> AclPart(const UCHAR* Descriptor, ULONG Length, ULONG Offset) {
    if (Offset == 0 || Offset > Length || Length - Offset < sizeof(ACL)) Fail(ERROR_INVALID_SECURITY_DESCR);
    ACL acl;
    memcpy(&acl, Descriptor + Offset, sizeof(acl));
    if (acl.AclSize < sizeof(ACL) || acl.AclSize > Length - Offset) Fail(ERROR_INVALID_SECURITY_DESCR);
    return std::vector<UCHAR>(Descriptor + Offset, Descriptor + Offset + acl.AclSize);
}

VOID OnGetFileSecurity(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*, ULONG SecurityInformation,
                       PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength, PULONG LengthNeeded) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnGetFileSecurity", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    std::vector<UCHAR> descriptor = DescriptorOf(MemDriveNodeOf(tree, File), SecurityInformation);
    *LengthNeeded = (ULONG)descriptor.size();
    if (descriptor.size() <= BufferLength) memcpy(SecurityDescriptor, descriptor.data(), descriptor.size());
}

// Only the parts named change; a DACL of none (a NULL DACL) is not kept, so the default
// stands for it.
VOID OnSetFileSecurity(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*, ULONG SecurityInformation,
                       PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnSetFileSecurity", PathOf(File));
    const UCHAR* given = (const UCHAR*)SecurityDescriptor;
    SECURITY_DESCRIPTOR_RELATIVE head;
    if (Length < sizeof(head)) Fail(ERROR_INVALID_SECURITY_DESCR);
    memcpy(&head, given, sizeof(head));
    if (!(head.Control & SE_SELF_RELATIVE)) Fail(ERROR_INVALID_SECURITY_DESCR);
    std::vector<UCHAR> owner, group, dacl;
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) owner = SidPart(given, Length, head.Owner);
    if (SecurityInformation & GROUP_SECURITY_INFORMATION) group = SidPart(given, Length, head.Group);
    BOOL daclGiven = (SecurityInformation & DACL_SECURITY_INFORMATION) && (head.Control & SE_DACL_PRESENT);
    if (daclGiven && head.Dacl) dacl = AclPart(given, Length, head.Dacl);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_NODE& node = MemDriveNodeOf(tree, File);
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) node.Owner = owner;
    if (SecurityInformation & GROUP_SECURITY_INFORMATION) node.Group = group;
    if (daclGiven) node.Dacl = dacl;
    node.ChangeTime = MemDriveNow();
}

// Quotas.

std::vector<MEMDRIVE_QUOTA>::iterator QuotaOf(MEMDRIVE_TREE& Tree, PSID Sid, ULONG SidLength) {
    return std::find_if(Tree.Quotas.begin(), Tree.Quotas.end(), [&](const MEMDRIVE_QUOTA& Quota) {
        return Quota.Sid.size() == SidLength && memcmp(Quota.Sid.data(), Sid, SidLength) == 0;
    });
}

// By SID, or by index with the entry's SID written into the buffer.
VOID OnQueryQuotas(VexoFileSystem* Sender, VexoDiskQuotasEnumerationInfo*, PSID Sid, ULONG SidLength, ULONG Index,
                   PVEXO_QUOTA_ENTRY QuotaEntry, PSID SidBuffer, ULONG SidBufferLength, PBOOL Found) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnQueryQuotas", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    if (Sid) {
        auto quota = QuotaOf(tree, Sid, SidLength);
        *Found = quota != tree.Quotas.end();
        if (*Found) *QuotaEntry = quota->Values;
        return;
    }
    *Found = Index < tree.Quotas.size();
    if (!*Found) return;
    const MEMDRIVE_QUOTA& quota = tree.Quotas[Index];
    if (quota.Sid.size() > SidBufferLength) Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(SidBuffer, quota.Sid.data(), quota.Sid.size());
    *QuotaEntry = quota.Values;
}

// A SID the drive does not know gets an entry, unless it is to be removed.
VOID OnSetQuotas(VexoFileSystem* Sender, VexoDiskQuotasEnumerationInfo*, PSID Sid, ULONG SidLength,
                 const VEXO_QUOTA_ENTRY* QuotaEntry, BOOL Remove, PBOOL Found) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnSetQuotas", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    auto quota = QuotaOf(tree, Sid, SidLength);
    *Found = quota != tree.Quotas.end() || !Remove;
    if (Remove) {
        if (quota != tree.Quotas.end()) tree.Quotas.erase(quota);
        return;
    }
    if (quota == tree.Quotas.end()) {
        tree.Quotas.push_back({std::vector<UCHAR>((const UCHAR*)Sid, (const UCHAR*)Sid + SidLength), *QuotaEntry});
        return;
    }
    quota->Values = *QuotaEntry;
}

VOID OnQueryDefaultQuotaInfo(VexoFileSystem* Sender, PLONGLONG DefaultThreshold, PLONGLONG DefaultLimit,
                             PULONG QuotaFlags) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnQueryDefaultQuotaInfo", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    *DefaultThreshold = tree.DefaultQuotaThreshold;
    *DefaultLimit = tree.DefaultQuotaLimit;
    *QuotaFlags = tree.QuotaFlags;
}

VOID OnSetDefaultQuotaInfo(VexoFileSystem* Sender, LONGLONG DefaultThreshold, LONGLONG DefaultLimit,
                           ULONG QuotaFlags) {
    MEMDRIVE_TREE& tree = MemDriveEnter(Sender, "OnSetDefaultQuotaInfo", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    tree.DefaultQuotaThreshold = DefaultThreshold;
    tree.DefaultQuotaLimit = DefaultLimit;
    tree.QuotaFlags = QuotaFlags;
}

}  // namespace

void MemDriveFileSystem::ServeSecurityAndQuotas() {
    StorageMustBeInactive();
    m_OnGetFileSecurity = OnGetFileSecurity;
    m_OnSetFileSecurity = OnSetFileSecurity;
    m_OnQueryQuotas = OnQueryQuotas;
    m_OnSetQuotas = OnSetQuotas;
    m_OnQueryDefaultQuotaInfo = OnQueryDefaultQuotaInfo;
    m_OnSetDefaultQuotaInfo = OnSetDefaultQuotaInfo;
}
