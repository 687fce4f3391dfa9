// The user address space of each process: the ranges the memory manager handed out and the
// host memory registered for it (its threads' stacks, its low heap), kept by start address
// with the access each page allows. Every process shares the one Linux address space, so a
// range belongs to its process only by this record, and a probe answers from it alone.
//
// A range a live process gives up is out of its records at once, but its addresses stay
// mapped (fresh zero pages) and taken until the process object goes: kernel code that
// probed it may still be copying, and the copy must land nowhere that matters rather than
// fault the host or reach memory another process got since.
#include "mmp.h"
#include "../ps/psp.h"

#include <sys/mman.h>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

struct MMP_VAD_RECORD {
    MMP_VAD Vad;
    std::vector<UCHAR> Pages;  // private memory: the access of each page
};

std::atomic<ULONGLONG> MmpNextSpaceSerial{1};

struct MMP_ADDRESS_SPACE {
    std::shared_mutex Lock;
    std::map<ULONG_PTR, MMP_VAD_RECORD> Vads;
    std::atomic<ULONG> Releases{0};  // ranges given up, for guarded blocks to notice
    // Bumped under the lock by every change of the records: a thread's remembered probe
    // answers hold while it stays (see MmpRememberedAllow).
    std::atomic<ULONGLONG> Changes{0};
    // A space made at the address of one that went is another space.
    const ULONGLONG Serial = MmpNextSpaceSerial.fetch_add(1, std::memory_order_relaxed);
};

