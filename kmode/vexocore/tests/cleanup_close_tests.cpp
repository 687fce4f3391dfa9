// Cleanup and close of handles closed through the I/O manager on a volume whose serving
// process answers every request: delete on close with another handle open, the delayed-close
// queue filling, waiting for a busy volume, draining over its limit, the trimming of unopened
// records, the last close of a volume letting it go, and the unload closing what is queued;
// every count back to zero.
#include "close_test.h"

#include <chrono>
#include <thread>

namespace {

class CleanupCloseTest : public CloseTest {
protected:
    void SetUp() override {
        CloseTest::SetUp();
        if (HasFatalFailure()) return;
        vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
    }
    void TearDown() override {
        FsMaxDelayedCloseCount = savedDelayedLimit_;
        FsMaxUnopenedRecordCount = savedUnopenedLimit_;
        if (volumeGone_) vcb_ = nullptr;
        CloseTest::TearDown();
    }

    // Count files named Prefix and a letter, each opened with handle context Handle plus its
    // index and cleaned up; their objects are still to be closed.
    std::vector<TEST_OPEN> OpenAndCleanUp(ULONG Count, const std::u16string& Prefix, ULONGLONG Handle) {
        std::vector<TEST_OPEN> opens;
        for (ULONG i = 0; i < Count; i++) {
            PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, Prefix + std::u16string(1, u'a' + i), FileContext + i);
            opens.push_back(OpenHandle(link, Handle + i));
            CloseHandle(opens.back());
        }
        return opens;
    }
    BOOLEAN QueueEmpty() {
        return FsData.DelayedCloseCount == 0 && (FsData.StateFlags & GLOBAL_STATE_DELAYED_CLOSE_ACTIVE) == 0;
    }
    std::vector<RECEIVED> Closes() {
        std::vector<RECEIVED> closes;
        for (const RECEIVED& received : server->Received())
            if (received.Record.Kind == UMCB_REQ_CLOSE_FILE) closes.push_back(received);
        return closes;
    }
    static ULONG CloseFlags(const RECEIVED& Received) {
        return ((const UMCB_CLOSE_FIELDS*)Received.Record.Specific.Bytes)->Flags;
    }
    // A deleted name's last cleanup: since Before, the close notice of the handle First
    // without flags, then of Last with the delete flag, and the link out of its tree.
    VOID ExpectNameDeleted(PLINK_OBJECT Link, size_t Before, ULONGLONG First, ULONGLONG Last) {
        std::vector<RECEIVED> closes = Closes();
        ASSERT_EQ(closes.size(), Before + 2);
        EXPECT_EQ(closes[Before].Record.HandleContext, First);
        EXPECT_EQ(CloseFlags(closes[Before]), 0u);
        EXPECT_EQ(closes[Before + 1].Record.HandleContext, Last);
        EXPECT_EQ(CloseFlags(closes[Before + 1]), (ULONG)UMCB_CLOSE_DELETED);
        EXPECT_FALSE(Link->Flags & LINK_FLAG_IN_USE) << "out of its directory's tree";
    }

    ULONG savedDelayedLimit_ = FsMaxDelayedCloseCount;
    ULONG savedUnopenedLimit_ = FsMaxUnopenedRecordCount;
    BOOLEAN volumeGone_ = FALSE;
};

}  // namespace

