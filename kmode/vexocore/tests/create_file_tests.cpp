// Opens and creations of files and directories below a mounted volume's root, as programs
// make them through the I/O manager, against a serving thread that answers from a small tree
// of names: every disposition against a file, a directory and a missing name (the status, the
// information and what the serving process was asked), sharing between two handles, the
// negative name cache, opens by file id, true names, hard links, the walk's refusals and
// every allocation failing in turn.
#include <createp.h>

#include "create_test.h"

#include <chrono>
#include <thread>

namespace {

constexpr ULONG NoRequest = ~0u;

class FileOpenTest : public CreateTest {
protected:
    void SetUp() override {
        CreateTest::SetUp();
        Serve(u"\\dir", {.Attributes = FILE_ATTRIBUTE_DIRECTORY, .FileId = 0x10});
    }

    // The disposition of the last kind-1 request since Before requests, or NoRequest.
    ULONG AskedDisposition(size_t Before) {
        std::vector<CREATE_SEEN> seen = Creates();
        return seen.size() > Before ? seen.back().Disposition : NoRequest;
    }
};

struct ROOT_CASE {
    const char* Name;
    ACCESS_MASK Access;
    ULONG Disposition;
    ULONG Options;
    NTSTATUS Status;
};

// The root opens only as the directory it is and is never deleted; an open of it is told to
// the serving process by its one-backslash name.
TEST_F(FileOpenTest, TheRootOpensOnlyAsADirectory) {
    const ROOT_CASE cases[] = {
        {"AsFile", FILE_READ_DATA, FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {"DeleteOnClose", DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE, STATUS_CANNOT_DELETE},
        {"Create", FILE_READ_DATA, FILE_CREATE, 0, STATUS_ACCESS_DENIED},
        {"Open", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_SUCCESS},
    };
    for (const ROOT_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        size_t before = Creates().size();
        OPEN_ANSWER answer = Open(user_, each.Access, FILE_SHARE_READ, each.Disposition, each.Options, u"\\");
        EXPECT_EQ(answer.Status, each.Status);
        if (!NT_SUCCESS(each.Status)) {
            EXPECT_EQ(Creates().size(), before);
            continue;
        }
        EXPECT_EQ(answer.Information, (ULONG_PTR)FILE_OPENED);
        CREATE_SEEN seen = Creates().back();
        EXPECT_EQ(seen.Path, u"\\");
        EXPECT_TRUE(seen.Options & FILE_DIRECTORY_FILE);
        EXPECT_EQ(vcb_->RootDcb->HandleCount, 1u);
        DropAll();
        EXPECT_EQ(vcb_->RootDcb->HandleCount, 0u);
    }
}

struct DISPOSITION_CASE {
    ULONG Disposition;
    const char16_t* Target;  // "file", "dir" or "missing"
    ULONG Options;
    NTSTATUS Status;
    ULONG_PTR Information;
    ULONG Asked;  // the disposition the serving process got, or NoRequest
};

// Every disposition against a file, a directory and a missing name, with and without the
// directory option.
TEST_F(FileOpenTest, EveryDispositionAgainstAFileADirectoryAndAMissingName) {
    const ULONG D = FILE_DIRECTORY_FILE;
    const DISPOSITION_CASE cases[] = {
        {FILE_SUPERSEDE, u"file", 0, STATUS_SUCCESS, FILE_SUPERSEDED, FILE_SUPERSEDE},
        {FILE_OPEN, u"file", 0, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN},
        {FILE_CREATE, u"file", 0, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN_IF, u"file", 0, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN_IF},
        {FILE_OVERWRITE, u"file", 0, STATUS_SUCCESS, FILE_OVERWRITTEN, FILE_OVERWRITE},
        {FILE_OVERWRITE_IF, u"file", 0, STATUS_SUCCESS, FILE_OVERWRITTEN, FILE_OVERWRITE_IF},
        {FILE_OPEN, u"file", D, STATUS_NOT_A_DIRECTORY, 0, NoRequest},
        {FILE_CREATE, u"file", D, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN_IF, u"file", D, STATUS_NOT_A_DIRECTORY, 0, NoRequest},
        {FILE_SUPERSEDE, u"dir", 0, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN, u"dir", 0, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN},
        {FILE_CREATE, u"dir", 0, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN_IF, u"dir", 0, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN_IF},
        {FILE_OVERWRITE, u"dir", 0, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OVERWRITE_IF, u"dir", 0, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN, u"dir", D, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN},
        {FILE_CREATE, u"dir", D, STATUS_OBJECT_NAME_COLLISION, 0, NoRequest},
        {FILE_OPEN_IF, u"dir", D, STATUS_SUCCESS, FILE_OPENED, FILE_OPEN_IF},
        {FILE_SUPERSEDE, u"missing", 0, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
        {FILE_OPEN, u"missing", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, NoRequest},
        {FILE_CREATE, u"missing", 0, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
        {FILE_OPEN_IF, u"missing", 0, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
        {FILE_OVERWRITE, u"missing", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, NoRequest},
        {FILE_OVERWRITE_IF, u"missing", 0, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
        {FILE_OPEN, u"missing", D, STATUS_OBJECT_NAME_NOT_FOUND, 0, NoRequest},
        {FILE_CREATE, u"missing", D, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
        {FILE_OPEN_IF, u"missing", D, STATUS_SUCCESS, FILE_CREATED, FILE_CREATE},
    };
    ULONG row = 0;
    for (const DISPOSITION_CASE& each : cases) {
        std::u16string name = u"\\" + std::u16string(each.Target) + (char16_t)(u'A' + row++);
        SCOPED_TRACE(testing::Message() << row << " disposition " << each.Disposition << " options " << each.Options);
        if (std::u16string(each.Target) == u"file") Serve(name, {});
        if (std::u16string(each.Target) == u"dir") Serve(name, {.Attributes = FILE_ATTRIBUTE_DIRECTORY});
        size_t before = Creates().size();
        OPEN_ANSWER answer = Open(user_, FILE_READ_DATA, FILE_SHARE_READ, each.Disposition, each.Options, name);
        EXPECT_EQ(answer.Status, each.Status);
        EXPECT_EQ(answer.Information, each.Information);
        EXPECT_EQ(AskedDisposition(before), each.Asked);
        if (each.Asked == FILE_CREATE) {
            EXPECT_TRUE(IsServed(name));
            EXPECT_EQ((Creates().back().Options & FILE_DIRECTORY_FILE) != 0, (each.Options & D) != 0);
        }
        EXPECT_EQ(LinkOf(name) != nullptr, NT_SUCCESS(each.Status)) << "only what opens gets its record";
        DropAll();
    }
}

// A directory is made only by FILE_CREATE or FILE_OPEN_IF: the dispositions that would
// replace a file are refused for it, and a temporary directory too.
TEST_F(FileOpenTest, ADirectoryIsNotMadeBySupersedeOrOverwrite) {
    const ULONG dispositions[] = {FILE_SUPERSEDE, FILE_OVERWRITE_IF};
    for (ULONG disposition : dispositions) {
        SCOPED_TRACE(disposition);
        size_t before = Creates().size();
        EXPECT_EQ(Open(nullptr, FILE_READ_DATA, 0, disposition, FILE_DIRECTORY_FILE, u"\\newdir").Status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Creates().size(), before);
        EXPECT_EQ(LinkOf(u"\\newdir"), nullptr);
    }
    EXPECT_EQ(Open(nullptr, FILE_READ_DATA, 0, FILE_CREATE, FILE_DIRECTORY_FILE, u"\\tempdir",
                   FILE_ATTRIBUTE_TEMPORARY)
                  .Status,
              STATUS_INVALID_PARAMETER);
}

struct SHARE_CASE {
    const char* Name;
    ACCESS_MASK FirstAccess;
    ULONG FirstShare;
    ACCESS_MASK SecondAccess;
    ULONG SecondShare;
    NTSTATUS Second;
};

// A second handle of a file meets the first's access and sharing; an open for attributes
// alone meets neither; once the first goes, the second always opens.
TEST_F(FileOpenTest, TheSecondHandleMeetsTheFirstsSharing) {
    const ULONG R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    const SHARE_CASE cases[] = {
        {"ReadersSharingRead", FILE_READ_DATA, R, FILE_READ_DATA, R, STATUS_SUCCESS},
        {"WriterAfterAReaderNotSharingWrite", FILE_READ_DATA, R, FILE_WRITE_DATA, R | W, STATUS_SHARING_VIOLATION},
        {"ReaderNotSharingWriteAfterAWriter", FILE_WRITE_DATA, R | W, FILE_READ_DATA, R, STATUS_SHARING_VIOLATION},
        {"DeleteAfterAHandleNotSharingIt", FILE_READ_DATA, R | W, DELETE, R | W | D, STATUS_SHARING_VIOLATION},
        {"AttributesBesideAnExclusiveHandle", FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {"ExclusiveBesideAnAttributesHandle", FILE_READ_ATTRIBUTES, 0, FILE_READ_DATA, 0, STATUS_SUCCESS},
        {"ExclusiveBesideAReader", FILE_READ_DATA, R | W | D, FILE_READ_DATA, 0, STATUS_SHARING_VIOLATION},
    };
    Serve(u"\\shared", {});
    for (const SHARE_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        ASSERT_EQ(Open(user_, each.FirstAccess, each.FirstShare, FILE_OPEN, 0, u"\\shared").Status, STATUS_SUCCESS);
        size_t before = Creates().size();
        EXPECT_EQ(Open(user_, each.SecondAccess, each.SecondShare, FILE_OPEN, 0, u"\\shared").Status, each.Second);
        if (!NT_SUCCESS(each.Second)) {
            EXPECT_EQ(Creates().size(), before) << "refused before the serving process";
        }
        DropAll();
        EXPECT_EQ(Open(user_, each.SecondAccess, each.SecondShare, FILE_OPEN, 0, u"\\shared").Status, STATUS_SUCCESS)
            << "alone it opens";
        DropAll();
    }
}

// A record opened again is counted out of the volume's unopened records while a handle has it
// open and back in once closed, whichever disposition opens it: a count that grew at every
// reopen would soon have each close trim the volume's unopened records, their cached blocks
// with them, though it holds a few.
TEST_F(FileOpenTest, AReopenedRecordLeavesTheUnopenedRecordsWhileOpen) {
    for (ULONG disposition : {FILE_OPEN, FILE_OPEN_IF, FILE_OVERWRITE, FILE_OVERWRITE_IF, FILE_SUPERSEDE}) {
        SCOPED_TRACE(testing::Message() << "disposition " << disposition);
        std::u16string name = u"\\again" + std::u16string(1, (char16_t)(u'0' + disposition));
        Serve(name, {});
        ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, name).Status, STATUS_SUCCESS);
        DropAll();
        ULONG unopened = vcb_->UnopenedFcbCount;
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, disposition, 0, name).Status, STATUS_SUCCESS);
            EXPECT_EQ(vcb_->UnopenedFcbCount, unopened - 1);
            DropAll();
            EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(vcb_->UnopenedFcbCount == unopened); }))
                << vcb_->UnopenedFcbCount << " unopened, " << unopened << " before";
        }
    }
}

