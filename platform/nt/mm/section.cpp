// Sections backed by the paging file and their views. A section is an anonymous memory file
// of the host; a view maps it shared into the user address space of a process, below 2 GiB,
// so every view of one section sees the same bytes. Views can be mapped into and unmapped
// from any process by a thread of another one (a driver's system thread).
#include "mmp.h"

#include <sys/mman.h>
#include <unistd.h>

// Creates section objects, maps views of them and takes the views away again. Creation sizes a
// host file, hands its descriptor to a section object and returns a handle. Mapping copies the
// caller's arguments, references section and process, maps the file into a reserved range and
// records that range with the process. The record holds its own section reference, so a view
// outlives the handle it was made from. Unmapping removes the record first and then gives up the
// range. The section type has to be initialized before the rest is called.
POBJECT_TYPE MmSectionObjectType;

namespace {

constexpr ACCESS_MASK MmpSectionAllAccess = SECTION_ALL_ACCESS;

// Runs when the last reference goes. Views hold references too, so the descriptor stays open while
// a recorded view needs the section.
VOID MmpDeleteSection(PVOID Object) {
    MMP_SECTION* section = (MMP_SECTION*)Object;
    if (section->Fd >= 0) close(section->Fd);
}

BOOLEAN MmpIsWritableProtection(ULONG Protect) {
    return Protect == PAGE_READWRITE || Protect == PAGE_EXECUTE_READWRITE;
}

// The file reads as zeroes until written, and the host finds memory for a page only when it is
// touched. Fd is set on success alone, so a failed call leaves the caller nothing to close.
NTSTATUS MmpCreateBackingFile(ULONGLONG Size, int* Fd) {
    int fd = memfd_create("section", MFD_CLOEXEC);
    if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
    if (ftruncate(fd, (off_t)Size) != 0) {
        close(fd);
        return STATUS_SECTION_TOO_BIG;
    }
    *Fd = fd;
    return STATUS_SUCCESS;
}

// Maps [Offset, Offset + Size) of the section at a range reserved for it.
NTSTATUS MmpMapSection(MMP_SECTION* Section, PVOID Base, ULONGLONG Offset, SIZE_T Size, int HostProtection,
                       ULONG_PTR* Start) {
    // MAP_FIXED below replaces whatever lies at its address, so the range has to be reserved
    // first. The reservation also keeps the view below the user limit, which a plain mmap would
    // not promise.
    NTSTATUS status = MmpReserveLowRange(Base, Size, Start);
    if (!NT_SUCCESS(status)) return status;
    void* mapped = mmap((void*)*Start, Size, HostProtection, MAP_SHARED | MAP_FIXED, Section->Fd, (off_t)Offset);
    if (mapped == MAP_FAILED) {
        // The failed view must give its reservation back, or the addresses would stay taken with
        // no record of them.
        MmpUnmapRange(*Start, Size);
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// Private copy of the view's arguments: what is checked is what gets mapped, even if another
// thread changes the caller's memory meanwhile. MmpMapView updates Base and Size for the return.
struct MMP_VIEW_ARGUMENTS {
    PVOID Base;
    ULONGLONG Offset;
    SIZE_T Size;
};

// Probes and reads share one guarded block, so a raise from either becomes the returned status.
// BaseAddress and ViewSize are probed for writing because the results go back through them.
NTSTATUS MmpCaptureViewArguments(KPROCESSOR_MODE Mode, PVOID* BaseAddress, PLARGE_INTEGER SectionOffset,
                                 PSIZE_T ViewSize, MMP_VIEW_ARGUMENTS* Arguments) {
    return ExGuarded([&] {
        if (Mode == UserMode) {
            ProbeForWrite(BaseAddress, sizeof(PVOID), sizeof(ULONG));
            ProbeForWrite(ViewSize, sizeof(SIZE_T), sizeof(ULONG));
            if (SectionOffset) ProbeForWrite(SectionOffset, sizeof(LARGE_INTEGER), sizeof(ULONG));
        }
        Arguments->Base = *BaseAddress;
        Arguments->Size = *ViewSize;
        Arguments->Offset = SectionOffset ? (ULONGLONG)SectionOffset->QuadPart : 0;
    });
}

NTSTATUS MmpMapView(MMP_SECTION* Section, PEPROCESS Process, MMP_VIEW_ARGUMENTS* View, ULONG Protect) {
    int hostProtection;
    if (!MmpHostProtection(Protect, &hostProtection) || Protect == PAGE_NOACCESS) return STATUS_INVALID_PAGE_PROTECTION;
    // Views are shared mappings, so a writable one would change the bytes of a section made
    // read-only.
    if (MmpIsWritableProtection(Protect) && !MmpIsWritableProtection(Section->Protection))
        return STATUS_SECTION_PROTECTION;
    // Offsets go in steps of 64 KiB: 0x10000 passes, 0x18000 does not. Refusing an offset at or
    // past the end also keeps the subtractions below from wrapping.
    if (View->Offset % MMP_ALLOCATION_GRANULARITY || View->Offset >= Section->Size) return STATUS_INVALID_PARAMETER_6;
    // Size zero asks for the rest of the section: with 0x25000 bytes and offset 0x10000, the view
    // gets 0x15000.
    if (View->Size == 0) View->Size = (SIZE_T)(Section->Size - View->Offset);
    View->Size = ROUND_TO_PAGES(View->Size);
    // The section's size is whole pages, so rounding the view up first cannot refuse one that ends
    // inside it.
    if (View->Size > Section->Size - View->Offset) return STATUS_INVALID_VIEW_SIZE;
    ULONG_PTR start;
    NTSTATUS status = MmpMapSection(Section, View->Base, View->Offset, View->Size, hostProtection, &start);
    if (!NT_SUCCESS(status)) return status;
    // Taken before the record goes in: once inserted, another thread may unmap the view and drop
    // this reference at once.
    ObReferenceObject(Section);
    status = MmpInsertVad(Process, {start, View->Size, Section, FALSE, MmpVadView, MmpAccessOfHostProtection(hostProtection)});
    // The process may be going away or already have the range. Without a record nothing else would
    // undo the mapping or the reference, so both are undone here.
    if (!NT_SUCCESS(status)) {
        MmpUnmapRange(start, View->Size);
        ObDereferenceObject(Section);
        return status;
    }
    View->Base = (PVOID)start;
    return STATUS_SUCCESS;
}

}  // namespace

VOID MmInitializeSectionType() {
    OB_TYPE_INITIALIZER initializer = {};
    initializer.Name = u"Section";
    initializer.GenericMapping = {STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                  STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                  STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, MmpSectionAllAccess};
    initializer.ValidAccessMask = MmpSectionAllAccess;
    // Ties the descriptor's lifetime to the object: failed inserts and last dereferences both end
    // there.
    initializer.DeleteProcedure = MmpDeleteSection;
    ObCreateObjectType(&initializer, &MmSectionObjectType);
}

VOID MmShutdownSectionType() { MmSectionObjectType = NULL; }

NTSTATUS NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle) {
    PLAT_FAULT_POINT();
    if (FileHandle) return STATUS_NOT_SUPPORTED;  // only the paging file backs sections here
    int hostProtection;
    if (!MmpHostProtection(SectionPageProtection, &hostProtection) || SectionPageProtection == PAGE_NOACCESS)
        return STATUS_INVALID_PAGE_PROTECTION;
    if (AllocationAttributes != SEC_COMMIT && AllocationAttributes != SEC_RESERVE) return STATUS_INVALID_PARAMETER_6;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    // A kernel caller passing no MaximumSize leaves this zero, which the range check below
    // refuses.
    LARGE_INTEGER maximum = {};
    NTSTATUS status = ExGuarded([&] {
        if (mode == UserMode) ProbeForRead(MaximumSize, sizeof(LARGE_INTEGER), sizeof(ULONG));
        if (MaximumSize) maximum = *MaximumSize;
    });
    if (!NT_SUCCESS(status)) return status;
    // The sign is tested before the cast, which would turn a negative size into a huge one. The
    // limit applies before rounding, so 0x7FFFFFFF is accepted and becomes 0x80000000.
    if (maximum.QuadPart <= 0 || (ULONGLONG)maximum.QuadPart >= MMP_USER_LIMIT) return STATUS_INVALID_PARAMETER_4;
    ULONGLONG size = ROUND_TO_PAGES((ULONGLONG)maximum.QuadPart);
    int fd;
    status = MmpCreateBackingFile(size, &fd);
    if (!NT_SUCCESS(status)) return status;
    MMP_SECTION* section;
    status = ObCreateObject(mode, MmSectionObjectType, ObjectAttributes, sizeof(MMP_SECTION), (PVOID*)&section);
    if (!NT_SUCCESS(status)) {
        // Until the body is filled in, the descriptor belongs to this function. Afterwards the
        // object owns it, and closing it here as well would close it twice.
        close(fd);
        return status;
    }
    *section = {fd, size, SectionPageProtection};
    HANDLE handle;
    status = ObInsertObject(section, NULL, DesiredAccess, 0, NULL, &handle);
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS returned = ExGuarded([&] {
        if (mode == UserMode) ProbeForWrite(SectionHandle, sizeof(HANDLE), sizeof(ULONG));
        *SectionHandle = handle;
    });
    // The caller never learned the handle's value, so it has to be closed here or the section
    // would stay open. On success the insert's own status is passed on.
    if (!NT_SUCCESS(returned)) NtClose(handle);
    return NT_SUCCESS(returned) ? status : returned;
}

NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateSection(SectionHandle, DesiredAccess, ObjectAttributes, MaximumSize, SectionPageProtection,
                           AllocationAttributes, FileHandle);
}

