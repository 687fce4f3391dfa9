// IRP_MJ_QUERY_SECURITY and IRP_MJ_SET_SECURITY: a descriptor per file, kept self-relative
// beside its side record. A new file takes its creator's descriptor or, without one, its
// parent's; a file the host made (the root among them) has the volume's default: owned by
// the administrators, everyone granted all access.
#include "hostfsp.h"

#include <unistd.h>

#include <cerrno>

namespace {

// A descriptor's four parts, each the bytes of its SID or ACL (empty when absent).
struct HOSTFS_SECURITY_PARTS {
    std::vector<UCHAR> Owner, Group, Sacl, Dacl;
    // The flags are kept apart from the bytes because a present but NULL ACL differs from an
    // absent one. DaclPresent with an empty Dacl is a NULL DACL, which grants everyone access.
    BOOLEAN SaclPresent = FALSE, DaclPresent = FALSE;
};

std::vector<UCHAR> HostFsSidBytes(PSID Sid) {
    if (!Sid) return {};
    return std::vector<UCHAR>((PUCHAR)Sid, (PUCHAR)Sid + RtlLengthSid(Sid));
}

// Copies AclSize bytes, which takes in any unused room after the last ACE. A real ACL has at least
// its header, so an empty result means the pointer was NULL.
std::vector<UCHAR> HostFsAclBytes(PACL Acl) {
    if (!Acl) return {};
    return std::vector<UCHAR>((PUCHAR)Acl, (PUCHAR)Acl + Acl->AclSize);
}

// Either form of descriptor, which RtlValidSecurityDescriptor has checked.
HOSTFS_SECURITY_PARTS HostFsSplitDescriptor(PSECURITY_DESCRIPTOR Descriptor) {
    HOSTFS_SECURITY_PARTS parts;
    // The control word lies where both forms have it; a self-relative descriptor is shorter
    // than an absolute one, so its fields are read only in its own form.
    auto absolute = (PISECURITY_DESCRIPTOR)Descriptor;
    PSID owner, group;
    PACL sacl, dacl;
    if (absolute->Control & SE_SELF_RELATIVE) {
        auto relative = (PISECURITY_DESCRIPTOR_RELATIVE)Descriptor;
        // Offsets count from the start of the descriptor, and 0 means the part is absent. The
        // absolute form says the same with a NULL pointer, so the code below can treat both alike.
        auto at = [&](ULONG Offset) { return Offset ? (PVOID)((PUCHAR)Descriptor + Offset) : NULL; };
        owner = at(relative->Owner);
        group = at(relative->Group);
        sacl = (PACL)at(relative->Sacl);
        dacl = (PACL)at(relative->Dacl);
    } else {
        owner = absolute->Owner;
        group = absolute->Group;
        sacl = absolute->Sacl;
        dacl = absolute->Dacl;
    }
    // The parts are copies, so they stay good after the descriptor they came from is freed or
    // overwritten.
    parts.Owner = HostFsSidBytes(owner);
    parts.Group = HostFsSidBytes(group);
    parts.SaclPresent = (absolute->Control & SE_SACL_PRESENT) != 0;
    parts.DaclPresent = (absolute->Control & SE_DACL_PRESENT) != 0;
    // The control flag decides, not the pointer: an ACL whose present bit is off is left out even
    // if a pointer or offset is set.
    if (parts.SaclPresent) parts.Sacl = HostFsAclBytes(sacl);
    if (parts.DaclPresent) parts.Dacl = HostFsAclBytes(dacl);
    return parts;
}

// The self-relative descriptor of the parts the information asks for.
std::vector<UCHAR> HostFsJoinDescriptor(const HOSTFS_SECURITY_PARTS& Parts, SECURITY_INFORMATION Information) {
    // Room for the header is reserved first and filled in last, because the offsets are known only
    // once the parts are appended and the vector may move as it grows.
    std::vector<UCHAR> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE header = {SECURITY_DESCRIPTOR_REVISION, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
    auto append = [&](const std::vector<UCHAR>& Bytes) -> ULONG {
        if (Bytes.empty()) return 0;
        ULONG offset = (ULONG)out.size();
        out.insert(out.end(), Bytes.begin(), Bytes.end());
        // Pads with zeros to a multiple of 4 so that the next part starts aligned: a size of 50
        // becomes (50 + 3) & ~3 = 52. The returned offset was taken before the append, and since
        // the header is 20 bytes it cannot be mistaken for the 0 that means absent.
        out.resize((out.size() + 3) & ~(SIZE_T)3);
        return offset;
    };
    if (Information & OWNER_SECURITY_INFORMATION) header.Owner = append(Parts.Owner);
    if (Information & GROUP_SECURITY_INFORMATION) header.Group = append(Parts.Group);
    // A present but NULL ACL sets the control bit and leaves the offset 0, so splitting the result
    // gives the same parts again. An absent ACL leaves both clear.
    if ((Information & SACL_SECURITY_INFORMATION) && Parts.SaclPresent) {
        header.Control |= SE_SACL_PRESENT;
        header.Sacl = append(Parts.Sacl);
    }
    if ((Information & DACL_SECURITY_INFORMATION) && Parts.DaclPresent) {
        header.Control |= SE_DACL_PRESENT;
        header.Dacl = append(Parts.Dacl);
    }
    memcpy(out.data(), &header, sizeof(header));
    return out;
}

const SECURITY_INFORMATION HostFsAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// Joined, the parts take 120 bytes: the 20-byte header, the administrators' SID of 16 at offset
// 20, the system's SID of 12 at 36, and the ACL of 72 at 48.
std::vector<UCHAR> HostFsDefaultDescriptor() {
    HOSTFS_SECURITY_PARTS parts;
    parts.Owner = HostFsSidBytes(SeAliasAdminsSid);
    parts.Group = HostFsSidBytes(SeLocalSystemSid);
    // The 64 bytes after the ACL header are ample for the one ACE, which takes 20 with the
    // everyone SID. RtlCreateAcl records the whole 72 bytes as AclSize, so the spare room is
    // stored too.
    std::vector<UCHAR> acl(sizeof(ACL) + 64);
    RtlCreateAcl((PACL)acl.data(), (ULONG)acl.size(), ACL_REVISION);
    RtlAddAccessAllowedAce((PACL)acl.data(), ACL_REVISION, FILE_ALL_ACCESS, SeWorldSid);
    parts.Dacl = HostFsAclBytes((PACL)acl.data());
    parts.DaclPresent = TRUE;
    return HostFsJoinDescriptor(parts, HostFsAllParts);
}

NTSTATUS HostFsDecodeSecurity(PIRP Irp, HOSTFS_FCB** Fcb) {
    HOSTFS_CCB* ccb;
    return HostFsDecodeFileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject, Fcb, &ccb);
}

}  // namespace

