// Fault injection: per-routine call counts and injected failures, and the optional routines
// a test has taken away from MmGetSystemRoutineAddress.
//
// Every injectable routine checks in on every call, so the check is cheap when nothing is
// injected: the routine's record is kept at the call site, or found by the address of its
// name in a table read without a lock, the calling thread counts the call in a table of its
// own with a plain store (no locked instruction, which would wait for the thread's pending
// stores), and one branch on the number of injected failures ends it. A read of a count sums
// the record's share (what ended threads left) and every live thread's slot for it. Records
// live until the process ends (a boot resets them), so the tables' pointers to them stay good.
#include "vfp.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace {

struct VF_FAULT {
    std::string Name;
    // Calls of ended threads and of threads whose table was full, this boot.
    std::atomic<ULONG> SharedCalls{0};
    // Under VfFaultLock.
    BOOLEAN Injected = FALSE;
    ULONG Remaining = 0;  // calls until the failure; 0 fails every call
    NTSTATUS Status = STATUS_SUCCESS;
    std::function<void()> Action;  // run instead of failing, when given
};

// A routine's record by the address of the name it checks in with. Written under
// VfFaultLock (the record first, then the address), read without it.
struct VF_SITE {
    std::atomic<PCSTR> Routine{nullptr};
    std::atomic<VF_FAULT*> Fault{nullptr};
};

constexpr size_t VfSiteCount = 1024;  // a power of two, well above the injectable routines

std::mutex VfFaultLock;
std::unordered_map<std::string, VF_FAULT> VfFaults;  // nodes never move
std::set<std::string> VfRemovedRoutines;
VF_SITE VfSites[VfSiteCount];
std::atomic<ULONG> VfInjectedCount{0};  // records with Injected set

size_t VfSiteSlot(PCSTR Routine) { return ((ULONG_PTR)Routine >> 3) * 0x9E3779B97F4A7C15ULL >> 54; }

// The record cached for this address, when its name is still the one there (an unloaded
// image's string may give its address to another).
VF_FAULT* VfFindSite(PCSTR Routine) {
    for (size_t i = 0, slot = VfSiteSlot(Routine); i < VfSiteCount; i++, slot = (slot + 1) % VfSiteCount) {
        PCSTR seen = VfSites[slot].Routine.load(std::memory_order_acquire);
        if (!seen) return nullptr;
        if (seen != Routine) continue;
        VF_FAULT* fault = VfSites[slot].Fault.load(std::memory_order_acquire);
        if (strcmp(fault->Name.c_str(), Routine) == 0) return fault;
    }
    return nullptr;
}

// With VfFaultLock held.
VF_FAULT* VfRecordLocked(PCSTR Routine) {
    auto [it, created] = VfFaults.try_emplace(Routine);
    if (created) it->second.Name = Routine;
    return &it->second;
}

VF_FAULT* VfRecordAndCache(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VF_FAULT* fault = VfRecordLocked(Routine);
    for (size_t i = 0, slot = VfSiteSlot(Routine); i < VfSiteCount; i++, slot = (slot + 1) % VfSiteCount) {
        PCSTR seen = VfSites[slot].Routine.load(std::memory_order_relaxed);
        if (seen == Routine) {
            // The same address with another name: the image that had it went.
            VfSites[slot].Fault.store(fault, std::memory_order_release);
            return fault;
        }
        if (seen) continue;
        VfSites[slot].Fault.store(fault, std::memory_order_relaxed);
        VfSites[slot].Routine.store(Routine, std::memory_order_release);
        break;
    }
    return fault;
}

// With VfFaultLock held.
VOID VfSetInjected(VF_FAULT& Fault, BOOLEAN Injected) {
    if (Fault.Injected != Injected) VfInjectedCount.fetch_add(Injected ? 1 : -1, std::memory_order_relaxed);
    Fault.Injected = Injected;
}

// With VfFaultLock held: the injected failure's answer to this call.
NTSTATUS VfInjectedStatus(VF_FAULT& Fault) {
    if (!Fault.Injected) return STATUS_SUCCESS;
    if (Fault.Remaining == 0) return Fault.Status;
    if (--Fault.Remaining != 0) return STATUS_SUCCESS;
    VfSetInjected(Fault, FALSE);
    return Fault.Status;
}

