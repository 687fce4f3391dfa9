// Memory manager internals shared by its files.
#pragma once

#include <ntos.h>

#define MMP_TAG_MDL TORV_POOL_TAG('M', 'd', 'l', ' ')

// The user address space of each process (vad.cpp): private allocations and views of
// sections, all below 2 GiB, and the host memory registered for it. Lock order: each
// address space's lock is a leaf; sections are dereferenced outside it.
enum MMP_VAD_KIND : UCHAR {
    MmpVadPrivate,     // the access is kept per page
    MmpVadView,        // Section referenced
    MmpVadRegistered,  // host memory the process was given (a stack, a heap block): not ours to unmap
    MmpVadRetired,     // given up by the live process: fresh pages, no access, until the process goes
};
#define MMP_ACCESS_READ 1
#define MMP_ACCESS_WRITE 2
struct MMP_VAD {
    ULONG_PTR Start;
    SIZE_T Size;
    PVOID Section;     // referenced by a view; NULL otherwise
    BOOLEAN Released;  // given up while its process was going: mapped as it was until the process goes
    MMP_VAD_KIND Kind;
    UCHAR Access;  // MMP_ACCESS_*: of every page of a private range when made, of the whole range otherwise
};
// Maps a range of the low 2 GiB aligned to the allocation granularity; Base is a wanted
// start or NULL. Pages come reserved (no access) and zero.
NTSTATUS MmpReserveLowRange(PVOID Base, SIZE_T Size, ULONG_PTR* Start);
VOID MmpUnmapRange(ULONG_PTR Start, SIZE_T Size);
// STATUS_PROCESS_IS_TERMINATING when the process is going away, STATUS_CONFLICTING_ADDRESSES
// over a range the process has.
NTSTATUS MmpInsertVad(PEPROCESS Process, const MMP_VAD& Vad);
// The record whose range holds the address, of the kind asked.
BOOLEAN MmpFindVad(PEPROCESS Process, ULONG_PTR Address, MMP_VAD_KIND Kind, MMP_VAD* Vad);
BOOLEAN MmpRemoveVad(PEPROCESS Process, ULONG_PTR Start, MMP_VAD* Vad);
// The access of the pages of a private range (committed, decommitted, reprotected).
VOID MmpSetPageAccess(PEPROCESS Process, ULONG_PTR Start, SIZE_T Length, UCHAR Access);
// Whether the range is the process's committed memory with the access asked.
BOOLEAN MmpIsProcessRange(PEPROCESS Process, PCVOID Address, SIZE_T Length, BOOLEAN Write);
// Counts the ranges the process gave up, so a guarded block sees that one went meanwhile.
ULONG MmpAddressSpaceReleases(PEPROCESS Process);
// Gives up a removed range (the caller holds the process). The range of a process that is
// going stays mapped as it was until the process object goes: its threads end only when
// their code returns, and they may touch it until then.
VOID MmpReleaseRange(PEPROCESS Process, const MMP_VAD& Vad);
// Host page protection of a Windows page protection; FALSE for one the machine lacks.
BOOLEAN MmpHostProtection(ULONG Protect, int* HostProtection);
UCHAR MmpAccessOfHostProtection(int HostProtection);
// Whether [Start, Last] overlaps a range of any process's records.
BOOLEAN MmpTouchesAnyProcess(ULONG_PTR Start, ULONG_PTR Last);
// Host memory outside every process's records that user mode may touch: the read-only memory
// of the loaded images, for reading (addrspace.cpp). Any other host range is refused, and the
// first few such refusals are said on stderr with the address.
BOOLEAN MmpIsHostUserRange(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write);
#define MMP_HOST_USER_LIMIT 0x800000000000ULL
// Whether some process's records hold the address, and whether it may be read there.
BOOLEAN MmpFindInAnyProcess(ULONG_PTR Address, PBOOLEAN Readable);

#define MMP_ALLOCATION_GRANULARITY 0x10000
#define MMP_USER_LIMIT 0x80000000ULL

// The section object's body: a pagefile-backed section is an anonymous memory file.
struct MMP_SECTION {
    int Fd;
    ULONGLONG Size;  // pages
    ULONG Protection;
};
