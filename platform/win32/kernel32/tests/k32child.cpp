// k32child.exe: the program the process tests start. Its command line says what it does:
// "... exit <n>" ends with n; "... wait <event>" waits for the named event, then ends with 0;
// anything else ends with 1. It ends with 2 when GetCommandLineW is not the line it was given.
#include <windows.h>

#include <string>

int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
    if (GetCommandLineW() != lpCmdLine) return 2;
    std::u16string line = (const char16_t*)lpCmdLine;
    SIZE_T verb = line.find(u' ');
    SIZE_T argument = verb == std::u16string::npos ? verb : line.find(u' ', verb + 1);
    if (argument == std::u16string::npos) return 1;
    std::u16string what = line.substr(verb + 1, argument - verb - 1);
    std::u16string value = line.substr(argument + 1);
    if (what == u"exit") return std::stoi(std::string(value.begin(), value.end()));
    if (what != u"wait") return 1;
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)value.c_str());
    if (!event) return 3;
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
    return 0;
}
