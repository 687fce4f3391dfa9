// Reading and writing files on M: through Win32 while another process serves the drive,
// mounted past the Windows cache and through it: sizes across page boundaries read back
// through buffered, write-through and unbuffered handles, the sector rule of unbuffered
// handles, positions and overlapped transfers, write-through and flushes reaching the
// serving process before the call returns, truncation by reopening, offsets below zero
// refused, and reads in chunks that each re-arm the time-out.
#include "memdrive_test.h"
#include "program_io.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class MemDriveReadWriteTest : public MemDriveBothMountsTest {};

// One WriteFile of the whole size, then the file reopened and read back, in 4 KiB reads and
// in one read larger than the file.
TEST_P(MemDriveReadWriteTest, SizesAcrossPagesReadBack) {
    const struct {
        size_t Size;
        DWORD Flags;
    } rows[] = {
        {0, 0},
        {1, 0},
        {4095, 0},
        {4096, 0},
        {4097, 0},
        {65536, 0},
        {1048577, 0},
        {1, FILE_FLAG_WRITE_THROUGH},
        {4097, FILE_FLAG_WRITE_THROUGH},
        {65537, FILE_FLAG_WRITE_THROUGH},
        {512, FILE_FLAG_NO_BUFFERING},
        {4096, FILE_FLAG_NO_BUFFERING},
        {65536, FILE_FLAG_NO_BUFFERING},
        {1048576, FILE_FLAG_NO_BUFFERING},
    };
    RunProgram([&] {
        unsigned seed = 0;
        for (const auto& row : rows) {
            std::u16string path = u"M:\\size" + std::u16string(1, (char16_t)(u'a' + seed));
            std::string data = ProgramPattern(row.Size, ++seed);
            HANDLE file = ProgramOpen(path, GENERIC_WRITE, 0, CREATE_NEW, row.Flags);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << row.Size << " " << GetLastError();
            EXPECT_TRUE(ProgramWrite(file, data)) << row.Size << " " << GetLastError();
            EXPECT_TRUE(CloseHandle(file));
            for (DWORD chunk : {4096u, (DWORD)row.Size + 65536}) {
                file = ProgramOpen(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, row.Flags);
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << row.Size << " " << GetLastError();
                std::string back = ProgramReadToEnd(file, chunk);
                // An unbuffered read is of whole sectors; the file's size is a multiple here.
                EXPECT_EQ(back.size(), data.size()) << row.Size << " in reads of " << chunk;
                EXPECT_TRUE(back == data) << row.Size << " in reads of " << chunk;
                EXPECT_TRUE(CloseHandle(file));
            }
        }
    });
}

// An unbuffered handle takes only whole sectors at sector offsets.
TEST_P(MemDriveReadWriteTest, UnbufferedTransfersNeedWholeSectors) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\raw", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_NO_BUFFERING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(ProgramWrite(file, ProgramPattern(1024, 1))) << GetLastError();
        UserBuffer<char> buffer(8192);
        UserBuffer<DWORD> done;
        UserBuffer<OVERLAPPED> at;
        const struct {
            const char* Case;
            ULONG Offset;
            DWORD Length;
            DWORD Error;
        } rows[] = {
            {"whole sectors", 512, 512, NO_ERROR},
            {"a part of a sector", 0, 100, ERROR_INVALID_PARAMETER},
            {"an offset inside a sector", 100, 512, ERROR_INVALID_PARAMETER},
            {"sectors and a part", 0, 1000, ERROR_INVALID_PARAMETER},
        };
        for (const auto& row : rows) {
            for (BOOL write : {FALSE, TRUE}) {
                *at = {};
                at->Offset = row.Offset;
                SetLastError(NO_ERROR);
                BOOL moved = write ? WriteFile(file, buffer, row.Length, done, at) : ReadFile(file, buffer, row.Length, done, at);
                EXPECT_EQ(moved, row.Error == NO_ERROR) << row.Case << (write ? " written" : " read");
                if (!moved) {
                    EXPECT_EQ(GetLastError(), row.Error) << row.Case << (write ? " written" : " read");
                }
            }
        }
        EXPECT_TRUE(CloseHandle(file));
    });
}

