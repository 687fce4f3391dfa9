// Create-process, create-thread and load-image notify routines. Registration and removal
// take the lock exclusively, so a routine removed is never called afterwards.
#include "psp.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace {

// Keeps three lists of callbacks, for process, thread and image events, and calls them in the
// order they were registered. The registration functions pass their list to a shared add or remove
// template, and the PspCall functions walk a list and hand their arguments to each routine. One
// reader-writer lock covers all three lists: adding, removing and resetting take it exclusively,
// while calls share it and hold it until the last routine returns.
constexpr size_t PspMaximumNotifyRoutines = 64;

std::shared_mutex PspNotifyLock;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> PspProcessNotifyRoutines;
std::vector<PCREATE_THREAD_NOTIFY_ROUTINE> PspThreadNotifyRoutines;
std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> PspLoadImageNotifyRoutines;

template <typename Routine>
NTSTATUS PspAddRoutine(std::vector<Routine>& Routines, Routine NotifyRoutine) {
    std::unique_lock<std::shared_mutex> guard(PspNotifyLock);
    // Tested before the push, so a list never grows past the limit: with 63 entries the 64th is
    // stored, with 64 the next is refused. Each list has its own count.
    if (Routines.size() >= PspMaximumNotifyRoutines) return STATUS_INSUFFICIENT_RESOURCES;
    // Duplicates are not looked for: a routine registered twice is called twice.
    Routines.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}

template <typename Routine>
NTSTATUS PspRemoveRoutine(std::vector<Routine>& Routines, Routine NotifyRoutine) {
    std::unique_lock<std::shared_mutex> guard(PspNotifyLock);
    auto it = std::find(Routines.begin(), Routines.end(), NotifyRoutine);
    if (it == Routines.end()) return STATUS_PROCEDURE_NOT_FOUND;
    // Takes out the first match only, so a routine added twice needs two removals; the others keep
    // their order.
    Routines.erase(it);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
    if (Remove) return PspRemoveRoutine(PspProcessNotifyRoutines, NotifyRoutine);
    PLAT_FAULT_POINT();
    return PspAddRoutine(PspProcessNotifyRoutines, NotifyRoutine);
}

NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine) {
    PLAT_FAULT_POINT();
    return PspAddRoutine(PspThreadNotifyRoutines, NotifyRoutine);
}

NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine) {
    return PspRemoveRoutine(PspThreadNotifyRoutines, NotifyRoutine);
}

NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE NotifyRoutine) {
    PLAT_FAULT_POINT();
    return PspAddRoutine(PspLoadImageNotifyRoutines, NotifyRoutine);
}

NTSTATUS PsRemoveLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE NotifyRoutine) {
    return PspRemoveRoutine(PspLoadImageNotifyRoutines, NotifyRoutine);
}

VOID PspCallProcessNotifyRoutines(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    // A routine must not register or remove one from inside its call: that needs the lock
    // exclusively while this thread still shares it.
    std::shared_lock<std::shared_mutex> guard(PspNotifyLock);
    for (auto routine : PspProcessNotifyRoutines) routine(ParentId, ProcessId, Create);
}

VOID PspCallThreadNotifyRoutines(HANDLE ProcessId, HANDLE ThreadId, BOOLEAN Create) {
    std::shared_lock<std::shared_mutex> guard(PspNotifyLock);
    for (auto routine : PspThreadNotifyRoutines) routine(ProcessId, ThreadId, Create);
}

VOID PspCallLoadImageNotifyRoutines(PUNICODE_STRING FullImageName, HANDLE ProcessId, PIMAGE_INFO ImageInfo) {
    std::shared_lock<std::shared_mutex> guard(PspNotifyLock);
    for (auto routine : PspLoadImageNotifyRoutines) routine(FullImageName, ProcessId, ImageInfo);
}

VOID PspResetNotifyRoutines() {
    std::unique_lock<std::shared_mutex> guard(PspNotifyLock);
    PspProcessNotifyRoutines.clear();
    PspThreadNotifyRoutines.clear();
    PspLoadImageNotifyRoutines.clear();
}
