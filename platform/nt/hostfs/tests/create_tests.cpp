// Creates: every disposition on a file that exists and one that does not, with Windows'
// results; directory and non-directory options; case-insensitive, case-preserving names;
// the share-mode matrix; delete on close with other handles open.
#include "hostfstest.h"

#include <sys/stat.h>

#include <atomic>

class HostFsCreateTest : public HostFsTest {};

// One row: whether the file is there beforehand, and what the create must answer. A NULL Left
// means the name must not exist on the host afterwards, while "" stands for a file that is there
// and empty.
struct DISPOSITION_CASE {
    ULONG Disposition;
    BOOLEAN Exists;
    NTSTATUS Status;
    ULONG_PTR Information;
    const char* Left;  // the file's data afterwards ("" when gone or emptied)
};

TEST_F(HostFsCreateTest, DispositionsOnFilesThatExistOrNotAnswerAsWindows) {
    const DISPOSITION_CASE cases[] = {
        {FILE_SUPERSEDE, TRUE, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
        {FILE_SUPERSEDE, FALSE, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN, TRUE, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_OPEN, FALSE, STATUS_OBJECT_NAME_NOT_FOUND, 0, NULL},
        {FILE_CREATE, TRUE, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
        {FILE_CREATE, FALSE, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN_IF, TRUE, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_OPEN_IF, FALSE, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OVERWRITE, TRUE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE, FALSE, STATUS_OBJECT_NAME_NOT_FOUND, 0, NULL},
        {FILE_OVERWRITE_IF, TRUE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE_IF, FALSE, STATUS_SUCCESS, FILE_CREATED, ""},
    };
    Run([&] {
        int row = 0;
        for (const DISPOSITION_CASE& c : cases) {
            SCOPED_TRACE("disposition " + std::to_string(c.Disposition) + (c.Exists ? " existing" : " missing"));
            // Each row gets its own name, from \da for row 0 to \dl for row 11, so no row meets a
            // file that an earlier one left.
            std::u16string name = u"\\d" + std::u16string(1, (char16_t)(u'a' + row++));
            if (c.Exists) MakeFile(name, "old");
            TEST_OPEN file(volume_);
            TEST_CREATE args;
            args.Disposition = c.Disposition;
            EXPECT_EQ(file.Create(name, args), c.Status);
            // Information is checked on failures too, where it must be 0. On success it tells
            // apart results that share STATUS_SUCCESS, such as FILE_OPENED and FILE_CREATED.
            EXPECT_EQ(file.Information(), c.Information);
            // A failed create leaves no handle to read through, so the host's file system is asked
            // instead. This checks that the name exists, not what it contains: the FILE_CREATE
            // collision must leave its file, and an open of a missing name must not make one.
            if (!file.IsOpen()) {
                struct stat st;
                // begin() + 1 drops the leading backslash, since HostPath is given names relative
                // to the volume's root.
                EXPECT_EQ(stat(HostPath(std::string(name.begin() + 1, name.end())).c_str(), &st) == 0, c.Left != NULL);
                continue;
            }
            std::string data;
            // 16 bytes is more than "old" holds, so bytes left behind by an overwrite would show.
            // The status is not checked, because an emptied file has nothing to read and the data
            // is what the row compares.
            file.Read(0, 16, &data);
            EXPECT_EQ(data, c.Left);
        }
    });
}

struct KIND_CASE {
    BOOLEAN Directory;      // what exists
    ULONG Options;
    ULONG Disposition;
    NTSTATUS Status;
};

TEST_F(HostFsCreateTest, DirectoryAndNonDirectoryOptionsAreChecked) {
    // Opening a directory with no option succeeds, but overwriting it is refused as
    // STATUS_FILE_IS_A_DIRECTORY. The last two rows contradict themselves, by overwriting a
    // directory as such or by asking for both kinds, and so get STATUS_INVALID_PARAMETER instead
    // of an error about what was found.
    const KIND_CASE cases[] = {
        {TRUE, FILE_NON_DIRECTORY_FILE, FILE_OPEN, STATUS_FILE_IS_A_DIRECTORY},
        {FALSE, FILE_DIRECTORY_FILE, FILE_OPEN, STATUS_NOT_A_DIRECTORY},
        {TRUE, FILE_DIRECTORY_FILE, FILE_OPEN, STATUS_SUCCESS},
        {TRUE, 0, FILE_OPEN, STATUS_SUCCESS},
        {TRUE, 0, FILE_OVERWRITE_IF, STATUS_FILE_IS_A_DIRECTORY},
        {TRUE, FILE_DIRECTORY_FILE, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION},
        {TRUE, FILE_DIRECTORY_FILE, FILE_OVERWRITE_IF, STATUS_INVALID_PARAMETER},
        {TRUE, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, FILE_OPEN, STATUS_INVALID_PARAMETER},
    };
    Run([&] {
        MakeDirectory(u"\\dir");
        MakeFile(u"\\file");
        for (const KIND_CASE& c : cases) {
            SCOPED_TRACE("options " + std::to_string(c.Options) + " disposition " + std::to_string(c.Disposition));
            TEST_OPEN open(volume_);
            TEST_CREATE args;
            args.Options = c.Options;
            args.Disposition = c.Disposition;
            EXPECT_EQ(open.Create(c.Directory ? u"\\dir" : u"\\file", args), c.Status);
        }
        // A bad component before the last one gives STATUS_OBJECT_PATH_NOT_FOUND, whether it is
        // missing or is a plain file. STATUS_OBJECT_NAME_NOT_FOUND is for a missing last
        // component.
        TEST_OPEN missingParent(volume_);
        EXPECT_EQ(missingParent.Create(u"\\nowhere\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
        TEST_OPEN throughFile(volume_);
        EXPECT_EQ(throughFile.Create(u"\\file\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
    });
}

TEST_F(HostFsCreateTest, NamesMatchIgnoringCaseAndKeepTheirFirstSpelling) {
    Run([&] {
        MakeFile(u"\\MixedCase.Txt", "data");
        TEST_OPEN lower(volume_);
        TEST_CREATE args;
        // FILE_OPEN cannot create, so success here means that the other spelling found the
        // existing file and did not make a second one on the host.
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(lower.Create(u"\\mixedcase.txt", args), STATUS_SUCCESS);
        EXPECT_EQ(lower.QueryName(), u"\\MixedCase.Txt");
        TEST_OPEN again(volume_);
        args.Disposition = FILE_CREATE;
        EXPECT_EQ(again.Create(u"\\MIXEDCASE.TXT", args), STATUS_OBJECT_NAME_COLLISION);
        // Two spellings, one file: one share access, one index number.
        TEST_OPEN upper(volume_);
        args.Disposition = FILE_OPEN;
        // The first handle is still open and this one shares nothing, so the two must conflict. If
        // each spelling had its own share access, this open would succeed.
        args.Share = 0;
        EXPECT_EQ(upper.Create(u"\\MIXEDCASE.TXT", args), STATUS_SHARING_VIOLATION);
    });
}

// One row: the access and sharing of a first open, then of a second, and what the second must
// answer.
struct SHARE_CASE {
    ACCESS_MASK FirstAccess;
    ULONG FirstShare;
    ACCESS_MASK SecondAccess;
    ULONG SecondShare;
    NTSTATUS Status;
};

TEST_F(HostFsCreateTest, SecondOpensMeetTheShareModeMatrix) {
    const ACCESS_MASK R = FILE_READ_DATA, W = FILE_WRITE_DATA, D = DELETE, A = FILE_READ_ATTRIBUTES;
    const ULONG SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    // Each open's access must be allowed by the other's sharing. In the third row the second's W
    // is within the first's SR | SW and the first's R is within the second's SR | SW, so both may
    // stay. With {D, SD, R, SR | SD} the second shares deletion, but the first does not share
    // reading, so the second is refused.
    const SHARE_CASE cases[] = {
        {R, SR, R, SR, STATUS_SUCCESS},
        {R, SR, W, SR | SW, STATUS_SHARING_VIOLATION},
        {R, SR | SW, W, SR | SW, STATUS_SUCCESS},
        {R, SR, R, SW, STATUS_SHARING_VIOLATION},       // the second does not share the first's reading
        {W, SR | SW, R, SR, STATUS_SHARING_VIOLATION},  // nor its writing
        {W, SW, W, SW, STATUS_SUCCESS},
        {R, SR, D, SR, STATUS_SHARING_VIOLATION},
        {R, SR | SD, D, SR, STATUS_SUCCESS},
        {D, SD, R, SR | SD, STATUS_SHARING_VIOLATION},
        {R, 0, A, 0, STATUS_SUCCESS},  // attributes only: no share access taken part in
        {A, 0, R, SR, STATUS_SUCCESS},
        {R | W | D, 0, R, SR | SW | SD, STATUS_SHARING_VIOLATION},
    };
    Run([&] {
        MakeFile(u"\\shared");
        for (const SHARE_CASE& c : cases) {
            SCOPED_TRACE("first " + std::to_string(c.FirstAccess) + "/" + std::to_string(c.FirstShare) + " second " +
                         std::to_string(c.SecondAccess) + "/" + std::to_string(c.SecondShare));
            // The pair belongs to one row. The table relies on both giving up their share access
            // at its end, or a row that opens with no sharing would make the first open of the
            // next row fail.
            TEST_OPEN first(volume_), second(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            args.Access = c.FirstAccess;
            args.Share = c.FirstShare;
            // An assertion and not an expectation, as the second open's status means nothing
            // unless the first is in place.
            ASSERT_EQ(first.Create(u"\\shared", args), STATUS_SUCCESS);
            args.Access = c.SecondAccess;
            args.Share = c.SecondShare;
            EXPECT_EQ(second.Create(u"\\shared", args), c.Status);
        }
        // Once the first handle is cleaned up its share access is gone, though its object stays.
        TEST_OPEN exclusive(volume_), later(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        args.Share = 0;
        // Opened sharing nothing, and the later open shares nothing either. That one can succeed
        // only if no share access of this handle remains after its cleanup.
        ASSERT_EQ(exclusive.Create(u"\\shared", args), STATUS_SUCCESS);
        EXPECT_EQ(exclusive.Cleanup(), STATUS_SUCCESS);
        EXPECT_EQ(later.Create(u"\\shared", args), STATUS_SUCCESS);
    });
}

TEST_F(HostFsCreateTest, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
    Run([&] {
        MakeFile(u"\\doomed", "x");
        TEST_OPEN reader(volume_), deleter(volume_), late(volume_);
        TEST_CREATE args;
        args.Disposition = FILE_OPEN;
        ASSERT_EQ(reader.Create(u"\\doomed", args), STATUS_SUCCESS);
        args.Options = FILE_DELETE_ON_CLOSE;
        // The deleter can join only because the reader's default sharing admits it. Opening with
        // the option does not yet delete: the file turns delete-pending once this handle closes.
        ASSERT_EQ(deleter.Create(u"\\doomed", args), STATUS_SUCCESS);
        deleter.Close();
        // Pending now: the other handle still reads, a new open is refused, the name stays.
        EXPECT_TRUE(reader.QueryRecord<FILE_STANDARD_INFORMATION>(FileStandardInformation).DeletePending);
        std::string data;
        EXPECT_EQ(reader.Read(0, 1, &data), STATUS_SUCCESS);
        // The option is cleared so that the late open is an ordinary one, and the pending delete
        // is the reason it is refused.
        args.Options = 0;
        EXPECT_EQ(late.Create(u"\\doomed", args), STATUS_DELETE_PENDING);
        struct stat st;
        // The host's file must still be there while the reader has it open, and gone right after
        // the reader closes. The two stat calls bracket that close.
        EXPECT_EQ(stat(HostPath("doomed").c_str(), &st), 0);
        reader.Close();
        EXPECT_NE(stat(HostPath("doomed").c_str(), &st), 0);
        TEST_OPEN gone(volume_);
        // Once the file is gone the answer changes from STATUS_DELETE_PENDING to
        // STATUS_OBJECT_NAME_NOT_FOUND, so the name is free again.
        EXPECT_EQ(gone.Create(u"\\doomed", args), STATUS_OBJECT_NAME_NOT_FOUND);

        // Delete on close needs delete access; the root and read-only files cannot go.
        args.Options = FILE_DELETE_ON_CLOSE;
        args.Access = FILE_READ_DATA;
        TEST_OPEN noAccess(volume_);
        // This test makes no \x, yet the answer is not STATUS_OBJECT_NAME_NOT_FOUND: the options
        // are checked against the access before the name is looked up.
        EXPECT_EQ(noAccess.Create(u"\\x", args), STATUS_INVALID_PARAMETER);
        // From here args keeps delete access and FILE_DELETE_ON_CLOSE, so the two refusals below
        // come from the target itself, first the root and then a read-only file.
        args.Access = DELETE;
        TEST_OPEN root(volume_);
        EXPECT_EQ(root.Create(u"\\", args), STATUS_CANNOT_DELETE);
        TEST_OPEN readOnly(volume_);
        // A second set of arguments makes the read-only file, leaving args as it is for the last
        // open. The maker is closed first so that no sharing conflict can hide the expected
        // status.
        TEST_CREATE create;
        create.Disposition = FILE_CREATE;
        create.Attributes = FILE_ATTRIBUTE_READONLY;
        ASSERT_EQ(readOnly.Create(u"\\ro", create), STATUS_SUCCESS);
        readOnly.Close();
        TEST_OPEN readOnlyDelete(volume_);
        EXPECT_EQ(readOnlyDelete.Create(u"\\ro", args), STATUS_CANNOT_DELETE);
    });
}

TEST_F(HostFsCreateTest, RelativeOpensAndTheTargetDirectoryOpen) {
    Run([&] {
        TEST_OPEN dir(volume_);
        TEST_CREATE mkdir;
        mkdir.Disposition = FILE_CREATE;
        mkdir.Options = FILE_DIRECTORY_FILE;
        ASSERT_EQ(dir.Create(u"\\sub", mkdir), STATUS_SUCCESS);
        TEST_OPEN child(volume_);
        // The name has no leading backslash and is resolved from the open directory, while
        // QueryName still gives the full path from the volume's root.
        ASSERT_EQ(child.Create(u"leaf", {}, &dir), STATUS_SUCCESS);
        EXPECT_EQ(child.QueryName(), u"\\sub\\leaf");
        TEST_OPEN absolute(volume_);
        // A name that starts with a backslash is already absolute, so it is refused when combined
        // with a directory to start from.
        EXPECT_EQ(absolute.Create(u"\\leaf", {}, &dir), STATUS_OBJECT_NAME_INVALID);

        TEST_CREATE target;
        // With this flag a create opens the parent of the named file, as the I/O manager does to
        // prepare a rename. The name itself need not exist; Information reports whether it does.
        target.Flags = SL_OPEN_TARGET_DIRECTORY;
        target.Disposition = FILE_OPEN;
        TEST_OPEN existing(volume_), missing(volume_);
        ASSERT_EQ(existing.Create(u"\\sub\\leaf", target), STATUS_SUCCESS);
        EXPECT_EQ(existing.Information(), (ULONG_PTR)FILE_EXISTS);
        EXPECT_TRUE(existing.QueryRecord<FILE_STANDARD_INFORMATION>(FileStandardInformation).Directory);
        // The file object's name must be cut down to the last component. Length counts bytes, so
        // "leaf" has a Length of 8 and is divided by 2 for characters.
        EXPECT_EQ(std::u16string((const char16_t*)existing.FileObject()->FileName.Buffer,
                                 existing.FileObject()->FileName.Length / 2),
                  u"leaf");
        // FILE_OPEN on a missing name succeeds here, because what is opened is \sub, which exists.
        ASSERT_EQ(missing.Create(u"\\sub\\other", target), STATUS_SUCCESS);
        EXPECT_EQ(missing.Information(), (ULONG_PTR)FILE_DOES_NOT_EXIST);
    });
}

// The threads compete in different spellings, so the search for an existing name and the making of
// the file must act as one step. If they did not, two threads could each find nothing and leave
// two files on a case-sensitive host.
TEST_F(HostFsCreateTest, RacingCreatesOfOneNameInAnySpellingMakeOneFile) {
    const std::u16string spellings[] = {u"\\Race", u"\\RACE", u"\\race", u"\\rAcE", u"\\RaCe", u"\\raCE"};
    for (int round = 0; round < 10; round++) {
        // The counters are atomic because the bodies raise them concurrently. They are new for
        // each round, so every round must give exactly one creation and five collisions.
        std::atomic<int> created{0}, collided{0};
        std::vector<std::function<void()>> bodies;
        for (const std::u16string& spelling : spellings) {
            // The spelling is captured by value, as the body runs after this loop has moved on;
            // the counters are captured by reference so that the totals reach the checks below.
            bodies.push_back([&, spelling] {
                TEST_OPEN file(volume_);
                TEST_CREATE args;
                args.Disposition = FILE_CREATE;
                NTSTATUS status = file.Create(spelling, args);
                if (status == STATUS_SUCCESS) created++;
                else if (status == STATUS_OBJECT_NAME_COLLISION) collided++;
                else ADD_FAILURE() << "status " << std::hex << status;
            });
        }
        Race(bodies);
        EXPECT_EQ(created, 1);
        EXPECT_EQ(collided, (int)std::size(spellings) - 1);
        // Deletes the winner's file, whichever spelling it has, through the lower-case name. If it
        // stayed, the next round would count six collisions and no creation.
        Run([&] {
            TEST_OPEN doomed(volume_);
            TEST_CREATE args;
            args.Disposition = FILE_OPEN;
            args.Options = FILE_DELETE_ON_CLOSE;
            EXPECT_EQ(doomed.Create(u"\\race", args), STATUS_SUCCESS);
        });
    }
}