// The name goes at its last cleanup once the serving process agreed to the deletion: both
// handles' close notices go then, the second with the delete flag, and their closes send
// none. A refusal leaves the name as it was and each handle's notice goes at its close.
TEST_F(CleanupCloseTest, DeleteOnCloseWithAnotherHandleOpenDeletesAtTheLastCleanup) {
    struct CASE {
        const char* Name;
        ULONG DeleteAnswer;
        BOOLEAN Deleted;
    } cases[] = {{"Agreed", 0, TRUE}, {"Refused", 5, FALSE}};
    ULONG n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        server->RefusedKind = UMCB_REQ_CAN_DELETE_FILE;
        server->RefusalStatus = c.DeleteAnswer;
        std::u16string path = u"\\Docs\\doomed" + std::u16string(1, u'0' + n++) + u".txt";
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, path, FileContext);
        PFCB fcb = link->Fcb;
        ULONG links = vcb_->LinkCount;
        ULONG closesBefore = Closes().size();
        TEST_OPEN deleting = OpenHandle(link, 0x0A01, CCB_FLAG_DELETE_ON_CLOSE);
        TEST_OPEN other = OpenHandle(link, 0x0B02);

        CloseHandle(deleting);
        EXPECT_EQ(server->Count(UMCB_REQ_CAN_DELETE_FILE), n);
        EXPECT_EQ((link->Flags & LINK_FLAG_DELETE_PENDING) != 0, c.Deleted);
        EXPECT_FALSE(deleting.Ccb->Flags & CCB_FLAG_DELETE_ON_CLOSE);
        EXPECT_EQ(Closes().size(), closesBefore) << "nothing else until the last cleanup";
        EXPECT_EQ(link->HandleCount, 1u);

        CloseHandle(other);
        if (c.Deleted) {
            ExpectNameDeleted(link, closesBefore, 0x0A01, 0x0B02);
            EXPECT_TRUE(fcb->FcbState & FCB_STATE_DELETED);
            EXPECT_EQ(fcb->Header.FileSize.QuadPart, 0);
        } else {
            EXPECT_EQ(Closes().size(), closesBefore);
        }
        EXPECT_TRUE(server->WaitForCount(UMCB_REQ_CLEANUP_FILE, 2 * n));

        DropObjectAsProgram(deleting);
        DropObjectAsProgram(other);
        EXPECT_EQ(Closes().size(), closesBefore + 2) << "one close notice per handle";
        EXPECT_EQ(vcb_->OpenFileCount, 0u);
        EXPECT_EQ(vcb_->LinkCount, c.Deleted ? links - 1 : links);
        if (!c.Deleted) {
            EXPECT_EQ(fcb->OpenCount, 0u);
        }
    }
}

// One name of a record that keeps another goes at its last cleanup: the close notice with
// the delete flag goes on that name's own last handle, the other name's handle hears
// nothing, and the record keeps its data and counts one link less. The other name may be
// held by the driver, open or not, or only counted by the serving process.
TEST_F(CleanupCloseTest, ANameDeletedWhileTheRecordKeepsAnotherTakesNothingOfItsData) {
    enum OTHER { OpenName, UnopenedName, CountedOnly };
    const struct {
        const char* Name;
        OTHER Other;
    } rows[] = {{"AnOpenName", OpenName}, {"AnUnopenedName", UnopenedName}, {"ALinkOnlyCounted", CountedOnly}};
    ULONG n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::u16string suffix(1, (char16_t)(u'0' + n++));
        PLINK_OBJECT gone = CreateFile(VEXO_NTC_FCB, u"\\Docs\\gone" + suffix, FileContext, 100);
        PFCB fcb = gone->Fcb;
        fcb->LinkCount = 2;
        PLINK_OBJECT kept = NULL;
        if (row.Other != CountedOnly) RunAsSystemThread([&] { kept = AddName(fcb, u"\\kept" + suffix); });
        TEST_OPEN other;
        if (row.Other == OpenName) other = OpenHandle(kept, 0x0C03);
        TEST_OPEN first = OpenHandle(gone, 0x0A01);
        TEST_OPEN deleting = OpenHandle(gone, 0x0B02, CCB_FLAG_DELETE_ON_CLOSE);
        ULONG closesBefore = Closes().size();

        CloseHandle(deleting);
        EXPECT_TRUE(gone->Flags & LINK_FLAG_DELETE_PENDING);
        CloseHandle(first);
        ExpectNameDeleted(gone, closesBefore, 0x0A01, 0x0B02);
        EXPECT_FALSE(fcb->FcbState & FCB_STATE_DELETED);
        EXPECT_EQ(fcb->Header.FileSize.QuadPart, 100);
        EXPECT_EQ(fcb->LinkCount, 1u);
        if (kept != NULL) {
            EXPECT_TRUE(kept->Flags & LINK_FLAG_IN_USE);
        }

        DropObjectAsProgram(first);
        DropObjectAsProgram(deleting);
        if (row.Other == OpenName) CloseAndDrop(other);
        EXPECT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, closesBefore + (row.Other == OpenName ? 3 : 2)));
        EXPECT_EQ(Closes().size(), closesBefore + (row.Other == OpenName ? 3 : 2)) << "one close notice per handle";
        // The serving process hears the last close before the close is done with the volume.
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(vcb_->OpenFileCount == 0); }));
    }
}

