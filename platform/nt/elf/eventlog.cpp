// The machine's event logs: records kept in memory per log, numbered from 1, persisted under
// <root>/EventLogs as one file per log at shutdown.
#include <ntos.h>

#include <stdio.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace {

constexpr ULONG ElfpFileMagic = 0x31545645;  // "EVT1"

// Seconds between 1601 (NT system time) and 1970.
constexpr LONGLONG ElfpEpochDifference = 11644473600LL;

struct ELFP_LOG {
    std::vector<ELF_RECORD> Records;
    ULONG NextRecordNumber = 1;
};

// Log names compare as Windows compares them: case-insensitively.
struct ELFP_NAME_LESS {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return RtlWcsICmp(a.c_str(), b.c_str()) < 0;
    }
};

std::mutex ElfpLock;
std::map<std::u16string, ELFP_LOG, ELFP_NAME_LESS> ElfpLogs;
std::string ElfpDirectory;

const char16_t* const ElfpStandardLogs[] = {u"System", u"Application"};

ULONG ElfpSecondsSince1970() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG)(now.QuadPart / 10000000 - ElfpEpochDifference);
}

std::string ElfpLogPath(const std::u16string& Name) {
    std::string narrow;
    for (char16_t c : Name) narrow.push_back(c < 0x80 ? (char)c : '_');
    return ElfpDirectory + "/" + narrow + ".evt";
}

void ElfpPutRecord(RTLP_BYTE_WRITER& Out, const ELF_RECORD& Record) {
    Out.PutUlong(Record.RecordNumber);
    Out.PutUlong(Record.TimeGenerated);
    Out.PutUlong(Record.EventId);
    Out.PutUlong((ULONG)Record.EventType << 16 | Record.EventCategory);
    Out.PutUlong((ULONG)Record.FinalStatus);
    Out.PutUlong(Record.SequenceNumber);
    Out.PutString(Record.SourceName);
    Out.PutUlong((ULONG)Record.Strings.size());
    for (const std::u16string& text : Record.Strings) Out.PutString(text);
    Out.PutBytes(Record.Data.data(), Record.Data.size());
}

ELF_RECORD ElfpGetRecord(RTLP_BYTE_READER& In) {
    ELF_RECORD record{};
    record.RecordNumber = In.GetUlong();
    record.TimeGenerated = In.GetUlong();
    record.EventId = In.GetUlong();
    ULONG typeAndCategory = In.GetUlong();
    record.EventType = (USHORT)(typeAndCategory >> 16);
    record.EventCategory = (USHORT)typeAndCategory;
    record.FinalStatus = (NTSTATUS)In.GetUlong();
    record.SequenceNumber = In.GetUlong();
    record.SourceName = In.GetString();
    ULONG strings = In.GetUlong();
    for (ULONG i = 0; i < strings && !In.Failed; i++) record.Strings.push_back(In.GetString());
    record.Data = In.GetBytes();
    return record;
}

BOOLEAN ElfpParseLog(const std::vector<UCHAR>& Bytes, ELFP_LOG* Log) {
    RTLP_BYTE_READER in(Bytes);
    if (in.GetUlong() != ElfpFileMagic) return FALSE;
    Log->NextRecordNumber = in.GetUlong();
    ULONG count = in.GetUlong();
    for (ULONG i = 0; i < count && !in.Failed; i++) Log->Records.push_back(ElfpGetRecord(in));
    return !in.Failed && in.Cursor == in.End;
}

void ElfpLoadLog(const std::u16string& Name) {
    std::vector<UCHAR> bytes;
    std::string path = ElfpLogPath(Name);
    if (!NT_SUCCESS(RtlpReadFile(path, &bytes))) return;
    ELFP_LOG log;
    if (!ElfpParseLog(bytes, &log)) {
        fprintf(stderr, "ntmachine: event log %s is damaged; the log starts empty\n", path.c_str());
        return;
    }
    ElfpLogs[Name] = std::move(log);
}

void ElfpSaveLog(const std::u16string& Name, const ELFP_LOG& Log) {
    RTLP_BYTE_WRITER out;
    out.PutUlong(ElfpFileMagic);
    out.PutUlong(Log.NextRecordNumber);
    out.PutUlong((ULONG)Log.Records.size());
    for (const ELF_RECORD& record : Log.Records) ElfpPutRecord(out, record);
    NTSTATUS status = RtlpReplaceFile(ElfpLogPath(Name), out.Bytes);
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "ntmachine: event log %s not saved (0x%08X)\n", ElfpLogPath(Name).c_str(), (ULONG)status);
    }
}

}  // namespace

VOID ElfInitialize(const std::string& LogDirectory) {
    std::lock_guard<std::mutex> guard(ElfpLock);
    ElfpLogs.clear();
    ElfpDirectory = LogDirectory;
    std::error_code error;
    std::filesystem::create_directories(LogDirectory, error);
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(LogDirectory, error)) {
        if (entry.path().extension() != ".evt") continue;
        std::string stem = entry.path().stem().string();
        ElfpLoadLog(std::u16string(stem.begin(), stem.end()));
    }
    for (const char16_t* name : ElfpStandardLogs) ElfpLogs.try_emplace(name);
}

VOID ElfShutdown() {
    std::lock_guard<std::mutex> guard(ElfpLock);
    for (const auto& [name, log] : ElfpLogs) ElfpSaveLog(name, log);
    ElfpLogs.clear();
    ElfpDirectory.clear();
}

VOID ElfWriteRecord(PCWSTR LogName, ELF_RECORD Record) {
    Record.TimeGenerated = ElfpSecondsSince1970();
    std::lock_guard<std::mutex> guard(ElfpLock);
    ELFP_LOG& log = ElfpLogs[LogName];
    Record.RecordNumber = log.NextRecordNumber++;
    log.Records.push_back(std::move(Record));
}

std::vector<ELF_RECORD> ElfReadLog(PCWSTR LogName) {
    std::lock_guard<std::mutex> guard(ElfpLock);
    auto log = ElfpLogs.find(LogName);
    if (log == ElfpLogs.end()) return {};
    return log->second.Records;
}

BOOLEAN ElfLogExists(PCWSTR LogName) {
    std::lock_guard<std::mutex> guard(ElfpLock);
    return ElfpLogs.count(LogName) != 0;
}
