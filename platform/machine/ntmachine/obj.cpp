// ntmachine ROOT obj [PATH]: a directory of the object namespace on a machine booted with
// its services.
#include <stdio.h>

#include "tool.h"

VOID ToolListDirectory(const std::u16string& Directory) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Directory.c_str());
    printf("%s\n", MipNarrow(Directory).c_str());
    NTSTATUS status = ObpEnumerateDirectory(&name, [](const OBP_DIRECTORY_ENTRY& Entry) {
        std::string line = "  " + MipNarrow(Entry.Name) + "  <" + MipNarrow(Entry.TypeName) + ">";
        if (!Entry.LinkTarget.empty()) line += " -> " + MipNarrow(Entry.LinkTarget);
        printf("%s\n", line.c_str());
    });
    if (!NT_SUCCESS(status)) printf("  (cannot list: %s)\n", RtlpStatusText(status).c_str());
}

int ToolObj(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    std::u16string directory = Arguments.empty() ? u"\\" : MipWiden(Arguments[0]);
    TOOL_MACHINE machine(Root, TRUE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    ToolListDirectory(directory);
    return machine.Shutdown() ? 1 : 0;
}
