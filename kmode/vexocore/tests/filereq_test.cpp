/*
 * Builds the fixture that runs request-sending code on threads of its own while a serving process
 * answers through a channel. SetUp makes the serving process, the channel and the root directory's
 * record, then attaches a serving thread. A test adds records with CreateFile, opens them, and
 * passes a body to Send, which wraps it in an IRP and a request context on a SENDER's thread.
 * TearDown takes these apart in the reverse direction: serving thread, records, channels, then
 * processes.
 */
#include "filereq_test.h"

SENDER::SENDER(std::function<void()> Body, PEPROCESS Process) : Body_(std::move(Body)) {
    if (!Process) {
        // The thread gets the address of the member, not of the parameter, so the body must stay
        // in place until the thread ends. The deleted copy operations and the join in the
        // destructor keep it there.
        Thread_ = StartThread(&Body_);
        return;
    }
    EXPECT_EQ(PlatStartThreadInProcess(Process, Body_, &Thread_), STATUS_SUCCESS);
}

SENDER::~SENDER() {
    if (Thread_) Join(Thread_);
}

BOOLEAN SENDER::Wait(ULONG HostMs) {
    return Eventually(
        [this] {
            // A zero timeout makes the wait return at once, so each poll only samples whether the
            // thread has ended. The limit itself is counted by Eventually, in host time rather
            // than in the machine's scaled time.
            LARGE_INTEGER now = {};
            return KeWaitForSingleObject(Thread_, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
        },
        HostMs);
}

std::u16string Text(const UCHAR* Buffer, ULONG Length) {
    // Length counts bytes and an odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string text(Length / sizeof(WCHAR), u'\0');
    RtlCopyMemory(text.data(), Buffer, text.size() * sizeof(WCHAR));
    return text;
}

std::vector<UCHAR> BuiltinSid(ULONG Rid) {
    // Two subauthorities take 8 + 2 * 4 = 16 bytes. RtlInitializeSid writes only the header, so
    // both values must be filled in afterwards.
    std::vector<UCHAR> sid(RtlLengthRequiredSid(2));
    SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    RtlInitializeSid(sid.data(), &nt, 2);
    *RtlSubAuthoritySid(sid.data(), 0) = 32;
    *RtlSubAuthoritySid(sid.data(), 1) = Rid;
    return sid;
}

void FileRequestTest::SetUp() {
    VolumeTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would go on with a half-built volume.
    if (HasFatalFailure()) return;
    server_ = CreateProcess();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(ChannelHarnessCreate(server_, 0, nullptr, &channel_, &channelHandle_), STATUS_SUCCESS);
    vcb_->Channel = channel_;
    RunAsSystemThread([&] {
        root_ = CreateFcb(VEXO_NTC_ROOT_DCB);
        root_->FileContext = 1;
        rootLink_ = CONTAINING_RECORD(root_->LinkList.Flink, LINK_OBJECT, FcbLinks);
    });
    serving_ = std::make_unique<SERVING_THREAD>(server_, channelHandle_);
    ASSERT_EQ(serving_->AttachStatus(), STATUS_SUCCESS);
}

void FileRequestTest::TearDown() {
    // The serving thread uses the channel and its process, so it ends before either is closed or
    // terminated.
    serving_.reset();
    RunAsSystemThread([&] {
        // The records' queues go before the channels they were bound to.
        DeleteRecords();
        for (auto& [channel, server] : channels_) {
            EXPECT_EQ(ChannelClose(channel, TRUE), STATUS_SUCCESS);
            PlatTerminateProcess(server, STATUS_SUCCESS);
        }
        if (channel_) {
            EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
        }
    });
    if (server_) PlatTerminateProcess(server_, STATUS_SUCCESS);
    // The list is polled, since a channel may leave it only some time after its process is
    // terminated. The mutex is held just for the look, so that a channel can be removed between
    // polls.
    EXPECT_TRUE(Eventually([] {
        ExAcquireFastMutex(&UmcbData.ChannelListMutex);
        BOOLEAN empty = IsListEmpty(&UmcbData.ChannelList);
        ExReleaseFastMutex(&UmcbData.ChannelListMutex);
        return empty;
    })) << "a channel outlived its serving process";
    // The channel is closed by now, so the volume must not carry the pointer into the base
    // TearDown. A SetUp that failed early may have left no volume.
    if (vcb_) vcb_->Channel = NULL;
    VolumeTest::TearDown();
}

PLINK_OBJECT FileRequestTest::CreateFile(NODE_TYPE_CODE NodeType, const std::u16string& Path, ULONGLONG FileContext,
                                         LONGLONG FileSize) {
    PLINK_OBJECT link = NULL;
    RunAsSystemThread([&] {
        link = AddPath(Path, NodeType, FileSize);
        link->Fcb->FileContext = FileContext;
    });
    return link;
}

PFILE_OBJECT FileRequestTest::Open(PFCB Fcb, PLINK_OBJECT Link, ULONGLONG HandleContext) {
    PFILE_OBJECT fileObject = CreateFileObject(Fcb);
    CcbOf(fileObject)->Link = Link;
    CcbOf(fileObject)->HandleContext = HandleContext;
    return fileObject;
}

std::unique_ptr<SENDER> FileRequestTest::Send(SENT_IRP* Sent, PFILE_OBJECT FileObject,
                                              std::function<NTSTATUS(PIRP_CONTEXT, PIRP)> Body,
                                              std::function<void(PIRP)> Setup, PEPROCESS Process) {
    // Copied to a local so that the lambda captures the device itself and not the fixture's
    // pointer.
    PDEVICE_OBJECT volume = volume_;
    return std::make_unique<SENDER>([=] {
        PIRP irp = BuildIrp(Sent, volume, IRP_MJ_QUERY_INFORMATION, FileObject);
        if (Setup) Setup(irp);
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        NTSTATUS status;
        // A raised status arrives here as a C++ exception and is turned into an ordinary status,
        // which then completes the request like a returned one.
        try {
            status = Body(irpContext, irp);
        } catch (const NT_RAISED_STATUS& raised) {
            status = raised.Status;
        }
        // STATUS_PENDING means that the body has handed the request on and another thread
        // completes it. Completing it here as well would complete the IRP twice.
        if (status != STATUS_PENDING) FsCompleteRequest(irpContext, irp, status);
        VolumeTest::WaitFor(Sent);
    }, Process);
}

std::unique_ptr<SENDER> FileRequestTest::Send(NTSTATUS* Status, PFILE_OBJECT FileObject,
                                              std::function<NTSTATUS(PIRP_CONTEXT)> Body) {
    // The caller gives no SENT_IRP here, so the body's capture owns it and it lives as long as the
    // sender's function.
    auto sent = std::make_shared<SENT_IRP>();
    *Status = STATUS_PENDING;
    return Send(
        sent.get(), FileObject, [=](PIRP_CONTEXT IrpContext, PIRP) {
            (void)sent;  // kept with the sender
            *Status = Body(IrpContext);
            return *Status;
        });
}

PUMCB_CHANNEL FileRequestTest::CreateChannel(ULONG DefaultTimeoutMs, PEPROCESS* Server, PHANDLE ChannelHandle) {
    *Server = CreateProcess();
    PUMCB_CHANNEL channel = nullptr;
    EXPECT_EQ(ChannelHarnessCreate(*Server, DefaultTimeoutMs, nullptr, &channel, ChannelHandle), STATUS_SUCCESS);
    // Only a channel that was created is recorded, as TearDown closes every entry of the list.
    if (channel) channels_.emplace_back(channel, *Server);
    return channel;
}

std::unique_ptr<SERVING_THREAD> FileRequestTest::ServeThroughChannelTimingOut(ULONG TimeoutMs) {
    PEPROCESS server;
    HANDLE channelHandle;
    // Only the volume's pointer changes. The fixture's first channel stays open in channel_ and
    // TearDown closes both.
    vcb_->Channel = CreateChannel(TimeoutMs, &server, &channelHandle);
    if (vcb_->Channel == nullptr) return nullptr;
    auto serving = std::make_unique<SERVING_THREAD>(server, channelHandle);
    NTSTATUS attached = serving->AttachStatus();
    EXPECT_EQ(attached, STATUS_SUCCESS);
    if (attached != STATUS_SUCCESS) return nullptr;
    serving->StartExchange();
    return serving;
}
