// Control codes the driver does not know, sent by a program's DeviceIoControl on a file of
// M: or on the volume, answered by the drive's control event in the serving process: each
// transfer method's buffers, an output too short for the answer, the event's refusal, the
// codes the mount does not let pass, the handle's access against the code's access bits,
// a pending code that ends by the program's cancel, by its thread's end or by the request
// time-out, and the private code that sets the pieces of the drive's reads.
#include "memdrive_test.h"
#include "program_io.h"

#include <user_buffer.h>
#include <winioctl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const std::u16string VolumePath = u"\\\\.\\M:";
// FSCTL_GET_NTFS_VOLUME_DATA: a system code, function number 0x19.
constexpr DWORD NtfsVolumeData = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x19, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What one DeviceIoControl gave the program.
struct CONTROL_ANSWER {
    BOOL Returned;
    DWORD Error;  // NO_ERROR when it succeeded
    DWORD Bytes;
    std::string Output;
};

// From the program's own memory: Input as input, an output of OutputLength bytes that
// starts as Output's bytes (zeros past them).
CONTROL_ANSWER Control(HANDLE Handle, DWORD Code, const std::string& Input, DWORD OutputLength,
                       const std::string& Output = "") {
    UserBuffer<char> input(Input.size() + 1);
    UserBuffer<char> output(OutputLength + 1);
    std::memcpy(input, Input.data(), Input.size());
    std::memset(output, 0, OutputLength + 1);
    std::memcpy(output, Output.data(), std::min<size_t>(Output.size(), OutputLength));
    UserBuffer<DWORD> bytes;
    *bytes = ~0u;
    CONTROL_ANSWER answer;
    answer.Returned = DeviceIoControl(Handle, Code, Input.empty() ? NULL : input.get(), (DWORD)Input.size(),
                                      OutputLength ? output.get() : NULL, OutputLength, bytes, NULL);
    answer.Error = answer.Returned ? NO_ERROR : GetLastError();
    answer.Bytes = *bytes;
    answer.Output.assign(output.get(), OutputLength);
    return answer;
}

class MemDriveControlTest : public MemDriveTest {
protected:
    // Long enough that no held code times out while a test cancels it: 36 s of the host.
    ULONG RequestTimeoutMs() const override { return 3600000; }
    // OnFsctl of \held waits until the next Release; OnFsctl of \refused fails with
    // ERROR_NOT_READY.
    MEMDRIVE_EVENT_HOOK Hook() override {
        return [this](const char* Event, const std::u16string& Path) {
            Record(Event, Path);
            if (strcmp(Event, "OnFsctl")) return;
            if (Path == u"\\refused") throw EVEXOError((LONG)ERROR_NOT_READY);
            if (Path != u"\\held") return;
            std::unique_lock<std::mutex> hold(lock_);
            held_++;
            int releases = releases_;
            changed_.notify_all();
            changed_.wait(hold, [&] { return releases_ != releases || closing_; });
        };
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            changed_.notify_all();
        }
        MemDriveTest::TearDown();
    }

    // Waits (host time, generously) until the drive has held Count codes of \held.
    bool WaitUntilHeld(int Count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return held_ >= Count; });
    }
    // The codes held so far are answered.
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        releases_++;
        changed_.notify_all();
    }
    bool RunProgramMakes(const std::u16string& Path) {
        bool made = false;
        RunProgram([&] { made = ProgramMakeFile(Path, "x"); });
        return made;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    int held_ = 0;
    int releases_ = 0;
    bool closing_ = false;
};

// The mount's own time-out: 30 s of the machine, 300 ms of the host.
class MemDriveControlTimeoutTest : public MemDriveControlTest {
protected:
    ULONG RequestTimeoutMs() const override { return MemDriveTest::RequestTimeoutMs(); }
};

}  // namespace

