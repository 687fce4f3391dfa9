// Renames, moves, deletes, attributes, times and sizes on M: through Win32, from a standard
// user's program while another process serves the drive: each call's result and last error,
// and what the drive then holds.
#include "memdrive_test.h"
#include "program_io.h"

#include <memtreep.h>

#include <user_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

class MemDriveSetInformationTest : public MemDriveBothMountsTest {
protected:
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
    // The Windows cache may still hold its own open of the file through the other name.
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

enum DELETE_WAY { ByDeleteFile, ByDeleteOnClose, ByDisposition };

BOOL ProgramMarkForDeletion(HANDLE File) {
    UserBuffer<FILE_DISPOSITION_INFO> disposition;
    disposition->DeleteFile = TRUE;
    return SetFileInformationByHandle(File, FileDispositionInfo, disposition, sizeof(FILE_DISPOSITION_INFO));
}

// Deletes Path the way given, through a handle of its own; TRUE when the call said so.
BOOL ProgramDelete(const std::u16string& Path, DELETE_WAY Way) {
    if (Way == ByDeleteFile) return DeleteFileW(Path.c_str());
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ProgramOpen(Path, DELETE, share, OPEN_EXISTING, Way == ByDeleteOnClose ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BOOL deleted = Way == ByDeleteOnClose || ProgramMarkForDeletion(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return deleted;
}

// One name of a linked file deleted by a program while another program holds the file open
// through its other name: the name is gone from the drive at once, the listing no longer
// shows it, and the holder goes on reading the file under the name it kept. Whichever of
// the two names the serving process first heard the file by.
TEST_P(MemDriveSetInformationTest, ANameDeletedWhileAnotherNameIsOpenLeavesTheDrive) {
    const struct {
        const char* Name;
        DELETE_WAY Way;
        BOOLEAN DeletedNameOpenedFirst;
    } rows[] = {
        {"DeleteFile", ByDeleteFile, FALSE},
        {"DeleteOnClose", ByDeleteOnClose, FALSE},
        {"Disposition", ByDisposition, FALSE},
        {"DeleteFileOfTheFirstName", ByDeleteFile, TRUE},
        {"DispositionOfTheFirstName", ByDisposition, TRUE},
    };
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::u16string suffix(1, (char16_t)(u'a' + index++));
        std::u16string kept = u"\\kept" + suffix + u".txt", gone = u"\\gone" + suffix + u".txt";
        RunProgram([&] {
            ASSERT_TRUE(ProgramMakeFile(u"M:" + kept, "kept data")) << GetLastError();
            ASSERT_TRUE(CreateHardLinkW((u"M:" + gone).c_str(), (u"M:" + kept).c_str(), NULL)) << GetLastError();
        });
        // The Windows cache's own open of the file would be the first the drive hears of.
        ASSERT_TRUE(WaitUntilUnopened(kept));
        std::promise<void> holding, deleted;
        std::thread holder([&] {
            RunProgram([&] {
                HANDLE first = ProgramOpen(u"M:" + (row.DeletedNameOpenedFirst ? gone : kept), GENERIC_READ, share,
                                           OPEN_EXISTING);
                HANDLE file = ProgramOpen(u"M:" + kept, GENERIC_READ, share, OPEN_EXISTING);
                EXPECT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
                EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                CloseHandle(first);
                holding.set_value();
                deleted.get_future().wait();
                EXPECT_EQ(ProgramReadToEnd(file), "kept data");
                EXPECT_TRUE(CloseHandle(file));
            });
        });
        holding.get_future().wait();
        RunProgram([&] {
            EXPECT_TRUE(ProgramDelete(u"M:" + gone, row.Way)) << GetLastError();
            NAMES listed = ProgramList(u"M:\\*.txt");
            EXPECT_EQ(std::count(listed.begin(), listed.end(), gone.substr(1)), 0);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), kept.substr(1)), 1);
            EXPECT_EQ(ProgramReadFile(u"M:" + gone), "(error 2)");
        });
        EXPECT_FALSE(InDrive(gone));
        deleted.set_value();
        holder.join();
        EXPECT_TRUE(InDrive(kept, [](const MEMDRIVE_NODE& Node, const std::u16string&) {
            EXPECT_EQ(Node.Links, 1u);
            EXPECT_EQ(std::string(Node.Data.begin(), Node.Data.end()), "kept data");
        }));
    }
}

// A program that opened the file by one name and then by the other, and closed the first,
// deletes the second through its handle: that name goes, not the one the serving process
// first heard the file by; the last name then goes with the file.
TEST_P(MemDriveSetInformationTest, TheNameDeletedIsTheOneTheHandleOpened) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\first.txt", "data")) << GetLastError();
        ASSERT_TRUE(CreateHardLinkW(u"M:\\second.txt", u"M:\\first.txt", NULL)) << GetLastError();
    });
    ASSERT_TRUE(WaitUntilUnopened(u"\\first.txt"));
    RunProgram([] {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE first = ProgramOpen(u"M:\\first.txt", GENERIC_READ, share, OPEN_EXISTING);
        HANDLE second = ProgramOpen(u"M:\\second.txt", DELETE, share, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(first));
        EXPECT_TRUE(ProgramMarkForDeletion(second)) << GetLastError();
        EXPECT_TRUE(CloseHandle(second));
        EXPECT_EQ(ProgramReadFile(u"M:\\first.txt"), "data");
        EXPECT_EQ(ProgramReadFile(u"M:\\second.txt"), "(error 2)");
    });
    EXPECT_FALSE(InDrive(u"\\second.txt"));
    EXPECT_TRUE(InDrive(u"\\first.txt", [](const MEMDRIVE_NODE& Node, const std::u16string&) { EXPECT_EQ(Node.Links, 1u); }));
    ASSERT_TRUE(WaitUntilUnopened(u"\\first.txt"));
    RunProgram([] { EXPECT_TRUE(DeleteFileW(u"M:\\first.txt")) << GetLastError(); });
    EXPECT_FALSE(InDrive(u"\\first.txt"));
}

