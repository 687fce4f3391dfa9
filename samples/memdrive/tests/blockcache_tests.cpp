// Programs' file data on M: through the driver's block cache, which the mount switches on in
// kernel memory: buffered transfers at odd offsets reach the serving process as whole blocks
// read back and written back, unbuffered ones as they are asked after the blocks of their
// range went; offsets below zero reach neither; one program reads what another left in the
// blocks; a flush writes the blocks before the serving process hears of it; and a write-back
// the drive refused at cleanup is written again before the file's close.
#include "memdrive_test.h"
#include "program_io.h"

#include <memtreep.h>
#include <user_buffer.h>
#include <vexoapi.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// "read 4096 4096": the transfers the serving process was asked for, of the test's file.
std::mutex TransfersLock;
std::vector<std::string> Transfers;
PVEXO_ON_READ_FILE DriveRead;
PVEXO_ON_WRITE_FILE DriveWrite;
PVEXO_ON_SET_END_OF_FILE DriveSetEnd;
std::atomic<BOOL> RefuseCuts{FALSE};
std::atomic<int> RefusalsLeft{0};

BOOL IsTestFile(VexoFileInfo* File) { return std::u16string(File->GetFileNamePointer()) == u"\\blocks.bin"; }

VOID Note(const char* Kind, VexoFileInfo* File, LONGLONG Position, ULONG Length) {
    if (!IsTestFile(File)) return;
    std::lock_guard<std::mutex> hold(TransfersLock);
    Transfers.push_back(std::string(Kind) + " " + std::to_string(Position) + " " + std::to_string(Length));
}

VOID NotedRead(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PVOID Buffer, ULONG Length,
               PULONG Done) {
    Note("read", File, Position, Length);
    DriveRead(Sender, File, Position, Buffer, Length, Done);
}

// The test's file refuses as many writes as RefusalsLeft says.
VOID NotedWrite(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PCVOID Buffer, ULONG Length,
                PULONG Done) {
    BOOL refused = IsTestFile(File) && RefusalsLeft.fetch_sub(1) > 0;
    Note(refused ? "refused" : "write", File, Position, Length);
    if (refused) throw EVEXOError(ERROR_WRITE_FAULT);
    DriveWrite(Sender, File, Position, Buffer, Length, Done);
}

VOID RefusingSetEnd(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG EndOfFile) {
    if (RefuseCuts && IsTestFile(File)) throw EVEXOError(ERROR_ACCESS_DENIED);
    DriveSetEnd(Sender, File, EndOfFile);
}

std::vector<std::string> TakeTransfers() {
    std::lock_guard<std::mutex> hold(TransfersLock);
    std::vector<std::string> taken;
    taken.swap(Transfers);
    return taken;
}

// The transfers of one kind ("read ", "write ") among Seen, in order.
std::vector<std::string> OfKind(const std::vector<std::string>& Seen, const std::string& Kind) {
    std::vector<std::string> kept;
    for (const std::string& line : Seen) {
        if (line.compare(0, Kind.size(), Kind) == 0) kept.push_back(line);
    }
    return kept;
}

const std::u16string Path = u"M:\\blocks.bin";
const size_t FileSize = 20000;

class MemDriveBlockCacheTest : public MemDriveTest {
protected:
    // Slow enough that the flusher's dirty timer never fires during a test; it still writes
    // back a dirty run whenever a read or write through the cache wakes it.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 0.1}; }

    void PrepareDrive(MemDriveFileSystem* Drive) override {
        DriveRead = Drive->GetOnReadFile();
        DriveWrite = Drive->GetOnWriteFile();
        DriveSetEnd = Drive->GetOnSetEndOfFile();
        Drive->SetOnReadFile(NotedRead);
        Drive->SetOnWriteFile(NotedWrite);
        Drive->SetOnSetEndOfFile(RefusingSetEnd);
        TakeTransfers();
        RefusalsLeft = 0;
        RefuseCuts = FALSE;
    }

    // The drive's file as its serving process has it.
    std::string OnDrive() {
        std::string data;
        EXPECT_TRUE(InDrive(u"\\blocks.bin", [&](const MEMDRIVE_NODE& Node, const std::u16string&) {
            data.assign(Node.Data.begin(), Node.Data.end());
        }));
        return data;
    }

