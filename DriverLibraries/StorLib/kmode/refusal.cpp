// Refusals of bus and storage requests in the System log, held to one record per kind and
// process in each interval: a standard user's program can send refused requests as fast as
// it likes, and each would otherwise cost a record. A kind is the call site (source, line)
// with its status; the next record written for it counts the ones held back since.
#include <ntstrsafe.h>

#include "eventlog.h"
#include "storlibp.h"

namespace {

constexpr LONGLONG RefusalInterval = 60LL * 10000000;  // 100 ns units of the machine's clock
constexpr ULONG RefusalTextBytes = 512;

#define REFUSAL_LOG_ENTRIES 32
typedef struct REFUSAL_LOG_ENTRY {
    HANDLE ProcessId;
    PCSTR SourcePath;  // NULL: the entry is free
    ULONG Line;
    NTSTATUS Status;
    LONGLONG LastWritten;  // interrupt time of the kind's last record
    ULONG HeldBack;        // refusals since then without a record
} REFUSAL_LOG_ENTRY;

typedef struct REFUSAL_LOG {
    FAST_MUTEX Mutex;
    REFUSAL_LOG_ENTRY Entries[REFUSAL_LOG_ENTRIES];
} REFUSAL_LOG;

// Outside the library's state, which its unload clears: requests on handles kept open past
// the unload still log their refusals in this image, under this mutex.
REFUSAL_LOG RefusalLog;

// Decides under the table's mutex whether this refusal gets a record, and with how many held
// back before it. A full table gives up the entry written longest ago.
BOOLEAN TakeRecordTurn(HANDLE ProcessId, PCSTR SourcePath, ULONG Line, NTSTATUS Status, PULONG HeldBack) {
    REFUSAL_LOG* log = &RefusalLog;
    LONGLONG now = (LONGLONG)KeQueryInterruptTime();
    ExAcquireFastMutex(&log->Mutex);
    REFUSAL_LOG_ENTRY* entry = NULL;
    REFUSAL_LOG_ENTRY* oldest = &log->Entries[0];
    for (REFUSAL_LOG_ENTRY& candidate : log->Entries) {
        if (candidate.ProcessId == ProcessId && candidate.Line == Line && candidate.Status == Status &&
            candidate.SourcePath != NULL && __builtin_strcmp(candidate.SourcePath, SourcePath) == 0) {
            entry = &candidate;
            break;
        }
        if (candidate.LastWritten < oldest->LastWritten || candidate.SourcePath == NULL) oldest = &candidate;
    }
    BOOLEAN write = entry == NULL || now - entry->LastWritten >= RefusalInterval;
    if (entry == NULL) {
        entry = oldest;
        *entry = {ProcessId, SourcePath, Line, Status, now, 0};
    }
    *HeldBack = entry->HeldBack;
    if (write) {
        entry->LastWritten = now;
        entry->HeldBack = 0;
    } else {
        entry->HeldBack++;
    }
    ExReleaseFastMutex(&log->Mutex);
    return write;
}

}  // namespace

VOID StorLibInitializeRefusalLog() {
    RtlZeroMemory(&RefusalLog, sizeof(RefusalLog));
    ExInitializeFastMutex(&RefusalLog.Mutex);
}

VOID StorLibLogRefusal(NTSTATUS Status, PCSTR BuildDate, PCSTR SourcePath, ULONG Line, PCSTR Format, ...) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
    ULONG heldBack;
    if (!TakeRecordTurn(PsGetCurrentProcessId(), SourcePath, Line, Status, &heldBack)) return;

    PSTR text = (PSTR)ExAllocatePoolWithTag(PagedPool, RefusalTextBytes, STORLIB_POOL_TAG);
    if (text == NULL) return;
    text[0] = '\0';
    NTSTATUS status = STATUS_SUCCESS;
    if (Format != NULL) {
        va_list arguments;
        va_start(arguments, Format);
        status = RtlStringCbVPrintfA(text, RefusalTextBytes, Format, arguments);
        va_end(arguments);
    }
    if (NT_SUCCESS(status) && heldBack != 0) {
        status = RtlStringCbPrintfA(text + __builtin_strlen(text), RefusalTextBytes - __builtin_strlen(text),
                                    "%s%u more since the last", Format != NULL ? "; " : "", heldBack);
    }
    if (NT_SUCCESS(status)) {
        EventLogWriteRecord(Status, BuildDate, SourcePath, Line, text[0] != '\0' ? text : NULL);
    }
    ExFreePoolWithTag(text, STORLIB_POOL_TAG);
}
