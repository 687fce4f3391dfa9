// Changes to an open file: attributes and times, sizes, its name, whether it may be deleted,
// and its valid data length.
#include "handlers.h"

namespace {

#define VEXO_SIZE_UNCHANGED (~0ULL)
#define VEXO_TIME_UNCHANGED (~0ULL)

// The file and handle records a change names; the handle must be one of the file's.
DWORD SetInfoRecords(const UMCB_REQUEST_RECORD* Request, PFILE_RECORD* File, PHANDLE_RECORD* Handle) {
    *File = FileRecordFromContext(Request->FileContext);
    *Handle = HandleRecordFromContext(Request->HandleContext);
    if (!*File || !*Handle || (*Handle)->File != *File) return ERROR_FILE_INVALID;
    return NO_ERROR;
}

// The block as the driver sends it: four times, then the attributes.
struct BASIC_INFO_BLOCK {
    ULONGLONG Times[4];  // creation, last access, last write, change
    ULONG FileAttributes;
};
#define VEXO_BASIC_INFO_BYTES (offsetof(BASIC_INFO_BLOCK, FileAttributes) + sizeof(ULONG))

// A time of 0 or all ones leaves that time as it is.
const ULONGLONG* SetInfoTime(const ULONGLONG& Time) {
    return Time == 0 || Time == VEXO_TIME_UNCHANGED ? NULL : &Time;
}

// Attributes of 0 change nothing: the record keeps the attributes last set, which a close
// that archives the file hands on.
DWORD SetBasicInfo(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = SetInfoRecords(Request, &file, &handle);
    if (error != NO_ERROR) return error;
    if (Request->ParameterCount < 1 || Request->Parameters[0].Length < VEXO_BASIC_INFO_BYTES)
        return ERROR_INVALID_PARAMETER;
    BASIC_INFO_BLOCK block;
    memcpy(&block, RequestParameterBuffer(Request, 0), VEXO_BASIC_INFO_BYTES);
    const ULONGLONG* times[4];
    BOOLEAN anyTime = FALSE;
    for (ULONG i = 0; i < 4; i++) {
        times[i] = SetInfoTime(block.Times[i]);
        anyTime |= times[i] != NULL;
    }
    BOOLEAN newAttributes = block.FileAttributes != 0 && block.FileAttributes != file->FileAttributes;
    if (!anyTime && !newAttributes) return NO_ERROR;
    error = Mount->Callbacks.SetFileAttributes(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot, times[0],
                                               times[1], times[2], times[3], block.FileAttributes);
    if (error != NO_ERROR) return error;
    if (block.FileAttributes != 0) file->FileAttributes = block.FileAttributes;
    return NO_ERROR;
}

// A request without a handle sends 0 for it.
DWORD SetFileSizes(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
    PHANDLE_RECORD handle = Request->HandleContext ? HandleRecordFromContext(Request->HandleContext) : NULL;
    if (!file || (Request->HandleContext && (!handle || handle->File != file))) return ERROR_FILE_INVALID;
    const LONGLONG endOfFile = RequestField<LONGLONG>(Request, 0x18);
    const LONGLONG allocationSize = RequestField<LONGLONG>(Request, 0x20);
    return Mount->Callbacks.SetFileSizes(&Mount->PublicContext, &file->FileSlot, handle ? &handle->HandleSlot : NULL,
                                         (ULONGLONG)allocationSize == VEXO_SIZE_UNCHANGED ? NULL : &allocationSize,
                                         (ULONGLONG)endOfFile == VEXO_SIZE_UNCHANGED ? NULL : &endOfFile);
}

// The new name counts its NUL; a name without one is not taken.
DWORD RenameFile(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = SetInfoRecords(Request, &file, &handle);
    if (error != NO_ERROR) return error;
    const UMCB_PARAMETER& name = Request->Parameters[0];
    if (Request->ParameterCount < 1 || name.Length < sizeof(WCHAR) || name.Length % sizeof(WCHAR))
        return ERROR_INVALID_PARAMETER;
    PCWSTR newName = (PCWSTR)RequestParameterBuffer(Request, 0);
    ULONG length = name.Length - sizeof(WCHAR);
    if (newName[length / sizeof(WCHAR)] != L'\0') return ERROR_INVALID_PARAMETER;
    return Mount->Callbacks.RenameOrMoveFile(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot, newName,
                                             length);
}

DWORD CanDeleteFile(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = SetInfoRecords(Request, &file, &handle);
    if (error != NO_ERROR) return error;
    return Mount->Callbacks.CanFileBeDeleted(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot);
}

// The slot is there only when the file system has the event; without it the length is taken.
DWORD SetValidDataLength(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
    if (!file) return ERROR_FILE_INVALID;
    if (!Mount->Callbacks.SetValidDataLength) return NO_ERROR;
    const LONGLONG validDataLength = RequestField<LONGLONG>(Request, 0x10);
    return Mount->Callbacks.SetValidDataLength(&Mount->PublicContext, &file->FileSlot, &validDataLength);
}

}  // namespace

VOID HandleSetBasicInfoRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(SetBasicInfo(Mount, Request));
}

VOID HandleSetFileSizesRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(SetFileSizes(Mount, Request));
}

VOID HandleRenameRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(RenameFile(Mount, Request)); }

VOID HandleCanDeleteRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(CanDeleteFile(Mount, Request));
}

VOID HandleValidDataLengthRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(SetValidDataLength(Mount, Request));
}
