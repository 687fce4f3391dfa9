// The file helpers as an installer calls them on real files of C:: existence, copies over
// read-only targets, moves, deletes of files in use by another thread, identity through
// another name, and a text looked for across read boundaries.
#include <drvsup.h>
#include <machine_test.h>

#include <filesystem>
#include <fstream>

namespace {

class DsFileTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(root_ + "/C/Pkg/Sub");
        Write("/C/Pkg/a.sys", "driver image a");
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a program runs. An existing file is replaced.
    void Write(const std::string& Path, const std::string& Text) { std::ofstream(root_ + Path, std::ios::binary) << Text; }
    // A missing file reads as an empty string, so comparing with a text that isn't empty also
    // proves that the file exists.
    std::string Read(const std::string& Path) {
        std::ifstream in(root_ + Path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    BOOLEAN Exists(const std::string& Path) { return std::filesystem::exists(root_ + Path); }
};

TEST_F(DsFileTest, FilesAndDirectoriesAreToldApart) {
    RunAsProgram({}, [] {
        struct {
            LPCWSTR Path;
            BOOL File;
            BOOL Directory;
        } cases[] = {
            {u"C:\\Pkg\\a.sys", TRUE, FALSE},
            {u"C:\\Pkg\\Sub", FALSE, TRUE},
            {u"C:\\Pkg\\missing.sys", FALSE, FALSE},
            {u"C:\\Missing\\a.sys", FALSE, FALSE},
        };
        for (const auto& c : cases) {
            // Both values of the flag must give the same answers, as none of these paths lies in a
            // folder subject to redirection.
            for (BOOL redirectionOff : {FALSE, TRUE}) {
                std::string path = std::filesystem::path(c.Path).string();
                EXPECT_EQ(DsFileExists(c.Path, redirectionOff), c.File) << path;
                EXPECT_EQ(DsDirectoryExists(c.Path, redirectionOff), c.Directory) << path;
            }
        }
    });
}

TEST_F(DsFileTest, ACopyOverwritesAReadOnlyTargetOnlyWhenAskedTo) {
    Write("/C/Pkg/old.sys", "old image");
    RunAsProgram({}, [] {
        ASSERT_TRUE(SetFileAttributesW(u"C:\\Pkg\\old.sys", FILE_ATTRIBUTE_READONLY));
        // The third argument is the one that matters: TRUE refuses an existing target, while FALSE
        // in the later call replaces it even though it is read-only.
        EXPECT_FALSE(DsCopyFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\old.sys", TRUE, TRUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
        // The attribute is still set, so the refusal came before anything was done to prepare the
        // target for overwriting.
        EXPECT_NE(GetFileAttributesW(u"C:\\Pkg\\old.sys") & FILE_ATTRIBUTE_READONLY, 0u);  // untouched
        EXPECT_TRUE(DsCopyFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\old.sys", FALSE, TRUE)) << GetLastError();
        EXPECT_FALSE(DsCopyFile(u"C:\\Pkg\\missing.sys", u"C:\\Pkg\\new.sys", FALSE, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
    EXPECT_EQ(Read("/C/Pkg/old.sys"), "driver image a");
    EXPECT_FALSE(Exists("/C/Pkg/new.sys"));
}

// A delayed delete is the administrator's: it is written to the machine's pending renames.
TEST_F(DsFileTest, AMoveRenamesAndADelayedOneWaitsForTheRestart) {
    // The delayed delete is tried by two programs: this one may record it, and the standard user's
    // below is denied.
    PLAT_PROCESS_OPTIONS administrator;
    administrator.Administrator = TRUE;
    RunAsProgram(administrator, [] {
        EXPECT_TRUE(DsMoveFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\Sub\\b.sys", 0, TRUE));
        // A NULL target means deletion. The file stays in place until a restart, so the second
        // program fails for want of rights and not because the file is gone.
        EXPECT_TRUE(DsMoveFile(u"C:\\Pkg\\Sub\\b.sys", NULL, MOVEFILE_DELAY_UNTIL_REBOOT, FALSE)) << GetLastError();
        EXPECT_FALSE(DsMoveFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\c.sys", 0, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
    RunAsProgram({}, [] {
        EXPECT_FALSE(DsMoveFile(u"C:\\Pkg\\Sub\\b.sys", NULL, MOVEFILE_DELAY_UNTIL_REBOOT, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    });
    EXPECT_FALSE(Exists("/C/Pkg/a.sys"));
    EXPECT_EQ(Read("/C/Pkg/Sub/b.sys"), "driver image a");  // until the restart
}

// Another thread of the program holds the file. Shared for deletion, the delete takes hold
// and the file goes with the last handle; not shared, the delete fails and the file stays.
TEST_F(DsFileTest, AFileInUseByAnotherThreadIsDeletedAtItsLastClose) {
    Write("/C/Pkg/locked.sys", "locked");
    Write("/C/Pkg/ro.sys", "read-only");
    RunAsProgram({}, [] {
        ASSERT_TRUE(SetFileAttributesW(u"C:\\Pkg\\ro.sys", FILE_ATTRIBUTE_READONLY));
        EXPECT_TRUE(DsDeleteFile(u"C:\\Pkg\\ro.sys", TRUE)) << GetLastError();
        // The first turn shares for deletion and uses a.sys, the second doesn't and uses
        // locked.sys, so neither turn depends on what the other left behind.
        for (DWORD share : {(DWORD)(FILE_SHARE_READ | FILE_SHARE_DELETE), (DWORD)FILE_SHARE_READ}) {
            LPCWSTR path = share & FILE_SHARE_DELETE ? u"C:\\Pkg\\a.sys" : u"C:\\Pkg\\locked.sys";
            HANDLE opened = CreateEventW(NULL, TRUE, FALSE, NULL), release = CreateEventW(NULL, TRUE, FALSE, NULL);
            // Lives on this turn's stack and is used by the thread, so the turn has to wait for
            // the thread to end before it finishes.
            struct HOLDER {
                LPCWSTR Path;
                DWORD Share;
                HANDLE Opened, Release;
                BOOL Held;
            } holder = {path, share, opened, release, FALSE};
            HANDLE thread = CreateThread(
                NULL, 0,
                [](LPVOID Parameter) -> DWORD {
                    HOLDER* h = (HOLDER*)Parameter;
                    HANDLE file = CreateFileW(h->Path, GENERIC_READ, h->Share, NULL, OPEN_EXISTING, 0, NULL);
                    // Signalled even if the open failed, so the main thread doesn't sit out its 30
                    // seconds; Held then reports the failure.
                    SetEvent(h->Opened);
                    WaitForSingleObject(h->Release, INFINITE);
                    h->Held = file != INVALID_HANDLE_VALUE;
                    if (h->Held) CloseHandle(file);
                    return 0;
                },
                &holder, 0, NULL);
            ASSERT_EQ(WaitForSingleObject(opened, 30000), WAIT_OBJECT_0);
            BOOL deleted = DsDeleteFile(path, FALSE);
            // Taken at once, since SetEvent and the waits below could replace the last error.
            DWORD error = GetLastError();
            SetEvent(release);
            ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
            EXPECT_TRUE(holder.Held);
            for (HANDLE h : {thread, opened, release}) CloseHandle(h);
            if (share & FILE_SHARE_DELETE) {
                EXPECT_TRUE(deleted) << error;
                // Checked after the holder has closed its handle, because a delete that took hold
                // removes the file only with the last close.
                EXPECT_FALSE(DsFileExists(path, FALSE));
            } else {
                EXPECT_FALSE(deleted);
                EXPECT_EQ(error, (DWORD)ERROR_SHARING_VIOLATION);
                EXPECT_TRUE(DsFileExists(path, FALSE));
            }
        }
    });
    EXPECT_FALSE(Exists("/C/Pkg/a.sys"));
    EXPECT_FALSE(Exists("/C/Pkg/ro.sys"));
    EXPECT_EQ(Read("/C/Pkg/locked.sys"), "locked");
}

TEST_F(DsFileTest, OneFileIsKnownUnderAnotherName) {
    // Same bytes as a.sys but a file of its own, so comparing contents would give the wrong answer
    // below.
    Write("/C/Pkg/twin.sys", "driver image a");
    RunAsProgram({}, [] {
        ASSERT_TRUE(CreateHardLinkW(u"C:\\Pkg\\Sub\\link.sys", u"C:\\Pkg\\a.sys", NULL)) << GetLastError();
        // The second path differs in case and goes through "..", yet leads to the same file.
        EXPECT_TRUE(DsIsSameFile(u"C:\\Pkg\\a.sys", u"c:\\pkg\\sub\\..\\A.SYS", FALSE));
        EXPECT_TRUE(DsIsSameFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\Sub\\link.sys", TRUE));
        EXPECT_FALSE(DsIsSameFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\twin.sys", FALSE));  // same bytes, another file
        // FALSE has two meanings which the last error tells apart: ERROR_SUCCESS for two different
        // files, another code when one could not be examined.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        EXPECT_FALSE(DsIsSameFile(u"C:\\Pkg\\a.sys", u"C:\\Pkg\\missing.sys", FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

// The marker lies across the boundary of the first 64 KiB read, and at the very end.
TEST_F(DsFileTest, ATextIsFoundWhereverItLies) {
    // 65536 - 3 = 65533 bytes of filler. In across.inf the marker starts at offset 65533, so "[to"
    // ends the first 64 KiB and "rv6]" begins the next. In end.inf "DriverVer" starts at 131066
    // and runs to the last byte, crossing the boundary at 131072.
    std::string big(64 * 1024 - 3, 'x');
    Write("/C/Pkg/across.inf", big + "[torv6]" + std::string(100, 'y'));
    Write("/C/Pkg/end.inf", big + big + "DriverVer");
    RunAsProgram({}, [] {
        // The rows that must fail cover a match cut short by the end of the file ("DriverVer2"), a
        // difference of case, and a text of 23 bytes sought in a file of 14.
        struct {
            LPCWSTR Path;
            LPCSTR Text;
            BOOL Found;
        } cases[] = {
            {u"C:\\Pkg\\across.inf", "[torv6]", TRUE},   {u"C:\\Pkg\\end.inf", "DriverVer", TRUE},
            {u"C:\\Pkg\\end.inf", "DriverVer2", FALSE},  {u"C:\\Pkg\\a.sys", "image a", TRUE},
            {u"C:\\Pkg\\a.sys", "IMAGE A", FALSE},       {u"C:\\Pkg\\a.sys", "driver image a and more", FALSE},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(DsFileContainsText(c.Path, c.Text, TRUE), c.Found) << c.Text;
            if (!c.Found) {
                // A text that isn't there gives ERROR_NOT_FOUND, while the missing file below
                // gives ERROR_FILE_NOT_FOUND, so a caller can tell the two apart.
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND) << c.Text;
            }
        }
        EXPECT_FALSE(DsFileContainsText(u"C:\\Pkg\\missing.inf", "x", FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

}  // namespace
