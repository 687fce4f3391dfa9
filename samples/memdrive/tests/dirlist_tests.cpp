// Listings and change notifications on M: through Win32, from a standard user's program
// while another process serves the drive: masks with their DOS translation, listings over
// many buffers with each name once, the longest names, listings racing with creates,
// renames and deletes, and ReadDirectoryChangesW waiting synchronously or overlapped, with
// a small buffer, a closed handle, a deleted directory and a cancel.
#include "memdrive_test.h"
#include "program_io.h"

#include <user_buffer.h>

#include <platform/fault.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

class MemDriveListingTest : public MemDriveTest {};

// The kind-5 requests the serving process gets for a listing on the calling thread: the
// driver locks the lister's buffer once for each request it sends.
ULONG RequestsOf(const std::function<void()>& Listing) { return MemDriveCallsOnThisThread("IoAllocateMdl", Listing); }

NAMES Sorted(NAMES Names) {
    std::sort(Names.begin(), Names.end());
    return Names;
}

BOOL MakeDirectory(const std::u16string& Path) { return CreateDirectoryW((LPCWSTR)Path.c_str(), NULL); }

HANDLE OpenDirectory(const std::u16string& Path, DWORD Flags = 0) {
    return CreateFileW((LPCWSTR)Path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | Flags, NULL);
}

// The records of a change buffer as "action name".
std::vector<std::string> Changes(const UCHAR* Buffer, DWORD Length) {
    std::vector<std::string> changes;
    for (DWORD offset = 0; offset < Length;) {
        auto record = (const FILE_NOTIFY_INFORMATION*)(Buffer + offset);
        std::u16string name(record->FileName, record->FileNameLength / sizeof(WCHAR));
        changes.push_back(std::to_string(record->Action) + " " + MemDriveNarrow(name));
        if (!record->NextEntryOffset) break;
        offset += record->NextEntryOffset;
    }
    return changes;
}

}  // namespace

