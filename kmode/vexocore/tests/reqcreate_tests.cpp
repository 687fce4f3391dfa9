// The opens the create path announces to the serving process (kind 1), on a volume whose
// serving threads answer raw records: what the serving process receives, what the core keeps
// of an answer, the take-over of a backing file, answers that come after the opener gave up
// or race its time-out (handed back with a cleanup and a close notice at the head of the
// file's queue), failures at each allocation, and the open references of every request back
// at zero.
#include "filereq_test.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

constexpr ULONG TimeoutMs = 2000;  // of the machine: 20 ms of the host
// The high halves are not zero and differ from each other, so a context kept at full width or
// taken from the wrong field would fail the checks for 0x51 and 0x52.
constexpr ULONGLONG AnsweredFileContext = 0x100000051;  // the driver keeps the low 32 bits
constexpr ULONGLONG AnsweredHandleContext = 0x200000052;
constexpr PCWSTR BackingPath = u"\\??\\C:\\backing\\File.txt";

// A handle record made by the driver's creator, with its preallocated notices, for a record
// reached through Link.
struct OPEN {
    // NULL, as is Fcb, for an open made by NewVolumeOpen. ReferencesBalanced looks at this to
    // leave out the counts of a file.
    PLINK_OBJECT Link;
    PFCB Fcb;
    PFILE_OBJECT FileObject;
    PCCB Ccb;
};

// The arguments of one FsSendCreateRequest call, by default a plain read open of an existing file.
// SendCreate copies the structure, but Descriptor is only a pointer, so the descriptor itself must
// live until the sender is done.
struct CREATE_CALL {
    ULONG Options = 0;
    ACCESS_MASK Access = FILE_READ_DATA;
    ULONG Disposition = FILE_OPEN;
    ULONG Share = FILE_SHARE_READ;
    ULONG Attributes = 0;
    // FALSE passes a NULL pointer for the size, which is a different call from passing a size of
    // 0.
    BOOLEAN WithAllocationSize = FALSE;
    ULONGLONG AllocationSize = 0;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
};

// What AnswerCreate writes into the request record. The defaults are a successful answer with both
// contexts and no backing file, so a test names only what differs.
struct CREATE_REPLY {
    ULONG Error = 0;
    ULONGLONG FileContext = AnsweredFileContext;
    ULONGLONG HandleContext = AnsweredHandleContext;
    ULONG Flags = 0;
    HANDLE BackingHandle = NULL;
    USHORT SubKind = 0;  // 0: as asked
};

