// The trampolines as the function layer calls them: a handler's exception becomes the reply's
// Windows error code, outputs are preset, and closes and renames call the events in order.
#include <machine_test.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "testfs.h"

namespace {

class TrampolineTest : public MachineTest {
protected:
    // The event log and TestEventHook are globals shared by the tests, so both are reset here; an
    // entry or hook left by an earlier test would otherwise show up in the next one's expected
    // list.
    void SetUp() override {
        MachineTest::SetUp();
        TestClearEvents();
        TestEventHook = nullptr;
    }
    // Hooks capture test locals by reference, and an ASSERT that returns early skips a test's own
    // reset. The hook is dropped before the base teardown runs, so nothing there can call into a
    // dead frame.
    void TearDown() override {
        TestEventHook = nullptr;
        MachineTest::TearDown();
    }
    void InProgram(std::function<void()> Body) { RunAsProgram({}, std::move(Body)); }
};

std::vector<std::string> Events(std::initializer_list<const char*> List) { return {List.begin(), List.end()}; }

// One way for a handler to fail and the Windows code the trampolines must turn it into. Throw is a
// plain function pointer, which the captureless lambdas in the table convert to.
struct Failure {
    const char* Name;
    void (*Throw)();
    DWORD Code;
};

// A non-zero code passes through unchanged, with or without a fixed text. Whatever carries no
// usable code, including an explicit 0, becomes ERROR_INTERNAL_ERROR: 0 is NO_ERROR, so passing it
// on would report a failed handler as a success.
const Failure Failures[] = {
    {"code", [] { throw EVEXOError(ERROR_SHARING_VIOLATION); }, ERROR_SHARING_VIOLATION},
    {"fixed text and code", [] { throw EVEXOError(VexoTextStorageActive, ERROR_DIR_NOT_EMPTY); }, ERROR_DIR_NOT_EMPTY},
    {"fixed text", [] { throw EVEXOError(VexoTextStorageActive); }, ERROR_INTERNAL_ERROR},
    {"code 0", [] { throw EVEXOError(0); }, ERROR_INTERNAL_ERROR},
    {"fixed text and code 0", [] { throw EVEXOError(VexoTextStorageActive, 0); }, ERROR_INTERNAL_ERROR},
    {"standard exception", [] { throw std::runtime_error("handler broke"); }, ERROR_INTERNAL_ERROR},
    {"not an exception class", [] { throw 7; }, ERROR_INTERNAL_ERROR},
};

}  // namespace

TEST_F(TrampolineTest, AHandlersExceptionBecomesTheReplysErrorCode) {
    InProgram([] {
        for (const Failure& failure : Failures) {
            TestFileSystem fileSystem;
            TestFileRecord record(fileSystem);
            // The file is created before the hook is set, since the hook throws for whatever event
            // it is called with and would make this create fail too.
            ASSERT_EQ(record.Create(u"\\file", 0), NO_ERROR);
            TestEventHook = [&](const std::string& Event) { failure.Throw(); };

            PVOID publicContext = nullptr;
            EXPECT_EQ(MountTrampoline(&publicContext, &fileSystem), failure.Code) << failure.Name;
            // The unmount result is read from the thread's last error. Seeding it with NO_ERROR
            // keeps the code left by an earlier call from passing for the unmount's own.
            SetLastError(NO_ERROR);
            UnmountTrampoline(&record.PublicContext);
            EXPECT_EQ(GetLastError(), failure.Code) << failure.Name;
            UCHAR buffer[16];
            ULONG read = 0;
            EXPECT_EQ(ReadFileTrampoline(&record.PublicContext, &record.File, buffer, 0, sizeof(buffer), &read),
                      failure.Code)
                << failure.Name;
            // A failing close handler still costs the caller its file: the code is returned and
            // the file pointer is cleared all the same, so a failed close must not be retried on
            // that pointer.
            EXPECT_EQ(record.Close(0), failure.Code) << failure.Name;
            EXPECT_EQ(record.File, nullptr) << failure.Name << ": the close goes on";
            // The hook refers to this iteration's failure, so it goes before the iteration ends
            // and before record and fileSystem are destroyed.
            TestEventHook = nullptr;
        }

        // The success case, with no hook. The last error is seeded with a failure here, so
        // NO_ERROR afterwards shows that a successful unmount writes it too instead of leaving the
        // old value.
        TestFileSystem fileSystem;
        TestFileRecord record(fileSystem);
        EXPECT_EQ(record.PublicContext, &fileSystem) << "the mount stores the file system as the public context";
        SetLastError(ERROR_INVALID_DATA);
        UnmountTrampoline(&record.PublicContext);
        EXPECT_EQ(GetLastError(), NO_ERROR);
    });
}