// Masks as a program writes them: "*" lists the dots outside the root, a plain name finds
// its file in any case and lists it as created, wildcards match in any case.
TEST_F(MemDriveListingTest, MasksSelectTheNames) {
    RunProgram([] {
        ASSERT_TRUE(MakeDirectory(u"M:\\dir")) << GetLastError();
        for (const char16_t* name : {u"a.txt", u"B.TXT", u"c.doc", u"d", u"noext."})
            ASSERT_TRUE(ProgramMakeFile(u"M:\\dir\\" + std::u16string(name), "x")) << GetLastError();
        ASSERT_TRUE(MakeDirectory(u"M:\\dir\\sub"));
        ASSERT_TRUE(ProgramMakeFile(u"M:\\top.txt", "x"));
        const struct {
            const char16_t* Search;
            NAMES Listed;  // sorted
        } rows[] = {
            {u"M:\\dir\\*", {u".", u"..", u"B.TXT", u"a.txt", u"c.doc", u"d", u"noext", u"sub"}},
            {u"M:\\dir\\*.*", {u".", u"..", u"B.TXT", u"a.txt", u"c.doc", u"d", u"noext", u"sub"}},
            {u"M:\\dir\\b.txt", {u"B.TXT"}},
            {u"M:\\dir\\*.txt", {u"B.TXT", u"a.txt"}},
            {u"M:\\dir\\?.doc", {u"c.doc"}},
            {u"M:\\dir\\none", {u"(error 2)"}},
            {u"M:\\*", {u"dir", u"top.txt"}},
            {u"M:\\missing\\*", {u"(error 3)"}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(MemDriveNarrow(row.Search));
            EXPECT_EQ(Sorted(ProgramList(row.Search)), row.Listed);
            EXPECT_EQ(Sorted(ProgramList(row.Search, FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH)), row.Listed);
        }
    });
}

// Thousands of long names need many buffers of the driver's requests; each is listed once,
// and a new listing gives them all again, with a large fetch in a quarter of the requests.
TEST_F(MemDriveListingTest, ThousandsOfLongNamesEachOnce) {
    constexpr int Count = 2000;
    RunProgram([] {
        ASSERT_TRUE(MakeDirectory(u"M:\\many"));
        std::set<std::u16string> made;
        for (int i = 0; i < Count; i++) {
            std::u16string name = std::u16string(200, u'n') + u"-";
            for (char c : std::to_string(i)) name += (char16_t)c;
            HANDLE file = ProgramOpen(u"M:\\many\\" + name, GENERIC_WRITE, 0, CREATE_NEW);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << i << " " << GetLastError();
            CloseHandle(file);
            made.insert(name);
        }
        made.insert(u".");
        made.insert(u"..");
        ULONG requests[2];
        for (DWORD flags : {0, FIND_FIRST_EX_LARGE_FETCH}) {
            NAMES listed;
            requests[flags ? 1 : 0] = RequestsOf([&] { listed = ProgramList(u"M:\\many\\*", FindExInfoStandard, flags); });
            std::set<std::u16string> once(listed.begin(), listed.end());
            EXPECT_EQ(listed.size(), once.size()) << "a name listed twice";
            EXPECT_TRUE(once == made) << listed.size();
        }
        EXPECT_GT(requests[0], 30u) << "16 KiB buffers";
        EXPECT_LE(requests[1] * 3, requests[0]) << "64 KiB buffers: " << requests[1] << " of " << requests[0];
    });
}

// The longest name a component may have is made and listed; one more is refused.
TEST_F(MemDriveListingTest, NamesOf255CharactersAreListed) {
    RunProgram([] {
        ASSERT_TRUE(MakeDirectory(u"M:\\long"));
        std::u16string longest(255, u'L');
        ASSERT_TRUE(ProgramMakeFile(u"M:\\long\\" + longest, "x")) << GetLastError();
        EXPECT_EQ(ProgramList(u"M:\\long\\*"), (NAMES{u".", u"..", longest}));
        HANDLE file = ProgramOpen(u"M:\\long\\" + longest + u"L", GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    });
}

// Listings of one directory while other programs create, rename and delete in it: every
// listing ends, none gives a name twice, and the names that never changed are in each.
TEST_F(MemDriveListingTest, ListingsRaceWithChangesInTheDirectory) {
    constexpr int Staying = 40;
    RunProgram([] {
        ASSERT_TRUE(MakeDirectory(u"M:\\busy"));
        for (int i = 0; i < Staying; i++)
            ASSERT_TRUE(ProgramMakeFile(u"M:\\busy\\stay" + std::u16string(1, u'A' + i % 26) +
                                            std::u16string(1, u'a' + i / 26),
                                        "x"));
    });
    std::atomic<bool> stop = false;
    std::vector<std::thread> changers;
    for (int t = 0; t < 3; t++) {
        changers.emplace_back([&, this, t] {
            RunProgram([&] {
                std::u16string base = u"M:\\busy\\moving" + std::u16string(1, u'0' + t);
                std::u16string one = base + u"-one", two = base + u"-two";
                while (!stop) {
                    ProgramMakeFile(one, "y");
                    MoveFileExW((LPCWSTR)one.c_str(), (LPCWSTR)two.c_str(), 0);
                    DeleteFileW((LPCWSTR)two.c_str());
                    DeleteFileW((LPCWSTR)one.c_str());
                }
            });
        });
    }
    RunProgram([&] {
        for (int round = 0; round < 30; round++) {
            NAMES listed = ProgramList(u"M:\\busy\\*");
            std::set<std::u16string> once(listed.begin(), listed.end());
            EXPECT_EQ(listed.size(), once.size()) << "a name listed twice in round " << round;
            EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                    [](const std::u16string& Name) { return Name.rfind(u"stay", 0) == 0; }),
                      Staying);
        }
    });
    stop = true;
    for (std::thread& changer : changers) changer.join();
}

// A synchronous wait over the subtree sees a file another program makes below.
TEST_F(MemDriveListingTest, ASynchronousWaitSeesAChangeInTheSubtree) {
    RunProgram([] {
        ASSERT_TRUE(MakeDirectory(u"M:\\w"));
        ASSERT_TRUE(MakeDirectory(u"M:\\w\\sub"));
    });
    std::atomic<bool> seen = false;
    std::thread maker([&, this] {
        RunProgram([&] {
            // New files until the waiting call has seen one.
            for (char16_t i = u'a'; !seen && i <= u'z' && ProgramMakeFile(u"M:\\w\\sub\\new" + std::u16string(1, i), "x"); i++)
                Sleep(10);
        });
    });
    RunProgram([&] {
        HANDLE directory = OpenDirectory(u"M:\\w");
        UserBuffer<UCHAR> buffer(1024);
        UserBuffer<DWORD> returned;
        BOOL waited = directory != INVALID_HANDLE_VALUE &&
                      ReadDirectoryChangesW(directory, buffer, buffer.Bytes(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                            returned, NULL, NULL);
        seen = true;
        ASSERT_TRUE(waited) << GetLastError();
        std::vector<std::string> changes = Changes(buffer, *returned);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.front().substr(0, 9), "1 sub\\new") << changes.front();
        CloseHandle(directory);
    });
    seen = true;
    maker.join();
}

