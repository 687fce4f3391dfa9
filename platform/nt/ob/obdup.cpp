// Handle duplication, within a process and across processes.
#include "obp.h"

namespace {

// The access of the new handle: the source's with DUPLICATE_SAME_ACCESS, else the one asked
// for, which a user-mode caller gets only within the source's or by the object's security.
NTSTATUS ObpDuplicateAccess(const OBP_HANDLE_ENTRY& Source, ACCESS_MASK DesiredAccess, ULONG Options,
                            KPROCESSOR_MODE Mode, PACCESS_MASK Granted) {
    if (Options & DUPLICATE_SAME_ACCESS) {
        *Granted = Source.GrantedAccess;
        return STATUS_SUCCESS;
    }
    ACCESS_MASK desired = ObpMapGeneric(ObGetObjectType(Source.Object), DesiredAccess);
    // A KernelMode caller gets what it asks for. A UserMode caller does too when that is a subset
    // of the source's access: 0x1 out of 0x3 passes, while 0x4 goes on to ObpCheckAccess.
    if (Mode == KernelMode || (Source.GrantedAccess & desired) == desired) {
        *Granted = desired;
        return STATUS_SUCCESS;
    }
    return ObpCheckAccess(Source.Object, desired, Mode, Granted);
}

}  // namespace

// Works in two halves: it takes a referenced copy of the source's entry, then makes a handle to
// the same object in the target. The reference in entry carries the object between them and is
// dropped at the end.
NTSTATUS NtDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes, ULONG Options) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    PEPROCESS source;
    NTSTATUS status = ObReferenceObjectByHandle(SourceProcessHandle, PROCESS_DUP_HANDLE, PsProcessType, mode,
                                                (PVOID*)&source, NULL);
    if (!NT_SUCCESS(status)) return status;
    OBP_HANDLE_ENTRY entry;
    status = ObpReferenceHandleEntry(SourceHandle, mode, source, &entry);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(source);
        return status;
    }
    // The entry is already referenced, so the object outlives even its last handle. The target has
    // not been looked at yet, so the source stays closed when a later step fails.
    if (Options & DUPLICATE_CLOSE_SOURCE) ObpCloseProcessHandle(source, SourceHandle);
    ObDereferenceObject(source);

    PEPROCESS target = NULL;
    // With a NULL target the steps below are skipped and status is still success, so a call with
    // DUPLICATE_CLOSE_SOURCE just closes the source.
    if (TargetProcessHandle) {
        status = ObReferenceObjectByHandle(TargetProcessHandle, PROCESS_DUP_HANDLE, PsProcessType, mode,
                                           (PVOID*)&target, NULL);
    }
    ACCESS_MASK granted = 0;
    if (NT_SUCCESS(status) && target) status = ObpDuplicateAccess(entry, DesiredAccess, Options, mode, &granted);
    if (NT_SUCCESS(status) && target) {
        // Only a KernelMode caller may place the new handle in the kernel table; attributes
        // outside the mask are dropped.
        ULONG attributes = HandleAttributes & (mode == KernelMode ? OBJ_KERNEL_HANDLE | OBJ_INHERIT : OBJ_INHERIT);
        HANDLE handle;
        status = ObpCreateHandle(target, entry.Object, granted, attributes, &handle);
        if (NT_SUCCESS(status)) *TargetHandle = handle;
    }
    if (target) ObDereferenceObject(target);
    ObDereferenceObject(entry.Object);
    return status;
}

NTSTATUS ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes, ULONG Options) {
    KI_KERNEL_MODE_CALL kernel;
    return NtDuplicateObject(SourceProcessHandle, SourceHandle, TargetProcessHandle, TargetHandle, DesiredAccess,
                             HandleAttributes, Options);
}
