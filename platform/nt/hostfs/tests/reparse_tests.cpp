// Mount-point reparse points: set on an empty directory, read back, deleted by their tag;
// a create that meets one answers STATUS_REPARSE with the data and the name left unparsed,
// unless it opens the reparse point itself; they survive a reboot.
#include "hostfstest.h"
#include "mount_point.h"

// Drives mount-point reparse points through a volume's whole life of use: a record is set on an
// empty directory, read back and met by later creates, then checked again after a reboot and
// deleted. A second test sends malformed or misplaced requests and expects a distinct status for
// each. Work on the volume happens inside Run bodies, and RebootMachine sits between two of them,
// so the second body sees only what was persisted.
class HostFsReparseTest : public HostFsTest {
protected:
    static std::vector<UCHAR> MountPoint(const std::u16string& Target) { return MountPointRecord(Target); }
    // The ASSERT leaves only this helper when the create fails; the calling test body carries on
    // with an open that did not succeed.
    void Open(TEST_OPEN* Open, const std::u16string& Name, ULONG Options = 0, ULONG Disposition = FILE_OPEN) {
        TEST_CREATE args;
        args.Disposition = Disposition;
        args.Options = Options;
        ASSERT_EQ(Open->Create(Name, args), STATUS_SUCCESS);
    }
};

