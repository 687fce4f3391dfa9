// Which log a source writes to and which log a reader opens, from the event log keys.
#include "advp.h"

namespace {

// Maps an event source name to its log by looking for the source's key under each log's key in the
// registry. Writers go straight to that search, while readers may also name a log directly;
// Application stands in when nothing matches.
constexpr LPCWSTR AdvpEventLogKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr LPCWSTR AdvpDefaultLog = u"Application";

BOOLEAN AdvpKeyExists(HKEY Parent, const std::u16string& SubKey) {
    HKEY key;
    if (RegOpenKeyExW(Parent, SubKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return FALSE;
    RegCloseKey(key);
    return TRUE;
}

}  // namespace

std::u16string AdvpLogOfSource(const std::u16string& SourceName) {
    HKEY logs;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, AdvpEventLogKey, 0, KEY_READ, &logs) != ERROR_SUCCESS) return AdvpDefaultLog;
    std::u16string found = AdvpDefaultLog;
    // The first log in enumeration order that has the source's key wins, even if a later one has
    // it too.
    for (const std::u16string& log : AdvpSubKeyNames(logs)) {
        if (!AdvpKeyExists(logs, log + u"\\" + SourceName)) continue;
        found = log;
        break;
    }
    RegCloseKey(logs);
    return found;
}

std::u16string AdvpLogToRead(const std::u16string& Name) {
    HKEY logs;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, AdvpEventLogKey, 0, KEY_READ, &logs) != ERROR_SUCCESS) return AdvpDefaultLog;
    // A log's own name is tried before the sources, so it wins over a source of the same name.
    BOOLEAN isLog = AdvpKeyExists(logs, Name);
    RegCloseKey(logs);
    return isLog ? Name : AdvpLogOfSource(Name);
}
