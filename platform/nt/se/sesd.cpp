// Security descriptors, absolute (pointers) and self-relative (offsets from the start), and the
// capture of a caller's descriptor into a self-relative pool copy.
#include "sep.h"

namespace {

// Both forms begin with the same Revision, Sbz1 and Control fields, so this view may read those of
// either form; the pointers behind them only exist in the absolute one.
PISECURITY_DESCRIPTOR SepAbsolute(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return (PISECURITY_DESCRIPTOR)SecurityDescriptor;
}

BOOLEAN SepIsSelfRelative(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return (SepAbsolute(SecurityDescriptor)->Control & SE_SELF_RELATIVE) != 0;
}

// Offset 0 would be the header itself, so it stands for a missing part and becomes NULL.
PVOID SepRelativePart(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Offset) {
    return Offset ? (PUCHAR)SecurityDescriptor + Offset : NULL;
}

PSID SepGroup(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Group);
    }
    return SepAbsolute(SecurityDescriptor)->Group;
}

// The pointer counts only when the present bit is set, whatever the field holds.
PACL SepSacl(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!(SepAbsolute(SecurityDescriptor)->Control & SE_SACL_PRESENT)) return NULL;
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return (PACL)SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Sacl);
    }
    return SepAbsolute(SecurityDescriptor)->Sacl;
}

// Copies one part to the running offset and returns where it went, or 0 for a missing part, which
// is how the relative form records absence. The next part starts on a multiple of 4: a 30-byte ACL
// at 48 moves the offset to 80.
ULONG SepAppend(PUCHAR Base, ULONG* Offset, PVOID Part, ULONG Length) {
    if (!Part) return 0;
    ULONG at = *Offset;
    RtlCopyMemory(Base + at, Part, Length);
    *Offset += (Length + 3) & ~3u;
    return at;
}

// The parts in the order a self-relative descriptor lays them out, with their lengths.
enum SEP_PART { SepPartOwner, SepPartGroup, SepPartSacl, SepPartDacl, SepPartCount };
// A missing part has a NULL address and length 0.
struct SEP_PARTS {
    PVOID Address[SepPartCount];
    ULONG Length[SepPartCount];
};

// A part's length is read once and only that much is copied, so a caller changing it meanwhile
// cannot make the copy overrun; UserMode parts are probed before each read.
ULONG SepMeasureSid(KPROCESSOR_MODE Mode, PSID Sid) {
    // RtlLengthSid reads the subauthority count from the fixed part, so that part is probed first
    // and the whole SID once its length is known.
    if (Mode == UserMode) ProbeForRead(Sid, FIELD_OFFSET(SID, SubAuthority), sizeof(ULONG));
    ULONG length = RtlLengthSid(Sid);
    if (Mode == UserMode) ProbeForRead(Sid, length, sizeof(ULONG));
    return length;
}

ULONG SepMeasureAcl(KPROCESSOR_MODE Mode, PACL Acl) {
    if (Mode == UserMode) ProbeForRead(Acl, sizeof(ACL), sizeof(ULONG));
    // AclSize is kept in a local, so the second probe, the allocation and the copy all use the
    // same value.
    ULONG length = Acl->AclSize;
    if (Mode == UserMode) ProbeForRead(Acl, length, sizeof(ULONG));
    return length;
}

// Takes either form. UserMode needs the private header from SepReadHeader, since the descriptor
// itself is read here without a probe; a failing probe of a part raises out of this function.
SEP_PARTS SepMeasureParts(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR SecurityDescriptor) {
    SEP_PARTS parts = {};
    parts.Address[SepPartOwner] = SepOwner(SecurityDescriptor);
    parts.Address[SepPartGroup] = SepGroup(SecurityDescriptor);
    parts.Address[SepPartSacl] = SepSacl(SecurityDescriptor);
    // SepDacl writes nothing when no DACL is present; the address then stays NULL from the
    // initialiser.
    SepDacl(SecurityDescriptor, (PACL*)&parts.Address[SepPartDacl]);
    for (int part = 0; part < SepPartCount; part++) {
        if (!parts.Address[part]) continue;
        // Owner and group come before SepPartSacl in the enum and are SIDs, the rest are ACLs; a
        // new part must keep to this split.
        parts.Length[part] = part < SepPartSacl ? SepMeasureSid(Mode, parts.Address[part])
                                                : SepMeasureAcl(Mode, (PACL)parts.Address[part]);
    }
    return parts;
}

