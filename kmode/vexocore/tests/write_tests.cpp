// Writes of a file past the Windows cache as the serving process receives them: kind 7 on
// the file's queue with the data, a new end of file told first with kind 10 and told back
// when the write fails, only an answer of exactly the length taken; the refusals that ask
// nothing; and the lazy writer's writes, which change no size and on a volume past the
// Windows cache are acknowledged before the serving process has them.
#include <ntos.h>
#include <platform/fault.h>

#include <cstring>

#include "transfer_test.h"

namespace {

constexpr LONGLONG EndOfFile = (LONGLONG)0xFFFFFFFFFFFFFFFFull;  // FILE_WRITE_TO_END_OF_FILE

std::u16string DeviceName(PDEVICE_OBJECT Device) {
    UCHAR buffer[512];
    ULONG returned = 0;
    if (!NT_SUCCESS(ObQueryNameString(Device, buffer, sizeof(buffer), &returned))) return u"";
    PUNICODE_STRING name = &((POBJECT_NAME_INFORMATION)buffer)->Name;
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

class WriteTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        link_ = CreateFile(VEXO_NTC_FCB, u"\\a.txt", FileContext, 10);
        file_ = link_->Fcb;
        file_->Header.ValidDataLength.QuadPart = 10;
        fileObject_ = Open(file_, link_, HandleContext);
        fileObject_->Flags |= FO_SYNCHRONOUS_IO;
        std::memset(data_, 'w', sizeof(data_));
    }

    std::unique_ptr<TRANSFER> Write(LONGLONG Offset, ULONG Length, ULONG Flags = IRP_NOCACHE,
                                    std::function<VOID()> Before = nullptr, PFILE_OBJECT FileObject = nullptr) {
        PFILE_OBJECT target = FileObject ? FileObject : fileObject_;
        return std::make_unique<TRANSFER>([=, this](SENT_IRP* Sent) {
            if (Before) Before();
            SendWrite(Sent, target, Offset, Length, data_, Flags | IRP_SYNCHRONOUS_API);
            WaitFor(Sent);
        });
    }

    // The request the serving thread holds, answered with Fields at bytes 8 to 15 and Error.
    UMCB_REQUEST_RECORD Take() {
        EXPECT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        return serving_->Request();
    }
    VOID Answer(ULONGLONG Field8, ULONG Error = 0) {
        serving_->Request().FileContext = Field8;
        serving_->Block->ReplyStatus = Error;
        serving_->StartExchange();
    }

    PLINK_OBJECT link_ = nullptr;
    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    UCHAR data_[32];
};

// One request the serving process receives and how it answers.
struct SEEN {
    USHORT Kind;
    ULONGLONG Offset;  // kind 7: the offset; kind 10: the end of file
    ULONG Length;      // kind 7 only
    ULONGLONG Answer8;
    ULONG Error;
};

struct ASKED_CASE {
    const char* Name;
    BOOLEAN SizeReports;
    LONGLONG Offset;
    ULONG Length;
    std::vector<SEEN> Seen;
    NTSTATUS Status;
    ULONG Information;
    LONGLONG FileSize;  // afterwards
    LONGLONG ValidDataLength;
};

const ASKED_CASE AskedCases[] = {
    {"WithinTheFile", TRUE, 2, 4, {{UMCB_REQ_WRITE_FILE, 2, 4, 4, 0}}, STATUS_SUCCESS, 4, 10, 10},
    {"AtTheEndOfFileOffset",
     TRUE,
     EndOfFile,
     5,
     {{UMCB_REQ_SET_FILE_SIZES, 15, 0, 0, 0}, {UMCB_REQ_WRITE_FILE, 10, 5, 5, 0}},
     STATUS_SUCCESS,
     5,
     15,
     15},
    {"ExtendingUnreported", FALSE, 8, 4, {{UMCB_REQ_WRITE_FILE, 8, 4, 4, 0}}, STATUS_SUCCESS, 4, 12, 12},
    // Only the low 32 bits count.
    {"CountInTheLowBits", TRUE, 0, 4, {{UMCB_REQ_WRITE_FILE, 0, 4, 0x700000004ull, 0}}, STATUS_SUCCESS, 4, 10, 10},
    {"FewerWritten", TRUE, 0, 4, {{UMCB_REQ_WRITE_FILE, 0, 4, 3, 0}}, STATUS_UNSUCCESSFUL, 0, 10, 10},
    {"MoreWritten", TRUE, 0, 4, {{UMCB_REQ_WRITE_FILE, 0, 4, 5, 0}}, STATUS_UNSUCCESSFUL, 0, 10, 10},
    {"Refused", TRUE, 0, 4, {{UMCB_REQ_WRITE_FILE, 0, 4, 4, 5}}, STATUS_ACCESS_DENIED, 0, 10, 10},
    {"ExtendingFailsAndIsToldBack",
     TRUE,
     8,
     8,
     {{UMCB_REQ_SET_FILE_SIZES, 16, 0, 0, 0}, {UMCB_REQ_WRITE_FILE, 8, 8, 2, 0}, {UMCB_REQ_SET_FILE_SIZES, 10, 0, 0, 0}},
     STATUS_UNSUCCESSFUL,
     0,
     10,
     10},
    {"EndOfFileRefused", TRUE, EndOfFile, 5, {{UMCB_REQ_SET_FILE_SIZES, 15, 0, 0, 5}}, STATUS_ACCESS_DENIED, 0, 10,
     10},
};

