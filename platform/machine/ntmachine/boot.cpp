// ntmachine ROOT boot: boots with the services, shows how each went and the devices, shuts
// down; the verifier's findings and a service that failed to start make the command fail.
#include <stdio.h>

#include <algorithm>

#include "tool.h"

namespace {

const MACHINE_SERVICE_STATE* ToolFindState(const std::vector<MACHINE_SERVICE_STATE>& States,
                                           const std::u16string& Name) {
    for (const MACHINE_SERVICE_STATE& state : States) {
        if (RtlWcsICmp(state.Name.c_str(), Name.c_str()) == 0) return &state;
    }
    return nullptr;
}

// Every service key, with what this boot did with it; the number that failed to start.
SIZE_T ToolPrintServices() {
    std::vector<MACHINE_SERVICE_STATE> states = MachineServiceStates();
    HANDLE services;
    std::vector<std::u16string> names;
    if (NT_SUCCESS(MipOpenKey(MIP_SERVICES_PATH, KEY_READ, &services))) {
        names = MipSubKeyNames(services);
        ZwClose(services);
    }
    // Drivers linked into the machine may have no key.
    for (const MACHINE_SERVICE_STATE& state : states) {
        BOOLEAN listed = std::any_of(names.begin(), names.end(), [&](const std::u16string& name) {
            return RtlWcsICmp(name.c_str(), state.Name.c_str()) == 0;
        });
        if (!listed) names.push_back(state.Name);
    }
    printf("services:\n");
    SIZE_T failed = 0;
    for (const std::u16string& name : names) {
        const MACHINE_SERVICE_STATE* state = ToolFindState(states, name);
        std::string verdict = !state ? "not started" : state->Running ? "started" : "failed";
        std::string status = state ? "  " + RtlpStatusText(state->StartStatus) : "";
        if (state && !state->Running) {
            failed++;
            if (!state->ImagePath.empty()) status += "  image " + MipNarrow(state->ImagePath);
        }
        printf("  %-16s %s%s\n", MipNarrow(name).c_str(), verdict.c_str(), status.c_str());
    }
    return failed;
}

}  // namespace

int ToolBoot(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    printf("booted %s\n", Root.c_str());
    SIZE_T failed = ToolPrintServices();
    ToolListDirectory(u"\\Device");
    SIZE_T findings = machine.Shutdown();
    printf("shut down: %s\n", findings ? "the verifier has findings" : "clean");
    if (failed) {
        fprintf(stderr, "ntmachine: boot: %zu service%s failed to start (see the System log)\n", failed,
                failed == 1 ? "" : "s");
    }
    return findings || failed ? 1 : 0;
}
