// The run-time library's fast I/O copies over the cache, as a caching file system offers them
// for FastIoRead and FastIoWrite: what they copy under the file's header, and every case they
// leave to the file system's request (FALSE, nothing copied): offsets no file can hold, a
// header that forbids fast I/O or a lock check of the file system's that refuses it, a write
// that would move the end of file or start past the valid data, a page a caller that may not
// wait would have to page in, and a failed page-in.
#include "cctestfs.h"

#include <string>

namespace {

std::vector<UCHAR> Slice(const std::vector<UCHAR>& Data, size_t Offset, size_t Length) {
    return std::vector<UCHAR>(Data.begin() + Offset, Data.begin() + Offset + Length);
}

// The test file system's answer to the lock check of a questionable header.
struct {
    int Checks = 0;
    BOOLEAN Passes = TRUE;
} FastCheck;

BOOLEAN CheckIfPossible(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN, PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
    FastCheck.Checks++;
    return FastCheck.Passes;
}

constexpr LONGLONG FileSize = 3 * PAGE_SIZE + 100;
constexpr LONGLONG AllOnes = -1;

class FastCopyTest : public CcTest {
protected:
    void SetUp() override {
        CcTest::SetUp();
        if (HasFatalFailure()) return;
        FastCheck = {};
        table_.SizeOfFastIoDispatch = sizeof(table_);
        table_.FastIoCheckIfPossible = CheckIfPossible;
        driver_->FastIoDispatch = &table_;
        data_ = CcTestPattern(FileSize, 4);
        fcb_ = MakeFile(u"f", data_, 2 * PAGE_SIZE);
        handle_ = Open(u"f");
        std::vector<UCHAR> first;
        ASSERT_EQ(Read(handle_, 0, 10, &first), STATUS_SUCCESS) << "caches the file object";
        file_ = FileObjectOf(handle_);
        fcb_->Header.IsFastIoPossible = FastIoIsPossible;
    }
    void TearDown() override {
        if (file_) ObDereferenceObject(file_);
        if (handle_) ZwClose(handle_);
        if (driver_) driver_->FastIoDispatch = NULL;
        CcTest::TearDown();
    }

    // The copy's answer: FALSE as "(refused)", else its status and the bytes it read.
    std::string CopyRead(LONGLONG Offset, ULONG Length, BOOLEAN Wait, std::vector<UCHAR>* Bytes) {
        Bytes->assign(Length, 0xEE);
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        IO_STATUS_BLOCK ioStatus = {};
        if (!FsRtlCopyRead(file_, &offset, Length, Wait, 0, Bytes->data(), &ioStatus, NULL)) return "(refused)";
        Bytes->resize(ioStatus.Information);
        return ioStatus.Status == STATUS_SUCCESS ? "read" : "status " + std::to_string(ioStatus.Status);
    }
    BOOLEAN CopyWrite(LONGLONG Offset, const std::vector<UCHAR>& Bytes) {
        LARGE_INTEGER offset;
        offset.QuadPart = Offset;
        IO_STATUS_BLOCK ioStatus = {};
        std::vector<UCHAR> copy = Bytes;
        if (!FsRtlCopyWrite(file_, &offset, (ULONG)copy.size(), TRUE, 0, copy.data(), &ioStatus, NULL)) return FALSE;
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Information, copy.size());
        return TRUE;
    }

    FAST_IO_DISPATCH table_ = {};
    std::vector<UCHAR> data_;
    CCTEST_FCB* fcb_ = NULL;
    HANDLE handle_ = NULL;
    PFILE_OBJECT file_ = NULL;
};