// A close that may not wait (the system process's, with its notice due) goes to the queue;
// the worker waits out a busy volume, coming back on its timer, and then closes them all.
TEST_F(CleanupCloseTest, DelayedClosesWaitForABusyVolumeAndTheWorkerClosesThemAll) {
    constexpr ULONG Handles = 6;
    std::vector<TEST_OPEN> opens = OpenAndCleanUp(Handles, u"\\busy", 0x100);
    auto release = HoldVolume();
    for (const TEST_OPEN& open : opens) DropObject(open);
    EXPECT_EQ(FsData.DelayedCloseCount, Handles);
    EXPECT_EQ(vcb_->OpenFileCount, Handles);
    // Several retries of the worker (100 ms of the machine each) find the volume busy.
    LONGLONG start = MachineMilliseconds();
    EXPECT_TRUE(Eventually([&] { return MachineMilliseconds() - start > 500; }));
    EXPECT_EQ(FsData.DelayedCloseCount, Handles);
    EXPECT_TRUE(FsData.StateFlags & GLOBAL_STATE_DELAYED_CLOSE_ACTIVE);
    EXPECT_EQ(Closes().size(), 0u);

    release();
    EXPECT_TRUE(Eventually([&] { return QueueEmpty() && vcb_->OpenFileCount == 0; }));
    std::vector<RECEIVED> closes = Closes();
    ASSERT_EQ(closes.size(), Handles);
    for (ULONG i = 0; i < Handles; i++) EXPECT_EQ(closes[i].Record.HandleContext, 0x100u + i) << "oldest first";
    EXPECT_EQ(vcb_->DirectOpenCount + vcb_->ReadOnlyCount, 0u);
}

// Past twice the limit the worker goes over-the-limit, and leaves that state once fewer
// than the limit remain.
TEST_F(CleanupCloseTest, AQueueOverTwiceItsLimitIsDrainedAndLeavesTheOverLimitState) {
    FsMaxDelayedCloseCount = 2;
    vcb_->VcbState &= ~VCB_STATE_FLAG_CLEANUP_REQUESTS;  // only close notices to hold
    constexpr ULONG Handles = 8;
    std::vector<TEST_OPEN> opens = OpenAndCleanUp(Handles, u"\\many", 0x200);
    server->Hold(TRUE);  // the worker's first close waits for its notice
    for (const TEST_OPEN& open : opens) DropObject(open);
    ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, 1));
    server->Allow(1);
    EXPECT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, 2));
    EXPECT_TRUE(FsData.StateFlags & GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT);
    server->Hold(FALSE);
    EXPECT_TRUE(Eventually([&] { return QueueEmpty() && vcb_->OpenFileCount == 0; }));
    EXPECT_FALSE(FsData.StateFlags & GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT);
    EXPECT_EQ(Closes().size(), Handles);
}

// Unopened records past the limit go at a close, oldest-walked last: from the link list's
// tail, the limit less eight remaining.
TEST_F(CleanupCloseTest, ACloseTrimsUnopenedRecordsFromTheTailOfTheLinkList) {
    constexpr ULONG Files = 14;
    FsMaxUnopenedRecordCount = 10;
    std::vector<PLINK_OBJECT> links;
    for (ULONG i = 0; i < Files; i++)
        links.push_back(CreateFile(VEXO_NTC_FCB, u"\\t" + std::u16string(1, u'a' + i), FileContext + i));
    ASSERT_EQ(vcb_->UnopenedFcbCount, Files + 1);  // and the root
    TEST_OPEN open = OpenHandle(links[0], 0x300);
    CloseHandle(open);
    DropObjectAsProgram(open);
    // 15 unopened, 10 allowed: 13 go, from the newest link back.
    EXPECT_EQ(vcb_->UnopenedFcbCount, 2u);
    EXPECT_EQ(vcb_->LinkCount, 2u);
    RunAsSystemThread([&] {
        UNICODE_STRING first = RTL_CONSTANT_STRING(u"ta");
        EXPECT_EQ(FsFindChildByName(NULL, rootLink_, &first, FALSE), links[0]);
    });
}

