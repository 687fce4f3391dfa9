// DeviceIoControl: a file system control code (device type FILE_DEVICE_FILE_SYSTEM) goes as
// NtFsControlFile, any other as NtDeviceIoControlFile. A warning status (STATUS_BUFFER_OVERFLOW)
// still copied data back: the call fails with its error (ERROR_MORE_DATA) and reports the
// bytes copied. The kernel completes the request before it returns.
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
    NTSTATUS status = BaseControlFile(Device, Overlapped->hEvent, Overlapped, ioStatus, Code, In, InSize, Out, OutSize);
    if (!NT_ERROR(status) && BytesReturned) *BytesReturned = (DWORD)Overlapped->InternalHigh;
    if (NT_SUCCESS(status) && status != STATUS_PENDING) return TRUE;
    return BaseSetLastNtError(status);
}

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped) {
        return BaseOverlappedControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                     lpBytesReturned, lpOverlapped);
    }
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = BaseControlFile(hDevice, NULL, NULL, &ioStatus, dwIoControlCode, lpInBuffer, nInBufferSize,
                                      lpOutBuffer, nOutBufferSize);
    if (!NT_ERROR(status) && lpBytesReturned) *lpBytesReturned = (DWORD)ioStatus.Information;
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
