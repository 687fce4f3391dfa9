// ntmachine ROOT evt LOG: the records of an event log.
#include <stdio.h>
#include <time.h>

#include "tool.h"

namespace {

// Formats seconds since 1970 as UTC, whatever the host's time zone: 0 gives 1970-01-01 00:00:00.
// The 19 characters and terminator fit the buffer.
std::string ToolTime(ULONG Seconds) {
    time_t when = Seconds;
    struct tm parts;
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

VOID ToolPrintRecord(const ELF_RECORD& Record) {
    printf("#%u  %s  source=%s  event=0x%08X  type=%u  category=%u  status=%s  sequence=%u\n", Record.RecordNumber,
           ToolTime(Record.TimeGenerated).c_str(), MipNarrow(Record.SourceName).c_str(), Record.EventId,
           Record.EventType, Record.EventCategory, RtlpStatusText(Record.FinalStatus).c_str(), Record.SequenceNumber);
    for (const std::u16string& text : Record.Strings) printf("    string: %s\n", MipNarrow(text).c_str());
    // A record without data ends after its strings, with no empty data line.
    if (Record.Data.empty()) return;
    printf("    data:");
    for (UCHAR byte : Record.Data) printf(" %02X", byte);
    printf("\n");
}

}  // namespace

int ToolEvt(const std::string& Root, const TOOL_ARGUMENTS& Arguments) {
    // The argument count is checked first, so a usage mistake costs no boot.
    if (Arguments.size() != 1) return ToolUsage(Arguments.empty() ? "evt needs a log name" : "evt takes one log name");
    TOOL_MACHINE machine(Root, FALSE);
    if (!NT_SUCCESS(machine.Status())) return ToolFail("boot", machine.Status());
    std::u16string log = MipWiden(Arguments[0]);
    if (!ElfLogExists(log.c_str())) {
        fprintf(stderr, "ntmachine: evt: the machine has no log %s\n", Arguments[0].c_str());
        // The count of findings is dropped here because the command fails with 1 either way.
        machine.Shutdown();
        return 1;
    }
    std::vector<ELF_RECORD> records = ElfReadLog(log.c_str());
    printf("%s log: %zu records\n", Arguments[0].c_str(), records.size());
    for (const ELF_RECORD& record : records) ToolPrintRecord(record);
    // Verifier findings make the command fail even though the records have been printed.
    return machine.Shutdown() ? 1 : 0;
}