// A test sends an open from a SENDER thread, waits until the serving thread is handed the request,
// looks at the record, answers it and then waits for the sender. The serving thread must have an
// exchange started before WaitCall can return a request. Status and the reference counts are
// looked at only after the sender has finished.
class CreateRequestTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        vcb_->MaxPathLength = 64;
        // Some open references are dropped on this thread, so the counts of a volume without it
        // might not return to zero. It runs until TearDown has seen the last reference go.
        RunAsSystemThread([&] { ASSERT_EQ(FsStartDereferenceThread(vcb_), STATUS_SUCCESS); });
        // The senders' IRPs need a file object. This one is of the root and separate from the
        // opens under test, so the state of those is changed by the create request alone.
        carrierObject_ = Open(root_, rootLink_, 0);
    }

    void TearDown() override {
        // A request still held goes with its channel, and its references with it.
        timed_.reset();
        if (timedChannel_ != nullptr) CloseTimedChannel();
        if (timedServer_ != nullptr) PlatTerminateProcess(timedServer_, STATUS_SUCCESS);
        // UseTimedChannel points the volume at a channel that is closed by now. Tests that did not
        // use one get the same value written again.
        vcb_->Channel = channel_;
        // References can still be on their way through the dereference thread. The records may be
        // taken apart only after the count is zero, and the thread may be stopped only after that.
        EXPECT_TRUE(Eventually([&] { return vcb_->OpenFileCount == 0; }));
        RunAsSystemThread([&] {
            for (const OPEN& open : opens_) {
                FsDeleteCcb(NULL, open.Ccb);
                ObDereferenceObject(open.FileObject);
            }
            // A backing file is held twice, by an object reference and by a handle, and both have
            // to go before the directory is removed below. The fields are cleared so that nothing
            // releases them a second time.
            for (PLIST_ENTRY entry = vcb_->FcbList.Flink; entry != &vcb_->FcbList; entry = entry->Flink) {
                PFCB fcb = CONTAINING_RECORD(entry, FCB, FcbLinks);
                if (fcb->BackingFileObject != NULL) ObDereferenceObject(fcb->BackingFileObject);
                if (fcb->BackingFileHandle != NULL) ZwClose(fcb->BackingFileHandle);
                fcb->BackingFileObject = NULL;
                fcb->BackingFileHandle = NULL;
                FreeCountedStringBuffer(&fcb->BackingFileName);
            }
            FsStopDereferenceThread(vcb_);
        });
        // The qualified name is the host directory of the machine. The plain root_ of this fixture
        // is the record of the volume's root directory.
        std::filesystem::remove_all(MachineTest::root_ + "/C/backing");
        FileRequestTest::TearDown();
    }

    // Each path other than the root makes a new file record. A second open of the same file
    // therefore goes through OpenLink with the first one's link, as the tests with first and
    // second do.
    OPEN NewOpen(const std::u16string& Path, NODE_TYPE_CODE Type = VEXO_NTC_FCB, ULONGLONG FileContext = 0) {
        return OpenLink(Path == u"\\" ? rootLink_ : CreateFile(Type, Path, FileContext));
    }

    OPEN OpenLink(PLINK_OBJECT Link) {
        OPEN open = {};
        open.Link = Link;
        open.Fcb = Link->Fcb;
        RunAsSystemThread([&] {
            open.FileObject = IoCreateStreamFileObject(NULL, realDevice_);
            open.Ccb = FsCreateCcb(NULL, open.Link, open.FileObject);
        });
        // TearDown deletes the handle record and drops the file object of everything listed here,
        // so a test must not do either itself.
        opens_.push_back(open);
        return open;
    }

    // The handle record is made without a link, so Link and Fcb stay NULL. The volume is given
    // through a context on the stack that has only its Vcb set and is not used after the call.
    OPEN NewVolumeOpen() {
        OPEN open = {};
        RunAsSystemThread([&] {
            IRP_CONTEXT context = {};
            context.Vcb = vcb_;
            open.FileObject = IoCreateStreamFileObject(NULL, realDevice_);
            open.Ccb = FsCreateCcb(&context, NULL, open.FileObject);
        });
        opens_.push_back(open);
        return open;
    }

    // The sender holds the volume exclusively, as the create path does. Before runs right
    // before the call.
    std::unique_ptr<SENDER> SendCreate(NTSTATUS* Status, const OPEN& Open, const CREATE_CALL& Call = {},
                                       std::function<void()> Before = nullptr) {
        // Open and Call are captured by value because the sender runs after this function has
        // returned. The inner lambda can capture by reference, since HoldingVolume calls it before
        // it returns. The access mask is passed by address, so each send gets its own copy.
        return Send(Status, carrierObject_, [=, this](PIRP_CONTEXT IrpContext) {
            return HoldingVolume([&] {
                ACCESS_MASK access = Call.Access;
                if (Before) Before();
                return FsSendCreateRequest(IrpContext, vcb_, Open.Fcb, Open.Ccb, Call.Options, &access,
                                           Call.Disposition, Call.Share, Call.Attributes,
                                           Call.WithAllocationSize ? &Call.AllocationSize : NULL, NULL,
                                           Call.Descriptor);
            });
        });
    }

    // The IRP context is not passed on, so the originator ids of a volume open can come only from
    // the handle record. AVolumeOpenSendsTheAccessAndNamesItsOpener compares them with the thread
    // and process kept there.
    std::unique_ptr<SENDER> SendOpenVolume(NTSTATUS* Status, const OPEN& Open, ACCESS_MASK Access = FILE_READ_DATA,
                                           ULONG Share = FILE_SHARE_READ) {
        return Send(Status, carrierObject_, [=, this](PIRP_CONTEXT) {
            return HoldingVolume([&] { return FsSendOpenVolumeRequest(vcb_, Open.Ccb, Access, Share, NULL); });
        });
    }

    template <typename BODY>
    NTSTATUS HoldingVolume(BODY Body) {
        // Normal kernel APCs have to be off before the resource is taken, or the thread could be
        // suspended while it owns the volume. The release therefore comes before the region is
        // left.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        NTSTATUS status = Body();
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
        return status;
    }

    // Answers the create request the serving thread holds and starts its next exchange.
    static VOID AnswerCreate(SERVING_THREAD& Serving, const CREATE_REPLY& Reply) {
        // The reply is written over the request in the same buffer. Fields that are not assigned,
        // such as a sub-kind left at 0, keep what the request had. A test must finish reading the
        // request before it answers, because the exchange started at the end can replace the
        // record.
        auto* reply = (PUMCB_CREATE_FILE_REPLY)&Serving.Request();
        if (Reply.SubKind) reply->SubKind = Reply.SubKind;
        reply->FileContext = Reply.FileContext;
        reply->HandleContext = Reply.HandleContext;
        // The record has room for 32 bits of the handle, so the value is narrowed by way of
        // ULONG_PTR.
        reply->BackingFileHandle = (ULONG)(ULONG_PTR)Reply.BackingHandle;
        reply->ReplyFlags = Reply.Flags;
        Serving.Block->ReplyStatus = Reply.Error;
        Serving.StartExchange();
    }

    // An open that the serving thread (waiting in an exchange) answers with its handle of a
    // backing file.
    NTSTATUS OpenAnsweredWithBackingFile(const OPEN& Open, HANDLE Server, ULONG Flags, const CREATE_CALL& Call = {}) {
        // The caller has to start the serving thread's exchange first, and the thread is waiting
        // in its next one afterwards. EXPECT is used here because the ASSERT macros cannot be used
        // in a function that returns a value.
        NTSTATUS status;
        auto sender = SendCreate(&status, Open, Call);
        EXPECT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        AnswerCreate(*serving_, {.Flags = UMCB_CREATE_BACKING_HANDLE | Flags, .BackingHandle = Server});
        EXPECT_TRUE(sender->Wait());
        return status;
    }

    // The requests the serving thread is handed next, each answered with success, until none
    // comes for a while.
    static std::vector<UMCB_REQUEST_RECORD> TakeRequests(SERVING_THREAD& Serving) {
        std::vector<UMCB_REQUEST_RECORD> taken;
        // The caller must have an exchange under way, and one is under way again on return, so
        // calls can follow one another. The loop ends at the first wait of 300 that brings no
        // request. Each record is copied before it is answered, since the next request reuses the
        // buffer.
        while (Serving.WaitCall(300) == STATUS_SUCCESS) {
            taken.push_back(Serving.Request());
            Serving.Block->ReplyStatus = 0;
            Serving.StartExchange();
        }
        return taken;
    }

    // The order of arrival is kept, so comparing the result with a list checks the order of the
    // notices as well as their kinds.
    static std::vector<USHORT> KindsOf(const std::vector<UMCB_REQUEST_RECORD>& Records) {
        std::vector<USHORT> kinds;
        for (const UMCB_REQUEST_RECORD& record : Records) kinds.push_back(record.Kind);
        return kinds;
    }

    // Every open reference a request took is dropped (some on the dereference thread).
    BOOLEAN ReferencesBalanced(const OPEN& Open) {
        // This polls because the last drop may still be pending on the dereference thread. For a
        // file the link, the record and the volume must all be at zero; for a volume open only the
        // volume's count applies. UserOpenCount is not part of it, as a successful open keeps that
        // raised.
        return Eventually([&] {
            BOOLEAN file = Open.Link == NULL || (Open.Link->ReferenceCount == 0 && Open.Fcb->ReferenceCount == 0);
            return file && vcb_->OpenFileCount == 0;
        });
    }

    // Cleanup tells whether the cleanup pair must be there, and FALSE requires it to be absent.
    // The close pair is required either way. Tests that pass TRUE set
    // VCB_STATE_FLAG_CLEANUP_REQUESTS before they make the open, because the notices are allocated
    // with the handle record.
    static BOOLEAN HoldsNotices(const OPEN& Open, BOOLEAN Cleanup) {
        return Open.Ccb->CloseIrp != NULL && Open.Ccb->CloseRequest != NULL &&
               (Open.Ccb->CleanupIrp != NULL) == Cleanup && (Open.Ccb->CleanupRequest != NULL) == Cleanup;
    }

    // This is stricter than the opposite of HoldsNotices: a record with only some of the four
    // pointers left fails both checks.
    static BOOLEAN HoldsNoNotices(const OPEN& Open) {
        return Open.Ccb->CloseIrp == NULL && Open.Ccb->CloseRequest == NULL && Open.Ccb->CleanupIrp == NULL &&
               Open.Ccb->CleanupRequest == NULL;
    }

    // A serving process whose channel times its requests out; the volume uses it. Its
    // serving thread waits for requests unless told otherwise.
    SERVING_THREAD* UseTimedChannel(BOOLEAN Serve = TRUE) {
        timedServer_ = CreateProcess();
        HANDLE channelHandle;
        EXPECT_EQ(ChannelHarnessCreate(timedServer_, TimeoutMs, nullptr, &timedChannel_, &channelHandle),
                  STATUS_SUCCESS);
        // The volume must use the new channel before an open is sent, so tests call this method
        // first. TearDown puts the volume's own channel back.
        vcb_->Channel = timedChannel_;
        timed_ = std::make_unique<SERVING_THREAD>(timedServer_, channelHandle);
        EXPECT_EQ(timed_->AttachStatus(), STATUS_SUCCESS);
        // Without an exchange nobody takes the request, so it times out while still queued. With
        // one, the request is handed out and then times out in the serving process's hands, and
        // the notices end up differently in the two cases.
        if (Serve) timed_->StartExchange();
        return timed_.get();
    }

    VOID CloseTimedChannel() {
        RunAsSystemThread([&] { EXPECT_EQ(ChannelClose(timedChannel_, TRUE), STATUS_SUCCESS); });
        // Clearing the pointer keeps TearDown from closing the channel again when a test has
        // already closed it.
        timedChannel_ = nullptr;
    }

    // C:\backing\File.txt, and a handle of it in the serving process's own table (opened
    // from a thread attached to it: its serving threads may be waiting in an exchange).
    HANDLE ServerOpenBacking(PEPROCESS Server, ACCESS_MASK Access) {
        std::filesystem::create_directories(MachineTest::root_ + "/C/backing");
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before the file is opened. Its 12 bytes are the file size that BackingAnswerTest expects
        // on the record.
        std::ofstream(MachineTest::root_ + "/C/backing/File.txt") << "twelve bytes";
        HANDLE handle = NULL;
        InProcess(Server, [&] {
            EXPECT_EQ(OpenBackingPath(Access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &handle), STATUS_SUCCESS);
        });
        // The value has a meaning only in the handle table of Server, which is why ServerClose
        // attaches to the same process to close it.
        return handle;
    }

    // With ObjectFlags 0 the handle goes into the table of the process the thread is attached to.
    // Share 0 makes the call a probe, as it fails while another open with read or write access is
    // left. SYNCHRONIZE is added because a synchronous open requires it.
    static NTSTATUS OpenBackingPath(ACCESS_MASK Access, ULONG Share, ULONG ObjectFlags, PHANDLE Handle) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, BackingPath);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | ObjectFlags, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        return ZwCreateFile(Handle, Access | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0, Share, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    }

    VOID ServerClose(PEPROCESS Server, HANDLE Handle) {
        InProcess(Server, [&] { EXPECT_EQ(ZwClose(Handle), STATUS_SUCCESS); });
    }

    // Body runs on a system thread that borrows the address space and handle table of Process. The
    // thread must be detached again before it ends, so Body has to return normally.
    VOID InProcess(PEPROCESS Process, std::function<void()> Body) {
        RunAsSystemThread([&] {
            KAPC_STATE state;
            KeStackAttachProcess((PRKPROCESS)Process, &state);
            Body();
            KeUnstackDetachProcess(&state);
        });
    }

    PFILE_OBJECT carrierObject_ = nullptr;  // the file object of the senders' IRPs
    std::vector<OPEN> opens_;
    std::unique_ptr<SERVING_THREAD> timed_;
    PEPROCESS timedServer_ = nullptr;
    PUMCB_CHANNEL timedChannel_ = nullptr;
};

