// Processes: creation with a token and a handle table, exit (handles closed, threads marked
// terminating, object signalled), lookup by id.
#include "psp.h"
#include "../ob/obp.h"
#include "../se/sep.h"

#include <atomic>
#include <mutex>

namespace {

// Builds, lists, finds and ends process objects. PspCreateProcess fills an object and links it
// into one global list once its address space, token and id exist; PspExitProcess unlinks it, ends
// its threads' waits, closes its handles and signals it; PspDeleteProcess later frees what the
// object still owns. The list lock is held just for linking, unlinking and walking, so code that
// must act on the processes takes referenced pointers first and works after releasing it.
std::mutex PspProcessListLock;
LIST_ENTRY PspActiveProcesses = {&PspActiveProcesses, &PspActiveProcesses};

VOID PspSetImageFileName(PEPROCESS Process, const std::u16string& ImageName) {
    size_t start = ImageName.find_last_of(u"\\/");
    start = start == std::u16string::npos ? 0 : start + 1;
    size_t length = 0;
    for (size_t i = start; i < ImageName.size() && length < sizeof(Process->ImageFileName) - 1; i++) {
        char16_t c = ImageName[i];
        Process->ImageFileName[length++] = c < 0x80 ? (CHAR)c : '?';
    }
    Process->ImageFileName[length] = 0;
}

VOID PspUnlinkProcess(PEPROCESS Process) {
    std::lock_guard<std::mutex> guard(PspProcessListLock);
    RemoveEntryList(&Process->ActiveProcessLinks);
    // Points the entry at itself, so a second unlink changes nothing: PspExitProcess unlinks first
    // and PspDeleteProcess does so again.
    InitializeListHead(&Process->ActiveProcessLinks);
}

}  // namespace

NTSTATUS PspCreateProcess(const PLAT_PROCESS_OPTIONS& Options, BOOLEAN SystemProcess, BOOLEAN Notify,
                          PEPROCESS* Process) {
    PVOID body;
    NTSTATUS status = ObpCreateObject(PsProcessType, sizeof(EPROCESS), &body);
    if (!NT_SUCCESS(status)) return status;
    // Value-initialised, so fields not yet set are zero, and PspDeleteProcess can tell what a
    // creation that failed halfway had obtained.
    PEPROCESS process = new (body) EPROCESS();
    PETHREAD creator = PspCurrentThreadOrNull();
    KiInitializeProcess(&process->Pcb, creator ? creator->Tcb.Process : NULL);
    InitializeListHead(&process->ThreadListHead);
    InitializeListHead(&process->ActiveProcessLinks);
    process->ImageName = Options.ImageName;
    PspSetImageFileName(process, Options.ImageName);
    process->Is32Bit = Options.Is32Bit;
    process->SystemProcess = SystemProcess;
    process->ExitStatus = STATUS_PENDING;  // STILL_ACTIVE until the process ends
    PspInitializeQuota(process);
    process->InheritedFromUniqueProcessId = creator ? creator->Cid.UniqueProcess : NULL;
    static std::atomic<ULONGLONG> PspProcessSequence{0};
    process->SequenceNumber = ++PspProcessSequence;
    process->ObjectTable = ObpCreateHandleTable(process);
    status = MmCreateProcessAddressSpace(process);
    if (NT_SUCCESS(status)) status = SepCreateProcessToken(Options, &process->Token);
    if (NT_SUCCESS(status)) status = PspCreateCid(process, &process->UniqueProcessId);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(process);
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(PspProcessListLock);
        InsertTailList(&PspActiveProcesses, &process->ActiveProcessLinks);
    }
    if (Options.InheritHandles && creator) ObpInheritHandles(creator->ThreadsProcess, process);
    if (Notify) PspCallProcessNotifyRoutines(process->InheritedFromUniqueProcessId, process->UniqueProcessId, TRUE);
    *Process = process;
    return STATUS_SUCCESS;
}

