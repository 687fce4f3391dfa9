/*
 * Runs a serving thread that records and answers the driver's requests, and builds opens by hand
 * so that tests can drive cleanup and close. Main lists each request under a lock before it waits
 * for permission to reply, so a test can see a request that is still unanswered. An open goes
 * through OpenHandle, CloseHandle, then one of the two drop methods. OpenHandle takes the volume's
 * resource before the file's.
 */
#include "close_test.h"

#include <chrono>

NOTICE_SERVER::NOTICE_SERVER(PEPROCESS Process, HANDLE ChannelHandle) : Thread_(Process, ChannelHandle) {
    EXPECT_EQ(Thread_.AttachStatus(), STATUS_SUCCESS);
    // Started in the body, once the members Main uses are constructed.
    Loop_ = std::thread([this] { Main(); });
}

NOTICE_SERVER::~NOTICE_SERVER() {
    Stop_ = TRUE;
    // Main rereads Stop_ after each timed-out wait and while a request is held, so the join ends
    // even when no request comes.
    Loop_.join();
}

VOID NOTICE_SERVER::Main() {
    Thread_.StartExchange();
    while (!Stop_) {
        NTSTATUS status = Thread_.WaitCall(20);
        if (status == STATUS_TIMEOUT) continue;
        // A call the test's fault injection failed is made again.
        if (status != STATUS_SUCCESS) {
            Thread_.StartExchange();
            continue;
        }
        RECEIVED received = {Thread_.Request(), {}};
        if (received.Record.ParameterCount >= 1) {
            const UCHAR* data = Thread_.ParameterData(0);
            received.Data.assign(data, data + received.Record.Parameters[0].Length);
        }
        if (received.Record.Kind == UMCB_REQ_CLOSE_FILE && received.Data.size() == sizeof(UMCB_CLOSE_TIMES))
            RtlCopyMemory(&received.Times, received.Data.data(), sizeof(UMCB_CLOSE_TIMES));
        {
            std::lock_guard<std::mutex> guard(Lock_);
            Received_.push_back(received);
        }
        for (;;) {
            LONG allowance = Allowance_;
            if (Stop_) return;
            // Hold(TRUE) then Allow(2) lets two requests go, 2 to 1 to 0, and the third polls here
            // until Allow is called again. A negative allowance is not counted down. The weak
            // exchange may fail spuriously, which costs one more round.
            if (allowance < 0 || (allowance > 0 && Allowance_.compare_exchange_weak(allowance, allowance - 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Decided after the hold, so a test can still change a held request's answer. The kind is
        // read before the status: set RefusalStatus first, then RefusedKind.
        BOOLEAN refused = RefusedKind != 0 && received.Record.Kind == RefusedKind;
        Thread_.Block->ReplyStatus = refused ? RefusalStatus.load() : ReplyStatus.load();
        Thread_.StartExchange();
    }
}

std::vector<RECEIVED> NOTICE_SERVER::Received() {
    std::lock_guard<std::mutex> guard(Lock_);
    return Received_;
}

ULONG NOTICE_SERVER::Count(USHORT Kind) {
    std::lock_guard<std::mutex> guard(Lock_);
    ULONG count = 0;
    for (const RECEIVED& received : Received_) count += received.Record.Kind == Kind;
    return count;
}

BOOLEAN NOTICE_SERVER::WaitForCount(USHORT Kind, ULONG Count, ULONG HostMs) {
    // The parameter hides the method, hence this->. Counts run from the server's start, so waiting
    // for one more means passing the old count plus one.
    return Eventually([&] { return this->Count(Kind) >= Count; }, HostMs);
}

void CloseTest::SetUp() {
    FileRequestTest::SetUp();
    if (HasFatalFailure()) return;
    MountVolumeRecord();
    // The fixture's own serving thread stays idle; this one answers.
    server = std::make_unique<NOTICE_SERVER>(server_, channelHandle_);
    program_ = CreateProcess();
}

void CloseTest::TearDown() {
    // The thread uses the base fixture's channel, so it ends before that fixture is torn down.
    server.reset();
    if (program_) PlatTerminateProcess(program_, STATUS_SUCCESS);
    FileRequestTest::TearDown();
}

TEST_OPEN CloseTest::OpenHandle(PLINK_OBJECT Link, ULONGLONG HandleContext, ULONG CcbFlags, BOOLEAN ServerOpened,
                                ACCESS_MASK Access) {
    TEST_OPEN open;
    RunAsSystemThread([&] {
        // Because a handle is asked for, the I/O manager holds back IRP_MJ_CLEANUP until that
        // handle is closed.
        ASSERT_EQ(CatchRaised([&] { open.FileObject = IoCreateStreamFileObjectEx(NULL, realDevice_, &open.Handle); }),
                  STATUS_SUCCESS);
        open.FileObject->WriteAccess = (Access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
        open.FileObject->DeleteAccess = (Access & DELETE) != 0;
        open.FileObject->ReadAccess = (Access & FILE_READ_DATA) != 0;
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        SENT_IRP sent;
        PIRP irp = BuildIrp(&sent, volume_, IRP_MJ_CREATE, open.FileObject);
        PIRP_CONTEXT irpContext = FsCreateIrpContext(irp, TRUE);
        irpContext->Vcb = vcb_;
        ASSERT_EQ(CatchRaised([&] { open.Ccb = FsCreateCcb(irpContext, Link, open.FileObject); }), STATUS_SUCCESS);
        FsDeleteIrpContext(irpContext);
        IoFreeIrp(irp);
        PCCB ccb = open.Ccb;
        ccb->Flags |= CcbFlags;
        ccb->HandleContext = HandleContext;
        // FILE_READ_DATA alone counts as read-only; DELETE alone does not.
        BOOLEAN readOnly = !open.FileObject->WriteAccess && !open.FileObject->DeleteAccess;
        vcb_->OpenFileCount++;
        if (readOnly) vcb_->ReadOnlyCount++;
        if (Link == NULL) {
            FsSetFileObject(open.FileObject, UserVolumeOpen, vcb_, ccb);
            InsertTailList(&vcb_->VolumeCcbList, &ccb->CcbLinks);
            vcb_->DirectOpenCount++;
        } else {
            PFCB fcb = Link->Fcb;
            // As a create does: a cleanup lowers the handle counts holding only the file's
            // resource.
            ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
            FsSetFileObject(open.FileObject, NodeType(fcb) == VEXO_NTC_FCB ? UserFileOpen : UserDirectoryOpen, fcb,
                            ccb);
            open.FileObject->SectionObjectPointer = &fcb->SectionObjectPointers;
            InsertTailList(&fcb->CcbList, &ccb->CcbLinks);
            Link->HandleCount++;
            Link->OpenCount++;
            fcb->HandleCount++;
            // A record's first open, 0 to 1, takes it out of the unopened count; a second, 1 to 2,
            // leaves that count alone. The zero test keeps it from wrapping.
            if (fcb->OpenCount++ == 0 && vcb_->UnopenedFcbCount != 0) vcb_->UnopenedFcbCount--;
            if (ServerOpened) fcb->UserOpenCount++;
            ExReleaseResourceLite(fcb->Header.Resource);
        }
        if (ServerOpened) ccb->Flags |= CCB_FLAG_SERVER_OPENED;
        ExReleaseResourceLite(&vcb_->Resource);
    });
    return open;
}

VOID CloseTest::CloseHandle(const TEST_OPEN& Open) {
    RunAsSystemThread([&] { EXPECT_EQ(ZwClose(Open.Handle), STATUS_SUCCESS); });
}

// Gives up the reference from creation, so call it once per open, after CloseHandle; an open
// handle would still keep the object alive.
VOID CloseTest::DropObject(const TEST_OPEN& Open) {
    RunAsSystemThread([&] { ObDereferenceObject(Open.FileObject); });
}

VOID CloseTest::DropObjectAsProgram(const TEST_OPEN& Open) {
    PETHREAD thread = nullptr;
    ASSERT_EQ(PlatStartThreadInProcess(program_, [&] { ObDereferenceObject(Open.FileObject); }, &thread),
              STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

std::function<void()> CloseTest::HoldVolume() {
    auto held = std::make_shared<KEVENT>();
    auto release = std::make_shared<KEVENT>();
    KeInitializeEvent(held.get(), NotificationEvent, FALSE);
    KeInitializeEvent(release.get(), NotificationEvent, FALSE);
    auto body = std::make_shared<std::function<void()>>([this, held, release] {
        // An executive resource must be acquired with normal kernel APCs disabled.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        KeSetEvent(held.get(), IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(release.get(), Executive, KernelMode, FALSE, NULL);
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    });
    PETHREAD thread = StartThread(body.get());
    // On return the resource is certain to be held.
    KeWaitForSingleObject(held.get(), Executive, KernelMode, FALSE, NULL);
    // Capturing body keeps it alive for the thread, which was given a bare pointer. Call the
    // answer once; until then the resource stays held.
    return [thread, release, body] {
        KeSetEvent(release.get(), IO_NO_INCREMENT, FALSE);
        Join(thread);
    };
}
