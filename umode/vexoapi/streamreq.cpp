// The named streams of an open file, listed into the driver's buffer as FILE_STREAM_INFORMATION
// entries, one slot call per stream.
#include "requestrecords.h"

namespace {

// An entry: u32 next-entry offset, u32 name length in bytes, u64 stream size, u64 allocation
// size, then the name; entries are 8-byte aligned.
#define STREAM_ENTRY_HEAD 24

struct STREAM_ENTRY_HEADER {
    ULONG NextEntryOffset;
    ULONG StreamNameLength;
    LONGLONG StreamSize;
    LONGLONG StreamAllocationSize;
};
static_assert(sizeof(STREAM_ENTRY_HEADER) == STREAM_ENTRY_HEAD, "a stream entry's head is 24 bytes");

ULONG StreamEntrySize(ULONG NameLength) { return (STREAM_ENTRY_HEAD + NameLength + 7) & ~7u; }

// Writes the entry whose name the slot has put in place, with zeroed padding as far as the
// buffer goes, and chains the previous entry to it.
VOID StreamWriteEntry(PUCHAR Buffer, ULONG Capacity, ULONG Offset, LONG Previous, const STREAM_ENTRY_HEADER& Header) {
    memcpy(Buffer + Offset, &Header, sizeof(Header));
    ULONG nameEnd = Offset + STREAM_ENTRY_HEAD + Header.StreamNameLength;
    ULONG entryEnd = Offset + StreamEntrySize(Header.StreamNameLength);
    if (entryEnd > Capacity) entryEnd = Capacity;
    memset(Buffer + nameEnd, 0, entryEnd - nameEnd);
    if (Previous < 0) return;
    ULONG next = Offset - (ULONG)Previous;
    memcpy(Buffer + Previous, &next, sizeof(next));
}

// The bytes the entries take, the last one's padding as far as the buffer goes.
VOID StreamSetLength(PUMCB_REQUEST_RECORD Request, ULONG Used) {
    UMCB_PARAMETER& parameter = Request->Parameters[0];
    if (Used < parameter.Length) parameter.Length = Used;
}

// A name that does not fit after the entries already written ends the listing with them, told
// as more data, so that a caller grows its buffer instead of taking a short list for the whole.
DWORD StreamList(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = RequestFileAndHandle(Request, 0x10, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.EnumerateNamedStreams) return ERROR_INVALID_FUNCTION;
    if (Request->ParameterCount < 1) return ERROR_INVALID_PARAMETER;
    PUCHAR buffer = (PUCHAR)RequestParameterBuffer(Request, 0);
    ULONG capacity = Request->Parameters[0].Length;
    ULONG offset = 0;
    LONG previous = -1;
    for (;;) {
        ULONG space = capacity > offset ? capacity - offset : 0;
        ULONG nameSpace = space > STREAM_ENTRY_HEAD ? space - STREAM_ENTRY_HEAD : 0;
        STREAM_ENTRY_HEADER header = {};
        error = Mount->Callbacks.EnumerateNamedStreams(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot,
                                                       nameSpace, (PWSTR)(buffer + offset + STREAM_ENTRY_HEAD),
                                                       &header.StreamNameLength, &header.StreamSize,
                                                       &header.StreamAllocationSize);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
            StreamSetLength(Request, offset);
            return NO_ERROR;
        }
        if (error == ERROR_INSUFFICIENT_BUFFER && previous >= 0) {
            StreamSetLength(Request, offset);
            return ERROR_MORE_DATA;
        }
        // An empty name in less room than an entry's head cannot be written.
        if (error == NO_ERROR && STREAM_ENTRY_HEAD + (ULONGLONG)header.StreamNameLength > space)
            error = ERROR_INVALID_PARAMETER;
        if (error != NO_ERROR) {
            Request->Parameters[0].Length = 0;
            return error;
        }
        StreamWriteEntry(buffer, capacity, offset, previous, header);
        previous = (LONG)offset;
        offset += StreamEntrySize(header.StreamNameLength);
    }
}

}  // namespace

VOID HandleNamedStreamsRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(StreamList(Mount, Request));
}
