// Change notification: waiting requests completed by reports from other threads (a
// program's request through the I/O manager's copy-back), changes kept between requests,
// overflow giving STATUS_NOTIFY_ENUM_DIR, which changes a notification watches, and the ends
// of a waiting request: cancelled, cleaned up, or its directory deleted.
#include "fsrtltest.h"

#include <user_buffer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// One decoded record. The defaulted comparison lets a test check a whole list at once, so a
// missing, extra or reordered change fails just as a wrong name does.
struct CHANGE {
    ULONG Action;
    std::u16string Name;
    bool operator==(const CHANGE&) const = default;
};

// Walks the chained records of a completed request. Length is the byte count the request returned,
// so zero gives an empty list without touching Buffer. Names are counted in bytes and carry no
// terminator, hence the division by the size of a WCHAR.
std::vector<CHANGE> ParseChanges(const UCHAR* Buffer, ULONG_PTR Length) {
    std::vector<CHANGE> changes;
    for (ULONG offset = 0; Length;) {
        // Records start on 4-byte boundaries. The name "two" takes 6 bytes after a 12-byte header,
        // 18 in all, so the record behind it starts at offset 20.
        EXPECT_EQ(offset % 4, 0u);
        auto record = (const FILE_NOTIFY_INFORMATION*)(Buffer + offset);
        EXPECT_LE(offset + FIELD_OFFSET(FILE_NOTIFY_INFORMATION, FileName) + record->FileNameLength, Length);
        changes.push_back({record->Action, std::u16string(record->FileName, record->FileNameLength / sizeof(WCHAR))});
        // NextEntryOffset counts from the current record, not from the start of the buffer, and
        // zero marks the last record. Without this break the loop would read the last record for
        // ever.
        if (!record->NextEntryOffset) break;
        offset += record->NextEntryOffset;
    }
    return changes;
}

class NotifyTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        InitializeListHead(&list_);
        RunAsSystemThread([&] { FsRtlNotifyInitializeSync(&sync_); });
    }
    // The contexts are cleaned up first, because the list must be empty before its synchronization
    // object goes. A context that a test already cleaned up is still in contexts_, so a second
    // cleanup of it has to pass without effect.
    void TearDown() override {
        RunAsSystemThread([&] {
            for (PVOID context : contexts_) FsRtlNotifyCleanup(sync_, &list_, context);
            EXPECT_TRUE(IsListEmpty(&list_));
            FsRtlNotifyUninitializeSync(&sync_);
        });
        MachineTest::TearDown();
    }

    // A notify request of the open FsContext on Directory, with a kernel buffer.
    std::unique_ptr<FSTEST_IRP> Watch(PVOID FsContext, const std::u16string& Directory, BOOLEAN WatchTree,
                                      ULONG Filter = FILE_NOTIFY_VALID_MASK, ULONG Length = 512,
                                      BOOLEAN IgnoreBuffer = FALSE, PFILE_OBJECT FileObject = nullptr) {
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY, FileObject);
        // Each buffer is its own heap block, so its address holds when buffers_ grows, and it
        // lasts until the fixture goes. buffers_, names_ and contexts_ have no lock, so one thread
        // at a time may be in Watch.
        buffers_.push_back(std::make_unique<std::vector<UCHAR>>(Length + 8));
        irp->Irp()->UserBuffer = buffers_.back()->data();
        irp->Stack()->Parameters.NotifyDirectory.Length = Length;
        irp->Stack()->Parameters.NotifyDirectory.CompletionFilter = Filter;
        // The STRING made below points into this copy. Callers pass a temporary that is gone once
        // Watch returns, while the request may wait much longer.
        names_.push_back(std::make_unique<std::u16string>(Directory));
        STRING* name = Name(*names_.back());
        // The request may already be complete when this returns: changes kept for FsContext since
        // its last request are answered inside the call.
        FsRtlNotifyFullChangeDirectory(sync_, &list_, FsContext, name, WatchTree, IgnoreBuffer, Filter, irp->Irp(),
                                       NULL, NULL);
        // TearDown cleans up what is recorded here. A set suits this, as a test often arms the
        // same open several times and needs one cleanup for it.
        contexts_.insert(FsContext);
        return irp;
    }
    // For a request that has ended with success. Information bounds what is read, so bytes behind
    // the returned records are not looked at.
    std::vector<CHANGE> Changes(FSTEST_IRP* Irp) {
        EXPECT_EQ(Irp->Status(), STATUS_SUCCESS);
        return ParseChanges((PUCHAR)Irp->Irp()->UserBuffer, Irp->Information());
    }
    // Reports a change of the full name (the offset of its last component found here).
    void Report(const std::u16string& FullName, ULONG Filter, ULONG Action, const std::u16string& Stream = u"") {
        // The STRINGs below point into these locals, so they are good for this one report and must
        // not be used after it, although strings_ keeps the STRING structures themselves.
        std::u16string full = FullName, stream = Stream;
        STRING* name = Name(full);
        // An absent stream is passed as NULL, not as an empty STRING. With the stream "data", a
        // change of top.txt is reported as "top.txt:data".
        STRING* streamName = Stream.empty() ? NULL : Name(stream);
        // The offset is in bytes. In "\d\one" the last backslash is character 2, so the component
        // starts at character 3 and the offset is 6. A name without a backslash gives 0, since
        // npos plus one wraps around.
        USHORT offset = (USHORT)((full.rfind(u'\\') + 1) * sizeof(WCHAR));
        FsRtlNotifyFullReportChange(sync_, &list_, name, offset, streamName, NULL, Filter, Action, NULL);
    }
    // Reporters threads, each adding PerReporter names "<reporter>-<n>" below Directory.
    void ReportFromThreads(int Reporters, int PerReporter, const std::u16string& Directory) {
        std::vector<std::thread> reporters;
        for (int r = 0; r < Reporters; r++) {
            // Captured by value, because r changes while the threads start. The reporter's number
            // in front keeps names distinct between threads, which lets a test recognise a change
            // delivered twice. Directory has to end in a backslash, as the name is simply
            // appended.
            reporters.emplace_back([=, this] {
                RunAsSystemThread([&] {
                    for (int i = 0; i < PerReporter; i++) {
                        std::string text = std::to_string(r) + "-" + std::to_string(i);
                        Report(Directory + std::u16string(text.begin(), text.end()), FILE_NOTIFY_CHANGE_FILE_NAME,
                               FILE_ACTION_ADDED);
                    }
                });
            });
        }
        // When this function returns, every report has been made, so callers may then tell their
        // watchers to stop.
        for (std::thread& reporter : reporters) reporter.join();
    }
    // Buffer goes both ways: its contents fill the program's memory before the request and are
    // replaced by that memory after the wait. End must bring about the request's completion,
    // because the program waits without a time-out. Returned is the status block as the completion
    // left it.
    IO_STATUS_BLOCK ProgramWaits(std::vector<UCHAR>* Buffer, std::function<void(PIRP)> End);
    // Makes a counted string over Text without copying the characters, so Text must outlive its
    // use. Lengths are bytes in a USHORT. The lock covers the growing vector; the returned pointer
    // holds afterwards because every STRING is allocated by itself.
    STRING* Name(const std::u16string& Text) {
        std::lock_guard<std::mutex> guard(stringsLock_);
        strings_.push_back(std::make_unique<STRING>());
        STRING* string = strings_.back().get();
        string->Buffer = (PCHAR)Text.data();
        string->Length = string->MaximumLength = (USHORT)(Text.size() * sizeof(WCHAR));
        return string;
    }

    PNOTIFY_SYNC sync_ = NULL;
    LIST_ENTRY list_;
    // Opens that have, or had, a notification in list_. Code that calls the package without going
    // through Watch has to add its context here or clean it up itself.
    std::set<PVOID> contexts_;
    std::vector<std::unique_ptr<std::vector<UCHAR>>> buffers_;
    std::vector<std::unique_ptr<std::u16string>> names_;
    std::mutex stringsLock_;  // reporters name their changes on many threads
    std::vector<std::unique_ptr<STRING>> strings_;
    // Just the addresses serve, as identities that tell one open from another; the values are not
    // read.
    int open1_, open2_, open3_;  // FsContexts of three opens
};

// One report against one watch of "\a". Name becomes part of the test's name, so it must be unique
// in the table and made of letters, digits or underscores.
struct WATCH_CASE {
    const char* Name;
    BOOLEAN WatchTree;
    std::u16string Target;
    ULONG Filter;  // of the report; the notification asks for names only
    std::u16string Reported;  // empty: not reported
};

