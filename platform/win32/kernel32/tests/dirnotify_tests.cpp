// ReadDirectoryChangesW on C:: a synchronous call returns with the change another thread
// makes, an overlapped one returns at once and completes through its event, changes that do
// not fit return no bytes, CancelIoEx ends a wait from another thread, and the calls
// Windows refuses.
#include "k32test.h"

#include <user_buffer.h>

#include <atomic>
#include <string>

namespace {

HANDLE OpenRoot(DWORD Flags = 0) {
    return CreateFileW(u"C:\\", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | Flags, NULL);
}

VOID MakeFile(const char16_t* Path) {
    HANDLE file = CreateFileW(Path, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
}

// Decodes the first record alone and does not follow NextEntryOffset. FileNameLength counts bytes
// and the name has no terminator, so the length is halved and passed on: 28 bytes make 14
// characters.
std::u16string FirstName(const UCHAR* Buffer, DWORD* Action) {
    auto record = (const FILE_NOTIFY_INFORMATION*)Buffer;
    *Action = record->Action;
    return std::u16string((const char16_t*)record->FileName, record->FileNameLength / sizeof(WCHAR));
}

// Makes <Prefix><n>.txt every 200 ms (machine time) until the watcher has returned: a loaded
// machine may arm the watch after the first one.
struct MAKER {
    const char16_t* Prefix;
    std::atomic<bool> Done{false};
};

DWORD MakeLater(LPVOID Context) {
    auto maker = (MAKER*)Context;
    // Done is looked at before the sleep, so one more file may still appear after the watcher sets
    // it. The counter gives each file a new name, which CREATE_NEW in MakeFile requires.
    for (int n = 0; !maker->Done; n++) {
        Sleep(200);
        std::string digits = std::to_string(n);
        MakeFile((maker->Prefix + std::u16string(digits.begin(), digits.end()) + u".txt").c_str());
    }
    return 0;
}

}  // namespace

using DirNotifyTest = Kernel32Test;

TEST_F(DirNotifyTest, ASynchronousCallReturnsWithTheChangeAnotherThreadMakes) {
    RunAsUser([&] {
        HANDLE root = OpenRoot();
        ASSERT_NE(root, INVALID_HANDLE_VALUE) << GetLastError();
        MAKER maker{u"C:\\made-later-"};
        HANDLE thread = CreateThread(NULL, 0, MakeLater, &maker, 0, NULL);
        UserBuffer<UCHAR> buffer(512);
        DWORD returned = 0, action = 0;
        BOOL watched =
            ReadDirectoryChangesW(root, buffer, 512, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, &returned, NULL, NULL);
        // Done must be set before the join or the thread would go on making files for good. The
        // first assertion comes after the join because a failed one leaves the lambda at once,
        // while the thread still uses maker on this stack.
        maker.Done = true;
        WaitForSingleObject(thread, INFINITE);
        ASSERT_TRUE(watched) << GetLastError();
        EXPECT_GT(returned, 0u);
        // The first 11 characters are the prefix. The number after it is left out, since the file
        // that ended the wait depends on when the watch was armed.
        EXPECT_EQ(FirstName(buffer, &action).substr(0, 11), u"made-later-");
        EXPECT_EQ(action, (DWORD)FILE_ACTION_ADDED);
        CloseHandle(thread);
        CloseHandle(root);
    });
}

TEST_F(DirNotifyTest, AnOverlappedCallReturnsAtOnceAndCompletesThroughItsEvent) {
    RunAsUser([&] {
        HANDLE root = OpenRoot(FILE_FLAG_OVERLAPPED);
        UserBuffer<OVERLAPPED> overlapped;
        overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        UserBuffer<UCHAR> buffer(512);
        // The byte count pointer is NULL because nothing is known yet when the call returns; the
        // count arrives later in InternalHigh. The buffer and the OVERLAPPED have to stay alive
        // until the event is set.
        ASSERT_TRUE(
            ReadDirectoryChangesW(root, buffer, 512, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, NULL, overlapped, NULL));
        // A zero time-out only looks at the event. It must still be unset here, before the file is
        // made, or the later wait would prove nothing about the change.
        EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 0), WAIT_TIMEOUT);
        MakeFile(u"C:\\overlapped.txt");
        EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(overlapped->Internal, (ULONG_PTR)STATUS_SUCCESS);
        DWORD action = 0;
        EXPECT_EQ(FirstName(buffer, &action), u"overlapped.txt");
        // InternalHigh holds the bytes written. The fields before FileName take 12 bytes and
        // "overlapped.txt" has 14 two-byte characters, so 12 + 28 = 40, with no terminator
        // counted.
        EXPECT_EQ(overlapped->InternalHigh, FIELD_OFFSET(FILE_NOTIFY_INFORMATION, FileName) + 14 * sizeof(WCHAR));
        CloseHandle(overlapped->hEvent);
        CloseHandle(root);
    });
}

