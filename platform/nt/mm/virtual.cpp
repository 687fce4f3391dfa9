// Private user memory of a process: reserve, commit, decommit and release, below 2 GiB.
// Reserved pages admit no access; committing gives them the asked protection and zero
// contents (decommitted pages are replaced, so they come back zero). What a probe admits is
// the records' answer, not the host's protection.
#include "mmp.h"

#include <sys/mman.h>

namespace {

// The caller's base address and size, read before and written after the work.
struct MMP_RANGE_ARGUMENTS {
    PVOID* BaseAddress;
    PSIZE_T RegionSize;
    PVOID Base;
    SIZE_T Size;

    NTSTATUS Capture(KPROCESSOR_MODE Mode) {
        return ExGuarded([&] {
            if (Mode == UserMode) {
                ProbeForWrite(BaseAddress, sizeof(PVOID), sizeof(ULONG));
                ProbeForWrite(RegionSize, sizeof(SIZE_T), sizeof(ULONG));
            }
            Base = *BaseAddress;
            Size = *RegionSize;
        });
    }
    NTSTATUS Return(ULONG_PTR Start, SIZE_T Length) {
        return ExGuarded([&] {
            *BaseAddress = (PVOID)Start;
            *RegionSize = Length;
        });
    }
};

NTSTATUS MmpReferenceProcess(HANDLE ProcessHandle, KPROCESSOR_MODE Mode, PEPROCESS* Process) {
    return ObReferenceObjectByHandle(ProcessHandle, PROCESS_VM_OPERATION, PsProcessType, Mode, (PVOID*)Process, NULL);
}

// The caller's range captured and the process referenced, for the caller to dereference.
NTSTATUS MmpBeginRangeCall(HANDLE ProcessHandle, MMP_RANGE_ARGUMENTS& Range, PEPROCESS* Process) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = Range.Capture(mode);
    if (!NT_SUCCESS(status)) return status;
    return MmpReferenceProcess(ProcessHandle, mode, Process);
}

// The pages of [Base, Base + Size) within the private range that holds Base.
NTSTATUS MmpFindPrivatePages(PEPROCESS Process, PVOID Base, SIZE_T Size, ULONG_PTR* Start, SIZE_T* Length) {
    MMP_VAD vad;
    if (!MmpFindVad(Process, (ULONG_PTR)Base, MmpVadPrivate, &vad)) return STATUS_MEMORY_NOT_ALLOCATED;
    ULONG_PTR first = (ULONG_PTR)PAGE_ALIGN(Base);
    ULONG_PTR end = Size ? ROUND_TO_PAGES((ULONG_PTR)Base + Size) : vad.Start + vad.Size;
    if (end > vad.Start + vad.Size || end <= first) return STATUS_CONFLICTING_ADDRESSES;
    *Start = first;
    *Length = end - first;
    return STATUS_SUCCESS;
}

NTSTATUS MmpCommit(PEPROCESS Process, ULONG_PTR Start, SIZE_T Length, int HostProtection) {
    if (mprotect((void*)Start, Length, HostProtection) != 0) return STATUS_NO_MEMORY;
    MmpSetPageAccess(Process, Start, Length, MmpAccessOfHostProtection(HostProtection));
    return STATUS_SUCCESS;
}

// The records first, so no probe admits the pages once they are being replaced. The fresh
// pages stay writable for the host: a kernel copy that probed them before may still run.
NTSTATUS MmpDecommit(PEPROCESS Process, ULONG_PTR Start, SIZE_T Length) {
    MmpSetPageAccess(Process, Start, Length, 0);
    void* mapped = mmap((void*)Start, Length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return mapped == MAP_FAILED ? STATUS_NO_MEMORY : STATUS_SUCCESS;
}

NTSTATUS MmpReserve(PEPROCESS Process, PVOID Base, SIZE_T Size, ULONG_PTR* Start, SIZE_T* Length) {
    ULONG_PTR wanted = (ULONG_PTR)Base & ~(ULONG_PTR)(MMP_ALLOCATION_GRANULARITY - 1);
    *Length = ROUND_TO_PAGES((ULONG_PTR)Base + Size) - wanted;
    NTSTATUS status = MmpReserveLowRange((PVOID)wanted, *Length, Start);
    if (!NT_SUCCESS(status)) return status;
    status = MmpInsertVad(Process, {*Start, *Length, NULL, FALSE, MmpVadPrivate, 0});
    if (!NT_SUCCESS(status)) MmpUnmapRange(*Start, *Length);
    return status;
}

NTSTATUS MmpAllocate(PEPROCESS Process, MMP_RANGE_ARGUMENTS& Range, ULONG AllocationType, int HostProtection) {
    ULONG_PTR start;
    SIZE_T length;
    BOOLEAN reserve = (AllocationType & MEM_RESERVE) || !Range.Base;
    NTSTATUS status = reserve ? MmpReserve(Process, Range.Base, Range.Size, &start, &length)
                              : MmpFindPrivatePages(Process, Range.Base, Range.Size, &start, &length);
    if (!NT_SUCCESS(status)) return status;
    if (AllocationType & MEM_COMMIT) status = MmpCommit(Process, start, length, HostProtection);
    if (NT_SUCCESS(status)) status = Range.Return(start, length);
    if (!NT_SUCCESS(status) && reserve) {
        MMP_VAD vad;
        MmpRemoveVad(Process, start, &vad);
        MmpUnmapRange(start, length);
    }
    return status;
}

NTSTATUS MmpRelease(PEPROCESS Process, MMP_RANGE_ARGUMENTS& Range) {
    MMP_VAD vad;
    if (!MmpFindVad(Process, (ULONG_PTR)Range.Base, MmpVadPrivate, &vad)) return STATUS_MEMORY_NOT_ALLOCATED;
    if ((ULONG_PTR)Range.Base != vad.Start) return STATUS_FREE_VM_NOT_AT_BASE;
    if (Range.Size && ROUND_TO_PAGES(Range.Size) != vad.Size) return STATUS_UNABLE_TO_FREE_VM;
    if (!MmpRemoveVad(Process, vad.Start, &vad)) return STATUS_MEMORY_NOT_ALLOCATED;
    MmpReleaseRange(Process, vad);
    return Range.Return(vad.Start, vad.Size);
}

}  // namespace