// The reported name is relative to the watched directory: "\a\b\c\file" seen from "\a" is
// "b\c\file". The sibling "\ab\file" begins with the same characters as "\a" and must still not
// match, so a plain prefix comparison is not enough; a backslash has to follow the prefix.
const WATCH_CASE WatchCases[] = {
    {"InTheDirectory", FALSE, u"\\a\\file", FILE_NOTIFY_CHANGE_FILE_NAME, u"file"},
    {"BelowWithoutTree", FALSE, u"\\a\\b\\file", FILE_NOTIFY_CHANGE_FILE_NAME, u""},
    {"BelowWithTree", TRUE, u"\\a\\b\\c\\file", FILE_NOTIFY_CHANGE_DIR_NAME, u"b\\c\\file"},
    {"SiblingSharingThePrefix", TRUE, u"\\ab\\file", FILE_NOTIFY_CHANGE_FILE_NAME, u""},
    {"TheDirectoryItself", TRUE, u"\\a", FILE_NOTIFY_CHANGE_DIR_NAME, u""},
    {"AnotherFilter", TRUE, u"\\a\\file", FILE_NOTIFY_CHANGE_SIZE, u""},
};

class NotifyWatchTest : public NotifyTest, public ::testing::WithParamInterface<WATCH_CASE> {};

}  // namespace

TEST_P(NotifyWatchTest, TheNotificationSeesWhatItWatches) {
    const WATCH_CASE& c = GetParam();
    RunAsSystemThread([&] {
        // FILE_NOTIFY_CHANGE_NAME combines the file-name and directory-name bits. That is why the
        // directory-name report of BelowWithTree gets through, while the size report of
        // AnotherFilter does not.
        auto irp = Watch(&open1_, u"\\a", c.WatchTree, FILE_NOTIFY_CHANGE_NAME);
        Report(c.Target, c.Filter, FILE_ACTION_ADDED);
        if (c.Reported.empty()) {
            // A report does its work inside the call, so a request it matched would be complete by
            // now and no delay is needed before checking that nothing happened.
            EXPECT_FALSE(irp->Completed());
            // The request is a local that goes before TearDown runs, so it has to be ended here;
            // otherwise the list would still refer to it.
            FsRtlNotifyCleanup(sync_, &list_, &open1_);
            EXPECT_EQ(irp->Status(), STATUS_NOTIFY_CLEANUP);
            return;
        }
        ASSERT_TRUE(irp->Completed());
        EXPECT_EQ(Changes(irp.get()), (std::vector<CHANGE>{{FILE_ACTION_ADDED, c.Reported}}));
    });
}

INSTANTIATE_TEST_SUITE_P(Directories, NotifyWatchTest, ::testing::ValuesIn(WatchCases),
                         [](const ::testing::TestParamInfo<WATCH_CASE>& info) { return info.param.Name; });

TEST_F(NotifyTest, TheRootWatchesEverythingAndStreamsCarryTheirName) {
    RunAsSystemThread([&] {
        // The root's name is itself a backslash, unlike other directory names, which end without
        // one. Cutting off the name plus a separator would lose a letter here; "\top.txt" has to
        // come out as "top.txt", with and without the tree flag.
        auto top = Watch(&open1_, u"\\", FALSE);
        auto tree = Watch(&open2_, u"\\", TRUE);
        Report(u"\\top.txt", FILE_NOTIFY_CHANGE_STREAM_SIZE, FILE_ACTION_MODIFIED_STREAM, u"data");
        EXPECT_EQ(Changes(top.get()), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED_STREAM, u"top.txt:data"}}));
        EXPECT_EQ(Changes(tree.get()), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED_STREAM, u"top.txt:data"}}));
    });
}