// Each transfer method on a file and on the volume: the drive's echo reaches the program's
// output with its length, through the system buffer, the locked output, or the program's
// own pointers; an in-direct output travels to the drive as more input.
TEST_F(MemDriveControlTest, EachTransferMethodCarriesTheBuffersBothWays) {
    const struct {
        const char* Name;
        DWORD Method;
        std::string Output;  // the output buffer's bytes before the call
        DWORD Bytes;
        std::string Answer;  // the output's first Bytes after it
    } rows[] = {
        {"buffered", METHOD_BUFFERED, "", 5, "hello"},
        {"out direct", METHOD_OUT_DIRECT, "", 5, "hello"},
        {"neither", METHOD_NEITHER, "", 5, "hello"},
        {"in direct: three bytes match", METHOD_IN_DIRECT, "helpme", 3, "hel"},
    };
    ASSERT_TRUE(RunProgramMakes(u"M:\\file"));
    RunProgram([&] {
        for (const std::u16string& path : {std::u16string(u"M:\\file"), VolumePath}) {
            HANDLE handle = ProgramOpen(path, GENERIC_READ, ShareAll, OPEN_EXISTING);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(row.Name) + " on " + MemDriveNarrow(path));
                CONTROL_ANSWER answer =
                    Control(handle, MEMDRIVE_FSCTL_ECHO(row.Method, FILE_READ_ACCESS), "hello", 16, row.Output);
                EXPECT_TRUE(answer.Returned) << answer.Error;
                EXPECT_EQ(answer.Bytes, row.Bytes);
                EXPECT_EQ(answer.Output.substr(0, row.Bytes), row.Answer);
            }
            CloseHandle(handle);
        }
    });
    EXPECT_EQ(CountOf("OnFsctl", u"\\file"), std::size(rows));
    EXPECT_EQ(CountOf("OnFsctl"), 2 * std::size(rows)) << "the volume's came without a file";
}

// What the program meets when the answer is not a plain success: an output too short takes
// what fits with ERROR_MORE_DATA, the drive's refusal is the program's error, a code the
// drive does not know answers ERROR_INVALID_FUNCTION, and a system code the mount does not
// let pass never reaches the drive.
TEST_F(MemDriveControlTest, TheAnswersThatAreNoPlainSuccess) {
    const struct {
        const char* Name;
        const char16_t* File;
        DWORD Code;
        DWORD OutputLength;
        DWORD Error;
        DWORD Bytes;  // ~0: left as it was
        std::string Output;
        size_t Heard;  // OnFsctl calls
    } rows[] = {
        {"an output too short", u"file", MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_READ_ACCESS), 3, ERROR_MORE_DATA, 3,
         std::string("hel", 3), 1},
        {"a neither output too short", u"file", MEMDRIVE_FSCTL_ECHO(METHOD_NEITHER, FILE_READ_ACCESS), 2,
         ERROR_MORE_DATA, 2, std::string("he", 2), 1},
        {"the drive refuses", u"refused", MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_READ_ACCESS), 16, ERROR_NOT_READY,
         ~0u, std::string(16, '\0'), 1},
        {"a code the drive does not know", u"file",
         CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0xA05, METHOD_BUFFERED, FILE_READ_ACCESS), 16, ERROR_INVALID_FUNCTION, ~0u,
         std::string(16, '\0'), 1},
        {"a system code", u"file", NtfsVolumeData, 16, ERROR_INVALID_FUNCTION, ~0u, std::string(16, '\0'),
         0},
        // Any access puts the echo among the driver's own private volume codes.
        {"a code of any access", u"file", MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_ANY_ACCESS), 16,
         ERROR_INVALID_FUNCTION, ~0u, std::string(16, '\0'), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::u16string path = MemDrivePath(row.File);
        ASSERT_TRUE(RunProgramMakes(path));
        ClearEvents();
        RunProgram([&] {
            HANDLE file = ProgramOpen(path, GENERIC_READ, ShareAll, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            CONTROL_ANSWER answer = Control(file, row.Code, "hello", row.OutputLength);
            EXPECT_FALSE(answer.Returned);
            EXPECT_EQ(answer.Error, row.Error);
            if (row.Bytes != ~0u) {
                EXPECT_EQ(answer.Bytes, row.Bytes);
            }
            EXPECT_EQ(answer.Output, row.Output);
            CloseHandle(file);
        });
        EXPECT_EQ(CountOf("OnFsctl"), row.Heard);
    }
}