// Overlapped waits on a directory opened for them, each ending as the program's own action
// makes it end: a change, a change that does not fit, its handle closed, a cancel; and a
// wait armed on a directory deleted meanwhile is refused.
TEST_F(MemDriveListingTest, OverlappedWaitsEndAsTheProgramMakesThemEnd) {
    enum ENDING { MadeFile, MadeFileNoRoom, HandleClosed, Cancelled };
    const struct {
        const char* Name;
        ENDING Ending;
        DWORD BufferBytes;
        BOOL Result;  // of GetOverlappedResult
        DWORD Error;
        std::vector<std::string> Changes;
    } rows[] = {
        {"a change", MadeFile, 512, TRUE, NO_ERROR, {"1 f.txt"}},
        {"no room for it", MadeFileNoRoom, 0, TRUE, NO_ERROR, {}},
        {"its handle closed", HandleClosed, 512, TRUE, NO_ERROR, {}},
        {"a cancel", Cancelled, 512, FALSE, ERROR_OPERATION_ABORTED, {}},
    };
    RunProgram([&] {
        ASSERT_TRUE(MakeDirectory(u"M:\\o"));
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            HANDLE directory = OpenDirectory(u"M:\\o", FILE_FLAG_OVERLAPPED);
            ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
            UserBuffer<UCHAR> buffer(512);
            UserBuffer<OVERLAPPED> overlapped;
            overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
            ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, row.BufferBytes, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                              NULL, overlapped, NULL))
                << GetLastError();
            EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 0), (DWORD)WAIT_TIMEOUT) << "it waits";
            switch (row.Ending) {
            case MadeFile: EXPECT_TRUE(ProgramMakeFile(u"M:\\o\\f.txt", "x")); break;
            case MadeFileNoRoom: EXPECT_TRUE(ProgramMakeFile(u"M:\\o\\g.txt", "x")); break;
            case HandleClosed: break;
            case Cancelled: EXPECT_TRUE(CancelIoEx(directory, overlapped)) << GetLastError(); break;
            }
            UserBuffer<DWORD> returned;
            if (row.Ending == HandleClosed) {
                EXPECT_TRUE(CloseHandle(directory));
                directory = NULL;
            }
            ASSERT_EQ(WaitForSingleObject(overlapped->hEvent, 60000), (DWORD)WAIT_OBJECT_0);
            if (directory) {
                SetLastError(NO_ERROR);
                EXPECT_EQ(GetOverlappedResult(directory, overlapped, returned, FALSE), row.Result);
                EXPECT_EQ(GetLastError(), row.Error);
                std::vector<std::string> changes = Changes(buffer, row.Result ? *returned : 0);
                EXPECT_EQ(changes, row.Changes);
                CloseHandle(directory);
            } else {
                EXPECT_TRUE(NT_SUCCESS((NTSTATUS)overlapped->Internal)) << std::hex << overlapped->Internal;
                EXPECT_EQ(overlapped->InternalHigh, 0u);
            }
            CloseHandle(overlapped->hEvent);
        }

        ASSERT_TRUE(MakeDirectory(u"M:\\gone"));
        HANDLE directory = OpenDirectory(u"M:\\gone");
        ASSERT_NE(directory, INVALID_HANDLE_VALUE);
        HANDLE deleter = CreateFileW(u"M:\\gone", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(deleter, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(deleter));
        UserBuffer<UCHAR> buffer(512);
        UserBuffer<DWORD> returned;
        EXPECT_FALSE(ReadDirectoryChangesW(directory, buffer, buffer.Bytes(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                           returned, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << "the directory is being deleted";
        CloseHandle(directory);

        // A wait already pending when another handle deletes the directory ends with it.
        ASSERT_TRUE(MakeDirectory(u"M:\\watched"));
        HANDLE watched = OpenDirectory(u"M:\\watched", FILE_FLAG_OVERLAPPED);
        ASSERT_NE(watched, INVALID_HANDLE_VALUE);
        UserBuffer<OVERLAPPED> pending;
        pending->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        ASSERT_TRUE(ReadDirectoryChangesW(watched, buffer, buffer.Bytes(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, NULL,
                                          pending, NULL));
        deleter = CreateFileW(u"M:\\watched", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(deleter, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(deleter));
        ASSERT_EQ(WaitForSingleObject(pending->hEvent, 60000), (DWORD)WAIT_OBJECT_0);
        SetLastError(NO_ERROR);
        EXPECT_FALSE(GetOverlappedResult(watched, pending, returned, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << "the directory is being deleted";
        CloseHandle(pending->hEvent);
        CloseHandle(watched);
    });
}