TEST_F(TrampolineTest, OutputsArePresetForTheHandler) {
    // Static, so the captureless handlers below can read them. While answerSet is false a handler
    // leaves its output alone, which exposes the preset; once it is true the handler overwrites
    // the preset with answer.
    static BOOL answer;
    static bool answerSet;
    InProgram([] {
        TestFileSystem fileSystem;
        // The caller passes 0xDEAD below, so seeing 0 here means the output was cleared before the
        // handler ran.
        fileSystem.SetOnGetVolumeId([](VexoFileSystem*, PULONG VolumeId) { EXPECT_EQ(*VolumeId, 0u); });
        // The presets of the two yes/no questions differ: deletion starts as allowed, while
        // emptiness starts as FALSE. A handler that does nothing therefore lets a file be deleted
        // but reports a directory as not empty, which blocks the removal of that directory.
        fileSystem.SetOnCanFileBeDeleted([](VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*, PBOOL MayBeDeleted) {
            EXPECT_TRUE(*MayBeDeleted);
            if (answerSet) *MayBeDeleted = answer;
        });
        fileSystem.SetOnIsDirectoryEmpty([](VexoFileSystem*, VexoFileInfo*, PCWSTR Name, PBOOL Empty) {
            EXPECT_EQ(TestNarrow(Name), "\\dir");
            EXPECT_FALSE(*Empty);
            if (answerSet) *Empty = answer;
        });
        fileSystem.SetOnGetVolumeLabel([](VexoFileSystem*, PWSTR Label) {
            for (int i = 0; i < 33; i++) Label[i] = u'L';  // no room left for a NUL
        });
        fileSystem.SetOnGetFileInfo([](VexoFileSystem*, PCWSTR, PBOOL Exists, PULONGLONG Creation, PULONGLONG Access,
                                       PULONGLONG Write, PULONGLONG Change, PLONGLONG EndOfFile,
                                       PLONGLONG AllocationSize, PLONGLONG FileId, PULONG Attributes, PULONG Links,
                                       PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName,
                                       PUSHORT StoredNameLength) {
            // The outputs are combined with OR, so a single stray bit in one of them fails the
            // check. The link count is the exception among the numbers, starting at 1.
            EXPECT_FALSE(*Exists);
            EXPECT_EQ(*Creation | *Access | *Write | *Change, 0u);
            EXPECT_EQ(*EndOfFile | *AllocationSize | *FileId, 0);
            EXPECT_EQ(*Attributes, 0u);
            EXPECT_EQ(*Links, 1u);
            EXPECT_EQ(ShortName[0], 0);
            // The calls below pass null for their last two arguments. The handler sees a null
            // StoredName, yet StoredNameLength can still be dereferenced, so a handler has to test
            // the name pointer but not the length.
            EXPECT_EQ(StoredName, nullptr);
            // The caller's shortNameLength starts at 99 and its shortName at 'x'; neither stale
            // value may reach the handler.
            EXPECT_EQ(*ShortNameLength + *StoredNameLength, 0);
            *Exists = answer;
            *EndOfFile = 4096;
            *Attributes = FILE_ATTRIBUTE_NORMAL;
            // Copies four characters and no NUL. The length alone marks the end, and it is counted
            // in characters here: 4 in the handler comes back to the caller as 8 bytes.
            std::char_traits<WCHAR>::copy(ShortName, u"AB~1", 4);
            *ShortNameLength = 4;
        });
        TestFileRecord record(fileSystem);
        ASSERT_EQ(record.Create(u"\\dir", 0), NO_ERROR);
        PVOID* context = &record.PublicContext;

        ULONG volumeId = 0xDEAD;
        GetVolumeIdTrampoline(context, &volumeId);
        EXPECT_EQ(volumeId, 0u);

        // With no answer from the handlers the presets decide: TRUE gives NO_ERROR for the
        // deletion, and FALSE gives ERROR_DIR_NOT_EMPTY for the directory.
        answerSet = false;
        EXPECT_EQ(CanFileBeDeletedTrampoline(context, &record.File, &record.Handles[0]), NO_ERROR);
        EXPECT_EQ(IsDirectoryEmptyTrampoline(context, &record.File), ERROR_DIR_NOT_EMPTY);
        // Each handler now gives the opposite of its preset, which must flip both results:
        // ERROR_ACCESS_DENIED for the deletion and NO_ERROR for the empty directory.
        answerSet = true;
        answer = FALSE;
        EXPECT_EQ(CanFileBeDeletedTrampoline(context, &record.File, &record.Handles[0]), ERROR_ACCESS_DENIED);
        answer = TRUE;
        EXPECT_EQ(IsDirectoryEmptyTrampoline(context, &record.File), NO_ERROR);

        // The handler writes 33 characters, but the length comes back as 64 bytes, which is 32
        // characters of 2 bytes. They fill indexes 0 to 31, so index 32 must still read as zero.
        WCHAR label[40] = {};
        ULONG labelLength = 0;
        EXPECT_EQ(GetVolumeLabelTrampoline(context, label, &labelLength), NO_ERROR);
        EXPECT_EQ(labelLength, 64u) << "32 characters at most";
        EXPECT_EQ(label[32], 0);

        VEXO_FILE_INFORMATION information;
        // An 8.3 name has at most 12 characters, so 13 leaves room for a NUL.
        WCHAR shortName[13] = {u'x'};
        USHORT shortNameLength = 99;
        answer = TRUE;
        // The name length is in bytes: "\\dir\\a" is 6 characters, hence 12.
        EXPECT_EQ(GetFileInfoTrampoline(context, u"\\dir\\a", 12, &information, shortName, &shortNameLength, nullptr,
                                        nullptr),
                  NO_ERROR);
        EXPECT_EQ(information.EndOfFile, 4096);
        EXPECT_EQ(information.NumberOfLinks, 1u);
        EXPECT_EQ(shortNameLength, 8) << "lengths come back in bytes";
        // The handler still fills in a size of 4096 and the attributes, but Exists is FALSE and
        // that alone decides the result.
        answer = FALSE;
        EXPECT_EQ(GetFileInfoTrampoline(context, u"\\dir\\a", 12, &information, shortName, &shortNameLength, nullptr,
                                        nullptr),
                  ERROR_FILE_NOT_FOUND)
            << "a file that does not exist, whatever else the handler set";
        record.Close(0);
    });
}

