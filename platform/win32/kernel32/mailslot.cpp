// Mailslots: CreateMailslotW makes the server end of "\\.\mailslot\name" with
// NtCreateMailslotFile; GetMailslotInfo and SetMailslotInfo read and change it through the
// mailslot information classes. Time-outs are milliseconds, MAILSLOT_WAIT_FOREVER for ever.
// The requests are built in the process's own memory.
#include <nt/fileinfo.h>

#include "basep.h"

namespace {

// NT times count in units of 100 nanoseconds, so one millisecond is 10000 of them.
constexpr LONGLONG BaseTicksPerMillisecond = 10000;

// The mailslot names live below \??\mailslot\ (\Device\Mailslot).
BOOLEAN BaseIsMailslotPath(const USER_U16STRING& Path) {
    constexpr std::u16string_view prefix = u"\\??\\mailslot\\";
    // The path must be longer than the prefix, so a bare "\\.\mailslot\" without a slot name is
    // refused. This also keeps the prefix-length view of Path below inside its text.
    if (Path.size() <= prefix.size()) return FALSE;
    USHORT bytes = (USHORT)(prefix.size() * sizeof(WCHAR));
    // Both strings are counted, 13 characters or 26 bytes each, so start covers just the head of
    // Path and needs no NUL there. The comparison ignores case.
    UNICODE_STRING head = {bytes, bytes, (PWSTR)prefix.data()}, start = {bytes, bytes, (PWSTR)Path.data()};
    return RtlEqualUnicodeString(&head, &start, TRUE);
}

struct BASE_MAILSLOT_CREATE {
    IO_STATUS_BLOCK IoStatus;
    LARGE_INTEGER Timeout;
    HANDLE Handle;
};

}  // namespace

HANDLE CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                       LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    USER_U16STRING path;
    // A missing name, a failed conversion and a path outside the mailslot folder all end in the
    // same error.
    if (!lpName || !NT_SUCCESS(BaseDosPathToNtPath(lpName, &path)) || !BaseIsMailslotPath(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // One block holds three records back to back: the request, the object attributes and the name.
    // Its size must match the pointer steps below.
    USER_BYTES scratch(sizeof(BASE_MAILSLOT_CREATE) + sizeof(OBJECT_ATTRIBUTES) + sizeof(UNICODE_STRING));
    auto request = (BASE_MAILSLOT_CREATE*)scratch.data();
    auto attributes = (POBJECT_ATTRIBUTES)(request + 1);
    auto name = (PUNICODE_STRING)(attributes + 1);
    // The name record points at the characters of path without copying them, so path must stay
    // alive and unchanged until the create call returns.
    RtlInitUnicodeString(name, path.c_str());
    ULONG flags = OBJ_CASE_INSENSITIVE;
    PVOID descriptor = NULL;
    if (lpSecurityAttributes) {
        descriptor = lpSecurityAttributes->lpSecurityDescriptor;
        if (lpSecurityAttributes->bInheritHandle) flags |= OBJ_INHERIT;
    }
    InitializeObjectAttributes(attributes, name, flags, NULL, descriptor);
    // Synchronous I/O on the handle needs SYNCHRONIZE among the access rights.
    NTSTATUS status = NtCreateMailslotFile(&request->Handle, GENERIC_READ | SYNCHRONIZE | WRITE_DAC, attributes,
                                           &request->IoStatus, FILE_SYNCHRONOUS_IO_NONALERT, 0, nMaxMessageSize,
                                           BaseFormatTimeOut(&request->Timeout, lReadTimeout));
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    return request->Handle;
}

// Each output pointer may be NULL, and none is written when the query fails.
BOOL GetMailslotInfo(HANDLE hMailslot, LPDWORD lpMaxMessageSize, LPDWORD lpNextSize, LPDWORD lpMessageCount,
                     LPDWORD lpReadTimeout) {
    USER_BYTES scratch(sizeof(IO_STATUS_BLOCK) + sizeof(FILE_MAILSLOT_QUERY_INFORMATION));
    auto ioStatus = (PIO_STATUS_BLOCK)scratch.data();
    auto info = (PFILE_MAILSLOT_QUERY_INFORMATION)(ioStatus + 1);
    NTSTATUS status = NtQueryInformationFile(hMailslot, ioStatus, info, sizeof(*info), FileMailslotQueryInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    if (lpMaxMessageSize) *lpMaxMessageSize = info->MaximumMessageSize;
    if (lpNextSize) *lpNextSize = info->NextMessageSize;
    if (lpMessageCount) *lpMessageCount = info->MessagesAvailable;
    // A finite time-out comes back as a negative, relative tick count: -50000000 gives 5000
    // milliseconds. The value -1 stands for no limit and has to be tested first, since the
    // division would turn it into 0.
    if (lpReadTimeout) {
        *lpReadTimeout = info->ReadTimeout.QuadPart == -1
                             ? MAILSLOT_WAIT_FOREVER
                             : (DWORD)(-info->ReadTimeout.QuadPart / BaseTicksPerMillisecond);
    }
    return TRUE;
}

BOOL SetMailslotInfo(HANDLE hMailslot, DWORD lReadTimeout) {
    USER_BYTES scratch(sizeof(IO_STATUS_BLOCK) + sizeof(FILE_MAILSLOT_SET_INFORMATION) + sizeof(LARGE_INTEGER));
    auto ioStatus = (PIO_STATUS_BLOCK)scratch.data();
    auto info = (PFILE_MAILSLOT_SET_INFORMATION)(ioStatus + 1);
    auto timeout = (PLARGE_INTEGER)(info + 1);
    // The information record carries a pointer to the time-out, not its value, so the
    // LARGE_INTEGER sits in the same scratch block and lasts through the call.
    info->ReadTimeout = BaseFormatTimeOut(timeout, lReadTimeout);
    NTSTATUS status = NtSetInformationFile(hMailslot, ioStatus, info, sizeof(*info), FileMailslotSetInformation);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
