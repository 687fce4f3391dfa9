// The security of objects: the access check of an open against an object's descriptor, and
// the replacement of parts of that descriptor. A descriptor may be replaced while another
// thread checks against it, so checks hold the security lock shared.
#include "obp.h"
#include "../se/sep.h"

namespace {

std::shared_mutex ObpSecurityLock;

NTSTATUS ObpAccessCheck(PVOID Object, PSECURITY_SUBJECT_CONTEXT Subject, ACCESS_MASK DesiredAccess,
                        ACCESS_MASK PreviouslyGranted, KPROCESSOR_MODE AccessMode, PACCESS_MASK Granted) {
    POBJECT_TYPE type = ObGetObjectType(Object);
    NTSTATUS status;
    {
        std::shared_lock<std::shared_mutex> guard(ObpSecurityLock);
        SeAccessCheck(ObpHeader(Object)->SecurityDescriptor, Subject, FALSE, DesiredAccess, PreviouslyGranted, NULL,
                      &type->TypeInfo.GenericMapping, AccessMode, Granted, &status);
    }
    ACCESS_MASK valid = type->TypeInfo.ValidAccessMask;
    if (NT_SUCCESS(status) && (DesiredAccess & MAXIMUM_ALLOWED) && valid) *Granted &= valid | ACCESS_SYSTEM_SECURITY;
    return status;
}

PSID ObpOwner(PSECURITY_DESCRIPTOR Descriptor) { return Descriptor ? SepOwner(Descriptor) : NULL; }

// FALSE: no DACL present (everyone is granted everything).
BOOLEAN ObpDacl(PSECURITY_DESCRIPTOR Descriptor, PACL* Dacl) {
    *Dacl = NULL;
    return Descriptor && SepDacl(Descriptor, Dacl);
}

}  // namespace

NTSTATUS ObpCheckAccess(PVOID Object, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE AccessMode, PACCESS_MASK Granted) {
    SECURITY_SUBJECT_CONTEXT subject = {};
    if (AccessMode == UserMode) SeCaptureSubjectContext(&subject);
    NTSTATUS status = ObpAccessCheck(Object, &subject, DesiredAccess, 0, AccessMode, Granted);
    if (AccessMode == UserMode) SeReleaseSubjectContext(&subject);
    return status;
}

BOOLEAN ObCheckObjectAccess(PVOID Object, PACCESS_STATE AccessState, BOOLEAN TypeMutexLocked,
                            KPROCESSOR_MODE AccessMode, PNTSTATUS AccessStatus) {
    ACCESS_MASK granted = 0;
    *AccessStatus = ObpAccessCheck(Object, &AccessState->SubjectSecurityContext, AccessState->RemainingDesiredAccess,
                                   AccessState->PreviouslyGrantedAccess, AccessMode, &granted);
    if (!NT_SUCCESS(*AccessStatus)) return FALSE;
    AccessState->PreviouslyGrantedAccess |= granted;
    AccessState->RemainingDesiredAccess = 0;
    return TRUE;
}

// The new descriptor is built from the parts named and the object's other parts, and
// validated as a copy before it replaces the old one.
NTSTATUS ObSetSecurityObjectByPointer(PVOID Object, SECURITY_INFORMATION SecurityInformation,
                                      PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (SecurityInformation & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) return STATUS_NOT_IMPLEMENTED;
    if (!SecurityDescriptor) return STATUS_INVALID_PARAMETER;
    OBJECT_HEADER* header = ObpHeader(Object);
    std::unique_lock<std::shared_mutex> guard(ObpSecurityLock);
    PSECURITY_DESCRIPTOR old = header->SecurityDescriptor;
    SECURITY_DESCRIPTOR merged;
    RtlCreateSecurityDescriptor(&merged, SECURITY_DESCRIPTOR_REVISION);
    RtlSetOwnerSecurityDescriptor(
        &merged, ObpOwner((SecurityInformation & OWNER_SECURITY_INFORMATION) ? SecurityDescriptor : old), FALSE);
    PACL dacl;
    BOOLEAN present = ObpDacl((SecurityInformation & DACL_SECURITY_INFORMATION) ? SecurityDescriptor : old, &dacl);
    RtlSetDaclSecurityDescriptor(&merged, present, dacl, FALSE);
    PSECURITY_DESCRIPTOR copy;
    NTSTATUS status = SepCaptureSecurityDescriptor(KernelMode, &merged, &copy);
    if (!NT_SUCCESS(status)) return status;
    header->SecurityDescriptor = copy;
    guard.unlock();
    if (old) ExFreePoolWithTag(old, SEP_DESCRIPTOR_TAG);
    return STATUS_SUCCESS;
}