// With the metadata cache off a close keeps no record that no open holds: every unopened one
// goes, the directories above them too, however far below the limit; the records still open
// and their directories stay.
TEST_F(CleanupCloseTest, WithTheMetadataCacheOffACloseTrimsEveryUnopenedRecord) {
    vcb_->VcbState |= VCB_STATE_FLAG_METADATA_CACHE_OFF;
    PLINK_OBJECT kept = CreateFile(VEXO_NTC_FCB, u"\\keep\\open.txt", FileContext);
    for (ULONG i = 0; i < 4; i++) CreateFile(VEXO_NTC_FCB, u"\\d\\e\\f" + std::u16string(1, u'a' + i), FileContext + i);
    PLINK_OBJECT closed = CreateFile(VEXO_NTC_FCB, u"\\closed.txt", FileContext + 9);
    ASSERT_EQ(vcb_->UnopenedFcbCount, 10u);  // the root, two files and two directories of theirs, four below
    TEST_OPEN open = OpenHandle(kept, 0x500);
    TEST_OPEN other = OpenHandle(closed, 0x501);
    CloseHandle(other);
    DropObjectAsProgram(other);
    EXPECT_EQ(vcb_->UnopenedFcbCount, 2u);  // the root and the directory of the open file
    EXPECT_EQ(vcb_->LinkCount, 3u);
    RunAsSystemThread([&] {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"keep");
        EXPECT_NE(FsFindChildByName(NULL, rootLink_, &name, FALSE), nullptr);
        name = RTL_CONSTANT_STRING(u"d");
        EXPECT_EQ(FsFindChildByName(NULL, rootLink_, &name, FALSE), nullptr);
    });
    CloseHandle(open);
    DropObjectAsProgram(open);
    EXPECT_EQ(vcb_->UnopenedFcbCount, 1u);
    EXPECT_EQ(vcb_->LinkCount, 1u);
}

// The last close of a volume that went bad deletes it with its device.
TEST_F(CleanupCloseTest, TheLastCloseOfABadVolumeLetsItGo) {
    ChannelAddRef(channel_);  // the volume's, dropped with it
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\last.txt", FileContext);
    TEST_OPEN file = OpenHandle(link, 0x400);
    TEST_OPEN volume = OpenHandle(NULL, 0x401);
    vcb_->VcbCondition = VcbBad;
    CloseHandle(volume);
    DropObjectAsProgram(volume);
    CloseHandle(file);
    EXPECT_FALSE(VolumeDeleted()) << "the file is still open";
    ULONG opensBefore = vcb_->OpenFileCount;
    size_t closesBefore = Closes().size();
    DropObjectAsProgram(file);
    EXPECT_TRUE(VolumeDeleted()) << "opens " << opensBefore << ", closes " << closesBefore;
    volumeGone_ = TRUE;
    std::vector<RECEIVED> closes = Closes();
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].Record.SubKind, UMCB_SUBKIND_VOLUME);
    EXPECT_EQ(closes[1].Record.SubKind, UMCB_SUBKIND_FILE);
}

// A lock of the volume waits for a close the worker has in hand (taken off the queue, its
// notice still on its way), which a lock that only closes what is queued would find open.
TEST_F(CleanupCloseTest, ALockWaitsForTheClosesTheWorkerHasInHand) {
    vcb_->VcbState &= ~VCB_STATE_FLAG_CLEANUP_REQUESTS;  // only close notices to hold
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\inhand.txt", FileContext);
    TEST_OPEN file = OpenHandle(link, 0x420);
    CloseHandle(file);
    server->Hold(TRUE);
    DropObject(file);  // a system thread's close: the worker takes it and waits for its notice
    ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, 1));
    TEST_OPEN locking = OpenHandle(NULL, 0x421);
    std::thread allow([&] {
        LONGLONG start = MachineMilliseconds();  // answered after the lock's own waits for the lazy writer
        while (MachineMilliseconds() - start < 2500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->Hold(FALSE);
    });
    RunAsSystemThread([&] {
        vcb_->Vpb->ReferenceCount = 1;  // as the lock finds it: its own handle
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        EXPECT_EQ(FsLockVolume(NULL, vcb_, locking.FileObject), STATUS_SUCCESS);
        EXPECT_EQ(vcb_->DelayedClosesInHand, 0);
        EXPECT_EQ(FsUnlockVolume(NULL, vcb_, locking.FileObject), STATUS_SUCCESS);
        ExReleaseResourceLite(&vcb_->Resource);
        vcb_->Vpb->ReferenceCount = 0;
    });
    allow.join();
    CloseAndDrop(locking);
    EXPECT_TRUE(Eventually([&] { return QueueEmpty() && vcb_->OpenFileCount == 0; }));
}

