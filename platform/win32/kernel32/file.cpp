// CreateFileW for devices: "\\.\name" (and "\\?\name") is the DOS device name \??\name; a
// drive path "X:\..." is \??\X:\.... Opening the device is NtCreateFile's.
#include <string>
#include <string_view>

#include "basep.h"

BOOLEAN BaseNtPathOf(std::u16string_view Name, USER_U16STRING* Path) {
    if (Name.substr(0, 4) == u"\\\\.\\" || Name.substr(0, 4) == u"\\\\?\\") {
        *Path = u"\\??\\";
        Path->append(Name.substr(4));
        return TRUE;
    }
    if (Name.size() >= 3 && Name[1] == u':' && Name[2] == u'\\') {
        *Path = u"\\??\\";
        Path->append(Name);
        return TRUE;
    }
    return FALSE;
}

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

ULONG BaseCreateOptions(DWORD Flags) {
    ULONG options = (Flags & FILE_FLAG_BACKUP_SEMANTICS) ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE;
    if (!(Flags & FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
    if (Flags & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (Flags & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (Flags & FILE_FLAG_RANDOM_ACCESS) options |= FILE_RANDOM_ACCESS;
    if (Flags & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
    if (Flags & FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
    return options;
}

// What the last error says after a successful open: whether CREATE_ALWAYS or OPEN_ALWAYS
// found the file there.
DWORD BaseOpenedError(ULONG Disposition, ULONG_PTR Information) {
    constexpr ULONG_PTR opened = 1, overwritten = 3;  // FILE_OPENED, FILE_OVERWRITTEN
    BOOLEAN existed = (Disposition == FILE_OPEN_IF && Information == opened) ||
                      (Disposition == FILE_OVERWRITE_IF && Information == overwritten);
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
    if (!BaseNtPathOf(lpFileName, &path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    ULONG attributes = OBJ_CASE_INSENSITIVE;
    PVOID descriptor = NULL;
    if (lpSecurityAttributes) {
        descriptor = lpSecurityAttributes->lpSecurityDescriptor;
        if (lpSecurityAttributes->bInheritHandle) attributes |= OBJ_INHERIT;
    }
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &name, attributes, NULL, descriptor);
    ACCESS_MASK access = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = NtCreateFile(&handle, access, &objectAttributes, &ioStatus, NULL,
                                   dwFlagsAndAttributes & FILE_ATTRIBUTE_VALID_FLAGS, dwShareMode, disposition,
                                   BaseCreateOptions(dwFlagsAndAttributes), NULL, 0);
    if (!NT_SUCCESS(status)) {
        SetLastError(status == STATUS_OBJECT_NAME_COLLISION ? ERROR_FILE_EXISTS : RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(BaseOpenedError(disposition, ioStatus.Information));
    return handle;
}
