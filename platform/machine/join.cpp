// A host program that is not itself emulated (an interpreter loading a module of the system)
// joins a machine: the one this process booted, or the root NTMACHINE_ROOT names, booted here
// and shut down when the process exits.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <platform/program.h>

#include "mip.h"

namespace {

// At exit, after the program's own exit handlers: what the verifier found is printed and
// turns the exit status into a failure, as ntmachine's commands do. The exiting thread joins
// the program's process first if it has not yet: once the shutdown has ended that process, no
// thread can join it any more.
VOID MipLeaveAtExit() {
    PlatEnsureCurrentThread();
    std::vector<std::string> findings = MachineShutdown();
    for (const std::string& finding : findings) fprintf(stderr, "ntmachine: verifier: %s\n", finding.c_str());
    if (findings.empty()) return;
    fflush(NULL);
    _exit(1);
}

}  // namespace

NTSTATUS MachineJoin(std::string* Root) {
    if (MachineIsBooted()) {
        *Root = MachineRoot();
        return STATUS_SUCCESS;
    }
    const char* named = getenv("NTMACHINE_ROOT");
    *Root = named ? named : "";
    if (Root->empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = MachineBoot(*Root, MACHINE_BOOT_OPTIONS{});
    if (!NT_SUCCESS(status)) return status;
    atexit(MipLeaveAtExit);
    return STATUS_SUCCESS;
}
