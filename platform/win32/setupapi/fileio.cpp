// Whole files through CreateFileW and the native read and write services, with buffers of
// the process's own memory.
#include <string.h>

#include <algorithm>

#include "setupp.h"

namespace {

// Moves files in pieces of at most 64 KiB through one USER_BYTES buffer, which also holds the I/O
// status block right behind the data. Both functions return a Win32 error code, with NT statuses
// translated, and the handle closes on every way out.
constexpr ULONG SetupapipChunk = 64 * 1024;

struct SETUPAPIP_FILE {
    HANDLE Handle;
    explicit SETUPAPIP_FILE(HANDLE File) : Handle(File) {}
    ~SETUPAPIP_FILE() {
        if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
    }
};

}  // namespace

DWORD SetupapipReadFile(PCWSTR Path, std::vector<UCHAR>* Data) {
    SETUPAPIP_FILE file(CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL));
    if (file.Handle == INVALID_HANDLE_VALUE) return GetLastError();
    USER_BYTES chunk(SetupapipChunk + sizeof(IO_STATUS_BLOCK));
    PIO_STATUS_BLOCK ioStatus = (PIO_STATUS_BLOCK)(chunk.data() + SetupapipChunk);
    Data->clear();
    for (;;) {
        NTSTATUS status = NtReadFile(file.Handle, NULL, NULL, NULL, ioStatus, chunk.data(), SetupapipChunk, NULL, NULL);
        if (status == STATUS_END_OF_FILE) return ERROR_SUCCESS;
        // What was read before a failure stays in Data.
        if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
        // A read that succeeds with no bytes also counts as the end; without this the loop could
        // go on forever.
        if (ioStatus->Information == 0) return ERROR_SUCCESS;
        Data->insert(Data->end(), chunk.data(), chunk.data() + ioStatus->Information);
    }
}

DWORD SetupapipWriteFile(PCWSTR Path, const UCHAR* Data, SIZE_T Size) {
    // CREATE_ALWAYS empties an existing file, so a Size of 0 leaves an empty file and Data is
    // never read.
    SETUPAPIP_FILE file(CreateFileW(Path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    if (file.Handle == INVALID_HANDLE_VALUE) return GetLastError();
    USER_BYTES chunk(SetupapipChunk + sizeof(IO_STATUS_BLOCK));
    PIO_STATUS_BLOCK ioStatus = (PIO_STATUS_BLOCK)(chunk.data() + SetupapipChunk);
    for (SIZE_T done = 0; done < Size;) {
        // 150000 bytes go out as 65536, 65536 and 18928.
        ULONG length = (ULONG)std::min<SIZE_T>(Size - done, SetupapipChunk);
        memcpy(chunk.data(), Data + done, length);
        NTSTATUS status = NtWriteFile(file.Handle, NULL, NULL, NULL, ioStatus, chunk.data(), length, NULL, NULL);
        if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
        done += ioStatus->Information;
    }
    return ERROR_SUCCESS;
}
