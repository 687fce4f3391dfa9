// Anonymous pipes and standard handles as programs use them: bytes written come out in order
// in the reads, a read waits for the writer and ends with ERROR_BROKEN_PIPE once every write
// end is closed (by a thread of the same program or by the end of the child process that held
// it), a write to a pipe nobody reads fails, a large write waits while the pipe is full and
// completes as a reader drains it, a waiting read of a terminated thread is cancelled. A child
// started with handle inheritance gets the inheritable handles at the same values and no
// other, and with STARTF_USESTDHANDLES reads and writes the pipes as its standard handles.
#include "k32test.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

// A program thread running Body; Finish waits for it and answers Body's result.
struct BODY_RUN {
    std::function<DWORD()> Body;
    DWORD Result = 0xFFFFFFFF;
};

DWORD WINAPI RunBody(LPVOID Parameter) {
    auto run = (BODY_RUN*)Parameter;
    run->Result = run->Body();
    return 0;
}

struct PROGRAM_THREAD {
    HANDLE Handle;
    BODY_RUN* Run;
};

PROGRAM_THREAD StartThread(std::function<DWORD()> Body) {
    auto run = new BODY_RUN{std::move(Body)};
    HANDLE thread = CreateThread(NULL, 0, RunBody, run, 0, NULL);
    EXPECT_NE(thread, nullptr);
    return {thread, run};
}

DWORD Finish(PROGRAM_THREAD Thread) {
    EXPECT_EQ(WaitForSingleObject(Thread.Handle, INFINITE), WAIT_OBJECT_0);
    DWORD result = Thread.Run->Result;
    delete Thread.Run;
    CloseHandle(Thread.Handle);
    return result;
}

// Whether the thread has a request under way in the system.
BOOLEAN HasRequest(HANDLE Thread) {
    PETHREAD thread;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(Thread, 0, PsThreadType, KernelMode, (PVOID*)&thread, NULL)))
        return FALSE;
    BOOLEAN pending = PlatThreadHasRequests(thread);
    ObDereferenceObject(thread);
    return pending;
}

BOOL Send(HANDLE Pipe, const std::string& Text) {
    UserBuffer<char> data(Text.data(), Text.size());
    DWORD written = 0;
    BOOL sent = WriteFile(Pipe, data, (DWORD)Text.size(), &written, NULL);
    if (sent) {
        EXPECT_EQ(written, Text.size());
    }
    return sent;
}

// One read of up to Room bytes; FALSE with the read's error in *Error.
BOOL Receive(HANDLE Pipe, DWORD Room, std::string* Text, DWORD* Error = NULL) {
    UserBuffer<char> data(Room);
    DWORD read = 0;
    BOOL received = ReadFile(Pipe, data, Room, &read, NULL);
    if (Error) *Error = received ? ERROR_SUCCESS : GetLastError();
    if (received) Text->assign(data.get(), read);
    return received;
}

// Everything until the pipe breaks.
std::string ReceiveAll(HANDLE Pipe) {
    std::string all, part;
    DWORD error = ERROR_SUCCESS;
    while (Receive(Pipe, 1000, &part, &error)) all += part;
    EXPECT_EQ(error, (DWORD)ERROR_BROKEN_PIPE);
    return all;
}

class PipeTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        std::filesystem::create_directories(root_ + "/C/Tools");
        std::filesystem::copy_file(K32TEST_CHILD, root_ + "/C/Tools/k32child.exe");
    }

    // k32child.exe with the arguments; its exit code once it ends.
    static DWORD RunChild(const std::u16string& Arguments, BOOL InheritHandles, STARTUPINFOW* Startup = NULL) {
        UserBuffer<WCHAR> line = UserString(u"C:\\Tools\\k32child.exe " + Arguments);
        PROCESS_INFORMATION child = {};
        if (!CreateProcessW(NULL, line, NULL, NULL, InheritHandles, 0, NULL, NULL, Startup, &child)) {
            ADD_FAILURE() << GetLastError();
            return 0xFFFFFFFF;
        }
        CloseHandle(child.hThread);
        EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0xFFFFFFFF;
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
        CloseHandle(child.hProcess);
        return code;
    }

    static std::u16string HandleText(HANDLE Handle) {
        std::string digits = std::to_string((ULONG_PTR)Handle);
        return std::u16string(digits.begin(), digits.end());
    }
};

