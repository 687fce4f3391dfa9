// The user address space of each process: the ranges the memory manager handed out, kept by
// start address. Every process shares the one Linux address space, so a range belongs to
// its process only by this record; it goes with the process object, when no thread of the
// process can touch it any more.
#include "mmp.h"
#include "../ps/psp.h"

#include <sys/mman.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex MmpVadLock;
std::map<PEPROCESS, std::map<ULONG_PTR, MMP_VAD>> MmpAddressSpaces;

}  // namespace

NTSTATUS MmpReserveLowRange(PVOID Base, SIZE_T Size, ULONG_PTR* Start) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (Base) {
        ULONG_PTR wanted = (ULONG_PTR)Base;
        if (wanted % MMP_ALLOCATION_GRANULARITY || wanted + Size > MMP_USER_LIMIT) return STATUS_CONFLICTING_ADDRESSES;
        void* mapped = mmap(Base, Size, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == MAP_FAILED) return STATUS_CONFLICTING_ADDRESSES;
        *Start = wanted;
        MmpForgetRegions();
        return STATUS_SUCCESS;
    }
    // Room for the alignment, trimmed off again.
    SIZE_T padded = Size + MMP_ALLOCATION_GRANULARITY;
    void* mapped = mmap(NULL, padded, PROT_NONE, flags | MAP_32BIT, -1, 0);
    if (mapped == MAP_FAILED) return STATUS_NO_MEMORY;
    ULONG_PTR low = (ULONG_PTR)mapped;
    ULONG_PTR aligned = (low + MMP_ALLOCATION_GRANULARITY - 1) & ~(ULONG_PTR)(MMP_ALLOCATION_GRANULARITY - 1);
    if (aligned > low) munmap(mapped, aligned - low);
    ULONG_PTR tail = aligned + Size;
    if (low + padded > tail) munmap((void*)tail, low + padded - tail);
    *Start = aligned;
    MmpForgetRegions();
    return STATUS_SUCCESS;
}

VOID MmpUnmapRange(ULONG_PTR Start, SIZE_T Size) {
    munmap((void*)Start, Size);
    MmpForgetRegions();
}

NTSTATUS MmpInsertVad(PEPROCESS Process, const MMP_VAD& Vad) {
    if (Process->Exiting) return STATUS_PROCESS_IS_TERMINATING;
    std::lock_guard<std::mutex> guard(MmpVadLock);
    MmpAddressSpaces[Process][Vad.Start] = Vad;
    return STATUS_SUCCESS;
}

BOOLEAN MmpFindVad(PEPROCESS Process, ULONG_PTR Address, BOOLEAN View, MMP_VAD* Vad) {
    std::lock_guard<std::mutex> guard(MmpVadLock);
    auto space = MmpAddressSpaces.find(Process);
    if (space == MmpAddressSpaces.end()) return FALSE;
    auto next = space->second.upper_bound(Address);
    if (next == space->second.begin()) return FALSE;
    const MMP_VAD& vad = std::prev(next)->second;
    if (vad.Released || Address >= vad.Start + vad.Size || (vad.Section != NULL) != (View != FALSE)) return FALSE;
    *Vad = vad;
    return TRUE;
}

BOOLEAN MmpRemoveVad(PEPROCESS Process, ULONG_PTR Start, MMP_VAD* Vad) {
    std::lock_guard<std::mutex> guard(MmpVadLock);
    auto space = MmpAddressSpaces.find(Process);
    if (space == MmpAddressSpaces.end()) return FALSE;
    auto found = space->second.find(Start);
    if (found == space->second.end() || found->second.Released) return FALSE;
    *Vad = found->second;
    space->second.erase(found);
    return TRUE;
}

VOID MmpReleaseRange(PEPROCESS Process, const MMP_VAD& Vad) {
    if (Process->Exiting) {
        std::lock_guard<std::mutex> guard(MmpVadLock);
        MMP_VAD kept = Vad;
        kept.Released = TRUE;
        MmpAddressSpaces[Process][Vad.Start] = kept;
        return;
    }
    MmpUnmapRange(Vad.Start, Vad.Size);
    if (Vad.Section) ObDereferenceObject(Vad.Section);
}

BOOLEAN MmpHostProtection(ULONG Protect, int* HostProtection) {
    switch (Protect) {
    case PAGE_NOACCESS:
        *HostProtection = PROT_NONE;
        return TRUE;
    case PAGE_READONLY:
        *HostProtection = PROT_READ;
        return TRUE;
    case PAGE_READWRITE:
        *HostProtection = PROT_READ | PROT_WRITE;
        return TRUE;
    case PAGE_EXECUTE_READ:
        *HostProtection = PROT_READ | PROT_EXEC;
        return TRUE;
    case PAGE_EXECUTE_READWRITE:
        *HostProtection = PROT_READ | PROT_WRITE | PROT_EXEC;
        return TRUE;
    default:
        return FALSE;
    }
}

VOID MmCleanProcessAddressSpace(PEPROCESS Process) {
    std::map<ULONG_PTR, MMP_VAD> ranges;
    {
        std::lock_guard<std::mutex> guard(MmpVadLock);
        auto space = MmpAddressSpaces.find(Process);
        if (space == MmpAddressSpaces.end()) return;
        ranges.swap(space->second);
        MmpAddressSpaces.erase(space);
    }
    for (auto& [start, vad] : ranges) {
        MmpUnmapRange(start, vad.Size);
        if (vad.Section) ObDereferenceObject(vad.Section);
    }
}