TEST_F(TrampolineTest, LaterOpensReachTheEventsOnlyWhenEventsGoToEveryHandle) {
    InProgram([] {
        // With FALSE the handlers see one open and one close for the file, however many handles it
        // has; with TRUE they see a pair for each handle.
        for (BOOL everyHandle : {FALSE, TRUE}) {
            TestFileSystem fileSystem;
            fileSystem.SetCallEventsForEveryHandle(everyHandle);
            TestFileRecord record(fileSystem);
            TestClearEvents();
            ASSERT_EQ(record.Open(u"\\f", 0), NO_ERROR);
            ASSERT_EQ(record.Open(u"\\f", 1), NO_ERROR);
            // Tagging slot 0 before slot 1 ties them to h1 and h2 in the expected lists. That
            // matters when everyHandle is FALSE, because the second open then reaches no event
            // that could show its handle.
            TestTag(record.Handles[0]);
            TestTag(record.Handles[1]);
            ASSERT_NE(record.Handles[1], nullptr) << "every open gets a handle object";
            EXPECT_NE(record.Handles[0], record.Handles[1]);
            EXPECT_EQ(record.Handles[1]->GetOpenKind(), (ULONG)FILE_OPEN);

            // Slot 0 closes first, so in the FALSE case the file's single CloseFile carries h2,
            // the last handle out, although its OpenFile carried h1. A handler can't count on
            // getting the same handle object in both.
            EXPECT_EQ(record.Close(0), NO_ERROR);
            EXPECT_NE(record.File, nullptr) << "the file lives until its last close";
            EXPECT_EQ(record.Close(1), NO_ERROR);
            EXPECT_EQ(record.File, nullptr);
            if (everyHandle) {
                EXPECT_EQ(TestEvents(),
                          Events({"OpenFile \\f h1", "OpenFile \\f h2", "CloseFile \\f h1", "CloseFile \\f h2"}));
            } else {
                EXPECT_EQ(TestEvents(), Events({"OpenFile \\f h1", "CloseFile \\f h2"}));
            }
        }
    });
}

