// Oplocks on M: as programs meet them while another process serves the drive: a holder
// program asks for a batch or read-handle oplock with an overlapped DeviceIoControl, and a
// second program's open that breaks it waits until the holder acknowledges the break or
// closes its handle, before the serving process hears of it; a directory's read-handle
// oplock breaks when a name is made in it; requests the drive refuses at once.
#include "memdrive_test.h"
#include "program_io.h"

#include <user_buffer.h>
#include <winioctl.h>

#include <atomic>
#include <latch>
#include <thread>

namespace {

constexpr ULONG R = OPLOCK_LEVEL_CACHE_READ;
constexpr ULONG H = OPLOCK_LEVEL_CACHE_HANDLE;
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class MemDriveOplockTest : public MemDriveTest {
protected:
    // The machine's clock at the host's pace: a break waits 35 s for its acknowledgement, and
    // the tests must see the wait end by what the holder does, never by that time-out.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {}; }
};

// One oplock code a program sends on its handle, overlapped, from buffers of its own.
struct PROGRAM_OPLOCK {
    UserBuffer<REQUEST_OPLOCK_INPUT_BUFFER> In;
    UserBuffer<REQUEST_OPLOCK_OUTPUT_BUFFER> Out;
    UserBuffer<OVERLAPPED> Overlapped;
    HANDLE File;
    BOOL Returned;
    DWORD Error;

    // FSCTL_REQUEST_OPLOCK asks with its records; a legacy code sends none.
    PROGRAM_OPLOCK(HANDLE OnFile, DWORD Code, ULONG Flags = 0, ULONG Level = 0,
                   DWORD InputLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
                   DWORD OutputLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER))
        : File(OnFile) {
        *In = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), Level, Flags};
        Overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        BOOL caching = Code == FSCTL_REQUEST_OPLOCK;
        Returned = DeviceIoControl(File, Code, caching ? In.get() : NULL, caching ? InputLength : 0,
                                   caching ? Out.get() : NULL, caching ? OutputLength : 0, NULL, Overlapped);
        Error = Returned ? 0 : GetLastError();
    }
    ~PROGRAM_OPLOCK() { CloseHandle(Overlapped->hEvent); }
    BOOL Held() const { return !Returned && Error == ERROR_IO_PENDING; }
    // Waits for the completion; its bytes (a legacy break's level), or ~0 on failure.
    DWORD Wait() {
        DWORD bytes;
        return GetOverlappedResult(File, Overlapped, &bytes, TRUE) ? bytes : ~0u;
    }
};

HANDLE OpenOverlapped(const std::u16string& Path, DWORD Share, DWORD Flags = 0) {
    return CreateFileW(Path.c_str(), GENERIC_READ, Share, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | Flags, NULL);
}

enum HOLDER_END { Acknowledges, Closes };

}  // namespace

// The second program's open waits out the break; once the holder acknowledged, it opens
// (or meets the sharing violation the holder's handle still makes), and the serving process
// hears of it only then.
TEST_F(MemDriveOplockTest, ABreakingOpenWaitsUntilTheHolderAcknowledgesOrCloses) {
    const struct {
        const char* Name;
        BOOL Batch;  // else FSCTL_REQUEST_OPLOCK for read-handle caching
        DWORD HolderShare;
        DWORD Access, Share;  // of the second program's open
        HOLDER_END End;
        DWORD Error;  // of that open
    } rows[] = {
        {"a reader breaks a batch oplock, acknowledged", TRUE, ShareAll, GENERIC_READ, ShareAll, Acknowledges, 0},
        {"a reader breaks a batch oplock, closed", TRUE, ShareAll, GENERIC_READ, ShareAll, Closes, 0},
        {"a writer's violation, acknowledged", FALSE, FILE_SHARE_READ, GENERIC_WRITE, ShareAll, Acknowledges,
         ERROR_SHARING_VIOLATION},
        {"a writer's violation, closed", FALSE, FILE_SHARE_READ, GENERIC_WRITE, ShareAll, Closes, 0},
    };
    RunProgram([] { ASSERT_TRUE(ProgramMakeFile(u"M:\\held.txt", "data")) << GetLastError(); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::latch granted(1), broken(1), answer(1);
        std::atomic<bool> opened{false};
        DWORD told = 0, error = ~0u;
        std::thread holder([&] {
            RunProgram([&] {
                HANDLE file = OpenOverlapped(u"M:\\held.txt", row.HolderShare);
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                PROGRAM_OPLOCK request = row.Batch ? PROGRAM_OPLOCK(file, FSCTL_REQUEST_BATCH_OPLOCK)
                                                   : PROGRAM_OPLOCK(file, FSCTL_REQUEST_OPLOCK,
                                                                    REQUEST_OPLOCK_INPUT_FLAG_REQUEST, R | H);
                EXPECT_TRUE(request.Held()) << request.Error;
                granted.count_down();
                told = request.Wait();
                if (!row.Batch) told = request.Out->NewOplockLevel;
                broken.count_down();
                answer.wait();
                if (row.End == Closes) {
                    EXPECT_TRUE(CloseHandle(file));
                    return;
                }
                // The acknowledgement keeps what the break left, held until the handle goes.
                PROGRAM_OPLOCK ack = row.Batch ? PROGRAM_OPLOCK(file, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE)
                                               : PROGRAM_OPLOCK(file, FSCTL_REQUEST_OPLOCK,
                                                                REQUEST_OPLOCK_INPUT_FLAG_ACK, told);
                EXPECT_TRUE(ack.Held()) << ack.Error;
                while (!opened) Sleep(1);
                EXPECT_TRUE(CloseHandle(file));
                // A legacy break tells its level in the bytes, a cache-level one in its record.
                EXPECT_EQ(ack.Wait(), row.Batch ? (DWORD)FILE_OPLOCK_BROKEN_TO_NONE : sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER));
            }, u"holder.exe");
        });
        granted.wait();
        // The holder's open need not reach the drive (an earlier handle's close may still hold
        // the file's record open), so only what comes after it counts.
        size_t held = CountOf("OnOpenFile", u"\\held.txt");
        std::thread opener([&] {
            RunProgram([&] {
                HANDLE file = ProgramOpen(u"M:\\held.txt", row.Access, row.Share, OPEN_EXISTING);
                error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
                opened = true;
                if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            }, u"opener.exe");
        });
        broken.wait();
        EXPECT_FALSE(opened) << "the open waits for the holder";
        EXPECT_EQ(CountOf("OnOpenFile", u"\\held.txt"), held) << "only the holder's open reached the drive";
        EXPECT_EQ(told, row.Batch ? (DWORD)FILE_OPLOCK_BROKEN_TO_LEVEL_2 : R);
        answer.count_down();
        opener.join();
        holder.join();
        EXPECT_EQ(error, row.Error);
    }
}