// Writes at positions inside, at and past the end, and reads at offsets given with the call:
// one that starts at or past the end fails with ERROR_HANDLE_EOF, as a synchronous read with
// an offset does.
TEST_P(MemDriveReadWriteTest, PositionsInsideAndPastTheEnd) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\positions", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(ProgramWrite(file, "0123456789"));
        EXPECT_EQ(SetFilePointer(file, 3, NULL, FILE_BEGIN), 3u);
        EXPECT_TRUE(ProgramWrite(file, "abc"));
        EXPECT_EQ(SetFilePointer(file, 10, NULL, FILE_BEGIN), 10u);
        EXPECT_TRUE(ProgramWrite(file, "!"));
        EXPECT_EQ(SetFilePointer(file, 5000, NULL, FILE_BEGIN), 5000u);
        EXPECT_TRUE(ProgramWrite(file, "z"));

        UserBuffer<char> buffer(16);
        UserBuffer<DWORD> read;
        UserBuffer<OVERLAPPED> at;
        const struct {
            ULONG Offset;
            DWORD Length;
            std::string Data;
            DWORD Error;
        } reads[] = {
            {0, 12, "012abc6789!" + std::string(1, '\0'), NO_ERROR},
            {4998, 16, std::string(2, '\0') + "z", NO_ERROR},
            {5001, 16, "", ERROR_HANDLE_EOF},
            {9000, 16, "", ERROR_HANDLE_EOF},
        };
        for (const auto& row : reads) {
            *at = {};
            at->Offset = row.Offset;
            BOOL done = ReadFile(file, buffer, row.Length, read, at);
            EXPECT_EQ(done ? (DWORD)NO_ERROR : GetLastError(), row.Error) << row.Offset;
            EXPECT_EQ(std::string(buffer.get(), *read), row.Data) << row.Offset;
        }
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\positions").size(), 5001u);
    });
}

// A read or write at an offset below zero fails with ERROR_INVALID_PARAMETER before the
// serving process hears of it; the end-of-file marker still appends a write and finds nothing
// to read, and the file keeps its data.
TEST_P(MemDriveReadWriteTest, NegativeOffsetsButTheEndOfFileAreRefused) {
    RunProgram([this] {
        HANDLE file = ProgramOpen(u"M:\\negative", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(ProgramWrite(file, "0123456789"));
        ASSERT_TRUE(FlushFileBuffers(file)) << GetLastError();
        size_t reads = CountOf("OnReadFile", u"\\negative"), writes = CountOf("OnWriteFile", u"\\negative");
        EXPECT_EQ(ProgramUnrefusedNegativeOffsets(file), std::vector<std::string>{});
        EXPECT_EQ(CountOf("OnReadFile", u"\\negative"), reads);
        EXPECT_EQ(CountOf("OnWriteFile", u"\\negative"), writes);

        UserBuffer<char> buffer("!", 1);
        EXPECT_TRUE(ProgramTransferAt(file, TRUE, -1, buffer, 1)) << GetLastError();
        EXPECT_FALSE(ProgramTransferAt(file, FALSE, -1, buffer, 1));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\negative"), "0123456789!");
    });
}

// Overlapped writes and reads complete, each at the offset it gave, with their counts.
TEST_P(MemDriveReadWriteTest, OverlappedTransfersComplete) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\overlapped", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        UserBuffer<OVERLAPPED> overlapped;
        UserBuffer<DWORD> done;
        const std::string blocks[] = {ProgramPattern(4096, 1), ProgramPattern(70000, 2), ProgramPattern(3, 3)};
        ULONG offset = 0;
        for (const std::string& block : blocks) {
            UserBuffer<char> buffer(block.data(), block.size());
            *overlapped = {};
            overlapped->Offset = offset;
            overlapped->hEvent = event;
            BOOL written = WriteFile(file, buffer, (DWORD)block.size(), NULL, overlapped);
            EXPECT_TRUE(written || GetLastError() == ERROR_IO_PENDING) << GetLastError();
            EXPECT_TRUE(GetOverlappedResult(file, overlapped, done, TRUE)) << GetLastError();
            EXPECT_EQ(*done, block.size());
            offset += (ULONG)block.size();
        }
        offset = 0;
        for (const std::string& block : blocks) {
            UserBuffer<char> buffer(block.size());
            *overlapped = {};
            overlapped->Offset = offset;
            overlapped->hEvent = event;
            BOOL read = ReadFile(file, buffer, (DWORD)block.size(), NULL, overlapped);
            EXPECT_TRUE(read || GetLastError() == ERROR_IO_PENDING) << GetLastError();
            EXPECT_TRUE(GetOverlappedResult(file, overlapped, done, TRUE)) << GetLastError();
            EXPECT_EQ(std::string(buffer.get(), *done), block);
            offset += (ULONG)block.size();
        }
        CloseHandle(event);
        EXPECT_TRUE(CloseHandle(file));
    });
}

