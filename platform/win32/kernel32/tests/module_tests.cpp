// Modules: the platform's own libraries by their Windows names, images by their path in the
// machine's tree; and debug output into the machine's capture.
#include "k32test.h"

#include <filesystem>
#include <string>

namespace {

// Loads libraries by name and by path, calls routines found in them through the two pointer types
// here, and follows the handles through their reference counts. A repeated load has to return the
// same handle, and it takes as many frees as loads before the handle stops working. The image
// tests copy a library into the machine's tree before the program starts. Debug output is read
// back after RunAsUser, both for the image's attach and detach lines and for plain text.
typedef int (*WVSPRINTFW)(LPWSTR, LPCWSTR, va_list);
typedef int (*K32TEST_ANSWER)();

// The routine takes a va_list, which only a variadic function can build, so this one wraps the
// call.
int CallWvsprintf(WVSPRINTFW Routine, LPWSTR Buffer, LPCWSTR Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    int length = Routine(Buffer, Format, arguments);
    va_end(arguments);
    return length;
}

TEST_F(Kernel32Test, ThePlatformsLibrariesLoadByTheirWindowsNames) {
    RunAsUser([] {
        HMODULE user32 = LoadLibraryW(u"user32.dll");
        ASSERT_NE(user32, nullptr) << GetLastError();
        WVSPRINTFW routine = (WVSPRINTFW)GetProcAddress(user32, "wvsprintfW");
        ASSERT_NE(routine, nullptr);
        WCHAR buffer[64];
        EXPECT_EQ(CallWvsprintf(routine, buffer, u"%d-%s", 42, u"ok"), 5);
        EXPECT_EQ(std::u16string(buffer), u"42-ok");
        EXPECT_EQ(GetProcAddress(user32, "NoSuchRoutine"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

        // Another case and no extension still name the same module. This load adds a second
        // reference, so two frees succeed and the third fails.
        HMODULE again = LoadLibraryW(u"USER32");
        EXPECT_EQ(again, user32);
        EXPECT_TRUE(FreeLibrary(again));
        EXPECT_TRUE(FreeLibrary(user32));
        EXPECT_FALSE(FreeLibrary(user32));
        // After the last free the old handle no longer finds a routine that it found before.
        EXPECT_EQ(GetProcAddress(user32, "wvsprintfW"), nullptr);

        HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
        ASSERT_NE(ntdll, nullptr);
        EXPECT_NE(GetProcAddress(ntdll, "NtClose"), nullptr);  // the system services come with it
        FreeLibrary(ntdll);

        EXPECT_EQ(LoadLibraryW(u"nosuch.dll"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    });
}

TEST_F(Kernel32Test, AnImageLoadsByItsPathInTheMachine) {
    std::filesystem::copy_file(K32TEST_LIBRARY, root_ + "/C/Windows/System32/k32lib.dll");
    RunAsUser([] {
        // Full path, native path and bare name without extension. Each round frees what it loaded,
        // so the next spelling loads the image afresh.
        for (LPCWSTR name : {u"C:\\Windows\\System32\\k32lib.dll", u"\\SystemRoot\\System32\\k32lib.dll", u"k32lib"}) {
            SCOPED_TRACE(testing::PrintToString(std::u16string(name)));
            HMODULE module = LoadLibraryW(name);
            ASSERT_NE(module, nullptr) << GetLastError();
            K32TEST_ANSWER answer = (K32TEST_ANSWER)GetProcAddress(module, "K32TestAnswer");
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer(), 42);
            EXPECT_TRUE(FreeLibrary(module));
        }
        EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\missing.dll"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    });
}

TEST_F(Kernel32Test, AnImagesDllMainHearsItsFirstLoadAndLastFreeAndItsPathIsTheOneLoadedBy) {
    std::filesystem::copy_file(K32TEST_LIBRARY, root_ + "/C/Windows/System32/k32lib.dll");
    RunAsUser([] {
        HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\k32lib.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        // The bare name finds the image already loaded by path, and the count becomes two; hence
        // the two frees below.
        EXPECT_EQ(LoadLibraryW(u"k32lib"), module);
        WCHAR path[MAX_PATH];
        // "C:\Windows\System32\" is 20 characters and "k32lib.dll" 10, so 30 without the NUL.
        EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), 30u);
        EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\k32lib.dll");
        WCHAR cut[8];
        // A buffer of 8 holds 7 characters and the NUL. The return value is the buffer size, and
        // only the last error tells a cut path from one that fits.
        EXPECT_EQ(GetModuleFileNameW(module, cut, 8), 8u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(std::u16string(cut), u"C:\\Wind");
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    });
    std::string output = MachineDebugOutput();
    SIZE_T attach = output.find("k32lib: attach\n"), detach = output.find("k32lib: detach\n");
    ASSERT_NE(attach, std::string::npos);
    ASSERT_NE(detach, std::string::npos);
    EXPECT_LT(attach, detach);
    // Searching on from one past the first hit shows that the second load and the first free did
    // not call DllMain again.
    EXPECT_EQ(output.find("k32lib: attach\n", attach + 1), std::string::npos);
    EXPECT_EQ(output.find("k32lib: detach\n", detach + 1), std::string::npos);
}

TEST_F(Kernel32Test, DebugOutputGoesToTheMachinesCapture) {
    RunAsUser([] {
        OutputDebugStringA("narrow line\n");
        OutputDebugStringW(u"wide \u00e9 line\n");
    });
    std::string output = MachineDebugOutput();
    EXPECT_NE(output.find("narrow line\n"), std::string::npos);
    // The wide text is captured as UTF-8: U+00E9 becomes the bytes C3 A9.
    EXPECT_NE(output.find("wide \xc3\xa9 line\n"), std::string::npos);
}

}  // namespace
