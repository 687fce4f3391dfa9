// Programs' reads, writes, queries and byte-range locks on M: answered by the driver's fast
// I/O, without a request reaching the driver's dispatch, where the driver holds what they
// ask; and the request path where it must be taken: blocks the block cache lacks, a
// byte-range lock in the way, every write on a volume that bypasses the Windows cache and,
// on one that uses it, a write that moves the end of file or starts past the valid data, a
// lock that must wait, and locks while another program's shared oplock stands. A flush of a
// file's cache that its file system did not start holds the file through the driver's
// callbacks; the redirector's named files reach the file system's table.
#include "memdrive_test.h"
#include "program_io.h"

#include <memtreep.h>
#include <user_buffer.h>
#include <winioctl.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace {

// The driver's requests of each major function while a test runs, counted in front of its
// dispatch.
std::atomic<int> Requests[IRP_MJ_MAXIMUM_FUNCTION + 1];
PDRIVER_DISPATCH Dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

// A volume device's extension starts with its volume record's node type; the driver's filter
// devices (which pass a request on to the volume) have another.
constexpr USHORT VolumeNodeType = 0x0501;
constexpr USHORT RedirectorNodeType = 0x9007;

template <UCHAR Major>
NTSTATUS CountingDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    BOOLEAN volume = Device->DeviceExtension != NULL && *(const USHORT*)Device->DeviceExtension == VolumeNodeType;
    if (volume && !(Irp->Flags & IRP_PAGING_IO)) Requests[Major]++;
    return Dispatch[Major](Device, Irp);
}

const std::u16string Path = u"M:\\fast.bin";
const size_t FileSize = 20000;