    // A file of FileSize bytes of the pattern on the drive, written through, nothing cached.
    std::string MakeFile() {
        std::string data = ProgramPattern(FileSize, 3);
        RunProgram([&] {
            HANDLE file = ProgramOpen(Path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            std::string sectors = data + std::string(20480 - FileSize, '\0');
            EXPECT_TRUE(ProgramWrite(file, sectors)) << GetLastError();
            EXPECT_TRUE(CloseHandle(file));
            file = ProgramOpen(Path, GENERIC_WRITE, 0, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_NE(SetFilePointer(file, (LONG)FileSize, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
            EXPECT_TRUE(SetEndOfFile(file)) << GetLastError();
            EXPECT_TRUE(CloseHandle(file));
        });
        TakeTransfers();
        return data;
    }
};

// The bytes the writes of Seen cover, merged: "8192-20000"; every write starts on a block.
std::string WrittenSpan(std::vector<std::string> Seen) {
    std::vector<std::pair<ULONGLONG, ULONGLONG>> spans;
    for (const std::string& line : Seen) {
        unsigned long long offset = 0, length = 0;
        if (sscanf(line.c_str(), "write %llu %llu", &offset, &length) != 2) return "not a write: " + line;
        if (offset % 4096 != 0) return "not on a block: " + line;
        spans.push_back({offset, offset + length});
    }
    std::sort(spans.begin(), spans.end());
    std::string merged;
    for (size_t i = 0; i < spans.size();) {
        ULONGLONG start = spans[i].first, end = spans[i].second;
        for (i++; i < spans.size() && spans[i].first == end; i++) end = spans[i].second;
        merged += (merged.empty() ? "" : " ") + std::to_string(start) + "-" + std::to_string(end);
    }
    return merged;
}

// One read or write of a program at an offset.
BOOL Transfer(HANDLE File, BOOL Write, ULONG Offset, PVOID Buffer, DWORD Length) {
    UserBuffer<OVERLAPPED> at;
    UserBuffer<DWORD> done;
    *at = {};
    at->Offset = Offset;
    BOOL moved = Write ? WriteFile(File, Buffer, Length, done, at) : ReadFile(File, Buffer, Length, done, at);
    return moved && *done == Length;
}

// Length bytes of Value written at Offset.
BOOL Fill(HANDLE File, ULONG Offset, char Value, DWORD Length) {
    UserBuffer<char> bytes(Length);
    memset(bytes.get(), Value, Length);
    return Transfer(File, TRUE, Offset, bytes, Length);
}

// A program holding the volume asks the driver the cache's state.
TEST_F(MemDriveBlockCacheTest, TheMountTurnsTheBlockCacheOnInKernelMemory) {
    RunProgram([] {
        HANDLE volume = ProgramOpen(u"\\\\.\\M:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<ULONG> state;
        UserBuffer<DWORD> returned;
        *state = ~0u;
        EXPECT_TRUE(DeviceIoControl(volume, FSCTL_VEXO_QUERY_CACHE_STATE, NULL, 0, state, sizeof(ULONG), returned, NULL))
            << GetLastError();
        EXPECT_EQ(*state, (ULONG)VEXO_CACHE_KERNEL);
        EXPECT_TRUE(CloseHandle(volume));
    });
}

// Buffered transfers move whole blocks between the driver and the serving process: a read
// fetches each block it needs once, a write fetches only what it keeps of a new block (the
// head alone where it ends at the end of file), and by the time the flush reaches the
// serving process every dirty block has been written whole, cut at the end of file (the
// flusher may have taken some before). An unbuffered read asks for just its range. One
// handle stays open throughout, so no cleanup writes blocks back.
TEST_F(MemDriveBlockCacheTest, BufferedTransfersAtOddOffsetsMoveWholeBlocks) {
    std::string data = MakeFile();
    const struct {
        const char* Step;
        DWORD Flags;
        BOOL Write;
        ULONG Offset;
        DWORD Length;
        std::vector<std::string> Seen;
    } steps[] = {
        {"a read inside block 1", 0, FALSE, 5001, 10, {"read 4096 4096"}},
        {"a read across blocks 0 and 1", 0, FALSE, 4090, 100, {"read 0 4096"}},
        {"a read of cached blocks", 0, FALSE, 3, 8000, {}},
        {"a write inside block 2", 0, TRUE, 9001, 10, {"read 8192 4096"}},
        {"a write ending at the end of file", 0, TRUE, 19999, 1, {"read 16384 3615"}},
        {"a write of a whole block", 0, TRUE, 12288, 4096, {}},
        {"an unbuffered read", FILE_FLAG_NO_BUFFERING, FALSE, 1024, 512, {"read 1024 512"}},
    };
    RunProgram([&] {
        HANDLE kept = ProgramOpen(Path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(kept, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<char> buffer(8192);
        std::vector<std::string> written;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.Step);
            HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      OPEN_EXISTING, step.Flags);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            memset(buffer.get(), 'w', step.Length);
            ASSERT_TRUE(Transfer(file, step.Write, step.Offset, buffer, step.Length)) << GetLastError();
            if (step.Write) {
                memset(&data[step.Offset], 'w', step.Length);
            } else {
                EXPECT_TRUE(std::string(buffer.get(), step.Length) == data.substr(step.Offset, step.Length));
            }
            std::vector<std::string> seen = TakeTransfers();
            EXPECT_EQ(OfKind(seen, "read "), step.Seen);
            for (const std::string& line : OfKind(seen, "write ")) written.push_back(line);
            EXPECT_TRUE(CloseHandle(file));
        }
        size_t flushes = CountOf("OnFlushFile", u"\\blocks.bin");
        EXPECT_TRUE(FlushFileBuffers(kept)) << GetLastError();
        std::vector<std::string> seen = TakeTransfers();
        EXPECT_TRUE(OfKind(seen, "read ").empty());
        for (const std::string& line : OfKind(seen, "write ")) written.push_back(line);
        EXPECT_EQ(WrittenSpan(written), "8192-20000");
        EXPECT_EQ(CountOf("OnFlushFile", u"\\blocks.bin"), flushes + 1);
        EXPECT_TRUE(OnDrive() == data);
        EXPECT_TRUE(CloseHandle(kept));
    });
}

// A read or write at an offset below zero fails before it reaches the blocks or the serving
// process, a read too when every block of the file is cached and fast I/O could answer it.
TEST_F(MemDriveBlockCacheTest, NegativeOffsetsReachNeitherTheBlocksNorTheServingProcess) {
    std::string data = MakeFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        UserBuffer<char> buffer(FileSize);
        ASSERT_TRUE(Transfer(file, FALSE, 0, buffer, FileSize)) << GetLastError();
        TakeTransfers();
        EXPECT_EQ(ProgramUnrefusedNegativeOffsets(file), std::vector<std::string>{});
        EXPECT_TRUE(FlushFileBuffers(file)) << GetLastError();
        EXPECT_EQ(TakeTransfers(), std::vector<std::string>{});
        EXPECT_TRUE(OnDrive() == data);
        EXPECT_TRUE(CloseHandle(file));
    });
}

// What one program wrote and left in the blocks, another reads at once: buffered from the
// blocks, unbuffered from the serving process after the dirty blocks of its range went there.
TEST_F(MemDriveBlockCacheTest, AnotherProgramReadsWhatTheFirstLeftInTheBlocks) {
    std::string data = MakeFile();
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"writer.exe";
    PEPROCESS writer = CreateProcess(options);
    ASSERT_NE(writer, nullptr);
    HANDLE written = INVALID_HANDLE_VALUE;
    PlatRunInProcess(writer, [&] {
        written = ProgramOpen(Path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(written, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Fill(written, 3001, 'n', 3000)) << GetLastError();
    });
    memset(&data[3001], 'n', 3000);
    TakeTransfers();

    RunProgram([&] {
        UserBuffer<char> buffer(4096);
        HANDLE file = ProgramOpen(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Transfer(file, FALSE, 2999, buffer, 3005)) << GetLastError();
        EXPECT_TRUE(std::string(buffer.get(), 3005) == data.substr(2999, 3005));
        EXPECT_TRUE(OfKind(TakeTransfers(), "read ").empty());
        EXPECT_TRUE(CloseHandle(file));

        file = ProgramOpen(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Transfer(file, FALSE, 3072, buffer, 512)) << GetLastError();
        EXPECT_TRUE(std::string(buffer.get(), 512) == data.substr(3072, 512));
        EXPECT_TRUE(CloseHandle(file));
    });
    EXPECT_EQ(OfKind(TakeTransfers(), "read "), (std::vector<std::string>{"read 3072 512"}));

    PlatRunInProcess(writer, [&] { EXPECT_TRUE(CloseHandle(written)); });
    EXPECT_TRUE(OnDrive() == data) << "the last handle's cleanup wrote the rest";
}

// A write-back the drive refuses at the last handle's cleanup leaves the block dirty rather
// than dropping it, and the close writes it back before the drive hears that the file is
// closed; the drive has it when the unmount returns. No block was in use before the write,
// so nothing wakes the flusher to take the block first.
TEST_F(MemDriveBlockCacheTest, AWriteBackRefusedAtCleanupIsWrittenBeforeTheClose) {
    std::string data = MakeFile();
    RefusalsLeft = 1;
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Fill(file, 50, 'r', 100)) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
    });
    memset(&data[50], 'r', 100);
    DWORD error = ~0u;
    RunInServer([&] { error = MemDriveUnserve(*drive_); });
    EXPECT_EQ(error, (DWORD)NO_ERROR);
    std::vector<std::string> seen = TakeTransfers();
    EXPECT_EQ(seen, (std::vector<std::string>{"read 0 4096", "refused 0 4096", "write 0 4096"}));
    EXPECT_TRUE(OnDrive() == data);
    RunInServer([&] { delete drive_; });
    drive_ = nullptr;
}

