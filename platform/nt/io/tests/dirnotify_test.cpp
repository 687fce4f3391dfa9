// NtNotifyChangeDirectoryFile on C: as a standard user's program calls it: a request waits
// until a change its filter names (below the directory only when it watches the tree), its
// records reach the caller's buffer, changes that do not fit answer STATUS_NOTIFY_ENUM_DIR,
// and the refusals before the file system sees a request.
#include "cfiletest.h"

#include <utility>
#include <vector>

namespace {

using CHANGES = std::vector<std::pair<ULONG, std::u16string>>;

// Follows the chain of variable-length records, where NextEntryOffset counts from the current
// record and zero marks the last. A Length of zero gives an empty list without reading the buffer.
// FileNameLength is in bytes and the name has no terminator, so u"Sub" arrives as 6 and becomes 3
// characters.
CHANGES Records(const UCHAR* Buffer, ULONG_PTR Length) {
    CHANGES changes;
    for (ULONG offset = 0; offset < Length;) {
        auto record = (const FILE_NOTIFY_INFORMATION*)(Buffer + offset);
        changes.push_back({record->Action, std::u16string((const char16_t*)record->FileName,
                                                          record->FileNameLength / sizeof(WCHAR))});
        if (!record->NextEntryOffset) break;
        offset += record->NextEntryOffset;
    }
    return changes;
}

// FILE_CREATE fails on a name that exists, so a successful call has really added an entry. Options
// are joined to the defaults of CFILE_OPEN; FILE_DIRECTORY_FILE makes a directory instead. A
// failed ASSERT_EQ leaves only this helper, and the calling test goes on.
VOID MakeFile(std::u16string_view Path, ULONG Options = FILE_NON_DIRECTORY_FILE) {
    CFILE_OPEN open;
    open.Disposition = FILE_CREATE;
    open.Options |= Options;
    HANDLE handle;
    ASSERT_EQ(CFileOpen(Path, open, &handle), STATUS_SUCCESS);
    NtClose(handle);
}

// An overlapped directory's request, started and handed back to wait for.
struct PENDING_NOTIFY {
    HANDLE Directory;
    HANDLE Event;
    // The system writes the status and the records here when the request completes, which may be
    // long after the constructor returns, so both must outlive the request.
    CFileCall Call;
    UserBuffer<UCHAR> Buffer;
    NTSTATUS Started;

    PENDING_NOTIFY(std::u16string_view Path, ULONG Filter, BOOLEAN WatchTree, ULONG Length = 1024)
        : Directory(CFileOpenDirectory(Path, TRUE)), Event(CFileCreateEvent()), Buffer(Length) {
        // Preset so that a status read later can be told from a block nobody has filled;
        // STATUS_SUCCESS is zero and would look the same as a cleared one.
        Call->IoStatus.Status = STATUS_PENDING;
        // Started is only the immediate answer, STATUS_PENDING for a request that waits. The final
        // status arrives in the status block.
        Started = NtNotifyChangeDirectoryFile(Directory, Event, NULL, NULL, Call.IoStatus(), Buffer, Length, Filter,
                                              WatchTree);
    }
    // The body runs before the members are destroyed, so the directory is closed while Call and
    // Buffer still exist. This matters when a test ends with its request still waiting.
    ~PENDING_NOTIFY() {
        NtClose(Directory);
        NtClose(Event);
    }
    // Waits without a timeout, so a change that is never reported hangs the test here. Where
    // silence is the expected result, use CFileSignalled instead.
    NTSTATUS Wait() {
        EXPECT_EQ(NtWaitForSingleObject(Event, FALSE, NULL), STATUS_SUCCESS);
        return Call->IoStatus.Status;
    }
    // Information is the number of bytes written and means something only once the request has
    // completed.
    CHANGES Changes() { return Records(Buffer, Call->IoStatus.Information); }
};

}  // namespace

using DirNotifyTest = CFileTest;

