// Directory-change notices: the serving process telling the driver that a file of its drive
// changed without a request of the driver, as the volume's external change code. A notice is
// sent at once when the caller waits for it, or handed to the notice queue, whose thread sends
// it; a notice the driver refuses there has nobody to hear of it but the debugger.
#include <cstring>
#include <string>

#include "notifyqueue.h"
#include "vexoapi.h"
#include "vexolog.h"

namespace {

// The code's input (action, name length, name) behind the storage it is meant for; the name
// is followed by a NUL that the input does not count, for the debugger line.
struct NOTICE {
    StorageId Storage;
    ULONG InputLength;
    ULONG Action;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};

constexpr ULONG NoticeInputOffset = offsetof(NOTICE, Action);
constexpr SIZE_T NoticeNameOffset = offsetof(NOTICE, Name);
constexpr ULONG NoticeNameLimit = 0xFFFF;  // bytes: the driver's names are counted in 16 bits

NOTICE* AllocateNotice(StorageId Id, PCWSTR Path, ULONG Action) {
    SIZE_T bytes = std::char_traits<WCHAR>::length(Path) * sizeof(WCHAR);
    if (bytes > NoticeNameLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NOTICE* notice = (NOTICE*)HeapAlloc(GetProcessHeap(), 0, NoticeNameOffset + bytes + sizeof(WCHAR));
    if (notice == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    notice->Storage = Id;
    notice->Action = Action;
    notice->NameLength = (ULONG)bytes;
    notice->InputLength = (ULONG)(NoticeNameOffset - NoticeInputOffset + bytes);
    memcpy(notice->Name, Path, bytes + sizeof(WCHAR));
    return notice;
}

VOID FreeNotice(NOTICE* Notice) { HeapFree(GetProcessHeap(), 0, Notice); }

BOOL SendNotice(const NOTICE* Notice) {
    DWORD returned = 0;
    return VexoApiVolumeFsctl(Notice->Storage, FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE, (PVOID)&Notice->Action,
                              Notice->InputLength, NULL, 0, &returned);
}

// The queue's routine. The path is an argument of a fixed format, never the format.
VOID SendQueuedNotice(PVOID Argument) {
    NOTICE* notice = (NOTICE*)Argument;
    if (!SendNotice(notice)) {
        DWORD error = GetLastError();
        WCHAR line[1024];  // the formatter cuts its output to 1024 characters
        wsprintfW(line, u"VexoApi: the notice of \"%s\" (action %u) was dropped: error %u\n", notice->Name,
                  notice->Action, error);
        OutputDebugStringW(line);
    }
    FreeNotice(notice);
}

}  // namespace

BOOL VexoApiNotifyDirectoryChange(StorageId Id, PCWSTR Path, ULONG Action, BOOL Wait) {
    NOTICE* notice = AllocateNotice(Id, Path, Action);
    if (notice == nullptr) return VEXO_FAIL(GetLastError());
    if (Wait) {
        BOOL sent = SendNotice(notice);
        DWORD error = sent ? NO_ERROR : GetLastError();
        // A refusal for access waits for the queue's thread: the caller may be a thread the
        // driver will not take the code from while it serves a request.
        if (sent || error != ERROR_ACCESS_DENIED) {
            FreeNotice(notice);
            if (!sent) return VEXO_FAIL(error);
            SetLastError(NO_ERROR);
            return TRUE;
        }
    }
    if (!NotifyQueuePost(SendQueuedNotice, notice)) {
        DWORD error = GetLastError();
        FreeNotice(notice);
        return VEXO_FAIL(error);
    }
    SetLastError(ERROR_IO_PENDING);
    return TRUE;
}