// A program's request as the I/O manager builds it (the user's buffer, status block and
// event) waits on "\dir" on a program thread until End, run on a system thread of its own,
// ends the wait; the I/O manager completes it back to the program.
IO_STATUS_BLOCK NotifyTest::ProgramWaits(std::vector<UCHAR>* Buffer, std::function<void(PIRP)> End) {
    // The request points at this block and at the event below, both on this frame. The joins at
    // the end keep the frame alive until the program thread has seen its request complete.
    IO_STATUS_BLOCK ioStatus = {STATUS_PENDING, 0};
    KEVENT done;
    // A notification event stays signalled, so a completion that comes before the program begins
    // to wait is not missed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    std::u16string directory = u"\\dir";
    STRING name = {(USHORT)(directory.size() * 2), (USHORT)(directory.size() * 2), (PCHAR)directory.data()};
    std::atomic<PIRP> queued{NULL};
    // Recorded here, before the threads start, because contexts_ has no lock and this request does
    // not go through Watch.
    contexts_.insert(&open1_);
    std::thread program([&] {
        RunAsProgram({}, [&] {
            // The program's own memory: the completion copies into it through a probe.
            UserBuffer<UCHAR> user(Buffer->data(), Buffer->size());
            PIRP irp = IoAllocateIrp(1, FALSE);
            // The request is finished in the context of this thread, whose memory the buffer
            // belongs to. After completion the I/O manager frees the request, so nothing here
            // touches irp once it may have ended.
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            irp->RequestorMode = UserMode;
            irp->UserBuffer = user.get();
            irp->UserIosb = &ioStatus;
            irp->UserEvent = &done;
            // Makes the single stack location the current one. A freshly allocated request stands
            // one past its last location, and the parameters below would be written outside the
            // array.
            IoSetNextIrpStackLocation(irp);
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
            stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
            stack->Parameters.NotifyDirectory.Length = (ULONG)Buffer->size();
            FsRtlNotifyFullChangeDirectory(sync_, &list_, &open1_, &name, FALSE, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                           irp, NULL, NULL);
            // Published once the request is registered. If End ran earlier, a cancel would find no
            // cancel routine and IoCancelIrp would return FALSE, and a report would find nobody
            // watching.
            queued = irp;
            EXPECT_EQ(KeWaitForSingleObject(&done, Executive, UserMode, FALSE, NULL), STATUS_SUCCESS);
            // Copied while the program's memory still exists; it goes with user at the end of this
            // block.
            memcpy(Buffer->data(), user.get(), Buffer->size());
        });
    });
    while (!queued) std::this_thread::yield();
    // End gets a thread of its own, so the completion starts on a thread other than the one that
    // waits and has to find its way back.
    std::thread ender([&] { RunAsSystemThread([&] { End(queued); }); });
    ender.join();
    program.join();
    return ioStatus;
}

TEST_F(NotifyTest, AProgramsWaitingRequestIsCompletedByAReportOnAnotherThread) {
    std::vector<UCHAR> buffer(256);
    IO_STATUS_BLOCK ioStatus = ProgramWaits(&buffer, [&](PIRP Irp) {
        Report(u"\\dir\\new.txt", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    });
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ParseChanges(buffer.data(), ioStatus.Information), (std::vector<CHANGE>{{FILE_ACTION_ADDED, u"new.txt"}}));
}

