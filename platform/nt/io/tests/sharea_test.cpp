// Share access: a second open of a file against the first, as the documented matrix has it,
// and the counts that opens added or removed leave behind.
#include <machine_test.h>
#include <ntos.h>

namespace {

// Calls the share-access routines directly on SHARE_ACCESS and FILE_OBJECT values held on the
// stack, so no handle or device takes part. A table drives one parameterised test:
// IoSetShareAccess records a first open, then IoCheckShareAccess judges a second against it. Two
// more tests follow the counts through removal and a separate update, and the flags a check leaves
// in the file object. Removal and update take no access masks, so they depend on an earlier call
// having recorded them in the same file object.
constexpr ULONG R = FILE_SHARE_READ;
constexpr ULONG W = FILE_SHARE_WRITE;
constexpr ULONG D = FILE_SHARE_DELETE;

struct SHARE_CASE {
    const char* Name;
    ACCESS_MASK FirstAccess;
    ULONG FirstShare;
    ACCESS_MASK SecondAccess;
    ULONG SecondShare;
    NTSTATUS Expected;
};

// A row can fail in either direction. In SecondRefusesTheFirstsRead the first open permits the
// write, but the second shares only W while a reader is already counted, so it is refused.
const SHARE_CASE ShareCases[] = {
    {"ReadersSharingRead", FILE_READ_DATA, R, FILE_READ_DATA, R, STATUS_SUCCESS},
    {"ReaderRefusingReaders", FILE_READ_DATA, 0, FILE_READ_DATA, R | W | D, STATUS_SHARING_VIOLATION},
    {"SecondRefusesTheFirstsRead", FILE_READ_DATA, R | W, FILE_WRITE_DATA, W, STATUS_SHARING_VIOLATION},
    {"WriterAfterReaderSharingWrite", FILE_READ_DATA, R | W, FILE_WRITE_DATA, R, STATUS_SUCCESS},
    {"WriterAfterReaderNotSharingWrite", FILE_READ_DATA, R, FILE_WRITE_DATA, R | W, STATUS_SHARING_VIOLATION},
    {"AppendCountsAsWrite", FILE_APPEND_DATA, R, FILE_APPEND_DATA, R | W, STATUS_SHARING_VIOLATION},
    {"ExecuteCountsAsRead", FILE_EXECUTE, 0, FILE_READ_DATA, R | W | D, STATUS_SHARING_VIOLATION},
    {"DeleterNotShared", DELETE, R | W, FILE_READ_DATA, R | W, STATUS_SHARING_VIOLATION},
    {"DeleterShared", DELETE, R | W | D, FILE_READ_DATA, R | W | D, STATUS_SUCCESS},
    {"DeleteNotSharedBySecond", FILE_READ_DATA | DELETE, R | W | D, DELETE, R | W, STATUS_SHARING_VIOLATION},
    {"AttributesOnlyFirstDoesNotCount", FILE_READ_ATTRIBUTES, 0, FILE_READ_DATA, 0, STATUS_SUCCESS},
    {"AttributesOnlySecondDoesNotConflict", FILE_READ_DATA | FILE_WRITE_DATA, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
     0, STATUS_SUCCESS},
    {"ReadWriteBothSharingAll", FILE_READ_DATA | FILE_WRITE_DATA, R | W, FILE_READ_DATA | FILE_WRITE_DATA, R | W,
     STATUS_SUCCESS},
};

class ShareMatrixTest : public ::testing::TestWithParam<SHARE_CASE> {};

}  // namespace

TEST_P(ShareMatrixTest, SecondOpenAgainstTheFirst) {
    const SHARE_CASE& c = GetParam();
    // Left uninitialised on purpose: IoSetShareAccess fills the structure for a first open,
    // whereas IoCheckShareAccess would read counts that nobody had set.
    SHARE_ACCESS share;
    FILE_OBJECT first = {}, second = {};
    IoSetShareAccess(c.FirstAccess, c.FirstShare, &first, &share);
    // The check below updates share in place, so the comparison needs a copy taken first.
    SHARE_ACCESS before = share;
    EXPECT_EQ(IoCheckShareAccess(c.SecondAccess, c.SecondShare, &second, &share, TRUE), c.Expected);
    // A refused open leaves the counts alone; an open with counted access adds one.
    BOOLEAN counted = (c.SecondAccess & (FILE_READ_DATA | FILE_EXECUTE | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) != 0;
    // ReadersSharingRead goes from 1 to 2. AttributesOnlySecondDoesNotConflict succeeds too but
    // holds no counted right, so it stays at 1.
    ULONG added = (c.Expected == STATUS_SUCCESS && counted) ? 1 : 0;
    EXPECT_EQ(share.OpenCount, before.OpenCount + added);
}

// The generator turns Name into part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documented, ShareMatrixTest, ::testing::ValuesIn(ShareCases),
                         [](const ::testing::TestParamInfo<SHARE_CASE>& info) { return info.param.Name; });

TEST(ShareAccess, RemovedAndUpdatedOpensMoveTheCounts) {
    SHARE_ACCESS share;
    FILE_OBJECT exclusive = {}, reader = {}, writer = {};
    IoSetShareAccess(FILE_READ_DATA | FILE_WRITE_DATA, 0, &exclusive, &share);
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, R | W, &reader, &share, TRUE), STATUS_SHARING_VIOLATION);
    // Subtracts what IoSetShareAccess recorded in exclusive. The refused reader added nothing, so
    // the counts return to zero.
    IoRemoveShareAccess(&exclusive, &share);
    EXPECT_EQ(share.OpenCount, 0u);
    EXPECT_EQ(share.Readers + share.Writers + share.SharedRead + share.SharedWrite, 0u);

    // Checked without update, then counted: the way a create checks before it commits.
    ASSERT_EQ(IoCheckShareAccess(FILE_READ_DATA, R, &reader, &share, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(share.OpenCount, 0u);
    // Works from the flags that the check without update left in reader, so it must follow that
    // check.
    IoUpdateShareAccess(&reader, &share);
    EXPECT_EQ(share.OpenCount, 1u);
    EXPECT_EQ(share.Readers, 1u);
    EXPECT_EQ(IoCheckShareAccess(FILE_WRITE_DATA, R | W, &writer, &share, TRUE), STATUS_SHARING_VIOLATION);
    IoRemoveShareAccess(&reader, &share);
    // The same request that was just refused now passes, because the reader that shared only R is
    // gone.
    EXPECT_EQ(IoCheckShareAccess(FILE_WRITE_DATA, R | W, &writer, &share, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(share.Writers, 1u);
    EXPECT_EQ(share.SharedRead, 1u);
}

TEST(ShareAccess, TheFileObjectRecordsItsAccessAndSharing) {
    SHARE_ACCESS share = {};
    FILE_OBJECT file = {};
    // A zeroed SHARE_ACCESS means no earlier opens, so nothing can conflict and only the recording
    // is tested.
    ASSERT_EQ(IoCheckShareAccess(FILE_EXECUTE | DELETE, W, &file, &share, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(file.ReadAccess);
    EXPECT_FALSE(file.WriteAccess);
    EXPECT_TRUE(file.DeleteAccess);
    EXPECT_FALSE(file.SharedRead);
    EXPECT_TRUE(file.SharedWrite);
    EXPECT_FALSE(file.SharedDelete);
}