// A code's access bits ask the handle for read or write data access; a handle without it is
// refused before the drive hears of the code.
TEST_F(MemDriveControlTest, TheCodesAccessBitsAreAskedOfTheHandle) {
    const struct {
        const char* Name;
        DWORD HandleAccess;
        DWORD CodeAccess;
        DWORD Error;
    } rows[] = {
        {"read code, read handle", GENERIC_READ, FILE_READ_ACCESS, NO_ERROR},
        {"write code, read handle", GENERIC_READ, FILE_WRITE_ACCESS, ERROR_ACCESS_DENIED},
        {"write code, write handle", GENERIC_WRITE, FILE_WRITE_ACCESS, NO_ERROR},
        {"read code, write handle", GENERIC_WRITE, FILE_READ_ACCESS, ERROR_ACCESS_DENIED},
        {"both, read handle", GENERIC_READ, FILE_READ_ACCESS | FILE_WRITE_ACCESS, ERROR_ACCESS_DENIED},
        {"both, both", GENERIC_READ | GENERIC_WRITE, FILE_READ_ACCESS | FILE_WRITE_ACCESS, NO_ERROR},
    };
    ASSERT_TRUE(RunProgramMakes(u"M:\\file"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ClearEvents();
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:\\file", row.HandleAccess, ShareAll, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            CONTROL_ANSWER answer = Control(file, MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, row.CodeAccess), "hi", 8);
            EXPECT_EQ(answer.Error, row.Error);
            CloseHandle(file);
        });
        EXPECT_EQ(CountOf("OnFsctl"), row.Error == NO_ERROR ? 1u : 0u);
    }
}

namespace {

// A program's thread that sends the echo on File and stays until Leave is set; the request
// and its buffers outlive it.
struct SENDING {
    HANDLE File;
    BOOL Overlapped;
    HANDLE Leave = CreateEventW(NULL, TRUE, FALSE, NULL);
    UserBuffer<char> Input{4};
    UserBuffer<char> Output{16};
    UserBuffer<OVERLAPPED> Request;
    UserBuffer<DWORD> Bytes;
    BOOL Returned = TRUE;
    DWORD Error = NO_ERROR;
    HANDLE Thread = NULL;

    SENDING(HANDLE OnFile, BOOL Overlapped) : File(OnFile), Overlapped(Overlapped) {
        std::memcpy(Input, "abc", 4);
        std::memset(Output, 0, 16);
        Request->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        Thread = CreateThread(NULL, 0, Main, this, 0, NULL);
    }
    ~SENDING() {
        SetEvent(Leave);
        WaitForSingleObject(Thread, INFINITE);
        CloseHandle(Thread);
        CloseHandle(Request->hEvent);
        CloseHandle(Leave);
    }
    static DWORD WINAPI Main(LPVOID Parameter) {
        SENDING* s = (SENDING*)Parameter;
        s->Returned = DeviceIoControl(s->File, MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_READ_ACCESS), s->Input, 4,
                                      s->Output, 16, s->Bytes, s->Overlapped ? s->Request.get() : NULL);
        s->Error = s->Returned ? NO_ERROR : GetLastError();
        WaitForSingleObject(s->Leave, INFINITE);
        return 0;
    }
};

}  // namespace

// A code the drive holds ends when the program cancels it, on its overlapped request or on
// the handle another thread waits on, or when the thread that sent it ends; the drive's
// late answer then changes nothing, and the drive goes on serving.
TEST_F(MemDriveControlTest, APendingCodeEndsByTheProgramsCancelOrItsThreadsEnd) {
    enum ENDING { CancelOverlapped, CancelSynchronous, ThreadEnds };
    const struct {
        const char* Name;
        ENDING Ending;
    } rows[] = {
        {"CancelIoEx of the overlapped request", CancelOverlapped},
        {"CancelIoEx of a synchronous handle's request", CancelSynchronous},
        {"the sending thread ends", ThreadEnds},
    };
    ASSERT_TRUE(RunProgramMakes(u"M:\\held"));
    int held = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        RunProgram([&] {
            BOOL overlapped = row.Ending != CancelSynchronous;
            HANDLE file = ProgramOpen(u"M:\\held", GENERIC_READ, ShareAll, OPEN_EXISTING,
                                      overlapped ? FILE_FLAG_OVERLAPPED : 0);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            {
                SENDING sending(file, overlapped);
                ASSERT_NE(sending.Thread, (HANDLE)NULL);
                ASSERT_TRUE(WaitUntilHeld(++held)) << row.Name;
                if (row.Ending == CancelOverlapped) {
                    EXPECT_TRUE(CancelIoEx(file, sending.Request)) << GetLastError();
                }
                if (row.Ending == CancelSynchronous) {
                    EXPECT_TRUE(CancelIoEx(file, NULL)) << GetLastError();
                }
                if (row.Ending == ThreadEnds) SetEvent(sending.Leave);
                if (overlapped) {
                    ASSERT_EQ(WaitForSingleObject(sending.Request->hEvent, 60000), (DWORD)WAIT_OBJECT_0);
                    EXPECT_EQ((NTSTATUS)sending.Request->Internal, STATUS_CANCELLED);
                    EXPECT_EQ(sending.Request->InternalHigh, 0u);
                    EXPECT_FALSE(sending.Returned);
                    EXPECT_EQ(sending.Error, (DWORD)ERROR_IO_PENDING);
                } else {
                    SetEvent(sending.Leave);
                    ASSERT_EQ(WaitForSingleObject(sending.Thread, 60000), (DWORD)WAIT_OBJECT_0);
                    EXPECT_FALSE(sending.Returned);
                    EXPECT_EQ(sending.Error, (DWORD)ERROR_OPERATION_ABORTED);
                }
                Release();
                EXPECT_EQ(std::string(sending.Output.get(), 16), std::string(16, '\0')) << "nothing was copied";
            }
            CloseHandle(file);
        });
    }
    RunProgram([&] {
        HANDLE file = ProgramOpen(u"M:\\file", GENERIC_READ, ShareAll, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CONTROL_ANSWER answer = Control(file, MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_READ_ACCESS), "ok", 2);
        EXPECT_TRUE(answer.Returned) << answer.Error;
        EXPECT_EQ(answer.Output, "ok");
        CloseHandle(file);
    });
}

