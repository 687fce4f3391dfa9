// The names of files: a path by file id, the hard links of an open file, and a new hard link.
#include "requestrecords.h"

namespace {

// The event writes the path into a buffer of the mount's path limit, not into the driver's
// parameter, whose capacity the driver chooses.
DWORD LinkNameByFileId(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    if (!Mount->Callbacks.GetFileNameByFileId) return ERROR_INVALID_FUNCTION;
    if (Request->ParameterCount < 1) return ERROR_INVALID_PARAMETER;
    PWSTR name = (PWSTR)HeapAlloc(GetProcessHeap(), 0, Mount->MaxPathLength + sizeof(WCHAR));
    if (!name) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG length = 0;
    DWORD error = Mount->Callbacks.GetFileNameByFileId(&Mount->PublicContext, RequestField<LONGLONG>(Request, 0x08),
                                                       name, &length);
    UMCB_PARAMETER& parameter = Request->Parameters[0];
    if (error == NO_ERROR && length > Mount->MaxPathLength) error = ERROR_INVALID_DATA;
    if (error == NO_ERROR && length > parameter.Length) error = ERROR_INVALID_PARAMETER;
    if (error == NO_ERROR) {
        memcpy(RequestParameterBuffer(Request, 0), name, length);
        parameter.Length = length;
    }
    HeapFree(GetProcessHeap(), 0, name);
    return error;
}

// The slot packs each link as its parent's u64 id and its name with a NUL.
#define LINK_SCRATCH_SIZE 4096

// FILE_LINKS_INFORMATION: u32 bytes needed, u32 entries returned, then the entries: u32 next
// entry offset, u64 parent id at 8, u32 name length in characters at 16, the name with a NUL
// at 20.
#define LINK_HEAD_SIZE 8
#define LINK_ENTRY_NAME 20

struct LINK_SCRATCH {
    PUCHAR Data;
    ULONG Size;
};

BOOLEAN LinkIsMoreData(DWORD Error) { return Error == ERROR_INSUFFICIENT_BUFFER || Error == ERROR_MORE_DATA; }

// Asks once more with a scratch of the size needed; a need that the answer does not explain
// is not trusted.
DWORD LinkFetch(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, LINK_SCRATCH* Scratch,
                PULONG Needed) {
    const VexoCallbackRecord& slots = Mount->Callbacks;
    DWORD error = slots.EnumerateHardLinks(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot,
                                           Scratch->Data, Scratch->Size, Needed);
    if (LinkIsMoreData(error) && *Needed > Scratch->Size) {
        PUCHAR larger = (PUCHAR)HeapReAlloc(GetProcessHeap(), 0, Scratch->Data, *Needed);
        if (!larger) return ERROR_NOT_ENOUGH_MEMORY;
        Scratch->Data = larger;
        Scratch->Size = *Needed;
        error = slots.EnumerateHardLinks(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, Scratch->Data,
                                         Scratch->Size, Needed);
    }
    if (LinkIsMoreData(error)) return ERROR_INVALID_DATA;
    if (error != NO_ERROR) return error;
    return *Needed > Scratch->Size ? ERROR_INVALID_DATA : NO_ERROR;
}

struct LINK_OUTPUT {
    PUCHAR Buffer;
    ULONG Capacity;
    ULONG BytesNeeded;
    ULONG EntriesReturned;
    ULONG Used;
    LONG Previous;  // the last entry written, -1 before the first
};

VOID LinkAddEntry(LINK_OUTPUT* Output, ULONGLONG ParentId, PCWSTR Name, ULONG NameChars) {
    ULONG size = LINK_ENTRY_NAME + (NameChars + 1) * sizeof(WCHAR);
    Output->BytesNeeded += size;
    if (size > Output->Capacity - Output->Used) return;
    PUCHAR entry = Output->Buffer + Output->Used;
    memset(entry, 0, LINK_ENTRY_NAME);
    memcpy(entry + 8, &ParentId, sizeof(ParentId));
    memcpy(entry + 16, &NameChars, sizeof(NameChars));
    memcpy(entry + LINK_ENTRY_NAME, Name, (NameChars + 1) * sizeof(WCHAR));
    if (Output->Previous >= 0) {
        ULONG next = Output->Used - (ULONG)Output->Previous;
        memcpy(Output->Buffer + Output->Previous, &next, sizeof(next));
    }
    Output->Previous = (LONG)Output->Used;
    Output->Used += size;
    Output->EntriesReturned++;
}

// Every packed pair counts towards the bytes needed; the entries that fit are written.
DWORD LinkWrite(const LINK_SCRATCH* Scratch, ULONG Packed, LINK_OUTPUT* Output) {
    ULONG at = 0;
    while (at < Packed) {
        ULONGLONG parentId;
        if (Packed - at < sizeof(parentId) + sizeof(WCHAR)) return ERROR_INVALID_DATA;
        memcpy(&parentId, Scratch->Data + at, sizeof(parentId));
        PCWSTR name = (PCWSTR)(Scratch->Data + at + sizeof(parentId));
        ULONG room = (Packed - at - sizeof(parentId)) / sizeof(WCHAR);
        ULONG chars = 0;
        while (chars < room && name[chars] != L'\0') chars++;
        if (chars == room) return ERROR_INVALID_DATA;  // no NUL within what the slot packed
        LinkAddEntry(Output, parentId, name, chars);
        at += sizeof(parentId) + (chars + 1) * sizeof(WCHAR);
    }
    return NO_ERROR;
}

DWORD LinkList(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = RequestFileAndHandle(Request, 0x10, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.EnumerateHardLinks) return ERROR_INVALID_FUNCTION;
    if (RequestParameterLength(Request, 0) < LINK_HEAD_SIZE) return ERROR_INVALID_PARAMETER;
    LINK_SCRATCH scratch = {(PUCHAR)HeapAlloc(GetProcessHeap(), 0, LINK_SCRATCH_SIZE), LINK_SCRATCH_SIZE};
    if (!scratch.Data) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG packed = 0;
    error = LinkFetch(Mount, file, handle, &scratch, &packed);
    LINK_OUTPUT output = {(PUCHAR)RequestParameterBuffer(Request, 0), Request->Parameters[0].Length, LINK_HEAD_SIZE, 0,
                          LINK_HEAD_SIZE, -1};
    if (error == NO_ERROR) error = LinkWrite(&scratch, packed, &output);
    HeapFree(GetProcessHeap(), 0, scratch.Data);
    if (error != NO_ERROR) return error;
    memcpy(output.Buffer, &output.BytesNeeded, sizeof(ULONG));
    memcpy(output.Buffer + sizeof(ULONG), &output.EntriesReturned, sizeof(ULONG));
    Request->Parameters[0].Length = output.Used;
    return NO_ERROR;
}

// The new link's path counts its NUL; a path without one is not taken.
DWORD LinkCreate(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PFILE_RECORD file;
    PHANDLE_RECORD handle;
    DWORD error = RequestFileAndHandle(Request, 0x10, &file, &handle);
    if (error != NO_ERROR) return error;
    if (!Mount->Callbacks.CreateHardLink) return ERROR_INVALID_FUNCTION;
    ULONG length = RequestParameterLength(Request, 0);
    if (length < sizeof(WCHAR) || length % sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
    PCWSTR name = (PCWSTR)RequestParameterBuffer(Request, 0);
    length -= sizeof(WCHAR);
    if (name[length / sizeof(WCHAR)] != L'\0') return ERROR_INVALID_PARAMETER;
    return Mount->Callbacks.CreateHardLink(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot, name, length);
}

}  // namespace

VOID HandleNameByFileIdRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(LinkNameByFileId(Mount, Request));
}

VOID HandleHardLinksRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(LinkList(Mount, Request)); }

VOID HandleCreateHardLinkRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(LinkCreate(Mount, Request));
}
