// Cleanups, when a handle's last user handle goes, and flushes of a file or the volume. The
// driver is told of a cleanup's success whatever the event answered.
#include "handlers.h"

namespace {

// Both contexts must resolve and the handle must belong to that very file; otherwise nothing is
// called or counted.
DWORD CleanupFile(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
    PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
    if (!file || !handle || handle->File != file) return ERROR_FILE_INVALID;
    if (Mount->Callbacks.CleanupFile)
        Mount->Callbacks.CleanupFile(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot,
                                     file->HandlesNotCleanedUp);
    // Lowered after the callback, which is given the count from before this cleanup: with two
    // handles left it sees 2, and 1 is stored.
    file->HandlesNotCleanedUp--;
    return NO_ERROR;
}

DWORD CleanupVolume(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
    if (!handle || handle->File) return ERROR_FILE_INVALID;
    if (Mount->Callbacks.CleanupVolume)
        Mount->Callbacks.CleanupVolume(&Mount->PublicContext, &handle->HandleSlot, Mount->VolumeHandlesNotCleanedUp);
    // The callback has returned by now, so Mutex is held for the decrement alone and not while a
    // handler runs.
    EnterCriticalSection(&Mount->Mutex);
    Mount->VolumeHandlesNotCleanedUp--;
    LeaveCriticalSection(&Mount->Mutex);
    return NO_ERROR;
}

}  // namespace

// The result leaves as the thread's last error, which is set on each path, so nothing a callback
// left there survives.
VOID HandleCleanupRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    switch (Request->SubKind) {
    case VEXO_SUBKIND_FILE: SetLastError(CleanupFile(Mount, Request)); return;
    case VEXO_SUBKIND_VOLUME: SetLastError(CleanupVolume(Mount, Request)); return;
    default: SetLastError(ERROR_INVALID_FUNCTION);
    }
}

// A flush without a file record flushes the volume.
VOID HandleFlushRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PFILE_RECORD file = NULL;
    if (Request->FileContext) {
        // A context that is given but does not resolve is an error, so it cannot turn into a flush
        // of the whole volume.
        file = FileRecordFromContext(Request->FileContext);
        if (!file) {
            SetLastError(ERROR_FILE_INVALID);
            return;
        }
    }
    DWORD error = NO_ERROR;
    // Unlike a cleanup, a flush answers with the callback's own error; without a callback it
    // succeeds.
    if (Mount->Callbacks.FlushFile)
        error = Mount->Callbacks.FlushFile(&Mount->PublicContext, file ? &file->FileSlot : NULL);
    SetLastError(error);
}