class MemDriveFastIoTest : public MemDriveTest {
protected:
    void SetUp() override {
        MemDriveTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\FileSystem\\torv6");
            PVOID object = NULL;
            ASSERT_EQ(ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, NULL, 0, IoDriverObjectType, KernelMode,
                                              NULL, &object),
                      STATUS_SUCCESS);
            driver_ = (PDRIVER_OBJECT)object;
        });
        Hook<IRP_MJ_READ>();
        Hook<IRP_MJ_WRITE>();
        Hook<IRP_MJ_QUERY_INFORMATION>();
        Hook<IRP_MJ_LOCK_CONTROL>();
    }

    void TearDown() override {
        if (driver_ != nullptr) {
            for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_LOCK_CONTROL})
                driver_->MajorFunction[major] = Dispatch[major];
            RunAsSystemThread([&] { ObDereferenceObject(driver_); });
        }
        MemDriveTest::TearDown();
    }

    template <UCHAR Major>
    void Hook() {
        Dispatch[Major] = driver_->MajorFunction[Major];
        Requests[Major] = 0;
        driver_->MajorFunction[Major] = CountingDispatch<Major>;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

std::string ErrorText() { return "(error " + std::to_string(GetLastError()) + ")"; }

// One read of a program at an offset; the bytes read, or "(error N)".
std::string ReadAt(HANDLE File, ULONGLONG Offset, DWORD Length) {
    UserBuffer<char> bytes(Length);
    UserBuffer<OVERLAPPED> at;
    UserBuffer<DWORD> done;
    *at = {};
    at->Offset = (DWORD)Offset;
    at->OffsetHigh = (DWORD)(Offset >> 32);
    if (!ReadFile(File, bytes, Length, done, at)) return ErrorText();
    return std::string(bytes.get(), *done);
}

// One write of a program at an offset; "" when every byte went, else "(error N)".
std::string WriteAt(HANDLE File, ULONGLONG Offset, const std::string& Data) {
    UserBuffer<char> bytes(Data.size());
    memcpy(bytes.get(), Data.data(), Data.size());
    UserBuffer<OVERLAPPED> at;
    UserBuffer<DWORD> done;
    *at = {};
    at->Offset = (DWORD)Offset;
    at->OffsetHigh = (DWORD)(Offset >> 32);
    if (!WriteFile(File, bytes, (DWORD)Data.size(), done, at)) return ErrorText();
    return *done == Data.size() ? "" : "(short)";
}

// A file of FileSize bytes of the pattern, written buffered so its blocks stay cached.
std::string MakeFile() {
    std::string data = ProgramPattern(FileSize, 5);
    EXPECT_TRUE(ProgramMakeFile(Path, data)) << GetLastError();
    return data;
}

// Sector-aligned data written unbuffered, so none of it is in the block cache.
std::string MakeColdFile(const std::u16string& Name) {
    std::string data = ProgramPattern(8192, 7);
    HANDLE file = ProgramOpen(Name, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(ProgramWrite(file, data)) << GetLastError();
    EXPECT_TRUE(CloseHandle(file));
    return data;
}

BOOL LockRange(HANDLE File, ULONG Offset, DWORD Length) {
    UserBuffer<OVERLAPPED> at;
    *at = {};
    at->Offset = Offset;
    return LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Length, 0, at);
}

// A cached range is read without a request, before and beside another handle's lock; a
// range past the block cache, or one the lock covers, takes the request path, and the lock
// then refuses it. A read from the end of file answers its end without a request. Writes
// always take the request path on this volume.
TEST_F(MemDriveFastIoTest, CachedReadsTakeNoRequestOthersDo) {
    RunProgram([&] {
        std::string data = MakeFile();
        std::string cold = MakeColdFile(u"M:\\cold.bin");
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING);
        HANDLE locker = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING);
        HANDLE coldFile = ProgramOpen(u"M:\\cold.bin", GENERIC_READ, share, OPEN_EXISTING);
        for (HANDLE handle : {file, locker, coldFile}) ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(ReadAt(file, 0, FileSize), data) << "fills the block cache";

        const struct {
            const char* Case;
            BOOL Locked;  // another handle holds 8192-12287 from this case on
            BOOL Cold;
            ULONG Offset;
            DWORD Length;
            std::string Expected;
            int Requests;
        } cases[] = {
            {"a cached range", FALSE, FALSE, 100, 5000, data.substr(100, 5000), 0},
            {"a range cut at the end of file", FALSE, FALSE, 19000, 4000, data.substr(19000), 0},
            {"a read from the end of file", FALSE, FALSE, (ULONG)FileSize, 10, "(error 38)", 0},
            {"a range past the block cache", FALSE, TRUE, 512, 1000, cold.substr(512, 1000), 1},
            {"the same range, cached now", FALSE, TRUE, 512, 1000, cold.substr(512, 1000), 0},
            {"a cached range beside a lock", TRUE, FALSE, 0, 8192, data.substr(0, 8192), 0},
            {"a range the lock covers", TRUE, FALSE, 8000, 500, "(error 33)", 1},
        };
        BOOL locked = FALSE;
        for (const auto& c : cases) {
            if (c.Locked && !locked) {
                locked = LockRange(locker, 8192, 4096);
                ASSERT_TRUE(locked) << GetLastError();
            }
            int before = Requests[IRP_MJ_READ];
            EXPECT_EQ(ReadAt(c.Cold ? coldFile : file, c.Offset, c.Length), c.Expected) << c.Case;
            EXPECT_EQ(Requests[IRP_MJ_READ] - before, c.Requests) << c.Case;
        }

        int writes = Requests[IRP_MJ_WRITE];
        UserBuffer<OVERLAPPED> at;
        UserBuffer<DWORD> done;
        *at = {};
        at->Offset = 10;
        EXPECT_TRUE(WriteFile(file, "abc", 3, done, at)) << GetLastError();
        EXPECT_EQ(Requests[IRP_MJ_WRITE] - writes, 1);
        EXPECT_EQ(ReadAt(file, 8, 7), data.substr(8, 2) + "abc" + data.substr(13, 2));
        for (HANDLE handle : {file, locker, coldFile}) EXPECT_TRUE(CloseHandle(handle));
    });
}

