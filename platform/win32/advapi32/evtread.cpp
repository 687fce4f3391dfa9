// Reading an event log: records in the layout of EVENTLOGRECORD, as many whole records as fit
// the buffer, sequentially from the oldest (forwards) or the newest (backwards), or from a
// record number (seek).
#include <string.h>

#include "advp.h"
#include "elfsvc.h"

namespace {

// Hands out a log in chunks. OpenEventLogW settles the log's name once and keeps it in a heap
// object whose address is the handle. ReadEventLogW fetches the log's records anew on each call,
// finds the starting one by its number, packs records into the caller's buffer and leaves in
// NextRecord the number at which a sequential read goes on. CloseEventLog frees the object, so the
// handle must not be used after it.
constexpr ULONG AdvpReaderMagic = 0x52747645;  // "EvtR"
// The machine has no network name of its own.
constexpr std::u16string_view AdvpComputerName = u"NTMACHINE";

// AdvpReaderOf reads Magic before it knows the kind of handle, so Magic stays the first member
// here as in the event source object. That is how a source's handle passed to a reader function is
// turned down.
struct ADVP_EVENT_READER {
    ULONG Magic;
    std::u16string LogName;
    ULONG NextRecord;  // 0: the first read starts at the oldest or newest record
};

ADVP_EVENT_READER* AdvpReaderOf(HANDLE Handle) {
    ADVP_EVENT_READER* reader = (ADVP_EVENT_READER*)Handle;
    return reader && reader->Magic == AdvpReaderMagic ? reader : NULL;
}

// Pads with zero bytes to a multiple of 4: a size of 93 becomes 96, while 84 stays.
VOID AdvpAlign(std::vector<UCHAR>* Bytes) { Bytes->resize((Bytes->size() + 3) & ~(SIZE_T)3); }

VOID AdvpAppendText(std::vector<UCHAR>* Bytes, std::u16string_view Text) {
    const UCHAR* text = (const UCHAR*)Text.data();
    Bytes->insert(Bytes->end(), text, text + Text.size() * sizeof(WCHAR));
    Bytes->insert(Bytes->end(), sizeof(WCHAR), 0);
}

// Source "App", one string "Hi" and 3 data bytes: the 56-byte header and the two names (8 and 20
// bytes) end at 84, which is StringOffset; the string's 6 bytes put DataOffset at 90; the data
// ends at 93, is padded to 96, and the closing length makes Length 100.
std::vector<UCHAR> AdvpPackRecord(const ELF_SERVICE_RECORD& Record) {
    std::vector<UCHAR> bytes(sizeof(EVENTLOGRECORD));
    AdvpAppendText(&bytes, Record.SourceName);
    AdvpAppendText(&bytes, AdvpComputerName);
    AdvpAlign(&bytes);
    EVENTLOGRECORD header = {};
    // There is no SID: its length stays 0 and its offset is simply that of the strings.
    header.UserSidOffset = (DWORD)bytes.size();
    header.StringOffset = (DWORD)bytes.size();
    for (const std::u16string& text : Record.Strings) AdvpAppendText(&bytes, text);
    header.DataOffset = (DWORD)bytes.size();
    header.DataLength = (DWORD)Record.Data.size();
    bytes.insert(bytes.end(), Record.Data.begin(), Record.Data.end());
    AdvpAlign(&bytes);
    // Length includes its own second copy at the end of the record, so the 4 bytes are added
    // before that copy is appended.
    header.Length = (DWORD)(bytes.size() + sizeof(DWORD));
    bytes.insert(bytes.end(), (const UCHAR*)&header.Length, (const UCHAR*)&header.Length + sizeof(DWORD));
    header.Reserved = ELF_LOG_SIGNATURE;
    header.RecordNumber = Record.RecordNumber;
    header.TimeGenerated = header.TimeWritten = Record.TimeGenerated;
    header.EventID = Record.EventId;
    header.EventType = Record.EventType;
    header.NumStrings = (WORD)Record.Strings.size();
    header.EventCategory = Record.EventCategory;
    // The header goes in last, over the room kept for it, because its offsets and length are known
    // only once the rest is laid out.
    memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

BOOLEAN AdvpValidReadFlags(DWORD Flags) {
    BOOLEAN sequential = (Flags & EVENTLOG_SEQUENTIAL_READ) != 0, seek = (Flags & EVENTLOG_SEEK_READ) != 0;
    BOOLEAN forwards = (Flags & EVENTLOG_FORWARDS_READ) != 0, backwards = (Flags & EVENTLOG_BACKWARDS_READ) != 0;
    // Exactly one of sequential and seek, and exactly one of forwards and backwards, must be set.
    return sequential != seek && forwards != backwards;
}

// Index of the first record to read, or records.size() when there is none.
SIZE_T AdvpFirstIndex(const std::vector<ELF_SERVICE_RECORD>& Records, ULONG RecordNumber, BOOLEAN Forwards) {
    if (Records.empty()) return 0;
    // Zero means no position yet, and a seek to record 0 is treated the same way.
    if (RecordNumber == 0) return Forwards ? 0 : Records.size() - 1;
    for (SIZE_T i = 0; i < Records.size(); i++) {
        if (Records[i].RecordNumber == RecordNumber) return i;
    }
    return Records.size();
}

}  // namespace

HANDLE OpenEventLogW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (lpUNCServerName && *lpUNCServerName) {
        SetLastError(ERROR_BAD_NETPATH);
        return NULL;
    }
    return new ADVP_EVENT_READER{AdvpReaderMagic, AdvpLogToRead(lpSourceName), 0};
}

