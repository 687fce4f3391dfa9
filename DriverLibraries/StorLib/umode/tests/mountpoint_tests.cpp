// A storage's mount points as a program adds, lists and removes them through the client:
// each kind with the flags it is listed with, the device-change broadcasts of real drive
// letters only, the first free letter, and a listing that never writes past its buffer.
#include "client_test.h"

#include <string.h>

namespace {

// One mount point as the client reported it. The logon id that comes with it is dropped, since no
// test here compares it.
struct LISTED {
    std::u16string Name;
    ULONG Flags;  // the API's
};

// Asks for the count first and then for each index below it, so a position in the result is also
// the index the client knows that mount point by; the buffer test relies on this.
std::vector<LISTED> Listing(StorageId Id) {
    std::vector<LISTED> listed;
    ULONG count = 0;
    EXPECT_TRUE(StorLibGetMountPointCount(Id, NULL, &count));
    for (ULONG index = 0; index < count; index++) {
        WCHAR name[300];
        // The length is in bytes both ways: the buffer's capacity goes in, and the size of the
        // name with its NUL comes back. "D:" gives (2 + 1) * 2 = 6.
        ULONG length = sizeof(name), flags = 0;
        LUID logonId;
        EXPECT_TRUE(StorLibGetMountPoint(Id, index, &flags, &logonId, name, &length)) << GetLastError();
        EXPECT_EQ(length, (std::char_traits<char16_t>::length(name) + 1) * sizeof(WCHAR));
        listed.push_back({name, flags});
    }
    return listed;
}

// Compares exactly, case included, and returns the first match or nullptr. The pointer leads into
// the caller's vector, so that vector must outlive it unchanged.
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
        // Takes away the broadcasts of the setup, D: among them, so that the exact comparison
        // below sees only those of the adds.
        TakeDriveChanges();
        WCHAR free[3];
        // Asked before the adds, because the link without a name is expected to take this very
        // letter.
        ASSERT_TRUE(StorLibFindFreeDriveLetter(free));

        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, NULL)) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"X:")) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK | STORLIB_MP_LOCAL, NULL, u"Y:")) << GetLastError();
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_MOUNT_MANAGER, NULL, u"M:")) << GetLastError();
        // Only a real drive-letter name is broadcast.
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"Storage One")) << GetLastError();
        // As long as a drive name but without the colon, so it must stay out of the broadcasts.
        ASSERT_TRUE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"q1")) << GetLastError();
        // The comparison is exact and in order: six adds, four broadcasts.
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
        // The link without a name now holds the first answer, so a second search must move on.
        EXPECT_NE(letter[0], free[0]) << "the letters in use are skipped";
        ULONG session = 0;
        EXPECT_TRUE(StorLibGetSessionMountPointCount(id, &session));
        EXPECT_EQ(session, (ULONG)listed.size()) << "the program's session sees its own local link";

        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_SYMLINK, NULL, free)) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_SYMLINK, NULL, u"X:")) << GetLastError();
        // The local flag is enough to remove Y:, though it was added as a symbolic link too; the
        // two names below go with no flags at all.
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_LOCAL, NULL, u"Y:")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, STORLIB_MP_MOUNT_MANAGER, NULL, u"M:")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, 0, NULL, u"Storage One")) << GetLastError();
        EXPECT_TRUE(StorLibRemoveMountPoint(id, 0, NULL, u"q1")) << GetLastError();
        EXPECT_EQ(TakeDriveChanges(),
                  (std::vector<DRIVE_CHANGE>{{free[0], FALSE}, {u'X', FALSE}, {u'Y', FALSE}, {u'M', FALSE}}));
        EXPECT_EQ(Listing(id).size(), before.size());
    });
}

TEST_F(StorLibClientTest, AMountPointsNameNeverGoesPastTheCallersBuffer) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        ASSERT_TRUE(StorLibAddLinkMountPoint(id, u"Storage One", FALSE, FALSE, NULL));
        std::vector<LISTED> listed = Listing(id);
        // The storage also has the letter the Mount Point Manager gave it, and the test does not
        // assume which of the two is listed first.
        ULONG index = listed[0].Name == u"Storage One" ? 0 : 1;
        const ULONG needed = sizeof(u"Storage One");  // 24: the name and its NUL
        struct {
            ULONG Capacity;
            // The edges around 24 bytes: 22 holds the text but not its NUL, 23 ends inside the
            // last character, 24 fits exactly and 200 leaves room to spare.
            BOOL Done;
        } cases[] = {{0, FALSE}, {1, FALSE}, {2, FALSE}, {needed - 2, FALSE}, {needed - 1, FALSE},
                     {needed, TRUE}, {200, TRUE}};
        for (const auto& each : cases) {
            GUARDED_BUFFER buffer(each.Capacity);
            // Starts as a value other than 0, so the check for a global link passes only if the
            // call wrote the flags.
            ULONG length = each.Capacity, flags = 0xDEAD;
            LUID logonId = {};
            BOOL done = StorLibGetSymLinkInformation(id, index, NULL, &flags, &logonId, &length, (LPWSTR)buffer.Data());
            EXPECT_EQ(done, each.Done) << each.Capacity;
            // The needed size comes back whether or not the name fitted: a capacity of 22 fails
            // and 200 succeeds, both with 24. A caller can size its second call from a failed
            // first one.
            EXPECT_EQ(length, needed) << each.Capacity;
            EXPECT_TRUE(buffer.GuardsIntact()) << each.Capacity;
            if (!done) {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA) << each.Capacity;
                continue;
            }
            EXPECT_EQ(std::u16string((LPCWSTR)buffer.Data()), u"Storage One");
            EXPECT_EQ(flags, 0u) << "a global link";
        }
        // Past the last mount point the length is cleared.
        ULONG length = 100;
        WCHAR name[50];
        // The storage has two mount points, so index 5 lies past the end.
        EXPECT_FALSE(StorLibGetSymLinkInformation(id, 5, NULL, NULL, NULL, &length, name));
        EXPECT_EQ(length, 0u);
    });
}

TEST_F(StorLibClientTest, WithEveryLetterInUseALinkWithoutANameFindsNone) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        // A: to C: are not filled here, so the test passes only if the search finds nothing to
        // offer among them either.
        for (WCHAR letter = u'D'; letter <= u'Z'; letter++) {
            WCHAR drive[3] = {letter, u':', 0};
            // Bit 0 stands for A:, so D: is tested with 1 << 3 = 8. A letter already in use is
            // left as it is, because defining it again would put a new target over the old one.
            if (!(GetLogicalDrives() & (1u << (letter - u'A')))) {
                // The link is there only to occupy the letter; the test opens nothing through it.
                ASSERT_TRUE(DefineDosDeviceW(0, drive, u"\\Device\\Null")) << GetLastError();
            }
        }
        ULONG before = 0, after = 0;
        ASSERT_TRUE(StorLibGetMountPointCount(id, NULL, &before));
        // Drops the broadcasts so far, so the check for none at the end speaks of the two failed
        // adds alone.
        TakeDriveChanges();
        EXPECT_FALSE(StorLibAddMountPoint(id, STORLIB_MP_SYMLINK, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_FALSE(StorLibAddMountPoint(id, STORLIB_MP_MOUNT_MANAGER, NULL, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
        ASSERT_TRUE(StorLibGetMountPointCount(id, NULL, &after));
        // A failed add must leave nothing half made: no mount point in the count and no broadcast
        // of a letter that never came.
        EXPECT_EQ(after, before);
        EXPECT_TRUE(TakeDriveChanges().empty());
    });
}