class AskedWriteTest : public WriteTest, public ::testing::WithParamInterface<ASKED_CASE> {};

enum TARGET { TheFile, ADirectory, TheVolume };

struct UNASKED_CASE {
    const char* Name;
    TARGET Target;
    LONGLONG Offset;
    ULONG Length;
    ULONG Flags;
    ULONGLONG MaxFileSize;
    ULONG FcbState;
    ULONG VcbState;
    NTSTATUS Status;
    ULONG Information;
};

const UNASKED_CASE UnaskedCases[] = {
    {"NothingToWrite", TheFile, 0, 0, IRP_NOCACHE, 0, 0, 0, STATUS_SUCCESS, 0},
    {"PastTheLargestOffset", TheFile, MAXLONGLONG - 2, 4, IRP_NOCACHE, 0, 0, 0, STATUS_DISK_FULL, 0},
    {"BelowZero", TheFile, -5, 4, IRP_NOCACHE, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {"BelowZeroAndNothingToWrite", TheFile, -5, 0, IRP_NOCACHE, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {"PastTheMaximumFileSize", TheFile, 10, 4, IRP_NOCACHE, 12, 0, 0, STATUS_ACCESS_DENIED, 0},
    {"DeletedFileTakesItAll", TheFile, 0, 4, IRP_NOCACHE, 0, FCB_STATE_DELETED, 0, STATUS_SUCCESS, 4},
    {"PagingPastTheEndOfFile", TheFile, 12, 4, IRP_NOCACHE | IRP_PAGING_IO, 0, 0, 0, STATUS_SUCCESS, 0},
    {"ShutDownVolume", TheFile, 0, 4, IRP_NOCACHE, 0, 0, VCB_STATE_FLAG_SHUTDOWN, STATUS_TOO_LATE, 0},
    {"Directory", ADirectory, 0, 4, IRP_NOCACHE, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {"VolumeOpen", TheVolume, 0, 4, IRP_NOCACHE, 0, 0, 0, STATUS_NOT_SUPPORTED, 0},
};

class UnaskedWriteTest : public WriteTest, public ::testing::WithParamInterface<UNASKED_CASE> {};

}  // namespace

TEST_P(AskedWriteTest, TheServingProcessGetsTheDataAndMustTakeItWhole) {
    const ASKED_CASE& c = GetParam();
    if (c.SizeReports) vcb_->VcbOptions |= VCB_OPTION_SIZE_REPORTS;
    serving_->StartExchange();
    auto writer = Write(c.Offset, c.Length);
    for (const SEEN& seen : c.Seen) {
        UMCB_REQUEST_RECORD request = Take();
        ASSERT_EQ(request.Kind, seen.Kind);
        EXPECT_EQ(request.FileContext, FileContext);
        EXPECT_EQ(request.HandleContext, WireHandle);
        UMCB_TRANSFER_REQUEST fields;
        std::memcpy(&fields, &request, sizeof(fields));
        EXPECT_EQ(fields.Offset, seen.Offset);
        if (seen.Kind == UMCB_REQ_WRITE_FILE) {
            EXPECT_EQ(fields.SubKind, UMCB_SUBKIND_FILE);
            EXPECT_EQ(fields.Length, seen.Length);
            ASSERT_EQ(request.ParameterCount, 1u);
            EXPECT_EQ(request.Parameters[0].Length, seen.Length);
            EXPECT_EQ(std::memcmp(serving_->ParameterData(0), data_, seen.Length), 0);
        }
        Answer(seen.Answer8, seen.Error);
    }
    IO_STATUS_BLOCK sent = writer->Join();
    EXPECT_EQ(sent.Status, c.Status);
    EXPECT_EQ(sent.Information, c.Information);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, c.FileSize);
    EXPECT_EQ(file_->Header.ValidDataLength.QuadPart, c.ValidDataLength);
    EXPECT_EQ(serving_->WaitCall(50), STATUS_TIMEOUT) << "a request more than the table's";
    EXPECT_EQ((fileObject_->Flags & FO_FILE_MODIFIED) != 0, NT_SUCCESS(c.Status));
}

INSTANTIATE_TEST_SUITE_P(Writes, AskedWriteTest, ::testing::ValuesIn(AskedCases),
                         [](const ::testing::TestParamInfo<ASKED_CASE>& info) { return std::string(info.param.Name); });

TEST_P(UnaskedWriteTest, RefusedOrEmptyWritesAskNothing) {
    const UNASKED_CASE& c = GetParam();
    vcb_->VcbOptions |= VCB_OPTION_SIZE_REPORTS;
    vcb_->MaxFileSize = c.MaxFileSize;
    file_->FcbState |= c.FcbState;
    vcb_->VcbState |= c.VcbState;
    PFILE_OBJECT target = fileObject_;
    if (c.Target == ADirectory) target = CreateFileObject(AddPath(u"\\dir", VEXO_NTC_DCB)->Fcb);
    if (c.Target == TheVolume) target = CreateFileObject(vcb_);
    serving_->StartExchange();
    IO_STATUS_BLOCK sent = Write(c.Offset, c.Length, c.Flags, nullptr, target)->Join();
    EXPECT_EQ(sent.Status, c.Status);
    EXPECT_EQ(sent.Information, c.Information);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 10);
    EXPECT_EQ(serving_->WaitCall(50), STATUS_TIMEOUT) << "the serving process was asked";
    file_->FcbState &= ~c.FcbState;
    vcb_->VcbState &= ~c.VcbState;
}