namespace {

// The lock for a change of the space's records.
std::unique_lock<std::shared_mutex> MmpLockForChange(MMP_ADDRESS_SPACE* Space) {
    std::unique_lock<std::shared_mutex> guard(Space->Lock);
    Space->Changes.fetch_add(1, std::memory_order_release);
    return guard;
}

// The ranges this thread's last probes found allowed, with the space's change count then:
// a serving thread probes the same buffers on every call, and answering them again from
// the records would take the space's lock, whose line every thread of the process writes.
struct MMP_PROBE_ANSWER {
    ULONGLONG Serial;  // the space's: no other space has it
    ULONGLONG Changes;
    ULONG_PTR Start;
    ULONG_PTR Last;
    UCHAR Access;
};

// In the static TLS block, reached from the thread pointer without a look-up.
constexpr ULONG MmpRememberedAnswers = 4;
thread_local MMP_PROBE_ANSWER MmpProbeAnswers[MmpRememberedAnswers] __attribute__((tls_model("initial-exec")));
thread_local ULONG MmpNextProbeAnswer __attribute__((tls_model("initial-exec")));

BOOLEAN MmpRememberedAllow(MMP_ADDRESS_SPACE* Space, ULONG_PTR Start, ULONG_PTR Last, UCHAR Access) {
    ULONGLONG changes = Space->Changes.load(std::memory_order_acquire);
    for (const MMP_PROBE_ANSWER& answer : MmpProbeAnswers) {
        if (answer.Serial == Space->Serial && answer.Changes == changes &&
            answer.Start <= Start && Last <= answer.Last && (answer.Access & Access) == Access) {
            return TRUE;
        }
    }
    return FALSE;
}

// With the lock held (shared), after the records allowed the range.
VOID MmpRememberAllowed(MMP_ADDRESS_SPACE* Space, ULONG_PTR Start, ULONG_PTR Last, UCHAR Access) {
    MmpProbeAnswers[MmpNextProbeAnswer++ % MmpRememberedAnswers] = {
        Space->Serial, Space->Changes.load(std::memory_order_relaxed), Start, Last, Access};
}

std::mutex MmpSpacesLock;  // the set of address spaces, for the kernel's look-ups in any
std::set<MMP_ADDRESS_SPACE*> MmpSpaces;

BOOLEAN MmpOwnsMapping(const MMP_VAD& Vad) { return Vad.Kind != MmpVadRegistered; }

// With the lock held: the record whose range holds the address.
MMP_VAD_RECORD* MmpRecordAt(MMP_ADDRESS_SPACE* Space, ULONG_PTR Address) {
    auto next = Space->Vads.upper_bound(Address);
    if (next == Space->Vads.begin()) return NULL;
    MMP_VAD_RECORD& record = std::prev(next)->second;
    return Address - record.Vad.Start < record.Vad.Size ? &record : NULL;
}

UCHAR MmpPageAccess(const MMP_VAD_RECORD& Record, ULONG_PTR Address) {
    if (Record.Vad.Released || Record.Vad.Kind == MmpVadRetired) return 0;
    if (Record.Vad.Kind != MmpVadPrivate) return Record.Vad.Access;
    return Record.Pages[(Address - Record.Vad.Start) >> PAGE_SHIFT];
}

// With the lock held (shared): whether [Start, Last] lies in the records without a gap,
// every page with the access asked. A registered range need not be page-aligned: it
// allows only its own bytes.
BOOLEAN MmpRecordsAllow(MMP_ADDRESS_SPACE* Space, ULONG_PTR Start, ULONG_PTR Last, UCHAR Access) {
    for (ULONG_PTR next = Start;;) {
        MMP_VAD_RECORD* record = MmpRecordAt(Space, next);
        if (!record) return FALSE;
        ULONG_PTR last = record->Vad.Start + record->Vad.Size - 1;
        ULONG_PTR lastHere = last < Last ? last : Last;
        if (record->Vad.Kind == MmpVadPrivate && !record->Vad.Released) {
            for (ULONG_PTR page = next >> PAGE_SHIFT; page <= lastHere >> PAGE_SHIFT; page++) {
                if ((record->Pages[page - (record->Vad.Start >> PAGE_SHIFT)] & Access) != Access) return FALSE;
            }
        } else if ((MmpPageAccess(*record, next) & Access) != Access) {
            return FALSE;
        }
        if (last >= Last) return TRUE;
        next = last + 1;
    }
}

// Replaces the pages of a range its process gave up by fresh zero ones, taken until the
// process goes. FALSE when they could not be replaced (the range is then left as it was).
BOOLEAN MmpRetirePages(const MMP_VAD& Vad) {
    void* mapped = mmap((void*)Vad.Start, Vad.Size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return mapped != MAP_FAILED;
}

VOID MmpUnmapOwned(const MMP_VAD& Vad) {
    if (!MmpOwnsMapping(Vad)) return;
    munmap((void*)Vad.Start, Vad.Size);
    if (Vad.Section) ObDereferenceObject(Vad.Section);
}

}  // namespace

NTSTATUS MmCreateProcessAddressSpace(PEPROCESS Process) {
    MMP_ADDRESS_SPACE* space = new (std::nothrow) MMP_ADDRESS_SPACE;
    if (!space) return STATUS_NO_MEMORY;
    std::lock_guard<std::mutex> guard(MmpSpacesLock);
    MmpSpaces.insert(space);
    Process->AddressSpace = space;
    return STATUS_SUCCESS;
}

NTSTATUS MmpReserveLowRange(PVOID Base, SIZE_T Size, ULONG_PTR* Start) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (Base) {
        ULONG_PTR wanted = (ULONG_PTR)Base;
        if (wanted % MMP_ALLOCATION_GRANULARITY || wanted + Size > MMP_USER_LIMIT) return STATUS_CONFLICTING_ADDRESSES;
        void* mapped = mmap(Base, Size, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == MAP_FAILED) return STATUS_CONFLICTING_ADDRESSES;
        *Start = wanted;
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
    return STATUS_SUCCESS;
}

VOID MmpUnmapRange(ULONG_PTR Start, SIZE_T Size) { munmap((void*)Start, Size); }

// A going process's threads still run their code: what the host gives them is still theirs.
NTSTATUS MmpInsertVad(PEPROCESS Process, const MMP_VAD& Vad) {
    if (Process->Exiting && Vad.Kind != MmpVadRegistered) return STATUS_PROCESS_IS_TERMINATING;
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    auto guard = MmpLockForChange(space);
    auto at = space->Vads.lower_bound(Vad.Start);
    if (at != space->Vads.end() && at->first < Vad.Start + Vad.Size) return STATUS_CONFLICTING_ADDRESSES;
    if (at != space->Vads.begin() && std::prev(at)->first + std::prev(at)->second.Vad.Size > Vad.Start)
        return STATUS_CONFLICTING_ADDRESSES;
    MMP_VAD_RECORD& record = space->Vads[Vad.Start];
    record.Vad = Vad;
    if (Vad.Kind == MmpVadPrivate) record.Pages.assign(Vad.Size >> PAGE_SHIFT, Vad.Access);
    return STATUS_SUCCESS;
}

BOOLEAN MmpFindVad(PEPROCESS Process, ULONG_PTR Address, MMP_VAD_KIND Kind, MMP_VAD* Vad) {
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    std::shared_lock<std::shared_mutex> guard(space->Lock);
    MMP_VAD_RECORD* record = MmpRecordAt(space, Address);
    if (!record || record->Vad.Released || record->Vad.Kind != Kind) return FALSE;
    *Vad = record->Vad;
    return TRUE;
}

VOID MmpSetPageAccess(PEPROCESS Process, ULONG_PTR Start, SIZE_T Length, UCHAR Access) {
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    auto guard = MmpLockForChange(space);
    MMP_VAD_RECORD* record = MmpRecordAt(space, Start);
    if (!record || record->Vad.Kind != MmpVadPrivate) return;
    ULONG_PTR first = (Start - record->Vad.Start) >> PAGE_SHIFT;
    std::fill_n(record->Pages.begin() + first, Length >> PAGE_SHIFT, Access);
    if (!(Access & MMP_ACCESS_READ)) space->Releases++;
}

BOOLEAN MmpRemoveVad(PEPROCESS Process, ULONG_PTR Start, MMP_VAD* Vad) {
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    auto guard = MmpLockForChange(space);
    auto found = space->Vads.find(Start);
    if (found == space->Vads.end() || found->second.Vad.Released || found->second.Vad.Kind == MmpVadRetired)
        return FALSE;
    *Vad = found->second.Vad;
    space->Vads.erase(found);
    space->Releases++;
    return TRUE;
}

// A going process keeps the mapping as it was for its threads; a live one has fresh pages
// put there, and the record stays, retired, so the addresses are taken until it goes.
VOID MmpReleaseRange(PEPROCESS Process, const MMP_VAD& Vad) {
    MMP_VAD kept = Vad;
    if (Process->Exiting) {
        kept.Released = TRUE;
    } else {
        if (!MmpRetirePages(Vad)) PlatVerifierFail("the pages of a released range could not be replaced");
        if (Vad.Section) ObDereferenceObject(Vad.Section);
        kept.Kind = MmpVadRetired;
        kept.Section = NULL;
    }
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    auto guard = MmpLockForChange(space);
    space->Vads[Vad.Start].Vad = kept;
}

NTSTATUS MmpAddUserRegion(PEPROCESS Process, PVOID Start, SIZE_T Size) {
    MMP_VAD vad = {(ULONG_PTR)Start, Size, NULL, FALSE, MmpVadRegistered, MMP_ACCESS_READ | MMP_ACCESS_WRITE};
    return MmpInsertVad(Process, vad);
}

BOOLEAN MmpRemoveUserRegion(PEPROCESS Process, PVOID Start, BOOLEAN Retire) {
    MMP_VAD vad;
    if (!MmpFindVad(Process, (ULONG_PTR)Start, MmpVadRegistered, &vad) || !MmpRemoveVad(Process, vad.Start, &vad))
        return FALSE;
    if (!Retire) return TRUE;
    // The whole pages of the mapping go to the memory manager.
    ULONG_PTR end = ROUND_TO_PAGES(vad.Start + vad.Size);
    vad.Start &= ~(ULONG_PTR)(PAGE_SIZE - 1);
    vad.Size = end - vad.Start;
    vad.Kind = MmpVadPrivate;
    MmpReleaseRange(Process, vad);
    return TRUE;
}

ULONG MmpAddressSpaceReleases(PEPROCESS Process) {
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    return space ? space->Releases.load() : 0;
}

BOOLEAN MmpIsProcessRange(PEPROCESS Process, PCVOID Address, SIZE_T Length, BOOLEAN Write) {
    if (!Length) return TRUE;
    ULONG_PTR start = (ULONG_PTR)Address, last;
    if (__builtin_add_overflow(start, Length - 1, &last)) return FALSE;
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    if (!space) return FALSE;
    UCHAR access = Write ? MMP_ACCESS_READ | MMP_ACCESS_WRITE : MMP_ACCESS_READ;
    if (MmpRememberedAllow(space, start, last, access)) return TRUE;
    {
        std::shared_lock<std::shared_mutex> guard(space->Lock);
        if (MmpRecordsAllow(space, start, last, access)) {
            MmpRememberAllowed(space, start, last, access);
            return TRUE;
        }
    }
    return MmpIsHostUserRange(start, last, Write);
}

BOOLEAN MmpTouchesAnyProcess(ULONG_PTR Start, ULONG_PTR Last) {
    std::lock_guard<std::mutex> spaces(MmpSpacesLock);
    for (MMP_ADDRESS_SPACE* space : MmpSpaces) {
        std::shared_lock<std::shared_mutex> guard(space->Lock);
        auto next = space->Vads.upper_bound(Last);
        if (next == space->Vads.begin()) continue;
        const MMP_VAD& vad = std::prev(next)->second.Vad;
        if (vad.Start + vad.Size - 1 >= Start) return TRUE;
    }
    return FALSE;
}

BOOLEAN MmpIsUserRange(PCVOID Address, SIZE_T Length, BOOLEAN Write) {
    return MmpIsProcessRange(PsGetCurrentProcess(), Address, Length, Write);
}

// Whether any process's records hold the address, and if so whether it may be read there.
BOOLEAN MmpFindInAnyProcess(ULONG_PTR Address, PBOOLEAN Readable) {
    std::lock_guard<std::mutex> spaces(MmpSpacesLock);
    for (MMP_ADDRESS_SPACE* space : MmpSpaces) {
        std::shared_lock<std::shared_mutex> guard(space->Lock);
        MMP_VAD_RECORD* record = MmpRecordAt(space, Address);
        if (!record) continue;
        *Readable = (MmpPageAccess(*record, Address) & MMP_ACCESS_READ) != 0;
        return TRUE;
    }
    return FALSE;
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

UCHAR MmpAccessOfHostProtection(int HostProtection) {
    return ((HostProtection & PROT_READ) ? MMP_ACCESS_READ : 0) | ((HostProtection & PROT_WRITE) ? MMP_ACCESS_WRITE : 0);
}

VOID MmCleanProcessAddressSpace(PEPROCESS Process) {
    MMP_ADDRESS_SPACE* space = Process->AddressSpace;
    if (!space) return;
    {
        std::lock_guard<std::mutex> guard(MmpSpacesLock);
        MmpSpaces.erase(space);
    }
    Process->AddressSpace = NULL;
    for (auto& [start, record] : space->Vads) MmpUnmapOwned(record.Vad);
    delete space;
}
