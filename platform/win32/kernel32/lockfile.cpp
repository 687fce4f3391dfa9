// Byte-range locks of files: LockFileEx and UnlockFileEx take their range's offset from the
// caller's OVERLAPPED, whose first words are the request's status block (Windows keeps it
// there); LockFile and UnlockFile are their exclusive, fail-at-once forms. The range (and
// the status block of the plain forms) goes to the system in the process's own memory.
#include "basep.h"

namespace {

struct BASE_LOCK_RANGE {
    IO_STATUS_BLOCK IoStatus;
    LARGE_INTEGER Offset;
    LARGE_INTEGER Length;
};

// The range in user scratch; NULL (ERROR_NOT_ENOUGH_MEMORY set) when the heap has none.
BASE_LOCK_RANGE* BaseLockRange(BASE_USER_RECORD<BASE_LOCK_RANGE>* Scratch, DWORD OffsetLow, DWORD OffsetHigh, DWORD LengthLow,
                               DWORD LengthHigh) {
    if (!*Scratch) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    BASE_LOCK_RANGE* range = Scratch->get();
    range->Offset.LowPart = OffsetLow;
    range->Offset.HighPart = (LONG)OffsetHigh;
    range->Length.LowPart = LengthLow;
    range->Length.HighPart = (LONG)LengthHigh;
    return range;
}

// A lock request that waits on an overlapped handle answers ERROR_IO_PENDING.
BOOL BaseLockResult(NTSTATUS Status) {
    if (NT_SUCCESS(Status) && Status != STATUS_PENDING) return TRUE;
    return BaseSetLastNtError(Status);
}

// The Ex forms take their offset from the OVERLAPPED, whose first words are the status block.
BASE_LOCK_RANGE* BaseOverlappedRange(BASE_USER_RECORD<BASE_LOCK_RANGE>* Scratch, DWORD Reserved, LPOVERLAPPED Overlapped, DWORD LengthLow,
                                     DWORD LengthHigh) {
    if (Reserved || !Overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    return BaseLockRange(Scratch, Overlapped->Offset, Overlapped->OffsetHigh, LengthLow, LengthHigh);
}

}  // namespace

BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped) {
    BASE_USER_RECORD<BASE_LOCK_RANGE> scratch;
    BASE_LOCK_RANGE* range =
        BaseOverlappedRange(&scratch, dwReserved, lpOverlapped, nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh);
    if (!range) return FALSE;
    lpOverlapped->Internal = (ULONG_PTR)STATUS_PENDING;
    NTSTATUS status = NtLockFile(hFile, lpOverlapped->hEvent, NULL, lpOverlapped,
                                 (PIO_STATUS_BLOCK)&lpOverlapped->Internal, &range->Offset, &range->Length, 0,
                                 (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) != 0, (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0);
    return BaseLockResult(status);
}

BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh,
                  LPOVERLAPPED lpOverlapped) {
    BASE_USER_RECORD<BASE_LOCK_RANGE> scratch;
    BASE_LOCK_RANGE* range =
        BaseOverlappedRange(&scratch, dwReserved, lpOverlapped, nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh);
    if (!range) return FALSE;
    NTSTATUS status =
        NtUnlockFile(hFile, (PIO_STATUS_BLOCK)&lpOverlapped->Internal, &range->Offset, &range->Length, 0);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
// A lock that pends on an overlapped handle is waited for through the handle, so its status
// block outlives it.
BOOL LockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh, DWORD nNumberOfBytesToLockLow,
              DWORD nNumberOfBytesToLockHigh) {
    BASE_USER_RECORD<BASE_LOCK_RANGE> scratch;
    BASE_LOCK_RANGE* range =
        BaseLockRange(&scratch, dwFileOffsetLow, dwFileOffsetHigh, nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh);
    if (!range) return FALSE;
    NTSTATUS status = NtLockFile(hFile, NULL, NULL, NULL, &range->IoStatus, &range->Offset, &range->Length, 0, TRUE, TRUE);
    if (status == STATUS_PENDING) {
        status = NtWaitForSingleObject(hFile, FALSE, NULL);
        if (NT_SUCCESS(status)) status = range->IoStatus.Status;
    }
    return BaseLockResult(status);
}

BOOL UnlockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh, DWORD nNumberOfBytesToUnlockLow,
                DWORD nNumberOfBytesToUnlockHigh) {
    BASE_USER_RECORD<BASE_LOCK_RANGE> scratch;
    BASE_LOCK_RANGE* range = BaseLockRange(&scratch, dwFileOffsetLow, dwFileOffsetHigh, nNumberOfBytesToUnlockLow,
                                           nNumberOfBytesToUnlockHigh);
    if (!range) return FALSE;
    NTSTATUS status = NtUnlockFile(hFile, &range->IoStatus, &range->Offset, &range->Length, 0);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