// A thread's own counts, a slot per record it has called, in the registry while the thread
// lives. Only the owner writes a slot: a slot given a record keeps it for the thread's life,
// and its count is read by others. The counts belong to the boot Boot names: the owner
// starts them again at its first check of a later boot, and readers skip them until then.
constexpr size_t VfThreadSlots = 64;  // a power of two

struct VF_THREAD_SLOT {
    std::atomic<VF_FAULT*> Fault{nullptr};
    std::atomic<ULONG> Calls{0};
};

std::atomic<ULONG> VfBoot{0};
std::mutex VfThreadsLock;  // the registry, and a thread's leaving it; after VfFaultLock
LIST_ENTRY VfThreads = {&VfThreads, &VfThreads};

struct VF_THREAD_COUNTS {
    LIST_ENTRY Links;
    std::atomic<ULONG> Boot;
    BOOLEAN Gone = FALSE;  // left the registry: a check from a later thread-exit routine
    VF_THREAD_SLOT Slots[VfThreadSlots];

    VF_THREAD_COUNTS() : Boot(VfBoot.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(VfThreadsLock);
        InsertTailList(&VfThreads, &Links);
    }
    // What the thread counted this boot stays with the records.
    ~VF_THREAD_COUNTS() {
        std::lock_guard<std::mutex> guard(VfThreadsLock);
        RemoveEntryList(&Links);
        Gone = TRUE;
        if (Boot.load(std::memory_order_relaxed) != VfBoot.load(std::memory_order_relaxed)) return;
        for (VF_THREAD_SLOT& slot : Slots) {
            VF_FAULT* fault = slot.Fault.load(std::memory_order_relaxed);
            if (fault) fault->SharedCalls.fetch_add(slot.Calls.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
};

thread_local VF_THREAD_COUNTS VfMyCounts;
// The thread's counts once it has made them: read on every check, so plain data in the static
// TLS block, one load from the thread pointer with neither a look-up nor a constructor guard.
thread_local VF_THREAD_COUNTS* VfMyCountsSeen __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) VF_THREAD_COUNTS& VfMakeMyCounts() {
    VfMyCountsSeen = &VfMyCounts;
    return VfMyCounts;
}

VF_THREAD_COUNTS& VfThreadCounts() {
    VF_THREAD_COUNTS* counts = VfMyCountsSeen;
    return counts ? *counts : VfMakeMyCounts();
}

size_t VfThreadSlotOf(VF_FAULT* Fault) { return ((ULONG_PTR)Fault >> 4) * 0x9E3779B97F4A7C15ULL >> 58; }

// A boot's first check on this thread starts its counts again.
VOID VfStartThreadBoot(VF_THREAD_COUNTS& Counts, ULONG Boot) {
    for (VF_THREAD_SLOT& slot : Counts.Slots) slot.Calls.store(0, std::memory_order_relaxed);
    Counts.Boot.store(Boot, std::memory_order_release);
}

// The thread's slot for the record: none once the thread's table is gone or full.
VF_THREAD_SLOT* VfMySlot(VF_FAULT* Fault) {
    VF_THREAD_COUNTS& counts = VfThreadCounts();
    if (counts.Gone) return nullptr;
    ULONG boot = VfBoot.load(std::memory_order_relaxed);
    if (counts.Boot.load(std::memory_order_relaxed) != boot) VfStartThreadBoot(counts, boot);
    for (size_t i = 0, slot = VfThreadSlotOf(Fault); i < VfThreadSlots; i++, slot = (slot + 1) % VfThreadSlots) {
        VF_THREAD_SLOT& entry = counts.Slots[slot];
        VF_FAULT* held = entry.Fault.load(std::memory_order_relaxed);
        if (!held) entry.Fault.store(held = Fault, std::memory_order_release);
        if (held == Fault) return &entry;
    }
    return nullptr;
}

VOID VfCountCall(VF_FAULT* Fault) {
    VF_THREAD_SLOT* slot = VfMySlot(Fault);
    if (!slot) {
        Fault->SharedCalls.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    slot->Calls.store(slot->Calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

ULONG VfCallCount(VF_FAULT& Fault) {
    ULONG calls = Fault.SharedCalls.load(std::memory_order_relaxed);
    ULONG boot = VfBoot.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(VfThreadsLock);
    for (PLIST_ENTRY entry = VfThreads.Flink; entry != &VfThreads; entry = entry->Flink) {
        VF_THREAD_COUNTS* counts = CONTAINING_RECORD(entry, VF_THREAD_COUNTS, Links);
        if (counts->Boot.load(std::memory_order_acquire) != boot) continue;
        for (VF_THREAD_SLOT& slot : counts->Slots) {
            if (slot.Fault.load(std::memory_order_acquire) == &Fault) calls += slot.Calls.load(std::memory_order_relaxed);
        }
    }
    return calls;
}

// Counts the call and answers it as the record's injection says.
NTSTATUS VfCheckRecord(VF_FAULT* Fault) {
    VfCountCall(Fault);
    if (VfInjectedCount.load(std::memory_order_relaxed) == 0) return STATUS_SUCCESS;
    std::function<void()> action;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(VfFaultLock);
        status = VfInjectedStatus(*Fault);
        if (NT_SUCCESS(status) || !Fault->Action) return status;
        action = Fault->Action;
    }
    // Outside the lock: the action may call routines that check in themselves.
    action();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PlatFaultCheck(PCSTR Routine) {
    VF_FAULT* fault = VfFindSite(Routine);
    return VfCheckRecord(fault ? fault : VfRecordAndCache(Routine));
}

NTSTATUS PlatFaultCheckSite(PLAT_FAULT_SITE& Site) {
    VF_FAULT* fault = (VF_FAULT*)Site.Record.load(std::memory_order_acquire);
    if (!fault) {
        fault = VfRecordAndCache(Site.Routine);
        Site.Record.store(fault, std::memory_order_release);
    }
    return VfCheckRecord(fault);
}

VOID PlatFaultInject(PCSTR Routine, ULONG Nth, NTSTATUS Status) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VF_FAULT* fault = VfRecordLocked(Routine);
    fault->Remaining = Nth;
    fault->Status = Status;
    fault->Action = nullptr;
    VfSetInjected(*fault, TRUE);
}

VOID PlatFaultInjectAction(PCSTR Routine, ULONG Nth, std::function<void()> Action) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VF_FAULT* fault = VfRecordLocked(Routine);
    fault->Remaining = Nth;
    fault->Status = STATUS_UNSUCCESSFUL;  // marks the call; the action runs in its place
    fault->Action = std::move(Action);
    VfSetInjected(*fault, TRUE);
}

VOID PlatFaultClear(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    auto it = VfFaults.find(Routine);
    if (it != VfFaults.end()) VfSetInjected(it->second, FALSE);
}

VOID PlatFaultClearAll(void) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    for (auto& [name, fault] : VfFaults) VfSetInjected(fault, FALSE);
}

ULONG PlatFaultCallCount(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    auto it = VfFaults.find(Routine);
    return it == VfFaults.end() ? 0 : VfCallCount(it->second);
}

VOID PlatRemoveSystemRoutine(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VfRemovedRoutines.insert(Routine);
}

VOID PlatRestoreSystemRoutines(void) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VfRemovedRoutines.clear();
}

BOOLEAN PlatIsSystemRoutineRemoved(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    return VfRemovedRoutines.count(Routine) != 0;
}

// Threads' counts of the boot before are left to their owners to start again.
VOID VfResetFaultCounts() {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    std::lock_guard<std::mutex> threadsGuard(VfThreadsLock);
    for (auto& [name, fault] : VfFaults) fault.SharedCalls = 0;
    VfBoot.fetch_add(1, std::memory_order_release);
}

// The records stay (the site table points at them); only what they say is dropped.
VOID VfResetFaultState() {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    for (auto& [name, fault] : VfFaults) {
        VfSetInjected(fault, FALSE);
        fault.Remaining = 0;
        fault.Status = STATUS_SUCCESS;
        fault.Action = nullptr;
    }
    VfRemovedRoutines.clear();
}
