// Security descriptors, absolute (pointers) and self-relative (offsets from the start).
#include "sep.h"

namespace {

PISECURITY_DESCRIPTOR SepAbsolute(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return (PISECURITY_DESCRIPTOR)SecurityDescriptor;
}

BOOLEAN SepIsSelfRelative(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return (SepAbsolute(SecurityDescriptor)->Control & SE_SELF_RELATIVE) != 0;
}

PVOID SepRelativePart(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Offset) {
    return Offset ? (PUCHAR)SecurityDescriptor + Offset : NULL;
}

PSID SepGroup(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Group);
    }
    return SepAbsolute(SecurityDescriptor)->Group;
}

PACL SepSacl(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!(SepAbsolute(SecurityDescriptor)->Control & SE_SACL_PRESENT)) return NULL;
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return (PACL)SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Sacl);
    }
    return SepAbsolute(SecurityDescriptor)->Sacl;
}

ULONG SepAppend(PUCHAR Base, ULONG* Offset, PVOID Part, ULONG Length) {
    if (!Part) return 0;
    ULONG at = *Offset;
    RtlCopyMemory(Base + at, Part, Length);
    *Offset += (Length + 3) & ~3u;
    return at;
}

}  // namespace

PSID SepOwner(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Owner);
    }
    return SepAbsolute(SecurityDescriptor)->Owner;
}

BOOLEAN SepDacl(PSECURITY_DESCRIPTOR SecurityDescriptor, PACL* Dacl) {
    if (!(SepAbsolute(SecurityDescriptor)->Control & SE_DACL_PRESENT)) return FALSE;
    if (SepIsSelfRelative(SecurityDescriptor)) {
        *Dacl = (PACL)SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Dacl);
    } else {
        *Dacl = SepAbsolute(SecurityDescriptor)->Dacl;
    }
    return TRUE;
}

NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    RtlZeroMemory(SecurityDescriptor, sizeof(SECURITY_DESCRIPTOR));
    SepAbsolute(SecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent, PACL Dacl,
                                      BOOLEAN DaclDefaulted) {
    PISECURITY_DESCRIPTOR sd = SepAbsolute(SecurityDescriptor);
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    sd->Dacl = DaclPresent ? Dacl : NULL;
    if (DaclPresent) sd->Control |= SE_DACL_PRESENT | (DaclDefaulted ? SE_DACL_DEFAULTED : 0);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent, PACL* Dacl,
                                      PBOOLEAN DaclDefaulted) {
    PACL dacl = NULL;
    *DaclPresent = SepDacl(SecurityDescriptor, &dacl);
    *Dacl = dacl;
    *DaclDefaulted = (SepAbsolute(SecurityDescriptor)->Control & SE_DACL_DEFAULTED) != 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner, BOOLEAN OwnerDefaulted) {
    PISECURITY_DESCRIPTOR sd = SepAbsolute(SecurityDescriptor);
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    sd->Owner = Owner;
    sd->Control = (SECURITY_DESCRIPTOR_CONTROL)((sd->Control & ~SE_OWNER_DEFAULTED) | (OwnerDefaulted ? SE_OWNER_DEFAULTED : 0));
    return STATUS_SUCCESS;
}

ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    auto aligned = [](ULONG length) { return (length + 3) & ~3u; };
    ULONG length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    PSID owner = SepOwner(SecurityDescriptor), group = SepGroup(SecurityDescriptor);
    PACL dacl = NULL, sacl = SepSacl(SecurityDescriptor);
    SepDacl(SecurityDescriptor, &dacl);
    if (owner) length += aligned(RtlLengthSid(owner));
    if (group) length += aligned(RtlLengthSid(group));
    if (dacl) length += aligned(dacl->AclSize);
    if (sacl) length += aligned(sacl->AclSize);
    return length;
}

BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!SecurityDescriptor || SepAbsolute(SecurityDescriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
    PSID owner = SepOwner(SecurityDescriptor), group = SepGroup(SecurityDescriptor);
    if ((owner && !RtlValidSid(owner)) || (group && !RtlValidSid(group))) return FALSE;
    PACL dacl = NULL;
    if (SepDacl(SecurityDescriptor, &dacl) && dacl && dacl->AclRevision != ACL_REVISION) return FALSE;
    return TRUE;
}

NTSTATUS RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                     PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor, PULONG BufferLength) {
    if (SepIsSelfRelative(AbsoluteSecurityDescriptor)) return STATUS_BAD_DESCRIPTOR_FORMAT;
    ULONG needed = RtlLengthSecurityDescriptor(AbsoluteSecurityDescriptor);
    if (*BufferLength < needed) {
        *BufferLength = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    PISECURITY_DESCRIPTOR absolute = SepAbsolute(AbsoluteSecurityDescriptor);
    PISECURITY_DESCRIPTOR_RELATIVE relative = (PISECURITY_DESCRIPTOR_RELATIVE)SelfRelativeSecurityDescriptor;
    PUCHAR base = (PUCHAR)relative;
    ULONG offset = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    relative->Revision = absolute->Revision;
    relative->Sbz1 = absolute->Sbz1;
    relative->Control = absolute->Control | SE_SELF_RELATIVE;
    relative->Owner = SepAppend(base, &offset, absolute->Owner, absolute->Owner ? RtlLengthSid(absolute->Owner) : 0);
    relative->Group = SepAppend(base, &offset, absolute->Group, absolute->Group ? RtlLengthSid(absolute->Group) : 0);
    PACL sacl = SepSacl(absolute);
    relative->Sacl = SepAppend(base, &offset, sacl, sacl ? sacl->AclSize : 0);
    PACL dacl = NULL;
    SepDacl(absolute, &dacl);
    relative->Dacl = SepAppend(base, &offset, dacl, dacl ? dacl->AclSize : 0);
    return STATUS_SUCCESS;
}

PSECURITY_DESCRIPTOR SepCaptureSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    ULONG length = RtlLengthSecurityDescriptor(SecurityDescriptor);
    PSECURITY_DESCRIPTOR copy = ExpAllocatePool(PagedPool, length, SEP_DESCRIPTOR_TAG);
    if (!copy) return NULL;
    if (SepIsSelfRelative(SecurityDescriptor)) {
        RtlCopyMemory(copy, SecurityDescriptor, length);
    } else {
        RtlAbsoluteToSelfRelativeSD(SecurityDescriptor, copy, &length);
    }
    return copy;
}