// A view of the same record, not a copy, so it must not be used after the serving thread has
// started its next exchange.
const UMCB_CREATE_FILE_REQUEST& Fields(const UMCB_REQUEST_RECORD& Record) {
    return *(const UMCB_CREATE_FILE_REQUEST*)&Record;
}

// The slot depends on the kind of open: 2 for a file, after the name and the descriptor, and 0 for
// a volume open, which has neither.
UMCB_ORIGINATOR_IDS IdsOf(SERVING_THREAD& Serving, ULONG Slot) {
    UMCB_ORIGINATOR_IDS ids;
    RtlCopyMemory(&ids, Serving.ParameterData(Slot), sizeof(ids));
    return ids;
}

}  // namespace

//
// What the serving process receives.
//

struct LAYOUT_CASE {
    const char* Name;
    BOOLEAN Root;
    BOOLEAN Descriptor;
    BOOLEAN Originator;
    // One more than the highest slot in use, not the number of slots with content. Originator ids
    // alone still give 3, because they sit in slot 2 and the empty descriptor slot below them is
    // counted.
    ULONG ParameterCount;
};

class CreateLayoutTest : public CreateRequestTest, public ::testing::WithParamInterface<LAYOUT_CASE> {};

TEST_P(CreateLayoutTest, TheSlotsArePositional) {
    const LAYOUT_CASE& each = GetParam();
    if (each.Originator) vcb_->VcbOptions |= VCB_OPTION_ORIGINATOR_IDS;
    root_->FileContext = 0x80000001;
    OPEN open = each.Root ? NewOpen(u"\\") : NewOpen(u"\\dir\\a.txt", VEXO_NTC_FCB, 0x44);
    // An absolute descriptor without owner, group or lists. Its self-relative copy is therefore
    // nothing but the 20-byte header, which the length check relies on.
    UCHAR absolute[SECURITY_DESCRIPTOR_MIN_LENGTH] = {};
    ASSERT_EQ(RtlCreateSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    CREATE_CALL call;
    call.Descriptor = each.Descriptor ? (PSECURITY_DESCRIPTOR)absolute : nullptr;
    NTSTATUS status;
    HANDLE senderThread = NULL, senderProcess = NULL;
    serving_->StartExchange();
    // Capturing by reference is possible because the test waits for the sender before its locals
    // go. The two ids are stored before the send, so they are set by the time the serving thread
    // holds the request.
    auto sender = Send(&status, carrierObject_, [&](PIRP_CONTEXT IrpContext) {
        senderThread = PsGetThreadId(IrpContext->OriginatingThread);
        senderProcess = PsGetProcessId(PsGetThreadProcess(IrpContext->OriginatingThread));
        return HoldingVolume([&] {
            ACCESS_MASK access = call.Access;
            return FsSendCreateRequest(IrpContext, vcb_, open.Fcb, open.Ccb, 0, &access, FILE_OPEN, 0, 0, NULL, NULL,
                                       call.Descriptor);
        });
    });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_REQUEST_RECORD& request = serving_->Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_CREATE_FILE);
    EXPECT_EQ(request.SubKind, UMCB_SUBKIND_FILE);
    EXPECT_EQ(request.ParameterCount, each.ParameterCount);
    // The record keeps 32 bits and the request carries 64, widened with the sign: 0x80000001
    // arrives as 0xFFFFFFFF80000001, while 0x44 has no high bit and stays as it is.
    EXPECT_EQ(Fields(request).FileContext, each.Root ? 0xFFFFFFFF80000001ULL : 0x44ULL);
    std::u16string name = each.Root ? u"\\" : u"\\dir\\a.txt";
    // The path \dir\a.txt has 10 characters and travels as 22 bytes; the root's single backslash
    // travels as 4.
    EXPECT_EQ(request.Parameters[0].Length, (name.size() + 1) * sizeof(WCHAR)) << "the NUL is counted";
    EXPECT_EQ(Text(serving_->ParameterData(0), request.Parameters[0].Length), name + u'\0');
    if (each.Descriptor) {
        EXPECT_EQ(request.Parameters[1].Length, 20u) << "the self-relative header alone";
        auto* sent = (PISECURITY_DESCRIPTOR)serving_->ParameterData(1);
        EXPECT_TRUE(sent->Control & SE_SELF_RELATIVE) << "an absolute descriptor travels self-relative";
    } else if (each.ParameterCount > 1) {
        EXPECT_EQ(request.Parameters[1].Length, 0u) << "the unused slot below the ids is empty";
    }
    if (each.Originator) {
        UMCB_ORIGINATOR_IDS ids = IdsOf(*serving_, 2);
        EXPECT_EQ(ids.ProcessId, (ULONG)(ULONG_PTR)senderProcess);
        EXPECT_EQ(ids.ThreadId, (ULONG)(ULONG_PTR)senderThread);
    }
    AnswerCreate(*serving_, {});
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(ReferencesBalanced(open));
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateLayoutTest,
                         ::testing::Values(LAYOUT_CASE{"RootDirectory", TRUE, FALSE, FALSE, 1},
                                           LAYOUT_CASE{"WithDescriptor", FALSE, TRUE, FALSE, 2},
                                           LAYOUT_CASE{"WithOriginatorIds", FALSE, FALSE, TRUE, 3},
                                           LAYOUT_CASE{"WithBoth", FALSE, TRUE, TRUE, 3}),
                         [](const ::testing::TestParamInfo<LAYOUT_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// The fixed fields as the open has them: options without the disposition byte, the sizes
// of a create only when it grows the file, the low 16 bits of share and attributes.
TEST_F(CreateRequestTest, TheFixedFieldsCarryTheOpen) {
    struct CASE {
        BOOLEAN WithSize;
        ULONGLONG Size;
        ULONGLONG Sent;
    } cases[] = {{FALSE, 0, 0}, {TRUE, 50, 0}, {TRUE, 8192, 8192}};
    char16_t index = u'0';
    serving_->StartExchange();
    for (const CASE& each : cases) {
        OPEN open = NewOpen(u"\\f" + std::u16string(1, index++) + u".bin");
        // The size the requested one is measured against. A request for 50 bytes does not exceed
        // 4096 and is sent as 0, while 8192 does and is sent unchanged.
        open.Fcb->Header.AllocationSize.QuadPart = 4096;
        CREATE_CALL call;
        // The top byte stands for the disposition that a create packs into its options. It must
        // not reach the serving process there, as the disposition has a field of its own.
        call.Options = 0x03000000 | FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH;
        call.Access = FILE_WRITE_DATA | SYNCHRONIZE;
        call.Disposition = FILE_OVERWRITE_IF;
        // The bit above the low 16 must be dropped: 0x10007 arrives as 7. The attributes below
        // have such an extra bit too and arrive as FILE_ATTRIBUTE_HIDDEN alone.
        call.Share = 0x10007;
        call.Attributes = 0x10000 | FILE_ATTRIBUTE_HIDDEN;
        call.WithAllocationSize = each.WithSize;
        call.AllocationSize = each.Size;
        NTSTATUS status;
        auto sender = SendCreate(&status, open, call);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        const UMCB_CREATE_FILE_REQUEST& fields = Fields(serving_->Request());
        EXPECT_EQ(fields.CreateOptions, (ULONG)(FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH));
        EXPECT_EQ(fields.DesiredAccess, (ULONG)(FILE_WRITE_DATA | SYNCHRONIZE));
        EXPECT_EQ(fields.CreateDisposition, FILE_OVERWRITE_IF);
        EXPECT_EQ(fields.ShareAccess, 7);
        EXPECT_EQ(fields.FileAttributes, FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(fields.AllocationSize, each.Sent) << each.Size;
        AnswerCreate(*serving_, {});
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
}

// The answer's low 32 bits are the file's and the handle's contexts; the next open of the
// file sends the file context back.
TEST_F(CreateRequestTest, ASuccessfulAnswerNamesTheFileAndTheHandle) {
    OPEN first = NewOpen(u"\\a.txt");
    // Both opens share one file record, so the context learned from the first answer is there when
    // the second request is built. Each has its own handle record and so its own handle context.
    OPEN second = OpenLink(first.Link);
    NTSTATUS status;
    serving_->StartExchange();
    auto sender = SendCreate(&status, first);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(Fields(serving_->Request()).FileContext, 0u) << "the serving process does not know the file yet";
    AnswerCreate(*serving_, {});
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(first.Fcb->FileContext, 0x51u);
    EXPECT_EQ(first.Ccb->HandleContext, 0x52u);
    // Counts the opens the serving process has answered with success, so it is 1 here and 2 after
    // the second answer. Sending a request alone does not raise it.
    EXPECT_EQ(first.Fcb->UserOpenCount, 1u);
    EXPECT_TRUE(first.Ccb->Flags & CCB_FLAG_SERVER_OPENED);
    EXPECT_TRUE(HoldsNotices(first, FALSE)) << "an answered open keeps its notices";

    sender = SendCreate(&status, second);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(Fields(serving_->Request()).FileContext, 0x51u);
    // The handle context has its high bit set this time, and the check below expects the same 32
    // bits back as 0x80000053.
    AnswerCreate(*serving_, {.FileContext = 0x51, .HandleContext = 0x80000053});
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(second.Ccb->HandleContext, 0x80000053u);
    EXPECT_EQ(first.Fcb->UserOpenCount, 2u);
    EXPECT_TRUE(ReferencesBalanced(first));
    EXPECT_TRUE(TakeRequests(*serving_).empty()) << "nothing is handed back";
}

// An error of the serving process is the open's status; nothing of the answer is kept and
// the handle keeps its notices for its own cleanup and close.
TEST_F(CreateRequestTest, AFailedAnswerKeepsNothing) {
    OPEN open = NewOpen(u"\\a.txt");
    NTSTATUS status;
    serving_->StartExchange();
    auto sender = SendCreate(&status, open);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerCreate(*serving_, {.Error = ErrorAccessDenied});
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(open.Fcb->FileContext, 0u);
    EXPECT_EQ(open.Ccb->HandleContext, 0u);
    // The count and the CCB_FLAG_SERVER_OPENED flag go together with a successful answer. Both
    // must be untouched here, because the serving process has no open that would need a close to
    // balance it.
    EXPECT_EQ(open.Fcb->UserOpenCount, 0u);
    EXPECT_FALSE(open.Ccb->Flags & CCB_FLAG_SERVER_OPENED);
    EXPECT_TRUE(HoldsNotices(open, FALSE));
    EXPECT_TRUE(ReferencesBalanced(open));
    EXPECT_TRUE(TakeRequests(*serving_).empty());
}

// A reply that claims another sub-kind is a bad answer of the serving process: the open
// fails, the system goes on. What a success of another sub-kind opened goes back to the
// serving process under its contexts, with a cleanup and a close notice of the request's
// sub-kind; a failure opened nothing.
TEST_F(CreateRequestTest, AReplyOfAnotherSubKindFailsTheOpenAndHandsBackItsContexts) {
    // Set before the opens are made, so that each handle record gets a cleanup pair as well as a
    // close pair.
    vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    const struct {
        USHORT SubKind;
        ULONG Error;
    } cases[] = {{UMCB_SUBKIND_VOLUME, 0}, {3, 0}, {0xFFFF, 0}, {3, ErrorAccessDenied}};
    serving_->StartExchange();
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message() << each.SubKind << " error " << each.Error);
        // Every round needs a path of its own. Sub-kind 3 gives \sd, 0xFFFF gives \sp because
        // 65535 % 20 is 15, and the failing round with sub-kind 3 gives \sde.
        OPEN open = NewOpen(u"\\s" + std::u16string(1, u'a' + (char16_t)(each.SubKind % 20)) +
                            (each.Error ? u"e" : u""));
        NTSTATUS status;
        auto sender = SendCreate(&status, open);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        AnswerCreate(*serving_, {.Error = each.Error, .SubKind = each.SubKind});
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        // The sub-kind decides before the error does: the round answered with ErrorAccessDenied
        // ends with this status too, not with STATUS_ACCESS_DENIED.
        EXPECT_EQ(status, STATUS_INVALID_USER_BUFFER);
        EXPECT_EQ(open.Ccb->HandleContext, 0u);
        std::vector<UMCB_REQUEST_RECORD> handedBack = TakeRequests(*serving_);
        if (each.Error != 0) {
            EXPECT_TRUE(handedBack.empty());
            EXPECT_TRUE(HoldsNotices(open, TRUE)) << "kept for the handle's own cleanup and close";
        } else {
            EXPECT_EQ(KindsOf(handedBack), (std::vector<USHORT>{UMCB_REQ_CLEANUP_FILE, UMCB_REQ_CLOSE_FILE}));
            for (const UMCB_REQUEST_RECORD& notice : handedBack) {
                // The handed-back notices name the sub-kind that was asked for, not the one the
                // reply claimed.
                EXPECT_EQ(notice.SubKind, UMCB_SUBKIND_FILE);
                EXPECT_EQ(notice.FileContext, 0x51u);
                EXPECT_EQ(notice.HandleContext, 0x52u);
            }
            // The handle's own preallocated requests were sent as the two notices, so the later
            // cleanup and close of the handle have none left to send twice.
            EXPECT_TRUE(HoldsNoNotices(open));
        }
        EXPECT_TRUE(ReferencesBalanced(open));
    }
}

//
// Volume opens.
//

TEST_F(CreateRequestTest, AVolumeOpenSendsTheAccessAndNamesItsOpener) {
    serving_->StartExchange();
    for (BOOLEAN originator : {FALSE, TRUE}) {
        // The options are assigned as a whole, so the first round runs without the ids whatever
        // was set before.
        vcb_->VcbOptions = originator ? VCB_OPTION_ORIGINATOR_IDS : 0;
        OPEN open = NewVolumeOpen();
        NTSTATUS status;
        auto sender = SendOpenVolume(&status, open, FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_WRITE);
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        UMCB_REQUEST_RECORD& request = serving_->Request();
        EXPECT_EQ(request.SubKind, UMCB_SUBKIND_VOLUME);
        // A volume open has no name and no descriptor, so the ids are its only parameter and take
        // slot 0.
        EXPECT_EQ(request.ParameterCount, originator ? 1u : 0u);
        EXPECT_EQ(Fields(request).FileContext, 0u);
        EXPECT_EQ(Fields(request).DesiredAccess, (ULONG)(FILE_READ_DATA | FILE_WRITE_DATA));
        EXPECT_EQ(Fields(request).ShareAccess, FILE_SHARE_WRITE);
        EXPECT_EQ(Fields(request).CreateDisposition, 0);
        if (originator) {
            UMCB_ORIGINATOR_IDS ids = IdsOf(*serving_, 0);
            // The handle record was made on the thread NewVolumeOpen used, while the send runs on
            // a SENDER thread. Ids taken from the sending thread would not match.
            EXPECT_EQ(ids.ThreadId, (ULONG)(ULONG_PTR)PsGetThreadId(open.Ccb->Thread)) << "the handle's opener";
            EXPECT_EQ(ids.ProcessId, (ULONG)(ULONG_PTR)PsGetProcessId(open.Ccb->Process));
        }
        AnswerCreate(*serving_, {.HandleContext = 0x7});
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(open.Ccb->HandleContext, 7u);
        EXPECT_TRUE(ReferencesBalanced(open));
    }
}

TEST_F(CreateRequestTest, AVolumeOpenAnsweredWithoutAHandleContextFails) {
    OPEN open = NewVolumeOpen();
    NTSTATUS status;
    serving_->StartExchange();
    auto sender = SendOpenVolume(&status, open);
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    AnswerCreate(*serving_, {.HandleContext = 0x100000000});  // its low 32 bits are 0
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    // Error 0 alone is not enough for a volume open. The handle context is cut to 32 bits before
    // it is tested, so a value with only high bits counts as none.
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ReferencesBalanced(open));
}

//
// Whose open it is: the IRP's thread and process, also when a worker sends it.
//

TEST_F(CreateRequestTest, APostedOpenIsTheRequestingProgramsOpen) {
    vcb_->VcbOptions |= VCB_OPTION_ORIGINATOR_IDS;
    OPEN open = NewOpen(u"\\a.txt");
    SENT_IRP sent;
    PIRP irp = NULL;
    PIRP_CONTEXT irpContext = NULL;
    HANDLE programThread = NULL, programProcess = NULL;
    // The IRP and its context are made on the program's thread, which fixes who the originator is.
    // The worker below only sends the request, so its own ids must not show up.
    RunAsProgram({}, [&] {
        irp = BuildIrp(&sent, volume_, IRP_MJ_QUERY_INFORMATION, carrierObject_);
        irpContext = FsCreateIrpContext(irp, TRUE);
        programThread = PsGetCurrentThreadId();
        programProcess = PsGetCurrentProcessId();
    });
    ASSERT_NE(irpContext, nullptr);
    NTSTATUS status = STATUS_PENDING;
    serving_->StartExchange();
    SENDER worker([&] {
        status = HoldingVolume([&] {
            ACCESS_MASK access = FILE_READ_DATA;
            return FsSendCreateRequest(irpContext, vcb_, open.Fcb, open.Ccb, 0, &access, FILE_OPEN, 0, 0, NULL, NULL,
                                       NULL);
        });
    });
    ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
    UMCB_ORIGINATOR_IDS ids = IdsOf(*serving_, 2);
    EXPECT_EQ(ids.ThreadId, (ULONG)(ULONG_PTR)programThread);
    EXPECT_EQ(ids.ProcessId, (ULONG)(ULONG_PTR)programProcess);
    // The two controls ask about the request the serving thread holds at that moment, so they have
    // to be made before it is answered. They must agree with the ids in the parameter slot.
    serving_->Run([&](HANDLE ThreadHandle) {
        ULONG thread = 0, process = 0;
        EXPECT_EQ(UmcbControl(ThreadHandle, UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, NULL, 0, &thread, sizeof(thread)),
                  STATUS_SUCCESS);
        EXPECT_EQ(UmcbControl(ThreadHandle, UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID, NULL, 0, &process, sizeof(process)),
                  STATUS_SUCCESS);
        EXPECT_EQ((HANDLE)(ULONG_PTR)thread, programThread);
        EXPECT_EQ((HANDLE)(ULONG_PTR)process, programProcess);
    });
    AnswerCreate(*serving_, {});
    ASSERT_TRUE(worker.Wait());
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The program thread is gone: its IRP goes without a completion to it.
    RunAsSystemThread([&] {
        FsCompleteRequest(irpContext, NULL, STATUS_SUCCESS);
        IoFreeIrp(irp);
    });
    EXPECT_TRUE(ReferencesBalanced(open));
}

//
// Backing files the serving process answers with.
//

struct BACKING_CASE {
    const char* Name;
    // The driver needs a file it can open for itself beside this handle. Write access here
    // conflicts with that for a normal open, but not when the answer says the file is read-only.
    ACCESS_MASK ServerAccess;  // of the handle the serving process returns
    ULONG Flags;               // routing flags answered
    ULONG Options;
    NTSTATUS Status;
    // The order counts, and the routing flags decide what is in it: an undone open sends only the
    // notices those flags keep. Empty means that the serving process hears nothing more.
    std::vector<USHORT> HandedBack;  // the notices the serving process then receives
};

class BackingAnswerTest : public CreateRequestTest, public ::testing::WithParamInterface<BACKING_CASE> {};

TEST_P(BackingAnswerTest, TheBackingHandleIsTakenOverOrTheOpenUndone) {
    const BACKING_CASE& each = GetParam();
    // Both settings come before the open. The first gives the handle record its cleanup pair, and
    // the second makes the backing file's size replace the record's.
    vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    vcb_->VcbOptions |= VCB_OPTION_BACKING_FILE_INFORMATION;
    OPEN open = NewOpen(u"\\File.txt");
    HANDLE server = ServerOpenBacking(server_, each.ServerAccess);
    CREATE_CALL call;
    call.Options = each.Options;
    serving_->StartExchange();
    EXPECT_EQ(OpenAnsweredWithBackingFile(open, server, each.Flags, call), each.Status);
    std::vector<UMCB_REQUEST_RECORD> handedBack = TakeRequests(*serving_);
    EXPECT_EQ(KindsOf(handedBack), each.HandedBack);
    for (const UMCB_REQUEST_RECORD& notice : handedBack) {
        EXPECT_EQ(notice.SubKind, UMCB_SUBKIND_FILE);
        EXPECT_EQ(notice.FileContext, 0x51u);
        EXPECT_EQ(notice.HandleContext, 0x52u);
    }
    if (NT_SUCCESS(each.Status)) {
        EXPECT_NE(open.Fcb->BackingFileObject, nullptr);
        EXPECT_NE(open.Fcb->BackingFileHandle, nullptr);
        // The file was opened through its drive letter, but the record keeps the name of the
        // volume's device, so the name does not depend on the drive letter link.
        EXPECT_EQ(std::u16string(open.Fcb->BackingFileName.Buffer, open.Fcb->BackingFileName.Length / 2),
                  u"\\Device\\HarddiskVolume1\\backing\\File.txt");
        EXPECT_EQ(open.Fcb->BackingRoutingFlags, each.Flags);
        EXPECT_TRUE(open.Fcb->FcbState & FCB_STATE_BACKING_FILE);
        EXPECT_EQ(open.Fcb->Header.FileSize.QuadPart, 12) << "the backing file's information";
        EXPECT_EQ(open.Fcb->UserOpenCount, 1u);
        EXPECT_TRUE(HoldsNotices(open, TRUE));
    } else {
        EXPECT_EQ(open.Fcb->BackingFileObject, nullptr);
        EXPECT_EQ(open.Fcb->UserOpenCount, 0u);
        // This holds for the undo without notices as well. A notice the routing flags rule out is
        // not sent, and its preallocated request is released instead of staying with the handle.
        EXPECT_TRUE(HoldsNoNotices(open)) << "the undo used or freed them";
    }
    // The driver takes an open of its own and leaves the serving process's handle in place, so the
    // close here must still succeed.
    ServerClose(server_, server);
    EXPECT_TRUE(ReferencesBalanced(open));
}

// The cleanup goes first, the order in which the system ends a handle's use of a file.
const std::vector<USHORT> CleanupThenClose = {UMCB_REQ_CLEANUP_FILE, UMCB_REQ_CLOSE_FILE};

INSTANTIATE_TEST_SUITE_P(
    Cases, BackingAnswerTest,
    ::testing::Values(
        // The serving process may not keep writing behind the driver's open.
        BACKING_CASE{"ServerHoldsWriteAccess", GENERIC_READ | GENERIC_WRITE,
                     BACKING_ROUTING_CLEANUP_NOTICE | BACKING_ROUTING_CLOSE_NOTICE, 0, STATUS_SHARING_VIOLATION,
                     CleanupThenClose},
        BACKING_CASE{"ReadOnly", GENERIC_READ, BACKING_ROUTING_READ_ONLY, 0, STATUS_SUCCESS, {}},
        BACKING_CASE{"ReadOnlyDeleteOnClose", GENERIC_READ | GENERIC_WRITE,
                     BACKING_ROUTING_READ_ONLY | BACKING_ROUTING_CLEANUP_NOTICE | BACKING_ROUTING_CLOSE_NOTICE,
                     FILE_DELETE_ON_CLOSE, STATUS_CANNOT_DELETE, CleanupThenClose},
        BACKING_CASE{"HandleWithoutWriteAccess", GENERIC_READ,
                     BACKING_ROUTING_CLEANUP_NOTICE | BACKING_ROUTING_CLOSE_NOTICE, 0, STATUS_ACCESS_DENIED,
                     CleanupThenClose},
        BACKING_CASE{"UndoneWithoutNotices", GENERIC_READ, 0, 0, STATUS_ACCESS_DENIED, {}},
        BACKING_CASE{"UndoneWithTheCloseNoticeOnly", GENERIC_READ, BACKING_ROUTING_CLOSE_NOTICE, 0,
                     STATUS_ACCESS_DENIED, {UMCB_REQ_CLOSE_FILE}},
        BACKING_CASE{"UndoneWithTheCleanupNoticeOnly", GENERIC_READ, BACKING_ROUTING_CLEANUP_NOTICE, 0,
                     STATUS_ACCESS_DENIED, {UMCB_REQ_CLEANUP_FILE}}),
    [](const ::testing::TestParamInfo<BACKING_CASE>& info) { return std::string(info.param.Name); });

TEST_F(CreateRequestTest, ASecondBackingHandleIsClosedAndTheFirstKept) {
    OPEN first = NewOpen(u"\\File.txt");
    OPEN second = OpenLink(first.Link);
    HANDLE server = ServerOpenBacking(server_, GENERIC_READ);
    PFILE_OBJECT kept = nullptr;
    serving_->StartExchange();
    for (const OPEN& open : {first, second}) {
        EXPECT_EQ(OpenAnsweredWithBackingFile(open, server, BACKING_ROUTING_READ_ONLY), STATUS_SUCCESS);
        // Remembers the object of the first take-over. The second answer also succeeds, so only
        // this pointer shows which of the two backing files the record kept.
        if (kept == nullptr) kept = first.Fcb->BackingFileObject;
    }
    EXPECT_EQ(first.Fcb->BackingFileObject, kept);
    // The serving process's handle has to go before the exclusive open below, or the open would
    // fail because of it and say nothing about the driver's second take-over.
    ServerClose(server_, server);
    // Only the first take-over holds the file: one of the driver's, one for an exclusive open.
    RunAsSystemThread([&] {
        // These are the two holds of the take-over that was kept. With them gone, an open that
        // shares nothing succeeds only if the second one left nothing behind. The fields are
        // cleared so that TearDown does not release them again.
        ObDereferenceObject(first.Fcb->BackingFileObject);
        ZwClose(first.Fcb->BackingFileHandle);
        first.Fcb->BackingFileObject = NULL;
        first.Fcb->BackingFileHandle = NULL;
        HANDLE handle;
        EXPECT_EQ(OpenBackingPath(GENERIC_READ | GENERIC_WRITE, 0, OBJ_KERNEL_HANDLE, &handle), STATUS_SUCCESS)
            << "the second take-over was closed";
        ZwClose(handle);
    });
    EXPECT_TRUE(ReferencesBalanced(first));
}

// A record that has a backing file already (by its name) keeps it: the answer's is closed. A
// query of the record's that fails leaves its information stale and fails the open, which
// the serving process answered all the same.
TEST_F(CreateRequestTest, ARecordsOwnBackingFileStaysAndItsFailedQueryFailsTheOpen) {
    vcb_->VcbOptions |= VCB_OPTION_BACKING_FILE_INFORMATION;
    OPEN open = NewOpen(u"\\File.txt");
    HANDLE server = ServerOpenBacking(server_, GENERIC_READ);
    RunAsSystemThread([&] {
        // Gives the record a backing file name that leads to no file, so the query of its
        // information fails with STATUS_OBJECT_NAME_NOT_FOUND while the answer itself is good.
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\backing"), name = RTL_CONSTANT_STRING(u"Missing.txt");
        ASSERT_EQ(FsBuildName(open.Fcb, &prefix, &name, 0), STATUS_SUCCESS);
    });
    serving_->StartExchange();
    EXPECT_EQ(OpenAnsweredWithBackingFile(open, server, BACKING_ROUTING_READ_ONLY), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(open.Fcb->BackingFileObject, nullptr);
    EXPECT_EQ(std::u16string(open.Fcb->BackingFileName.Buffer, open.Fcb->BackingFileName.Length / 2),
              u"\\??\\C:\\backing\\Missing.txt");
    // The information bits are expected to be all set except the one for the file id, so the
    // failed query marks what it should have refreshed and leaves the id alone.
    ULONG refreshed = FCB_STATE_STALE_INFORMATION & ~FCB_STATE_STALE_FILE_ID;
    EXPECT_EQ(open.Fcb->FcbState & FCB_STATE_STALE_INFORMATION, refreshed);
    EXPECT_EQ(open.Ccb->HandleContext, 0x52u) << "the serving process's open stands";
    EXPECT_EQ(open.Fcb->UserOpenCount, 1u);
    ServerClose(server_, server);
    RunAsSystemThread([&] {
        // The record never took the answer's file, so there is no hold to drop first. This open
        // shares nothing and succeeds only if the driver closed the file the answer named.
        HANDLE handle;
        EXPECT_EQ(OpenBackingPath(GENERIC_READ | GENERIC_WRITE, 0, OBJ_KERNEL_HANDLE, &handle), STATUS_SUCCESS)
            << "the answer's backing file was closed";
        ZwClose(handle);
    });
    EXPECT_TRUE(ReferencesBalanced(open));
}

//
// Answers after the opener gave up: the serving process gets its contexts back.
//

struct LATE_CASE {
    const char* Name;
    BOOLEAN Volume;
    BOOLEAN CleanupNotices;  // the volume wants them
    BOOLEAN Grows;           // the create asks for more than the file's size
    ULONG Error;
    ULONG Flags;  // answered
    std::vector<USHORT> HandedBack;
};

class LateAnswerTest : public CreateRequestTest, public ::testing::WithParamInterface<LATE_CASE> {};

TEST_P(LateAnswerTest, TheOpenerGetsRetryAndTheServingProcessItsContextsBack) {
    const LATE_CASE& each = GetParam();
    // Comes before the open is sent, so that the request goes to the channel with the time-out.
    SERVING_THREAD* timed = UseTimedChannel();
    if (each.CleanupNotices) vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    OPEN open = each.Volume ? NewVolumeOpen() : NewOpen(u"\\late.txt");
    CREATE_CALL call;
    if (each.Grows) {
        // The size the file had before a create that asks for 8192. The close notice must carry
        // 100 as its allocation size so that the serving process can set the growth back; without
        // growth it carries UMCB_SIZE_UNCHANGED.
        open.Fcb->Header.FileSize.QuadPart = 100;
        call.WithAllocationSize = TRUE;
        call.AllocationSize = 8192;
    }
    NTSTATUS status;
    LONGLONG start = MachineMilliseconds();
    auto sender = each.Volume ? SendOpenVolume(&status, open) : SendCreate(&status, open, call);
    // The serving thread takes the request and does not answer. From here only the time-out can
    // end the sender's wait, and the request stays with the serving process.
    ASSERT_EQ(timed->WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_RETRY);
    EXPECT_GE(MachineMilliseconds() - start, (LONGLONG)TimeoutMs);
    EXPECT_TRUE(HoldsNoNotices(open)) << "the request that lives on took them";
    // The count is not a leak: the request still out there owns the reference until it is answered
    // or its channel closes.
    EXPECT_NE(vcb_->OpenFileCount, 0u) << "and the open reference";

    // The answer arrives after the opener has gone. It must not touch the file or the handle, so a
    // success is turned into notices and an error just ends the request.
    AnswerCreate(*timed, {.Error = each.Error, .Flags = each.Flags});
    std::vector<UMCB_REQUEST_RECORD> handedBack = TakeRequests(*timed);
    EXPECT_EQ(KindsOf(handedBack), each.HandedBack);
    for (const UMCB_REQUEST_RECORD& notice : handedBack) {
        EXPECT_EQ(notice.SubKind, each.Volume ? UMCB_SUBKIND_VOLUME : UMCB_SUBKIND_FILE);
        EXPECT_EQ(notice.FileContext, each.Volume ? 0u : 0x51u);
        EXPECT_EQ(notice.HandleContext, 0x52u);
        // Only the close notice of a file has the size fields checked below.
        if (notice.Kind != UMCB_REQ_CLOSE_FILE || each.Volume) continue;
        auto* fields = (const UMCB_CLOSE_FIELDS*)notice.Specific.Bytes;
        EXPECT_EQ(fields->AllocationSize, each.Grows ? 100u : UMCB_SIZE_UNCHANGED) << "the size the file had";
        EXPECT_EQ(fields->Flags, 0u);
    }
    if (!each.Volume) {
        // The contexts went back in the notices, so neither record may remember them. A later open
        // of this file has to start with file context 0 again.
        EXPECT_EQ(open.Fcb->FileContext, 0u);
        EXPECT_EQ(open.Fcb->UserOpenCount, 0u);
    }
    EXPECT_EQ(open.Ccb->HandleContext, 0u);
    EXPECT_TRUE(ReferencesBalanced(open));
}

const std::vector<USHORT> CloseOnly = {UMCB_REQ_CLOSE_FILE};

INSTANTIATE_TEST_SUITE_P(
    Cases, LateAnswerTest,
    ::testing::Values(
        LATE_CASE{"Success", FALSE, FALSE, FALSE, 0, 0, CloseOnly},
        LATE_CASE{"SuccessWithCleanupNotices", FALSE, TRUE, FALSE, 0, 0, CleanupThenClose},
        LATE_CASE{"SuccessOfAGrowingCreate", FALSE, FALSE, TRUE, 0, 0, CloseOnly},
        LATE_CASE{"Failure", FALSE, TRUE, FALSE, ErrorAccessDenied, 0, {}},
        LATE_CASE{"VolumeOpen", TRUE, TRUE, FALSE, 0, 0, CleanupThenClose},
        LATE_CASE{"VolumeOpenFailure", TRUE, TRUE, FALSE, ErrorAccessDenied, 0, {}},
        // A backing file's notices go only as its routing flags keep them; the reference the
        // request held goes in every case.
        LATE_CASE{"BackingFileWithoutNotices", FALSE, TRUE, FALSE, 0, UMCB_CREATE_BACKING_HANDLE, {}},
        LATE_CASE{"BackingFileKeepingTheCleanupNotice", FALSE, TRUE, FALSE, 0,
                  UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_CLEANUP_NOTICE, {UMCB_REQ_CLEANUP_FILE}},
        LATE_CASE{"BackingFileKeepingTheCloseNotice", FALSE, TRUE, FALSE, 0,
                  UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_CLOSE_NOTICE, CloseOnly},
        LATE_CASE{"BackingFileKeepingBoth", FALSE, TRUE, FALSE, 0,
                  UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_CLEANUP_NOTICE | BACKING_ROUTING_CLOSE_NOTICE,
                  CleanupThenClose}),
    [](const ::testing::TestParamInfo<LATE_CASE>& info) { return std::string(info.param.Name); });

// The notices that hand a late answer back go before what the file's queue already holds.
TEST_F(CreateRequestTest, TheHandedBackNoticesGoAheadOfTheFilesPendingRequests) {
    SERVING_THREAD* timed = UseTimedChannel();
    vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    OPEN late = NewOpen(u"\\late.txt");
    OPEN other = OpenLink(late.Link);
    // A context of its own, which tells this handle's close from the one that hands the late open
    // back.
    other.Ccb->HandleContext = 0x77;
    NTSTATUS status;
    auto sender = SendCreate(&status, late);
    ASSERT_EQ(timed->WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    ASSERT_EQ(status, STATUS_RETRY);
    // The close is queued while the late create is still unanswered on the same file's queue. The
    // answer then adds its two notices, which have to pass this close: 0x52, 0x52 and then 0x77.
    RunAsSystemThread([&] {
        HoldingVolume([&] {
            return FsSendCloseRequest(vcb_, other.Fcb, other.Ccb, PsGetCurrentThread(), NULL, FALSE, NULL);
        });
    });
    AnswerCreate(*timed, {});
    std::vector<UMCB_REQUEST_RECORD> taken = TakeRequests(*timed);
    ASSERT_EQ(KindsOf(taken), (std::vector<USHORT>{UMCB_REQ_CLEANUP_FILE, UMCB_REQ_CLOSE_FILE, UMCB_REQ_CLOSE_FILE}));
    EXPECT_EQ(taken[0].HandleContext, 0x52u);
    EXPECT_EQ(taken[1].HandleContext, 0x52u);
    EXPECT_EQ(taken[2].HandleContext, 0x77u);
    EXPECT_TRUE(ReferencesBalanced(late));
}

// Whichever comes first, the answer or the time-out, the open is kept or handed back, never
// both, and the references come back to zero.
TEST_F(CreateRequestTest, AnAnswerRacingTheTimeOutIsKeptOrHandedBack) {
    SERVING_THREAD* timed = UseTimedChannel();
    // The seed is fixed, so every run draws the same delays, though which side wins a round still
    // depends on the scheduling.
    std::mt19937 random(15);
    for (int i = 0; i < 16; i++) {
        OPEN open = NewOpen(u"\\race" + std::u16string(1, (char16_t)(u'a' + i)));
        NTSTATUS status;
        auto sender = SendCreate(&status, open);
        ASSERT_EQ(timed->WaitCall(), STATUS_SUCCESS);
        // Up to twice the time-out of the host clock.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        // The time-out is 20 ms of the host and the delay runs from 0 to just under 40 ms, so the
        // answer can come before, after or close to the time-out. Either result is accepted, but
        // its whole state has to match.
        AnswerCreate(*timed, {});
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        std::vector<USHORT> handedBack = KindsOf(TakeRequests(*timed));
        if (status == STATUS_SUCCESS) {
            EXPECT_TRUE(handedBack.empty()) << i;
            EXPECT_EQ(open.Ccb->HandleContext, 0x52u);
            EXPECT_EQ(open.Fcb->UserOpenCount, 1u);
            EXPECT_TRUE(HoldsNotices(open, FALSE));
        } else {
            EXPECT_EQ(status, STATUS_RETRY) << i;
            // The volume does not ask for cleanup notices here, so handing back means a single
            // close.
            EXPECT_EQ(handedBack, CloseOnly) << i;
            EXPECT_EQ(open.Fcb->UserOpenCount, 0u);
            EXPECT_TRUE(HoldsNoNotices(open));
        }
        EXPECT_TRUE(ReferencesBalanced(open)) << i;
    }
}

// A channel that closes while it still holds a request whose opener gave up lets go of what
// the request held.
TEST_F(CreateRequestTest, AClosingChannelReleasesARequestWhoseOpenerGaveUp) {
    SERVING_THREAD* timed = UseTimedChannel();
    vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    OPEN open = NewOpen(u"\\late.txt");
    NTSTATUS status;
    auto sender = SendCreate(&status, open);
    ASSERT_EQ(timed->WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    ASSERT_EQ(status, STATUS_RETRY);
    // No answer will come for the request, so closing the channel is the only thing that can drop
    // its reference. TearDown skips the close, as the pointer is cleared.
    CloseTimedChannel();
    EXPECT_TRUE(ReferencesBalanced(open));
}

// A request that the channel fails before the serving process takes it never reached it:
// the handle keeps its notices.
TEST_F(CreateRequestTest, ARequestTimedOutBeforeItWasHandedOutKeepsTheNotices) {
    UseTimedChannel(FALSE);
    OPEN open = NewOpen(u"\\a.txt");
    NTSTATUS status;
    auto sender = SendCreate(&status, open);
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_RETRY);
    // Compare LateAnswerTest, where the request had been handed out and took the notices with it.
    // Here the serving process never learned of the open, so there is nothing to hand back.
    EXPECT_TRUE(HoldsNotices(open, FALSE));
    EXPECT_TRUE(ReferencesBalanced(open));
}

//
// Failures at each allocation.
//

// The send's own allocations: the open fails before the serving process hears of it, and
// the handle keeps everything it had.
TEST_F(CreateRequestTest, AnAllocationThatFailsFailsTheOpenBeforeTheServingProcessHearsOfIt) {
    struct CASE {
        // The allocation that is made to fail at its first call. One case is run for each
        // allocator the send uses, since each failure has different earlier steps to undo.
        const char* Routine;
        BOOLEAN Descriptor;  // an absolute one, copied self-relative first
    } cases[] = {{"ExAllocatePoolWithTag", TRUE},
                 {"IoAllocateIrp", FALSE},
                 {"ExAllocateFromPagedLookasideList", FALSE},
                 {"ExAllocateFromNPagedLookasideList", FALSE}};
    UCHAR absolute[SECURITY_DESCRIPTOR_MIN_LENGTH] = {};
    ASSERT_EQ(RtlCreateSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    serving_->StartExchange();  // waiting in the driver, it allocates nothing meanwhile
    char16_t index = u'a';
    for (const CASE& each : cases) {
        OPEN open = NewOpen(u"\\fault" + std::u16string(1, index++));
        CREATE_CALL call;
        call.Descriptor = each.Descriptor ? (PSECURITY_DESCRIPTOR)absolute : nullptr;
        NTSTATUS status;
        // The fault is set on the sender's own thread with the volume already held. The first
        // allocation it meets is then the send's, not one made while the open or the sender was
        // set up.
        auto sender = SendCreate(&status, open, call,
                                 [&] { PlatFaultInject(each.Routine, 1, STATUS_INSUFFICIENT_RESOURCES); });
        ASSERT_TRUE(sender->Wait());
        sender.reset();
        // Cleared before the checks and before the next round, whose NewOpen has to allocate
        // again.
        PlatFaultClear(each.Routine);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << each.Routine;
        EXPECT_TRUE(HoldsNotices(open, FALSE)) << each.Routine;
        EXPECT_TRUE(ReferencesBalanced(open)) << each.Routine;
    }
    EXPECT_TRUE(TakeRequests(*serving_).empty()) << "nothing reached the serving process";
}

// The take-over's allocations, in the serving thread's answer: an open whose backing file
// cannot be taken over is handed back; one that is taken over holds it.
TEST_F(CreateRequestTest, ATakeOverThatRunsOutOfMemoryHandsTheOpenBack) {
    vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    HANDLE server = ServerOpenBacking(server_, GENERIC_READ);
    ULONG flags = UMCB_CREATE_BACKING_HANDLE | BACKING_ROUTING_READ_ONLY | BACKING_ROUTING_CLEANUP_NOTICE |
                  BACKING_ROUTING_CLOSE_NOTICE;
    serving_->StartExchange();
    ULONG handedBack = 0;
    char16_t index = u'a';
    for (const char* routine : {"ExAllocatePoolWithTag", "IoAllocateIrp"}) {
        // The fault hits the nth call, so the rounds fail one step of the take-over after another.
        // A number beyond the calls it makes fails nothing, and that round ends as a normal
        // success.
        for (ULONG nth = 1; nth <= 4; nth++) {
            OPEN open = NewOpen(u"\\fault" + std::u16string(1, index++));
            NTSTATUS status;
            auto sender = SendCreate(&status, open);
            ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
            // Set only after the request has been handed out, so the sender's own allocations are
            // past and the fault meets those made while the answer is processed.
            PlatFaultInject(routine, nth, STATUS_INSUFFICIENT_RESOURCES);
            AnswerCreate(*serving_, {.Flags = flags, .BackingHandle = server});
            // An exchange call that failed itself took no answer: it is made again.
            NTSTATUS call = serving_->WaitCall(300);
            // The fault can hit the exchange call before it reads the answer. The reply is still
            // in the block then, so starting the exchange again delivers it, now without the
            // fault. Normally the wait just runs out, because the next exchange has no request to
            // return.
            while (call == STATUS_INSUFFICIENT_RESOURCES) {
                PlatFaultClear(routine);
                serving_->StartExchange();
                call = serving_->WaitCall(300);
            }
            PlatFaultClear(routine);
            ASSERT_TRUE(sender->Wait());
            sender.reset();
            std::vector<USHORT> kinds = KindsOf(TakeRequests(*serving_));
            if (status == STATUS_SUCCESS) {
                EXPECT_TRUE(kinds.empty()) << routine << " " << nth;
                ASSERT_NE(open.Fcb->BackingFileObject, nullptr);
            } else {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << routine << " " << nth;
                // The serving process counted the open as made when it answered, so it must be
                // told of the undo, while the opener sees the out-of-memory status.
                EXPECT_EQ(kinds, CleanupThenClose) << routine << " " << nth;
                EXPECT_EQ(open.Fcb->BackingFileObject, nullptr);
                EXPECT_TRUE(HoldsNoNotices(open));
                handedBack++;
            }
            EXPECT_TRUE(ReferencesBalanced(open)) << routine << " " << nth;
        }
    }
    // A round is allowed to succeed, so without this check the test would pass even if the fault
    // never reached a take-over.
    EXPECT_NE(handedBack, 0u) << "no take-over failed";
    ServerClose(server_, server);
}