TEST_F(TrampolineTest, ACloseEndsTheListingThenClosesThenDeletes) {
    InProgram([] {
        TestFileSystem fileSystem;
        TestFileRecord record(fileSystem);
        ASSERT_EQ(record.Create(u"\\d", 0), NO_ERROR);
        EXPECT_EQ(record.Handles[0]->GetOpenKind(), (ULONG)FILE_CREATE);
        WCHAR name[64];
        ULONG nameLength = 0;
        ULONG shortNameLength = 0;
        VEXO_DIRECTORY_ENTRY entry = {};
        // This scan finds nothing but still leaves a listing open on the handle. Without it the
        // close below would have no CloseDirectoryEnumeration event to raise. The mask "*" is one
        // character, so its length is 2 bytes.
        EXPECT_EQ(EnumerateDirectoryTrampoline(&record.PublicContext, &record.File, &record.Handles[0], u"*", 2,
                                               VEXO_ENTRY_NEW_SCAN | VEXO_ENTRY_NAME, 0, sizeof(name), name,
                                               &nameLength, nullptr, &shortNameLength, &entry),
                  ERROR_FILE_NOT_FOUND)
            << "an empty listing";

        TestClearEvents();
        // A failing event does not stop the close; the first failure is reported.
        TestEventHook = [](const std::string& Event) {
            // The hook gets the bare event name, without the path and tag that the log adds. The
            // two events fail differently: the second would map to ERROR_INTERNAL_ERROR, so
            // getting ERROR_ACCESS_DENIED shows that a later failure does not replace the first.
            if (Event == "CloseDirectoryEnumeration") throw EVEXOError(ERROR_ACCESS_DENIED);
            if (Event == "CloseFile") throw std::runtime_error("close failed");
        };
        // TRUE asks for the file to be deleted with this close. DeleteFile must still run after
        // both earlier events have thrown, and the file and handle pointers end up null although
        // the close returns an error.
        EXPECT_EQ(record.Close(0, TRUE), ERROR_ACCESS_DENIED);
        EXPECT_EQ(TestEvents(), Events({"CloseDirectoryEnumeration \\d", "CloseFile \\d h1 pending", "DeleteFile \\d"}));
        EXPECT_EQ(record.File, nullptr);
        EXPECT_EQ(record.Handles[0], nullptr);
    });
}

