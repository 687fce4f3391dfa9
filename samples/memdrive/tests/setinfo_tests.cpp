// Renames, moves, deletes, attributes, times and sizes on M: through Win32, from a standard
// user's program while another process serves the drive: each call's result and last error,
// and what the drive then holds.
#include "memdrive_test.h"
#include "program_io.h"

#include <memtreep.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class MemDriveSetInformationTest : public MemDriveBothMountsTest {
protected:
    // The drive's node at Path, read in the serving process; Read gets it under the tree's
    // lock. FALSE when there is none.
    BOOL InDrive(const std::u16string& Path, std::function<void(const MEMDRIVE_NODE&, const std::u16string&)> Read = {}) {
        BOOL found = FALSE;
        RunInServer([&] {
            MEMDRIVE_TREE& tree = drive_->Tree();
            std::lock_guard<std::mutex> guard(tree.Lock);
            MEMDRIVE_PLACE place = tree.Find(Path);
            found = place.Entry != nullptr;
            if (found && Read) Read(*place.Entry->Node, place.Entry->Name);
        });
        return found;
    }

    // Whether no open of the drive's file at Path remains, waiting 10 s of the host's at most.
    BOOL WaitUntilUnopened(const std::u16string& Path) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            BOOL opened = FALSE;
            RunInServer([&] {
                MEMDRIVE_TREE& tree = drive_->Tree();
                std::lock_guard<std::mutex> guard(tree.Lock);
                MEMDRIVE_PLACE place = tree.Find(Path);
                for (const auto& open : tree.Open) opened |= place.Entry && open.second == place.Entry->Node;
            });
            if (!opened) return TRUE;
            if (std::chrono::steady_clock::now() > deadline) return FALSE;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

enum MOVE_SETUP { NoTarget, TargetFile, TargetOpen, OpenBelowSource };

// MoveFileExW's rows: the rename of a file or a directory onto each kind of target.
TEST_P(MemDriveSetInformationTest, MoveFileExOntoEachKindOfTarget) {
    const struct {
        const char* Name;
        MOVE_SETUP Setup;
        BOOLEAN SourceIsDirectory;
        DWORD Flags;
        BOOL Moves;
        DWORD Error;
    } rows[] = {
        {"ToAFreeName", NoTarget, FALSE, 0, TRUE, NO_ERROR},
        {"OntoAFile", TargetFile, FALSE, 0, FALSE, ERROR_ALREADY_EXISTS},
        {"OntoAFileReplacing", TargetFile, FALSE, MOVEFILE_REPLACE_EXISTING, TRUE, NO_ERROR},
        {"OntoAnOpenFile", TargetOpen, FALSE, MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED},
        {"ADirectoryWithAnOpenFileBelow", OpenBelowSource, TRUE, 0, FALSE, ERROR_ACCESS_DENIED},
        {"ADirectory", NoTarget, TRUE, 0, TRUE, NO_ERROR},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::u16string from = u"\\from" + std::u16string(1, (char16_t)(u'a' + index));
        std::u16string to = u"\\to" + std::u16string(1, (char16_t)(u'a' + index++));
        RunProgram([&] {
            HANDLE open = INVALID_HANDLE_VALUE;
            if (row.SourceIsDirectory) {
                ASSERT_TRUE(CreateDirectoryW((u"M:" + from).c_str(), NULL)) << GetLastError();
                ASSERT_TRUE(ProgramMakeFile(u"M:" + from + u"\\inner.txt", "inner")) << GetLastError();
            } else {
                ASSERT_TRUE(ProgramMakeFile(u"M:" + from, "source")) << GetLastError();
            }
            if (row.Setup == TargetFile || row.Setup == TargetOpen) {
                ASSERT_TRUE(ProgramMakeFile(u"M:" + to, "target")) << GetLastError();
            }
            if (row.Setup == TargetOpen) open = ProgramOpen(u"M:" + to, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
            if (row.Setup == OpenBelowSource)
                open = ProgramOpen(u"M:" + from + u"\\inner.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
            if (row.Setup == TargetOpen || row.Setup == OpenBelowSource) {
                ASSERT_NE(open, INVALID_HANDLE_VALUE) << GetLastError();
            }
            SetLastError(NO_ERROR);
            BOOL moved = MoveFileExW((u"M:" + from).c_str(), (u"M:" + to).c_str(), row.Flags);
            EXPECT_EQ(moved, row.Moves);
            if (!row.Moves) {
                EXPECT_EQ(GetLastError(), row.Error);
            }
            if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
            if (!row.SourceIsDirectory) {
                EXPECT_EQ(ProgramReadFile(u"M:" + to), row.Moves ? "source" : row.Setup == NoTarget ? "(error 2)" : "target");
            }
        });
        EXPECT_EQ(InDrive(from), !row.Moves);
        EXPECT_EQ(InDrive(to + (row.SourceIsDirectory ? u"\\inner.txt" : u"")), row.Moves || row.Setup == TargetFile || row.Setup == TargetOpen);
    }
}

// A rename that changes only the case keeps the file and gives it the new spelling.
TEST_P(MemDriveSetInformationTest, ACaseOnlyRenameRespellsTheName) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\report.txt", "data")) << GetLastError();
        EXPECT_TRUE(MoveFileExW(u"M:\\report.txt", u"M:\\Report.TXT", 0)) << GetLastError();
        EXPECT_EQ(ProgramReadFile(u"M:\\REPORT.txt"), "data");
    });
    std::u16string spelled;
    EXPECT_TRUE(InDrive(u"\\report.txt", [&](const MEMDRIVE_NODE&, const std::u16string& Name) { spelled = Name; }));
    EXPECT_EQ(spelled, u"Report.TXT");
}

