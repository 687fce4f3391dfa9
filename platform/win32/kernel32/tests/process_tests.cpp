// Processes through Win32: a program starts another by path, with its command line and a copy
// of its token, waits for it and reads its exit code; a process is opened by id with the
// access asked and its module's base name read, cut to the caller's buffer.
#include "k32test.h"

#include <platform/program.h>
#include <psapi.h>

#include <filesystem>
#include <string>

namespace {

// Starts k32child.exe through CreateProcessW and checks what its creator can learn of it: exit
// code, token, module name and the errors of a failed start. SetUp places the program from the
// host side under root_/C/Tools, which programs see as C:\Tools. Start returns process and thread
// handles that the calling test has to close. Tests that inspect a living child create a named
// event first, pass its name on the command line, and set it once their checks are done.
class ProcessTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // The folder has to exist before copy_file, which does not create it.
        std::filesystem::create_directories(root_ + "/C/Tools");
        std::filesystem::copy_file(K32TEST_CHILD, root_ + "/C/Tools/k32child.exe");
    }

    // Starts the child with the command line, from a program of the given options.
    static BOOL Start(std::u16string CommandLine, PROCESS_INFORMATION* Information, LPCWSTR Application = NULL) {
        // CreateProcessW may write into the command line, so it gets the storage of a by-value
        // copy and the caller's string stays intact for its trace message. With a NULL Application
        // the program is taken from the first word of the line. No handles are inherited.
        return CreateProcessW(Application, (LPWSTR)CommandLine.data(), NULL, NULL, FALSE, 0, NULL, NULL, NULL,
                              Information);
    }
};

// Exit code 300 shows that the code is not cut to a byte, which would give 44. With an Application
// the first word, "child", need not name a file. In the args row the quoted part is a single
// argument holding a blank, a literal quote and two backslashes, as these do not stand before a
// quote; with the program, "args" and "e" that makes four.
TEST_F(ProcessTest, AChildRunsItsCommandLineAndEndsWithItsExitCode) {
    RunAsUser([] {
        struct {
            std::u16string CommandLine;
            LPCWSTR Application;
            DWORD ExitCode;
        } cases[] = {
            {u"C:\\Tools\\k32child.exe exit 7", NULL, 7},
            {u"\"C:\\Tools\\k32child.exe\" exit 300", NULL, 300},
            {u"child exit 9", u"C:\\Tools\\k32child.exe", 9},
            {u"C:\\Tools\\k32child.exe nonsense", NULL, 1},
            // Quotes group blanks; backslashes count only before a quote.
            {u"C:\\Tools\\k32child.exe args \"a b\\\"c\\\\ d\" e", NULL, 4},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.CommandLine));
            PROCESS_INFORMATION child = {};
            ASSERT_TRUE(Start(c.CommandLine, &child, c.Application)) << GetLastError();
            EXPECT_NE(child.dwProcessId, GetCurrentProcessId());
            EXPECT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(child.hThread, 10000), WAIT_OBJECT_0);
            // No row expects 0, so a query that left the variable untouched could not pass.
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
            EXPECT_EQ(code, c.ExitCode);
            // Thread and process handles are separate references; both have to be closed for the
            // ended child to go away.
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
    });
}

TEST_F(ProcessTest, ARunningChildIsStillActiveUntilItEnds) {
    RunAsUser([] {
        // Manual reset: once set it stays set, so the child gets through even if it reaches its
        // wait after SetEvent.
        HANDLE go = CreateEventW(NULL, TRUE, FALSE, u"K32ChildGo");
        ASSERT_NE(go, nullptr);
        PROCESS_INFORMATION child = {};
        ASSERT_TRUE(Start(u"C:\\Tools\\k32child.exe wait K32ChildGo", &child)) << GetLastError();
        // The event is not set yet, so the child cannot have ended and this short wait has to run
        // out.
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 50), (DWORD)WAIT_TIMEOUT);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
        // STILL_ACTIVE is what the query reports for a process that has not ended; the call itself
        // succeeds.
        EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
        SetEvent(go);
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        CloseHandle(go);
    });
}