// A name made in a directory breaks the directory's read-handle oplock to none; the creation
// reaches the drive once the holder acknowledged.
TEST_F(MemDriveOplockTest, ANewNameWaitsForTheDirectorysHolder) {
    RunProgram([] { ASSERT_TRUE(CreateDirectoryW(u"M:\\dir", NULL)) << GetLastError(); });
    std::latch granted(1), broken(1), answer(1);
    std::atomic<bool> created{false};
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE directory = OpenOverlapped(u"M:\\dir", ShareAll, FILE_FLAG_BACKUP_SEMANTICS);
            ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_OPLOCK request(directory, FSCTL_REQUEST_OPLOCK, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, R | H);
            EXPECT_TRUE(request.Held()) << request.Error;
            granted.count_down();
            EXPECT_NE(request.Wait(), ~0u);
            EXPECT_EQ(request.Out->NewOplockLevel, 0u);
            broken.count_down();
            answer.wait();
            PROGRAM_OPLOCK ack(directory, FSCTL_REQUEST_OPLOCK, REQUEST_OPLOCK_INPUT_FLAG_ACK, 0);
            EXPECT_TRUE(ack.Returned) << ack.Error;
            while (!created) Sleep(1);
            CloseHandle(directory);
        }, u"holder.exe");
    });
    granted.wait();
    std::thread creator([&] {
        RunProgram([&] {
            EXPECT_TRUE(ProgramMakeFile(u"M:\\dir\\new.txt", "")) << GetLastError();
            created = true;
        }, u"creator.exe");
    });
    broken.wait();
    EXPECT_FALSE(created) << "the creation waits for the holder";
    EXPECT_EQ(CountOf("OnCreateFile", u"\\dir\\new.txt"), 0u);
    answer.count_down();
    creator.join();
    holder.join();
    EXPECT_EQ(CountOf("OnCreateFile", u"\\dir\\new.txt"), 1u);
}

// Requests the drive answers at once: buffers too small for FSCTL_REQUEST_OPLOCK's records,
// an exclusive oplock beside another handle, and handle caching of a name delete pending.
TEST_F(MemDriveOplockTest, RequestsRefusedAtOnce) {
    const struct {
        const char* Name;
        DWORD Code;
        ULONG Level;
        DWORD InputLength, OutputLength;
        BOOL OtherHandle, DeletePending;
        DWORD Error;
    } rows[] = {
        {"input too small", FSCTL_REQUEST_OPLOCK, R | H, sizeof(REQUEST_OPLOCK_INPUT_BUFFER) - 1,
         sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER), FALSE, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {"output too small", FSCTL_REQUEST_OPLOCK, R | H, sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
         sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) - 1, FALSE, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {"batch beside another handle", FSCTL_REQUEST_BATCH_OPLOCK, 0, 0, 0, TRUE, FALSE, ERROR_OPLOCK_NOT_GRANTED},
        {"read-handle of a name delete pending", FSCTL_REQUEST_OPLOCK, R | H, sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
         sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER), FALSE, TRUE, ERROR_ACCESS_DENIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        RunProgram([&] {
            ASSERT_TRUE(ProgramMakeFile(u"M:\\refused.txt", "")) << GetLastError();
            HANDLE file = OpenOverlapped(u"M:\\refused.txt", ShareAll);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            HANDLE other = INVALID_HANDLE_VALUE;
            if (row.OtherHandle || row.DeletePending) {
                other = ProgramOpen(u"M:\\refused.txt", DELETE, ShareAll, OPEN_EXISTING,
                                    row.DeletePending ? FILE_FLAG_DELETE_ON_CLOSE : 0);
                ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            }
            if (row.DeletePending) CloseHandle(other);
            PROGRAM_OPLOCK request(file, row.Code, REQUEST_OPLOCK_INPUT_FLAG_REQUEST, row.Level, row.InputLength,
                                   row.OutputLength);
            EXPECT_FALSE(request.Returned);
            EXPECT_EQ(request.Error, row.Error);
            if (row.OtherHandle) CloseHandle(other);
            CloseHandle(file);
            if (!row.DeletePending) {
                EXPECT_TRUE(DeleteFileW(u"M:\\refused.txt")) << GetLastError();
            }
        });
    }
}