// The worker's close of a bad volume's last open lets it go as well: nothing else would, as
// no sweep looks for volumes without opens.
TEST_F(CleanupCloseTest, TheWorkersLastCloseOfABadVolumeLetsItGo) {
    ChannelAddRef(channel_);  // the volume's, dropped with it
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\queued-last.txt", FileContext);
    TEST_OPEN file = OpenHandle(link, 0x410);
    vcb_->VcbCondition = VcbBad;
    CloseHandle(file);
    DropObject(file);  // a system thread's close: the worker takes it
    EXPECT_TRUE(Eventually([&] { return VolumeDeleted(); }));
    volumeGone_ = TRUE;
    EXPECT_TRUE(Eventually([&] { return QueueEmpty(); }));
    EXPECT_EQ(Closes().size(), 1u);
}

// The unload closes what waits in the queue before it looks for volumes left. The unload's
// thread holds the volume from before the close was queued, so the worker cannot close it.
TEST_F(CleanupCloseTest, PrepareForUnloadClosesTheQueuedDelayedClosesFirst) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\queued.txt", FileContext);
    TEST_OPEN open = OpenHandle(link, 0x500);
    CloseHandle(open);
    KEVENT held, go;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    ULONG queuedAtUnload = 0;
    std::function<void()> unload = [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, NULL);
        queuedAtUnload = FsData.DelayedCloseCount;
        status = PrepareDriverUnload();
        ExReleaseResourceLite(&vcb_->Resource);
        ExReleaseResourceLite(&FsData.Resource);
        KeLeaveCriticalRegion();
    };
    PETHREAD thread = StartThread(&unload);
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, NULL);
    DropObject(open);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    Join(thread);
    EXPECT_EQ(queuedAtUnload, 1u);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED) << "the volume itself is still mounted";
    EXPECT_EQ(FsData.DelayedCloseCount, 0u);
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
    EXPECT_EQ(Closes().size(), 1u);
    EXPECT_TRUE(Eventually([&] { return QueueEmpty(); }));
}

// A channel that refuses the notices closes the handles all the same.
TEST_F(CleanupCloseTest, HandlesCloseWhenTheChannelRefusesTheirNotices) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\refused.txt", FileContext);
    TEST_OPEN open = OpenHandle(link, 0x600);
    RunAsSystemThread([&] {
        ChannelLock(channel_);
        channel_->Closing = TRUE;
        ChannelUnlock(channel_);
    });
    CloseHandle(open);
    DropObjectAsProgram(open);
    RunAsSystemThread([&] {
        ChannelLock(channel_);
        channel_->Closing = FALSE;
        ChannelUnlock(channel_);
    });
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
    EXPECT_EQ(link->Fcb->OpenCount, 0u);
    EXPECT_EQ(server->Received().size(), 0u);
}

// What a handle did shows at its cleanup: a write sets the last-write and last-access times
// and the archive attribute unless the handle set a time itself, and a read through fast I/O
// only an access time more than a minute old; the serving process gets the times set.
TEST_F(CleanupCloseTest, ACleanupTellsTheTimesAndAttributesTheHandleChanged) {
    constexpr LONGLONG Second = 10000000;
    struct CASE {
        const char* Name;
        ULONG FileObjectFlags;
        ULONG CcbFlags;
        LONGLONG AccessAge;  // seconds
        BOOLEAN Sent;
        BOOLEAN LastWrite;
        BOOLEAN LastAccess;
        BOOLEAN Archive;
    } cases[] = {
        {"Written", FO_FILE_MODIFIED, 0, 0, TRUE, TRUE, TRUE, TRUE},
        {"WrittenWithItsOwnWriteTime", FO_FILE_MODIFIED, CCB_FLAG_USER_SET_LAST_WRITE, 0, TRUE, FALSE, FALSE, TRUE},
        {"ReadFastLongAgo", FO_FILE_FAST_IO_READ, 0, 120, TRUE, FALSE, TRUE, FALSE},
        {"ReadFastRecently", FO_FILE_FAST_IO_READ, 0, 10, FALSE, FALSE, FALSE, FALSE},
        {"Untouched", 0, 0, 0, FALSE, FALSE, FALSE, FALSE},
    };
    ULONG n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\times" + std::u16string(1, u'a' + n++), FileContext);
        PFCB fcb = link->Fcb;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        fcb->LastAccessTime.QuadPart = now.QuadPart - c.AccessAge * Second;
        fcb->LastWriteTime.QuadPart = 1;
        TEST_OPEN open = OpenHandle(link, 0x700, c.CcbFlags);
        open.FileObject->Flags |= c.FileObjectFlags;
        ULONG before = server->Count(UMCB_REQ_SET_FILE_ATTRIBUTES);
        CloseHandle(open);
        ASSERT_EQ(server->Count(UMCB_REQ_SET_FILE_ATTRIBUTES), before + c.Sent);
        EXPECT_EQ(fcb->LastWriteTime.QuadPart != 1, c.LastWrite);
        EXPECT_EQ((fcb->Attributes & FILE_ATTRIBUTE_ARCHIVE) != 0, c.Archive);
        if (c.Sent) {
            RECEIVED sent;
            for (const RECEIVED& received : server->Received())
                if (received.Record.Kind == UMCB_REQ_SET_FILE_ATTRIBUTES) sent = received;
            ASSERT_EQ(sent.Data.size(), sizeof(FILE_BASIC_INFORMATION));
            const FILE_BASIC_INFORMATION* info = (const FILE_BASIC_INFORMATION*)sent.Data.data();
            EXPECT_EQ(info->LastWriteTime.QuadPart != 0, c.LastWrite);
            EXPECT_EQ(info->LastAccessTime.QuadPart != 0, c.LastAccess);
            EXPECT_EQ(info->FileAttributes, c.Archive ? (ULONG)FILE_ATTRIBUTE_ARCHIVE : 0u);
            EXPECT_EQ(info->CreationTime.QuadPart, 0);
        }
        DropObjectAsProgram(open);
    }
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
}