TEST_F(TrampolineTest, ARenameClosesTheFirstOpenHandleAndReopensItUnderTheNewName) {
    InProgram([] {
        TestFileSystem fileSystem;
        TestFileRecord record(fileSystem);
        ASSERT_EQ(record.Open(u"\\old", 0), NO_ERROR);
        ASSERT_EQ(record.Open(u"\\old", 1), NO_ERROR);
        // Only the address matters: it is a recognisable non-null context for the file and both
        // handles, so a cleared one can be told from one left alone.
        static int userData;
        record.File->SetUserContext(&userData);
        record.Handles[0]->SetUserContext(&userData);
        record.Handles[1]->SetUserContext(&userData);
        // The log is cleared and then both handles are tagged in slot order, so the opens above
        // stay out of the expected list and slot 0 reads as h1.
        TestClearEvents();
        TestTag(record.Handles[0]);
        TestTag(record.Handles[1]);

        // Slot 0 stands for the file in the events, so it alone is cleaned up, closed and opened
        // again around the rename. The new name's length is in bytes: 4 characters give 8.
        EXPECT_EQ(RenameOrMoveFileTrampoline(&record.PublicContext, &record.File, &record.Handles[0], u"\\new", 8),
                  NO_ERROR);
        EXPECT_EQ(TestEvents(), Events({"CleanupFile \\old h1", "CloseFile \\old h1",
                                        "RenameOrMoveFile \\old -> \\new", "OpenFile \\new h1"}));
        EXPECT_EQ(TestNarrow(record.File->GetFileNamePointer()), "\\new");
        // The handlers were told that the file and its first handle closed, so whatever they had
        // attached is gone and the reopen starts with null contexts. Slot 1 was not part of that
        // and keeps its own.
        EXPECT_EQ(record.File->GetUserContext(), nullptr);
        EXPECT_EQ(record.Handles[0]->GetUserContext(), nullptr);
        EXPECT_EQ(record.Handles[1]->GetUserContext(), &userData) << "a handle the rename left alone";

        TestClearEvents();
        TestTag(record.Handles[0]);
        EXPECT_EQ(SetFileAttributesTrampoline(&record.PublicContext, &record.File, &record.Handles[0], nullptr,
                                              nullptr, nullptr, nullptr, 0),
                  NO_ERROR)
            << "the handle is open again";
        // Slot 1 is not the last handle, so its close raises no event. Closing slot 0 afterwards
        // ends the file, and the log shows CloseFile under the new name.
        EXPECT_EQ(record.Close(1), NO_ERROR);
        EXPECT_EQ(record.Close(0), NO_ERROR);
        EXPECT_EQ(TestEvents(), Events({"SetFileAttributes \\new h1", "CloseFile \\new h1"}));
    });
}

// A file open by three of its hard links: each handle's name is the link it was opened by. A
// rename or a delete through a handle is of that link, shown to the events as the file's
// name; the file shows a name it still has afterwards.
TEST_F(TrampolineTest, RenamesAndDeletesThroughAHandleAreOfTheLinkItWasOpenedBy) {
    InProgram([] {
        // Both rows follow the same calls: rename \b to \d through slot 1, then close slots 1, 0
        // and 2, each with a delete. In the first row the closes of slots 1 and 0 raise only their
        // DeleteFile, as the file stays open. In the second each handle also gets its own
        // CloseFile. In both, "pending" appears only at the last close, once no other link is
        // left.
        const struct {
            BOOL EveryHandle;
            std::vector<std::string> Events;
        } rows[] = {
            {FALSE,
             {"CleanupFile \\a h1", "CloseFile \\a h1", "RenameOrMoveFile \\b -> \\d", "OpenFile \\a h1",
              "DeleteFile \\d", "DeleteFile \\a", "CloseFile \\c h3 pending", "DeleteFile \\c"}},
            {TRUE,
             {"CleanupFile \\a h1", "CloseFile \\a h1", "CleanupFile \\a h2", "CloseFile \\a h2",
              "CleanupFile \\a h3", "CloseFile \\a h3", "RenameOrMoveFile \\b -> \\d", "OpenFile \\a h1",
              "OpenFile \\a h2", "OpenFile \\a h3", "CloseFile \\a h2", "DeleteFile \\d", "CloseFile \\a h1",
              "DeleteFile \\a", "CloseFile \\c h3 pending", "DeleteFile \\c"}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.EveryHandle ? "events for every handle" : "events for the file");
            TestFileSystem fileSystem;
            fileSystem.SetCallEventsForEveryHandle(row.EveryHandle);
            TestFileRecord record(fileSystem);
            ASSERT_EQ(record.Open(u"\\a", 0), NO_ERROR);
            ASSERT_EQ(record.Open(u"\\b", 1), NO_ERROR);
            ASSERT_EQ(record.Open(u"\\c", 2), NO_ERROR);
            TestClearEvents();
            // Slots 0, 1 and 2 become h1, h2 and h3, matching the links \a, \b and \c they were
            // opened by.
            for (VexoHandleInfo* handle : {record.Handles[0], record.Handles[1], record.Handles[2]}) TestTag(handle);

            // The rename goes through slot 1, yet the first row's close and reopen events carry h1
            // and \a: the file is presented by its first handle and current name, and only the
            // rename event itself names \b.
            EXPECT_EQ(RenameOrMoveFileTrampoline(&record.PublicContext, &record.File, &record.Handles[1], u"\\d", 4),
                      NO_ERROR);
            EXPECT_EQ(TestNarrow(record.File->GetFileNamePointer()), "\\a") << "a rename of another link";
            // Slot 1's link has been \d since the rename, so that is the name deleted. The file
            // was showing \a and goes on doing so.
            EXPECT_EQ(record.Close(1, TRUE), NO_ERROR);
            EXPECT_EQ(TestNarrow(record.File->GetFileNamePointer()), "\\a");
            // This deletes the very name the file was showing. \d is gone as well, so \c, held by
            // slot 2, is the one left to show.
            EXPECT_EQ(record.Close(0, TRUE), NO_ERROR);
            EXPECT_EQ(TestNarrow(record.File->GetFileNamePointer()), "\\c") << "the name the file still has";
            EXPECT_EQ(record.Close(2, TRUE), NO_ERROR);
            EXPECT_EQ(record.File, nullptr);
            EXPECT_EQ(TestEvents(), row.Events);
        }
    });
}