TEST_F(PipeTest, BytesComeOutInOrderAndEachClosedEndEndsThePipeForTheOther) {
    RunAsUser([] {
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 0)) << GetLastError();
        ASSERT_TRUE(Send(write, "abc"));
        ASSERT_TRUE(Send(write, "def"));
        std::string text;
        ASSERT_TRUE(Receive(read, 4, &text));
        EXPECT_EQ(text, "abcd");
        // A read gets what there is, not what it asks for.
        ASSERT_TRUE(Receive(read, 100, &text));
        EXPECT_EQ(text, "ef");
        ASSERT_TRUE(Send(write, "last"));
        CloseHandle(write);
        // What was written before the close is still read, then the pipe is broken.
        ASSERT_TRUE(Receive(read, 100, &text));
        EXPECT_EQ(text, "last");
        DWORD error = 0;
        EXPECT_FALSE(Receive(read, 100, &text, &error));
        EXPECT_EQ(error, (DWORD)ERROR_BROKEN_PIPE);
        CloseHandle(read);

        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 0)) << GetLastError();
        CloseHandle(read);
        EXPECT_FALSE(Send(write, "nobody reads"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
        CloseHandle(write);
    });
}

TEST_F(PipeTest, AReadWaitsForTheWriterThreadOrForItsClose) {
    RunAsUser([] {
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 0)) << GetLastError();
        std::atomic<bool> returned{false};
        std::string text;
        PROGRAM_THREAD reader = StartThread([&] {
            DWORD error = ERROR_SUCCESS;
            Receive(read, 100, &text, &error);
            returned = true;
            return error;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned);  // nothing was written: it cannot have returned
        PROGRAM_THREAD writer = StartThread([&] { return Send(write, "wake") ? 0u : GetLastError(); });
        EXPECT_EQ(Finish(writer), 0u);
        EXPECT_EQ(Finish(reader), 0u);
        EXPECT_EQ(text, "wake");

        reader = StartThread([&] {
            DWORD error = ERROR_SUCCESS;
            std::string nothing;
            Receive(read, 100, &nothing, &error);
            return error;
        });
        ASSERT_TRUE(Eventually([&] { return HasRequest(reader.Handle); }));
        PROGRAM_THREAD closer = StartThread([&] { return CloseHandle(write) ? 0u : GetLastError(); });
        EXPECT_EQ(Finish(closer), 0u);
        EXPECT_EQ(Finish(reader), (DWORD)ERROR_BROKEN_PIPE);
        CloseHandle(read);
    });
}

TEST_F(PipeTest, ALargeWriteWaitsWhileThePipeIsFullAndCompletesAsTheReaderDrainsIt) {
    RunAsUser([] {
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 4096)) << GetLastError();
        std::string sent(256 * 1024, 0);
        for (SIZE_T i = 0; i < sent.size(); i++) sent[i] = (char)(i * 7 + i / 4096);
        std::atomic<bool> done{false};
        PROGRAM_THREAD writer = StartThread([&] {
            DWORD code = Send(write, sent) ? 0u : GetLastError();
            done = true;
            return code;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);  // more than the pipe holds, and no reader yet
        std::string received;
        PROGRAM_THREAD reader = StartThread([&] {
            std::string part;
            while (received.size() < sent.size() && Receive(read, 1000, &part)) received += part;
            return 0u;
        });
        EXPECT_EQ(Finish(reader), 0u);
        EXPECT_EQ(Finish(writer), 0u);
        EXPECT_TRUE(received == sent);
        CloseHandle(write);
        CloseHandle(read);
    });
}

TEST_F(PipeTest, AWaitingReadOfATerminatedThreadIsCancelledAndThePipeGoesOn) {
    RunAsUser([] {
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 0)) << GetLastError();
        PROGRAM_THREAD reader = StartThread([&] {
            std::string nothing;
            Receive(read, 100, &nothing);
            return 0u;
        });
        ASSERT_TRUE(Eventually([&] { return HasRequest(reader.Handle); }));
        ASSERT_TRUE(TerminateThread(reader.Handle, 77));
        EXPECT_EQ(WaitForSingleObject(reader.Handle, INFINITE), WAIT_OBJECT_0);
        CloseHandle(reader.Handle);
        delete reader.Run;  // its body never returned
        ASSERT_TRUE(Send(write, "after"));
        std::string text;
        ASSERT_TRUE(Receive(read, 100, &text));
        EXPECT_EQ(text, "after");
        CloseHandle(write);
        CloseHandle(read);
    });
}