// The size, times and attributes of a file and a directory come from their records without
// a request, and say what the request path says; the root's times are 0 in the basic query.
TEST_F(MemDriveFastIoTest, QueriesOfFilesAndDirectoriesTakeNoRequest) {
    RunProgram([&] {
        MakeFile();
        ASSERT_TRUE(CreateDirectoryW((LPCWSTR)u"M:\\dir", NULL)) << GetLastError();
        const struct {
            const char* Case;
            std::u16string Path;
            DWORD Flags;
            LONGLONG Size;
            DWORD Attribute;
        } cases[] = {
            {"a file", Path, 0, (LONGLONG)FileSize, 0},
            {"a directory", u"M:\\dir", FILE_FLAG_BACKUP_SEMANTICS, 0, FILE_ATTRIBUTE_DIRECTORY},
            {"the root", u"M:\\", FILE_FLAG_BACKUP_SEMANTICS, 0, FILE_ATTRIBUTE_DIRECTORY},
        };
        for (const auto& c : cases) {
            HANDLE handle = ProgramOpen(c.Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, c.Flags);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.Case << GetLastError();
            UserBuffer<BY_HANDLE_FILE_INFORMATION> slow;
            ASSERT_TRUE(GetFileInformationByHandle(handle, slow)) << c.Case << GetLastError();
            int before = Requests[IRP_MJ_QUERY_INFORMATION];
            UserBuffer<FILE_BASIC_INFO> basic;
            UserBuffer<FILE_STANDARD_INFO> standard;
            ASSERT_TRUE(GetFileInformationByHandleEx(handle, FileBasicInfo, basic, sizeof(FILE_BASIC_INFO)))
                << c.Case << GetLastError();
            ASSERT_TRUE(GetFileInformationByHandleEx(handle, FileStandardInfo, standard, sizeof(FILE_STANDARD_INFO)))
                << c.Case << GetLastError();
            EXPECT_EQ(Requests[IRP_MJ_QUERY_INFORMATION] - before, 0) << c.Case;

            EXPECT_EQ(standard->EndOfFile.QuadPart, c.Size) << c.Case;
            EXPECT_EQ(standard->Directory, c.Attribute != 0) << c.Case;
            EXPECT_EQ(basic->FileAttributes, slow->dwFileAttributes) << c.Case;
            EXPECT_EQ(basic->FileAttributes & FILE_ATTRIBUTE_DIRECTORY, c.Attribute) << c.Case;
            BOOL root = c.Path == u"M:\\";
            LONGLONG written = ((LONGLONG)slow->ftLastWriteTime.dwHighDateTime << 32) | slow->ftLastWriteTime.dwLowDateTime;
            EXPECT_EQ(basic->LastWriteTime.QuadPart, root ? 0 : written) << c.Case;
            EXPECT_TRUE(CloseHandle(handle));
        }
    });
}

// One program reads the whole file over and over through the fast path while another cuts
// it and writes its tail back: every read answers a prefix of the file's data, never a byte
// of a cut tail nor of a block being refilled.
TEST_F(MemDriveFastIoTest, FastReadsRacingSizeChangesAnswerOnlyTheFilesData) {
    std::string data;
    RunProgram([&] { data = MakeFile(); });
    std::atomic<BOOL> done{FALSE};
    std::atomic<int> cuts{0};
    std::thread cutter([&] {
        RunProgram([&] {
            HANDLE file = ProgramOpen(Path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            UserBuffer<char> tail(FileSize / 2);
            memcpy(tail.get(), data.data() + FileSize / 2, FileSize / 2);
            for (int i = 0; i < 50; i++) {
                EXPECT_NE(SetFilePointer(file, (LONG)(FileSize / 2), NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
                EXPECT_TRUE(SetEndOfFile(file)) << GetLastError();
                UserBuffer<DWORD> written;
                EXPECT_TRUE(WriteFile(file, tail, FileSize / 2, written, NULL)) << GetLastError();
                cuts++;
            }
            EXPECT_TRUE(CloseHandle(file));
        }, u"cutter.exe");
        done = TRUE;
    });
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        int reads = 0;
        while (!done || reads == 0) {
            std::string seen = ReadAt(file, 0, FileSize);
            ASSERT_GE(seen.size(), FileSize / 2) << seen;
            ASSERT_EQ(seen, data.substr(0, seen.size())) << "read " << reads;
            reads++;
        }
        EXPECT_TRUE(CloseHandle(file));
    }, u"reader.exe");
    cutter.join();
    EXPECT_EQ(cuts, 50);
    RunProgram([&] { EXPECT_EQ(ProgramReadFile(Path), data); });
}


constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How many requests of the major function reached the driver while Body ran.
template <typename BODY>
int RequestsDuring(UCHAR Major, BODY Body) {
    int before = Requests[Major];
    Body();
    return Requests[Major] - before;
}

// A volume that uses the Windows cache: a handle's transfers go through fast I/O once its
// first request has started the cache on it.
class MemDriveCachedFastIoTest : public MemDriveFastIoTest {
protected:
    MEMDRIVE_CACHING Caching() const override { return MemDriveUsesWindowsCache; }

    void TearDown() override {
        if (keeper_.joinable()) {
            release_.count_down();
            keeper_.join();
        }
        MemDriveFastIoTest::TearDown();
    }

    // The file made by a keeper program that holds a handle of it open until the test ends:
    // a last handle's close would hand the file to the volume's flush worker, whose purge
    // takes every handle's cache away (the next transfer then starts it again with a
    // request) while the test counts requests.
    std::string KeepFile() {
        std::string data = ProgramPattern(FileSize, 5);
        std::latch made(1);
        keeper_ = std::thread([&, data] {
            RunProgram([&] {
                HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, CREATE_ALWAYS);
                EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                EXPECT_TRUE(ProgramWrite(file, data)) << GetLastError();
                made.count_down();
                release_.wait();
                CloseHandle(file);
            }, u"keeper.exe");
        });
        made.wait();
        return data;
    }

    std::thread keeper_;
    std::latch release_{1};

    std::string OnDrive(const std::u16string& Name) {
        std::string data;
        EXPECT_TRUE(InDrive(Name, [&](const MEMDRIVE_NODE& Node, const std::u16string&) {
            data.assign(Node.Data.begin(), Node.Data.end());
        }));
        return data;
    }
};

