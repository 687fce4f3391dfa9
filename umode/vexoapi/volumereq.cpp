// The volume's own requests: its size, its label and id, and a new label.
#include "handlers.h"

namespace {

// In bytes, so the label buffer holds 32 WCHARs; the callback is not passed this limit and must
// keep within it.
#define VEXO_VOLUME_LABEL_BYTES 64
#define VEXO_MINIMUM_SECTORS 16

// Any SubKind but 1 succeeds with the request untouched; a failing callback also leaves both
// result fields unwritten.
DWORD VolumeSize(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    if (Request->SubKind != 1) return NO_ERROR;
    LONGLONG total = 0, free = 0;
    DWORD error = Mount->Callbacks.GetVolumeSize(&Mount->PublicContext, &total, &free);
    if (error != NO_ERROR) return error;
    // The total is raised before free is capped against it: total 10 and free 20 become 16 and 16.
    if (total < VEXO_MINIMUM_SECTORS) total = VEXO_MINIMUM_SECTORS;
    if (free > total) free = total;
    Request->FileContext = (ULONGLONG)total;
    Request->HandleContext = (ULONGLONG)free;
    return NO_ERROR;
}

// The label goes into the caller's parameter as far as it holds it.
VOID VolumeLabel(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    if (Request->ParameterCount >= 1) {
        WCHAR label[VEXO_VOLUME_LABEL_BYTES / sizeof(WCHAR)];
        ULONG length = 0;
        Mount->Callbacks.GetVolumeLabel(&Mount->PublicContext, label, &length);
        UMCB_PARAMETER& parameter = Request->Parameters[0];
        // Clearing the low bit keeps a WCHAR from being split: a 10-byte label in a 7-byte
        // parameter is cut to 6 bytes.
        if (length > parameter.Length) length = parameter.Length & ~1u;
        memcpy(RequestParameterBuffer(Request, 0), label, length);
        parameter.Length = length;
    }
    ULONG volumeId = 0;
    Mount->Callbacks.GetVolumeId(&Mount->PublicContext, &volumeId);
    RequestSetField<ULONG>(Request, 0x08, volumeId);
}

// A zero FileContext means no handle and passes NULL on; a nonzero one that yields no record is
// refused before the callback.
DWORD VolumeSetLabel(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle = Request->FileContext ? HandleRecordFromContext(Request->FileContext) : NULL;
    if (Request->FileContext && !handle) return ERROR_FILE_INVALID;
    // An odd length is rounded down, so 7 bytes give 3 WCHARs and the terminator lands at index 3;
    // without a parameter the label is empty.
    ULONG length = Request->ParameterCount >= 1 ? Request->Parameters[0].Length & ~1u : 0;
    PWSTR label = (PWSTR)HeapAlloc(GetProcessHeap(), 0, length + sizeof(WCHAR));
    if (!label) return ERROR_NOT_ENOUGH_MEMORY;
    if (length) memcpy(label, RequestParameterBuffer(Request, 0), length);
    label[length / sizeof(WCHAR)] = L'\0';
    DWORD error =
        Mount->Callbacks.SetVolumeLabel(&Mount->PublicContext, handle ? &handle->HandleSlot : NULL, label, length);
    HeapFree(GetProcessHeap(), 0, label);
    return error;
}

}  // namespace

VOID QueryVolumeSize(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(VolumeSize(Mount, Request)); }

VOID HandleVolumeLabelRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    VolumeLabel(Mount, Request);
    // Overwrites whatever last error the callbacks left, since the last error carries the
    // handler's result.
    SetLastError(NO_ERROR);
}

VOID HandleSetVolumeLabelRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(VolumeSetLabel(Mount, Request));
}
