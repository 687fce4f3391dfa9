// NtQuerySecurityObject and NtSetSecurityObject on file handles: the handle must grant what
// the parts named need (READ_CONTROL to read the owner, group or DACL, WRITE_OWNER to set the
// owner or group, WRITE_DAC to set the DACL, ACCESS_SYSTEM_SECURITY for the SACL), and the
// request goes to the file system as IRP_MJ_QUERY_SECURITY (the caller's buffer, as Windows
// hands it) or IRP_MJ_SET_SECURITY (a captured, validated copy of the descriptor). A buffer
// too small answers STATUS_BUFFER_TOO_SMALL with the length the descriptor needs. Other
// objects keep their security with the object manager, which does not serve these yet.
#include "iop.h"
#include "../se/sep.h"

namespace {

ACCESS_MASK IopQuerySecurityAccess(SECURITY_INFORMATION Information) {
    ACCESS_MASK access = 0;
    if (Information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
        access |= READ_CONTROL;
    if (Information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
    return access;
}

ACCESS_MASK IopSetSecurityAccess(SECURITY_INFORMATION Information) {
    ACCESS_MASK access = 0;
    if (Information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) access |= WRITE_OWNER;
    if (Information & DACL_SECURITY_INFORMATION) access |= WRITE_DAC;
    if (Information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
    return access;
}

// The handle's file, its handle granting every right the parts need.
NTSTATUS IopReferenceSecuredFile(HANDLE Handle, ACCESS_MASK Access, IOP_FILE_SERVICE* Service) {
    NTSTATUS status = IopReferenceServiceFile(Handle, NULL, Service);
    if (status == STATUS_OBJECT_TYPE_MISMATCH) return STATUS_NOT_IMPLEMENTED;
    if (!NT_SUCCESS(status)) return status;
    if ((Service->Granted & Access) == Access) return STATUS_SUCCESS;
    IopDereferenceServiceFile(Service);
    return STATUS_ACCESS_DENIED;
}

NTSTATUS IopSendSecurityIrp(IOP_FILE_SERVICE* Service, PIRP Irp, PIO_STATUS_BLOCK IoStatus) {
    IopLockServiceFile(Service);
    NTSTATUS status = IopCallFileDriver(Service->File, Irp, Service->Mode, NULL, IoStatus, TRUE);
    IopDereferenceServiceFile(Service);
    return status;
}

}  // namespace

NTSTATUS NtQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length, PULONG LengthNeeded) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = ExGuarded([&] {
        if (mode != UserMode) return;
        ProbeForWrite(SecurityDescriptor, Length, sizeof(ULONG));
        ProbeForWrite(LengthNeeded, sizeof(ULONG), sizeof(ULONG));
    });
    if (!NT_SUCCESS(status)) return status;
    IOP_FILE_SERVICE service;
    status = IopReferenceSecuredFile(Handle, IopQuerySecurityAccess(SecurityInformation), &service);
    if (!NT_SUCCESS(status)) return status;
    PIRP irp = IopAllocateServiceIrp(&service, IRP_MJ_QUERY_SECURITY, 0);
    if (!irp) {
        IopDereferenceServiceFile(&service);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->UserBuffer = Length ? SecurityDescriptor : NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.QuerySecurity.SecurityInformation = SecurityInformation;
    next->Parameters.QuerySecurity.Length = Length;
    IO_STATUS_BLOCK ioStatus = {};
    status = IopSendSecurityIrp(&service, irp, &ioStatus);
    // The file system tells a buffer too small with the length it needs.
    if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) return status;
    NTSTATUS written = ExGuarded([&] { *LengthNeeded = (ULONG)ioStatus.Information; });
    return NT_SUCCESS(written) ? status : written;
}

NTSTATUS NtSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    if (!SecurityDescriptor) return STATUS_ACCESS_VIOLATION;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    IOP_FILE_SERVICE service;
    NTSTATUS status = IopReferenceSecuredFile(Handle, IopSetSecurityAccess(SecurityInformation), &service);
    if (!NT_SUCCESS(status)) return status;
    PSECURITY_DESCRIPTOR captured;
    status = SepCaptureSecurityDescriptor(mode, SecurityDescriptor, &captured);
    if (!NT_SUCCESS(status)) {
        IopDereferenceServiceFile(&service);
        return status;
    }
    PIRP irp = IopAllocateServiceIrp(&service, IRP_MJ_SET_SECURITY, 0);
    if (irp) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.SetSecurity.SecurityInformation = SecurityInformation;
        next->Parameters.SetSecurity.SecurityDescriptor = captured;
        IO_STATUS_BLOCK ioStatus = {};
        status = IopSendSecurityIrp(&service, irp, &ioStatus);
    } else {
        IopDereferenceServiceFile(&service);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreePoolWithTag(captured, SEP_DESCRIPTOR_TAG);
    return status;
}
