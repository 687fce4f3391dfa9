// Opening, creating, closing and deleting files and directories on M: through Win32, from a
// standard user's program while another process serves the drive: the dispositions on
// missing and existing names with their last errors and the handlers they reach, directories,
// share modes between two handles, delete on close (on both mounts), and a handler's failure
// or time-out.
#include "memdrive_test.h"
#include "program_io.h"

#include <chrono>
#include <thread>

namespace {

class MemDriveCreateTest : public MemDriveBothMountsTest {};

// A file made, written, closed, read back and deleted on close.
TEST_P(MemDriveCreateTest, AFileIsWrittenReadBackAndDeletedOnClose) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\a.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(ProgramWrite(file, "hello")) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\a.txt"), "hello");
        file = ProgramOpen(u"M:\\a.txt", DELETE, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\a.txt"), "(error 2)");
    });
}

enum NAME_STATE { Missing, ExistingFile, ExistingDirectory, MissingParent };

// The five Win32 dispositions on each kind of name: success with its last error, or the
// failure; the data the file then holds; the handler the open reached. A directory is
// refused to an open for a file before its disposition counts.
TEST_P(MemDriveCreateTest, DispositionsOnEachKindOfName) {
    const struct {
        DWORD Disposition;
        NAME_STATE State;
        BOOL Opens;
        DWORD Error;
        const char* Data;     // after the open, when it opened
        const char* Handler;  // reached for the name, or none
    } rows[] = {
        {CREATE_NEW, Missing, TRUE, NO_ERROR, "", "OnCreateFile"},
        {CREATE_NEW, ExistingFile, FALSE, ERROR_FILE_EXISTS, nullptr, nullptr},
        {CREATE_NEW, ExistingDirectory, FALSE, ERROR_ACCESS_DENIED, nullptr, nullptr},
        {CREATE_NEW, MissingParent, FALSE, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
        {CREATE_ALWAYS, Missing, TRUE, NO_ERROR, "", "OnCreateFile"},
        {CREATE_ALWAYS, ExistingFile, TRUE, ERROR_ALREADY_EXISTS, "", "OnOpenFile"},
        {CREATE_ALWAYS, ExistingDirectory, FALSE, ERROR_ACCESS_DENIED, nullptr, nullptr},
        {CREATE_ALWAYS, MissingParent, FALSE, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
        {OPEN_EXISTING, Missing, FALSE, ERROR_FILE_NOT_FOUND, nullptr, nullptr},
        {OPEN_EXISTING, ExistingFile, TRUE, NO_ERROR, "data", "OnOpenFile"},
        {OPEN_EXISTING, ExistingDirectory, FALSE, ERROR_ACCESS_DENIED, nullptr, nullptr},
        {OPEN_EXISTING, MissingParent, FALSE, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
        {OPEN_ALWAYS, Missing, TRUE, NO_ERROR, "", "OnCreateFile"},
        {OPEN_ALWAYS, ExistingFile, TRUE, ERROR_ALREADY_EXISTS, "data", "OnOpenFile"},
        {OPEN_ALWAYS, ExistingDirectory, FALSE, ERROR_ACCESS_DENIED, nullptr, nullptr},
        {OPEN_ALWAYS, MissingParent, FALSE, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
        {TRUNCATE_EXISTING, Missing, FALSE, ERROR_FILE_NOT_FOUND, nullptr, nullptr},
        {TRUNCATE_EXISTING, ExistingFile, TRUE, NO_ERROR, "", "OnOpenFile"},
        {TRUNCATE_EXISTING, ExistingDirectory, FALSE, ERROR_ACCESS_DENIED, nullptr, nullptr},
        {TRUNCATE_EXISTING, MissingParent, FALSE, ERROR_PATH_NOT_FOUND, nullptr, nullptr},
    };
    int index = 0;
    for (const auto& row : rows) {
        std::u16string name = u"name" + std::u16string(1, (char16_t)(u'a' + index++));
        std::u16string path = row.State == MissingParent ? u"\\missing\\" + name : u"\\" + name;
        RunProgram([&] {
            if (row.State == ExistingFile) {
                ASSERT_TRUE(ProgramMakeFile(u"M:" + path, "data")) << GetLastError();
            }
            if (row.State == ExistingDirectory) {
                ASSERT_TRUE(CreateDirectoryW((u"M:" + path).c_str(), NULL)) << GetLastError();
            }
        });
        // The open below reaches OnOpenFile once the serving process has closed the file.
        if (row.State == ExistingFile || row.State == ExistingDirectory) {
            ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(CountOf("OnCloseFile", path) == 1); })) << index;
        }
        ClearEvents();
        std::string data;
        RunProgram([&] {
            SetLastError(ERROR_INVALID_DATA);
            HANDLE file = ProgramOpen(u"M:" + path, GENERIC_READ | GENERIC_WRITE, 0, row.Disposition);
            DWORD error = GetLastError();
            EXPECT_EQ(file != INVALID_HANDLE_VALUE, row.Opens) << index;
            EXPECT_EQ(error, row.Error) << index;
            if (file == INVALID_HANDLE_VALUE) return;
            data = ProgramReadToEnd(file);
            CloseHandle(file);
        });
        if (row.Data) {
            EXPECT_EQ(data, row.Data) << index;
        }
        EXPECT_EQ(CountOf("OnCreateFile", path), row.Handler && !strcmp(row.Handler, "OnCreateFile") ? 1u : 0u)
            << index;
        EXPECT_EQ(CountOf("OnOpenFile", path), row.Handler && !strcmp(row.Handler, "OnOpenFile") ? 1u : 0u) << index;
    }
}

// Directories: made by CreateDirectoryW, opened only with backup semantics, and names that
// cannot be files.
TEST_P(MemDriveCreateTest, DirectoriesAndNamesThatCannotBeFiles) {
    RunProgram([] {
        const struct {
            const char16_t* Path;
            BOOL Made;
            DWORD Error;
        } makes[] = {
            {u"M:\\dir", TRUE, NO_ERROR},
            {u"M:\\dir", FALSE, ERROR_ALREADY_EXISTS},
            {u"M:\\DIR", FALSE, ERROR_ALREADY_EXISTS},
            {u"M:\\dir\\sub", TRUE, NO_ERROR},
            {u"M:\\none\\sub", FALSE, ERROR_PATH_NOT_FOUND},
        };
        for (const auto& row : makes) {
            SetLastError(NO_ERROR);
            EXPECT_EQ(CreateDirectoryW(row.Path, NULL), row.Made) << MemDriveNarrow(row.Path);
            if (!row.Made) {
                EXPECT_EQ(GetLastError(), row.Error) << MemDriveNarrow(row.Path);
            }
        }
        ASSERT_TRUE(ProgramMakeFile(u"M:\\dir\\file", "x"));
        EXPECT_FALSE(CreateDirectoryW(u"M:\\dir\\file", NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);

        const struct {
            const char16_t* Path;
            DWORD Disposition;
            DWORD Flags;
            DWORD Error;  // NO_ERROR: it opens
        } opens[] = {
            {u"M:\\dir", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NO_ERROR},
            {u"M:\\Dir\\SUB", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NO_ERROR},
            {u"M:\\dir", OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
            {u"M:\\dir\\file", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NO_ERROR},
            {u"M:\\dir\\file\\", OPEN_EXISTING, 0, ERROR_INVALID_NAME},
            {u"M:\\dir\\file\\x", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
            {u"M:\\dir\\file\\x", CREATE_NEW, 0, ERROR_PATH_NOT_FOUND},
            {u"M:\\dir\\f*le", OPEN_EXISTING, 0, ERROR_INVALID_NAME},
            {u"M:\\dir\\f?le", CREATE_NEW, 0, ERROR_INVALID_NAME},
        };
        for (const auto& row : opens) {
            HANDLE handle = ProgramOpen(row.Path, GENERIC_READ, FILE_SHARE_READ, row.Disposition, row.Flags);
            DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
            EXPECT_EQ(error, row.Error) << MemDriveNarrow(row.Path);
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        }
    });
}

// A second handle of a file under the sharing of the first: refused with 32 while the first
// is open, granted once it is closed.
TEST_P(MemDriveCreateTest, ShareModesBetweenTwoHandles) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                SD = FILE_SHARE_DELETE;
    const struct {
        DWORD FirstAccess, FirstShare, SecondAccess, SecondShare;
        BOOL Shared;
    } rows[] = {
        {R, SR, R, SR, TRUE},
        {R, SR, W, SR | SW, FALSE},
        {W, SR, R, SR, FALSE},
        {W, SR | SW, R | W, SR | SW, TRUE},
        {R, 0, R, SR | SW | SD, FALSE},
        {R, SR | SW | SD, DELETE, SR, TRUE},
        {R, SR, DELETE, SR, FALSE},
        {R, 0, FILE_READ_ATTRIBUTES, 0, TRUE},
        {R | W, SR | SW, R, SR | SW, TRUE},
    };
    RunProgram([&] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\shared", "x"));
        int index = 0;
        for (const auto& row : rows) {
            index++;
            HANDLE first = ProgramOpen(u"M:\\shared", row.FirstAccess, row.FirstShare, OPEN_EXISTING);
            ASSERT_NE(first, INVALID_HANDLE_VALUE) << index << " " << GetLastError();
            HANDLE second = ProgramOpen(u"M:\\shared", row.SecondAccess, row.SecondShare, OPEN_EXISTING);
            EXPECT_EQ(second != INVALID_HANDLE_VALUE, row.Shared) << index;
            if (second == INVALID_HANDLE_VALUE) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION) << index;
                CloseHandle(first);
                first = INVALID_HANDLE_VALUE;
                second = ProgramOpen(u"M:\\shared", row.SecondAccess, row.SecondShare, OPEN_EXISTING);
                EXPECT_NE(second, INVALID_HANDLE_VALUE) << index << " after the first closed: " << GetLastError();
            }
            if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
            if (first != INVALID_HANDLE_VALUE) CloseHandle(first);
        }
    });
}