// A code the drive holds past the request time-out fails with the channel's retry status;
// the drive's late answer changes nothing.
TEST_F(MemDriveControlTimeoutTest, ACodeHeldPastTheTimeOutFails) {
    ASSERT_TRUE(RunProgramMakes(u"M:\\held"));
    RunProgram([&] {
        HANDLE file = ProgramOpen(u"M:\\held", GENERIC_READ, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CONTROL_ANSWER answer = Control(file, MEMDRIVE_FSCTL_ECHO(METHOD_BUFFERED, FILE_READ_ACCESS), "late", 8);
        EXPECT_FALSE(answer.Returned);
        EXPECT_EQ(answer.Error, (DWORD)ERROR_RETRY);
        EXPECT_EQ(answer.Output, std::string(8, '\0'));
        CloseHandle(file);
    });
    EXPECT_TRUE(WaitUntilHeld(1));
}

// The first private code sets the size of the pieces in which the drive's reads reach it: a
// program's volume handle sends it, and a read of 1 MiB then comes in 64 KiB pieces, or whole
// again once the size is 0. Its input is exactly four bytes.
TEST_F(MemDriveControlTest, TheReadChunkCodeSetsThePiecesOfTheDrivesReads) {
    constexpr DWORD Chunk = 65536;
    constexpr DWORD ReadChunkCode = 0x92384;  // FSCTL_VEXO_USER_FSCTL_A
    const struct {
        ULONG Size;
        size_t Reads;
    } rows[] = {{Chunk, 16}, {0, 1}};
    RunProgram([&] { ASSERT_TRUE(ProgramMakeFile(u"M:\\big", ProgramPattern(16 * Chunk, 3))); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Size);
        RunProgram([&] {
            HANDLE volume = ProgramOpen(VolumePath, GENERIC_READ, ShareAll, OPEN_EXISTING);
            ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
            std::string size((const char*)&row.Size, sizeof(row.Size));
            EXPECT_EQ(Control(volume, ReadChunkCode, size + size, 0).Error, (DWORD)ERROR_INVALID_PARAMETER);
            CONTROL_ANSWER set = Control(volume, ReadChunkCode, size, 0);
            EXPECT_TRUE(set.Returned) << set.Error;
            CloseHandle(volume);
        });
        ClearEvents();
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:\\big", GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            UserBuffer<char> buffer(16 * Chunk);
            UserBuffer<DWORD> read;
            ASSERT_TRUE(ReadFile(file, buffer, 16 * Chunk, read, NULL)) << GetLastError();
            EXPECT_EQ(*read, 16 * Chunk);
            EXPECT_TRUE(std::string(buffer.get(), *read) == ProgramPattern(16 * Chunk, 3));
            CloseHandle(file);
        });
        EXPECT_EQ(CountOf("OnReadFile", u"\\big"), row.Reads);
        EXPECT_EQ(CountOf("OnFsctl"), 0u) << "the code is the function layer's own";
    }
}
