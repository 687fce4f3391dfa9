// DeviceIoControl: a file system control code (device type FILE_DEVICE_FILE_SYSTEM) goes as
// NtFsControlFile, any other as NtDeviceIoControlFile. A warning status (STATUS_BUFFER_OVERFLOW)
// still copied data back: the call fails with its error (ERROR_MORE_DATA) and reports the
// bytes copied. An overlapped request the driver pends fails with ERROR_IO_PENDING, its
// outcome reaching the caller's OVERLAPPED and event later; without an OVERLAPPED the call
// waits for it, its status block on the caller's stack as Windows keeps it (the thread's own
// memory: no heap call, no record of the address space changed, per request).
#include <winioctl.h>

#include "basep.h"

namespace {

NTSTATUS BaseControlFile(HANDLE Device, HANDLE Event, PVOID ApcContext, PIO_STATUS_BLOCK IoStatus, DWORD Code,
                         LPVOID In, DWORD InSize, LPVOID Out, DWORD OutSize) {
    if (DEVICE_TYPE_FROM_CTL_CODE(Code) == FILE_DEVICE_FILE_SYSTEM) {
        return NtFsControlFile(Device, Event, NULL, ApcContext, IoStatus, Code, In, InSize, Out, OutSize);
    }
    return NtDeviceIoControlFile(Device, Event, NULL, ApcContext, IoStatus, Code, In, InSize, Out, OutSize);
}

// The request's state lives in the caller's OVERLAPPED, as Windows keeps it.
BOOL BaseOverlappedControl(HANDLE Device, DWORD Code, LPVOID In, DWORD InSize, LPVOID Out, DWORD OutSize,
                           LPDWORD BytesReturned, LPOVERLAPPED Overlapped) {
    Overlapped->Internal = (ULONG_PTR)STATUS_PENDING;
    PIO_STATUS_BLOCK ioStatus = (PIO_STATUS_BLOCK)&Overlapped->Internal;
    Overlapped->InternalHigh = 0;
    NTSTATUS status = BaseControlFile(Device, BaseOverlappedEvent(Overlapped), Overlapped, ioStatus, Code, In, InSize,
                                      Out, OutSize);
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (!NT_ERROR(status) && BytesReturned) *BytesReturned = (DWORD)Overlapped->InternalHigh;
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped) {
        return BaseOverlappedControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                     lpBytesReturned, lpOverlapped);
    }
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = BaseWaitForPendingRequest(hDevice,
                                                BaseControlFile(hDevice, NULL, NULL, &ioStatus, dwIoControlCode,
                                                                lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize),
                                                &ioStatus);
    if (!NT_ERROR(status) && lpBytesReturned) *lpBytesReturned = (DWORD)ioStatus.Information;
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