// The drive's longest name is renamed to and from; one character more is not a name.
TEST_P(MemDriveSetInformationTest, TheLongestNameIsRenamedAndOneMoreIsRefused) {
    std::u16string longest(MEMDRIVE_MAX_NAME_LENGTH, u'x');
    std::u16string tooLong(MEMDRIVE_MAX_NAME_LENGTH + 1, u'y');
    RunProgram([&] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\short.txt", "data")) << GetLastError();
        EXPECT_TRUE(MoveFileExW(u"M:\\short.txt", (u"M:\\" + longest).c_str(), 0)) << GetLastError();
        EXPECT_EQ(ProgramReadFile(u"M:\\" + longest), "data");
        EXPECT_FALSE(MoveFileExW((u"M:\\" + longest).c_str(), (u"M:\\" + tooLong).c_str(), 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        EXPECT_TRUE(MoveFileExW((u"M:\\" + longest).c_str(), u"M:\\back.txt", 0)) << GetLastError();
    });
    EXPECT_TRUE(InDrive(u"\\back.txt"));
}

TEST_P(MemDriveSetInformationTest, AReadOnlyFileIsDeletedOnlyOnceWritable) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\locked.txt", "data")) << GetLastError();
        ASSERT_TRUE(SetFileAttributesW(u"M:\\locked.txt", FILE_ATTRIBUTE_READONLY)) << GetLastError();
        EXPECT_FALSE(DeleteFileW(u"M:\\locked.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(ProgramReadFile(u"M:\\locked.txt"), "data");
        ASSERT_TRUE(SetFileAttributesW(u"M:\\locked.txt", FILE_ATTRIBUTE_NORMAL)) << GetLastError();
        EXPECT_TRUE(DeleteFileW(u"M:\\locked.txt")) << GetLastError();
        EXPECT_EQ(ProgramReadFile(u"M:\\locked.txt"), "(error 2)");
    });
    EXPECT_FALSE(InDrive(u"\\locked.txt"));
}

TEST_P(MemDriveSetInformationTest, ADirectoryIsRemovedOnlyOnceEmpty) {
    RunProgram([] {
        ASSERT_TRUE(CreateDirectoryW(u"M:\\full", NULL)) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"M:\\full\\inner.txt", "data")) << GetLastError();
        EXPECT_FALSE(RemoveDirectoryW(u"M:\\full"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
        EXPECT_TRUE(DeleteFileW(u"M:\\full\\inner.txt")) << GetLastError();
        EXPECT_TRUE(RemoveDirectoryW(u"M:\\full")) << GetLastError();
    });
    EXPECT_FALSE(InDrive(u"\\full"));
}

