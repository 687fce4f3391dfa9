// Binding of Linux threads to emulated threads. A thread the kernel starts is bound for its
// whole life; any other Linux thread that calls into the machine is bound on first use to a
// new thread of the host program's process. A binding belongs to one boot of the machine:
// after shutdown the same Linux thread is unbound again.
#include "psp.h"
#include "../ob/obp.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

namespace {

// The calling Linux thread's emulated thread, read on every kernel call: plain data in the
// static TLS block, so it is one load from the thread pointer, with no look-up and no
// constructor guard.
struct PSP_CURRENT {
    PETHREAD Thread;
    ULONG Generation;
};

// A host thread's binding ends its emulated thread when the Linux thread exits.
struct PSP_HOST_BINDING {
    BOOLEAN Host = FALSE;
    ~PSP_HOST_BINDING();
};

std::atomic<ULONG> PspGeneration{1};
std::recursive_mutex PspHostLock;  // the host process and its bound threads
BOOLEAN PspMachineRunning = FALSE;
PEPROCESS PspHostProcess = NULL;
std::vector<PETHREAD> PspHostThreads;

std::mutex PspLiveLock;
std::condition_variable PspLiveCondition;
ULONG PspLiveThreads = 0;
ULONG PspLivePrograms = 0;  // of them, program threads

thread_local PSP_CURRENT PspCurrent __attribute__((tls_model("initial-exec")));
thread_local PSP_HOST_BINDING PspHostBinding;

std::u16string PspHostProgramName() {
    char name[64] = {};
    FILE* file = fopen("/proc/self/comm", "r");
    if (file) {
        if (!fgets(name, sizeof(name), file)) name[0] = 0;
        fclose(file);
    }
    name[strcspn(name, "\n")] = 0;
    std::u16string program;
    for (const char* c = name; *c; c++) program += (char16_t)(unsigned char)*c;
    return program.empty() ? u"host" : program;
}

PEPROCESS PspEnsureHostProcess(BOOLEAN* Created) {
    *Created = !PspHostProcess;
    if (PspHostProcess) return PspHostProcess;
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = PspHostProgramName();
    options.Administrator = TRUE;
    options.Is32Bit = FALSE;
    NTSTATUS status = PspCreateProcess(options, FALSE, FALSE, &PspHostProcess);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the host program's process could not be created (0x%08X)", status);
    return PspHostProcess;
}

VOID PspExitHostThread(PETHREAD Thread) {
    PspTakeStack(Thread);
    PspExitThread(Thread);
    ObDereferenceObject(Thread);
}

PSP_HOST_BINDING::~PSP_HOST_BINDING() {
    PETHREAD thread = PspCurrent.Thread;
    if (!Host || !thread) return;
    std::lock_guard<std::recursive_mutex> guard(PspHostLock);
    if (PspCurrent.Generation != PspGeneration) return;
    std::erase(PspHostThreads, thread);
    PspExitHostThread(thread);
    PspCurrent.Thread = NULL;
}

}  // namespace

namespace {

// Inlined into each exported look-up, so none calls another through the PLT.
inline PETHREAD PspBoundThread() {
    PSP_CURRENT current = PspCurrent;
    return current.Thread && current.Generation == PspGeneration.load(std::memory_order_relaxed) ? current.Thread : NULL;
}

}  // namespace

PETHREAD PspCurrentThreadOrNull() { return PspBoundThread(); }

VOID PspBindCurrentThread(PETHREAD Thread) {
    PspCurrent = {Thread, PspGeneration};
    PspHostBinding.Host = FALSE;
}

VOID PspUnbindCurrentThread() {
    PspCurrent.Thread = NULL;
    PspHostBinding.Host = FALSE;
}

namespace {

// The first kernel call of a host thread: it becomes a thread of the host program's process.
__attribute__((noinline)) PETHREAD PspBindHostThread() {
    PETHREAD thread;
    BOOLEAN newProcess;
    {
        std::lock_guard<std::recursive_mutex> guard(PspHostLock);
        if (!PspMachineRunning) PlatVerifierFail("kernel routine called on a thread while no machine is booted");
        NTSTATUS status = PspCreateThreadObject(PspEnsureHostProcess(&newProcess), FALSE, &thread);
        if (!NT_SUCCESS(status)) PlatVerifierFail("the host program's thread could not be created (0x%08X)", status);
        PspHostThreads.push_back(thread);
        PspBindCurrentThread(thread);
        PspHostBinding.Host = TRUE;
    }
    // Its stack is the host program's own memory, as a program thread's is.
    PspGiveStack(thread, NULL);
    // Announced once bound: a notify routine asking for the current process gets this one.
    if (newProcess) PspCallProcessNotifyRoutines(NULL, thread->Cid.UniqueProcess, TRUE);
    PspNotifyThreadStart(thread);
    return thread;
}

}  // namespace

PETHREAD PlatEnsureCurrentThread() {
    PETHREAD current = PspBoundThread();
    return current ? current : PspBindHostThread();
}

PKTHREAD KeGetCurrentThread(void) {
    PETHREAD current = PspBoundThread();
    return &(current ? current : PspBindHostThread())->Tcb;
}

PETHREAD PsGetCurrentThread(void) {
    PETHREAD current = PspBoundThread();
    return current ? current : PspBindHostThread();
}

VOID PspBindingsBoot() {
    std::lock_guard<std::recursive_mutex> guard(PspHostLock);
    PspGeneration++;
    PspMachineRunning = TRUE;
}

VOID PspTerminateHostProcess() {
    std::lock_guard<std::recursive_mutex> guard(PspHostLock);
    if (PspHostProcess) PspExitProcess(PspHostProcess, STATUS_SUCCESS);
}

VOID PspBindingsShutdown() {
    std::lock_guard<std::recursive_mutex> guard(PspHostLock);
    std::vector<PETHREAD> threads;
    threads.swap(PspHostThreads);
    for (PETHREAD thread : threads) PspExitHostThread(thread);
    PspMachineRunning = FALSE;
    PspGeneration++;
    if (PspHostProcess) ObDereferenceObject(PspHostProcess);
    PspHostProcess = NULL;
}

VOID PspThreadStarting(BOOLEAN Program) {
    std::lock_guard<std::mutex> guard(PspLiveLock);
    PspLiveThreads++;
    if (Program) PspLivePrograms++;
}

VOID PspThreadEnded(BOOLEAN Program) {
    std::lock_guard<std::mutex> guard(PspLiveLock);
    BOOLEAN lastProgram = Program && --PspLivePrograms == 0;
    if (--PspLiveThreads == 0 || lastProgram) PspLiveCondition.notify_all();
}

// The machine is off for this thread: it gives back its binding's reference (the holder
// keeps one until it sees the thread parked), leaves the count shutdown waits on and sleeps
// until the host process ends, touching nothing of this machine or the next.
VOID PspParkHeldThread() {
    PETHREAD thread = PspCurrent.Thread;
    ObDereferenceObject(thread);
    thread->Parked = true;
    PspThreadEnded(FALSE);  // only system threads are held
    for (;;) pause();
}

VOID PspWaitForThreads(BOOLEAN Programs) {
    std::unique_lock<std::mutex> guard(PspLiveLock);
    ULONG* live = Programs ? &PspLivePrograms : &PspLiveThreads;
    if (!PspLiveCondition.wait_for(guard, std::chrono::seconds(30), [live] { return *live == 0; })) {
        PlatVerifierFail("%u %s of the machine still running 30 s into shutdown", *live,
                         Programs ? "program threads" : "threads");
    }
}