// A name the serving process reported missing is answered from the directory's negative
// cache for an open, not for a creation; a missing directory in a path is remembered too.
TEST_F(FileOpenTest, MissingNamesAreRememberedForOpensOnly) {
    ULONG asked = Requests(UMCB_REQ_GET_FILE_INFO);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_OPEN, 0, u"\\gone").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_INFO), asked + 1);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_OPEN, 0, u"\\GONE").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_INFO), asked + 1) << "the second open asked nothing";
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_CREATE, 0, u"\\gone").Status, STATUS_SUCCESS);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_INFO), asked + 2) << "a creation still asks";
    DropAll();
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_OPEN, 0, u"\\gone").Status, STATUS_SUCCESS) << "no longer missing";

    asked = Requests(UMCB_REQ_GET_FILE_INFO);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_OPEN, 0, u"\\nodir\\file").Status, STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0, FILE_OPEN, 0, u"\\nodir").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_INFO), asked + 1);
}

struct NAME_CASE {
    const char* Name;
    const char16_t* Suffix;
    NTSTATUS Status;
};

// Names the walk refuses before it asks, and those it opens after cleaning them up.
TEST_F(FileOpenTest, TheWalkRefusesNamesThatAreNoNamesOfTheVolume) {
    Serve(u"\\dir\\file", {});
    const NAME_CASE cases[] = {
        {"Dot", u"\\dir\\.", STATUS_OBJECT_NAME_INVALID},
        {"DotDot", u"\\dir\\..", STATUS_OBJECT_NAME_INVALID},
        {"DoubleBackslashInside", u"\\dir\\\\file", STATUS_OBJECT_NAME_INVALID},
        {"FileWithTrailingBackslash", u"\\dir\\file\\", STATUS_OBJECT_NAME_INVALID},
        {"DirectoryWithTrailingBackslash", u"\\dir\\", STATUS_SUCCESS},
        {"TwoLeadingBackslashes", u"\\\\dir\\file", STATUS_SUCCESS},
        {"DefaultStream", u"\\dir\\file::$DATA", STATUS_SUCCESS},
        {"StreamWithoutStreams", u"\\dir\\file:s", STATUS_OBJECT_NAME_NOT_FOUND},
        {"BelowAFileAsTheServingProcessAnswers", u"\\dir\\file\\below", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const NAME_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        EXPECT_EQ(Open(user_, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN, 0, each.Suffix).Status, each.Status);
        DropAll();
    }
}

struct TRUE_NAME_CASE {
    const char* Name;
    const char16_t* Path;
    const char16_t* TrueName;
    NTSTATUS Status;
};

// The serving process's spelling of a name becomes the record's; one that is no single name
// of a file fails the open.
TEST_F(FileOpenTest, ATrueNameMustBeOneComponent) {
    const TRUE_NAME_CASE cases[] = {
        {"OtherCase", u"\\spelled", u"SPELLED", STATUS_SUCCESS},
        {"Backslash", u"\\slash", u"a\\b", STATUS_UNSUCCESSFUL},
        {"Wildcard", u"\\wild", u"w*", STATUS_UNSUCCESSFUL},
        {"Colon", u"\\colon", u"a:b", STATUS_UNSUCCESSFUL},
        {"StreamForAFile", u"\\stream", u":s", STATUS_UNSUCCESSFUL},
    };
    for (const TRUE_NAME_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        Serve(each.Path, {.TrueName = each.TrueName});
        EXPECT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, each.Path).Status, each.Status);
        PLINK_OBJECT link = LinkOf(each.Path);
        if (NT_SUCCESS(each.Status)) {
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(std::u16string(link->LastComponent.Buffer, link->LastComponent.Length / sizeof(WCHAR)),
                      each.TrueName);
        } else {
            EXPECT_EQ(link, nullptr);
        }
        DropAll();
    }
}