// A rename onto one name of a linked file while a program holds it open by the other
// replaces only that name: the holder's file keeps its data and one link.
TEST_P(MemDriveSetInformationTest, ARenameOntoALinkedNameLeavesTheOtherNameOpen) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\kept.txt", "kept data")) << GetLastError();
        ASSERT_TRUE(CreateHardLinkW(u"M:\\linked.txt", u"M:\\kept.txt", NULL)) << GetLastError();
        ASSERT_TRUE(ProgramMakeFile(u"M:\\mover.txt", "moved")) << GetLastError();
        HANDLE file = ProgramOpen(u"M:\\kept.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(MoveFileExW(u"M:\\mover.txt", u"M:\\linked.txt", MOVEFILE_REPLACE_EXISTING)) << GetLastError();
        EXPECT_EQ(ProgramReadToEnd(file), "kept data");
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(ProgramReadFile(u"M:\\linked.txt"), "moved");
        EXPECT_EQ(FileInformationOf(u"M:\\kept.txt").nNumberOfLinks, 1u);
    });
    EXPECT_FALSE(InDrive(u"\\mover.txt"));
    EXPECT_TRUE(InDrive(u"\\kept.txt", [](const MEMDRIVE_NODE& Node, const std::u16string&) { EXPECT_EQ(Node.Links, 1u); }));
}

// A rename of one name of a linked file while a program holds it open by the other moves
// that name only; a delete through the moved name then deletes it, not the holder's.
TEST_P(MemDriveSetInformationTest, ARenameOfOneNameLeavesTheOtherNameOpen) {
    RunProgram([] {
        ASSERT_TRUE(ProgramMakeFile(u"M:\\kept.txt", "kept data")) << GetLastError();
        ASSERT_TRUE(CreateHardLinkW(u"M:\\linked.txt", u"M:\\kept.txt", NULL)) << GetLastError();
    });
    ASSERT_TRUE(WaitUntilUnopened(u"\\kept.txt"));
    RunProgram([&] {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE file = ProgramOpen(u"M:\\kept.txt", GENERIC_READ, share, OPEN_EXISTING);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(MoveFileExW(u"M:\\linked.txt", u"M:\\moved.txt", 0)) << GetLastError();
        EXPECT_TRUE(InDrive(u"\\kept.txt"));
        EXPECT_TRUE(InDrive(u"\\moved.txt"));
        EXPECT_FALSE(InDrive(u"\\linked.txt"));
        EXPECT_TRUE(DeleteFileW(u"M:\\moved.txt")) << GetLastError();
        EXPECT_EQ(ProgramReadToEnd(file), "kept data");
        EXPECT_TRUE(CloseHandle(file));
    });
    EXPECT_FALSE(InDrive(u"\\moved.txt"));
    EXPECT_TRUE(InDrive(u"\\kept.txt", [](const MEMDRIVE_NODE& Node, const std::u16string&) { EXPECT_EQ(Node.Links, 1u); }));
}

// Data written through one name just before that name is deleted on close stays the file's
// under its other name, whether the driver holds that name (the link a program made) or
// only the drive counts it (a file the driver first hears of by the deleted name, as after
// a remount).
TEST_P(MemDriveSetInformationTest, DataWrittenThroughADeletedNameStaysWithTheOtherName) {
    for (BOOLEAN linkedByTheDrive : {FALSE, TRUE}) {
        SCOPED_TRACE(linkedByTheDrive ? "a link only the drive knows" : "a link the driver made");
        std::u16string suffix(1, linkedByTheDrive ? u'b' : u'a');
        std::u16string kept = u"\\kept" + suffix + u".txt", gone = u"\\gone" + suffix + u".txt";
        if (linkedByTheDrive) {
            RunInServer([&] {
                MEMDRIVE_TREE& tree = drive_->Tree();
                std::lock_guard<std::mutex> guard(tree.Lock);
                MEMDRIVE_PLACE from = tree.Find(gone), to = tree.Find(kept);
                std::shared_ptr<MEMDRIVE_NODE> node = tree.Insert(from, FALSE, 0).Node;
                node->Data.assign({'o', 'l', 'd'});
                to.Parent->Children[to.Key] = {to.Name, node};
                node->Links++;
            });
        } else {
            RunProgram([&] {
                ASSERT_TRUE(ProgramMakeFile(u"M:" + gone, "old")) << GetLastError();
                ASSERT_TRUE(CreateHardLinkW((u"M:" + kept).c_str(), (u"M:" + gone).c_str(), NULL)) << GetLastError();
            });
        }
        ASSERT_TRUE(WaitUntilUnopened(gone));
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:" + gone, GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(ProgramWrite(file, "new data")) << GetLastError();
            EXPECT_TRUE(CloseHandle(file));
        });
        ASSERT_TRUE(WaitUntilUnopened(kept));
        EXPECT_FALSE(InDrive(gone));
        EXPECT_TRUE(InDrive(kept, [](const MEMDRIVE_NODE& Node, const std::u16string&) {
            EXPECT_EQ(std::string(Node.Data.begin(), Node.Data.end()), "new data");
            EXPECT_EQ(Node.Links, 1u);
        }));
        RunProgram([&] { EXPECT_EQ(ProgramReadFile(u"M:" + kept), "new data"); });
    }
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