// The times a program sets reach the drive; the one it leaves out stays.
TEST_P(MemDriveSetInformationTest, SetFileTimeReachesTheDrive) {
    const FILETIME creation = {0x11111111, 0x01D00000}, lastWrite = {0x22222222, 0x01D10000};
    RunProgram([&] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\timed.txt", "data")) << GetLastError();
        HANDLE file = ProgramOpen(u"M:\\timed.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        // The cached data first: its later write-back would be a write the drive times.
        EXPECT_TRUE(FlushFileBuffers(file)) << GetLastError();
        EXPECT_TRUE(SetFileTime(file, &creation, NULL, &lastWrite)) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
    });
    auto wide = [](const FILETIME& Time) { return ((ULONGLONG)Time.dwHighDateTime << 32) | Time.dwLowDateTime; };
    EXPECT_TRUE(InDrive(u"\\timed.txt", [&](const MEMDRIVE_NODE& Node, const std::u16string&) {
        EXPECT_EQ(Node.CreationTime, wide(creation));
        EXPECT_EQ(Node.LastWriteTime, wide(lastWrite));
        EXPECT_NE(Node.LastAccessTime, 0u);
    }));
}

// A size set by handle cuts or extends what the file reads.
TEST_P(MemDriveSetInformationTest, AnEndOfFileCutsAndExtendsTheFile) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\sized.txt", "abcdefgh")) << GetLastError();
        HANDLE file = ProgramOpen(u"M:\\sized.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        FILE_END_OF_FILE_INFO end = {{.QuadPart = 3}};
        EXPECT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end))) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\sized.txt"), "abc");
        file = ProgramOpen(u"M:\\sized.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        end.EndOfFile.QuadPart = 5;
        EXPECT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end))) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\sized.txt"), std::string("abc\0\0", 5));
    });
}

// The links and identity GetFileInformationByHandle gives for a name; 0 links when it fails.
BY_HANDLE_FILE_INFORMATION FileInformationOf(const std::u16string& Path) {
    BY_HANDLE_FILE_INFORMATION information = {};
    HANDLE file = ProgramOpen(Path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return information;
    EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
    CloseHandle(file);
    return information;
}

// A hard link made by CreateHardLinkW is a second name of the same file: both names list and
// read what either writes, the file counts both links, and deleting one name leaves the other.
TEST_P(MemDriveSetInformationTest, AHardLinkIsASecondNameOfTheSameFile) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\first.txt", "shared")) << GetLastError();
        ASSERT_TRUE(CreateDirectoryW(u"M:\\dir", NULL)) << GetLastError();
        ASSERT_TRUE(CreateHardLinkW(u"M:\\dir\\second.txt", u"M:\\first.txt", NULL)) << GetLastError();
        EXPECT_EQ(ProgramReadFile(u"M:\\dir\\second.txt"), "shared");
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"M:\\dir\\second.txt", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(std::u16string((const char16_t*)data.cFileName), u"second.txt");
        EXPECT_EQ(data.nFileSizeLow, 6u);
        FindClose(find);

        HANDLE file = ProgramOpen(u"M:\\dir\\second.txt", GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(ProgramWrite(file, "written through the link")) << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\first.txt"), "written through the link");

        BY_HANDLE_FILE_INFORMATION first = FileInformationOf(u"M:\\first.txt");
        BY_HANDLE_FILE_INFORMATION second = FileInformationOf(u"M:\\dir\\second.txt");
        EXPECT_EQ(first.nNumberOfLinks, 2u);
        EXPECT_EQ(second.nNumberOfLinks, 2u);
        EXPECT_EQ(first.nFileIndexLow, second.nFileIndexLow);
        EXPECT_EQ(first.nFileIndexHigh, second.nFileIndexHigh);
    });
    // The drive deletes a name at its file's last close; the Windows cache closes its own
    // open of the file in the background.
    ASSERT_TRUE(WaitUntilUnopened(u"\\dir\\second.txt"));
    RunProgram([] {
        EXPECT_TRUE(DeleteFileW(u"M:\\first.txt")) << GetLastError();
        EXPECT_EQ(ProgramReadFile(u"M:\\first.txt"), "(error 2)");
        EXPECT_EQ(ProgramReadFile(u"M:\\dir\\second.txt"), "written through the link");
        EXPECT_EQ(FileInformationOf(u"M:\\dir\\second.txt").nNumberOfLinks, 1u);
    });
    EXPECT_FALSE(InDrive(u"\\first.txt"));
    EXPECT_TRUE(InDrive(u"\\dir\\second.txt", [](const MEMDRIVE_NODE& Node, const std::u16string&) {
        EXPECT_EQ(Node.Links, 1u);
    }));
}