TEST_F(DirNotifyTest, ARequestWaitsForAChangeItsFilterNamesAndReturnsItsRecord) {
    RunAsUser([&] {
        NtClose(CFileOpenDirectory(u"watched"));
        PENDING_NOTIFY notify(u"watched", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE);
        ASSERT_EQ(notify.Started, STATUS_PENDING);
        MakeFile(u"watched\\file.txt");
        EXPECT_FALSE(CFileSignalled(notify.Event)) << "a file's name is not a directory's";
        // The same request is still waiting, and this change completes it. The single record
        // expected below also shows that file.txt was not kept back and delivered late.
        MakeFile(u"watched\\Sub", FILE_DIRECTORY_FILE);
        ASSERT_EQ(notify.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(notify.Changes(), (CHANGES{{FILE_ACTION_ADDED, u"Sub"}}));
    });
}

TEST_F(DirNotifyTest, OnlyARequestWatchingTheTreeHearsOfChangesBelowTheDirectory) {
    struct CASE {
        BOOLEAN WatchTree;
        BOOLEAN Hears;
    } cases[] = {{FALSE, FALSE}, {TRUE, TRUE}};
    RunAsUser([&] {
        NtClose(CFileOpenDirectory(u"tree"));
        NtClose(CFileOpenDirectory(u"tree\\below"));
        // Gives each pass its own name, f0 and then f1. The first file stays on disk, and MakeFile
        // would fail on a name already used.
        int made = 0;
        for (const CASE& c : cases) {
            PENDING_NOTIFY notify(u"tree", FILE_NOTIFY_CHANGE_FILE_NAME, c.WatchTree);
            ASSERT_EQ(notify.Started, STATUS_PENDING);
            std::u16string leaf = u"f" + std::u16string(1, (char16_t)(u'0' + made++));
            MakeFile(u"tree\\below\\" + leaf);
            // Looks at the event without waiting, so the report must have been made by the time
            // the file's creation returned.
            EXPECT_EQ(CFileSignalled(notify.Event), c.Hears) << (int)c.WatchTree;
            if (c.Hears) {
                // The name is relative to the watched directory, not to the file's parent: the
                // second pass expects below\f1.
                EXPECT_EQ(notify.Changes(), (CHANGES{{FILE_ACTION_ADDED, u"below\\" + leaf}}));
            }
        }
    });
}

TEST_F(DirNotifyTest, ChangesThatDoNotFitTheBufferAskTheCallerToLookAgain) {
    RunAsUser([&] {
        NtClose(CFileOpenDirectory(u"small"));
        // A record has 12 bytes of fixed fields before its name, so 8 bytes cannot hold one,
        // however short the name.
        PENDING_NOTIFY notify(u"small", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, 8);
        ASSERT_EQ(notify.Started, STATUS_PENDING);
        MakeFile(u"small\\a-name-longer-than-the-buffer");
        // This is a success code, so NT_SUCCESS alone does not tell a caller that the records are
        // missing and that the directory must be listed again.
        EXPECT_EQ(notify.Wait(), STATUS_NOTIFY_ENUM_DIR);
        EXPECT_EQ(notify.Call->IoStatus.Information, 0u);
    });
}

TEST_F(DirNotifyTest, ASynchronousHandlesRequestReturnsWhenAnotherThreadMakesAChange) {
    RunAsUser([&] {
        // Opened without the overlapped argument, so the request below blocks this thread and a
        // second one has to make the change.
        HANDLE directory = CFileOpenDirectory(u"sync");
        PETHREAD changer;
        ASSERT_EQ(PlatStartThreadInProcess(PsGetCurrentProcess(),
                                           [&] {
                                               LARGE_INTEGER delay;
                                               // Negative means relative, in units of 100
                                               // nanoseconds: 20 * 10000 is 20 milliseconds. The
                                               // delay lets the request get in place first; a file
                                               // made earlier could go unreported and leave the
                                               // call waiting.
                                               delay.QuadPart = -20 * 10000LL;
                                               KeDelayExecutionThread(UserMode, FALSE, &delay);
                                               MakeFile(u"sync\\made");
                                           },
                                           &changer),
                  STATUS_SUCCESS);
        CFileCall call;
        UserBuffer<UCHAR> buffer(512);
        // The final status is the return value, never STATUS_PENDING, so the buffer can be read at
        // once.
        EXPECT_EQ(NtNotifyChangeDirectoryFile(directory, NULL, NULL, NULL, call.IoStatus(), buffer, 512,
                                              FILE_NOTIFY_CHANGE_FILE_NAME, FALSE),
                  STATUS_SUCCESS);
        EXPECT_EQ(Records(buffer, call->IoStatus.Information), (CHANGES{{FILE_ACTION_ADDED, u"made"}}));
        // Waits for the thread to end before the directory is closed, then drops the reference
        // that starting it returned.
        KeWaitForSingleObject(changer, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(changer);
        NtClose(directory);
    });
}

TEST_F(DirNotifyTest, RequestsAreRefusedBeforeTheFileSystemSeesThem) {
    RunAsUser([&] {
        HANDLE directory = CFileOpenDirectory(u"refused");
        HANDLE file;
        CFILE_OPEN open;
        ASSERT_EQ(CFileOpen(u"refused\\plain", open, &file), STATUS_SUCCESS);
        HANDLE listless;
        // The same open is reused with its options replaced, not extended. The handle may read
        // attributes but lacks the right to list the directory, which a notify request needs.
        open.Access = FILE_READ_ATTRIBUTES;
        open.Options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        ASSERT_EQ(CFileOpen(u"refused", open, &listless), STATUS_SUCCESS);
        CFileCall call;
        UserBuffer<UCHAR> buffer(64);
        struct CASE {
            const char* Name;
            HANDLE Handle;
            PVOID Buffer;
            ULONG Filter;
            NTSTATUS Expected;
        } cases[] = {
            {"no filter", directory, buffer, 0, STATUS_INVALID_PARAMETER},
            {"a filter bit Windows does not know", directory, buffer, 0x1000, STATUS_INVALID_PARAMETER},
            {"a handle that cannot list", listless, buffer, FILE_NOTIFY_CHANGE_NAME, STATUS_ACCESS_DENIED},
            {"a buffer in kernel memory", directory, PsGetCurrentProcess(), FILE_NOTIFY_CHANGE_NAME,
             STATUS_ACCESS_VIOLATION},
            {"a file", file, buffer, FILE_NOTIFY_CHANGE_NAME, STATUS_INVALID_PARAMETER},
        };
        // No change is made during the loop, so a request wrongly accepted on the synchronous
        // directory handle would block here. Since each one is refused, they can share one status
        // block and buffer.
        for (const CASE& c : cases) {
            EXPECT_EQ(NtNotifyChangeDirectoryFile(c.Handle, NULL, NULL, NULL, call.IoStatus(), c.Buffer, 64, c.Filter,
                                                  FALSE),
                      c.Expected)
                << c.Name;
        }
        NtClose(listless);
        NtClose(file);
        NtClose(directory);
    });
}
