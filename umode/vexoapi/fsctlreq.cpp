// File system control codes that the driver passes on: the two private codes set the mount's
// transfer chunk sizes here, every other code goes to the file system's event.
#include "requestrecords.h"

namespace {

#define FSCTL_VEXO_USER_FSCTL_A 0x92384  // the read chunk size
#define FSCTL_VEXO_USER_FSCTL_B 0x92388  // the write chunk size

// Other workers read the sizes while they serve transfers; 0 means no limit.
DWORD SetTransferChunkSize(PMOUNT_CONTEXT Mount, ULONG Code, const UMCB_REQUEST_RECORD* Request) {
    ULONG size;
    if (RequestParameterLength(Request, 0) < sizeof(size)) return ERROR_INVALID_PARAMETER;
    memcpy(&size, RequestParameterBuffer(Request, 0), sizeof(size));
    ULONG* chunkSize = Code == FSCTL_VEXO_USER_FSCTL_A ? &Mount->Callbacks.ReadChunkSize
                                                       : &Mount->Callbacks.WriteChunkSize;
    InterlockedExchange((volatile LONG*)chunkSize, (LONG)size);
    return NO_ERROR;
}

// A volume's code comes without a file; a handle given must be one of the file's.
DWORD FsctlRecords(const UMCB_REQUEST_RECORD* Request, PFILE_RECORD* File, PHANDLE_RECORD* Handle) {
    ULONGLONG fileContext = RequestField<ULONGLONG>(Request, 0x10);
    *File = fileContext ? FileRecordFromContext(fileContext) : NULL;
    if (fileContext && !*File) return ERROR_FILE_INVALID;
    DWORD error = RequestOptionalHandle(RequestField<ULONGLONG>(Request, 0x18), Handle);
    if (error != NO_ERROR) return error;
    return *Handle && (*Handle)->File != *File ? ERROR_FILE_INVALID : NO_ERROR;
}

// A count beyond the output is a failure, never a length the driver would copy.
DWORD FsctlPass(PMOUNT_CONTEXT Mount, ULONG Code, PUMCB_REQUEST_RECORD Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = FsctlRecords(Request, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.Fsctl) return ERROR_INVALID_FUNCTION;
    ULONG outputLength = RequestParameterLength(Request, 1);
    ULONG count = 0;
    error = Mount->Callbacks.Fsctl(&Mount->PublicContext, file ? &file->FileSlot : NULL,
                                   handle ? &handle->HandleSlot : NULL, Code, RequestParameterData(Request, 0),
                                   RequestParameterLength(Request, 0), RequestParameterData(Request, 1), outputLength,
                                   &count);
    if (error != NO_ERROR && error != ERROR_MORE_DATA) return error;
    if (count > outputLength) return ERROR_GEN_FAILURE;
    if (Request->ParameterCount >= 2) Request->Parameters[1].Length = count;
    return error;
}

DWORD FsctlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    ULONG code = RequestField<ULONG>(Request, 0x08);
    if (code == FSCTL_VEXO_USER_FSCTL_A || code == FSCTL_VEXO_USER_FSCTL_B)
        return SetTransferChunkSize(Mount, code, Request);
    return FsctlPass(Mount, code, Request);
}

}  // namespace

VOID HandleFsctlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(FsctlRequest(Mount, Request)); }
