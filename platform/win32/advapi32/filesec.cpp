// A file's security descriptor by name: the file is opened with the rights the parts asked
// for need, and its descriptor read or changed through that handle. A buffer too small
// fails with ERROR_INSUFFICIENT_BUFFER and the length the descriptor needs.
#include "advp.h"

#include <string.h>

namespace {

ACCESS_MASK AdvpQueryAccess(SECURITY_INFORMATION Information) {
    ACCESS_MASK access = 0;
    if (Information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
        access |= READ_CONTROL;
    if (Information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
    return access;
}

ACCESS_MASK AdvpSetAccess(SECURITY_INFORMATION Information) {
    ACCESS_MASK access = 0;
    if (Information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) access |= WRITE_OWNER;
    if (Information & DACL_SECURITY_INFORMATION) access |= WRITE_DAC;
    if (Information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
    return access;
}

// Directories open as well as files.
HANDLE AdvpOpenForSecurity(LPCWSTR FileName, ACCESS_MASK Access) {
    return CreateFileW(FileName, Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

}  // namespace

BOOL GetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION RequestedInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength, LPDWORD lpnLengthNeeded) {
    HANDLE file = AdvpOpenForSecurity(lpFileName, AdvpQueryAccess(RequestedInformation));
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    USER_BYTES needed(sizeof(ULONG), 0);
    NTSTATUS status =
        NtQuerySecurityObject(file, RequestedInformation, pSecurityDescriptor, nLength, (PULONG)needed.data());
    CloseHandle(file);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL)
        memcpy(lpnLengthNeeded, needed.data(), sizeof(ULONG));
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}

BOOL SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    HANDLE file = AdvpOpenForSecurity(lpFileName, AdvpSetAccess(SecurityInformation));
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    NTSTATUS status = NtSetSecurityObject(file, SecurityInformation, pSecurityDescriptor);
    CloseHandle(file);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastNtError(status);
}
