// ntmachine ROOT COMMAND ...: the machine's command-line tool.
#include <stdio.h>
#include <string.h>

#include "tool.h"

namespace {

struct TOOL_COMMAND {
    const char* Name;
    int (*Run)(const std::string& Root, const TOOL_ARGUMENTS& Arguments);
};

const TOOL_COMMAND ToolCommands[] = {
    {"create", ToolCreate}, {"sc", ToolSc},     {"reg", ToolReg},     {"obj", ToolObj},
    {"evt", ToolEvt},       {"boot", ToolBoot}, {"fsctl", ToolFsctl},
};

int ToolUsage() {
    fputs(
        "usage: ntmachine ROOT create [--version 10.0.19041] [--arch x86|x64] [--size small|medium|large]\n"
        "       ntmachine ROOT sc create NAME type= kernel|filesys start= boot|system|auto|demand|disabled "
        "binPath= PATH\n"
        "       ntmachine ROOT sc query|start|stop|delete NAME\n"
        "       ntmachine ROOT reg query KEY [/v NAME]\n"
        "       ntmachine ROOT reg add KEY [/v NAME /t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY|REG_MULTI_SZ "
        "/d DATA] [/f]\n"
        "       ntmachine ROOT obj [PATH]\n"
        "       ntmachine ROOT evt System|Application\n"
        "       ntmachine ROOT boot\n"
        "       ntmachine ROOT fsctl DEVICE CODE [--user]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return ToolUsage();
    std::string root = argv[1];
    TOOL_ARGUMENTS arguments(argv + 3, argv + argc);
    for (const TOOL_COMMAND& command : ToolCommands) {
        if (strcmp(argv[2], command.Name) == 0) return command.Run(root, arguments);
    }
    return ToolUsage();
}
