// Process and thread internals: EPROCESS and ETHREAD, the id table, the binding of Linux
// threads to emulated threads, and the thread start-up the kernel's own threads use.
//
// Lock order: the process list lock, the thread list lock, the id table lock and the host
// binding lock are leaves: nothing that takes another kernel lock runs under them, except
// that the host binding lock is held while the host program's threads are created and
// ended. Notify routines run under a shared lock of their own with no other kernel lock held.
#pragma once

#include "../ke/ki.h"

#include <platform/program.h>

#include <string>
#include <vector>

struct OBP_HANDLE_TABLE;
struct MMP_ADDRESS_SPACE;

struct _EPROCESS {
    KPROCESS Pcb;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONGLONG SequenceNumber;  // unique over the machine's life; ids are reused
    CHAR ImageFileName[16];  // narrow, at most 15 characters
    std::u16string ImageName;
    PACCESS_TOKEN Token;  // primary token, referenced
    OBP_HANDLE_TABLE* ObjectTable;
    MMP_ADDRESS_SPACE* AddressSpace;  // the memory manager's records of its user memory
    BOOLEAN Is32Bit;
    BOOLEAN SystemProcess;
    std::atomic<bool> Exiting;
    NTSTATUS ExitStatus;
    LIST_ENTRY ThreadListHead;      // ETHREAD.ThreadListEntry, under the ps lock
    LIST_ENTRY ActiveProcessLinks;  // the machine's process list, under the ps lock
    // Pool charged to the process and what it may be charged, by PSP_QUOTA_KIND.
    std::atomic<SIZE_T> QuotaUsage[2];
    SIZE_T QuotaLimit[2];
};

enum PSP_QUOTA_KIND { PspNonPagedQuota = 0, PspPagedQuota = 1 };
// The limits a new process gets (the System process is not limited).
VOID PspInitializeQuota(PEPROCESS Process);

struct _ETHREAD {
    KTHREAD Tcb;
    CLIENT_ID Cid;
    PEPROCESS ThreadsProcess;  // referenced
    LIST_ENTRY ThreadListEntry;
    PACCESS_TOKEN ImpersonationToken;  // referenced, or NULL
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    IO_THREAD_STATE IoState;
    BOOLEAN SystemThread;
    BOOLEAN Started;  // its start notification went out
    PVOID UserStack;  // the start of its stack as its process's memory, or NULL
    NTSTATUS ExitStatus;
    // Where a system thread's start routine lies: the image (NULL for the kernel's own
    // threads) and its file, for the shutdown's findings.
    PVOID StartImage;
    std::string StartImageName;
    std::atomic<bool> Parked;  // held at shutdown, and now at its last wait
};

// The current thread when the calling Linux thread is bound, else NULL.
PETHREAD PspCurrentThreadOrNull();
VOID PspBindCurrentThread(PETHREAD Thread);
VOID PspUnbindCurrentThread();
// The calling Linux thread's stack below Top (all of it without a Top) is memory of the
// thread's process while the thread runs its code: user memory of a program (the host
// program's for a host thread that joined), the System process's for a system thread,
// never another process's to probe.
VOID PspGiveStack(PETHREAD Thread, PVOID Top);
VOID PspTakeStack(PETHREAD Thread);
// Count of Linux threads running machine threads, for shutdown to wait on.
// Program threads (not system threads) are counted apart too: the shutdown waits for them
// first, whether or not their process has already ended.
VOID PspThreadStarting(BOOLEAN Program);
VOID PspThreadEnded(BOOLEAN Program);

// Creates a thread object of the process (referenced), not yet running.
NTSTATUS PspCreateThreadObject(PEPROCESS Process, BOOLEAN SystemThread, PETHREAD* Thread);
// Runs Body on a new Linux thread bound to Thread; the thread object is signalled when Body
// returns or the thread calls PsTerminateSystemThread.
NTSTATUS PspStartThread(PETHREAD Thread, std::function<void()> Body);
// A System thread of the kernel's own (DPC thread, workers): no handle, referenced result.
NTSTATUS PspCreateKernelThread(PKSTART_ROUTINE StartRoutine, PVOID StartContext, PETHREAD* Thread);
VOID PspDeleteThread(PVOID Object);
VOID PspDeleteProcess(PVOID Object);
std::vector<PETHREAD> PspReferenceProcessThreads(PEPROCESS Process);  // referenced snapshot

// Thread start and exit: notify routines, the exit checks, the signal of the thread object.
VOID PspNotifyThreadStart(PETHREAD Thread);
VOID PspExitThread(PETHREAD Thread);
// Unwinds the current thread to its start-up, which ends it with the status.
[[noreturn]] VOID PspTerminateCurrentThread(NTSTATUS ExitStatus);

// Notify FALSE leaves the create notification to the caller (the host program's process is
// announced once its first thread is bound).
NTSTATUS PspCreateProcess(const PLAT_PROCESS_OPTIONS& Options, BOOLEAN SystemProcess, BOOLEAN Notify,
                          PEPROCESS* Process);
VOID PspExitProcess(PEPROCESS Process, NTSTATUS ExitStatus);
// Shutdown: every process still running, the System process last unless KeepSystem.
VOID PspExitAllProcesses(BOOLEAN KeepSystem);
std::vector<PEPROCESS> PspReferenceProcesses();  // referenced snapshot of the running ones

// Ids of processes and threads: one table, multiples of 4.
NTSTATUS PspCreateCid(PVOID Object, PHANDLE Id);
VOID PspDeleteCid(HANDLE Id);
PVOID PspReferenceCid(HANDLE Id, POBJECT_TYPE Type);
VOID PspResetCids();

// Notify routines.
VOID PspCallProcessNotifyRoutines(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
VOID PspCallThreadNotifyRoutines(HANDLE ProcessId, HANDLE ThreadId, BOOLEAN Create);

// Start-up and shutdown of the process manager.
VOID PspInitialize();
VOID PspExitProcesses();  // shutdown, first: every process and kernel-started thread ends
VOID PspShutdown();       // shutdown, last: host threads unbound, the System process released
VOID PspResetNotifyRoutines();
VOID PspBindingsBoot();
VOID PspTerminateHostProcess();
VOID PspBindingsShutdown();  // ends the host program's threads and process
// Every Linux thread of the machine, or every program thread, has ended (30 s of the host at
// most before the verifier stops the machine).
VOID PspWaitForThreads(BOOLEAN Programs);
