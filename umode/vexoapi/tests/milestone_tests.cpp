// The first path from end to end, with the file system registered: a serving program builds
// a VexoFileSystem, creates a storage, mounts it with its pool of workers and adds a drive
// letter; another program opens the volume's root and a file on it, which the file system
// mounts through the I/O manager and whose opens reach the serving program's OnOpenFile; the
// first program unmounts and deletes it, all through the API. Nothing is left on the bus, and
// the verifier checks the pool at teardown.
#include "apitest.h"

#include <algorithm>

namespace {

class MilestoneTest : public ApiTest {
protected:
    // The file system stays registered: it mounts the volume.
    void SetUp() override { MachineTest::SetUp(); }
};

BOOLEAN Recorded(const std::string& Prefix) {
    std::vector<std::string> events = TestEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& Event) { return Event.rfind(Prefix, 0) == 0; });
}

TEST_F(MilestoneTest, AnotherProgramOpensTheVolumeAndAFileAndTheOwnerUnmountsAndDeletesIt) {
    PEPROCESS server = StartServer();
    CountingFileSystem fileSystem;
    fileSystem.SetOnGetFileInfo(OneFileInfo);
    {
        SCOPED_TRACE("the storage is created, mounted and given a drive letter");
        RunIn(server, [&] {
            fileSystem.CreateStorage();
            EXPECT_EQ(ErrorOf([&] { fileSystem.MountMedia(10000); }), (DWORD)NO_ERROR);
            EXPECT_TRUE(fileSystem.IsMediaMounted());
            EXPECT_TRUE(fileSystem.AddMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
        });
        EXPECT_EQ(Counted.Mounts, 1);
    }
    {
        SCOPED_TRACE("another program opens the volume's root and a file");
        RunAsAdministrator(
            [] {
                EXPECT_EQ(OpenAndClose(u"M:\\", FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS), (DWORD)NO_ERROR);
                EXPECT_EQ(OpenAndClose(u"M:\\notes.txt", GENERIC_READ, 0), (DWORD)NO_ERROR);
            },
            FALSE);
        EXPECT_TRUE(Eventually([] { return Recorded("OpenFile \\notes.txt"); }));
    }
    {
        SCOPED_TRACE("the owner unmounts and deletes the storage");
        RunIn(server, [&] {
            EXPECT_TRUE(fileSystem.RemoveMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
            EXPECT_EQ(ErrorOf([&] { EXPECT_TRUE(fileSystem.UnmountMedia(FALSE)); }), (DWORD)NO_ERROR);
            EXPECT_FALSE(fileSystem.IsMediaMounted());
            fileSystem.DeleteStorage(TRUE);
            EXPECT_FALSE(fileSystem.IsStorageActive());
        });
        EXPECT_EQ(Counted.Unmounts, 1) << "the unmount returns once the pool has left";
        RunAsAdministrator([] { EXPECT_EQ(StorageCount(), 0u); });
    }
}

}  // namespace
