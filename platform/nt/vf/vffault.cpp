// Fault injection: per-routine call counts and injected failures, and the optional routines
// a test has taken away from MmGetSystemRoutineAddress.
//
// Every injectable routine checks in on every call, so the check is cheap when nothing is
// injected: the routine's record is found by the address of its name in a table read
// without a lock, its count goes up atomically in a stripe of the processor the thread runs
// on (threads on other processors calling the same routine do not pass one line between
// them), and one branch on the number of injected failures ends it. Records live until the process ends (a boot resets them), so the
// table's pointers to them stay good.
#include "vfp.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace {

constexpr ULONG VfCallStripes = 8;

struct alignas(64) VF_CALL_STRIPE {
    std::atomic<ULONG> Calls{0};
};

struct VF_FAULT {
    std::string Name;
    VF_CALL_STRIPE Calls[VfCallStripes];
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

ULONG VfCallCount(const VF_FAULT& Fault) {
    ULONG calls = 0;
    for (const VF_CALL_STRIPE& stripe : Fault.Calls) calls += stripe.Calls.load(std::memory_order_relaxed);
    return calls;
}

}  // namespace

NTSTATUS PlatFaultCheck(PCSTR Routine) {
    VF_FAULT* fault = VfFindSite(Routine);
    if (!fault) fault = VfRecordAndCache(Routine);
    fault->Calls[KeGetCurrentProcessorNumber() % VfCallStripes].Calls.fetch_add(1, std::memory_order_relaxed);
    if (VfInjectedCount.load(std::memory_order_relaxed) == 0) return STATUS_SUCCESS;
    std::function<void()> action;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(VfFaultLock);
        status = VfInjectedStatus(*fault);
        if (NT_SUCCESS(status) || !fault->Action) return status;
        action = fault->Action;
    }
    // Outside the lock: the action may call routines that check in themselves.
    action();
    return STATUS_SUCCESS;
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

VOID VfResetFaultCounts() {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    for (auto& [name, fault] : VfFaults) {
        for (VF_CALL_STRIPE& stripe : fault.Calls) stripe.Calls = 0;
    }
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
