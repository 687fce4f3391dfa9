// A file's security descriptor, read into and set from the driver's buffer in self-relative
// form. The handle's record is at +0x18: +0x10 carries the security information.
#include "requestrecords.h"

namespace {

// A buffer too small is told with the length needed at +0x14, and no descriptor.
DWORD SecurityQuery(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = RequestFileAndHandle(Request, 0x18, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.GetFileSecurity) return ERROR_INVALID_FUNCTION;
    ULONG needed = 0;
    ULONG length = RequestParameterLength(Request, 0);
    error = Mount->Callbacks.GetFileSecurity(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot,
                                             RequestField<ULONG>(Request, 0x10), RequestParameterData(Request, 0),
                                             length, &needed);
    if (error == NO_ERROR && needed > length) error = ERROR_INSUFFICIENT_BUFFER;
    if (error != NO_ERROR && error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA) return error;
    RequestSetField<ULONG>(Request, 0x14, needed);
    if (error != NO_ERROR) needed = 0;
    if (Request->ParameterCount >= 1) Request->Parameters[0].Length = needed;
    return error == NO_ERROR ? NO_ERROR : ERROR_MORE_DATA;
}

DWORD SecuritySet(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = RequestFileAndHandle(Request, 0x18, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.SetFileSecurity) return ERROR_INVALID_FUNCTION;
    if (Request->ParameterCount < 1) return ERROR_INVALID_PARAMETER;
    return Mount->Callbacks.SetFileSecurity(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot,
                                            RequestField<ULONG>(Request, 0x10), RequestParameterBuffer(Request, 0),
                                            Request->Parameters[0].Length);
}

}  // namespace

VOID HandleQuerySecurityRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(SecurityQuery(Mount, Request));
}

VOID HandleSetSecurityRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(SecuritySet(Mount, Request));
}