TEST_F(FastCopyTest, ReadsCopyWhatTheCacheHoldsAndLeaveTheRestToTheFileSystem) {
    const struct {
        const char* Case;
        UCHAR State;
        BOOLEAN Passes;
        LONGLONG Offset;
        ULONG Length;
        std::string Answer;
        size_t Copied;
        int Checks;
    } cases[] = {
        {"a range inside the file", FastIoIsPossible, TRUE, 100, 200, "read", 200, 0},
        {"a range cut at the end of file", FastIoIsPossible, TRUE, FileSize - 50, 200, "read", 50, 0},
        {"a read from the end of file", FastIoIsPossible, TRUE, FileSize, 10, "status " + std::to_string(STATUS_END_OF_FILE), 0, 0},
        {"an offset of all ones", FastIoIsPossible, TRUE, AllOnes, 10, "(refused)", 0, 0},
        {"a range past the largest offset", FastIoIsPossible, TRUE, MAXLONGLONG - 5, 10, "(refused)", 0, 0},
        {"a header that forbids fast I/O", FastIoIsNotPossible, TRUE, 0, 10, "(refused)", 0, 0},
        {"a questionable header the check passes", FastIoIsQuestionable, TRUE, 0, 10, "read", 10, 1},
        {"a questionable header the check refuses", FastIoIsQuestionable, FALSE, 0, 10, "(refused)", 0, 1},
    };
    for (const auto& c : cases) {
        fcb_->Header.IsFastIoPossible = c.State;
        FastCheck = {0, c.Passes};
        std::vector<UCHAR> bytes;
        EXPECT_EQ(CopyRead(c.Offset, c.Length, TRUE, &bytes), c.Answer) << c.Case;
        EXPECT_EQ(FastCheck.Checks, c.Checks) << c.Case;
        if (c.Answer == "read") {
            EXPECT_EQ(bytes, Slice(data_, c.Offset, c.Copied)) << c.Case;
            EXPECT_EQ(file_->CurrentByteOffset.QuadPart, c.Offset + (LONGLONG)c.Copied) << c.Case;
            EXPECT_TRUE(file_->Flags & FO_FILE_FAST_IO_READ) << c.Case;
        }
    }
}

// A failed page-in of a waiting caller answers FALSE, for its request to meet the failure; a
// caller that may not wait gets FALSE for a page not in memory, and its buffer untouched.
TEST_F(FastCopyTest, ReadsThatFailOrWouldWaitAreRefused) {
    std::vector<UCHAR> bytes;
    CcTestState.PagingFault = [](const CCTEST_REQUEST&) { return STATUS_DEVICE_DATA_ERROR; };
    EXPECT_EQ(CopyRead(PAGE_SIZE, 10, TRUE, &bytes), "(refused)");
    CcTestState.PagingFault = nullptr;
    EXPECT_EQ(CopyRead(PAGE_SIZE, 10, TRUE, &bytes), "read");
    EXPECT_EQ(bytes, Slice(data_, PAGE_SIZE, 10));
    EXPECT_EQ(CopyRead(3 * PAGE_SIZE + 10, 10, FALSE, &bytes), "(refused)");
    EXPECT_EQ(bytes, std::vector<UCHAR>(10, 0xEE));
}

// The file's valid data ends at two pages: a write up to its end or on from it goes into the
// cache and moves it; one that leaves a gap below it, one that moves the end of file and one
// at the end of file are the file system's.
TEST_F(FastCopyTest, WritesStayWithinTheFileAndTheValidData) {
    const LONGLONG valid = 2 * PAGE_SIZE;
    const struct {
        const char* Case;
        LONGLONG Offset;
        size_t Length;
        BOOLEAN Copied;
        LONGLONG ValidAfter;
    } cases[] = {
        {"a write inside the valid data", 10, 20, TRUE, valid},
        {"a write from the valid data's end", valid, 50, TRUE, valid + 50},
        {"a write past the valid data", valid + 100, 10, FALSE, valid + 50},
        {"a write past the end of file", FileSize - 10, 20, FALSE, valid + 50},
        {"a write at the end of file", AllOnes, 10, FALSE, valid + 50},
        {"a range past the largest offset", MAXLONGLONG - 5, 10, FALSE, valid + 50},
    };
    for (const auto& c : cases) {
        std::vector<UCHAR> bytes = CcTestPattern(c.Length, 9);
        EXPECT_EQ(CopyWrite(c.Offset, bytes), c.Copied) << c.Case;
        EXPECT_EQ(fcb_->Header.ValidDataLength.QuadPart, c.ValidAfter) << c.Case;
        if (!c.Copied) continue;
        EXPECT_TRUE(file_->Flags & FO_FILE_MODIFIED) << c.Case;
        std::vector<UCHAR> back;
        EXPECT_EQ(CopyRead(c.Offset, (ULONG)c.Length, TRUE, &back), "read") << c.Case;
        EXPECT_EQ(back, bytes) << c.Case;
    }
}

}  // namespace