// 0 when the lock or unlock went, else the error.
DWORD LockAt(HANDLE File, DWORD Flags, ULONGLONG Offset, DWORD Length) {
    UserBuffer<OVERLAPPED> at;
    *at = {};
    at->Offset = (DWORD)Offset;
    at->OffsetHigh = (DWORD)(Offset >> 32);
    return LockFileEx(File, Flags, 0, Length, 0, at) ? 0 : GetLastError();
}

DWORD UnlockAt(HANDLE File, ULONGLONG Offset, DWORD Length) {
    UserBuffer<OVERLAPPED> at;
    *at = {};
    at->Offset = (DWORD)Offset;
    at->OffsetHigh = (DWORD)(Offset >> 32);
    return UnlockFileEx(File, 0, Length, 0, at) ? 0 : GetLastError();
}

constexpr ULONGLONG AllOnes = ~0ULL;

// After the first read every read and write inside the file is served from the cache without
// a request; a write that moves the end of file, and one that starts past the valid data
// (the file extended by SetEndOfFile), take the request path, and so do offsets no file can
// hold. The serving process gets every byte at the flush.
TEST_F(MemDriveCachedFastIoTest, CachedTransfersTakeNoRequestAfterTheFirst) {
    std::string data = KeepFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        int before = Requests[IRP_MJ_READ];
        ASSERT_EQ(ReadAt(file, 0, 100), data.substr(0, 100));
        EXPECT_EQ(Requests[IRP_MJ_READ] - before, 1) << "the first read starts the cache on the handle";

        const size_t extended = FileSize + 8192;
        const struct {
            const char* Case;
            BOOL Write;
            ULONGLONG Offset;
            std::string Data;  // a write's bytes; a read's expected answer
            DWORD Length;      // a read's
            int Requests;
        } cases[] = {
            {"a read inside the file", FALSE, 100, data.substr(100, 5000), 5000, 0},
            {"a read cut at the end of file", FALSE, 19000, data.substr(19000), 4000, 0},
            {"a read from the end of file", FALSE, FileSize, "(error 38)", 10, 0},
            {"a read at an offset of all ones", FALSE, AllOnes, "(error 38)", 10, 1},
            {"a read whose end passes the largest offset", FALSE, 0x7FFFFFFFFFFFFFF0ULL, "(error 38)", 0x20, 1},
            {"a write inside the file", TRUE, 10, "abc", 0, 0},
            {"the written bytes read back", FALSE, 8, data.substr(8, 2) + "abc" + data.substr(13, 2), 7, 0},
            {"a write that extends the file", TRUE, FileSize - 2, "wxyz", 0, 1},
            {"a write at the end of file", TRUE, AllOnes, "END", 0, 1},
        };
        for (const auto& c : cases) {
            UCHAR major = c.Write ? IRP_MJ_WRITE : IRP_MJ_READ;
            int sent = Requests[major];
            if (c.Write) EXPECT_EQ(WriteAt(file, c.Offset, c.Data), "") << c.Case;
            else EXPECT_EQ(ReadAt(file, c.Offset, c.Length), c.Data) << c.Case;
            EXPECT_EQ(Requests[major] - sent, c.Requests) << c.Case;
        }
        std::string expected = data.substr(0, 10) + "abc" + data.substr(13, FileSize - 15) + "wxyz" + "END";

        // Past the valid data: a write at its end moves it on, one beyond it must leave the
        // gap to the file system.
        size_t valid = expected.size();
        EXPECT_NE(SetFilePointer(file, (LONG)extended, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        ASSERT_TRUE(SetEndOfFile(file)) << GetLastError();
        int writes = Requests[IRP_MJ_WRITE];
        EXPECT_EQ(WriteAt(file, valid, "pq"), "");
        EXPECT_EQ(Requests[IRP_MJ_WRITE] - writes, 0) << "a write at the valid data's end";
        EXPECT_EQ(WriteAt(file, valid + 4000, "rs"), "");
        EXPECT_EQ(Requests[IRP_MJ_WRITE] - writes, 1) << "a write past the valid data";
        expected += "pq" + std::string(3998, '\0') + "rs";
        expected.resize(extended, '\0');
        EXPECT_EQ(ReadAt(file, 0, (DWORD)extended + 10), expected);

        ASSERT_TRUE(FlushFileBuffers(file)) << GetLastError();
        EXPECT_EQ(OnDrive(u"\\fast.bin"), expected);
        EXPECT_TRUE(CloseHandle(file));
    });
}

