// testprog.exe MODE: a program image of the machine for ntmachine's run. "args" prints its
// arguments and returns their count; "wait" sets a console control handler, says "ready" and
// returns 0 once Ctrl+C reached it; "nohandler" says "ready" and waits without one.
#include <windows.h>

#include <stdio.h>

namespace {

HANDLE Stop;

BOOL OnControl(DWORD CtrlType) {
    if (CtrlType != CTRL_C_EVENT) return FALSE;
    SetEvent(Stop);
    return TRUE;
}

void Print(const WCHAR* Text) {
    for (; *Text; Text++) putchar(*Text < 0x80 ? (char)*Text : '?');
}

bool Is(const WCHAR* Text, const char* Expected) {
    for (; *Text && *Expected; Text++, Expected++) {
        if (*Text != (WCHAR)*Expected) return false;
    }
    return *Text == 0 && *Expected == 0;
}

}  // namespace

extern "C" int wmain(int Argc, WCHAR** Argv) {
    if (Argc > 1 && Is(Argv[1], "args")) {
        for (int i = 0; i < Argc; i++) {
            printf("argument %d: ", i);
            Print(Argv[i]);
            printf("\n");
        }
        return Argc;
    }
    Stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (Argc > 1 && Is(Argv[1], "wait")) SetConsoleCtrlHandler(OnControl, TRUE);
    printf("ready\n");
    fflush(stdout);
    WaitForSingleObject(Stop, INFINITE);
    printf("stopped\n");
    CloseHandle(Stop);
    return 0;
}