// A child writes to the handle value it was given: only an inheritable handle of a creation
// with inheritance is there.
TEST_F(PipeTest, AChildGetsTheInheritableHandlesAtTheSameValuesAndNoOther) {
    struct CASE {
        BOOL Inheritable;
        BOOL InheritHandles;
        DWORD ExitCode;
    } cases[] = {
        {TRUE, TRUE, 0},
        {FALSE, TRUE, ERROR_INVALID_HANDLE},
        {TRUE, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "inheritable " << c.Inheritable << ", inheriting " << c.InheritHandles);
        RunAsUser([&] {
            SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
            HANDLE read, write;
            ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0)) << GetLastError();
            ASSERT_TRUE(SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0));
            ASSERT_TRUE(SetHandleInformation(write, HANDLE_FLAG_INHERIT, c.Inheritable ? HANDLE_FLAG_INHERIT : 0));
            EXPECT_EQ(RunChild(u"write " + HandleText(write) + u" hello", c.InheritHandles), c.ExitCode);
            CloseHandle(write);
            // The child's copy went with it: the pipe breaks once the creator's own is closed.
            EXPECT_EQ(ReceiveAll(read), c.ExitCode ? "" : "hello");
            CloseHandle(read);
        });
    }
}

TEST_F(PipeTest, AChildReadsAndWritesThePipesGivenAsItsStandardHandles) {
    RunAsUser([] {
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
        HANDLE inRead, inWrite, outRead, outWrite;
        ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inheritable, 0));
        ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
        // The creator's ends stay its own, or the child would hold its input open itself.
        ASSERT_TRUE(SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0));
        ASSERT_TRUE(SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0));
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = outWrite;
        UserBuffer<WCHAR> line = UserString(u"C:\\Tools\\k32child.exe echo");
        PROCESS_INFORMATION child = {};
        ASSERT_TRUE(CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup, &child))
            << GetLastError();
        CloseHandle(child.hThread);
        CloseHandle(inRead);
        CloseHandle(outWrite);
        ASSERT_TRUE(Send(inWrite, "ping"));
        CloseHandle(inWrite);
        EXPECT_EQ(ReceiveAll(outRead), "pingping");
        EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
        EXPECT_EQ(code, 4u);
        CloseHandle(child.hProcess);
        CloseHandle(outRead);
    });
}

TEST_F(PipeTest, AReaderWaitingOnAPipeWhoseOnlyWriterIsAChildEndsWhenTheChildDoes) {
    RunAsUser([] {
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
        ASSERT_TRUE(SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0));
        HANDLE go = CreateEventW(NULL, TRUE, FALSE, u"K32PipeChildGo");
        ASSERT_NE(go, nullptr);
        UserBuffer<WCHAR> line = UserString(u"C:\\Tools\\k32child.exe wait K32PipeChildGo");
        PROCESS_INFORMATION child = {};
        ASSERT_TRUE(CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, NULL, &child)) << GetLastError();
        CloseHandle(child.hThread);
        CloseHandle(write);
        std::atomic<bool> returned{false};
        PROGRAM_THREAD reader = StartThread([&] {
            DWORD error = ERROR_SUCCESS;
            std::string nothing;
            Receive(read, 100, &nothing, &error);
            returned = true;
            return error;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned);  // the child holds the write end
        SetEvent(go);
        EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(Finish(reader), (DWORD)ERROR_BROKEN_PIPE);
        CloseHandle(child.hProcess);
        CloseHandle(go);
        CloseHandle(read);
    });
}

TEST_F(PipeTest, StandardHandlesAreWhatTheProcessSetAndOnlyTheThreeExist) {
    RunAsUser([] {
        EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), nullptr);  // no creator handed any
        HANDLE read, write;
        ASSERT_TRUE(CreatePipe(&read, &write, NULL, 0));
        EXPECT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, write));
        EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), write);
        EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), nullptr);
        EXPECT_EQ(GetStdHandle((DWORD)-13), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetStdHandle(0, write));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        // Protection from close is not served; a handle that is none is refused.
        EXPECT_FALSE(SetHandleInformation(read, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        EXPECT_FALSE(SetHandleInformation((HANDLE)(ULONG_PTR)0x7FF0, HANDLE_FLAG_INHERIT, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        CloseHandle(read);
        CloseHandle(write);
    });
}

}  // namespace