// Falls back to the default when nothing is stored or the stored bytes do not validate. Callers
// therefore get a descriptor they can split without checking it again.
std::vector<UCHAR> HostFsDescriptorOf(HOSTFS_VCB* Vcb, ino_t Inode) {
    std::vector<UCHAR> stored;
    if (NT_SUCCESS(HostFsReadSideData(Vcb, Inode, HOSTFS_SIDE_SECURITY, &stored)) &&
        RtlValidSecurityDescriptor(stored.data())) {
        return stored;
    }
    return HostFsDefaultDescriptor();
}

// Stat is the new file's, and its inode keys the stored descriptor; ParentFd is the directory it
// was made in.
NTSTATUS HostFsAssignSecurity(HOSTFS_VCB* Vcb, PIRP Irp, int ParentFd, const struct stat& Stat) {
    PACCESS_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.SecurityContext->AccessState;
    std::vector<UCHAR> descriptor;
    if (state && state->SecurityDescriptor) {
        if (!RtlValidSecurityDescriptor(state->SecurityDescriptor)) return STATUS_INVALID_SECURITY_DESCR;
        // Splitting and joining turns either form into a self-relative one. An absolute descriptor
        // holds pointers and would mean nothing once stored as bytes.
        descriptor = HostFsJoinDescriptor(HostFsSplitDescriptor(state->SecurityDescriptor), HostFsAllParts);
    } else {
        struct stat parent;
        if (fstat(ParentFd, &parent) != 0) return HostFsStatusOfErrno(errno);
        // The parent's descriptor is copied whole at this moment, so a later change to the parent
        // does not reach this file. A parent with none of its own hands on the default.
        descriptor = HostFsDescriptorOf(Vcb, parent.st_ino);
    }
    return HostFsWriteSideData(Vcb, Stat.st_ino, HOSTFS_SIDE_SECURITY, descriptor.data(), (ULONG)descriptor.size());
}