VOID PspDeleteProcess(PVOID Object) {
    PEPROCESS process = (PEPROCESS)Object;
    PspUnlinkProcess(process);
    if (process->ObjectTable) ObpDestroyHandleTable(process->ObjectTable);
    MmCleanProcessAddressSpace(process);
    if (process->UniqueProcessId) PspDeleteCid(process->UniqueProcessId);
    if (process->Token) ObDereferenceObject(process->Token);
    process->~EPROCESS();
}

VOID PspExitProcess(PEPROCESS Process, NTSTATUS ExitStatus) {
    // The first caller does the work; a later one returns at once, perhaps before the exit is
    // complete, and its status is dropped.
    if (Process->Exiting.exchange(true)) return;
    Process->ExitStatus = ExitStatus;
    PspUnlinkProcess(Process);
    // The threads' waits end before the handles close, as their termination comes first on
    // Windows: a thread blocked in a synchronous file's request cancels it and gives up the
    // file, whose close would wait for it otherwise. The handles are shut before the waits
    // end, though: a woken thread runs on at once and must find none of them (a reference
    // it took then would outlive the exit).
    ObpShutProcessHandles(Process);
    std::vector<PETHREAD> threads = PspReferenceProcessThreads(Process);
    for (PETHREAD thread : threads) KiTerminateThreadWaits(&thread->Tcb);
    ObpKillProcessHandles(Process);
    for (PETHREAD thread : threads) ObDereferenceObject(thread);
    PspCallProcessNotifyRoutines(Process->InheritedFromUniqueProcessId, Process->UniqueProcessId, FALSE);
    // Signalled last, so whoever waits for the process wakes after the exit notifications have
    // returned.
    KiSignalObjectForever(&Process->Pcb.Header);
}

// Ends every process still running (shutdown), the System process last unless it is kept.
VOID PspExitAllProcesses(BOOLEAN KeepSystem) {
    // Starts again from the list head after each exit, because the lock is released for
    // PspExitProcess, which takes it itself, and the list may have changed meanwhile.
    for (;;) {
        PEPROCESS process = NULL;
        {
            std::lock_guard<std::mutex> guard(PspProcessListLock);
            for (PLIST_ENTRY entry = PspActiveProcesses.Flink; entry != &PspActiveProcesses; entry = entry->Flink) {
                PEPROCESS candidate = CONTAINING_RECORD(entry, EPROCESS, ActiveProcessLinks);
                // The System process is passed over while an entry follows it. With the list
                // System, A, B the exits go A, B, System; with KeepSystem they stop after B.
                if (candidate->SystemProcess && (KeepSystem || entry->Flink != &PspActiveProcesses)) continue;
                if (ObReferenceObjectSafe(candidate)) {
                    process = candidate;
                    break;
                }
            }
        }
        if (!process) return;
        PspExitProcess(process, STATUS_SUCCESS);
        ObDereferenceObject(process);
    }
}

std::vector<PEPROCESS> PspReferenceProcesses() {
    std::vector<PEPROCESS> processes;
    std::lock_guard<std::mutex> guard(PspProcessListLock);
    for (PLIST_ENTRY entry = PspActiveProcesses.Flink; entry != &PspActiveProcesses; entry = entry->Flink) {
        PEPROCESS process = CONTAINING_RECORD(entry, EPROCESS, ActiveProcessLinks);
        // An object whose last reference is already gone stays listed until its deletion unlinks
        // it; it can't be referenced and is left out.
        if (ObReferenceObjectSafe(process)) processes.push_back(process);
    }
    return processes;
}

NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
    // The reference taken passes to the caller, who must release it. Exit leaves the id in place;
    // PspDeleteProcess removes it.
    PEPROCESS process = (PEPROCESS)PspReferenceCid(ProcessId, PsProcessType);
    if (!process) return STATUS_INVALID_PARAMETER;
    *Process = process;
    return STATUS_SUCCESS;
}

NTSTATUS PsLookupThreadByThreadId(HANDLE ThreadId, PETHREAD* Thread) {
    PETHREAD thread = (PETHREAD)PspReferenceCid(ThreadId, PsThreadType);
    if (!thread) return STATUS_INVALID_PARAMETER;
    *Thread = thread;
    return STATUS_SUCCESS;
}