TEST_F(NotifyTest, AProgramsWaitingRequestCancelledFromAnotherThreadEnds) {
    // The fill pattern shows whether the completion wrote to the program's buffer. A cancelled
    // request returns no bytes, so the pattern must survive the trip there and back.
    std::vector<UCHAR> buffer(256, 0xAA);
    IO_STATUS_BLOCK ioStatus = ProgramWaits(&buffer, [&](PIRP Irp) { EXPECT_TRUE(IoCancelIrp(Irp)); });
    EXPECT_EQ(ioStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(ioStatus.Information, 0u);
    EXPECT_EQ(buffer[0], 0xAA);
}

TEST_F(NotifyTest, ChangesBetweenRequestsWaitForTheNextOne) {
    RunAsSystemThread([&] {
        auto first = Watch(&open1_, u"\\d", FALSE);
        // This answers the waiting request at once, with one record. The next two reports find no
        // request waiting, so they are kept for the open in the order they came.
        Report(u"\\d\\one", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        Report(u"\\d\\two", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_OLD_NAME);
        Report(u"\\d\\three", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);
        EXPECT_EQ(Changes(first.get()), (std::vector<CHANGE>{{FILE_ACTION_ADDED, u"one"}}));
        auto second = Watch(&open1_, u"\\d", FALSE);
        // Completed inside Watch by the kept changes. Both halves of the rename arrive together:
        // "two" fills 18 bytes and is padded to 20, then "three" takes 22, making 42 of the 512.
        ASSERT_TRUE(second->Completed());
        EXPECT_EQ(Changes(second.get()), (std::vector<CHANGE>{{FILE_ACTION_RENAMED_OLD_NAME, u"two"},
                                                             {FILE_ACTION_RENAMED_NEW_NAME, u"three"}}));
        auto third = Watch(&open1_, u"\\d", FALSE);
        // The second request emptied what was kept, so this one has to wait; an old change handed
        // out twice would complete it.
        EXPECT_FALSE(third->Completed());
        FsRtlNotifyCleanup(sync_, &list_, &open1_);
        EXPECT_EQ(third->Status(), STATUS_NOTIFY_CLEANUP);
    });
}

TEST_F(NotifyTest, ChangesThatDoNotFitAskForANewLook) {
    RunAsSystemThread([&] {
        // A change larger than the waiting request's buffer.
        auto tiny = Watch(&open1_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 16);
        // The name has 18 characters, so the record needs 12 + 36 = 48 bytes against the buffer's
        // 16. The change is not cut short: the request ends without data, and the watcher has to
        // list the directory again.
        Report(u"\\d\\a rather long name", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        ASSERT_TRUE(tiny->Completed());
        EXPECT_EQ(tiny->Status(), STATUS_NOTIFY_ENUM_DIR);
        EXPECT_EQ(tiny->Information(), 0u);

        // Changes kept between requests overflow the last request's size.
        auto small = Watch(&open2_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 64);
        // "file0" goes to the waiting request and the other five are kept. Each takes 22 bytes, 24
        // with padding, so two need 46 bytes but a third would end at 70, past the 64 bytes of the
        // last request.
        for (int i = 0; i < 6; i++) Report(u"\\d\\file" + std::u16string(1, u'0' + i), FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        EXPECT_EQ(Changes(small.get()).size(), 1u);
        auto overflowed = Watch(&open2_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 64);
        ASSERT_TRUE(overflowed->Completed());
        EXPECT_EQ(overflowed->Status(), STATUS_NOTIFY_ENUM_DIR);
        // The next request waits again, and the next change reaches it whole.
        auto next = Watch(&open2_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 64);
        // Reporting the overflow also clears it. If it stayed set, this request would end at once,
        // and the open could not get names any more.
        EXPECT_FALSE(next->Completed());
        Report(u"\\d\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
        EXPECT_EQ(Changes(next.get()), (std::vector<CHANGE>{{FILE_ACTION_REMOVED, u"x"}}));

        // A notification that ignores the buffer only says that something changed.
        auto ignoring = Watch(&open3_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 512, TRUE);
        // The record would need 14 bytes and the buffer has 512, so the status below comes from
        // the ignore flag and not from a lack of room.
        Report(u"\\d\\y", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        EXPECT_EQ(ignoring->Status(), STATUS_NOTIFY_ENUM_DIR);
    });
}

TEST_F(NotifyTest, AWaitingRequestCancelledFromAnotherThreadEndsOnce) {
    // Declared outside the system threads' bodies because one thread arms the request, another
    // cancels it and this one checks the result.
    std::unique_ptr<FSTEST_IRP> irp;
    RunAsSystemThread([&] { irp = Watch(&open1_, u"\\d", TRUE); });
    std::thread canceller([&] { RunAsSystemThread([&] { EXPECT_TRUE(IoCancelIrp(irp->Irp())); }); });
    canceller.join();
    ASSERT_TRUE(irp->WaitCompleted());
    EXPECT_EQ(irp->Status(), STATUS_CANCELLED);
    RunAsSystemThread([&] {
        // The change after the cancel is kept for the open's next request.
        Report(u"\\d\\later", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
        // The cancel ended the request but not the open's notification. Had the notification gone
        // too, "later" would have been lost and this request would be waiting.
        auto next = Watch(&open1_, u"\\d", TRUE);
        EXPECT_EQ(Changes(next.get()), (std::vector<CHANGE>{{FILE_ACTION_ADDED, u"later"}}));
        // A request cancelled before it reaches the package completes at once.
        auto early = std::make_unique<FSTEST_IRP>(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY, nullptr);
        // With Cancel already set, no later cancel will come to end this request, so the package
        // has to notice the flag itself when it is about to queue it.
        early->Irp()->Cancel = TRUE;
        early->Stack()->Parameters.NotifyDirectory.Length = 0;
        std::u16string d = u"\\d";
        FsRtlNotifyFullChangeDirectory(sync_, &list_, &open1_, Name(d), TRUE, FALSE, FILE_NOTIFY_VALID_MASK,
                                       early->Irp(), NULL, NULL);
        EXPECT_EQ(early->Status(), STATUS_CANCELLED);
    });
}

TEST_F(NotifyTest, CleanupAndDeletionEndTheWaitingRequests) {
    RunAsSystemThread([&] {
        auto cleaned = Watch(&open1_, u"\\d", FALSE);
        auto deleted = Watch(&open2_, u"\\d\\sub", FALSE);
        FsRtlNotifyCleanup(sync_, &list_, &open1_);
        ASSERT_TRUE(cleaned->Completed());
        EXPECT_EQ(cleaned->Status(), STATUS_NOTIFY_CLEANUP);
        // The watch of "\d\sub" is still there, but "\d\x" lies outside it, so this report must
        // not complete it.
        Report(u"\\d\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);  // no one left to tell

        // A call without a request announces that the directory behind this context is being
        // deleted. The waiting request ends with the delete status instead of the cleanup one.
        FsRtlNotifyFullChangeDirectory(sync_, &list_, &open2_, NULL, FALSE, FALSE, 0, NULL, NULL, NULL);
        ASSERT_TRUE(deleted->Completed());
        EXPECT_EQ(deleted->Status(), STATUS_DELETE_PENDING);
        // The notification stays marked after the deletion, so a new request of the same open is
        // refused at once instead of waiting for changes that cannot come.
        auto again = Watch(&open2_, u"\\d\\sub", FALSE);
        EXPECT_EQ(again->Status(), STATUS_DELETE_PENDING);
    });
}

// A directory's deletion ends the watches of every handle of it, whatever context each
// registered with: they are known by the directory their file objects opened.
TEST_F(NotifyTest, ADeletionEndsTheWatchesOfEveryHandleOfTheDirectory) {
    RunAsSystemThread([&] {
        int directory = 0;
        FILE_OBJECT first = {}, second = {};
        // Both file objects carry the same FsContext, while the two watches below register as
        // different opens. The deletion names just &directory, so it can reach them through the
        // file objects alone.
        first.FsContext = second.FsContext = &directory;
        auto one = Watch(&open1_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 512, FALSE, &first);
        auto two = Watch(&open2_, u"\\d", FALSE, FILE_NOTIFY_VALID_MASK, 512, FALSE, &second);
        FsRtlNotifyFullChangeDirectory(sync_, &list_, &directory, NULL, FALSE, FALSE, 0, NULL, NULL, NULL);
        for (FSTEST_IRP* each : {one.get(), two.get()}) {
            ASSERT_TRUE(each->Completed());
            EXPECT_EQ(each->Status(), STATUS_DELETE_PENDING);
        }
    });
}

TEST_F(NotifyTest, ConcurrentReportersLoseNothingSilently) {
    constexpr int Reporters = 4, PerReporter = 200;
    // Written by the consumer and, after it has been joined, by this thread, so neither the set
    // nor overflowed needs a lock.
    std::set<std::u16string> seen;
    std::atomic<BOOLEAN> stop{FALSE};
    BOOLEAN overflowed = FALSE;
    std::atomic<BOOLEAN> watching{FALSE};
    std::thread consumer([&] {
        RunAsSystemThread([&] {
            while (!stop) {
                // Changes count from the open's first request on.
                auto irp = Watch(&open1_, u"\\d", FALSE);
                // Set after the first request is registered. The reporters start only then, since
                // a change made before the open has a notification is kept for nobody.
                watching = TRUE;
                while (!irp->Completed() && !stop) std::this_thread::yield();
                // Reached by stop, which is set when all reporters are done. A request still
                // waiting means nothing is kept for the open, so this cleanup drops no change.
                if (!irp->Completed()) {
                    FsRtlNotifyCleanup(sync_, &list_, &open1_);
                    break;
                }
                if (irp->Status() == STATUS_NOTIFY_ENUM_DIR) {
                    overflowed = TRUE;
                    continue;
                }
                // The insertion fails on a name already present, so a change delivered twice is
                // caught here.
                for (const CHANGE& change : Changes(irp.get())) EXPECT_TRUE(seen.insert(change.Name).second);
            }
        });
    });
    while (!watching) std::this_thread::yield();
    ReportFromThreads(Reporters, PerReporter, u"\\d\\");
    // Whatever is kept now reaches the next request, or an overflow said changes were lost.
    stop = TRUE;
    consumer.join();
    RunAsSystemThread([&] {
        // Collects changes kept after the consumer's last request was answered. If the consumer
        // left through its cleanup, this is a new notification with nothing kept, and the request
        // waits until the cleanup below.
        auto last = Watch(&open1_, u"\\d", FALSE);
        if (last->Completed() && last->Status() == STATUS_SUCCESS) {
            for (const CHANGE& change : Changes(last.get())) EXPECT_TRUE(seen.insert(change.Name).second);
        }
        if (last->Completed() && last->Status() == STATUS_NOTIFY_ENUM_DIR) overflowed = TRUE;
        FsRtlNotifyCleanup(sync_, &list_, &open1_);
    });
    // All 800 names must have arrived unless an overflow was announced; after one, an unknown
    // number are rightly missing.
    if (!overflowed) {
        EXPECT_EQ(seen.size(), (size_t)(Reporters * PerReporter));
    }
}

namespace {

int Untraversable;  // the target context of changes below a directory the opener may not pass
std::atomic<int> TraverseChecks;

// Called by the package while a change is reported. TargetContext is the last argument of that
// report, so the reporter decides the answer by passing the address of Untraversable; FALSE hides
// the change from this watcher.
BOOLEAN MayTraverse(PVOID NotifyContext, PVOID TargetContext, PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    TraverseChecks++;
    EXPECT_NE(SubjectContext, nullptr);
    return TargetContext != &Untraversable;
}

}  // namespace

TEST_F(NotifyTest, ChangesBelowAreCheckedForTraverseAccess) {
    TraverseChecks = 0;
    RunAsSystemThread([&] {
        // The package owns the opener's subject context and frees it at the cleanup.
        auto subject = (PSECURITY_SUBJECT_CONTEXT)ExAllocatePoolWithTag(PagedPool, sizeof(SECURITY_SUBJECT_CONTEXT),
                                                                         TORV_POOL_TAG('T', 's', 'S', 'c'));
        SeCaptureSubjectContext(subject);
        auto irp = std::make_unique<FSTEST_IRP>(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY, nullptr);
        std::vector<UCHAR> buffer(256);
        irp->Irp()->UserBuffer = buffer.data();
        irp->Stack()->Parameters.NotifyDirectory.Length = (ULONG)buffer.size();
        std::u16string directory = u"\\d";
        FsRtlNotifyFullChangeDirectory(sync_, &list_, &open1_, Name(directory), TRUE, FALSE,
                                       FILE_NOTIFY_CHANGE_FILE_NAME, irp->Irp(), MayTraverse, subject);
        contexts_.insert(&open1_);
        std::u16string hidden = u"\\d\\secret\\file", seen = u"\\d\\open\\file", direct = u"\\d\\file";
        // The offset 20 is the byte position of "file": "\d\secret\" has ten characters of two
        // bytes. The change lies below the watched directory, so the callback is asked, and it
        // refuses.
        FsRtlNotifyFullReportChange(sync_, &list_, Name(hidden), 20, NULL, NULL, FILE_NOTIFY_CHANGE_FILE_NAME,
                                    FILE_ACTION_ADDED, &Untraversable);
        EXPECT_FALSE(irp->Completed());
        // A change in the directory itself needs no traverse check.
        FsRtlNotifyFullReportChange(sync_, &list_, Name(direct), 6, NULL, NULL, FILE_NOTIFY_CHANGE_FILE_NAME,
                                    FILE_ACTION_ADDED, &Untraversable);
        // A single record also proves that the refused change was not kept and handed over with
        // this one.
        EXPECT_EQ(ParseChanges(buffer.data(), irp->Information()), (std::vector<CHANGE>{{FILE_ACTION_ADDED, u"file"}}));
        FsRtlNotifyFullReportChange(sync_, &list_, Name(seen), 16, NULL, NULL, FILE_NOTIFY_CHANGE_FILE_NAME,
                                    FILE_ACTION_ADDED, NULL);
        // One check for the hidden change and one for the change below "open"; the direct one
        // added none. The last check was made with no request waiting, so access is decided when a
        // change is reported, not when it is delivered.
        EXPECT_EQ(TraverseChecks.load(), 2);
        FsRtlNotifyCleanup(sync_, &list_, &open1_);
    });
}

// Reporters, watchers that arm again as soon as their request ends, and a thread that
// cancels whatever waits: every request ends exactly once (the verifier stops a second
// completion), none is left waiting after the cleanups, and nothing stays allocated.
TEST_F(NotifyTest, ReportersRearmingWatchersAndCancelsEndEveryRequestOnce) {
    constexpr int Watchers = 3, Reporters = 2, PerReporter = 300;
    int contexts[Watchers];
    std::u16string directory = u"\\d";
    std::mutex irpsLock;
    // Requests stay here after they end, so the cancelling thread may pick an old one and still
    // hold a valid pointer. Cancelling a request that has ended must do nothing.
    std::vector<std::unique_ptr<FSTEST_IRP>> irps;
    std::vector<std::unique_ptr<std::vector<UCHAR>>> buffers;
    std::atomic<BOOLEAN> stop{FALSE};
    std::atomic<int> cancelled{0}, answered{0}, armed{0};
    STRING* name = Name(directory);
    std::vector<std::thread> threads;
    for (int w = 0; w < Watchers; w++) {
        threads.emplace_back([&, w] {
            RunAsSystemThread([&] {
                for (BOOLEAN first = TRUE; !stop; first = FALSE) {
                    FSTEST_IRP* irp;
                    {
                        // Guards both vectors against the other watchers and the cancelling
                        // thread. The pointer taken here is used after the lock is released, which
                        // works because the vector's growth moves the owners and not the requests.
                        std::lock_guard<std::mutex> guard(irpsLock);
                        irps.push_back(
                            std::make_unique<FSTEST_IRP>(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY, nullptr));
                        buffers.push_back(std::make_unique<std::vector<UCHAR>>(256));
                        irp = irps.back().get();
                        irp->Irp()->UserBuffer = buffers.back()->data();
                    }
                    irp->Stack()->Parameters.NotifyDirectory.Length = 256;
                    irp->Stack()->Parameters.NotifyDirectory.CompletionFilter = FILE_NOTIFY_VALID_MASK;
                    // The cancelling thread can reach the request from the moment the lock was
                    // released, even before this call. Such a request arrives with Cancel set and
                    // has to be ended by the package right here.
                    FsRtlNotifyFullChangeDirectory(sync_, &list_, &contexts[w], name, TRUE, FALSE,
                                                   FILE_NOTIFY_VALID_MASK, irp->Irp(), NULL, NULL);
                    if (first) armed++;
                    while (!irp->Completed() && !stop) std::this_thread::yield();
                    // Stopped with the request still waiting: it is left in the list for the
                    // cleanup that follows the joins.
                    if (!irp->Completed()) break;
                    (irp->Status() == STATUS_CANCELLED ? cancelled : answered)++;
                }
            });
        });
    }
    threads.emplace_back([&] {
        RunAsSystemThread([&] {
            for (size_t next = 0; !stop; next++) {
                std::lock_guard<std::mutex> guard(irpsLock);
                // Goes round all requests so far, ended ones included. The check for an empty
                // vector keeps the remainder from dividing by zero before the first watcher has
                // added its request.
                if (!irps.empty()) IoCancelIrp(irps[next % irps.size()]->Irp());
            }
        });
    });
    // On a loaded host the reports could all be over before a watcher has armed once.
    while (armed < Watchers) std::this_thread::yield();
    ReportFromThreads(Reporters, PerReporter, u"\\d\\sub\\");
    stop = TRUE;
    for (std::thread& thread : threads) thread.join();
    RunAsSystemThread([&] {
        // Runs after all threads are joined, so no watcher can arm again behind its cleanup and
        // leave a request waiting.
        for (int& context : contexts) FsRtlNotifyCleanup(sync_, &list_, &context);
    });
    for (const auto& irp : irps) EXPECT_TRUE(irp->WaitCompleted()) << "a request left waiting";
    EXPECT_GT(answered.load() + cancelled.load(), 0);
    // The requests go while their buffers still exist: buffers is declared later and would
    // otherwise be destroyed before them.
    RunAsSystemThread([&] { irps.clear(); });
}
