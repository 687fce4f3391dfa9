// ReadDirectoryChangesW: a change notification request on a directory handle. Without an
// OVERLAPPED the call returns when a change is reported (an overlapped handle's request is
// waited for through the handle); with one it returns at once, the request's status and
// length reaching the OVERLAPPED and its event at completion. Changes that did not fit are
// reported as success with no bytes: the caller lists the directory again.
#include "basep.h"

namespace {

BOOL BaseOverlappedNotify(HANDLE Directory, LPVOID Buffer, DWORD Length, BOOL WatchSubtree, DWORD Filter,
                          LPOVERLAPPED Overlapped) {
    Overlapped->Internal = (ULONG_PTR)STATUS_PENDING;
    NTSTATUS status = NtNotifyChangeDirectoryFile(Directory, Overlapped->hEvent, NULL, Overlapped,
                                                  (PIO_STATUS_BLOCK)&Overlapped->Internal, Buffer, Length, Filter,
                                                  WatchSubtree != FALSE);
    return NT_ERROR(status) ? BaseSetLastNtError(status) : TRUE;
}

}  // namespace

BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
                           DWORD dwNotifyFilter, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpCompletionRoutine) {
        SetLastError(ERROR_NOT_SUPPORTED);  // no completion routines (APCs) on this machine
        return FALSE;
    }
    if (lpOverlapped)
        return BaseOverlappedNotify(hDirectory, lpBuffer, nBufferLength, bWatchSubtree, dwNotifyFilter, lpOverlapped);
    BASE_USER_RECORD<IO_STATUS_BLOCK> scratch;
    if (!scratch) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    PIO_STATUS_BLOCK ioStatus = scratch.get();
    NTSTATUS status = NtNotifyChangeDirectoryFile(hDirectory, NULL, NULL, NULL, ioStatus, lpBuffer, nBufferLength,
                                                  dwNotifyFilter, bWatchSubtree != FALSE);
    if (status == STATUS_PENDING) {
        status = NtWaitForSingleObject(hDirectory, FALSE, NULL);
        if (NT_SUCCESS(status)) status = ioStatus->Status;
    }
    if (NT_ERROR(status)) return BaseSetLastNtError(status);
    if (lpBytesReturned) *lpBytesReturned = status == STATUS_NOTIFY_ENUM_DIR ? 0 : (DWORD)ioStatus->Information;
    return TRUE;
}
