// ntmachine ROOT obj [PATH]: a directory of the object namespace on a machine booted with
// its services.
#include <stdio.h>

#include "tool.h"

// Prints one object directory: ToolObj boots the machine and picks the path, and this function
// prints a line for each entry that the enumeration hands to its callback. A failure is reported
// here, so the caller only turns the status into an exit code.
NTSTATUS ToolListDirectory(const std::u16string& Directory) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Directory.c_str());
    printf("%s\n", MipNarrow(Directory).c_str());
    NTSTATUS status = ObpEnumerateDirectory(&name, [](const OBP_DIRECTORY_ENTRY& Entry) {
        std::string line = "  " + MipNarrow(Entry.Name) + "  <" + MipNarrow(Entry.TypeName) + ">";
        if (!Entry.LinkTarget.empty()) line += " -> " + MipNarrow(Entry.LinkTarget);
        printf("%s\n", line.c_str());
    });
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "ntmachine: cannot list %s: %s\n", MipNarrow(Directory).c_str(),
                RtlpStatusText(status).c_str());
    }
    return status;
}

int ToolObj(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    // Without a path the listing starts at the root of the namespace.
    std::u16string directory = Arguments.empty() ? u"\\" : MipWiden(Arguments[0]);
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    NTSTATUS status = ToolListDirectory(directory);
    // Shutdown comes first in the condition, so a failed listing does not skip it.
    return machine.Shutdown() || !NT_SUCCESS(status) ? 1 : 0;
}