TEST_F(HostFsReparseTest, AMountPointIsSetReadFollowedAndDeleted) {
    const std::u16string target = u"\\??\\Volume{00000000-0000-0000-0000-000000000001}\\";
    std::vector<UCHAR> data = MountPoint(target);
    Run([&] {
        TEST_OPEN mount(volume_);
        Open(&mount, u"\\mnt", FILE_DIRECTORY_FILE, FILE_CREATE);
        EXPECT_EQ(mount.FsControl(FSCTL_SET_REPARSE_POINT, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        std::vector<UCHAR> read(1024);
        ASSERT_EQ(mount.FsControl(FSCTL_GET_REPARSE_POINT, NULL, 0, read.data(), (ULONG)read.size()), STATUS_SUCCESS);
        // Information holds the byte count returned, so the 1024-byte buffer is cut to it before
        // the byte-for-byte comparison.
        read.resize(mount.Information());
        EXPECT_EQ(read, data);
        // Twelve bytes hold the 8-byte header but not the whole record, which gives an overflow
        // rather than a success.
        EXPECT_EQ(mount.FsControl(FSCTL_GET_REPARSE_POINT, NULL, 0, read.data(), 12), STATUS_BUFFER_OVERFLOW);
        auto tag = mount.QueryRecord<FILE_ATTRIBUTE_TAG_INFORMATION>(FileAttributeTagInformation);
        EXPECT_TRUE(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        mount.Close();

        // The point itself and a name below it reparse; the data says how much name is left.
        TEST_OPEN itself(volume_), below(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        EXPECT_EQ(itself.Create(u"\\mnt", args), STATUS_REPARSE);
        EXPECT_EQ(itself.Information(), (ULONG_PTR)IO_REPARSE_TAG_MOUNT_POINT);
        // The size is asserted first because the next line casts the bytes to a record and reads a
        // field from them.
        ASSERT_EQ(itself.ReparseData().size(), data.size());
        EXPECT_EQ(((PREPARSE_DATA_BUFFER)itself.ReparseData().data())->Reserved, 0);
        EXPECT_EQ(below.Create(u"\\mnt\\dir\\file.txt", args), STATUS_REPARSE);
        ASSERT_EQ(below.ReparseData().size(), data.size());
        // Reserved carries the unparsed rest of the name in bytes: "\dir\file.txt" is 4 + 9 = 13
        // characters, so 26. For the mount point itself nothing is left, hence 0 above.
        EXPECT_EQ(((PREPARSE_DATA_BUFFER)below.ReparseData().data())->Reserved, 13 * sizeof(WCHAR));
    });
    RebootMachine();
    Run([&] {
        TEST_OPEN mount(volume_);
        // Without FILE_OPEN_REPARSE_POINT this create would answer STATUS_REPARSE and there would
        // be no handle to read or delete the point through.
        Open(&mount, u"\\mnt", FILE_OPEN_REPARSE_POINT);
        std::vector<UCHAR> read(1024);
        ASSERT_EQ(mount.FsControl(FSCTL_GET_REPARSE_POINT, NULL, 0, read.data(), (ULONG)read.size()), STATUS_SUCCESS);
        read.resize(mount.Information());
        EXPECT_EQ(read, data);
        REPARSE_DATA_BUFFER header = {};
        header.ReparseTag = IO_REPARSE_TAG_SYMLINK;
        // The wrong tag goes first, while the point still exists; the successful delete after it
        // shows that the refusal left the point in place.
        EXPECT_EQ(mount.FsControl(FSCTL_DELETE_REPARSE_POINT, &header, REPARSE_DATA_BUFFER_HEADER_SIZE),
                  STATUS_IO_REPARSE_TAG_MISMATCH);
        header.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
        EXPECT_EQ(mount.FsControl(FSCTL_DELETE_REPARSE_POINT, &header, REPARSE_DATA_BUFFER_HEADER_SIZE), STATUS_SUCCESS);
        EXPECT_EQ(mount.FsControl(FSCTL_GET_REPARSE_POINT, NULL, 0, read.data(), (ULONG)read.size()),
                  STATUS_NOT_A_REPARSE_POINT);
        EXPECT_FALSE(mount.QueryRecord<FILE_BASIC_INFORMATION>(FileBasicInformation).FileAttributes &
                     FILE_ATTRIBUTE_REPARSE_POINT);
        TEST_OPEN plain(volume_);
        // The same name now opens without the reparse option, so the directory outlives its mount
        // point as an ordinary one.
        Open(&plain, u"\\mnt");
    });
}

TEST_F(HostFsReparseTest, BadReparseRequestsAreRefused) {
    std::vector<UCHAR> data = MountPoint(u"\\??\\C:\\target");
    Run([&] {
        TEST_OPEN file(volume_), full(volume_), empty(volume_);
        Open(&file, u"\\file", 0, FILE_CREATE);
        EXPECT_EQ(file.FsControl(FSCTL_SET_REPARSE_POINT, data.data(), (ULONG)data.size()), STATUS_NOT_A_DIRECTORY);
        Open(&full, u"\\full", FILE_DIRECTORY_FILE, FILE_CREATE);
        // The child is made after the directory is opened, so the emptiness check has to look at
        // the directory as it is when the control arrives.
        MakeFile(u"\\full\\inside");
        EXPECT_EQ(full.FsControl(FSCTL_SET_REPARSE_POINT, data.data(), (ULONG)data.size()), STATUS_DIRECTORY_NOT_EMPTY);
        Open(&empty, u"\\empty", FILE_DIRECTORY_FILE, FILE_CREATE);
        // The buffer is two bytes shorter than the record built for it, so the lengths no longer
        // agree.
        EXPECT_EQ(empty.FsControl(FSCTL_SET_REPARSE_POINT, data.data(), (ULONG)data.size() - 2),
                  STATUS_IO_REPARSE_DATA_INVALID);
        // Only the tag differs in this copy, which ties the refusal to the tag and not to the size
        // or the target.
        std::vector<UCHAR> foreign = data;
        ((PREPARSE_DATA_BUFFER)foreign.data())->ReparseTag = 0x00001234;
        EXPECT_EQ(empty.FsControl(FSCTL_SET_REPARSE_POINT, foreign.data(), (ULONG)foreign.size()),
                  STATUS_IO_REPARSE_TAG_INVALID);
        // Neither refused set may leave anything behind on the directory. The altered copy serves
        // merely as an output buffer here.
        EXPECT_EQ(empty.FsControl(FSCTL_GET_REPARSE_POINT, NULL, 0, foreign.data(), (ULONG)foreign.size()),
                  STATUS_NOT_A_REPARSE_POINT);
    });
}
