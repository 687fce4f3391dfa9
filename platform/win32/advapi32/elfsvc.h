// The machine's event log service as advapi32 reaches it, standing for the event log service
// of Windows: one call appends a record to a log, one reads a log's records. The log stamps
// a record with its number and time.
#pragma once

#include <ntdef.h>

#include <string>
#include <vector>

struct ELF_SERVICE_RECORD {
    ULONG RecordNumber;
    ULONG TimeGenerated;  // seconds since 1970
    ULONG EventId;
    USHORT EventType;
    USHORT EventCategory;
    std::u16string SourceName;
    std::vector<std::u16string> Strings;
    std::vector<UCHAR> Data;
};

VOID ElfServiceWriteRecord(const std::u16string& LogName, const ELF_SERVICE_RECORD& Record);
std::vector<ELF_SERVICE_RECORD> ElfServiceReadLog(const std::u16string& LogName);