BOOL CloseEventLog(HANDLE hEventLog) {
    ADVP_EVENT_READER* reader = AdvpReaderOf(hEventLog);
    if (!reader) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    reader->Magic = 0;
    delete reader;
    return TRUE;
}

BOOL ReadEventLogW(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                   DWORD nNumberOfBytesToRead, DWORD* pnBytesRead, DWORD* pnMinNumberOfBytesNeeded) {
    ADVP_EVENT_READER* reader = AdvpReaderOf(hEventLog);
    if (!reader) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!AdvpValidReadFlags(dwReadFlags) || !pnBytesRead || !pnMinNumberOfBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOLEAN forwards = (dwReadFlags & EVENTLOG_FORWARDS_READ) != 0;
    std::vector<ELF_SERVICE_RECORD> records = ElfServiceReadLog(reader->LogName);
    ULONG start = (dwReadFlags & EVENTLOG_SEEK_READ) ? dwRecordOffset : reader->NextRecord;
    SIZE_T index = AdvpFirstIndex(records, start, forwards);
    *pnBytesRead = *pnMinNumberOfBytesNeeded = 0;
    if (index >= records.size()) {
        // A seek to a number the log does not hold is a caller's mistake; an empty log, or a
        // sequential read past the last record, is the end of the log.
        BOOLEAN badSeek = (dwReadFlags & EVENTLOG_SEEK_READ) && !records.empty();
        SetLastError(badSeek ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF);
        return FALSE;
    }
    PUCHAR out = (PUCHAR)lpBuffer;
    for (; index < records.size(); forwards ? index++ : index--) {
        std::vector<UCHAR> packed = AdvpPackRecord(records[index]);
        if (*pnBytesRead + packed.size() > nNumberOfBytesToRead) {
            // If not even the first record fits, the call fails with the size it needs and
            // NextRecord is left alone, so a retry meets the same record. Once something has been
            // copied, a record that does not fit just ends the call with success.
            if (*pnBytesRead == 0) {
                *pnMinNumberOfBytesNeeded = (DWORD)packed.size();
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            break;
        }
        memcpy(out + *pnBytesRead, packed.data(), packed.size());
        *pnBytesRead += (DWORD)packed.size();
        // Updated after each copied record, for seeks too, so a later sequential read goes on from
        // there: after record 7 it is 8 forwards and 6 backwards.
        reader->NextRecord = forwards ? records[index].RecordNumber + 1 : records[index].RecordNumber - 1;
        if (!forwards && index == 0) {
            // Going back from record 1 would leave 0, which means a fresh start, and the next read
            // would begin again at the newest record. This number matches no record in practice,
            // so that read reports the end of the log.
            reader->NextRecord = ~0u;
            break;
        }
    }
    return TRUE;
}
