// Anonymous pipes and standard handles. CreatePipe makes a byte-stream pipe of one instance
// under a name of its own in the named-pipe file system (NtCreateNamedPipeFile, the read end)
// and opens its client end for writing (the write end); a read of it waits for data and ends
// with ERROR_BROKEN_PIPE once the write end is closed and the data read. A handle's
// inheritance is set with SetHandleInformation. The standard handles live with the process's
// parameters, handed by its creator. The requests are built in the process's own memory.
#include <platform/usermode.h>

#include <atomic>
#include <string>

#include "basep.h"

namespace {

// The default time-out a client of a named pipe waits for it (120 s), as Windows gives them.
constexpr LONGLONG BasePipeTimeout = -120LL * 1000 * 10000;

struct BASE_PIPE_CREATE {
    IO_STATUS_BLOCK IoStatus;
    LARGE_INTEGER Timeout;
    HANDLE Read;
    HANDLE Write;
    OBJECT_ATTRIBUTES Attributes;
    UNICODE_STRING Name;
    WCHAR Text[64];
};

// Unique within the machine: the creator's id and a count of the host's pipes.
VOID BasePipeName(PWSTR Text, SIZE_T Count) {
    static std::atomic<ULONG> BasePipeSerial{0};
    std::u16string name = u"\\Device\\NamedPipe\\Win32Pipes.";
    char digits[32];
    snprintf(digits, sizeof(digits), "%08x.%08x", (unsigned)GetCurrentProcessId(), (unsigned)++BasePipeSerial);
    for (const char* c = digits; *c; c++) name.push_back((char16_t)*c);
    std::char_traits<WCHAR>::copy(Text, name.c_str(), std::min(name.size() + 1, Count));
}

// STD_INPUT_HANDLE, STD_OUTPUT_HANDLE and STD_ERROR_HANDLE as indexes 0 to 2.
BOOL BaseStandardIndex(DWORD Which, ULONG* Index) {
    if (Which != STD_INPUT_HANDLE && Which != STD_OUTPUT_HANDLE && Which != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *Index = STD_INPUT_HANDLE - Which;
    return TRUE;
}

}  // namespace

BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize) {
    BASE_USER_RECORD<BASE_PIPE_CREATE> request;
    if (!request) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BasePipeName(request->Text, sizeof(request->Text) / sizeof(WCHAR));
    RtlInitUnicodeString(&request->Name, request->Text);
    ULONG flags = OBJ_CASE_INSENSITIVE;
    PVOID descriptor = NULL;
    if (lpPipeAttributes) {
        descriptor = lpPipeAttributes->lpSecurityDescriptor;
        if (lpPipeAttributes->bInheritHandle) flags |= OBJ_INHERIT;
    }
    InitializeObjectAttributes(&request->Attributes, &request->Name, flags, NULL, descriptor);
    request->Timeout.QuadPart = BasePipeTimeout;
    NTSTATUS status = NtCreateNamedPipeFile(
        &request->Read, GENERIC_READ | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &request->Attributes, &request->IoStatus,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, FILE_PIPE_BYTE_STREAM_TYPE,
        FILE_PIPE_BYTE_STREAM_MODE, FILE_PIPE_QUEUE_OPERATION, 1, nSize, nSize, &request->Timeout);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    status = NtOpenFile(&request->Write, GENERIC_WRITE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &request->Attributes,
                        &request->IoStatus, FILE_SHARE_READ, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) {
        NtClose(request->Read);
        return BaseSetLastNtError(status);
    }
    *hReadPipe = request->Read;
    *hWritePipe = request->Write;
    return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    if (dwMask & ~(DWORD)HANDLE_FLAG_INHERIT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!(dwMask & HANDLE_FLAG_INHERIT)) return TRUE;
    BASE_USER_RECORD<OBJECT_HANDLE_FLAG_INFORMATION> flags;
    if (!flags) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    flags->Inherit = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    NTSTATUS status = NtSetInformationObject(hObject, ObjectHandleFlagInformation, flags.get(), sizeof(*flags.get()));
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

HANDLE GetStdHandle(DWORD nStdHandle) {
    ULONG index;
    if (!BaseStandardIndex(nStdHandle, &index)) return INVALID_HANDLE_VALUE;
    return MachineUserStandardHandle(index);
}

BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
    ULONG index;
    if (!BaseStandardIndex(nStdHandle, &index)) return FALSE;
    MachineUserSetStandardHandle(index, hHandle);
    return TRUE;
}
