// ntmachine ROOT COMMAND ...: the machine's command-line tool. Exit codes: 0 done, 1 the
// command failed, 2 the command line is wrong.
#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "tool.h"

namespace {

// Finds the command named by the second argument in a table and calls its handler with the root
// and the arguments that follow. Before that it checks that the root holds a machine, except for
// create. The handler's return value becomes the exit code of the tool. ToolUsage also serves the
// handlers in the other files, which return its 2 when their own arguments are wrong.
struct TOOL_COMMAND {
    const char* Name;
    int (*Run)(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
};

// Names are compared whole and with case, so the order is free. A new command needs an entry here
// and its syntax in ToolSyntax.
const TOOL_COMMAND ToolCommands[] = {
    {"create", ToolCreate}, {"sc", ToolSc},     {"reg", ToolReg},     {"obj", ToolObj},
    {"evt", ToolEvt},       {"boot", ToolBoot}, {"fsctl", ToolFsctl}, {"run", ToolRun},
};

const char ToolSyntax[] =
    "usage: ntmachine ROOT create [--version 10.0.19041] [--arch x86|x64] [--size small|medium|large]\n"
    "       ntmachine ROOT sc create NAME type= kernel|filesys start= boot|system|auto|demand|disabled "
    "binPath= PATH\n"
    "       ntmachine ROOT sc query [NAME]\n"
    "       ntmachine ROOT sc start|stop|delete NAME\n"
    "       ntmachine ROOT reg query KEY [/v NAME | /ve]\n"
    "       ntmachine ROOT reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|REG_QWORD|"
    "REG_BINARY|REG_NONE] [/d DATA] [/f]\n"
    "       ntmachine ROOT obj [PATH]\n"
    "       ntmachine ROOT evt LOG\n"
    "       ntmachine ROOT boot\n"
    "       ntmachine ROOT fsctl DEVICE CODE [--user]\n"
    "       ntmachine ROOT run PROGRAM [ARGUMENTS...]\n";

// Every command but create needs the root to hold a machine already.
int ToolCheckMachineRoot(const std::string& Root) {
    // With an error_code, exists reports a failure as false instead of throwing, so a root that
    // cannot be examined is refused like an absent one.
    std::error_code error;
    if (!std::filesystem::exists(Root, error)) {
        fprintf(stderr, "ntmachine: there is no machine at %s; `ntmachine %s create` makes one\n", Root.c_str(),
                Root.c_str());
        return 1;
    }
    if (!std::filesystem::exists(MipConfigPath(Root), error)) {
        fprintf(stderr,
                "ntmachine: %s is not a machine root (it has no machine.conf); `ntmachine %s create` makes one\n",
                Root.c_str(), Root.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int ToolUsage(const std::string& Problem) {
    fprintf(stderr, "ntmachine: %s\n%s", Problem.c_str(), ToolSyntax);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) return ToolUsage("no machine root given");
    std::string root = argv[1];
    if (root.empty()) return ToolUsage("the machine root is an empty name");
    if (argc < 3) return ToolUsage("no command given");
    // With argc 3 both pointers are equal and the handler gets an empty list.
    TOOL_ARGUMENTS arguments(argv + 3, argv + argc);
    for (const TOOL_COMMAND& command : ToolCommands) {
        if (strcmp(argv[2], command.Name) != 0) continue;
        // create is recognised by its handler, not by its name, so renaming the table entry keeps
        // the exemption.
        if (command.Run != ToolCreate) {
            int refused = ToolCheckMachineRoot(root);
            if (refused) return refused;
        }
        return command.Run(root, arguments);
    }
    return ToolUsage(std::string("unknown command ") + argv[2]);
}
