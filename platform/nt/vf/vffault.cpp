// Fault injection: per-routine call counts and injected failures, and the optional routines
// a test has taken away from MmGetSystemRoutineAddress.
#include "vfp.h"

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace {

struct VF_FAULT {
    ULONG Calls = 0;
    BOOLEAN Injected = FALSE;
    ULONG Remaining = 0;  // calls until the failure; 0 fails every call
    NTSTATUS Status = STATUS_SUCCESS;
};

std::mutex VfFaultLock;
std::unordered_map<std::string, VF_FAULT> VfFaults;
std::set<std::string> VfRemovedRoutines;

}  // namespace

NTSTATUS PlatFaultCheck(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VF_FAULT& fault = VfFaults[Routine];
    fault.Calls++;
    if (!fault.Injected) return STATUS_SUCCESS;
    if (fault.Remaining == 0) return fault.Status;
    if (--fault.Remaining != 0) return STATUS_SUCCESS;
    fault.Injected = FALSE;
    return fault.Status;
}

VOID PlatFaultInject(PCSTR Routine, ULONG Nth, NTSTATUS Status) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VF_FAULT& fault = VfFaults[Routine];
    fault.Injected = TRUE;
    fault.Remaining = Nth;
    fault.Status = Status;
}

VOID PlatFaultClear(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    auto it = VfFaults.find(Routine);
    if (it != VfFaults.end()) it->second.Injected = FALSE;
}

VOID PlatFaultClearAll(void) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    for (auto& [name, fault] : VfFaults) fault.Injected = FALSE;
}

ULONG PlatFaultCallCount(PCSTR Routine) {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    auto it = VfFaults.find(Routine);
    return it == VfFaults.end() ? 0 : it->second.Calls;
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
    for (auto& [name, fault] : VfFaults) fault.Calls = 0;
}

VOID VfResetFaultState() {
    std::lock_guard<std::mutex> guard(VfFaultLock);
    VfFaults.clear();
    VfRemovedRoutines.clear();
}