// The cleanup of the handle that locked the volume unlocks it; another handle's does not.
TEST_F(CleanupCloseTest, TheLockingHandlesCleanupUnlocksTheVolume) {
    TEST_OPEN locking = OpenHandle(NULL, 0x801);
    TEST_OPEN other = OpenHandle(NULL, 0x802);
    RunAsSystemThread([&] {
        vcb_->Vpb->ReferenceCount = 2;  // as the lock finds it: the two volume handles
        vcb_->OpenFileCount--;          // and the lock's own open only
        EXPECT_EQ(FsLockVolume(NULL, vcb_, locking.FileObject), STATUS_SUCCESS);
        vcb_->OpenFileCount++;
        vcb_->Vpb->ReferenceCount = 0;
    });
    CloseHandle(other);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_LOCKED);
    CloseHandle(locking);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_LOCKED);
    EXPECT_EQ(vcb_->LockOwner, nullptr);
    EXPECT_FALSE(vcb_->Vpb->Flags & VPB_LOCKED);
    DropObjectAsProgram(locking);
    DropObjectAsProgram(other);
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
    EXPECT_EQ(vcb_->DirectOpenCount, 0u);
    EXPECT_EQ(server->Count(UMCB_REQ_CLOSE_FILE), 2u);
    EXPECT_EQ(server->Count(UMCB_REQ_CLEANUP_FILE), 2u);
}

// A close waits for its notice without a time limit; the serving process's end fails the
// notice, and the close finishes.
TEST_F(CleanupCloseTest, AClosePendingOnItsNoticeEndsWithTheServingProcess) {
    vcb_->VcbState &= ~VCB_STATE_FLAG_CLEANUP_REQUESTS;  // only the close notice to hold
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\orphan.txt", FileContext);
    TEST_OPEN open = OpenHandle(link, 0x900);
    CloseHandle(open);
    server->Hold(TRUE);
    std::atomic<BOOLEAN> closed{FALSE};
    std::thread closer([&] {
        DropObjectAsProgram(open);
        closed = TRUE;
    });
    ASSERT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, 1));
    EXPECT_FALSE(Eventually([&] { return closed.load(); }, 50)) << "the close waits for its notice";
    RunAsSystemThread([&] { ChannelClose(channel_, TRUE); });
    EXPECT_TRUE(Eventually([&] { return closed.load(); }));
    closer.join();
    channel_ = nullptr;
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
    EXPECT_EQ(link->Fcb->OpenCount, 0u);
}