// The links CreateHardLinkW refuses, each with its error, and nothing changed by them.
TEST_P(MemDriveSetInformationTest, CreateHardLinkRefusesWhatCannotBeLinked) {
    const struct {
        const char* Name;
        const char16_t* NewName;
        const char16_t* Existing;
        DWORD Error;
    } rows[] = {
        {"OntoAnExistingName", u"M:\\taken.txt", u"M:\\file.txt", ERROR_ALREADY_EXISTS},
        {"FromAnotherVolume", u"M:\\fromc.txt", u"C:\\linkfrom.txt", ERROR_NOT_SAME_DEVICE},
        {"ToAnotherVolume", u"C:\\linkto.txt", u"M:\\file.txt", ERROR_NOT_SAME_DEVICE},
        {"ADirectory", u"M:\\dirlink", u"M:\\folder", ERROR_ACCESS_DENIED},
        {"AMissingFile", u"M:\nolink.txt", u"M:\\missing.txt", ERROR_FILE_NOT_FOUND},
        {"IntoAMissingDirectory", u"M:\\missing\\link.txt", u"M:\\file.txt", ERROR_PATH_NOT_FOUND},
    };
    RunProgram([&] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\file.txt", "file")) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"M:\\taken.txt", "taken")) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"C:\\linkfrom.txt", "on c")) << GetLastError();
        ASSERT_TRUE(CreateDirectoryW(u"M:\\folder", NULL)) << GetLastError();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            SetLastError(NO_ERROR);
            EXPECT_FALSE(CreateHardLinkW(row.NewName, row.Existing, NULL));
            EXPECT_EQ(GetLastError(), row.Error);
        }
        EXPECT_EQ(ProgramReadFile(u"M:\\taken.txt"), "taken");
        EXPECT_EQ(ProgramReadFile(u"C:\\linkto.txt"), "(error 2)");
        EXPECT_EQ(FileInformationOf(u"M:\\file.txt").nNumberOfLinks, 1u);
        EXPECT_TRUE(DeleteFileW(u"C:\\linkfrom.txt")) << GetLastError();
    });
    EXPECT_FALSE(InDrive(u"\\fromc.txt"));
    EXPECT_FALSE(InDrive(u"\\dirlink"));
}

// Renames in a directory while other programs create, delete and open names in it: every
// program ends (no deadlock between the renames and the opens' walks), and the directory
// then holds the renamed file once, under one of its two names, and nothing else.
TEST_P(MemDriveSetInformationTest, RenamesRaceCreatesDeletesAndOpensInOneDirectory) {
    constexpr int Rounds = 150;
    RunProgram([] {
        ASSERT_TRUE(CreateDirectoryW(u"M:\\race", NULL)) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"M:\\race\\a.txt", "moving")) << GetLastError();
    });
    std::atomic<int> renames{0};
    std::vector<std::thread> programs;
    programs.emplace_back([&] {
        RunProgram([&] {
            for (int i = 0; i < Rounds; i++) {
                BOOL even = i % 2 == 0;
                if (MoveFileExW(even ? u"M:\\race\\a.txt" : u"M:\\race\\b.txt",
                                even ? u"M:\\race\\b.txt" : u"M:\\race\\a.txt", 0)) {
                    renames++;
                    continue;
                }
                // An open of the other program's holds the file: the rename is refused, and tried again.
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
                i--;
            }
        });
    });
    programs.emplace_back([&] {
        RunProgram([&] {
            for (int i = 0; i < Rounds; i++) {
                std::u16string name = u"M:\\race\\c" + std::u16string(1, (char16_t)(u'a' + i % 20)) + u".txt";
                ASSERT_TRUE(ProgramMakeFile(name, "c")) << GetLastError();
                EXPECT_TRUE(DeleteFileW(name.c_str())) << GetLastError();
            }
        });
    });
    programs.emplace_back([&] {
        RunProgram([&] {
            for (int i = 0; i < Rounds; i++) {
                HANDLE file = ProgramOpen(i % 2 ? u"M:\\race\\a.txt" : u"M:\\race\\b.txt", GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
                if (file != INVALID_HANDLE_VALUE) {
                    CloseHandle(file);
                } else {
                    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
                }
            }
        });
    });
    for (std::thread& program : programs) program.join();
    EXPECT_EQ(renames.load(), Rounds);
    size_t children = 0;
    RunInServer([&] {
        MEMDRIVE_TREE& tree = drive_->Tree();
        std::lock_guard<std::mutex> guard(tree.Lock);
        children = tree.Find(u"\\race").Entry->Node->Children.size();
    });
    EXPECT_EQ(children, 1u);
    EXPECT_TRUE(InDrive(Rounds % 2 ? u"\\race\\b.txt" : u"\\race\\a.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveSetInformationTest, MEMDRIVE_BOTH_MOUNTS);

}  // namespace
