// File information by name, and the emptiness question of a directory that the driver asks
// with the name "*". The name asked for is joined to its parent's path, since the events know
// files by their full names.
#include "handlers.h"

namespace {

#define VEXO_INFO_SHORT_NAME 0x1
#define VEXO_INFO_STORED_NAME 0x2

#define VEXO_SHORT_NAME_BYTES 24

// The request's fields. The driver's parameters are trusted only as far as their lengths go.
struct INFO_REQUEST {
    PCWSTR Name;
    ULONG NameLength;  // bytes
    PCWSTR Parent;
    ULONG ParentLength;  // bytes, without the NUL
    ULONG Flags;
    ULONG ShortNameIndex;  // parameters of the wanted name buffers, 0 when not wanted
    ULONG StoredNameIndex;
};

BOOLEAN InfoIsEmptinessQuestion(const INFO_REQUEST* Info) {
    return Info->NameLength == sizeof(WCHAR) && Info->Name[0] == L'*';
}

DWORD InfoReadName(const UMCB_REQUEST_RECORD* Request, INFO_REQUEST* Info) {
    *Info = {};
    Info->NameLength = RequestField<USHORT>(Request, 0x18);
    Info->Flags = RequestField<USHORT>(Request, 0x1A);
    if (Request->ParameterCount < 2 || Info->NameLength % sizeof(WCHAR) ||
        Info->NameLength > Request->Parameters[1].Length)
        return ERROR_INVALID_PARAMETER;
    Info->Name = (PCWSTR)RequestParameterBuffer(Request, 1);
    return NO_ERROR;
}

// The parent's path counts its NUL; the name buffers follow it, packed, as far as wanted.
DWORD InfoReadQuery(const UMCB_REQUEST_RECORD* Request, INFO_REQUEST* Info) {
    ULONG count = 3;
    if (Info->Flags & VEXO_INFO_SHORT_NAME) Info->ShortNameIndex = count++;
    if (Info->Flags & VEXO_INFO_STORED_NAME) Info->StoredNameIndex = count++;
    if (Request->ParameterCount < count || Request->Parameters[0].Length < sizeof(VEXO_FILE_INFORMATION))
        return ERROR_INVALID_PARAMETER;
    const UMCB_PARAMETER& parent = Request->Parameters[2];
    if (parent.Length < sizeof(WCHAR) || parent.Length % sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
    Info->Parent = (PCWSTR)RequestParameterBuffer(Request, 2);
    Info->ParentLength = parent.Length - sizeof(WCHAR);
    if (Info->Parent[Info->ParentLength / sizeof(WCHAR)] != L'\0') return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// The parent's path, a backslash unless the path ends with one or the name is a stream of the
// parent (":name"), the name and a NUL; a heap copy the caller frees.
PWSTR InfoJoinName(const INFO_REQUEST* Info, PULONG Length) {
    ULONG parentChars = Info->ParentLength / sizeof(WCHAR);
    BOOLEAN separator = !(parentChars && Info->Parent[parentChars - 1] == L'\\') &&
                        !(Info->NameLength && Info->Name[0] == L':');
    *Length = Info->ParentLength + (separator ? sizeof(WCHAR) : 0) + Info->NameLength;
    PWSTR name = (PWSTR)HeapAlloc(GetProcessHeap(), 0, *Length + sizeof(WCHAR));
    if (!name) return NULL;
    PUCHAR at = (PUCHAR)name;
    memcpy(at, Info->Parent, Info->ParentLength);
    at += Info->ParentLength;
    if (separator) {
        *(PWSTR)at = L'\\';
        at += sizeof(WCHAR);
    }
    memcpy(at, Info->Name, Info->NameLength);
    name[*Length / sizeof(WCHAR)] = L'\0';
    return name;
}

DWORD InfoDirectoryEmpty(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    Request->Parameters[0].Length = 0;
    PFILE_RECORD directory = FileRecordFromContext(Request->FileContext);
    if (!directory) return ERROR_FILE_INVALID;
    DWORD error = Mount->Callbacks.IsDirectoryEmpty(&Mount->PublicContext, &directory->FileSlot);
    return error == NO_ERROR ? ERROR_FILE_NOT_FOUND : error;
}

// A returned name goes into its parameter when it is within the name's limit and the
// parameter's capacity; its length goes into the reply field and the parameter.
DWORD InfoReturnName(PUMCB_REQUEST_RECORD Request, ULONG Index, ULONG Field, PCWSTR Name, USHORT Length, ULONG Limit) {
    UMCB_PARAMETER& parameter = Request->Parameters[Index];
    if (Length > Limit || Length > parameter.Length) return ERROR_INVALID_DATA;
    memcpy(RequestParameterBuffer(Request, Index), Name, Length);
    parameter.Length = Length;
    RequestSetField<USHORT>(Request, Field, Length);
    return NO_ERROR;
}

// The event writes the names into buffers of the sizes the API promises it, not into the
// driver's parameters, whose capacities the driver chooses.
DWORD InfoQuery(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request, const INFO_REQUEST* Info, PCWSTR FullName,
                ULONG FullNameLength, PWSTR StoredName) {
    WCHAR shortName[VEXO_SHORT_NAME_BYTES / sizeof(WCHAR) + 1];
    BOOLEAN wantShort = Info->ShortNameIndex != 0;
    USHORT shortLength = 0, storedLength = 0;
    VEXO_FILE_INFORMATION information;
    DWORD error = Mount->Callbacks.GetFileInfo(&Mount->PublicContext, FullName, FullNameLength, &information,
                                               wantShort ? shortName : NULL, &shortLength, StoredName, &storedLength);
    if (error != NO_ERROR) return error;
    memcpy(RequestParameterBuffer(Request, 0), &information, sizeof(information));
    RequestSetField<USHORT>(Request, 0x08, 0);
    RequestSetField<USHORT>(Request, 0x0A, 0);
    if (wantShort) {
        error = InfoReturnName(Request, Info->ShortNameIndex, 0x08, shortName, shortLength, VEXO_SHORT_NAME_BYTES);
        if (error != NO_ERROR) return error;
    }
    if (!StoredName) return NO_ERROR;
    return InfoReturnName(Request, Info->StoredNameIndex, 0x0A, StoredName, storedLength, Mount->MaxFileNameLength);
}

DWORD InfoRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    INFO_REQUEST info;
    DWORD error = InfoReadName(Request, &info);
    if (error != NO_ERROR) return error;
    if (InfoIsEmptinessQuestion(&info)) return InfoDirectoryEmpty(Mount, Request);
    error = InfoReadQuery(Request, &info);
    if (error != NO_ERROR) return error;
    ULONG fullNameLength;
    PWSTR fullName = InfoJoinName(&info, &fullNameLength);
    if (!fullName) return ERROR_NOT_ENOUGH_MEMORY;
    PWSTR storedName = NULL;
    if (info.StoredNameIndex) {
        storedName = (PWSTR)HeapAlloc(GetProcessHeap(), 0, Mount->MaxFileNameLength + sizeof(WCHAR));
        if (!storedName) {
            HeapFree(GetProcessHeap(), 0, fullName);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    error = InfoQuery(Mount, Request, &info, fullName, fullNameLength, storedName);
    if (storedName) HeapFree(GetProcessHeap(), 0, storedName);
    HeapFree(GetProcessHeap(), 0, fullName);
    return error;
}

}  // namespace

VOID HandleFileInfoRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(InfoRequest(Mount, Request));
}