// Two programs' locks and unlocks through fast I/O: a conflict fails at once without a
// request, a lock that must wait takes the request path and is granted by the holder's fast
// unlock, reads outside the held range stay fast while reads inside it meet the lock through
// the request path, and an unlock of what the handle does not hold fails.
TEST_F(MemDriveCachedFastIoTest, LocksOfTwoProgramsTakeFastIoUntilOneMustWait) {
    std::string data;
    data = KeepFile();
    std::latch held(1), waiting(1), released(1);
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(RequestsDuring(IRP_MJ_LOCK_CONTROL, [&] {
                          EXPECT_EQ(LockAt(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 4096, 4096), 0u);
                      }),
                      0)
                << "the holder's lock";
            held.count_down();
            waiting.wait();
            EXPECT_EQ(RequestsDuring(IRP_MJ_LOCK_CONTROL, [&] { EXPECT_EQ(UnlockAt(file, 4096, 4096), 0u); }), 0)
                << "the holder's unlock";
            released.count_down();
            EXPECT_TRUE(CloseHandle(file));
        }, u"holder.exe");
    });
    held.wait();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(ReadAt(file, 0, 10), data.substr(0, 10)) << "starts the cache on the handle";
        const struct {
            const char* Case;
            DWORD Flags;  // a lock's; 0 for a read
            ULONGLONG Offset;
            DWORD Length;
            std::string Expected;  // a read's answer, or a lock's "(error N)" / ""
            UCHAR Major;
            int Requests;
        } cases[] = {
            {"a conflicting lock that fails at once", LOCKFILE_FAIL_IMMEDIATELY, 6000, 10, "(error 33)",
             IRP_MJ_LOCK_CONTROL, 0},
            {"a lock beside the held range", LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, "",
             IRP_MJ_LOCK_CONTROL, 0},
            {"a read beside the held range", 0, 12000, 100, data.substr(12000, 100), IRP_MJ_READ, 0},
            {"a read inside the held range", 0, 5000, 100, "(error 33)", IRP_MJ_READ, 1},
        };
        for (const auto& c : cases) {
            int sent = Requests[c.Major];
            if (c.Flags != 0) {
                DWORD error = LockAt(file, c.Flags, c.Offset, c.Length);
                EXPECT_EQ(error == 0 ? "" : "(error " + std::to_string(error) + ")", c.Expected) << c.Case;
            } else {
                EXPECT_EQ(ReadAt(file, c.Offset, c.Length), c.Expected) << c.Case;
            }
            EXPECT_EQ(Requests[c.Major] - sent, c.Requests) << c.Case;
        }
        int locks = Requests[IRP_MJ_LOCK_CONTROL];
        std::thread release([&] {
            // The waiting lock's request reaches the driver before the holder lets go.
            while (Requests[IRP_MJ_LOCK_CONTROL] == locks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waiting.count_down();
        });
        EXPECT_EQ(LockAt(file, LOCKFILE_EXCLUSIVE_LOCK, 4096, 4096), 0u) << "a lock that waits for the holder";
        release.join();
        released.wait();
        EXPECT_EQ(Requests[IRP_MJ_LOCK_CONTROL] - locks, 1) << "only the waiting lock was a request";

        locks = Requests[IRP_MJ_LOCK_CONTROL];
        EXPECT_EQ(UnlockAt(file, 4096, 100), (DWORD)ERROR_NOT_LOCKED) << "not the range it holds";
        EXPECT_EQ(UnlockAt(file, 4096, 4096), 0u);
        EXPECT_EQ(UnlockAt(file, 0, 100), 0u);
        EXPECT_EQ(UnlockAt(file, 0, 100), (DWORD)ERROR_NOT_LOCKED) << "unlocked already";
        EXPECT_EQ(Requests[IRP_MJ_LOCK_CONTROL] - locks, 0) << "the unlocks";
        EXPECT_EQ(ReadAt(file, 4096, 4096), data.substr(4096, 4096)) << "the range is free again";
        EXPECT_TRUE(CloseHandle(file));
    });
    holder.join();
}

