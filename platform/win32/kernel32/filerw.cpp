// Reading and writing a file, its position and its size. A synchronous handle moves its
// current position; an overlapped request keeps its state in the caller's OVERLAPPED
// (Internal the status, InternalHigh the bytes, Offset where it starts) as Windows does, and
// GetOverlappedResult reads it back. A synchronous read at the end of the file succeeds
// with no bytes; an overlapped one fails with ERROR_HANDLE_EOF.
#include "basep.h"

HANDLE BaseOverlappedEvent(LPOVERLAPPED Overlapped) { return (HANDLE)((ULONG_PTR)Overlapped->hEvent & ~(ULONG_PTR)1); }

NTSTATUS BaseWaitForPendingRequest(HANDLE File, NTSTATUS Status, PIO_STATUS_BLOCK IoStatus) {
    if (Status == STATUS_PENDING) {
        Status = NtWaitForSingleObject(File, FALSE, NULL);
        if (NT_SUCCESS(Status)) Status = IoStatus->Status;
        // The status block is on the caller's stack: a wait that ended early (the thread is
        // being ended) cancels the request and waits for its end before those frames go.
        IO_STATUS_BLOCK cancelled;
        if (!NT_SUCCESS(Status)) NtCancelIoFile(File, &cancelled);
    }
    BaseExitTerminatedThread();
    return Status;
}

namespace {

using BASE_TRANSFER_SERVICE = NTSTATUS (*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                           PLARGE_INTEGER, PULONG);

BOOL BaseOverlappedTransfer(BASE_TRANSFER_SERVICE Service, HANDLE File, PVOID Buffer, DWORD Length, LPDWORD Done,
                            LPOVERLAPPED Overlapped) {
    Overlapped->Internal = (ULONG_PTR)STATUS_PENDING;
    Overlapped->InternalHigh = 0;
    auto ioStatus = (PIO_STATUS_BLOCK)&Overlapped->Internal;
    NTSTATUS status = Service(File, BaseOverlappedEvent(Overlapped), NULL, Overlapped, ioStatus, Buffer, Length,
                              (PLARGE_INTEGER)&Overlapped->Offset, NULL);
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (NT_ERROR(status)) return BaseSetLastNtError(status);
    if (Done) *Done = (DWORD)Overlapped->InternalHigh;
    return TRUE;
}

BOOL BaseTransfer(BASE_TRANSFER_SERVICE Service, HANDLE File, PVOID Buffer, DWORD Length, LPDWORD Done,
                  LPOVERLAPPED Overlapped) {
    if (Done) *Done = 0;
    if (Overlapped) return BaseOverlappedTransfer(Service, File, Buffer, Length, Done, Overlapped);
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = BaseWaitForPendingRequest(
        File, Service(File, NULL, NULL, NULL, &ioStatus, Buffer, Length, NULL, NULL), &ioStatus);
    if (status == STATUS_END_OF_FILE && Service == NtReadFile) return TRUE;
    if (NT_ERROR(status)) return BaseSetLastNtError(status);
    if (Done) *Done = (DWORD)ioStatus.Information;
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    return BaseTransfer(NtReadFile, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    return BaseTransfer(NtWriteFile, hFile, (PVOID)lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                        lpOverlapped);
}

// Waits for the request's event (the file's own when it has none) only when asked to.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if ((NTSTATUS)lpOverlapped->Internal == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = BaseOverlappedEvent(lpOverlapped);
        NTSTATUS status = NtWaitForSingleObject(event ? event : hFile, FALSE, NULL);
        if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    }
    *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    NTSTATUS status = (NTSTATUS)lpOverlapped->Internal;
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

// The process's requests on the file that the OVERLAPPED names (all for none) end with
// ERROR_OPERATION_ABORTED once their drivers let go of them.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    BASE_USER_RECORD<IO_STATUS_BLOCK> ioStatus;
    if (!ioStatus) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    NTSTATUS status = NtCancelIoFileEx(hFile, (PIO_STATUS_BLOCK)lpOverlapped, ioStatus.get());
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    LONGLONG base = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (dwMoveMethod == FILE_CURRENT) {
        FILE_POSITION_INFORMATION position;
        status = BaseQueryFile(hFile, &position, sizeof(position), FilePositionInformation);
        base = position.CurrentByteOffset.QuadPart;
    } else if (dwMoveMethod == FILE_END) {
        FILE_STANDARD_INFORMATION standard;
        status = BaseQueryFile(hFile, &standard, sizeof(standard), FileStandardInformation);
        base = standard.EndOfFile.QuadPart;
    } else if (dwMoveMethod != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    FILE_POSITION_INFORMATION target;
    target.CurrentByteOffset.QuadPart = base + liDistanceToMove.QuadPart;
    if (target.CurrentByteOffset.QuadPart < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    status = BaseSetFile(hFile, &target, sizeof(target), FilePositionInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    if (lpNewFilePointer) *lpNewFilePointer = target.CurrentByteOffset;
    return TRUE;
}

// Without a high part the distance is a signed 32-bit one and the new position must fit in
// 32 bits; INVALID_SET_FILE_POINTER is a position too, told apart by the last error.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    if (lpDistanceToMoveHigh) {
        distance.LowPart = (DWORD)lDistanceToMove;
        distance.HighPart = *lpDistanceToMoveHigh;
    } else {
        distance.QuadPart = lDistanceToMove;
    }
    LARGE_INTEGER moved;
    if (!lpDistanceToMoveHigh) {
        // Checked before the move, so a position beyond 32 bits is never taken.
        LARGE_INTEGER current = {};
        if (!SetFilePointerEx(hFile, {}, &current, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
        if (current.QuadPart + distance.QuadPart > (LONGLONG)MAXDWORD) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    if (!SetFilePointerEx(hFile, distance, &moved, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = moved.HighPart;
    SetLastError(ERROR_SUCCESS);
    return moved.LowPart;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    FILE_STANDARD_INFORMATION standard;
    NTSTATUS status = BaseQueryFile(hFile, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    *lpFileSize = standard.EndOfFile;
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = (DWORD)size.HighPart;
    SetLastError(ERROR_SUCCESS);
    return size.LowPart;
}

// The end of the file moves to its current position, and its allocation with it.
BOOL SetEndOfFile(HANDLE hFile) {
    FILE_POSITION_INFORMATION position;
    NTSTATUS status = BaseQueryFile(hFile, &position, sizeof(position), FilePositionInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    FILE_END_OF_FILE_INFORMATION end = {position.CurrentByteOffset};
    status = BaseSetFile(hFile, &end, sizeof(end), FileEndOfFileInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    FILE_ALLOCATION_INFORMATION allocation = {position.CurrentByteOffset};
    status = BaseSetFile(hFile, &allocation, sizeof(allocation), FileAllocationInformation);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL FlushFileBuffers(HANDLE hFile) {
    BASE_USER_RECORD<IO_STATUS_BLOCK> ioStatus;
    if (!ioStatus) return BaseSetLastNtError(STATUS_NO_MEMORY);
    NTSTATUS status = NtFlushBuffersFile(hFile, ioStatus.get());
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
