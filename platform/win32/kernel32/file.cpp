// CreateFileW: a DOS path (or a device's "\\.\name") opened or created with NtCreateFile as
// the disposition asks. After a successful open the last error tells whether CREATE_ALWAYS or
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
    BASE_CREATE create = {(ACCESS_MASK)(dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES), dwShareMode, disposition,
                          BaseCreateOptions(dwFlagsAndAttributes)};
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) create.Access |= DELETE;
    create.Attributes = dwFlagsAndAttributes & FILE_ATTRIBUTE_VALID_FLAGS;
    create.CaseSensitive = (dwFlagsAndAttributes & FILE_FLAG_POSIX_SEMANTICS) != 0;
    if (lpSecurityAttributes) {
        create.SecurityDescriptor = lpSecurityAttributes->lpSecurityDescriptor;
        create.Inherit = lpSecurityAttributes->bInheritHandle != FALSE;
    }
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