// The driver's unlock-by-key, as a kernel caller reaches it through the driver's fast I/O
// table: only the locks of the handle, process and key go.
TEST_F(MemDriveCachedFastIoTest, UnlockByKeyTakesOnlyThatKeysLocks) {
    KeepFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        HANDLE other = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
        for (ULONG key : {7u, 8u}) {
            UserBuffer<IO_STATUS_BLOCK> ioStatus;
            UserBuffer<LARGE_INTEGER> offset, length;
            offset->QuadPart = key * 1000;
            length->QuadPart = 100;
            EXPECT_EQ(NtLockFile(file, NULL, NULL, NULL, ioStatus, offset, length, key, TRUE, TRUE), STATUS_SUCCESS);
        }
        PFILE_OBJECT fileObject;
        ASSERT_EQ(ObReferenceObjectByHandle(file, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                  STATUS_SUCCESS);
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
        PFAST_IO_DISPATCH table = device->DriverObject->FastIoDispatch;
        IO_STATUS_BLOCK ioStatus = {};
        EXPECT_TRUE(table->FastIoUnlockAllByKey(fileObject, PsGetCurrentProcess(), 7, &ioStatus, device));
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        ObDereferenceObject(fileObject);
        EXPECT_EQ(LockAt(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 7000, 100), 0u) << "key 7's range";
        EXPECT_EQ(LockAt(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 8000, 100),
                  (DWORD)ERROR_LOCK_VIOLATION)
            << "key 8's range";
        for (HANDLE handle : {file, other}) EXPECT_TRUE(CloseHandle(handle));
    });
}

// While another program holds a shared (read-handle) oplock the driver's fast locks refuse,
// and the lock's request breaks the read caching; once the holder is gone locks are fast again.
TEST_F(MemDriveCachedFastIoTest, LocksBesideASharedOplockTakeTheRequestPath) {
    KeepFile();
    std::latch granted(1), broken(1), closed(1);
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE file = CreateFileW((LPCWSTR)Path.c_str(), GENERIC_READ, ShareAll, NULL, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, NULL);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            UserBuffer<REQUEST_OPLOCK_INPUT_BUFFER> in;
            UserBuffer<REQUEST_OPLOCK_OUTPUT_BUFFER> out;
            UserBuffer<OVERLAPPED> overlapped;
            *in = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
                   OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE, REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
            overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
            EXPECT_FALSE(DeviceIoControl(file, FSCTL_REQUEST_OPLOCK, in, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), out,
                                         sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER), NULL, overlapped));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING) << "the oplock is held";
            granted.count_down();
            DWORD bytes;
            EXPECT_TRUE(GetOverlappedResult(file, overlapped, &bytes, TRUE)) << GetLastError();
            EXPECT_EQ(out->NewOplockLevel & OPLOCK_LEVEL_CACHE_READ, 0u) << "the lock breaks read caching";
            broken.count_down();
            CloseHandle(overlapped->hEvent);
            EXPECT_TRUE(CloseHandle(file));
            closed.count_down();
        }, u"holder.exe");
    });
    granted.wait();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(RequestsDuring(IRP_MJ_LOCK_CONTROL, [&] {
                      EXPECT_EQ(LockAt(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100), 0u);
                  }),
                  1)
            << "beside the oplock";
        broken.wait();
        closed.wait();
        EXPECT_EQ(RequestsDuring(IRP_MJ_LOCK_CONTROL, [&] {
                      EXPECT_EQ(LockAt(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 200, 100), 0u);
                      EXPECT_EQ(UnlockAt(file, 0, 100), 0u);
                  }),
                  0)
            << "with the holder gone";
        EXPECT_TRUE(CloseHandle(file));
    });
    holder.join();
}