// The child's token is a copy of its creator's: an administrator's child is one, a standard
// user's is not.
TEST_F(ProcessTest, AChildGetsACopyOfItsCreatorsToken) {
    for (BOOLEAN administrator : {TRUE, FALSE}) {
        SCOPED_TRACE(administrator ? "administrator" : "standard user");
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = administrator;
        // A recognisable logon id, looked for again in the child's token below.
        options.LogonId = {0x1234, 0};
        RunAsProgram(options, [&] {
            // Keeps the child alive while its process is looked up by id and its token is read.
            HANDLE go = CreateEventW(NULL, TRUE, FALSE, u"K32ChildToken");
            PROCESS_INFORMATION child = {};
            ASSERT_TRUE(Start(u"C:\\Tools\\k32child.exe wait K32ChildToken", &child)) << GetLastError();
            PEPROCESS process;
            // The lookup takes a reference on the process, and PsReferencePrimaryToken one on the
            // token; both are given back below.
            ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)child.dwProcessId, &process), STATUS_SUCCESS);
            PACCESS_TOKEN token = PsReferencePrimaryToken(process);
            EXPECT_EQ(SeTokenIsAdmin(token), administrator);
            PTOKEN_STATISTICS statistics;
            ASSERT_EQ(SeQueryInformationToken(token, TokenStatistics, (PVOID*)&statistics), STATUS_SUCCESS);
            EXPECT_EQ(statistics->AuthenticationId.LowPart, 0x1234u);
            // The query allocates the statistics from pool and leaves them to the caller to free.
            ExFreePool(statistics);
            PsDereferencePrimaryToken(token);
            ObDereferenceObject(process);
            SetEvent(go);
            EXPECT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
            CloseHandle(go);
        });
    }
}

TEST_F(ProcessTest, ImagesThatCannotRunAreRefused) {
    // The host resolves the two ".." to root_/machine.conf; the copy is a file with an .exe name
    // and no executable image in it.
    std::filesystem::copy_file(root_ + "/C/Windows/../../machine.conf", root_ + "/C/Tools/text.exe");
    RunAsUser([] {
        // A missing file and a missing folder give different errors, and a directory is refused as
        // access denied, not as a bad image.
        struct {
            std::u16string CommandLine;
            DWORD Error;
        } cases[] = {
            {u"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
            {u"C:\\NoFolder\\k32child.exe", ERROR_PATH_NOT_FOUND},
            {u"C:\\Tools\\text.exe", ERROR_BAD_EXE_FORMAT},
            {u"C:\\Tools", ERROR_ACCESS_DENIED},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.CommandLine));
            PROCESS_INFORMATION child = {};
            EXPECT_FALSE(Start(c.CommandLine, &child));
            EXPECT_EQ(GetLastError(), c.Error);
        }
    });
}

TEST_F(ProcessTest, AProcessOpenedByIdTellsItsModulesBaseNameCutToTheBuffer) {
    RunAsUser([] {
        HANDLE go = CreateEventW(NULL, TRUE, FALSE, u"K32ChildName");
        PROCESS_INFORMATION child = {};
        ASSERT_TRUE(Start(u"C:\\Tools\\k32child.exe wait K32ChildName", &child)) << GetLastError();
        HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.dwProcessId);
        ASSERT_NE(opened, nullptr) << GetLastError();
        WCHAR name[MAX_PATH];
        // The length without the NUL: 8 for "k32child" and 4 for ".exe".
        EXPECT_EQ(GetModuleBaseNameW(opened, NULL, name, MAX_PATH), 12u);
        EXPECT_EQ(std::u16string(name), u"k32child.exe");
        // Filled with a marker so that a write past the given size would be seen.
        WCHAR cut[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
        // With room for 5 the result is "k32ch" with no NUL, and the sixth element keeps its 'x'.
        EXPECT_EQ(GetModuleBaseNameW(opened, NULL, cut, 5), 5u);
        EXPECT_EQ(std::u16string(cut, 6), std::u16string(u"k32chx", 6));
        CloseHandle(opened);

        // This handle is good for waiting but has neither query nor read access, so the name is
        // refused although the process is alive.
        HANDLE waitOnly = OpenProcess(SYNCHRONIZE, FALSE, child.dwProcessId);
        ASSERT_NE(waitOnly, nullptr);
        EXPECT_EQ(GetModuleBaseNameW(waitOnly, NULL, name, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(waitOnly);
        // An id that names no process is reported as an invalid parameter, not as something not
        // found.
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0xFFFC), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        SetEvent(go);
        WaitForSingleObject(child.hProcess, 10000);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        CloseHandle(go);
    });
}

}  // namespace
