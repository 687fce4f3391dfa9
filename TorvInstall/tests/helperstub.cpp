// Stand-ins for the package's 64-bit installation program, for the hand-over's tests. Built
// twice: with HELPERSTUB_ANSWERS it copies its whole standard input to C:\Package\request.bin,
// answers the RebootFlags 0x20002 and ends with 0; without, it ends with 0 at once, reading
// nothing and answering nothing.
#include <windows.h>

#include <string.h>

#include <string>

extern "C" __attribute__((visibility("default"))) const USHORT ImageFileMachine = IMAGE_FILE_MACHINE_AMD64;

namespace {

constexpr DWORD Answer = 0x20002;

#ifdef HELPERSTUB_ANSWERS
void CopyInput() {
    std::string record;
    char chunk[512];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof(chunk), &read, NULL) && read)
        record.append(chunk, read);
    HANDLE file = CreateFileW(u"C:\\Package\\request.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    // A write's buffer is the program's own memory: its heap's.
    PVOID copy = HeapAlloc(GetProcessHeap(), 0, record.size() + 1);
    if (copy) {
        memcpy(copy, record.data(), record.size());
        DWORD written = 0;
        WriteFile(file, copy, (DWORD)record.size(), &written, NULL);
        HeapFree(GetProcessHeap(), 0, copy);
    }
    CloseHandle(file);
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
#ifdef HELPERSTUB_ANSWERS
    CopyInput();
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &Answer, sizeof(Answer), &written, NULL);
#else
    (void)Answer;
#endif
    return 0;
}