TEST_F(TrampolineTest, AFailedRenameKeepsTheNameAndReopensEveryHandle) {
    InProgram([] {
        TestFileSystem fileSystem;
        fileSystem.SetCallEventsForEveryHandle(TRUE);
        TestFileRecord record(fileSystem);
        ASSERT_EQ(record.Open(u"\\old", 0), NO_ERROR);
        ASSERT_EQ(record.Open(u"\\old", 1), NO_ERROR);
        // Slot 0 is cleaned up before the rename while slot 1 is not. The rename has to tell them
        // apart: h1 gets no second CleanupFile on the way down, and it is cleaned up again after
        // its reopen to return to the state it was in.
        record.Cleanup(0);
        TestClearEvents();
        TestTag(record.Handles[0]);
        TestTag(record.Handles[1]);

        // While the handlers see the file closed, its requests are refused.
        std::vector<DWORD> duringRename;
        // Only the rename event is intercepted; the closes before it and the reopens after it run
        // normally. The requests are made from inside the handler, on the same thread and in the
        // middle of the rename call.
        TestEventHook = [&](const std::string& Event) {
            if (Event != "RenameOrMoveFile") return;
            UCHAR buffer[4];
            ULONG read = 0;
            LONGLONG size = 1;
            duringRename.push_back(
                ReadFileTrampoline(&record.PublicContext, &record.File, buffer, 0, sizeof(buffer), &read));
            duringRename.push_back(
                SetFileSizesTrampoline(&record.PublicContext, &record.File, &record.Handles[0], &size, nullptr));
            duringRename.push_back(SetFileAttributesTrampoline(&record.PublicContext, &record.File,
                                                               &record.Handles[1], nullptr, nullptr, nullptr,
                                                               nullptr, 0));
            // Failing only after the three requests lets one rename cover both the refusals and
            // the way back to the old name.
            throw EVEXOError(ERROR_ACCESS_DENIED);
        };
        EXPECT_EQ(RenameOrMoveFileTrampoline(&record.PublicContext, &record.File, &record.Handles[1], u"\\new", 8),
                  ERROR_ACCESS_DENIED);
        TestEventHook = nullptr;
        // The codes follow the order of the calls: the read gets ERROR_OPERATION_ABORTED, the size
        // and attribute changes ERROR_REQUEST_ABORTED. The event list below has no
        // SetFileAttributes entry, so that request was turned away before its handler.
        EXPECT_EQ(duringRename, (std::vector<DWORD>{ERROR_OPERATION_ABORTED, ERROR_REQUEST_ABORTED,
                                                    ERROR_REQUEST_ABORTED}));
        // Both handles are closed before the rename event and, although it fails, both are opened
        // again under \old. Stopping at the failure would leave handles in use that the handlers
        // believe are closed.
        EXPECT_EQ(TestEvents(),
                  Events({"CloseFile \\old h1", "CleanupFile \\old h2", "CloseFile \\old h2",
                          "RenameOrMoveFile \\old -> \\new", "OpenFile \\old h1", "CleanupFile \\old h1",
                          "OpenFile \\old h2"}));
        EXPECT_EQ(TestNarrow(record.File->GetFileNamePointer()), "\\old");

        UCHAR buffer[4];
        ULONG read = 0;
        // The same read that was refused during the rename now succeeds in full, so the refusal
        // ended with the rename.
        EXPECT_EQ(ReadFileTrampoline(&record.PublicContext, &record.File, buffer, 0, sizeof(buffer), &read), NO_ERROR);
        EXPECT_EQ(read, sizeof(buffer));
        record.Close(0);
        record.Close(1);
    });
}

