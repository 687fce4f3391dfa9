// The event log service: the one file of advapi32 on the kernel side, writing and reading
// the machine's logs (ntos.h) for the Win32 event log functions.
#include <ntos.h>

#include "elfsvc.h"

VOID ElfServiceWriteRecord(const std::u16string& LogName, const ELF_SERVICE_RECORD& Record) {
    ELF_RECORD record{};
    record.EventId = Record.EventId;
    record.EventType = Record.EventType;
    record.EventCategory = Record.EventCategory;
    record.SourceName = Record.SourceName;
    record.Strings = Record.Strings;
    record.Data = Record.Data;
    ElfWriteRecord(LogName.c_str(), std::move(record));
}

std::vector<ELF_SERVICE_RECORD> ElfServiceReadLog(const std::u16string& LogName) {
    std::vector<ELF_SERVICE_RECORD> records;
    for (ELF_RECORD& record : ElfReadLog(LogName.c_str())) {
        records.push_back({record.RecordNumber, record.TimeGenerated, record.EventId, record.EventType,
                           record.EventCategory, std::move(record.SourceName), std::move(record.Strings),
                           std::move(record.Data)});
    }
    return records;
}