NTSTATUS NtMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect) {
    PLAT_FAULT_POINT();
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    MMP_VIEW_ARGUMENTS view;
    // Captured before anything is referenced, so a bad pointer needs no cleanup.
    NTSTATUS status = MmpCaptureViewArguments(mode, BaseAddress, SectionOffset, ViewSize, &view);
    if (!NT_SUCCESS(status)) return status;
    // The handle must grant what the view will do: reading for every view, writing too for a
    // writable one. The section's own protection is checked separately in MmpMapView.
    ACCESS_MASK access = SECTION_MAP_READ | (MmpIsWritableProtection(Win32Protect) ? SECTION_MAP_WRITE : 0);
    MMP_SECTION* section;
    status = ObReferenceObjectByHandle(SectionHandle, access, MmSectionObjectType, mode, (PVOID*)&section, NULL);
    if (!NT_SUCCESS(status)) return status;
    PEPROCESS process;
    status =
        ObReferenceObjectByHandle(ProcessHandle, PROCESS_VM_OPERATION, PsProcessType, mode, (PVOID*)&process, NULL);
    if (NT_SUCCESS(status)) {
        status = MmpMapView(section, process, &view, Win32Protect);
        ObDereferenceObject(process);
    }
    // Drops only the reference taken from the handle; a mapped view keeps the one MmpMapView took.
    ObDereferenceObject(section);
    if (!NT_SUCCESS(status)) return status;
    // The caller's pointers were probed; a fault now leaves the view for the process's end.
    return ExGuarded([&] {
        *BaseAddress = view.Base;
        *ViewSize = view.Size;
    });
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect) {
    KI_KERNEL_MODE_CALL kernel;
    return NtMapViewOfSection(SectionHandle, ProcessHandle, BaseAddress, ZeroBits, CommitSize, SectionOffset, ViewSize,
                              InheritDisposition, AllocationType, Win32Protect);
}

NTSTATUS NtUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    PEPROCESS process;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_VM_OPERATION, PsProcessType, KeGetPreviousMode(),
                                                (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    MMP_VAD vad;
    // An address anywhere in the view will do: 0x11234 finds a view of 0x3000 bytes at 0x10000,
    // which is then removed by its start. Private and registered ranges do not match. Finding and
    // removing are separate steps, so the range is released only if the removal succeeded too.
    BOOLEAN found = MmpFindVad(process, (ULONG_PTR)BaseAddress, MmpVadView, &vad) && MmpRemoveVad(process, vad.Start, &vad);
    if (found) MmpReleaseRange(process, vad);
    // The process reference is held until now because MmpReleaseRange needs it.
    ObDereferenceObject(process);
    return found ? STATUS_SUCCESS : STATUS_NOT_MAPPED_VIEW;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    KI_KERNEL_MODE_CALL kernel;
    return NtUnmapViewOfSection(ProcessHandle, BaseAddress);
}
