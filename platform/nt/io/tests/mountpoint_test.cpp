// Mount points on C: followed by the I/O manager as programs open through them: the name is
// parsed again as the point's substitute name (a DOS path on C:, or a device's path) with
// the rest of the name after it, FILE_OPEN_REPARSE_POINT opens the point itself, and a loop
// or a point that names nothing usable ends the open.
#include "cfiletest.h"

#include <vector>

namespace {

std::vector<UCHAR> MountPointData(std::u16string_view Substitute) {
    SIZE_T bytes = Substitute.size() * sizeof(WCHAR);
    std::vector<UCHAR> data(FIELD_OFFSET(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer) + bytes +
                            2 * sizeof(WCHAR));
    auto buffer = (PREPARSE_DATA_BUFFER)data.data();
    buffer->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer->ReparseDataLength = (USHORT)(data.size() - REPARSE_DATA_BUFFER_HEADER_SIZE);
    buffer->MountPointReparseBuffer.SubstituteNameLength = (USHORT)bytes;
    buffer->MountPointReparseBuffer.PrintNameOffset = (USHORT)(bytes + sizeof(WCHAR));
    memcpy(buffer->MountPointReparseBuffer.PathBuffer, Substitute.data(), bytes);
    return data;
}

// An empty directory made a mount point of the substitute name.
VOID MakeMountPoint(std::u16string_view Path, std::u16string_view Substitute) {
    HANDLE directory = CFileOpenDirectory(Path);
    std::vector<UCHAR> data = MountPointData(Substitute);
    UserBuffer<UCHAR> input(data.data(), data.size());
    CFileCall call;
    EXPECT_EQ(NtFsControlFile(directory, NULL, NULL, NULL, call.IoStatus(), FSCTL_SET_REPARSE_POINT, input,
                              input.Bytes(), NULL, 0),
              STATUS_SUCCESS);
    NtClose(directory);
}

// The name of the file opened, from its volume's root.
std::u16string NameOf(HANDLE File) {
    UserBuffer<UCHAR> buffer(512);
    CFileCall call;
    EXPECT_EQ(NtQueryInformationFile(File, call.IoStatus(), buffer, 512, FileNameInformation), STATUS_SUCCESS);
    auto name = (PFILE_NAME_INFORMATION)buffer.get();
    return std::u16string((const char16_t*)name->FileName, name->FileNameLength / sizeof(WCHAR));
}

}  // namespace

using MountPointTest = CFileTest;

TEST_F(MountPointTest, AnOpenThroughAMountPointReachesWhatItNames) {
    RunAsUser([&] {
        NtClose(CFileOpenDirectory(u"target"));
        HANDLE inner;
        ASSERT_EQ(CFileOpen(u"target\\inner.txt", {}, &inner), STATUS_SUCCESS);
        NtClose(inner);
        MakeMountPoint(u"junction", u"\\??\\C:\\target");
        MakeMountPoint(u"devjunction", u"\\Device\\HarddiskVolume1\\target\\");
        MakeMountPoint(u"loop", u"\\??\\C:\\loop");
        MakeMountPoint(u"relative", u"target");
        struct CASE {
            const char* Name;
            const char16_t* Path;
            ULONG Options;
            NTSTATUS Expected;
            const char16_t* Opened;
        } cases[] = {
            {"a file below a point", u"junction\\inner.txt", FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS,
             u"\\target\\inner.txt"},
            {"the point as a directory", u"junction", FILE_DIRECTORY_FILE, STATUS_SUCCESS, u"\\target"},
            {"the point itself", u"junction", FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, STATUS_SUCCESS,
             u"\\junction"},
            {"a point naming a device's path", u"devjunction\\inner.txt", 0, STATUS_SUCCESS, u"\\target\\inner.txt"},
            {"a way out past the point", u"junction\\..\\x", 0, STATUS_OBJECT_NAME_INVALID, NULL},
            {"a point that names itself", u"loop\\x", 0, STATUS_REPARSE_POINT_NOT_RESOLVED, NULL},
            {"a point whose name is not a path", u"relative\\inner.txt", 0, STATUS_IO_REPARSE_DATA_INVALID, NULL},
        };
        for (const CASE& c : cases) {
            CFILE_OPEN open;
            open.Access = FILE_READ_ATTRIBUTES;
            open.Disposition = FILE_OPEN;
            open.Options |= c.Options;
            HANDLE file;
            EXPECT_EQ(CFileOpen(c.Path, open, &file), c.Expected) << c.Name;
            if (c.Expected != STATUS_SUCCESS) continue;
            EXPECT_EQ(NameOf(file), c.Opened) << c.Name;
            NtClose(file);
        }
    });
}
