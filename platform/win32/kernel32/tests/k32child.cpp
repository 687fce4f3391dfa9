// k32child.exe: the program the process tests start. Its arguments say what it does:
// "exit <n>" ends with n; "wait <event>" waits for the named event, then ends with 0; "args"
// ends with the number of its arguments after checking them (a b"c\\ d, then e); "echo"
// copies its standard input to its standard output and error until the input ends, then ends
// with the number of bytes; "write <handle> <text>" writes the text to the handle of that
// value (one it inherited) and ends with 0, or with the write's error; anything else ends
// with 1. It ends with 2 when GetCommandLineW does not name it first.
#include <windows.h>

#include <string>

namespace {

int Echo() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[1000];
    int total = 0;
    for (;;) {
        DWORD read = 0, written = 0;
        if (!ReadFile(input, chunk, sizeof(chunk), &read, NULL)) return GetLastError() == ERROR_BROKEN_PIPE ? total : -1;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk, read, &written, NULL) || written != read) return -2;
        if (!WriteFile(GetStdHandle(STD_ERROR_HANDLE), chunk, read, &written, NULL) || written != read) return -3;
        total += (int)read;
    }
}

int WriteTo(const std::u16string& Handle, const std::u16string& Text) {
    HANDLE target = (HANDLE)(ULONG_PTR)std::stoul(std::string(Handle.begin(), Handle.end()));
    std::string bytes(Text.begin(), Text.end());
    DWORD written = 0;
    return WriteFile(target, bytes.data(), (DWORD)bytes.size(), &written, NULL) ? 0 : (int)GetLastError();
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    std::u16string line = (const char16_t*)GetCommandLineW();
    if (argc < 1 || line.find((const char16_t*)argv[0]) == std::u16string::npos) return 2;
    if (argc < 2) return 1;
    std::u16string what = (const char16_t*)argv[1];
    if (what == u"args") {
        const char16_t* expected[] = {u"a b\"c\\\\ d", u"e"};
        if (argc != 4) return 1;
        for (int i = 0; i < 2; i++) {
            if (std::u16string((const char16_t*)argv[i + 2]) != expected[i]) return 10 + i;
        }
        return argc;
    }
    if (what == u"echo") return Echo();
    if (argc < 3) return 1;
    std::u16string value = (const char16_t*)argv[2];
    if (what == u"write") return argc == 4 ? WriteTo(value, (const char16_t*)argv[3]) : 1;
    if (what == u"exit") return std::stoi(std::string(value.begin(), value.end()));
    if (what != u"wait") return 1;
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)value.c_str());
    if (!event) return 3;
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
    return 0;
}