// FlushFileBuffers reaches the serving process's OnFlushFile before it returns; a handle
// that cannot write cannot flush.
TEST_P(MemDriveReadWriteTest, FlushReachesTheServingProcess) {
    RunProgram([this] {
        HANDLE file = ProgramOpen(u"M:\\flushed", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(ProgramWrite(file, "data"));
        EXPECT_EQ(CountOf("OnFlushFile", u"\\flushed"), 0u);
        EXPECT_TRUE(FlushFileBuffers(file)) << GetLastError();
        EXPECT_EQ(CountOf("OnFlushFile", u"\\flushed"), 1u);
        HANDLE reader = ProgramOpen(u"M:\\flushed", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(FlushFileBuffers(reader));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(CountOf("OnFlushFile", u"\\flushed"), 1u);
        CloseHandle(reader);
        EXPECT_TRUE(CloseHandle(file));
    });
}

// A write through a write-through handle has reached OnWriteFile when WriteFile returns, and
// the serving process holds the data then.
TEST_P(MemDriveReadWriteTest, WriteThroughReachesTheServingProcessBeforeTheCallReturns) {
    RunProgram([this] {
        HANDLE file = ProgramOpen(u"M:\\through", GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_WRITE_THROUGH);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        for (size_t size : {1u, 4097u, 70000u}) {
            size_t before = CountOf("OnWriteFile", u"\\through");
            EXPECT_TRUE(ProgramWrite(file, ProgramPattern(size, (unsigned)size))) << size;
            EXPECT_GT(CountOf("OnWriteFile", u"\\through"), before) << size;
        }
        EXPECT_TRUE(CloseHandle(file));
    });
}

// A buffered handle reads again from the Windows cache on the mount that uses it (which may
// hold the data since it was written), and from the block cache on the one that bypasses it.
TEST_P(MemDriveReadWriteTest, ASecondReadComesFromTheCacheOnlyWhereThereIsOne) {
    RunProgram([this] {
        // One handle throughout: a last handle's cleanup would queue the file for the flush
        // worker, which closes its sections, cached pages and all, whenever it comes to it.
        HANDLE file = ProgramOpen(u"M:\\reread", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(ProgramWrite(file, ProgramPattern(10000, 5)));
        EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_BEGIN), 0u);
        EXPECT_TRUE(ProgramReadToEnd(file) == ProgramPattern(10000, 5));
        // Read-ahead may still be filling the cache on a system worker: the count is taken
        // once it rests.
        size_t reads = CountOf("OnReadFile", u"\\reread");
        for (size_t last = ~(size_t)0; last != reads;) {
            last = reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reads = CountOf("OnReadFile", u"\\reread");
        }
        EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_BEGIN), 0u);
        EXPECT_TRUE(ProgramReadToEnd(file) == ProgramPattern(10000, 5));
        EXPECT_EQ(CountOf("OnReadFile", u"\\reread"), reads);
        EXPECT_TRUE(CloseHandle(file));
    });
}

// A file truncated by reopening keeps nothing of its old data, whatever is written after.
TEST_P(MemDriveReadWriteTest, TruncationByReopeningDropsTheOldData) {
    RunProgram([] {
        for (DWORD disposition : {(DWORD)TRUNCATE_EXISTING, (DWORD)CREATE_ALWAYS}) {
            ASSERT_TRUE(ProgramMakeFile(u"M:\\truncated", ProgramPattern(10000, 1)));
            HANDLE file = ProgramOpen(u"M:\\truncated", GENERIC_READ | GENERIC_WRITE, 0, disposition);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << disposition;
            EXPECT_EQ(ProgramReadToEnd(file), "") << disposition;
            EXPECT_TRUE(ProgramWrite(file, "abc"));
            EXPECT_TRUE(CloseHandle(file));
            EXPECT_EQ(ProgramReadFile(u"M:\\truncated"), "abc") << disposition;
        }
    });
}