// Delete on close: the file stays while another handle is open and can no longer be opened;
// it goes with the last close, once, and its name is free again. A read-only file cannot be
// made to go on close.
TEST_P(MemDriveCreateTest, DeleteOnCloseWaitsForTheLastHandle) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\doomed", "old"));
        HANDLE other = ProgramOpen(u"M:\\doomed", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        HANDLE deleting = ProgramOpen(u"M:\\doomed", DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE);
        ASSERT_NE(deleting, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(deleting));
        EXPECT_EQ(ProgramReadFile(u"M:\\doomed"), "(error 5)");
        EXPECT_EQ(ProgramReadToEnd(other), "old");
        EXPECT_TRUE(CloseHandle(other));
        EXPECT_EQ(ProgramReadFile(u"M:\\doomed"), "(error 2)");
        EXPECT_TRUE(ProgramMakeFile(u"M:\\doomed", "new"));
        EXPECT_EQ(ProgramReadFile(u"M:\\doomed"), "new");

        HANDLE readOnly = ProgramOpen(u"M:\\kept", GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                                      FILE_ATTRIBUTE_READONLY | FILE_FLAG_DELETE_ON_CLOSE);
        EXPECT_EQ(readOnly, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    EXPECT_EQ(CountOf("OnDeleteFile", u"\\doomed"), 1u);
    EXPECT_EQ(CountOf("OnCreateFile", u"\\kept"), 0u);
}

// An empty directory opened with delete on close goes at its close.
TEST_P(MemDriveCreateTest, AnEmptyDirectoryGoesOnClose) {
    RunProgram([] {
        ASSERT_TRUE(CreateDirectoryW(u"M:\\gone", NULL));
        HANDLE directory =
            ProgramOpen(u"M:\\gone", DELETE, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE);
        ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(directory));
        HANDLE again = ProgramOpen(u"M:\\gone", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_EQ(again, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveCreateTest, MEMDRIVE_BOTH_MOUNTS);

// A handler's error reaches the program as its last error.
class MemDriveRefusingTest : public MemDriveTest {
protected:
    MEMDRIVE_EVENT_HOOK Hook() override {
        return [this](const char* Event, const std::u16string& Path) {
            Record(Event, Path);
            if (!strcmp(Event, "OnOpenFile") && Path == u"\\refused") throw EVEXOError((LONG)ERROR_ACCESS_DENIED);
            if (!strcmp(Event, "OnCreateFile") && Path == u"\\full") throw EVEXOError((LONG)ERROR_DISK_FULL);
        };
    }
};

TEST_F(MemDriveRefusingTest, AHandlersErrorReachesTheProgram) {
    RunProgram([] { ASSERT_TRUE(ProgramMakeFile(u"M:\\refused", "x")); });
    // The serving process hears of the next open only once it closed the file (a close may
    // come late).
    ASSERT_TRUE(Eventually([this] { return (BOOLEAN)(CountOf("OnCloseFile", u"\\refused") == 1); }));
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\refused", GENERIC_READ, 0, OPEN_EXISTING);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        file = ProgramOpen(u"M:\\full", GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
        // Nothing of the refused creation stays.
        EXPECT_EQ(ProgramReadFile(u"M:\\full"), "(error 2)");
    });
}

// A create whose handler outlasts the mount's time-out fails with ERROR_RETRY; the open the
// handler then completes is cleaned up and closed for it.
class MemDriveSlowTest : public MemDriveTest {
protected:
    MEMDRIVE_EVENT_HOOK Hook() override {
        return [this](const char* Event, const std::u16string& Path) {
            Record(Event, Path);
            // The machine's clock runs 100 times faster: 2 s of the host are 200 s of its time.
            if (!strcmp(Event, "OnCreateFile") && Path == u"\\slow")
                std::this_thread::sleep_for(std::chrono::seconds(2));
        };
    }
};

TEST_F(MemDriveSlowTest, AHandlerOutlastingTheTimeOutFailsTheOpenAndItsOpenIsClosed) {
    RunProgram([] {
        HANDLE file = ProgramOpen(u"M:\\slow", GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RETRY);
    });
    EXPECT_TRUE(Eventually([this] { return (BOOLEAN)(CountOf("OnCloseFile", u"\\slow") == 1); }));
    EXPECT_EQ(CountOf("OnCleanupFile", u"\\slow"), 1u);
}

}  // namespace
