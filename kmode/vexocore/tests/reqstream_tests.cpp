// Request kind 14: FileStreamInformation of a file or directory. The caller's own query is
// the carrier; on a file the unnamed data stream's entry comes from the driver, and the
// serving process's named streams are checked and chained behind it.
#include "filereq_test.h"

#include <vector>

namespace {

// Builds the stream listings a serving process could return, sends FileStreamInformation queries
// on a file or a directory, and compares what reaches the caller with what was answered. Query
// sends from a separate sender, so the test can catch the request with WaitCall, reply through
// Answer and wait for the end; the results in sent_ and buffer_ are read after that. The fixture
// has one of each, so one query runs at a time. The last test puts a small driver behind the file
// and expects its answer instead. The constant is 24 fixed bytes plus 14 of name, 38, rounded up
// to a multiple of 8.
constexpr ULONG BuiltInEntryBytes = 40;

// One entry as the serving process writes it: fixed part and name, the next one at the
// given offset (0 on the last).
VOID PutStream(std::vector<UCHAR>* Listing, ULONG At, const std::u16string& Name, ULONG Next, LONGLONG Size) {
    ULONG nameLength = (ULONG)(Name.size() * 2);
    // Growing to the larger size keeps entries already written, even when the new one overlaps
    // them, and fills gaps with zeros. The pointer below is taken afterwards, since resize may
    // move the storage.
    Listing->resize(std::max<size_t>(Listing->size(), At + 24 + nameLength), 0);
    PUCHAR entry = Listing->data() + At;
    RtlCopyMemory(entry, &Next, 4);
    RtlCopyMemory(entry + 4, &nameLength, 4);
    RtlCopyMemory(entry + 8, &Size, 8);
    RtlCopyMemory(entry + 16, &Size, 8);
    RtlCopyMemory(entry + 24, Name.data(), nameLength);
}

// ":a:$DATA" (16 bytes of name: an entry of 40) and ":stream:$DATA" (26: 50, rounded 56).
std::vector<UCHAR> TwoStreams(ULONG FirstNext) {
    std::vector<UCHAR> listing;
    PutStream(&listing, 0, u":a:$DATA", FirstNext, 7);
    // With 40 the second entry starts where the first ends, 24 + 16, and the listing is 40 + 50 =
    // 90 bytes, unpadded at its end. With 36 it overwrites the last 4 bytes of the first name.
    PutStream(&listing, FirstNext ? FirstNext : 40, u":stream:$DATA", 0, 9);
    return listing;
}

class NamedStreamsTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so the rest has to
        // be skipped here.
        if (HasFatalFailure()) return;
        // With this flag off, the query is refused with STATUS_INVALID_PARAMETER.
        vcb_->VcbState |= VCB_STATE_FLAG_MOUNT_0002;
        PLINK_OBJECT fileLink = CreateFile(VEXO_NTC_FCB, u"\\a.txt", 0x61, 5000);
        file_ = fileLink->Fcb;
        file_->Header.AllocationSize.QuadPart = 8192;
        fileObject_ = Open(file_, fileLink, 0x62);
        PLINK_OBJECT directoryLink = CreateFile(VEXO_NTC_DCB, u"\\Docs", 0x71);
        directory_ = directoryLink->Fcb;
        directoryObject_ = Open(directory_, directoryLink, 0x72);
        // WaitCall can catch a request only while an exchange is under way; Answer starts the next
        // one.
        serving_->StartExchange();
    }

    // A FileStreamInformation query of Length bytes on the open.
    std::unique_ptr<SENDER> Query(PFILE_OBJECT FileObject, ULONG Length) {
        // The fill keeps bytes nobody wrote from looking like zeros. It may also move the storage,
        // so no earlier query may still be using the buffer.
        buffer_.assign(Length, 0xCC);
        PFCB fcb = (PFCB)FileObject->FsContext;
        return Send(
            &sent_, FileObject,
            [=](PIRP_CONTEXT IrpContext, PIRP Irp) {
                return FsSendNamedStreamsRequest(IrpContext, Irp, fcb, CcbOf(FileObject));
            },
            [=, this](PIRP Irp) {
                Irp->AssociatedIrp.SystemBuffer = buffer_.data();
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
                stack->Parameters.QueryFile.Length = Length;
                stack->Parameters.QueryFile.FileInformationClass = FileStreamInformation;
            });
    }

    // Answers the listing the serving thread holds.
    VOID Answer(ULONG ReplyStatus, const std::vector<UCHAR>& Listing) {
        if (!Listing.empty()) RtlCopyMemory(serving_->ParameterData(0), Listing.data(), Listing.size());
        serving_->Request().Parameters[0].Length = (ULONG)Listing.size();
        serving_->Block->ReplyStatus = ReplyStatus;
        // Data, length and status must be in place by now: this call delivers the reply.
        serving_->StartExchange();
    }

    VOID ExpectBuiltInEntry(ULONG NextEntryOffset) {
        FILE_STREAM_INFORMATION entry;
        RtlCopyMemory(&entry, buffer_.data(), sizeof(entry));
        EXPECT_EQ(entry.NextEntryOffset, NextEntryOffset);
        EXPECT_EQ(entry.StreamNameLength, 14u);
        EXPECT_EQ(entry.StreamSize.QuadPart, 5000);
        EXPECT_EQ(entry.StreamAllocationSize.QuadPart, 8192);
        EXPECT_EQ(Text(buffer_.data() + 24, 14), u"::$DATA");
    }

    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    PFCB directory_ = nullptr;
    PFILE_OBJECT directoryObject_ = nullptr;
    std::vector<UCHAR> buffer_;
    SENT_IRP sent_ = {};
};

}  // namespace