// SetEndOfFile at the file's position cuts the file or extends it with zeros, across page
// boundaries and with the data the handle wrote still in the cache, through that handle and
// another; a write after the cut lands where the position says.
TEST_P(MemDriveReadWriteTest, SetEndOfFileCutsAndExtends) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\ends", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::string data = ProgramPattern(10000, 9);
        ASSERT_TRUE(ProgramWrite(file, data));
        for (LONG size : {9000, 4097, 4096, 4095, 1, 0, 5000, 70000}) {
            ASSERT_EQ(SetFilePointer(file, size, NULL, FILE_BEGIN), (DWORD)size);
            EXPECT_TRUE(SetEndOfFile(file)) << size << " " << GetLastError();
            data.resize(size, '\0');
            ASSERT_EQ(SetFilePointer(file, 0, NULL, FILE_BEGIN), 0u);
            EXPECT_TRUE(ProgramReadToEnd(file, 4096) == data) << size;
            HANDLE reader = ProgramOpen(u"M:\\ends", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
            ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(ProgramReadToEnd(reader) == data) << size << " through another handle";
            CloseHandle(reader);
        }
        ASSERT_EQ(SetFilePointer(file, 3, NULL, FILE_BEGIN), 3u);
        EXPECT_TRUE(SetEndOfFile(file));
        EXPECT_TRUE(ProgramWrite(file, "xyz"));
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_TRUE(ProgramReadFile(u"M:\\ends") == data.substr(0, 3) + "xyz");
    });
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveReadWriteTest, MEMDRIVE_BOTH_MOUNTS);

// Reads handed to the serving process in chunks of 64 KiB: each full chunk re-arms the
// request's time-out, so a read slower in all than the time-out succeeds, while one chunk
// slower than it fails the read with ERROR_RETRY.
class MemDriveChunkedReadTest : public MemDriveTest {
protected:
    static constexpr DWORD Chunk = 65536;
    // 60 s of the machine are 600 ms of the host.
    ULONG RequestTimeoutMs() const override { return 60000; }
    ULONG ReadChunkSize() const override { return Chunk; }
    MEMDRIVE_EVENT_HOOK Hook() override {
        return [this](const char* Event, const std::u16string& Path) {
            Record(Event, Path);
            if (strcmp(Event, "OnReadFile")) return;
            // 5 s of the machine a chunk, 80 s for the 16 of a MiB; 300 s for the first of the
            // stuck read's.
            if (Path == u"\\slow") std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Path == u"\\stuck" && !stuck_.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(3));
        };
    }
    std::atomic<bool> stuck_ = false;
};

TEST_F(MemDriveChunkedReadTest, EachFullChunkRearmsTheTimeOut) {
    const struct {
        const char16_t* Name;
        DWORD Error;
        size_t Reads;  // OnReadFile calls for the one read; 0: not counted
    } rows[] = {
        {u"fast", NO_ERROR, 16},
        {u"slow", NO_ERROR, 16},
        {u"stuck", ERROR_RETRY, 0},
    };
    for (const auto& row : rows) {
        std::u16string path = u"M:\\" + std::u16string(row.Name);
        RunProgram([&] { ASSERT_TRUE(ProgramMakeFile(path, ProgramPattern(16 * Chunk, 7))); });
        ClearEvents();
        RunProgram([&] {
            HANDLE file = ProgramOpen(path, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            UserBuffer<char> buffer(16 * Chunk);
            UserBuffer<DWORD> read;
            BOOL done = ReadFile(file, buffer, 16 * Chunk, read, NULL);
            EXPECT_EQ(done ? (DWORD)NO_ERROR : GetLastError(), row.Error) << MemDriveNarrow(row.Name);
            if (done) {
                EXPECT_TRUE(std::string(buffer.get(), *read) == ProgramPattern(16 * Chunk, 7));
            }
            CloseHandle(file);
        });
        if (row.Reads) {
            EXPECT_EQ(CountOf("OnReadFile", u"\\" + std::u16string(row.Name)), row.Reads) << MemDriveNarrow(row.Name);
        }
    }
}

}  // namespace