// Opens check no access list: the serving process decides. But system security needs the
// privilege on every open, also of a file that exists.
TEST_F(FileOpenTest, SystemSecurityNeedsItsPrivilegeOnEveryOpen) {
    Serve(u"\\audited", {});
    EXPECT_EQ(Open(user_, ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ, FILE_OPEN, 0, u"\\audited").Status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(LinkOf(u"\\audited"), nullptr);
    PEPROCESS administrator = CreateProcess({.ImageName = u"admin.exe", .Administrator = TRUE});
    EXPECT_EQ(Open(administrator, ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ, FILE_OPEN, 0, u"\\audited").Status,
              STATUS_SUCCESS);
}

// The handle belongs to the program that opened it, whoever runs the create.
TEST_F(FileOpenTest, TheHandleRecordsItsOpenersThreadAndProcess) {
    Serve(u"\\mine", {});
    OPEN_ANSWER answer = Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, u"\\mine");
    ASSERT_EQ(answer.Status, STATUS_SUCCESS);
    PCCB ccb = CcbOf(user_, answer.Handle);
    EXPECT_EQ(ccb->Process, user_);
    EXPECT_EQ(PsGetThreadProcess(ccb->Thread), user_);
}

// A record that turned bad leaves the name tree and the walk finds the name anew; a bad
// record a relative open starts from fails it.
TEST_F(FileOpenTest, ABadRecordIsWalkedAroundOnceAndABadStartFails) {
    Serve(u"\\dir\\file", {});
    ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, u"\\dir\\file").Status, STATUS_SUCCESS);
    DropAll();
    PLINK_OBJECT old = LinkOf(u"\\dir\\file");
    ASSERT_NE(old, nullptr);
    PFCB oldFcb = old->Fcb;
    RunAsSystemThread([&] { FsMarkFcbCondition(NULL, oldFcb, FcbBad, FALSE); });
    ULONG asked = Requests(UMCB_REQ_GET_FILE_INFO);
    ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, u"\\dir\\file").Status, STATUS_SUCCESS);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_INFO), asked + 1) << "the name was asked for again";
    PLINK_OBJECT now = LinkOf(u"\\dir\\file");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->Fcb, oldFcb);

    OPEN_ANSWER directory = Open(user_, FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_OPEN, FILE_DIRECTORY_FILE, u"\\dir");
    ASSERT_EQ(directory.Status, STATUS_SUCCESS);
    PFCB dirFcb = CcbOf(user_, directory.Handle)->Link->Fcb;
    RunAsSystemThread([&] { FsMarkFcbCondition(NULL, dirFcb, FcbBad, FALSE); });
    NTSTATUS relative = STATUS_PENDING;
    PlatRunInProcess(user_, [&] {
        UserBuffer<WCHAR> name = UserString(u"file");
        UNICODE_STRING counted;
        RtlInitUnicodeString(&counted, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &counted, 0, directory.Handle, NULL);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        UserBuffer<HANDLE> handle;
        relative = NtCreateFile(handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, iosb, NULL, 0, FILE_SHARE_READ,
                                FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    });
    EXPECT_EQ(relative, STATUS_FILE_INVALID);
}

