// Console control handlers: a control event delivered as the machine's host delivers it (on a
// new thread of the program's process) runs the handlers the program set, the last added
// first, until one handles it; removed handlers and another process's handlers do not run.
#include "k32test.h"

#include <platform/console.h>
#include <platform/program.h>

#include <string>

namespace {

std::string ConsoleCalls;

BOOL DeclineA(DWORD CtrlType) {
    ConsoleCalls += "a";
    return FALSE;
}
BOOL HandleB(DWORD CtrlType) {
    ConsoleCalls += "b";
    return CtrlType == CTRL_C_EVENT;
}
BOOL DeclineC(DWORD CtrlType) {
    ConsoleCalls += "c";
    return FALSE;
}

// The event delivered on a new thread of the process, as ntmachine delivers Ctrl+C.
BOOL Deliver(PEPROCESS Process, DWORD CtrlType) {
    BOOL handled = FALSE;
    PETHREAD thread;
    EXPECT_EQ(PlatStartThreadInProcess(Process, [&] { handled = ConsoleDispatchControl(CtrlType); }, &thread),
              STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
    return handled;
}

TEST_F(Kernel32Test, ControlEventsRunTheProcesssHandlersLastFirst) {
    PEPROCESS program = CreateProcess({});
    PEPROCESS other = CreateProcess({});
    PlatRunInProcess(other, [] { EXPECT_TRUE(SetConsoleCtrlHandler(HandleB, TRUE)); });
    PlatRunInProcess(program, [] {
        EXPECT_TRUE(SetConsoleCtrlHandler(DeclineA, TRUE));
        EXPECT_TRUE(SetConsoleCtrlHandler(HandleB, TRUE));
        EXPECT_TRUE(SetConsoleCtrlHandler(DeclineC, TRUE));
    });
    const struct {
        DWORD CtrlType;
        BOOL Handled;
        const char* Calls;
    } cases[] = {{CTRL_C_EVENT, TRUE, "cb"}, {CTRL_BREAK_EVENT, FALSE, "cba"}};
    for (const auto& row : cases) {
        ConsoleCalls.clear();
        EXPECT_EQ(Deliver(program, row.CtrlType), row.Handled) << row.CtrlType;
        EXPECT_EQ(ConsoleCalls, row.Calls) << row.CtrlType;
    }

    PlatRunInProcess(program, [] {
        EXPECT_TRUE(SetConsoleCtrlHandler(HandleB, FALSE));
        EXPECT_FALSE(SetConsoleCtrlHandler(HandleB, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
    ConsoleCalls.clear();
    EXPECT_FALSE(Deliver(program, CTRL_C_EVENT));
    EXPECT_EQ(ConsoleCalls, "ca");

    // Ignored, Ctrl+C reaches no handler; Ctrl+Break still does.
    PlatRunInProcess(program, [] { EXPECT_TRUE(SetConsoleCtrlHandler(NULL, TRUE)); });
    ConsoleCalls.clear();
    EXPECT_TRUE(Deliver(program, CTRL_C_EVENT));
    EXPECT_FALSE(Deliver(program, CTRL_BREAK_EVENT));
    EXPECT_EQ(ConsoleCalls, "ca");
}

}  // namespace
