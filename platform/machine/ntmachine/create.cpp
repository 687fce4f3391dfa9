// ntmachine ROOT create: lays out a new machine root.
#include <stdio.h>

#include "tool.h"

namespace {

// --version, --arch and --size set what the configuration file calls version,
// architecture and size.
BOOLEAN ToolParseCreateOption(const std::string& Option, const std::string& Value, MACHINE_CONFIG* Config) {
    // The value goes to the parser under the configuration file's key, so --arch x64 is judged as
    // architecture x64 would be there. FALSE covers both an unknown option and a bad value.
    if (Option == "--version") return MipParseSetting("version", Value, Config);
    if (Option == "--arch") return MipParseSetting("architecture", Value, Config);
    if (Option == "--size") return MipParseSetting("size", Value, Config);
    return FALSE;
}

}  // namespace

int ToolCreate(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    MACHINE_CONFIG config;
    // Arguments are taken in pairs, and nothing is laid out until all of them have parsed.
    for (SIZE_T i = 0; i < Arguments.size(); i += 2) {
        const std::string& option = Arguments[i];
        // Names are checked before values, so a misspelt option is reported as unknown rather than
        // as having a bad value.
        if (option != "--version" && option != "--arch" && option != "--size") {
            return ToolUsage("create: unknown option " + option);
        }
        // A lone --size gives i = 0 and a count of 1, so it stops here before the missing value is
        // read.
        if (i + 1 >= Arguments.size()) return ToolUsage("create: " + option + " needs a value");
        if (!ToolParseCreateOption(option, Arguments[i + 1], &config)) {
            return ToolUsage("create: " + Arguments[i + 1] + " is not a value of " + option);
        }
    }
    NTSTATUS status = MachineCreateRoot(Root, config);
    // Told apart from other failures because the root is already in use as a machine.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        fprintf(stderr, "ntmachine: create: %s holds a machine already\n", Root.c_str());
        return 1;
    }
    if (!NT_SUCCESS(status)) return ToolFail("create " + Root, status);
    printf("created machine %s: Windows %u.%u.%u %s, %s system\n", Root.c_str(), config.MajorVersion,
           config.MinorVersion, config.BuildNumber, config.Is64Bit ? "x64" : "x86",
           MipSystemSizeName(config.SystemSize));
    return 0;
}