// 39 bytes would hold the entry's 38 but not its rounded size of 40, so the query ends in the
// driver and returns no bytes.
TEST_F(NamedStreamsTest, ABufferTooSmallForTheDataStreamDoesNotReachTheServingProcess) {
    auto sender = Query(fileObject_, BuiltInEntryBytes - 1);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sent_.IoStatus.Information, 0u);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was asked";
}

// A buffer of exactly 40 leaves no room for named streams, yet the serving process is still asked,
// with a parameter of length 0. Information counts the 2 bytes of padding, and a next offset of 0
// marks the only entry.
TEST_F(NamedStreamsTest, AFileWithoutNamedStreamsHasItsDataStreamAlone) {
    auto sender = Query(fileObject_, BuiltInEntryBytes);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    const UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_ENUMERATE_NAMED_STREAMS);
    EXPECT_EQ(request.FileContext, 0x61u);
    EXPECT_EQ(request.HandleContext, 0x62u);
    EXPECT_EQ(request.Specific.Ulong[0], 2u) << "a file open";
    ASSERT_EQ(request.ParameterCount, 1u);
    EXPECT_EQ(request.Parameters[0].Length, 0u) << "the rest after the data stream";
    EXPECT_FALSE(sender->Wait(20)) << "the query waits for the answer";
    Answer(0, {});
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent_.IoStatus.Information, BuiltInEntryBytes);
    ExpectBuiltInEntry(0);
}

// The driver keeps 40 of the 200 bytes for its own entry and offers 160. The 90 bytes answered go
// behind it unchanged, since next offsets are relative to their own entry, and Information is 130.
TEST_F(NamedStreamsTest, NamedStreamsFollowTheDataStream) {
    auto sender = Query(fileObject_, 200);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Parameters[0].Length, 160u);
    std::vector<UCHAR> listing = TwoStreams(40);
    Answer(0, listing);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent_.IoStatus.Information, BuiltInEntryBytes + listing.size());
    ExpectBuiltInEntry(BuiltInEntryBytes);
    EXPECT_EQ(memcmp(buffer_.data() + BuiltInEntryBytes, listing.data(), listing.size()), 0);
}

// No entry of the driver comes first here, so all 200 bytes are offered and the 90 answered start
// at offset 0.
TEST_F(NamedStreamsTest, ADirectoryListsOnlyWhatTheServingProcessAnswers) {
    auto sender = Query(directoryObject_, 200);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(serving_->Request().Specific.Ulong[0], 3u) << "a directory open";
    EXPECT_EQ(serving_->Request().Parameters[0].Length, 200u);
    std::vector<UCHAR> listing = TwoStreams(40);
    Answer(0, listing);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent_.IoStatus.Information, listing.size());
    EXPECT_EQ(memcmp(buffer_.data(), listing.data(), listing.size()), 0);
}

TEST_F(NamedStreamsTest, AMalformedOrFailedListingFailsTheQuery) {
    struct LISTING_CASE {
        const char* Name;
        std::vector<UCHAR> Listing;
        ULONG ReplyStatus;
        NTSTATUS Status;
    };
    std::vector<UCHAR> tooShort(25, 0);
    // The next offset says 36 where the first entry takes 24 + 16 = 40.
    std::vector<UCHAR> unaligned = TwoStreams(36);
    std::vector<UCHAR> truncated = TwoStreams(40);
    // 88 bytes remain, while the last entry's 26-byte name ends at 90.
    truncated.resize(truncated.size() - 2);
    const LISTING_CASE cases[] = {
        {"TooShort", tooShort, 0, STATUS_UNSUCCESSFUL},
        {"NextNotTheEntrySize", unaligned, 0, STATUS_UNSUCCESSFUL},
        {"LastNameCutShort", truncated, 0, STATUS_UNSUCCESSFUL},
        {"BufferTooSmall", {}, 122, STATUS_BUFFER_OVERFLOW},
        {"Refused", {}, 5, STATUS_ACCESS_DENIED},
    };
    // A directory is queried, so the outcome depends on the answer alone, with no entry of the
    // driver beside it.
    for (const LISTING_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        auto sender = Query(directoryObject_, 200);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        Answer(each.ReplyStatus, each.Listing);
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(sent_.IoStatus.Status, each.Status);
        EXPECT_EQ(sent_.IoStatus.Information, 0u);
    }
}