// A cut of the end of file drops the blocks past the new end, so what they hold reaches the
// serving process before it is asked for the cut: one it refuses leaves the data there.
TEST_F(MemDriveBlockCacheTest, ACutTheServingProcessRefusesLosesNoData) {
    std::string data = MakeFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Fill(file, 15000, 'x', 100)) << GetLastError();
        RefuseCuts = TRUE;
        EXPECT_EQ(SetFilePointer(file, 5000, NULL, FILE_BEGIN), 5000u);
        EXPECT_FALSE(SetEndOfFile(file));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(file));
    });
    memset(&data[15000], 'x', 100);
    EXPECT_TRUE(OnDrive() == data);
    EXPECT_EQ(OfKind(TakeTransfers(), "write "), (std::vector<std::string>{"write 12288 4096"}));
}

// An allocation below the end of file cuts the file on this mount: the cached data past the
// new end goes with it, so a file grown and written again reads zeros there, not the data it
// had.
TEST_F(MemDriveBlockCacheTest, AnAllocationCutDropsTheBlocksPastTheNewEnd) {
    std::string data = MakeFile();
    RunProgram([&] {
        HANDLE file = ProgramOpen(Path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(ProgramReadToEnd(file) == data);
        UserBuffer<FILE_ALLOCATION_INFO> allocation;
        allocation->AllocationSize.QuadPart = 100;
        EXPECT_TRUE(SetFileInformationByHandle(file, FileAllocationInfo, allocation, sizeof(FILE_ALLOCATION_INFO)))
            << GetLastError();
        EXPECT_EQ(SetFilePointer(file, 8000, NULL, FILE_BEGIN), 8000u);
        EXPECT_TRUE(SetEndOfFile(file)) << GetLastError();
        // A write past the valid data makes the bytes before it readable again.
        ASSERT_TRUE(Fill(file, 7000, 'z', 1)) << GetLastError();
        EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_BEGIN), 0u);
        EXPECT_TRUE(ProgramReadToEnd(file) == data.substr(0, 100) + std::string(6900, '\0') + "z" + std::string(999, '\0'));
        EXPECT_TRUE(CloseHandle(file));
    });
}

}  // namespace
