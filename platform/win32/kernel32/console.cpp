// Console control handlers of each process, and their run when the machine's host delivers
// a control event.
#include <platform/console.h>
#include <platform/usermode.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {

// By process id; an entry of an earlier process of the same id is not the caller's.
struct BASE_CONSOLE_HANDLERS {
    ULONGLONG Process;  // its sequence number
    std::vector<PHANDLER_ROUTINE> Handlers;
    BOOL IgnoreCtrlC;
};
std::mutex BaseConsoleLock;
std::map<ULONG, BASE_CONSOLE_HANDLERS> BaseConsoleHandlers;

BASE_CONSOLE_HANDLERS& BaseCurrentConsoleHandlers() {
    BASE_CONSOLE_HANDLERS& entry = BaseConsoleHandlers[MachineUserCurrentProcessId()];
    if (entry.Process != MachineUserCurrentProcessSequence()) entry = {MachineUserCurrentProcessSequence(), {}, FALSE};
    return entry;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    std::lock_guard<std::mutex> guard(BaseConsoleLock);
    BASE_CONSOLE_HANDLERS& entry = BaseCurrentConsoleHandlers();
    if (!HandlerRoutine) {
        entry.IgnoreCtrlC = Add;
        return TRUE;
    }
    if (Add) {
        entry.Handlers.push_back(HandlerRoutine);
        return TRUE;
    }
    auto found = std::find(entry.Handlers.rbegin(), entry.Handlers.rend(), HandlerRoutine);
    if (found == entry.Handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    entry.Handlers.erase(std::next(found).base());
    return TRUE;
}

// The handlers run outside the lock: one may add or remove handlers.
BOOL ConsoleDispatchControl(DWORD CtrlType) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard<std::mutex> guard(BaseConsoleLock);
        BASE_CONSOLE_HANDLERS& entry = BaseCurrentConsoleHandlers();
        if (CtrlType == CTRL_C_EVENT && entry.IgnoreCtrlC) return TRUE;
        handlers = entry.Handlers;
    }
    for (auto handler = handlers.rbegin(); handler != handlers.rend(); ++handler) {
        if ((*handler)(CtrlType)) return TRUE;
    }
    return FALSE;
}
