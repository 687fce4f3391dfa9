// Status names for messages, from the public status headers.
#include <stdio.h>

#include "tool.h"

namespace {

// Turns a status into its hexadecimal number, followed by its name when the included table has
// one, and prints failures for the commands.
struct TOOL_STATUS_NAME {
    ULONG Status;
    const char* Name;
};

const TOOL_STATUS_NAME ToolStatusNames[] = {
#include "status_names.inc"
};

}  // namespace

std::string ToolStatusText(NTSTATUS Status) {
    char number[16];
    snprintf(number, sizeof(number), "0x%08X", (ULONG)Status);
    for (const TOOL_STATUS_NAME& entry : ToolStatusNames) {
        // The first match wins when several names share a number.
        if (entry.Status == (ULONG)Status) return std::string(number) + " " + entry.Name;
    }
    return number;
}

// Returns 1 so that a command can report and return in one statement.
int ToolFail(const std::string& What, NTSTATUS Status) {
    fprintf(stderr, "ntmachine: %s: %s\n", What.c_str(), ToolStatusText(Status).c_str());
    return 1;
}