// A flush of a program's dirty cached data that the file system did not start holds the
// file through the driver's callbacks: the cache's own top level, the main resource
// exclusive (so another program's cached write waits for the release) and the paging
// resource shared; the data reaches the serving process by the flush, before any lazy write.
TEST_F(MemDriveCachedFastIoTest, AFlushOfTheCacheHoldsTheFileThroughTheCallbacks) {
    std::string data;
    data = KeepFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(ReadAt(file, 0, 10), data.substr(0, 10));
        int writes = Requests[IRP_MJ_WRITE];
        ASSERT_EQ(WriteAt(file, 100, "dirty"), "");
        EXPECT_EQ(Requests[IRP_MJ_WRITE] - writes, 0) << "the write stays in the cache";

        PFILE_OBJECT fileObject;
        ASSERT_EQ(ObReferenceObjectByHandle(file, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                  STATUS_SUCCESS);
        std::atomic<BOOL> written{FALSE};
        std::latch opened(1), go(1);
        std::thread writer([&] {
            RunProgram([&] {
                HANDLE second = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
                EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
                opened.count_down();
                go.wait();
                EXPECT_EQ(WriteAt(second, 200, "later"), "");
                written = TRUE;
                EXPECT_TRUE(CloseHandle(second));
            }, u"writer.exe");
        });
        opened.wait();
        auto header = (PFSRTL_COMMON_FCB_HEADER)fileObject->FsContext;
        EXPECT_EQ(FsRtlAcquireFileForCcFlushEx(fileObject), STATUS_SUCCESS);
        EXPECT_EQ(IoGetTopLevelIrp(), (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
        EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(header->Resource));
        EXPECT_TRUE(ExIsResourceAcquiredSharedLite(header->PagingIoResource));
        go.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(written) << "a write while the flush holds the file";

        IO_STATUS_BLOCK ioStatus = {};
        CcFlushCache(fileObject->SectionObjectPointer, NULL, 0, &ioStatus);
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(OnDrive(u"\\fast.bin").substr(100, 5), "dirty");
        FsRtlReleaseFileForCcFlush(fileObject);
        EXPECT_EQ(IoGetTopLevelIrp(), (PIRP)NULL);
        EXPECT_FALSE(ExIsResourceAcquiredSharedLite(header->Resource));
        EXPECT_FALSE(ExIsResourceAcquiredSharedLite(header->PagingIoResource));
        writer.join();
        EXPECT_TRUE(written);
        ObDereferenceObject(fileObject);
        EXPECT_EQ(ReadAt(file, 200, 5), "later");
        EXPECT_TRUE(CloseHandle(file));
    });
}

// Programs read and rewrite a cached file through fast I/O while another cuts it and writes
// its tail back and a third locks and unlocks its head: every read answers a prefix of the
// file's data or meets the lock, never a byte of a cut tail; the file ends as it began.
TEST_F(MemDriveCachedFastIoTest, FastTransfersRacingCutsAndLocksAnswerOnlyTheFilesData) {
    std::string data;
    data = KeepFile();
    std::atomic<BOOL> done{FALSE};
    auto program = [&](const char16_t* Image, std::function<void(HANDLE)> Body) {
        return std::thread([&, Image, Body] {
            RunProgram([&] {
                HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                Body(file);
                EXPECT_TRUE(CloseHandle(file));
            }, Image);
        });
    };
    std::thread cutter = program(u"cutter.exe", [&](HANDLE File) {
        for (int i = 0; i < 30; i++) {
            EXPECT_NE(SetFilePointer(File, (LONG)(FileSize / 2), NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
            EXPECT_TRUE(SetEndOfFile(File)) << GetLastError();
            EXPECT_EQ(WriteAt(File, FileSize / 2, data.substr(FileSize / 2)), "");
        }
        done = TRUE;
    });
    std::thread locker = program(u"locker.exe", [&](HANDLE File) {
        while (!done) {
            if (LockAt(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 512) == 0) {
                EXPECT_EQ(UnlockAt(File, 0, 512), 0u);
            }
        }
    });
    std::thread writer = program(u"writer.exe", [&](HANDLE File) {
        while (!done) EXPECT_EQ(WriteAt(File, 1024, data.substr(1024, 4096)), "");
    });
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        int reads = 0;
        while (!done || reads == 0) {
            size_t from = reads % 2 == 0 ? 0 : 1024;
            std::string seen = ReadAt(file, from, FileSize);
            reads++;
            if (seen == "(error 33)") continue;
            ASSERT_GE(seen.size() + from, FileSize / 2) << seen;
            ASSERT_TRUE(seen == data.substr(from, seen.size())) << "read " << reads << " of " << seen.size();
        }
        EXPECT_TRUE(CloseHandle(file));
    }, u"reader.exe");
    for (std::thread* thread : {&cutter, &locker, &writer}) thread->join();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ, ShareAll, OPEN_EXISTING);
        EXPECT_TRUE(ReadAt(file, 0, FileSize + 1) == data) << "the file as it began";
        EXPECT_TRUE(CloseHandle(file));
    });
}


