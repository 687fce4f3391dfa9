// Memory descriptor lists. The machine shares one address space, so a locked range is
// mapped for the system at its own address.
#include "mmp.h"

// Describes buffers by page base, offset and length, and keeps in MdlFlags how far each descriptor
// has got. Locking and mapping change only the descriptor: no page is pinned or moved, and the
// mapped address is the described one. MmProbeAndLockPages or MmBuildMdlForNonPagedPool has to
// come before a mapping, or the verifier check fails. MappedSystemVa ties the calls together:
// mapping sets it with its flag, unmapping and unlocking clear both.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    if (!NT_SUCCESS(PLAT_FAULT_CHECK("IoAllocateMdl"))) return NULL;
    PMDL mdl = (PMDL)ExpAllocatePool(NonPagedPoolNx, sizeof(MDL), MMP_TAG_MDL);
    if (!mdl) return NULL;
    RtlZeroMemory(mdl, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    // Address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (!Irp) return mdl;
    if (!SecondaryBuffer) {
        Irp->MdlAddress = mdl;
        return mdl;
    }
    // Walks the links rather than the entries, so an IRP with no MDL yet takes this one as its
    // first.
    PMDL* tail = &Irp->MdlAddress;
    while (*tail) tail = &(*tail)->Next;
    *tail = mdl;
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, MMP_TAG_MDL); }

// A user-mode caller may describe only memory of its own: a range in pool, unmapped, or
// wrapping raises STATUS_ACCESS_VIOLATION as the fault would on Windows.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    BOOLEAN write = Operation != IoReadAccess;
    // Kernel callers skip the check. The raise comes before any flag changes, so a refused MDL is
    // left as it was.
    if (AccessMode == UserMode && !MmpIsUserRange(address, MemoryDescriptorList->ByteCount, write))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    MemoryDescriptorList->Process = PsGetCurrentProcess();
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0);
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
        PlatVerifierFail("MmUnlockPages: MDL %p is not locked", MemoryDescriptorList);
    // Unlocking also ends a system mapping, so MmUnmapLockedPages need not come first.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = NULL;
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
    if (!(MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        PlatVerifierFail("MmMapLockedPagesSpecifyCache: MDL %p is neither locked nor nonpaged pool",
                         MemoryDescriptorList);
    if (!NT_SUCCESS(PLAT_FAULT_CHECK("MmMapLockedPagesSpecifyCache"))) return NULL;
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    // A user-mode mapping gets the same address but leaves no record, so
    // MmGetSystemAddressForMdlSafe still makes the system mapping later.
    if (AccessMode == KernelMode) {
        MemoryDescriptorList->MappedSystemVa = address;
        MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return address;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    if (BaseAddress != MemoryDescriptorList->MappedSystemVa) return;
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    MemoryDescriptorList->MappedSystemVa = NULL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    // NULL comes back when the fault check fails, so callers have to test the result.
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}