INSTANTIATE_TEST_SUITE_P(Writes, UnaskedWriteTest, ::testing::ValuesIn(UnaskedCases),
                         [](const ::testing::TestParamInfo<UNASKED_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// The lazy writer writes what the file already has: past valid data it moves neither size.
TEST_F(WriteTest, ALazyWriterWriteChangesNoSize) {
    vcb_->VcbOptions |= VCB_OPTION_SIZE_REPORTS;
    file_->Header.ValidDataLength.QuadPart = 6;
    serving_->StartExchange();
    auto writer = Write(4, 6, IRP_NOCACHE | IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, [] { IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP); });
    UMCB_REQUEST_RECORD request = Take();
    EXPECT_EQ(request.Kind, UMCB_REQ_WRITE_FILE) << "no size report";
    Answer(6);
    IO_STATUS_BLOCK sent = writer->Join();
    EXPECT_EQ(sent.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent.Information, 6u);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 10);
    EXPECT_EQ(file_->Header.ValidDataLength.QuadPart, 6);
}

// Past the Windows cache nothing waits for a lazy write: it is acknowledged at once, counts
// as in flight until answered, and a short answer reaches the user as a lost write naming
// the volume's device and the file.
TEST_F(WriteTest, ALazyWriteBypassingTheCacheIsAcknowledgedBeforeItIsServed) {
    vcb_->VcbState |= VCB_STATE_FLAG_BYPASS_CACHE;
    IopTakeHardErrors();
    auto writer = Write(0, 8, IRP_NOCACHE | IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, [] { IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP); });
    IO_STATUS_BLOCK sent = writer->Join();
    EXPECT_EQ(sent.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent.Information, 8u);
    EXPECT_EQ(file_->NonPaged->OutstandingAsyncWrites, 1);
    std::memset(data_, 'x', sizeof(data_));  // the request has its own copy
    serving_->StartExchange();
    UMCB_REQUEST_RECORD request = Take();
    EXPECT_EQ(request.Kind, UMCB_REQ_WRITE_FILE);
    EXPECT_EQ(serving_->ParameterData(0)[0], 'w');
    Answer(7);
    ASSERT_TRUE(Eventually([&] { return file_->NonPaged->OutstandingAsyncWrites == 0; }));
    std::vector<IOP_HARD_ERROR> errors = IopTakeHardErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Status, STATUS_LOST_WRITEBEHIND_DATA);
    EXPECT_TRUE(errors[0].Informational);
    EXPECT_EQ(errors[0].String, DeviceName(vcb_->RealDevice) + u"\\a.txt");
    vcb_->VcbState &= ~VCB_STATE_FLAG_BYPASS_CACHE;
}

