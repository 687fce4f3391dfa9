// ntmachine ROOT run PROGRAM [ARGUMENTS...]: boots with the services, runs the program (an
// ELF image in the machine's tree whose entry point is its exported wmain) as a new process
// of an administrator, and shuts down when it returns. Ctrl+C at the terminal is delivered to
// the program as Windows delivers it: its console control handlers run on a new thread of
// its process, and a program that handles none ends with STATUS_CONTROL_C_EXIT. The exit code
// is the program's; 1 when it could not run, was ended so, or the verifier has findings.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <platform/console.h>
#include <platform/usermode.h>

#include <atomic>
#include <thread>

#include "tool.h"

namespace {

typedef int (*TOOL_PROGRAM_ENTRY)(int Argc, WCHAR** Argv);

// The argument vector in the program's own heap, as its process would hold it.
WCHAR** ToolProgramArguments(const std::vector<std::u16string>& Arguments) {
    WCHAR** argv = (WCHAR**)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (Arguments.size() + 1) * sizeof(WCHAR*));
    for (SIZE_T i = 0; argv && i < Arguments.size(); i++) {
        SIZE_T bytes = (Arguments[i].size() + 1) * sizeof(WCHAR);
        argv[i] = (WCHAR*)HeapAlloc(GetProcessHeap(), 0, bytes);
        if (argv[i]) memcpy(argv[i], Arguments[i].c_str(), bytes);
    }
    return argv;
}

// Waits for Ctrl+C until the program has ended, and delivers each one; Ended tells when the
// program ended for a Ctrl+C it did not handle.
void ToolWatchInterrupts(PEPROCESS Process, const std::atomic<bool>* Ended, std::atomic<bool>* Interrupted) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec poll = {0, 100 * 1000 * 1000};
    while (!*Ended) {
        if (sigtimedwait(&interrupt, NULL, &poll) != SIGINT) continue;
        BOOL handled = FALSE;
        PETHREAD thread;
        if (!NT_SUCCESS(PlatStartThreadInProcess(Process, [&] { handled = ConsoleDispatchControl(CTRL_C_EVENT); },
                                                 &thread))) {
            continue;
        }
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
        if (handled) continue;
        *Interrupted = true;
        PlatTerminateProcess(Process, STATUS_CONTROL_C_EXIT);
    }
}

}  // namespace

int ToolRun(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    if (Arguments.empty()) return ToolUsage("run needs a program");
    std::u16string program = MipWiden(Arguments[0]);
    std::vector<std::u16string> argv;
    for (const std::string& argument : Arguments) argv.push_back(MipWiden(argument));
    // Every thread the machine starts inherits the block; the watcher takes the signal.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, NULL);

    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    std::string hostPath = MachineUserHostPath(program);
    // Loaded as CreateProcessW loads a program: by the machine's one image loader.
    PVOID image, loaded;
    NTSTATUS status =
        hostPath.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : MipOpenImage(hostPath, "wmain", &image, &loaded);
    if (!NT_SUCCESS(status)) return ToolFail("run: cannot load " + Arguments[0], status);
    auto entry = (TOOL_PROGRAM_ENTRY)loaded;
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = program.substr(program.find_last_of(u'\\') + 1);
    options.Administrator = TRUE;
    PEPROCESS process;
    status = PlatCreateProcess(options, &process);
    if (!NT_SUCCESS(status)) return ToolFail("creating the program", status);

    int exitCode = 1;
    std::atomic<bool> ended = false, interrupted = false;
    std::thread watcher(ToolWatchInterrupts, process, &ended, &interrupted);
    PlatRunInProcess(process, [&] {
        WCHAR** programArgv = ToolProgramArguments(argv);
        exitCode = entry((int)argv.size(), programArgv);
        for (SIZE_T i = 0; programArgv && i < argv.size(); i++) HeapFree(GetProcessHeap(), 0, programArgv[i]);
        HeapFree(GetProcessHeap(), 0, programArgv);
    });
    ended = true;
    watcher.join();
    // The program's threads see their process end at their next wait; what it returns then is
    // not its exit code.
    if (interrupted) exitCode = 1;
    PlatTerminateProcess(process, (NTSTATUS)exitCode);
    ObDereferenceObject(process);
    fflush(stdout);
    return machine.Shutdown() ? 1 : exitCode;
}
