// Programs' reads and queries on M: answered by the driver's fast I/O, without a request
// reaching the driver's dispatch, where the driver holds what they ask; and the request path
// where it must be taken: blocks the block cache lacks, a byte-range lock in the way, and
// every write on a volume that bypasses the Windows cache.
#include "memdrive_test.h"
#include "program_io.h"

#include <user_buffer.h>

#include <string.h>

#include <atomic>
#include <thread>

namespace {

// The driver's requests of each major function while a test runs, counted in front of its
// dispatch.
std::atomic<int> Requests[IRP_MJ_MAXIMUM_FUNCTION + 1];
PDRIVER_DISPATCH Dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

// A volume device's extension starts with its volume record's node type; the driver's filter
// devices (which pass a request on to the volume) have another.
constexpr USHORT VolumeNodeType = 0x0501;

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
    }

    void TearDown() override {
        if (driver_ != nullptr) {
            for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION})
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

// One read of a program at an offset; the bytes read, or "(error N)".
std::string ReadAt(HANDLE File, ULONG Offset, DWORD Length) {
    UserBuffer<char> bytes(Length);
    UserBuffer<OVERLAPPED> at;
    UserBuffer<DWORD> done;
    *at = {};
    at->Offset = Offset;
    if (!ReadFile(File, bytes, Length, done, at)) return "(error " + std::to_string(GetLastError()) + ")";
    return std::string(bytes.get(), *done);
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

}  // namespace