namespace {

// Workers of one mount serve files of their own at the same time; each one's handler sees
// its own file and each one's close reports through its own thread's last error.
const DWORD WorkerCloseErrors[] = {ERROR_ACCESS_DENIED,      ERROR_SHARING_VIOLATION, ERROR_INVALID_PARAMETER,
                                   ERROR_DIR_NOT_EMPTY,      ERROR_FILE_NOT_FOUND,    ERROR_INVALID_DATA,
                                   ERROR_INSUFFICIENT_BUFFER, ERROR_NOT_READY};
// One worker for each code in the table. The codes are all different, so a last error that came
// from another worker's close is noticed. WaitForMultipleObjects takes at most 64 handles, which
// bounds how far the table can grow.
const int WorkerCount = sizeof(WorkerCloseErrors) / sizeof(WorkerCloseErrors[0]);
const int WorkerRounds = 500;

// The argument of one thread. PublicContext is the same mount for all workers, and Mismatches
// points to one shared counter, which is why it is atomic.
struct WorkerTest {
    PVOID PublicContext;
    int Worker;
    std::atomic<int>* Mismatches;
};

// Worker 3 in round 17 gets "\\w3-17". The name is unique to the worker and round, and the close
// handler parses both numbers back out of it, so the format has to match there. Copying char by
// char is enough because the text is ASCII.
std::u16string WorkerFileName(int Worker, int Round) {
    std::string name = "\\w" + std::to_string(Worker) + "-" + std::to_string(Round);
    return std::u16string(name.begin(), name.end());
}

// Each round opens a file, reads it, and closes it. The handlers answer from the file's name, so a
// mix-up between threads shows as wrong data or a wrong close code. Problems are only counted
// here; the test checks the total after the threads have ended.
DWORD WorkerServe(LPVOID Parameter) {
    WorkerTest* test = (WorkerTest*)Parameter;
    for (int round = 0; round < WorkerRounds; round++) {
        std::u16string name = WorkerFileName(test->Worker, round);
        VexoFileInfo* file = nullptr;
        VexoHandleInfo* handle = nullptr;
        DWORD error = CreateFileTrampoline(&test->PublicContext, &file, &handle, name.c_str(),
                                           (ULONG)(name.size() * sizeof(WCHAR)), GENERIC_READ, 0, 0);
        // Room for 16 characters; the longest name, such as "\\w7-499", has 7, so a read is not
        // cut short.
        WCHAR data[16] = {};
        ULONG read = 0;
        if (error == NO_ERROR) error = ReadFileTrampoline(&test->PublicContext, &file, data, 0, sizeof(data), &read);
        if (error != NO_ERROR || name != std::u16string(data, read / sizeof(WCHAR))) (*test->Mismatches)++;
        // The close runs even after a failed open or read, so each round ends the same way and
        // file and handle can be checked for null.
        CloseFileTrampoline(&test->PublicContext, &file, &handle, 1, FALSE);
        // In round 3 worker 1 expects ERROR_SHARING_VIOLATION; in round 4 it expects NO_ERROR, so
        // a successful close has to replace the code left by the round before. No other call may
        // come between the close and GetLastError.
        DWORD expected = round % 2 ? WorkerCloseErrors[test->Worker] : NO_ERROR;
        if (GetLastError() != expected || file || handle) (*test->Mismatches)++;
    }
    return 0;
}

}  // namespace