// Threads opening, cleaning up and closing handles of shared files, half of the closes in
// the system process (delayed), while the volume is now and then busy: every handle gets one
// cleanup and one close notice, and every count comes back to zero.
TEST_F(CleanupCloseTest, ConcurrentClosesWithABusyVolumeBalanceEveryCount) {
    constexpr ULONG Threads = 4;
    constexpr ULONG PerThread = 16;
    std::vector<PLINK_OBJECT> links;
    for (ULONG i = 0; i < 3; i++)
        links.push_back(CreateFile(VEXO_NTC_FCB, u"\\shared" + std::u16string(1, u'a' + i), FileContext + i));
    std::atomic<BOOLEAN> done{FALSE};
    std::thread busy([&] {
        while (!done) {
            auto release = HoldVolume();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            release();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::vector<std::thread> workers;
    for (ULONG t = 0; t < Threads; t++) {
        workers.emplace_back([&, t] {
            for (ULONG i = 0; i < PerThread; i++) {
                TEST_OPEN open = OpenHandle(links[(t + i) % links.size()], 0x1000 + t * PerThread + i);
                CloseHandle(open);
                if (i % 2) {
                    DropObjectAsProgram(open);
                } else {
                    DropObject(open);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    done = TRUE;
    busy.join();
    EXPECT_TRUE(Eventually([&] { return QueueEmpty() && vcb_->OpenFileCount == 0; }));
    EXPECT_TRUE(server->WaitForCount(UMCB_REQ_CLOSE_FILE, Threads * PerThread));
    EXPECT_EQ(server->Count(UMCB_REQ_CLOSE_FILE), Threads * PerThread);
    EXPECT_EQ(server->Count(UMCB_REQ_CLEANUP_FILE), Threads * PerThread);
    for (PLINK_OBJECT link : links) {
        EXPECT_EQ(link->HandleCount + link->OpenCount + link->ReferenceCount, 0u);
        EXPECT_EQ(link->Fcb->HandleCount + link->Fcb->OpenCount + link->Fcb->UserOpenCount, 0u);
        EXPECT_EQ(link->Fcb->FileContext, 0u) << "its last answered open closed";
    }
}

// A deletion the serving process cannot be asked about (no carrier for kind 12) is refused:
// the name stays, the handle's flag goes, and the cleanup and close still balance.
TEST_F(CleanupCloseTest, ADeleteRequestThatCannotBeMadeRefusesTheDeletion) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\kept.txt", FileContext);
    TEST_OPEN open = OpenHandle(link, 0xA00, CCB_FLAG_DELETE_ON_CLOSE);
    // The server's next exchange already waits in the driver, or its call could take the fault.
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingCount > 0; }));
    PlatFaultInject("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    CloseHandle(open);
    PlatFaultClearAll();
    EXPECT_EQ(server->Count(UMCB_REQ_CAN_DELETE_FILE), 0u);
    EXPECT_FALSE(link->Flags & LINK_FLAG_DELETE_PENDING);
    EXPECT_FALSE(open.Ccb->Flags & CCB_FLAG_DELETE_ON_CLOSE);
    EXPECT_TRUE(link->Flags & LINK_FLAG_IN_USE);
    DropObjectAsProgram(open);
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
    EXPECT_EQ(link->Fcb->OpenCount + link->Fcb->HandleCount, 0u);
    ASSERT_EQ(server->Count(UMCB_REQ_CLOSE_FILE), 1u);
    EXPECT_EQ(CloseFlags(Closes()[0]), 0u);
}

// A delayed close that meets a create purging a cache section stays queued and is closed
// once the create is done, never dropped.
TEST_F(CleanupCloseTest, ADelayedCloseWaitsOutACreateInProgress) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\during.txt", FileContext);
    TEST_OPEN open = OpenHandle(link, 0xB00);
    CloseHandle(open);
    RunAsSystemThread([&] {
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        vcb_->VcbState |= VCB_STATE_FLAG_CREATE_IN_PROGRESS;
        ExReleaseResourceLite(&vcb_->Resource);
    });
    DropObject(open);
    LONGLONG start = MachineMilliseconds();
    EXPECT_TRUE(Eventually([&] { return MachineMilliseconds() - start > 500; }));
    EXPECT_EQ(FsData.DelayedCloseCount, 1u);
    EXPECT_EQ(vcb_->OpenFileCount, 1u);
    RunAsSystemThread([&] {
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        vcb_->VcbState &= ~VCB_STATE_FLAG_CREATE_IN_PROGRESS;
        ExReleaseResourceLite(&vcb_->Resource);
    });
    EXPECT_TRUE(Eventually([&] { return QueueEmpty() && vcb_->OpenFileCount == 0; }));
    EXPECT_EQ(Closes().size(), 1u);
}