NTSTATUS NtAllocateVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                 ULONG AllocationType, ULONG Protect) {
    if (!(AllocationType & (MEM_COMMIT | MEM_RESERVE)) || (AllocationType & ~(MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN)))
        return STATUS_INVALID_PARAMETER_5;
    int hostProtection;
    if (!MmpHostProtection(Protect, &hostProtection)) return STATUS_INVALID_PAGE_PROTECTION;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    MMP_RANGE_ARGUMENTS range = {BaseAddress, RegionSize, NULL, 0};
    NTSTATUS status = range.Capture(mode);
    if (!NT_SUCCESS(status)) return status;
    if (range.Size == 0) return STATUS_INVALID_PARAMETER_4;
    PEPROCESS process;
    status = MmpReferenceProcess(ProcessHandle, mode, &process);
    if (!NT_SUCCESS(status)) return status;
    status = MmpAllocate(process, range, AllocationType, hostProtection);
    ObDereferenceObject(process);
    return status;
}

NTSTATUS ZwAllocateVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                 ULONG AllocationType, ULONG Protect) {
    KI_KERNEL_MODE_CALL kernel;
    return NtAllocateVirtualMemory(ProcessHandle, BaseAddress, ZeroBits, RegionSize, AllocationType, Protect);
}

NTSTATUS NtFreeVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG FreeType) {
    if (FreeType != MEM_RELEASE && FreeType != MEM_DECOMMIT) return STATUS_INVALID_PARAMETER_4;
    MMP_RANGE_ARGUMENTS range = {BaseAddress, RegionSize, NULL, 0};
    PEPROCESS process;
    NTSTATUS status = MmpBeginRangeCall(ProcessHandle, range, &process);
    if (!NT_SUCCESS(status)) return status;
    if (FreeType == MEM_RELEASE) {
        status = MmpRelease(process, range);
    } else {
        ULONG_PTR start;
        SIZE_T length;
        status = MmpFindPrivatePages(process, range.Base, range.Size, &start, &length);
        if (NT_SUCCESS(status)) status = MmpDecommit(process, start, length);
        if (NT_SUCCESS(status)) status = range.Return(start, length);
    }
    ObDereferenceObject(process);
    return status;
}

NTSTATUS ZwFreeVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG FreeType) {
    KI_KERNEL_MODE_CALL kernel;
    return NtFreeVirtualMemory(ProcessHandle, BaseAddress, RegionSize, FreeType);
}

// Nothing locks pages in a working set on this machine, so the pages of a private range are
// never locked: the answer for them is STATUS_NOT_LOCKED, with the range they make.
NTSTATUS NtUnlockVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize, ULONG MapType) {
    const ULONG mapProcess = 1;
    if (MapType != mapProcess) return STATUS_INVALID_PARAMETER_4;
    MMP_RANGE_ARGUMENTS range = {BaseAddress, RegionSize, NULL, 0};
    PEPROCESS process;
    NTSTATUS status = MmpBeginRangeCall(ProcessHandle, range, &process);
    if (!NT_SUCCESS(status)) return status;
    ULONG_PTR start;
    SIZE_T length;
    status = MmpFindPrivatePages(process, range.Base, range.Size, &start, &length);
    ObDereferenceObject(process);
    if (!NT_SUCCESS(status)) return status;
    status = range.Return(start, length);
    return NT_SUCCESS(status) ? STATUS_NOT_LOCKED : status;
}