struct CANCEL_TARGET {
    HANDLE Directory;
    LPOVERLAPPED Overlapped;
    BOOL Cancelled;
    DWORD Error;
};

// The last error belongs to the thread that made the call, so it is stored here for the test's
// thread to read after the join.
DWORD CancelFromHere(LPVOID Target) {
    auto target = (CANCEL_TARGET*)Target;
    target->Cancelled = CancelIoEx(target->Directory, target->Overlapped);
    target->Error = GetLastError();
    return 0;
}

// Another thread of the program cancels the wait its OVERLAPPED names and leaves the other
// one waiting; with nothing left to cancel the call finds nothing.
TEST_F(DirNotifyTest, CancelIoExEndsTheNamedWaitFromAnotherThread) {
    RunAsUser([&] {
        HANDLE root = OpenRoot(FILE_FLAG_OVERLAPPED);
        UserBuffer<OVERLAPPED> named, other;
        named->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        other->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        UserBuffer<UCHAR> buffer(512), otherBuffer(512);
        ASSERT_TRUE(ReadDirectoryChangesW(root, buffer, 512, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, NULL, named, NULL));
        // The second wait is on the same handle with its own OVERLAPPED, event and buffer, so the
        // two can be told apart. No file or directory is made in this test, which leaves
        // cancelling as what ends either of them.
        ASSERT_TRUE(
            ReadDirectoryChangesW(root, otherBuffer, 512, FALSE, FILE_NOTIFY_CHANGE_DIR_NAME, NULL, other, NULL));
        CANCEL_TARGET target = {root, named, FALSE, 0};
        HANDLE thread = CreateThread(NULL, 0, CancelFromHere, &target, 0, NULL);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_TRUE(target.Cancelled) << target.Error;
        EXPECT_EQ(WaitForSingleObject(named->hEvent, INFINITE), WAIT_OBJECT_0);
        UserBuffer<DWORD> returned;
        // The wait argument can be FALSE because the event has already shown the request as ended.
        // A cancelled request is a failed one, so its status comes back as
        // ERROR_OPERATION_ABORTED.
        EXPECT_FALSE(GetOverlappedResult(root, named, returned, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
        EXPECT_EQ(WaitForSingleObject(other->hEvent, 0), WAIT_TIMEOUT) << "the other wait goes on";

        EXPECT_FALSE(CancelIoEx(root, named)) << "already ended";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
        EXPECT_TRUE(CancelIoEx(root, NULL)) << "every wait on the handle";
        EXPECT_EQ(WaitForSingleObject(other->hEvent, INFINITE), WAIT_OBJECT_0);
        // Internal is pointer-sized and holds the final status. The cast brings it back to a
        // signed 32-bit NTSTATUS, so that it compares equal to the negative STATUS_CANCELLED.
        EXPECT_EQ((NTSTATUS)other->Internal, STATUS_CANCELLED);
        CloseHandle(named->hEvent);
        CloseHandle(other->hEvent);
        CloseHandle(root);
    });
}

TEST_F(DirNotifyTest, ChangesThatDoNotFitReturnNoBytes) {
    RunAsUser([&] {
        HANDLE root = OpenRoot();
        MAKER maker{u"C:\\a-name-too-long-for-the-buffer-"};
        HANDLE thread = CreateThread(NULL, 0, MakeLater, &maker, 0, NULL);
        // A record needs 12 bytes before its name, so 16 bytes leave room for two characters. The
        // first name, ending in "0.txt", has 36 characters and would need 12 + 72 = 84 bytes.
        UserBuffer<UCHAR> buffer(16);
        // Starts at a value the call cannot return for a 16-byte buffer, so the 0 expected below
        // must have been written by it.
        DWORD returned = 1234;
        EXPECT_TRUE(ReadDirectoryChangesW(root, buffer, 16, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, &returned, NULL, NULL));
        maker.Done = true;
        EXPECT_EQ(returned, 0u) << "list the directory again";
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(root);
    });
}

TEST_F(DirNotifyTest, CallsWindowsRefuses) {
    RunAsUser([&] {
        HANDLE root = OpenRoot();
        UserBuffer<UCHAR> buffer(64);
        DWORD returned;
        struct CASE {
            const char* Name;
            DWORD Filter;
            LPOVERLAPPED_COMPLETION_ROUTINE Routine;
            DWORD Error;
        } cases[] = {
            {"no filter", 0, NULL, ERROR_INVALID_PARAMETER},
            {"a completion routine", FILE_NOTIFY_CHANGE_FILE_NAME, [](DWORD, DWORD, LPOVERLAPPED) {},
             ERROR_NOT_SUPPORTED},
        };
        for (const CASE& c : cases) {
            // Clears the code the previous row left, so that each row's error has to come from its
            // own call.
            SetLastError(0);
            EXPECT_FALSE(ReadDirectoryChangesW(root, buffer, 64, FALSE, c.Filter, &returned, NULL, c.Routine)) << c.Name;
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
        }
        CloseHandle(root);
    });
}