NTSTATUS HostFsCommonQuerySecurity(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    NTSTATUS status = HostFsDecodeSecurity(Irp, &fcb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    ExAcquireResourceSharedLite(&fcb->Resource, TRUE);
    // Key.second is the inode number. The lock covers just the read, as what follows works on a
    // private copy.
    std::vector<UCHAR> stored = HostFsDescriptorOf(fcb->Vcb, fcb->Key.second);
    ExReleaseResourceLite(&fcb->Resource);
    std::vector<UCHAR> answer =
        HostFsJoinDescriptor(HostFsSplitDescriptor(stored.data()), stack->Parameters.QuerySecurity.SecurityInformation);
    PVOID buffer = HostFsUserBuffer(Irp);
    // Too small a buffer learns the length it needs.
    if (!buffer || stack->Parameters.QuerySecurity.Length < answer.size()) {
        return HostFsComplete(Irp, STATUS_BUFFER_OVERFLOW, answer.size());
    }
    memcpy(buffer, answer.data(), answer.size());
    return HostFsComplete(Irp, STATUS_SUCCESS, answer.size());
}

NTSTATUS HostFsCommonSetSecurity(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HOSTFS_FCB* fcb;
    NTSTATUS status = HostFsDecodeSecurity(Irp, &fcb);
    if (!NT_SUCCESS(status)) return HostFsComplete(Irp, status);
    PSECURITY_DESCRIPTOR given = stack->Parameters.SetSecurity.SecurityDescriptor;
    // The caller's descriptor is checked and split before the lock is taken, so bad input fails
    // without holding up other users of the file.
    if (!given || !RtlValidSecurityDescriptor(given)) return HostFsComplete(Irp, STATUS_INVALID_SECURITY_DESCR);
    SECURITY_INFORMATION information = stack->Parameters.SetSecurity.SecurityInformation;
    HOSTFS_SECURITY_PARTS parts = HostFsSplitDescriptor(given);
    // Held from reading the old descriptor to writing the new one. Otherwise one caller setting
    // the owner and another setting the DACL could each write back the other's old part.
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    std::vector<UCHAR> stored = HostFsDescriptorOf(fcb->Vcb, fcb->Key.second);
    HOSTFS_SECURITY_PARTS merged = HostFsSplitDescriptor(stored.data());
    // Parts the caller did not name keep their stored value. A named part is taken as given even
    // when missing, so naming the DACL with a descriptor that has none removes the stored one.
    if (information & OWNER_SECURITY_INFORMATION) merged.Owner = parts.Owner;
    if (information & GROUP_SECURITY_INFORMATION) merged.Group = parts.Group;
    if (information & SACL_SECURITY_INFORMATION) {
        merged.Sacl = parts.Sacl;
        merged.SaclPresent = parts.SaclPresent;
    }
    if (information & DACL_SECURITY_INFORMATION) {
        merged.Dacl = parts.Dacl;
        merged.DaclPresent = parts.DaclPresent;
    }
    // The whole descriptor is rebuilt, including the unchanged parts, because a new size for one
    // part moves the offsets of those after it.
    std::vector<UCHAR> descriptor = HostFsJoinDescriptor(merged, HostFsAllParts);
    status = HostFsWriteSideData(fcb->Vcb, fcb->Key.second, HOSTFS_SIDE_SECURITY, descriptor.data(),
                                 (ULONG)descriptor.size());
    ExReleaseResourceLite(&fcb->Resource);
    if (NT_SUCCESS(status)) HostFsNotify(fcb->Vcb, fcb->Name, FILE_NOTIFY_CHANGE_SECURITY, FILE_ACTION_MODIFIED);
    return HostFsComplete(Irp, status);
}
