// Writing to an event log: a registered source names its log; each report becomes one record
// of the machine's log. The machine's logs keep no user SID.
#include "advp.h"
#include "elfsvc.h"

namespace {

// Turns reports from programs into log records. RegisterEventSourceW looks up the source's log
// once and keeps both names in a heap object whose address is the handle; ReportEventW checks its
// arguments, copies them into a record and passes it to the event log service under those names.
// DeregisterEventSource frees the object and ends the handle's use.
constexpr ULONG AdvpSourceMagic = 0x53747645;  // "EvtS"

struct ADVP_EVENT_SOURCE {
    ULONG Magic;
    std::u16string LogName;
    std::u16string SourceName;
};

ADVP_EVENT_SOURCE* AdvpSourceOf(HANDLE Handle) {
    ADVP_EVENT_SOURCE* source = (ADVP_EVENT_SOURCE*)Handle;
    return source && source->Magic == AdvpSourceMagic ? source : NULL;
}

BOOLEAN AdvpIsLocalServer(LPCWSTR Server) { return !Server || !*Server; }

// The type must be one of these values, not a mix: error with warning, 1 | 2 = 3, is refused.
BOOLEAN AdvpIsEventType(WORD Type) {
    switch (Type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
        return TRUE;
    }
    return FALSE;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (!AdvpFaultCheck("RegisterEventSourceW")) return NULL;
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (!AdvpIsLocalServer(lpUNCServerName)) {
        SetLastError(ERROR_BAD_NETPATH);
        return NULL;
    }
    // The log is chosen here, so a later change to the event log keys does not move a source that
    // is already registered.
    return new ADVP_EVENT_SOURCE{AdvpSourceMagic, AdvpLogOfSource(lpSourceName), lpSourceName};
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    ADVP_EVENT_SOURCE* source = AdvpSourceOf(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    source->Magic = 0;
    delete source;
    return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    if (!AdvpFaultCheck("ReportEventW")) return FALSE;
    ADVP_EVENT_SOURCE* source = AdvpSourceOf(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null array is accepted only with a count of zero, which keeps the copying below from
    // reading through it.
    if (!AdvpIsEventType(wType) || (wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Number and time stay zero, since ElfServiceWriteRecord does not pass them on and the log
    // sets its own.
    ELF_SERVICE_RECORD record{};
    record.EventId = dwEventID;
    record.EventType = wType;
    record.EventCategory = wCategory;
    record.SourceName = source->SourceName;
    // A null entry becomes an empty string instead of being dropped, so the strings after it keep
    // their positions.
    for (WORD i = 0; i < wNumStrings; i++) record.Strings.emplace_back(lpStrings[i] ? lpStrings[i] : u"");
    record.Data.assign((PUCHAR)lpRawData, (PUCHAR)lpRawData + dwDataSize);
    ElfServiceWriteRecord(source->LogName, record);
    return TRUE;
}
