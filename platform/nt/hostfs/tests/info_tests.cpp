// Information: renames with and without replace, onto an open file and across directories;
// hard links; sizes, appends and truncation; attributes and times kept across a reboot of
// the machine; the volume's label, serial, sizes and attributes.
#include "hostfstest.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

// Drives the volume through create, rename, set and query requests and compares each status and
// returned record with fixed expectations. The bodies work on volume_ inside Run; state that must
// outlive the machine is written in one Run and read in a second one after RebootMachine. Contents
// looks a file up by name through an open of its own, so a rename is judged by what the name now
// leads to and not just by the handle that asked for it.
class HostFsInfoTest : public HostFsTest {
protected:
    // Returns at most the first 64 bytes, enough for the short strings stored here. The read's
    // status is ignored, and a failed open of whatever kind gives "<missing>", so an absent file
    // and a refused one look alike.
    std::string Contents(const std::u16string& Name) {
        TEST_OPEN file(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        if (!NT_SUCCESS(file.Create(Name, args))) return "<missing>";
        std::string data;
        file.Read(0, 64, &data);
        return data;
    }
};

// One row of the rename table. Status also picks the checks that follow: after a success the data
// must be found under Target, after a failure both files must be as they were.
struct RENAME_CASE {
    const char16_t* Target;
    BOOLEAN Replace;
    BOOLEAN TargetOpen;
    NTSTATUS Status;
};

TEST_F(HostFsInfoTest, RenamesWithAndWithoutReplace) {
    const RENAME_CASE cases[] = {
        {u"\\fresh", FALSE, FALSE, STATUS_SUCCESS},
        {u"\\other", FALSE, FALSE, STATUS_OBJECT_NAME_COLLISION},
        {u"\\OTHER", FALSE, FALSE, STATUS_OBJECT_NAME_COLLISION},  // names match ignoring case
        {u"\\other", TRUE, FALSE, STATUS_SUCCESS},
        {u"\\other", TRUE, TRUE, STATUS_ACCESS_DENIED},  // an open file is never replaced
        {u"\\dir", TRUE, FALSE, STATUS_ACCESS_DENIED},   // nor a directory
        {u"\\dir\\moved", FALSE, FALSE, STATUS_SUCCESS},
        {u"\\nowhere\\moved", FALSE, FALSE, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SOURCE", FALSE, FALSE, STATUS_SUCCESS},  // a new spelling of its own name
    };
    Run([&] {
        for (const RENAME_CASE& c : cases) {
            SCOPED_TRACE(std::string(c.Target, c.Target + std::char_traits<char16_t>::length(c.Target)) +
                         (c.Replace ? " replacing" : "") + (c.TargetOpen ? " open" : ""));
            // Each file's data spell its own name, so reading a name back tells which of the two
            // files now stands there. Every row needs all three objects fresh.
            MakeFile(u"\\source", "source");
            MakeFile(u"\\other", "other");
            MakeDirectory(u"\\dir");
            TEST_OPEN source(volume_), blocker(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            ASSERT_EQ(source.Create(u"\\source", args), STATUS_SUCCESS);
            // The second open exists just for the row that replaces an open file; in the other
            // rows blocker stays unopened, hence the IsOpen check before its Close.
            if (c.TargetOpen) {
                ASSERT_EQ(blocker.Create(u"\\other", args), STATUS_SUCCESS);
            }
            EXPECT_EQ(source.Rename(c.Target, c.Replace), c.Status);
            if (NT_SUCCESS(c.Status)) {
                // This opens the target a second time while source still holds it, so the new name
                // must work before the renaming handle is closed.
                EXPECT_EQ(Contents(c.Target), "source");
                // For \SOURCE only this check shows a change: Contents would find the file under
                // either spelling, as names match ignoring case.
                EXPECT_EQ(source.QueryName(), c.Target);
            } else {
                EXPECT_EQ(Contents(u"\\source"), "source");
                EXPECT_EQ(Contents(u"\\other"), "other");
            }
            // Both opens end before the clean-up, since a file with another open would outlast the
            // delete-on-close below and spoil the next row.
            source.Close();
            if (blocker.IsOpen()) blocker.Close();
            // Clear the volume for the next row.
            for (const char16_t* name : {u"\\source", u"\\other", u"\\fresh", u"\\dir\\moved", u"\\dir"}) {
                // One open per name, ended with its iteration: \dir\moved must be gone before
                // \dir, which cannot be deleted while it has an entry. Names that a row never made
                // simply fail to open, so the result is not checked.
                TEST_OPEN doomed(volume_);
                TEST_CREATE del;
                del.Disposition = FILE_OPEN;
                del.Options = FILE_DELETE_ON_CLOSE;
                doomed.Create(name, del);
            }
        }
    });
}

TEST_F(HostFsInfoTest, ADirectoryWithOpenFilesBelowItKeepsItsName) {
    Run([&] {
        MakeDirectory(u"\\busy");
        MakeFile(u"\\busy\\inner", "x");
        TEST_OPEN dir(volume_), inner(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(dir.Create(u"\\busy", args), STATUS_SUCCESS);
        ASSERT_EQ(inner.Create(u"\\busy\\inner", args), STATUS_SUCCESS);
        // Refused because of the open on \busy\inner; the same request succeeds below once that
        // open is closed.
        EXPECT_EQ(dir.Rename(u"\\renamed", FALSE), STATUS_ACCESS_DENIED);
        inner.Close();
        // A directory cannot move beneath itself. With inner closed first, the status can come
        // only from the target path and not from an open file.
        EXPECT_EQ(dir.Rename(u"\\busy\\below", FALSE), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(dir.Rename(u"\\renamed", FALSE), STATUS_SUCCESS);
        // The entry is reached by the new path although only its parent was renamed.
        EXPECT_EQ(Contents(u"\\renamed\\inner"), "x");
        // A directory with entries cannot be marked for deletion.
        EXPECT_EQ(dir.SetDelete(TRUE), STATUS_DIRECTORY_NOT_EMPTY);
    });
}

TEST_F(HostFsInfoTest, HardLinksShareOneFile) {
    Run([&] {
        MakeFile(u"\\first", "shared");
        TEST_OPEN first(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(first.Create(u"\\first", args), STATUS_SUCCESS);
        // The third argument asks for a link instead of a rename: \first keeps its name and
        // \second is added to the same file.
        EXPECT_EQ(first.Rename(u"\\second", FALSE, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(first.Rename(u"\\second", FALSE, TRUE), STATUS_OBJECT_NAME_COLLISION);
        // Two names, not three: the refused second attempt must not have raised the count.
        EXPECT_EQ(first.QueryRecord<FILE_STANDARD_INFORMATION>(FileStandardInformation).NumberOfLinks, 2u);
        TEST_OPEN second(volume_);
        ASSERT_EQ(second.Create(u"\\second", args), STATUS_SUCCESS);
        // The index number identifies the file and not the name, so opens through either link must
        // report the same one.
        EXPECT_EQ(second.QueryRecord<FILE_INTERNAL_INFORMATION>(FileInternalInformation).IndexNumber.QuadPart,
                  first.QueryRecord<FILE_INTERNAL_INFORMATION>(FileInternalInformation).IndexNumber.QuadPart);
        // Offset -1 appends. "shared" is 6 bytes, so the plus sign lands at offset 6 and the read
        // through the other name returns 7 bytes, fewer than the 16 asked for, with success.
        EXPECT_EQ(second.Write(-1, "+"), STATUS_SUCCESS);
        std::string data;
        EXPECT_EQ(first.Read(0, 16, &data), STATUS_SUCCESS);
        EXPECT_EQ(data, "shared+");
    });
}

TEST_F(HostFsInfoTest, WritesAppendsAndTruncationsSetTheSize) {
    Run([&] {
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\sized"), STATUS_SUCCESS);
        EXPECT_EQ(file.Write(0, "hello"), STATUS_SUCCESS);
        EXPECT_EQ(file.Information(), 5u);
        EXPECT_EQ(file.Write(-1, " world"), STATUS_SUCCESS);
        // The file is 11 bytes long after the append (5 + 6), so writing at 20 leaves a gap of 9
        // bytes and moves the end to 21.
        EXPECT_EQ(file.Write(20, "!"), STATUS_SUCCESS);
        auto standard = file.QueryRecord<FILE_STANDARD_INFORMATION>(FileStandardInformation);
        EXPECT_EQ(standard.EndOfFile.QuadPart, 21);
        // Allocation is counted in whole units of 4096 bytes: 21 bytes take one.
        EXPECT_EQ(standard.AllocationSize.QuadPart, 4096);
        EXPECT_EQ(file.SetEndOfFile(5), STATUS_SUCCESS);
        std::string data;
        EXPECT_EQ(file.Read(0, 64, &data), STATUS_SUCCESS);
        EXPECT_EQ(data, "hello");
        // A read that starts exactly at the end fails, whereas the one above, which starts before
        // it and asks for too much, is just cut short.
        EXPECT_EQ(file.Read(5, 1, &data), STATUS_END_OF_FILE);
        EXPECT_EQ(file.SetEndOfFile(-1), STATUS_INVALID_PARAMETER);
        FILE_POSITION_INFORMATION position = {};
        position.CurrentByteOffset.QuadPart = 3;
        EXPECT_EQ(file.Set(FilePositionInformation, &position, sizeof(position)), STATUS_SUCCESS);
        EXPECT_EQ(file.QueryRecord<FILE_POSITION_INFORMATION>(FilePositionInformation).CurrentByteOffset.QuadPart, 3);
        // The record has room for the length and the first character or two, but not for the 6
        // characters of \sized.
        FILE_NAME_INFORMATION tooSmall;
        EXPECT_EQ(file.Query(FileNameInformation, &tooSmall, sizeof(tooSmall)), STATUS_BUFFER_OVERFLOW);
        // The length is that of the whole name, 6 characters of 2 bytes, and not of the part that
        // fitted, so a caller can size its next buffer from it.
        EXPECT_EQ(tooSmall.FileNameLength, 12u);
        // Here tooSmall is merely memory to point at. A fixed-size record is not returned in part,
        // so 4 bytes give a mismatch and not an overflow.
        EXPECT_EQ(file.Query(FileStandardInformation, &tooSmall, 4), STATUS_INFO_LENGTH_MISMATCH);
    });
}

TEST_F(HostFsInfoTest, AttributesAndTimesSurviveAReboot) {
    const LONGLONG created = 125911584000000000LL;  // 2000-01-01
    // Both times count 100 ns units from 1601. They differ so that a creation time stored as the
    // write time, or the reverse, would be noticed.
    const LONGLONG written = 130000000000000000LL;
    const ULONG attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    Run([&] {
        MakeFile(u"\\kept", "data");
        MakeDirectory(u"\\folder");
        for (const char16_t* name : {u"\\kept", u"\\folder"}) {
            TEST_OPEN file(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            ASSERT_EQ(file.Create(name, args), STATUS_SUCCESS);
            // The access and change times stay zero, which in this record means leave them as they
            // are.
            FILE_BASIC_INFORMATION basic = {};
            basic.CreationTime.QuadPart = created;
            basic.LastWriteTime.QuadPart = written;
            basic.FileAttributes = attributes;
            EXPECT_EQ(file.Set(FileBasicInformation, &basic, sizeof(basic)), STATUS_SUCCESS);
        }
    });
    // The values must now come from what the volume stored, not from anything the first Run left
    // in memory.
    RebootMachine();
    Run([&] {
        for (const char16_t* name : {u"\\kept", u"\\folder"}) {
            TEST_OPEN file(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            ASSERT_EQ(file.Create(name, args), STATUS_SUCCESS);
            auto basic = file.QueryRecord<FILE_BASIC_INFORMATION>(FileBasicInformation);
            EXPECT_EQ(basic.CreationTime.QuadPart, created);
            EXPECT_EQ(basic.LastWriteTime.QuadPart, written);
            // The character after the backslash tells \folder from \kept.
            BOOLEAN directory = name[1] == u'f';
            // The directory bit was not among the attributes set, yet a folder must still report
            // it: it follows from what the file is.
            EXPECT_EQ(basic.FileAttributes, attributes | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0));
            auto open = file.QueryRecord<FILE_NETWORK_OPEN_INFORMATION>(FileNetworkOpenInformation);
            EXPECT_EQ(open.CreationTime.QuadPart, created);
            EXPECT_EQ(file.QueryRecord<FILE_ATTRIBUTE_TAG_INFORMATION>(FileAttributeTagInformation).FileAttributes,
                      basic.FileAttributes);
        }
        // A hidden file is overwritten only by a create that keeps it hidden.
        TEST_OPEN overwrite(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OVERWRITE;
        EXPECT_EQ(overwrite.Create(u"\\kept", args), STATUS_ACCESS_DENIED);
        // The file is both hidden and system, so the create names both; the archive bit may be
        // left out.
        args.Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        EXPECT_EQ(overwrite.Create(u"\\kept", args), STATUS_SUCCESS);
        // A read-only file opens for reading only.
        FILE_BASIC_INFORMATION basic = {};
        basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
        // This replaces the attributes as a whole, so hidden and system go; the zero times change
        // nothing.
        EXPECT_EQ(overwrite.Set(FileBasicInformation, &basic, sizeof(basic)), STATUS_SUCCESS);
        overwrite.Close();
        TEST_OPEN writer(volume_), reader(volume_);
        // Back to the defaults, dropping the overwrite disposition and the attributes. The default
        // access is refused on a read-only file, and plain read access is not.
        args = {};
        args.Disposition = FILE_OPEN;
        EXPECT_EQ(writer.Create(u"\\kept", args), STATUS_ACCESS_DENIED);
        args.Access = FILE_GENERIC_READ;
        EXPECT_EQ(reader.Create(u"\\kept", args), STATUS_SUCCESS);
    });
}

TEST_F(HostFsInfoTest, TheVolumeReportsItsLabelSerialSizesAndAttributes) {
    // Declared outside both Run bodies so that the second can compare it with the serial read
    // after the reboot.
    ULONG serial = 0;
    Run([&] {
        TEST_OPEN root(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(root.Create(u"\\", args), STATUS_SUCCESS);
        std::vector<UCHAR> buffer(512);
        ASSERT_EQ(root.QueryVolume(FileFsAttributeInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        auto attributes = (PFILE_FS_ATTRIBUTE_INFORMATION)buffer.data();
        const ULONG expected = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                               FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_HARD_LINKS;
        // The flags are compared as a whole, so a capability added to the volume has to be added
        // here too.
        EXPECT_EQ(attributes->FileSystemAttributes, expected);
        EXPECT_EQ(attributes->MaximumComponentNameLength, 255);
        // The length is in bytes and the name need not be terminated, hence the division by 2 and
        // the explicit count.
        EXPECT_EQ(std::u16string((const char16_t*)attributes->FileSystemName, attributes->FileSystemNameLength / 2),
                  u"NTFS");

        FILE_FS_FULL_SIZE_INFORMATION sizes = {};
        ASSERT_EQ(root.QueryVolume(FileFsFullSizeInformation, &sizes, sizeof(sizes)), STATUS_SUCCESS);
        struct statvfs fs;
        ASSERT_EQ(statvfs(HostPath("").c_str(), &fs), 0);
        // The host's size is rounded down to whole 4096-byte units before comparing. For example,
        // 1001 blocks of 1024 bytes are 1,025,024 bytes, which is 250 units or 1,024,000 bytes.
        EXPECT_EQ((ULONGLONG)sizes.TotalAllocationUnits.QuadPart * 4096, (ULONGLONG)fs.f_blocks * fs.f_frsize / 4096 * 4096);
        EXPECT_EQ(sizes.BytesPerSector * sizes.SectorsPerAllocationUnit, 4096u);

        const std::u16string label = u"SYSTEM";
        // The record is the 4-byte length followed by the characters without a terminator: 4 + 6 *
        // 2 = 16 bytes.
        std::vector<UCHAR> set(FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel) + label.size() * 2);
        auto info = (PFILE_FS_LABEL_INFORMATION)set.data();
        info->VolumeLabelLength = (ULONG)(label.size() * 2);
        memcpy(info->VolumeLabel, label.data(), info->VolumeLabelLength);
        EXPECT_EQ(root.SetVolume(FileFsLabelInformation, set.data(), (ULONG)set.size()), STATUS_SUCCESS);
        // The label becomes "*YSTEM", which must be refused and leave the stored label alone; the
        // second Run still expects SYSTEM.
        info->VolumeLabel[0] = u'*';
        EXPECT_EQ(root.SetVolume(FileFsLabelInformation, set.data(), (ULONG)set.size()), STATUS_INVALID_VOLUME_LABEL);
        ASSERT_EQ(root.QueryVolume(FileFsVolumeInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        serial = ((PFILE_FS_VOLUME_INFORMATION)buffer.data())->VolumeSerialNumber;
        EXPECT_NE(serial, 0u);
        // Too small for the label: the fixed part and as much of the label as fits.
        ASSERT_EQ(root.QueryVolume(FileFsVolumeInformation, buffer.data(), 20), STATUS_BUFFER_OVERFLOW);
        // The label starts at byte 18, so 20 bytes hold the fixed part and one character of the
        // six.
        EXPECT_EQ(root.Information(), 20u);
    });
    RebootMachine();
    Run([&] {
        TEST_OPEN root(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(root.Create(u"\\", args), STATUS_SUCCESS);
        std::vector<UCHAR> buffer(512);
        ASSERT_EQ(root.QueryVolume(FileFsVolumeInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        auto volume = (PFILE_FS_VOLUME_INFORMATION)buffer.data();
        EXPECT_EQ(volume->VolumeSerialNumber, serial);
        EXPECT_EQ(std::u16string((const char16_t*)volume->VolumeLabel, volume->VolumeLabelLength / 2), u"SYSTEM");
    });
}

TEST_F(HostFsInfoTest, AllAndStreamInformationDescribeTheFile) {
    Run([&] {
        MakeFile(u"\\whole", "12345");
        TEST_OPEN file(volume_);
        ASSERT_EQ(file.Create(u"\\whole"), STATUS_SUCCESS);
        std::vector<UCHAR> buffer(512);
        ASSERT_EQ(file.Query(FileAllInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        auto all = (PFILE_ALL_INFORMATION)buffer.data();
        EXPECT_EQ(all->StandardInformation.EndOfFile.QuadPart, 5);
        // The combined record must agree with the same class queried by itself.
        EXPECT_EQ(all->InternalInformation.IndexNumber.QuadPart,
                  file.QueryRecord<FILE_INTERNAL_INFORMATION>(FileInternalInformation).IndexNumber.QuadPart);
        EXPECT_EQ(std::u16string((const char16_t*)all->NameInformation.FileName,
                                 all->NameInformation.FileNameLength / 2),
                  u"\\whole");
        // Six bytes from the name record's start hold its 4-byte length and one character. The
        // fixed parts fit, so the answer is an overflow and not a length mismatch.
        EXPECT_EQ(file.Query(FileAllInformation, buffer.data(), FIELD_OFFSET(FILE_ALL_INFORMATION, NameInformation) + 6),
                  STATUS_BUFFER_OVERFLOW);

        ASSERT_EQ(file.Query(FileStreamInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        auto stream = (PFILE_STREAM_INFORMATION)buffer.data();
        EXPECT_EQ(std::u16string((const char16_t*)stream->StreamName, stream->StreamNameLength / 2), u"::$DATA");
        EXPECT_EQ(stream->StreamSize.QuadPart, 5);
        TEST_OPEN root(volume_);
        ASSERT_EQ(root.Create(u"\\"), STATUS_SUCCESS);
        EXPECT_EQ(root.Query(FileStreamInformation, buffer.data(), (ULONG)buffer.size()), STATUS_SUCCESS);
        EXPECT_EQ(root.Information(), 0u) << "a directory has no data stream";
    });
}