// Must round just as SepAppend does, or the copy would outgrow its block. A 20-byte header, SIDs
// of 12 and 16 bytes and a 30-byte ACL give 20 + 12 + 16 + 32 = 80.
ULONG SepRelativeLength(const SEP_PARTS& Parts) {
    ULONG length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    for (ULONG part : Parts.Length) length += (part + 3) & ~3u;
    return length;
}

// Relative holds SepRelativeLength(Parts) bytes.
VOID SepWriteRelative(PISECURITY_DESCRIPTOR Header, const SEP_PARTS& Parts, PSECURITY_DESCRIPTOR Relative) {
    PISECURITY_DESCRIPTOR_RELATIVE relative = (PISECURITY_DESCRIPTOR_RELATIVE)Relative;
    relative->Revision = Header->Revision;
    relative->Sbz1 = Header->Sbz1;
    // The present bits are carried over, so a DACL that is present but NULL stays so: its bit is
    // set and its offset is 0.
    relative->Control = Header->Control | SE_SELF_RELATIVE;
    // Listed in the order of SEP_PART, since the loop pairs offsets and parts by index.
    ULONG* offsets[SepPartCount] = {&relative->Owner, &relative->Group, &relative->Sacl, &relative->Dacl};
    ULONG offset = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    for (int part = 0; part < SepPartCount; part++) {
        *offsets[part] = SepAppend((PUCHAR)Relative, &offset, Parts.Address[part], Parts.Length[part]);
    }
}

