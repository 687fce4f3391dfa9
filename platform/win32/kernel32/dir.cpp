// Creating and removing directories and deleting files. A delete opens the name itself (a
// reparse point, not what it leads to) and marks it for deletion: the name goes when its last
// handle closes.
#include "basep.h"

namespace {

// Turns directory creation, directory removal and file deletion into opens of an NT file. Both
// removals share one helper that opens the name, sets its delete disposition and closes it; the
// option they pass decides whether a directory or a file is accepted. Creation makes the directory
// through a create-only open and keeps no handle.
BOOL BaseDeleteName(LPCWSTR Path, ULONG Options) {
    HANDLE handle;
    NTSTATUS status = BaseOpenDosPath(Path, DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      Options | FILE_OPEN_REPARSE_POINT, &handle);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    FILE_DISPOSITION_INFORMATION disposition = {TRUE};
    status = BaseSetFile(handle, &disposition, sizeof(disposition), FileDispositionInformation);
    // Closed whether or not the mark was set; status keeps the outcome of the marking.
    NtClose(handle);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    USER_U16STRING path;
    NTSTATUS status = BaseDosPathToNtPath(lpPathName, &path);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    BASE_CREATE create = {FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                          FILE_ATTRIBUTE_NORMAL};
    // Only the descriptor is taken over; bInheritHandle would have no effect, as the handle is
    // closed before returning.
    if (lpSecurityAttributes) create.SecurityDescriptor = lpSecurityAttributes->lpSecurityDescriptor;
    HANDLE handle;
    status = BaseCreateNtFile(path, create, &handle, NULL);
    // FILE_CREATE refuses a name already in use, be it a file or a directory.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    NtClose(handle);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    return BaseDeleteName(lpPathName, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
}

BOOL DeleteFileW(LPCWSTR lpFileName) { return BaseDeleteName(lpFileName, FILE_NON_DIRECTORY_FILE); }
