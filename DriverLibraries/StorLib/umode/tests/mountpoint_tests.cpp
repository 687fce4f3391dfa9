// A storage's mount points as a program adds, lists and removes them through the client:
// each kind with the flags it is listed with, the device-change broadcasts of real drive
// letters only, the first free letter, and a listing that never writes past its buffer.
#include "client_test.h"

#include <string.h>

namespace {

struct LISTED {
    std::u16string Name;
    ULONG Flags;  // the API's
};

std::vector<LISTED> Listing(StorageId Id) {
    std::vector<LISTED> listed;
    ULONG count = 0;
    EXPECT_TRUE(StorLibGetMountPointCount(Id, NULL, &count));
    for (ULONG index = 0; index < count; index++) {
        WCHAR name[300];
        ULONG length = sizeof(name), flags = 0;
        LUID logonId;
        EXPECT_TRUE(StorLibGetMountPoint(Id, index, &flags, &logonId, name, &length)) << GetLastError();
        EXPECT_EQ(length, (std::char_traits<char16_t>::length(name) + 1) * sizeof(WCHAR));
        listed.push_back({name, flags});
    }
    return listed;
}

const LISTED* Find(const std::vector<LISTED>& Listed, const std::u16string& Name) {
    for (const LISTED& each : Listed) {
        if (each.Name == Name) return &each;
    }
    return nullptr;
}

}  // namespace

TEST_F(StorLibClientTest, EachKindOfMountPointIsAddedListedAndRemovedWithItsBroadcasts) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        // The Mount Point Manager gave the new storage its letter.
        std::vector<LISTED> before = Listing(id);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].Name, u"D:");
        EXPECT_EQ(before[0].Flags, (ULONG)STORLIB_MP_MOUNT_MANAGER);
        TakeDriveChanges();
        WCHAR free[3];
        ASSERT_TRUE(StorLibFindFreeDriveLetter(free));

        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, NULL)) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"X:")) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK | STORLIB_MP_LOCAL, NULL, u"Y:")) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_MOUNT_MANAGER, NULL, u"M:")) << GetLastError();
        // Only a real drive-letter name is broadcast.
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"Storage One")) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"q1")) << GetLastError();
        EXPECT_EQ(TakeDriveChanges(),
                  (std::vector<DRIVE_CHANGE>{{free[0], TRUE}, {u'X', TRUE}, {u'Y', TRUE}, {u'M', TRUE}}));

        std::vector<LISTED> listed = Listing(id);
        EXPECT_EQ(listed.size(), before.size() + 6);
        const LISTED* chosen = Find(listed, free);
        ASSERT_TRUE(chosen) << "the first free letter";
        EXPECT_EQ(chosen->Flags, (ULONG)STORLIB_MP_SYMLINK);
        ASSERT_TRUE(Find(listed, u"X:"));
        EXPECT_EQ(Find(listed, u"X:")->Flags, (ULONG)STORLIB_MP_SYMLINK);
        ASSERT_TRUE(Find(listed, u"Y:"));
        EXPECT_EQ(Find(listed, u"Y:")->Flags, (ULONG)(STORLIB_MP_SYMLINK | STORLIB_MP_LOCAL));
        ASSERT_TRUE(Find(listed, u"M:"));
        EXPECT_EQ(Find(listed, u"M:")->Flags, (ULONG)STORLIB_MP_MOUNT_MANAGER);
        EXPECT_TRUE(Find(listed, u"Storage One"));
        EXPECT_TRUE(Find(listed, u"q1"));
        WCHAR letter[3];
        ASSERT_TRUE(StorLibFindFreeDriveLetter(letter));
        EXPECT_NE(letter[0], free[0]) << "the letters in use are skipped";
        ULONG session = 0;
        EXPECT_TRUE(StorLibGetSessionMountPointCount(id, &session));
        EXPECT_EQ(session, (ULONG)listed.size()) << "the program's session sees its own local link";

        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_SYMLINK, NULL, free)) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"X:")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_LOCAL, NULL, u"Y:")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_MOUNT_MANAGER, NULL, u"M:")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, 0, NULL, u"Storage One")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, 0, NULL, u"q1")) << GetLastError();
        EXPECT_EQ(TakeDriveChanges(),
                  (std::vector<DRIVE_CHANGE>{{free[0], FALSE}, {u'X', FALSE}, {u'Y', FALSE}, {u'M', FALSE}}));
        EXPECT_EQ(Listing(id).size(), before.size());
    });
}