// Calls through the storage bus's redirector device: a named file the driver's own records
// stand behind reaches the file system's table; an unnamed file object, a record of another
// file system's and an open query are refused, and the cache-flush callbacks refused say the
// device takes no such call.
TEST_F(MemDriveCachedFastIoTest, TheRedirectorsNamedFilesReachTheFileSystemsTable) {
    KeepFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ, ShareAll, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<BY_HANDLE_FILE_INFORMATION> current;
        ASSERT_TRUE(GetFileInformationByHandle(file, current)) << "the record is current";
        PFILE_OBJECT fileObject;
        ASSERT_EQ(ObReferenceObjectByHandle(file, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                  STATUS_SUCCESS);
        // The storage bus's redirector device: the driver's remote network file system device
        // whose extension is the bus's redirector record.
        PDEVICE_OBJECT redirector = driver_->DeviceObject;
        while (redirector != NULL && !(redirector->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM &&
                                       (redirector->Characteristics & FILE_REMOTE_DEVICE) &&
                                       *(const USHORT*)redirector->DeviceExtension == RedirectorNodeType))
            redirector = redirector->NextDevice;
        ASSERT_NE(redirector, nullptr);
        PFAST_IO_DISPATCH table = driver_->FastIoDispatch;
        // Another file system's file record, numbered as the driver numbers its own.
        struct {
            FSRTL_COMMON_FCB_HEADER Header;
            UCHAR Rest[32];
        } foreign = {};
        foreign.Header.NodeTypeCode = 0x0502;
        foreign.Header.NodeByteSize = sizeof(foreign);
        UNICODE_STRING named = fileObject->FileName;
        PVOID record = fileObject->FsContext;

        const struct {
            const char* Case;
            BOOL Named;
            BOOL Foreign;
            BOOL Answered;
        } cases[] = {
            {"a named file of the driver's", TRUE, FALSE, TRUE},
            {"an unnamed file object", FALSE, FALSE, FALSE},
            {"another file system's record", TRUE, TRUE, FALSE},
        };
        for (const auto& c : cases) {
            fileObject->FileName = c.Named ? named : UNICODE_STRING{};
            fileObject->FsContext = c.Foreign ? (PVOID)&foreign : record;
            FILE_STANDARD_INFORMATION standard = {};
            IO_STATUS_BLOCK ioStatus = {};
            EXPECT_EQ(table->FastIoQueryStandardInfo(fileObject, TRUE, &standard, &ioStatus, redirector), c.Answered)
                << c.Case;
            if (c.Answered) {
                EXPECT_EQ(standard.EndOfFile.QuadPart, (LONGLONG)FileSize) << c.Case;
            }
            NTSTATUS acquired = table->AcquireForCcFlush(fileObject, redirector);
            EXPECT_EQ(acquired, c.Answered ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST) << c.Case;
            if (acquired == STATUS_SUCCESS) {
                EXPECT_EQ(table->ReleaseForCcFlush(fileObject, redirector), STATUS_SUCCESS);
            }
        }
        fileObject->FileName = named;
        fileObject->FsContext = record;
        FILE_NETWORK_OPEN_INFORMATION open = {};
        EXPECT_FALSE(table->FastIoQueryOpen(NULL, &open, redirector)) << "an open query";
        ObDereferenceObject(fileObject);
        EXPECT_TRUE(CloseHandle(file));
    });
}

}  // namespace
