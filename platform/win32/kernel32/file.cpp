// CreateFileW: a DOS path (or a device's "\\.\name") opened or created with NtCreateFile as
// the disposition asks; OpenFileById: a file opened by its id relative to an open of its volume. After a successful open the last error tells whether CREATE_ALWAYS or
// OPEN_ALWAYS found the file there (ERROR_ALREADY_EXISTS); CREATE_NEW on an existing file
// fails with ERROR_FILE_EXISTS.
#include "basep.h"

namespace {

BOOLEAN BaseCreateDisposition(DWORD Disposition, PULONG NtDisposition) {
    switch (Disposition) {
    case CREATE_NEW: *NtDisposition = FILE_CREATE; return TRUE;
    case CREATE_ALWAYS: *NtDisposition = FILE_OVERWRITE_IF; return TRUE;
    case OPEN_EXISTING: *NtDisposition = FILE_OPEN; return TRUE;
    case OPEN_ALWAYS: *NtDisposition = FILE_OPEN_IF; return TRUE;
    case TRUNCATE_EXISTING: *NtDisposition = FILE_OVERWRITE; return TRUE;
    }
    return FALSE;
}

// Backup semantics let a directory open; without them only a file does.
ULONG BaseCreateOptions(DWORD Flags) {
    ULONG options = (Flags & FILE_FLAG_BACKUP_SEMANTICS) ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE;
    if (!(Flags & FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
    if (Flags & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (Flags & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (Flags & FILE_FLAG_RANDOM_ACCESS) options |= FILE_RANDOM_ACCESS;
    if (Flags & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
    if (Flags & FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
    if (Flags & FILE_FLAG_OPEN_REPARSE_POINT) options |= FILE_OPEN_REPARSE_POINT;
    if (Flags & FILE_FLAG_OPEN_REQUIRING_OPLOCK) options |= FILE_OPEN_REQUIRING_OPLOCK;
    return options;
}

DWORD BaseOpenedError(ULONG Disposition, ULONG_PTR Information) {
    BOOLEAN existed = (Disposition == FILE_OPEN_IF && Information == FILE_OPENED) ||
                      (Disposition == FILE_OVERWRITE_IF && Information == FILE_OVERWRITTEN);
    return existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
}

// The flags both opens take the same way: the options, the attributes, the handle's inheritance.
BASE_CREATE BaseCreateFromFlags(DWORD Access, DWORD Share, ULONG Disposition, DWORD Flags,
                                LPSECURITY_ATTRIBUTES SecurityAttributes) {
    BASE_CREATE create = {(ACCESS_MASK)(Access | SYNCHRONIZE | FILE_READ_ATTRIBUTES), Share, Disposition,
                          BaseCreateOptions(Flags)};
    if (Flags & FILE_FLAG_DELETE_ON_CLOSE) create.Access |= DELETE;
    create.Attributes = Flags & FILE_ATTRIBUTE_VALID_FLAGS;
    create.CaseSensitive = (Flags & FILE_FLAG_POSIX_SEMANTICS) != 0;
    if (SecurityAttributes) {
        create.SecurityDescriptor = SecurityAttributes->lpSecurityDescriptor;
        create.Inherit = SecurityAttributes->bInheritHandle != FALSE;
    }
    return create;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    ULONG disposition;
    if (!lpFileName || !BaseCreateDisposition(dwCreationDisposition, &disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    USER_U16STRING path;
    NTSTATUS status = BaseDosPathToNtPath(lpFileName, &path);
    if (!NT_SUCCESS(status)) {
        SetLastError(status == STATUS_OBJECT_NAME_INVALID ? ERROR_PATH_NOT_FOUND : RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    BASE_CREATE create =
        BaseCreateFromFlags(dwDesiredAccess, dwShareMode, disposition, dwFlagsAndAttributes, lpSecurityAttributes);
    HANDLE handle;
    ULONG_PTR information = 0;
    status = BaseCreateNtFile(path, create, &handle, &information);
    if (!NT_SUCCESS(status)) {
        SetLastError(status == STATUS_OBJECT_NAME_COLLISION ? ERROR_FILE_EXISTS : RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(BaseOpenedError(disposition, information));
    return handle;
}

// The id is the name, relative to the hint; an object id is sixteen bytes, a file id eight.
HANDLE OpenFileById(HANDLE hVolumeHint, LPFILE_ID_DESCRIPTOR lpFileId, DWORD dwDesiredAccess, DWORD dwShareMode,
                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwFlagsAndAttributes) {
    if (!lpFileId || lpFileId->dwSize < sizeof(FILE_ID_DESCRIPTOR) ||
        (lpFileId->Type != FileIdType && lpFileId->Type != ObjectIdType)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const char16_t* id = lpFileId->Type == FileIdType ? (const char16_t*)&lpFileId->FileId
                                                      : (const char16_t*)&lpFileId->ObjectId;
    SIZE_T length = lpFileId->Type == FileIdType ? sizeof(LARGE_INTEGER) : sizeof(GUID);
    USER_U16STRING name(id, length / sizeof(char16_t));
    BASE_CREATE create =
        BaseCreateFromFlags(dwDesiredAccess, dwShareMode, FILE_OPEN, dwFlagsAndAttributes, lpSecurityAttributes);
    // A directory opens as well as a file: the id says which it is.
    create.Options = (create.Options & ~FILE_NON_DIRECTORY_FILE) | FILE_OPEN_BY_FILE_ID;
    create.Root = hVolumeHint;
    HANDLE handle;
    NTSTATUS status = BaseCreateNtFile(name, create, &handle, NULL);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}