// The caller's header, read once, in absolute form: its parts point at the caller's memory.
SECURITY_DESCRIPTOR SepReadHeader(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR SecurityDescriptor) {
    // The form is unknown until Control is read, so only the smaller relative header is probed at
    // first; the absolute one is probed in full below, once it is known to be there.
    if (Mode == UserMode) ProbeForRead(SecurityDescriptor, sizeof(SECURITY_DESCRIPTOR_RELATIVE), sizeof(ULONG));
    SECURITY_DESCRIPTOR_RELATIVE relative = *(PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor;
    SECURITY_DESCRIPTOR header = {};
    if (relative.Control & SE_SELF_RELATIVE) {
        header.Revision = relative.Revision;
        header.Sbz1 = relative.Sbz1;
        header.Owner = SepRelativePart(SecurityDescriptor, relative.Owner);
        header.Group = SepRelativePart(SecurityDescriptor, relative.Group);
        header.Sacl = (PACL)SepRelativePart(SecurityDescriptor, relative.Sacl);
        header.Dacl = (PACL)SepRelativePart(SecurityDescriptor, relative.Dacl);
    } else {
        if (Mode == UserMode) ProbeForRead(SecurityDescriptor, sizeof(SECURITY_DESCRIPTOR), sizeof(ULONG));
        header = *SepAbsolute(SecurityDescriptor);
    }
    // Control is taken from the first read for both forms, so it agrees with the branch chosen
    // above. The self-relative bit is cleared because the header now holds pointers, which
    // SepOwner and the others would otherwise treat as offsets.
    header.Control = (SECURITY_DESCRIPTOR_CONTROL)(relative.Control & ~SE_SELF_RELATIVE);
    return header;
}

// Reads the header and measures the parts, probing all of them whole, so that copying them
// afterwards cannot fault.
NTSTATUS SepProbeDescriptor(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR SecurityDescriptor, PISECURITY_DESCRIPTOR Header,
                            SEP_PARTS* Parts) {
    // ProbeForRead reports a bad address by raising, and the handler turns that into a returned
    // status. Nothing is allocated in here, so leaving early loses nothing.
    try {
        *Header = SepReadHeader(Mode, SecurityDescriptor);
        // Checked before the parts are followed, as the pointers of an unknown revision mean
        // nothing.
        if (Header->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_INVALID_SECURITY_DESCR;
        *Parts = SepMeasureParts(Mode, Header);
        return STATUS_SUCCESS;
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
}

// A part of a self-relative block lies inside the block.
BOOLEAN SepSidFits(PUCHAR Base, ULONG Length, ULONG Offset) {
    if (!Offset) return TRUE;
    // Offset is compared first because the unsigned difference would wrap. In a block of 80 bytes
    // an offset of 76 leaves 4, too few for the fixed part of a SID.
    if (Offset > Length || Length - Offset < FIELD_OFFSET(SID, SubAuthority)) return FALSE;
    return RtlValidSid(Base + Offset) && RtlLengthSid(Base + Offset) <= Length - Offset;
}

BOOLEAN SepAclFits(PUCHAR Base, ULONG Length, ULONG Offset) {
    if (!Offset) return TRUE;
    if (Offset > Length || Length - Offset < sizeof(ACL)) return FALSE;
    PACL acl = (PACL)(Base + Offset);
    // AclSize must fit the rest of the block before SepAclWellFormed uses it as the limit of its
    // walk.
    return acl->AclSize <= Length - Offset && SepAclWellFormed(acl);
}

// The bounds of all parts come first; RtlValidSecurityDescriptor follows the offsets without
// knowing the length of the block.
BOOLEAN SepValidCopy(PSECURITY_DESCRIPTOR Copy, ULONG Length) {
    PISECURITY_DESCRIPTOR_RELATIVE relative = (PISECURITY_DESCRIPTOR_RELATIVE)Copy;
    PUCHAR base = (PUCHAR)Copy;
    return SepSidFits(base, Length, relative->Owner) && SepSidFits(base, Length, relative->Group) &&
           SepAclFits(base, Length, relative->Sacl) && SepAclFits(base, Length, relative->Dacl) &&
           RtlValidSecurityDescriptor(Copy);
}

}  // namespace

PSID SepOwner(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SepIsSelfRelative(SecurityDescriptor)) {
        return SepRelativePart(SecurityDescriptor, ((PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptor)->Owner);
    }
    return SepAbsolute(SecurityDescriptor)->Owner;
}

// Three outcomes: FALSE leaves Dacl unwritten, so callers set it to NULL beforehand; TRUE with
// NULL is a NULL DACL, which SeAccessCheck treats as full access; TRUE with a pointer is a DACL to
// walk.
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
    // All zero means absolute form, no owner or group and no ACL present.
    RtlZeroMemory(SecurityDescriptor, sizeof(SECURITY_DESCRIPTOR));
    SepAbsolute(SecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

// Stores only the pointer, so the ACL must outlive the descriptor. A self-relative descriptor is
// refused, as its field is an offset and has no room for a pointer.
NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent, PACL Dacl,
                                      BOOLEAN DaclDefaulted) {
    PISECURITY_DESCRIPTOR sd = SepAbsolute(SecurityDescriptor);
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    // Both bits are cleared first so that nothing of an earlier DACL remains; without DaclPresent
    // the defaulted flag is ignored.
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    sd->Dacl = DaclPresent ? Dacl : NULL;
    if (DaclPresent) sd->Control |= SE_DACL_PRESENT | (DaclDefaulted ? SE_DACL_DEFAULTED : 0);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent, PACL* Dacl,
                                      PBOOLEAN DaclDefaulted) {
    // Stays NULL when no DACL is present, so the caller never receives an unset pointer.
    PACL dacl = NULL;
    *DaclPresent = SepDacl(SecurityDescriptor, &dacl);
    *Dacl = dacl;
    *DaclDefaulted = (SepAbsolute(SecurityDescriptor)->Control & SE_DACL_DEFAULTED) != 0;
    return STATUS_SUCCESS;
}

// Keeps the pointer without copying the SID; a NULL Owner removes the owner.
NTSTATUS RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner, BOOLEAN OwnerDefaulted) {
    PISECURITY_DESCRIPTOR sd = SepAbsolute(SecurityDescriptor);
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    sd->Owner = Owner;
    sd->Control = (SECURITY_DESCRIPTOR_CONTROL)((sd->Control & ~SE_OWNER_DEFAULTED) | (OwnerDefaulted ? SE_OWNER_DEFAULTED : 0));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID* Owner, PBOOLEAN OwnerDefaulted) {
    *Owner = SepOwner(SecurityDescriptor);
    *OwnerDefaulted = (SepAbsolute(SecurityDescriptor)->Control & SE_OWNER_DEFAULTED) != 0;
    return STATUS_SUCCESS;
}

// Gives the packed self-relative size for both forms, which for an absolute descriptor is what
// RtlAbsoluteToSelfRelativeSD needs. KernelMode means that no part is probed.
ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return SepRelativeLength(SepMeasureParts(KernelMode, SecurityDescriptor));
}