TEST_F(TrampolineTest, WorkersServeTheirOwnFilesAtTheSameTime) {
    InProgram([] {
        // A plain VexoFileSystem with just the three handlers set below, none of which writes to
        // shared data, so the workers meet only in the code under test.
        VexoFileSystem fileSystem;
        fileSystem.SetOnCreateFile([](VexoFileSystem*, PCWSTR, ULONG, ULONG, ULONG, VexoFileInfo*, VexoHandleInfo*) {});
        // The file's content is its own name. GetFileName counts characters, so the count is
        // doubled to bytes and then capped at the caller's buffer length.
        fileSystem.SetOnReadFile([](VexoFileSystem*, VexoFileInfo* File, LONGLONG, PVOID Buffer, ULONG Length,
                                    PULONG Read) {
            ULONG bytes = std::min(Length, File->GetFileName(nullptr) * (ULONG)sizeof(WCHAR));
            memcpy(Buffer, File->GetFileNamePointer(), bytes);
            *Read = bytes;
        });
        // "\w<worker>-<round>": odd rounds fail with the worker's own code.
        fileSystem.SetOnCloseFile([](VexoFileSystem*, VexoFileInfo* File, VexoHandleInfo*) {
            std::string name = TestNarrow(File->GetFileNamePointer());
            // For "\\w3-17", substr(2) is "3-17" and stoi stops at the dash, giving 3; the text
            // after the dash gives 17.
            int worker = std::stoi(name.substr(2));
            int round = std::stoi(name.substr(name.find('-') + 1));
            if (round % 2) throw EVEXOError((LONG)WorkerCloseErrors[worker]);
        });
        PVOID publicContext = nullptr;
        ASSERT_EQ(MountTrampoline(&publicContext, &fileSystem), NO_ERROR);

        std::atomic<int> mismatches = 0;
        WorkerTest tests[WorkerCount];
        HANDLE threads[WorkerCount];
        for (int worker = 0; worker < WorkerCount; worker++) {
            tests[worker] = {publicContext, worker, &mismatches};
            threads[worker] = CreateThread(nullptr, 0, WorkerServe, &tests[worker], 0, nullptr);
            ASSERT_NE(threads[worker], nullptr);
        }
        // The threads use tests and mismatches from this frame, so the wait has no time limit, and
        // the thread handles are closed only afterwards.
        EXPECT_EQ(WaitForMultipleObjects(WorkerCount, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (HANDLE thread : threads) CloseHandle(thread);
        EXPECT_EQ(mismatches.load(), 0);
    });
}

// A serving program killed with files open runs none of its close code: the file and handle
// objects, their names and their listings' state go with its heap, which the leak checker
// of the sanitized build sees.
TEST_F(TrampolineTest, AKilledServerLeavesNoFileOrHandleObjectBehind) {
    PEPROCESS server = CreateProcess();
    // Both objects belong to the test and not to the server process, so they are still there to be
    // examined once that process is gone.
    TestFileSystem fileSystem;
    TestFileRecord record(fileSystem);
    PlatRunInProcess(server, [&] {
        ASSERT_EQ(record.Create(u"\\a directory with a long name", 0), NO_ERROR);
        ASSERT_EQ(record.Open(u"\\a directory with a long name", 1), NO_ERROR);
        WCHAR name[64];
        ULONG nameLength = 0;
        ULONG shortNameLength = 0;
        VEXO_DIRECTORY_ENTRY entry = {};
        EXPECT_EQ(EnumerateDirectoryTrampoline(&record.PublicContext, &record.File, &record.Handles[0],
                                               u"a mask longer than a short string", 66,
                                               VEXO_ENTRY_NEW_SCAN | VEXO_ENTRY_NAME, 0, sizeof(name), name,
                                               &nameLength, nullptr, &shortNameLength, &entry),
                  ERROR_FILE_NOT_FOUND);
        // The rename adds another long name to what the server holds when it is killed. It is 33
        // characters, so 66 bytes, the same size as the mask above.
        EXPECT_EQ(RenameOrMoveFileTrampoline(&record.PublicContext, &record.File, &record.Handles[1],
                                             u"\\the directory renamed while open", 66),
                  NO_ERROR);
    });
    PlatTerminateProcess(server, STATUS_SUCCESS);
    // Only the pointer value is compared. The object it pointed to went with the server's memory,
    // so record.File must not be dereferenced or closed here.
    EXPECT_NE(record.File, nullptr) << "no close ran in the killed program";
}