TEST_F(NamedStreamsTest, OnlyVolumesWithNamedStreamsListThemAndNotForAStream) {
    file_->FcbState |= FCB_STATE_NAMED_STREAM;
    auto sender = Query(fileObject_, 200);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_INVALID_PARAMETER);

    // The first reason for refusal is undone before the second is set up, so the missing volume
    // flag alone explains the second status.
    file_->FcbState &= ~FCB_STATE_NAMED_STREAM;
    vcb_->VcbState &= ~VCB_STATE_FLAG_MOUNT_0002;
    sender = Query(fileObject_, 200);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(sent_.IoStatus.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "nothing was asked";
}

namespace {

// The file system of a backing file: it answers stream queries of its own file object with
// one entry, at once or after marking the request pending.
struct BACKING_FILE_SYSTEM {
    PFILE_OBJECT FileObject = nullptr;
    BOOLEAN Pend = FALSE;
    ULONG Queries = 0;
};
// A dispatch routine gets no context argument, so the state is reached through this pointer. It
// must be set before a request arrives and is valid only while the test's local object lives.
BACKING_FILE_SYSTEM* BackingFileSystem;

// Checks the file object as well as the class, so a query forwarded with another file object
// fails. Its entry stays at 24 + 14 = 38 bytes, unlike the driver's 40, which shows who answered.
// The query must offer at least that much room.
NTSTATUS BackingDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_QUERY_INFORMATION && stack->FileObject == BackingFileSystem->FileObject &&
        stack->Parameters.QueryFile.FileInformationClass == FileStreamInformation) {
        BackingFileSystem->Queries++;
        std::vector<UCHAR> listing;
        PutStream(&listing, 0, u"::$DATA", 0, 3);
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, listing.data(), listing.size());
        Irp->IoStatus.Information = listing.size();
        status = STATUS_SUCCESS;
    }
    Irp->IoStatus.Status = status;
    // Marking comes before completion, after which the IRP may no longer be touched; the return
    // value therefore uses the local status. A routine that marks an IRP pending must return
    // STATUS_PENDING even if it has already completed it.
    if (BackingFileSystem->Pend) IoMarkIrpPending(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return BackingFileSystem->Pend ? STATUS_PENDING : status;
}

NTSTATUS BackingDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = BackingDispatch;
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

}  // namespace

// The serving process is not asked: the backing file's own file system answers, whether it
// completes at once or returns STATUS_PENDING.
TEST_F(NamedStreamsTest, AFileWithABackingFileHasItsFileSystemAnswer) {
    BACKING_FILE_SYSTEM backing;
    BackingFileSystem = &backing;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(MachineStartLinkedDriver(u"BackingTestFs", BackingDriverEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    RunAsSystemThread([&] {
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device), STATUS_SUCCESS);
        // The I/O manager clears this flag only for devices made in the driver's entry routine;
        // this one is made later.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    });
    FILE_OBJECT backingFile = {};
    backingFile.Type = IO_TYPE_FILE;
    backingFile.Size = sizeof(FILE_OBJECT);
    backingFile.DeviceObject = device;
    backing.FileObject = &backingFile;
    file_->FcbState |= FCB_STATE_BACKING_FILE;
    file_->BackingFileObject = &backingFile;

    for (BOOLEAN pend : {FALSE, TRUE}) {
        SCOPED_TRACE(pend);
        backing.Pend = pend;
        auto sender = Query(fileObject_, 100);
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(sent_.IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(sent_.IoStatus.Information, 38u) << "the backing file system's answer, as it is";
        EXPECT_EQ(Text(buffer_.data() + 24, 14), u"::$DATA");
    }
    EXPECT_EQ(backing.Queries, 2u);
    EXPECT_EQ(serving_->WaitCall(20), STATUS_TIMEOUT) << "the serving process was not asked";

    // The file's record outlives this function, so it has to drop the local file object before
    // that object and the device are gone.
    file_->FcbState &= ~FCB_STATE_BACKING_FILE;
    file_->BackingFileObject = NULL;
    RunAsSystemThread([&] { IoDeleteDevice(device); });
    EXPECT_EQ(MachineStopService(u"BackingTestFs"), STATUS_SUCCESS);
}