// Each allocation of a creation failing in turn fails it and leaves no record of the name,
// until the creation makes no more allocations.
TEST_F(FileOpenTest, EveryAllocationOfACreationFailingLeavesNoRecord) {
    const char* routines[] = {"ExAllocatePoolWithTag", "ExAllocateFromNPagedLookasideList",
                              "ExAllocateFromPagedLookasideList", "IoAllocateIrp"};
    ULONG row = 0;
    for (const char* routine : routines) {
        std::u16string name;
        VOLUME_STATE before = {};
        FailEachCall(
            routine,
            [&] {
                name = u"\\made" + std::u16string(1, (char16_t)(u'A' + row / 26)) +
                       std::u16string(1, (char16_t)(u'a' + row % 26));
                row++;
                before = StateOf(vcb_);
                return Open(nullptr, FILE_READ_DATA, 0, FILE_CREATE, 0, name).Status;
            },
            [&](ULONG Nth) {
                EXPECT_TRUE(StateOf(vcb_) == before) << routine << " " << Nth;
                EXPECT_EQ(LinkOf(name), nullptr) << routine << " " << Nth;
            });
    }
}

// A name relative to a directory opens below it but may not begin with a backslash; one
// relative to an open of the volume is no path.
TEST_F(FileOpenTest, RelativeNamesOpenBelowTheirDirectoryOnly) {
    Serve(u"\\dir\\file", {});
    OPEN_ANSWER volume = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    OPEN_ANSWER dir = Open(user_, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, u"\\dir");
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    ASSERT_EQ(dir.Status, STATUS_SUCCESS);
    EXPECT_EQ(OpenRelative(user_, dir.Handle, u"file"), STATUS_SUCCESS);
    PLINK_OBJECT file = LinkOf(u"\\dir\\file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Fcb->HandleCount, 1u);
    EXPECT_EQ(OpenRelative(user_, dir.Handle, u"\\file"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenRelative(user_, volume.Handle, u"dir"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(file->Fcb->HandleCount, 1u);
}

// Programs creating one name at once: the creates of a volume take turns, so exactly one
// makes it and the others meet it; every handle closed, every count is back.
TEST_F(FileOpenTest, OfCreatesRacingForOneNameExactlyOneMakesIt) {
    constexpr int Programs = 6;
    for (int round = 0; round < 3; round++) {
        std::u16string name = u"\\race" + std::u16string(1, (char16_t)(u'0' + round));
        OPEN_ANSWER answers[Programs];
        std::vector<std::unique_ptr<PROGRAM_CALL>> calls;
        for (OPEN_ANSWER& answer : answers) {
            std::u16string path = link_ + name;
            calls.push_back(std::make_unique<PROGRAM_CALL>(user_, [&answer, path] {
                answer = ProgramCreate(path, FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       FILE_CREATE, 0);
                return answer.Status;
            }));
        }
        for (auto& call : calls) EXPECT_NE(call->Wait(), STATUS_TIMEOUT);
        calls.clear();
        int made = 0;
        for (OPEN_ANSWER& answer : answers) {
            if (NT_SUCCESS(answer.Status)) {
                made++;
                EXPECT_EQ(answer.Information, (ULONG_PTR)FILE_CREATED);
                opens_.push_back({user_, answer.Handle});
            } else {
                EXPECT_EQ(answer.Status, STATUS_OBJECT_NAME_COLLISION);
            }
        }
        EXPECT_EQ(made, 1) << round;
        DropAll();
        PLINK_OBJECT link = LinkOf(name);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->HandleCount, 0u);
        EXPECT_EQ(link->Fcb->OpenCount, 0u);
    }
    EXPECT_EQ(vcb_->OpenFileCount, 0u);
}

class IdOpenTest : public FileOpenTest {
protected:
    ULONG MountFlags() const override { return 0x20; }  // names by file id
};

// An open by id of the root's id needs no question; another id is turned into its name by
// the serving process; an id it does not know is not found.
TEST_F(IdOpenTest, AnIdOpensTheFileItNames) {
    Serve(u"\\dir\\byid", {.FileId = 0x4242});
    OPEN_ANSWER volume = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    auto byId = [&](ULONGLONG Id, ULONG Disposition) { return OpenById(user_, volume.Handle, Id, Disposition); };
    ULONG asked = Requests(UMCB_REQ_GET_FILE_NAME_BY_ID);
    EXPECT_EQ(byId(FS_ROOT_FILE_ID, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_NAME_BY_ID), asked) << "the root's id needs no question";
    EXPECT_EQ(byId(0x4242, FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(Requests(UMCB_REQ_GET_FILE_NAME_BY_ID), asked + 1);
    EXPECT_NE(LinkOf(u"\\dir\\byid"), nullptr);
    EXPECT_EQ(byId(0x4242, FILE_CREATE), STATUS_ACCESS_DENIED);
    EXPECT_NE(byId(0x9999, FILE_OPEN), STATUS_SUCCESS);
}

// Without names by id on the volume, an open by id is not served.
TEST_F(FileOpenTest, AnIdOpenNeedsTheVolumesNamesById) {
    OPEN_ANSWER volume = Open(user_, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    NTSTATUS status = OpenById(user_, volume.Handle, FS_ROOT_FILE_ID, FILE_OPEN);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

class HardLinkTest : public FileOpenTest {
protected:
    ULONG MountFlags() const override { return 0x20 | 0x1000; }  // file ids and hard links
};

// Two names with one id join one file record; a directory with that id gets its own.
TEST_F(HardLinkTest, OnlyAFileJoinsAFileRecordOfItsId) {
    Serve(u"\\one", {.FileId = 0x77});
    Serve(u"\\two", {.FileId = 0x77});
    Serve(u"\\dir\\three", {.Attributes = FILE_ATTRIBUTE_DIRECTORY, .FileId = 0x77});
    ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, u"\\one").Status, STATUS_SUCCESS);
    ASSERT_EQ(Open(user_, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0, u"\\two").Status, STATUS_SUCCESS);
    ASSERT_EQ(Open(user_, FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_OPEN, FILE_DIRECTORY_FILE, u"\\dir\\three").Status,
              STATUS_SUCCESS);
    PLINK_OBJECT one = LinkOf(u"\\one");
    PLINK_OBJECT two = LinkOf(u"\\two");
    PLINK_OBJECT three = LinkOf(u"\\dir\\three");
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->Fcb, two->Fcb);
    EXPECT_EQ(one->Fcb->HandleCount, 2u);
    EXPECT_NE(three->Fcb, one->Fcb);
    EXPECT_EQ(NodeType(three->Fcb), VEXO_NTC_DCB);
}

// A creation answered after its time-out: the program's open fails with STATUS_RETRY and
// finds no name left behind, the late answer's open is cleaned up and closed for it, and the
// record goes with the given-up request's reference.
class SlowCreateTest : public FileOpenTest {
protected:
    ULONG RequestTimeoutMs() const override { return 2000; }  // of the machine: 20 ms of the host
};

TEST_F(SlowCreateTest, ACreationAnsweredAfterItsTimeOutLeavesNoRecord) {
    for (ULONG directory : {0u, (ULONG)FILE_DIRECTORY_FILE}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        std::u16string name = directory ? u"\\slowdir" : u"\\slowfile";
        VOLUME_STATE before = StateOf(vcb_);
        ULONG links = vcb_->LinkCount;
        ULONG closes = Requests(UMCB_REQ_CLOSE_FILE);
        DuringNextCreate([](SERVING_THREAD*) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        OPEN_ANSWER answer = Open(user_, FILE_READ_DATA, 0, FILE_CREATE, directory, name);
        EXPECT_EQ(answer.Status, STATUS_RETRY);
        EXPECT_EQ(LinkOf(name), nullptr);
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(Requests(UMCB_REQ_CLOSE_FILE) > closes); }));
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(vcb_->LinkCount == links && StateOf(vcb_) == before); }));
    }
}

}  // namespace
