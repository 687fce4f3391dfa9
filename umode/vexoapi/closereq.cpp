// Closes: the last reference of a file handle, with the sizes, times and deletion it brings,
// and of a volume handle. The driver is told of success whatever the events answered.
#include "handlers.h"

namespace {

// The sizes, attributes and times a close brings, unless the file goes.
VOID CloseUpdateFile(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const VEXO_CLOSE_UPDATE* Update) {
    // The size, attribute and close slots are called without a NULL test because the mount refuses
    // a record that lacks them.
    const VexoCallbackRecord& slots = Mount->Callbacks;
    const LONGLONG* allocationSize = Update->AllocationSize == VEXO_NO_ALLOCATION_SIZE ? NULL : &Update->AllocationSize;
    slots.SetFileSizes(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, allocationSize, NULL);
    BOOLEAN archived = FALSE;
    // The archive attribute is added once, on the first modified close that finds it missing. The
    // normal attribute is dropped with it, as it is only valid alone.
    if ((Update->Flags & VEXO_CLOSE_MODIFIED) && !(File->FileAttributes & VEXO_ATTRIBUTE_ARCHIVE)) {
        File->FileAttributes = (File->FileAttributes & ~VEXO_ATTRIBUTE_NORMAL) | VEXO_ATTRIBUTE_ARCHIVE;
        archived = TRUE;
    }
    BOOLEAN access = (Update->Flags & VEXO_CLOSE_SET_LAST_ACCESS) != 0;
    BOOLEAN write = (Update->Flags & VEXO_CLOSE_SET_LAST_WRITE) != 0;
    // With no time to set and no new archive attribute there is nothing to tell, so the second
    // callback is skipped.
    if (!access && !write && !archived) return;
    slots.SetFileAttributes(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, NULL,
                            access ? &Update->LastAccessTime : NULL, write ? &Update->LastWriteTime : NULL, NULL,
                            File->FileAttributes);
}

ULONGLONG CloseSystemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two halves make one 64-bit count of 100 ns units: high 1 and low 2 give 0x100000002.
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// The request's fields; a missing or short times parameter stands for the current time.
VEXO_CLOSE_UPDATE CloseRequestUpdate(const UMCB_REQUEST_RECORD* Request) {
    VEXO_CLOSE_UPDATE update = {};
    update.AllocationSize = (LONGLONG)Request->Specific.Ulonglong[0];
    update.Flags = Request->Specific.Bytes[8];
    const UMCB_PARAMETER& times = Request->Parameters[0];
    // Both times must fit, 16 bytes in all, last access first; with 15 bytes neither is read and
    // both become the current time.
    if (Request->ParameterCount >= 1 && times.Length >= 2 * sizeof(ULONGLONG)) {
        const ULONGLONG* given = (const ULONGLONG*)RequestParameterBuffer(Request, 0);
        update.LastAccessTime = given[0];
        update.LastWriteTime = given[1];
    } else {
        update.LastAccessTime = update.LastWriteTime = CloseSystemTime();
    }
    return update;
}

DWORD CloseFileRequest(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
    PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
    if (!file || !handle || handle->File != file) return ERROR_FILE_INVALID;
    VEXO_CLOSE_UPDATE update = CloseRequestUpdate(Request);
    // This frees the handle record, and the file record too on its last close, so neither pointer
    // may be used afterwards.
    CloseFileHandleRecord(Mount, handle, &update);
    return NO_ERROR;
}

DWORD CloseVolumeRequest(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
    if (!handle || handle->File) return ERROR_FILE_INVALID;
    CloseVolumeHandleRecord(Mount, handle);
    return NO_ERROR;
}

}  // namespace

VOID CloseFileHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle, const VEXO_CLOSE_UPDATE* Update) {
    // Kept in a local because the handle record is freed before the file's count is lowered.
    PFILE_RECORD file = Handle->File;
    BOOL deleteFile = (Update->Flags & VEXO_CLOSE_DELETE) != 0;
    if (!deleteFile) CloseUpdateFile(Mount, file, Handle, Update);
    // The callback runs while both records and their slots still exist, and gets the open count
    // from before this close: the last close sees 1.
    Mount->Callbacks.CloseFile(&Mount->PublicContext, &file->FileSlot, &Handle->HandleSlot, file->OpenCount,
                               deleteFile);
    // A file's own list changes without a lock: the driver sends one file object's requests
    // one after the other.
    VexoListRemove(&Handle->Links);
    HandleRecordFree(Handle);
    // Other handles still use the file record unless the count reaches zero: 2 becomes 1 and the
    // record stays, 1 becomes 0 and it goes.
    if (--file->OpenCount != 0) return;
    // Taken out of the mount before it is freed, so the mount is not left holding a freed record.
    MountRemoveFile(Mount, file);
    FileRecordFree(file);
}

VOID CloseVolumeHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle) {
    if (Mount->Callbacks.CloseVolume)
        Mount->Callbacks.CloseVolume(&Mount->PublicContext, &Handle->HandleSlot, Mount->OpenVolumeHandles);
    // The count and the list of volume handles belong to the whole mount, so both change together
    // under Mutex; the callback before and the free after stay outside it.
    EnterCriticalSection(&Mount->Mutex);
    Mount->OpenVolumeHandles--;
    VexoListRemove(&Handle->Links);
    LeaveCriticalSection(&Mount->Mutex);
    HandleRecordFree(Handle);
}

VOID HandleCloseRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    switch (Request->SubKind) {
    case VEXO_SUBKIND_FILE: SetLastError(CloseFileRequest(Mount, Request)); return;
    case VEXO_SUBKIND_VOLUME: SetLastError(CloseVolumeRequest(Mount, Request)); return;
    default: SetLastError(ERROR_INVALID_FUNCTION);
    }
}
