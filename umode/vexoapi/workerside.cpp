// What an event handler asks the driver about the request its worker serves: the
// originator's process, a process's image name, a thread's token, and the re-arming of the
// request's timeout. Each goes through the calling worker's own channel handle.
#include "mountctx.h"

namespace {

// The calling worker's channel handle, or NULL with ERROR_INVALID_FUNCTION off the workers
// (of Pool, when given).
HANDLE WorkerHandle(PWORKER_POOL Pool, BOOLEAN AnyPool) {
    PWORKER_RECORD worker = WorkerCurrent();
    if (!worker || (!AnyPool && (!Pool || worker->Pool != Pool))) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return NULL;
    }
    return worker->ChannelHandle;
}

// A name query: the output goes straight into the caller's buffer when it holds the count
// the driver writes first; the caller's length always becomes what the name needs with its NUL.
BOOL WorkerQueryName(HANDLE Handle, DWORD Code, LPVOID Input, DWORD InputLength, PWSTR Buffer, PDWORD Length) {
    DWORD local = 0, returned = 0;
    BOOLEAN direct = *Length >= sizeof(DWORD);
    PVOID output = direct ? (PVOID)Buffer : (PVOID)&local;
    DWORD outputLength = direct ? *Length : sizeof(local);
    BOOL ok = DeviceIoControl(Handle, Code, Input, InputLength, output, outputLength, &returned, NULL);
    DWORD error = GetLastError();
    if (!direct) RtlCopyMemory(Buffer, &local, *Length);
    if (!ok) {
        *Length = error == ERROR_MORE_DATA ? *(PDWORD)output + sizeof(WCHAR) : 0;
        SetLastError(error);
        return FALSE;
    }
    DWORD needed = returned + sizeof(WCHAR);
    BOOLEAN fits = *Length >= needed;
    *Length = needed;
    if (!fits) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    Buffer[returned / sizeof(WCHAR)] = L'\0';
    return TRUE;
}

}  // namespace

VOID WorkerResetTimeout(PWORKER_POOL Pool, DWORD TimeoutMs) {
    HANDLE handle = WorkerHandle(Pool, FALSE);
    DWORD returned;
    if (handle) DeviceIoControl(handle, UMCB_IOCTL_RESET_TIMEOUT, &TimeoutMs, sizeof(TimeoutMs), NULL, 0, &returned, NULL);
}

BOOL OriginatorProcessIdIoctl(PMOUNT_CONTEXT Mount, PDWORD ProcessId) {
    HANDLE handle = WorkerHandle(Mount ? Mount->Pool : NULL, FALSE);
    DWORD returned;
    if (!handle) return FALSE;
    return DeviceIoControl(handle, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, ProcessId, sizeof(*ProcessId),
                           &returned, NULL);
}

BOOL OriginatorProcessNameIoctl(PMOUNT_CONTEXT Mount, PWSTR Buffer, PDWORD Length) {
    HANDLE handle = WorkerHandle(Mount ? Mount->Pool : NULL, FALSE);
    if (!handle) return FALSE;
    return WorkerQueryName(handle, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME, NULL, 0, Buffer, Length);
}

BOOL WorkerQueryProcessName(DWORD ProcessId, PWSTR Buffer, PDWORD Length) {
    HANDLE handle = WorkerHandle(NULL, TRUE);
    if (!handle) return FALSE;
    return WorkerQueryName(handle, UMCB_IOCTL_GET_PROCESS_IMAGE_NAME, &ProcessId, sizeof(ProcessId), Buffer, Length);
}

HANDLE WorkerQueryThreadToken(DWORD ThreadId) {
    HANDLE handle = WorkerHandle(NULL, TRUE);
    DWORD token = 0, returned;
    if (!handle) return INVALID_HANDLE_VALUE;
    if (!DeviceIoControl(handle, UMCB_IOCTL_GET_THREAD_TOKEN, &ThreadId, sizeof(ThreadId), &token, sizeof(token),
                         &returned, NULL))
        return INVALID_HANDLE_VALUE;
    return (HANDLE)(ULONG_PTR)token;
}