// While an asynchronous write is in flight a read that may not wait is posted, and one that
// may waits until the write is answered.
TEST_F(WriteTest, ReadsWaitForAsynchronousWritesInFlight) {
    vcb_->VcbState |= VCB_STATE_FLAG_BYPASS_CACHE;
    IopTakeHardErrors();
    ASSERT_EQ(Write(0, 4, IRP_NOCACHE | IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, [] { IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP); })
                  ->Join()
                  .Status,
              STATUS_SUCCESS);
    UCHAR buffer[4];
    auto reader = std::make_unique<TRANSFER>([&](SENT_IRP* Sent) {
        SendRead(Sent, fileObject_, 0, 4, buffer, IRP_NOCACHE | IRP_SYNCHRONOUS_API);
        WaitFor(Sent);
    });
    serving_->StartExchange();
    UMCB_REQUEST_RECORD first = Take();
    EXPECT_EQ(first.Kind, UMCB_REQ_WRITE_FILE) << "the write is served before the read";
    Answer(4);
    UMCB_REQUEST_RECORD second = Take();
    EXPECT_EQ(second.Kind, UMCB_REQ_READ_FILE);
    serving_->Request().Parameters[0].Length = 4;
    serving_->StartExchange();
    EXPECT_EQ(reader->Join().Status, STATUS_SUCCESS);
    EXPECT_TRUE(IopTakeHardErrors().empty());
    vcb_->VcbState &= ~VCB_STATE_FLAG_BYPASS_CACHE;
}

// Every allocation of a write failing fails it, with the sizes as they were.
TEST_F(WriteTest, AnAllocationThatFailsFailsTheWriteAndLeavesTheSizes) {
    // The write's own IRP is the first, the carrier the second.
    PlatFaultInject("IoAllocateIrp", 2, STATUS_INSUFFICIENT_RESOURCES);
    IO_STATUS_BLOCK sent = Write(8, 4)->Join();
    PlatFaultClearAll();
    EXPECT_EQ(sent.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 10);
    EXPECT_EQ(file_->Header.ValidDataLength.QuadPart, 10);

    vcb_->VcbState |= VCB_STATE_FLAG_BYPASS_CACHE;
    PlatFaultInject("ExAllocatePoolWithTag", 0, STATUS_INSUFFICIENT_RESOURCES);
    sent = Write(0, 4, IRP_NOCACHE | IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO, [] { IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP); })->Join();
    PlatFaultClearAll();
    EXPECT_EQ(sent.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(file_->NonPaged->OutstandingAsyncWrites, 0);
    vcb_->VcbState &= ~VCB_STATE_FLAG_BYPASS_CACHE;
}

// A write the serving process never answers times out. Its end of file cannot be told back
// on the queue the time-out blocked, so the file keeps the size the serving process has.
TEST_F(WriteTest, AWriteTheServingProcessNeverAnswersTimesOutAndKeepsTheSizeTold) {
    PEPROCESS server = nullptr;
    HANDLE handle = NULL;
    PUMCB_CHANNEL timed = CreateChannel(60000, &server, &handle);
    ASSERT_NE(timed, nullptr);
    vcb_->Channel = timed;
    vcb_->VcbOptions |= VCB_OPTION_SIZE_REPORTS;
    SERVING_THREAD serving(server, handle);
    serving.StartExchange();
    auto writer = Write(8, 4);
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_SET_FILE_SIZES);
    serving.StartExchange();
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving.Request().Kind, UMCB_REQ_WRITE_FILE);
    IO_STATUS_BLOCK sent = writer->Join();
    EXPECT_EQ(sent.Status, STATUS_RETRY);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 12);
    vcb_->Channel = channel_;
}