// Has no length to check against, so the parts must already be known to be readable. Missing parts
// are valid.
BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!SecurityDescriptor || SepAbsolute(SecurityDescriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
    PSID owner = SepOwner(SecurityDescriptor), group = SepGroup(SecurityDescriptor);
    if ((owner && !RtlValidSid(owner)) || (group && !RtlValidSid(group))) return FALSE;
    PACL dacl = NULL;
    if (SepDacl(SecurityDescriptor, &dacl) && dacl && dacl->AclRevision != ACL_REVISION) return FALSE;
    return TRUE;
}

BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptorInput, ULONG SecurityDescriptorLength,
                                           SECURITY_INFORMATION RequiredInformation) {
    if (!SecurityDescriptorInput || SecurityDescriptorLength < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return FALSE;
    auto relative = (PISECURITY_DESCRIPTOR_RELATIVE)SecurityDescriptorInput;
    if (relative->Revision != SECURITY_DESCRIPTOR_REVISION || !(relative->Control & SE_SELF_RELATIVE)) return FALSE;
    // Owner and group are required by a nonzero offset, the ACLs by their present bit, so a NULL
    // DACL satisfies a request for a DACL.
    if ((RequiredInformation & OWNER_SECURITY_INFORMATION) && !relative->Owner) return FALSE;
    if ((RequiredInformation & GROUP_SECURITY_INFORMATION) && !relative->Group) return FALSE;
    if ((RequiredInformation & DACL_SECURITY_INFORMATION) && !(relative->Control & SE_DACL_PRESENT)) return FALSE;
    if ((RequiredInformation & SACL_SECURITY_INFORMATION) && !(relative->Control & SE_SACL_PRESENT)) return FALSE;
    return SepValidCopy(SecurityDescriptorInput, SecurityDescriptorLength);
}

NTSTATUS RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                     PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor, PULONG BufferLength) {
    if (SepIsSelfRelative(AbsoluteSecurityDescriptor)) return STATUS_BAD_DESCRIPTOR_FORMAT;
    SEP_PARTS parts = SepMeasureParts(KernelMode, AbsoluteSecurityDescriptor);
    ULONG needed = SepRelativeLength(parts);
    // Calling with a length of 0 yields the size to allocate. On success BufferLength is not
    // changed.
    if (*BufferLength < needed) {
        *BufferLength = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    SepWriteRelative(SepAbsolute(AbsoluteSecurityDescriptor), parts, SelfRelativeSecurityDescriptor);
    return STATUS_SUCCESS;
}

// Probes and measures, copies, then validates the copy, which the caller of the service cannot
// change any more. On success the caller owns the block and frees it with SEP_DESCRIPTOR_TAG; on
// failure Captured is NULL.
NTSTATUS SepCaptureSecurityDescriptor(KPROCESSOR_MODE Mode, PSECURITY_DESCRIPTOR SecurityDescriptor,
                                      PSECURITY_DESCRIPTOR* Captured) {
    *Captured = NULL;
    SECURITY_DESCRIPTOR header;
    SEP_PARTS parts;
    NTSTATUS status = SepProbeDescriptor(Mode, SecurityDescriptor, &header, &parts);
    if (!NT_SUCCESS(status)) return status;
    ULONG length = SepRelativeLength(parts);
    PSECURITY_DESCRIPTOR copy = ExpAllocatePool(PagedPool, length, SEP_DESCRIPTOR_TAG);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    // Uses the header and lengths already read, so the copy fills just the length computed for it
    // even if the source changes in the meantime.
    SepWriteRelative(&header, parts, copy);
    if (!SepValidCopy(copy, length)) {
        ExFreePoolWithTag(copy, SEP_DESCRIPTOR_TAG);
        return STATUS_INVALID_SECURITY_DESCR;
    }
    *Captured = copy;
    return STATUS_SUCCESS;
}
