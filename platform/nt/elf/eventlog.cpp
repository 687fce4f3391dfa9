// The machine's event logs: records kept in memory per log, numbered from 1, persisted under
// <root>/EventLogs as one file per log at shutdown. A log holds at most the MaxSize of its key
// under the EventLog service, read at boot; once full, the oldest records make room for new
// ones (Windows' "overwrite events as needed").
#include <ntos.h>

#include <stdio.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

constexpr ULONG ElfpFileMagic = 0x31545645;  // "EVT1"

// Seconds between 1601 (NT system time) and 1970.
constexpr LONGLONG ElfpEpochDifference = 11644473600LL;

struct ELFP_LOG {
    std::deque<ELF_RECORD> Records;
    ULONG NextRecordNumber = 1;
    ULONG MaxSize = ELF_DEFAULT_MAX_SIZE;
    ULONGLONG Size = 0;  // of the records, as a log file holds them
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

// A record's size in a Windows log file: the fixed EVENTLOGRECORD header, the source and
// computer names, the strings, the data, padding to four bytes and the closing length.
ULONGLONG ElfpRecordSize(const ELF_RECORD& Record) {
    constexpr ULONGLONG fixed = 56;
    ULONGLONG size = fixed + (Record.SourceName.size() + 1) * sizeof(WCHAR) + sizeof(WCHAR);
    for (const std::u16string& text : Record.Strings) size += (text.size() + 1) * sizeof(WCHAR);
    size += Record.Data.size();
    return ((size + 3) & ~3ULL) + sizeof(ULONG);
}

// Drops the oldest records until the log fits; the newest record always stays.
VOID ElfpMakeRoom(ELFP_LOG* Log) {
    while (Log->Size > Log->MaxSize && Log->Records.size() > 1) {
        Log->Size -= ElfpRecordSize(Log->Records.front());
        Log->Records.pop_front();
    }
}

VOID ElfpAppend(ELFP_LOG* Log, ELF_RECORD Record) {
    Log->Size += ElfpRecordSize(Record);
    Log->Records.push_back(std::move(Record));
}

// MaxSize of Services\EventLog\<log>, or the default when the key has none.
ULONG ElfpQueryMaxSize(const std::u16string& Name) {
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + Name;
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, path.c_str());
    RtlInitUnicodeString(&valueName, u"MaxSize");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return ELF_DEFAULT_MAX_SIZE;
    UCHAR buffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    ULONG length;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) {
        return ELF_DEFAULT_MAX_SIZE;
    }
    return *(const ULONG*)info->Data;
}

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
    for (ULONG i = 0; i < count && !in.Failed; i++) ElfpAppend(Log, ElfpGetRecord(in));
    return !in.Failed && in.Cursor == in.End;
}

ELFP_LOG ElfpLoadLog(const std::u16string& Name) {
    std::vector<UCHAR> bytes;
    std::string path = ElfpLogPath(Name);
    ELFP_LOG log;
    if (!NT_SUCCESS(RtlpReadFile(path, &bytes))) return log;
    if (!ElfpParseLog(bytes, &log)) {
        fprintf(stderr, "ntmachine: event log %s is damaged; the log starts empty\n", path.c_str());
        return {};
    }
    return log;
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
        std::u16string name(stem.begin(), stem.end());
        ElfpLogs[name] = ElfpLoadLog(name);
    }
    for (const char16_t* name : ElfpStandardLogs) ElfpLogs.try_emplace(name);
    // A size lowered since the last boot applies to what the log holds already.
    for (auto& [name, log] : ElfpLogs) {
        log.MaxSize = ElfpQueryMaxSize(name);
        ElfpMakeRoom(&log);
    }
}

VOID ElfShutdown() {
    std::lock_guard<std::mutex> guard(ElfpLock);
    for (const auto& [name, log] : ElfpLogs) ElfpSaveLog(name, log);
    ElfpLogs.clear();
    ElfpDirectory.clear();
}

VOID ElfWriteRecord(PCWSTR LogName, ELF_RECORD Record) {
    Record.TimeGenerated = ElfpSecondsSince1970();
    // A new log's size is read before the lock: the registry is not called under it. The logs
    // that drivers write at raised IRQL (System) exist from boot on, so they never read it here.
    ULONG newLogMaxSize = ElfLogExists(LogName) ? 0 : ElfpQueryMaxSize(LogName);
    std::lock_guard<std::mutex> guard(ElfpLock);
    auto [entry, created] = ElfpLogs.try_emplace(LogName);
    ELFP_LOG& log = entry->second;
    if (created && newLogMaxSize) log.MaxSize = newLogMaxSize;
    Record.RecordNumber = log.NextRecordNumber++;
    ElfpAppend(&log, std::move(Record));
    ElfpMakeRoom(&log);
}

std::vector<ELF_RECORD> ElfReadLog(PCWSTR LogName) {
    std::lock_guard<std::mutex> guard(ElfpLock);
    auto log = ElfpLogs.find(LogName);
    if (log == ElfpLogs.end()) return {};
    return std::vector<ELF_RECORD>(log->second.Records.begin(), log->second.Records.end());
}

BOOLEAN ElfLogExists(PCWSTR LogName) {
    std::lock_guard<std::mutex> guard(ElfpLock);
    return ElfpLogs.count(LogName) != 0;
}
