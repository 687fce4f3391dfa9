// Memory manager internals shared by its files.
#pragma once

#include <ntos.h>

#define MMP_TAG_MDL TORV_POOL_TAG('M', 'd', 'l', ' ')

// Cached knowledge of the address space is dropped whenever the memory manager maps, unmaps
// or reprotects a range, so that a probe never trusts a stale access (addrspace.cpp).
VOID MmpForgetRegions();

// The user address space the memory manager handed to each process: private allocations and
// views of sections, all below 2 GiB (vad.cpp). Lock order: the address space lock is a
// leaf; sections are dereferenced outside it.
struct MMP_VAD {
    ULONG_PTR Start;
    SIZE_T Size;
    PVOID Section;     // referenced by a view; NULL for private memory
    BOOLEAN Released;  // given up while its process was going: mapped until the process goes
};
// Maps a range of the low 2 GiB aligned to the allocation granularity; Base is a wanted
// start or NULL. Pages come reserved (no access) and zero.
NTSTATUS MmpReserveLowRange(PVOID Base, SIZE_T Size, ULONG_PTR* Start);
VOID MmpUnmapRange(ULONG_PTR Start, SIZE_T Size);
// STATUS_PROCESS_IS_TERMINATING when the process is going away.
NTSTATUS MmpInsertVad(PEPROCESS Process, const MMP_VAD& Vad);
// The record whose range holds the address, of the kind asked (a view or private memory).
BOOLEAN MmpFindVad(PEPROCESS Process, ULONG_PTR Address, BOOLEAN View, MMP_VAD* Vad);
BOOLEAN MmpRemoveVad(PEPROCESS Process, ULONG_PTR Start, MMP_VAD* Vad);
// Unmaps a removed range (the caller holds the process). The range of a process that is
// going stays mapped, out of its address space's reach, until the process object goes:
// its threads end only when their code returns, and they may touch it until then.
VOID MmpReleaseRange(PEPROCESS Process, const MMP_VAD& Vad);
// Host page protection of a Windows page protection; FALSE for one the machine lacks.
BOOLEAN MmpHostProtection(ULONG Protect, int* HostProtection);

#define MMP_ALLOCATION_GRANULARITY 0x10000
#define MMP_USER_LIMIT 0x80000000ULL

// The section object's body: a pagefile-backed section is an anonymous memory file.
struct MMP_SECTION {
    int Fd;
    ULONGLONG Size;  // pages
    ULONG Protection;
};
