// The process tracker and process rules, with the driver started and emulated processes
// started by one another: rules by id and by image name reaching child processes, the
// entries of an exited process, enumeration into buffers of every size, and the check of
// opens against a volume's denied and granted lists.
#include <platform/fault.h>
#include <platform/program.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <proclist.h>

#include "storage_test.h"

namespace {

// Name rules in the tests are matched against this spelling, either its last component, tool.exe,
// or the whole device path.
const std::u16string ToolImage = u"\\Device\\HarddiskVolume1\\bin\\tool.exe";

// Fixture with one rule list and a record of the processes a test started. The tests reach the
// tracker only through process creation and exit and through ProcTrackGetParent, while the list is
// filled and queried directly.
class ProcessRulesTest : public StorageTest {
protected:
    // The base is set up first and the list after it, so anything a derived fixture does while
    // StorageTest::SetUp runs must leave list_ alone.
    void SetUp() override {
        StorageTest::SetUp();
        ProcListInitialize(&list_);
    }
    // The list goes first, so ending the processes afterwards finds no entries of it to remove.
    // Tests may already have ended some of these processes, so PlatTerminateProcess has to accept
    // a second call for the same one.
    void TearDown() override {
        ProcListUninitialize(&list_);
        for (PEPROCESS process : processes_) {
            PlatTerminateProcess(process, STATUS_SUCCESS);
            // Gives back the reference that PlatCreateProcess handed to Start; a test must not
            // drop it for a process it got from Start.
            ObDereferenceObject(process);
        }
        StorageTest::TearDown();
    }

    // A process started by Parent, or by the test's own program when none.
    PEPROCESS Start(const std::u16string& Image, PEPROCESS Parent = nullptr) {
        PLAT_PROCESS_OPTIONS options;
        options.ImageName = Image;
        PEPROCESS process = nullptr;
        auto create = [&] { EXPECT_EQ(PlatCreateProcess(options, &process), STATUS_SUCCESS); };
        if (Parent) {
            // Parentage comes from the process that is current during the creation, so the
            // creation itself has to run inside Parent.
            PlatRunInProcess(Parent, create);
        } else {
            create();
        }
        // The reference is held until TearDown, which lets a test still ask Id() of a process that
        // it has ended.
        processes_.push_back(process);
        return process;
    }

    static HANDLE Id(PEPROCESS Process) { return PsGetProcessId(Process); }
    // Rule lists take ids as a ULONG while the tracker takes a HANDLE; the cast goes through
    // ULONG_PTR because a HANDLE is pointer-sized.
    static ULONG Id32(PEPROCESS Process) { return (ULONG)(ULONG_PTR)PsGetProcessId(Process); }

    PROCESS_LIST list_;
    std::vector<PEPROCESS> processes_;
};

// The result points into Chars and copies nothing, so the characters must outlive each use of the
// string.
UNICODE_STRING Text(const char16_t* Chars) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, Chars);
    return text;
}

}  // namespace

// Builds a chain of tool, child and grandchild plus an unrelated process, checks the recorded
// parents, and then puts the same four questions to each kind of rule, with and without children.
TEST_F(ProcessRulesTest, ARuleThatIncludesChildProcessesReachesEveryDescendant) {
    PEPROCESS tool = Start(ToolImage);
    PEPROCESS child = Start(u"\\Device\\HarddiskVolume1\\bin\\helper.exe", tool);
    PEPROCESS grandchild = Start(u"\\Device\\HarddiskVolume1\\bin\\worker.exe", child);
    PEPROCESS other = Start(u"\\Device\\HarddiskVolume1\\bin\\other.exe");
    HANDLE parent;
    ASSERT_EQ(ProcTrackGetParent(Id(grandchild), &parent), STATUS_SUCCESS);
    EXPECT_EQ(parent, Id(child));
    ASSERT_EQ(ProcTrackGetParent(Id(tool), &parent), STATUS_SUCCESS) << "the running program was listed at the start";
    EXPECT_EQ(parent, PsGetCurrentProcessId());
    EXPECT_EQ(ProcTrackGetParent(PsGetCurrentProcessId(), &parent), STATUS_NOT_FOUND)
        << "a program running before the start has no parent";

    // Child and Grandchild are the expected answers. The tool itself must match in each case and
    // the unrelated process in none, so those two need no column.
    struct {
        const char* Rule;
        BOOLEAN ByName;
        BOOLEAN IncludeChildren;
        BOOLEAN Child, Grandchild;
    } cases[] = {
        {"image file name with children", TRUE, TRUE, TRUE, TRUE},
        {"image file name alone", TRUE, FALSE, FALSE, FALSE},
        {"id with children", FALSE, TRUE, TRUE, TRUE},
        {"id alone", FALSE, FALSE, FALSE, FALSE},
    };
    for (const auto& c : cases) {
        // Written in capitals while the image says tool.exe, so the name cases also show that
        // matching ignores case.
        UNICODE_STRING name = Text(u"TOOL.EXE");
        if (c.ByName) {
            ASSERT_EQ(ProcListAddName(&list_, &name, c.IncludeChildren, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ProcListAddId(&list_, Id32(tool), c.IncludeChildren, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
        }
        EXPECT_TRUE(ProcListContainsProcess(&list_, Id(tool))) << c.Rule;
        EXPECT_EQ(ProcListContainsProcess(&list_, Id(child)), c.Child) << c.Rule;
        EXPECT_EQ(ProcListContainsProcess(&list_, Id(grandchild)), c.Grandchild) << c.Rule;
        EXPECT_FALSE(ProcListContainsProcess(&list_, Id(other))) << c.Rule;
        EXPECT_EQ(ProcListMatch(&list_, Id(grandchild), PROCESS_ACCESS_READ, ProcessMatchAllBits), c.Grandchild);
        // The rule holds READ only. Asked for READ and WRITE, ProcessMatchAllBits fails because
        // WRITE is missing, while ProcessMatchAnyBit succeeds on READ alone.
        EXPECT_FALSE(ProcListMatch(&list_, Id(tool), PROCESS_ACCESS_READ | PROCESS_ACCESS_WRITE, ProcessMatchAllBits));
        EXPECT_TRUE(ProcListMatch(&list_, Id(tool), PROCESS_ACCESS_READ | PROCESS_ACCESS_WRITE, ProcessMatchAnyBit));
        // Without this the next case would collide, since rules are added with Replace FALSE, or a
        // rule that includes children would still answer for one that does not.
        ProcListClear(&list_);
    }
}

// Each accepted spelling is added, read back in its stored form, matched against two processes and
// removed by that stored form; a rejected one must leave the list empty.
TEST_F(ProcessRulesTest, ANameRuleMatchesTheFullImageNameOrItsLastComponentOnly) {
    // A rule's path names a file on C:, kept as the device path image names carry.
    std::filesystem::create_directories(MachineHostPath(u"C:\\bin"));
    // The file has to exist because a rule given as a path is resolved through the file system:
    // missing.exe, which is never created, fails with STATUS_OBJECT_NAME_NOT_FOUND.
    std::ofstream(MachineHostPath(u"C:\\bin\\tool.exe")).put('x');
    PEPROCESS tool = Start(ToolImage);
    // mytool.exe ends in the same characters as tool.exe, so a bare suffix comparison would match
    // it; the match has to begin right after a backslash.
    PEPROCESS lookalike = Start(u"\\Device\\HarddiskVolume1\\bin\\mytool.exe");
    struct {
        const char16_t* Rule;
        NTSTATUS Status;
        const char16_t* Stored;  // NULL: as given
    } cases[] = {
        {u"tool.exe", STATUS_SUCCESS, nullptr},
        // Stored as the file system names the file, in its own case.
        {u"\\device\\harddiskvolume1\\BIN\\tool.exe", STATUS_SUCCESS, u"\\Device\\HarddiskVolume1\\bin\\tool.exe"},
        {u"C:\\bin\\TOOL.EXE", STATUS_SUCCESS, u"\\Device\\HarddiskVolume1\\bin\\tool.exe"},
        {u"C:\\bin\\missing.exe", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"C:\\bin", STATUS_FILE_IS_A_DIRECTORY, nullptr},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name = Text(c.Rule);
        // The index of the case is printed on failure, because the rule text is UTF-16.
        ASSERT_EQ(ProcListAddNameAllAccess(&list_, &name, FALSE), c.Status) << (&c - cases);
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_EQ(ProcListCountNames(&list_), 0u);
            continue;
        }
        alignas(4) UCHAR buffer[256];
        ULONG length = sizeof(buffer);
        ASSERT_EQ(ProcListEnumNames(&list_, 0, TRUE, buffer, &length), STATUS_SUCCESS);
        // The name follows the fixed record header and ends with a NUL, which is what lets a
        // string be built from the pointer alone.
        EXPECT_EQ(std::u16string((const char16_t*)(buffer + PROCESS_NAME_RECORD_HEADER)), c.Stored ? c.Stored : c.Rule);
        EXPECT_TRUE(ProcListContainsProcess(&list_, Id(tool)));
        EXPECT_FALSE(ProcListContainsProcess(&list_, Id(lookalike)));
        // Removal is given the stored form, not the text first passed in: the rule added as
        // C:\bin\TOOL.EXE is removed by its device path.
        UNICODE_STRING stored = Text(c.Stored ? c.Stored : c.Rule);
        EXPECT_EQ(ProcListRemoveName(&list_, &stored), STATUS_SUCCESS);
        EXPECT_EQ(ProcListRemoveName(&list_, &stored), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    UNICODE_STRING bin = Text(u"bin");
    // A bare name is accepted without any file of that name being looked up; it just matches no
    // image whose last component differs.
    ASSERT_EQ(ProcListAddNameAllAccess(&list_, &bin, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(ProcListContainsProcess(&list_, Id(tool))) << "a directory of the path is no image name";
}

// Runs the same steps for an id rule and a name rule: add, collide, replace, count. The second
// half covers ids that belong to no process.
TEST_F(ProcessRulesTest, AddingAnEntryTwiceCollidesUnlessItReplaces) {
    PEPROCESS tool = Start(ToolImage);
    UNICODE_STRING name = Text(u"tool.exe");
    UNICODE_STRING empty = Text(u"");
    // An empty name is refused before anything is stored; the count of exactly 1 further down
    // relies on that.
    EXPECT_EQ(ProcListAddName(&list_, &empty, FALSE, PROCESS_ACCESS_READ, FALSE), STATUS_INVALID_PARAMETER);
    for (BOOLEAN byName : {FALSE, TRUE}) {
        auto add = [&](ULONG mask, BOOLEAN replace) {
            return byName ? ProcListAddName(&list_, &name, FALSE, mask, replace)
                          : ProcListAddId(&list_, Id32(tool), FALSE, mask, replace);
        };
        ASSERT_EQ(add(PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(add(PROCESS_ACCESS_WRITE, FALSE), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_TRUE(ProcListMatch(&list_, Id(tool), PROCESS_ACCESS_READ, ProcessMatchAllBits)) << "left unchanged";
        // Replacing swaps the mask and does not merge it: after READ is replaced by WRITE, a query
        // for READ fails and one for WRITE succeeds.
        EXPECT_EQ(add(PROCESS_ACCESS_WRITE, TRUE), STATUS_SUCCESS);
        EXPECT_FALSE(ProcListMatch(&list_, Id(tool), PROCESS_ACCESS_READ, ProcessMatchAllBits));
        EXPECT_TRUE(ProcListMatch(&list_, Id(tool), PROCESS_ACCESS_WRITE, ProcessMatchAllBits));
        // Only one kind is in use per pass, so a sum of 1 shows that the replacement took the old
        // entry's place instead of adding another.
        EXPECT_EQ(ProcListCountIds(&list_) + ProcListCountNames(&list_), 1u);
        ProcListClear(&list_);
    }
    EXPECT_EQ(ProcListAddId(&list_, 0x7FFFFFF0, FALSE, PROCESS_ACCESS_READ, FALSE), STATUS_INVALID_PARAMETER)
        << "no such process";
    // The id meaning every process is accepted although the id of a missing process is refused
    // just above, so it has to be let through ahead of the check for existence.
    EXPECT_EQ(ProcListAddId(&list_, PROCESS_ID_EVERY_PROCESS, FALSE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ProcListRemoveById(&list_, PROCESS_ID_EVERY_PROCESS), STATUS_SUCCESS);
    EXPECT_EQ(ProcListRemoveById(&list_, PROCESS_ID_EVERY_PROCESS), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Both entries include children, but only the parent has a running one. The entry for alone is
// dropped at its exit, and the parent's stays because the child is still covered through it.
TEST_F(ProcessRulesTest, TheIdEntriesOfAProcessGoWhenItExitsUnlessTheyCoverRunningChildren) {
    PEPROCESS alone = Start(u"\\Device\\HarddiskVolume1\\alone.exe");
    PEPROCESS parent = Start(u"\\Device\\HarddiskVolume1\\parent.exe");
    PEPROCESS child = Start(u"\\Device\\HarddiskVolume1\\child.exe", parent);
    ASSERT_EQ(ProcListAddId(&list_, Id32(alone), TRUE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ProcListAddId(&list_, Id32(parent), TRUE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    PlatTerminateProcess(alone, STATUS_SUCCESS);
    PlatTerminateProcess(parent, STATUS_SUCCESS);
    // Two entries were added and two processes ended; the one left is the parent's.
    EXPECT_EQ(ProcListCountIds(&list_), 1u);
    EXPECT_TRUE(ProcListContainsProcess(&list_, Id(child))) << "the exited parent still covers its child";
    // The call reports success yet changes nothing. Had it replaced the entry, children would no
    // longer be included and the match on the child below would fail.
    EXPECT_EQ(ProcListAddId(&list_, Id32(parent), FALSE, PROCESS_ACCESS_READ, TRUE), STATUS_SUCCESS)
        << "an exited process is not added";
    EXPECT_TRUE(ProcListMatch(&list_, Id(child), PROCESS_ACCESS_READ, ProcessMatchAllBits));
    // With the child gone nothing descends from the parent any more, so the tracker can let go of
    // both records.
    PlatTerminateProcess(child, STATUS_SUCCESS);
    HANDLE ignored;
    EXPECT_EQ(ProcTrackGetParent(Id(child), &ignored), STATUS_NOT_FOUND) << "the records went with the last of them";
}

// Covers ids first and then names: a buffer too small for one record, one record at a time, a
// start index past the end, and sizes around the record boundaries.
TEST_F(ProcessRulesTest, EnumerationFillsWhatFitsInTableOrder) {
    ASSERT_EQ(ProcListAddId(&list_, PROCESS_ID_EVERY_PROCESS, FALSE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    PEPROCESS tool = Start(ToolImage);
    ASSERT_EQ(ProcListAddId(&list_, Id32(tool), TRUE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    UNICODE_STRING a = Text(u"a.exe"), b = Text(u"B.exe");
    // B.exe goes in before a.exe, and the entry for every process before the tool's, so the order
    // read back cannot be the order of insertion.
    ASSERT_EQ(ProcListAddNameAllAccess(&list_, &b, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(ProcListAddNameAllAccess(&list_, &a, FALSE), STATUS_SUCCESS);

    alignas(4) UCHAR buffer[64];
    // An id record takes 12 bytes, so 11 is one byte short of the first record and the call fails
    // instead of returning an empty result.
    ULONG length = 11;
    EXPECT_EQ(ProcListEnumIds(&list_, 0, FALSE, buffer, &length), STATUS_BUFFER_TOO_SMALL);
    length = sizeof(buffer);
    ASSERT_EQ(ProcListEnumIds(&list_, 0, FALSE, buffer, &length), STATUS_SUCCESS);
    // Two records of three ULONGs each: 2 * 12 = 24 bytes.
    ASSERT_EQ(length, 24u);
    const ULONG* ids = (const ULONG*)buffer;
    // The first ULONG of a record tells whether children are included and the third is the id. The
    // tool's record is ids[0] to ids[2], with children; the one for every process is ids[3] to
    // ids[5], without.
    EXPECT_EQ(ids[0], 1u);  // the tool's id is below 0xFFFFFFFF
    EXPECT_EQ(ids[2], Id32(tool));
    EXPECT_EQ(ids[3], 0u);
    EXPECT_EQ(ids[5], PROCESS_ID_EVERY_PROCESS);
    length = sizeof(buffer);
    // Starting at index 1 skips the tool, so the only record written is the one for every process,
    // now at the front of the buffer.
    ASSERT_EQ(ProcListEnumIds(&list_, 1, TRUE, buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(ids[2], PROCESS_ID_EVERY_PROCESS);
    length = sizeof(buffer);
    // The list has entries 0 and 1, so index 2 is just past the end. That has its own status, and
    // the length comes back as 0.
    EXPECT_EQ(ProcListEnumIds(&list_, 2, FALSE, buffer, &length), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(length, 0u);

    // Each name record is 12 bytes and "a.exe" or "B.exe" with its NUL: 24 bytes.
    struct {
        // Length is the buffer size offered and Written the length reported back. With 47 bytes
        // one record fits and the remaining 23 are a byte short of a second; with 48 both fit,
        // unless OneOnly stops after the first.
        ULONG Length, FirstIndex;
        BOOLEAN OneOnly;
        NTSTATUS Status;
        ULONG Written;
    } cases[] = {
        {15, 0, FALSE, STATUS_SUCCESS, 0},           {16, 0, FALSE, STATUS_BUFFER_TOO_SMALL, 0},
        {24, 0, FALSE, STATUS_SUCCESS, 24},          {47, 0, FALSE, STATUS_SUCCESS, 24},
        {48, 0, FALSE, STATUS_SUCCESS, 48},          {48, 0, TRUE, STATUS_SUCCESS, 24},
        {48, 1, FALSE, STATUS_SUCCESS, 24},          {48, 2, FALSE, STATUS_NO_MORE_ENTRIES, 0},
    };
    for (const auto& c : cases) {
        // The length is both input and output, so it must be set again before each call or the
        // bytes written last time would become the next buffer size.
        length = c.Length;
        EXPECT_EQ(ProcListEnumNames(&list_, c.FirstIndex, c.OneOnly, buffer, &length), c.Status) << c.Length;
        EXPECT_EQ(length, c.Written) << c.Length;
    }
    length = sizeof(buffer);
    ASSERT_EQ(ProcListEnumNames(&list_, 0, FALSE, buffer, &length), STATUS_SUCCESS);
    const ULONG* second = (const ULONG*)(buffer + 24);
    EXPECT_EQ(((const ULONG*)buffer)[0], 0u);
    // The third ULONG of a name record is the size of the name in bytes with its NUL: a.exe is 5
    // characters, and (5 + 1) * 2 = 12.
    EXPECT_EQ(((const ULONG*)buffer)[2], 12u);
    EXPECT_EQ(std::u16string((const char16_t*)(buffer + 12)), u"a.exe");
    EXPECT_EQ(second[0], 1u);
    EXPECT_EQ(std::u16string((const char16_t*)(buffer + 36)), u"B.exe") << "ordered without case";
}

namespace {

// Programs already running when the driver starts, more than the listing's first buffer holds;
// the parameter: whether the kernel offers the listing's routine.
class RunningProcessesTest : public ProcessRulesTest, public ::testing::WithParamInterface<BOOLEAN> {
protected:
    // Must be large enough for the listing to outgrow 40960 bytes, which the test asserts; a
    // smaller number could fit the first buffer and leave the growing untested.
    static constexpr int Early = 150;
    // Runs before list_ is initialized, which works because Start touches only processes_.
    void BeforeDriverStart() override {
        // The routine has to be gone before the driver starts, as the listing belongs to the
        // start. The test still calls the function directly in both variants, so only the driver's
        // lookup of it is affected.
        if (!GetParam()) PlatRemoveSystemRoutine("ZwQuerySystemInformation");
        for (int i = 0; i < Early; i++) {
            // Start also puts each process in processes_, and TearDown releases it there; early_
            // only gives access by index and owns nothing.
            early_.push_back(Start(u"\\Device\\HarddiskVolume1\\bin\\early" + Number(i) + u".exe"));
        }
    }
    static std::u16string Number(int Value) {
        std::string text = std::to_string(Value);
        // Decimal digits are ASCII, so widening each char on its own gives correct UTF-16.
        return std::u16string(text.begin(), text.end());
    }
    std::vector<PEPROCESS> early_;
};

}  // namespace

// A process started before the driver has no creation for the tracker to see. The listing supplies
// its record, and without that record a later child cannot be linked to it.
TEST_P(RunningProcessesTest, TheProgramsRunningAtTheStartAreListedSoThatRulesReachTheirChildren) {
    ULONG needed = 0;
    std::vector<UCHAR> first(40960);
    ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, first.data(), (ULONG)first.size(), &needed),
              STATUS_INFO_LENGTH_MISMATCH)
        << "the listing grows its buffer";
    // Takes the first, middle and last program, 0, 75 and 149, so a listing cut off at the end of
    // its first buffer would miss at least the last.
    for (int i : {0, Early / 2, Early - 1}) {
        PEPROCESS parent = early_[i];
        // name points into this string, so it has to live as long as the pass of the loop does.
        std::u16string image = u"early" + Number(i) + u".exe";
        UNICODE_STRING name = Text(image.c_str());
        ASSERT_EQ(ProcListAddNameAllAccess(&list_, &name, TRUE), STATUS_SUCCESS);
        PEPROCESS child = Start(u"\\Device\\HarddiskVolume1\\bin\\child.exe", parent);
        HANDLE id;
        EXPECT_EQ(ProcTrackGetParent(Id(parent), &id), STATUS_NOT_FOUND) << "listed without a parent";
        // Holds in both variants: a process is matched by its own image name without having been
        // listed, and only reaching its children needs the record.
        EXPECT_TRUE(ProcListContainsProcess(&list_, Id(parent)));
        if (GetParam()) {
            ASSERT_EQ(ProcTrackGetParent(Id(child), &id), STATUS_SUCCESS) << i;
            EXPECT_EQ(id, Id(parent));
            EXPECT_TRUE(ProcListContainsProcess(&list_, Id(child))) << i;
        } else {
            EXPECT_EQ(ProcTrackGetParent(Id(child), &id), STATUS_NOT_FOUND) << "nothing listed without the routine";
            EXPECT_FALSE(ProcListContainsProcess(&list_, Id(child))) << i;
        }
        ProcListClear(&list_);
    }
}

INSTANTIATE_TEST_SUITE_P(Listing, RunningProcessesTest, ::testing::Values(TRUE, FALSE),
                         [](const ::testing::TestParamInfo<BOOLEAN>& info) {
                             // Becomes the suffix of the test's name, so it may hold only letters,
                             // digits and underscores.
                             return info.param ? "Listed" : "RoutineMissing";
                         });

namespace {

// A program running when the driver starts that ends after the kernel listed it and before
// the listing thread enters it: the first name query of the listing ends it, on the
// listing's own thread.
class EndedWhileListedTest : public ProcessRulesTest {
protected:
    void BeforeDriverStart() override {
        // Created directly and not through Start, because the test drops the only reference itself
        // and TearDown would otherwise release it a second time.
        PLAT_PROCESS_OPTIONS options;
        options.ImageName = u"\\Device\\HarddiskVolume1\\bin\\brief.exe";
        ASSERT_EQ(PlatCreateProcess(options, &brief_), STATUS_SUCCESS);
        // The action fires at the first call of the routine, when the process is already in the
        // kernel's listing but its name has not yet been read.
        PlatFaultInjectAction("ZwQueryInformationProcess", 1, [this] {
            endedOnSystemThread_ = PsIsSystemThread(PsGetCurrentThread());
            PlatTerminateProcess(brief_, STATUS_SUCCESS);
        });
    }
    PEPROCESS brief_ = nullptr;
    BOOLEAN endedOnSystemThread_ = FALSE;
};

}  // namespace

// The tracker keeps no record, nor reference, of the ended process: once its last other
// reference goes its id is free for the next process.
TEST_F(EndedWhileListedTest, AProcessThatEndsBeforeItsTurnIsNotEntered) {
    // The listing runs on another thread, so both the flag and brief_ may be looked at only once
    // it has finished.
    ProcTrackWaitForListing();
    PlatFaultClearAll();
    ASSERT_TRUE(endedOnSystemThread_) << "the program ended on the listing's thread";
    // Read before the reference is dropped, since the process object may be gone afterwards.
    HANDLE id = Id(brief_);
    ObDereferenceObject(brief_);
    PEPROCESS found = nullptr;
    // The lookup would still find the process if anything held a reference to it, so the failure
    // shows that the tracker took none or gave it back.
    EXPECT_EQ(PsLookupProcessByProcessId(id, &found), STATUS_INVALID_PARAMETER) << "still referenced by a record";
    // A successful lookup returns a referenced process, which must be released even when the
    // expectation has failed.
    if (found) ObDereferenceObject(found);
    UNICODE_STRING name;
    NTSTATUS status = GetProcessImageName(id, NULL, &name);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "a stale record answers its name";
    if (NT_SUCCESS(status)) FreeCountedStringBuffer(&name);
}

namespace {

// Uses a zeroed VCB of its own on which only the process rules are set up, so the access checks
// run without a mounted volume.
class VolumeRulesTest : public ProcessRulesTest {
protected:
    void SetUp() override {
        ProcessRulesTest::SetUp();
        serving_ = Start(u"\\Device\\HarddiskVolume1\\serve\\server.exe");
        // Must come before FsSetServingProcess, which turns the rules on for this VCB and records
        // the serving process and its image name.
        ASSERT_EQ(FsInitProcessRules(&vcb_), STATUS_SUCCESS);
        ASSERT_EQ(FsSetServingProcess(&vcb_, TRUE, Id(serving_)), STATUS_SUCCESS);
    }
    void TearDown() override {
        FsFreeProcessRules(&vcb_);
        ProcessRulesTest::TearDown();
    }
    VCB vcb_ = {};
    PEPROCESS serving_ = nullptr;
};

}  // namespace

// Both lists are empty here, so each open that succeeds does so through a built-in exception, and
// an ordinary process is refused for reading and writing alike.
TEST_F(VolumeRulesTest, WithEmptyListsOnlyTheServingProcessSystemAndCsrssOpen) {
    PEPROCESS other = Start(ToolImage);
    // csrss runs under the device path of its image, whatever case the path is written in.
    PEPROCESS csrss = Start(u"\\Device\\HarddiskVolume1\\WINDOWS\\System32\\CSRSS.EXE");
    PEPROCESS named = Start(u"\\SystemRoot\\System32\\csrss.exe");
    // Has the right last component in the wrong directory: unlike a name rule, the exception for
    // csrss compares the whole path.
    PEPROCESS elsewhere = Start(u"\\Device\\HarddiskVolume1\\bin\\csrss.exe");
    EXPECT_FALSE(FsCheckProcessAccess(&vcb_, Id(named), FILE_READ_DATA)) << "no image name is written so";
    EXPECT_FALSE(FsCheckProcessAccess(&vcb_, Id(elsewhere), FILE_READ_DATA));
    EXPECT_TRUE(FsCheckProcessAccess(&vcb_, Id(serving_), FILE_READ_DATA));
    EXPECT_TRUE(FsCheckProcessAccess(&vcb_, PsGetProcessId(PsInitialSystemProcess), FILE_READ_DATA));
    EXPECT_TRUE(FsCheckProcessAccess(&vcb_, Id(csrss), DELETE));
    EXPECT_FALSE(FsCheckProcessAccess(&vcb_, Id(other), FILE_READ_DATA));
    EXPECT_FALSE(FsCheckProcessAccess(&vcb_, Id(other), FILE_WRITE_DATA));

    // The same process and access were refused a few lines above, so the changed answer comes from
    // the switch alone.
    FsSetServingProcess(&vcb_, FALSE, NULL);
    EXPECT_TRUE(FsCheckProcessAccess(&vcb_, Id(other), FILE_READ_DATA)) << "rules off";
}

// The denied list is asked whether any wanted bit matches and the granted list whether all of them
// do. A denial wins: every process denied READ stops the tool from reading although it is granted
// READ and WRITE.
TEST_F(VolumeRulesTest, AnOpenIsDeniedByAnyDeniedBitAndGrantedOnlyWithEveryWantedBit) {
    PEPROCESS tool = Start(ToolImage);
    const ULONG R = PROCESS_ACCESS_READ, W = PROCESS_ACCESS_WRITE;
    const ULONG Every = PROCESS_ID_EVERY_PROCESS;
    struct {
        const char* Case;
        ULONG DeniedId;  // 0: none
        ULONG DeniedMask;
        ULONG GrantedId;
        ULONG GrantedMask;
        // Deleting, writing attributes or extended attributes and changing the DACL want the write
        // bit. FILE_WRITE_DATA alone wants none, so an entry with mask 0 is enough to grant it,
        // while with no entry at all it is refused.
        ACCESS_MASK Desired;
        BOOLEAN Allowed;
    } cases[] = {
        {"granted read, reading", 0, 0, 1, R, FILE_READ_DATA | SYNCHRONIZE, TRUE},
        {"granted read, deleting", 0, 0, 1, R, DELETE, FALSE},
        {"granted read, reading and writing attributes", 0, 0, 1, R, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
         FALSE},
        {"granted both, changing the DACL and reading", 0, 0, 1, R | W, WRITE_DAC | READ_CONTROL, TRUE},
        {"granted nothing, data written only", 0, 0, 1, 0, FILE_WRITE_DATA, TRUE},
        {"every process granted nothing, data written only", 0, 0, Every, 0, FILE_WRITE_DATA, TRUE},
        {"every process granted read", 0, 0, Every, R, FILE_READ_EA, TRUE},
        {"denied write, reading", 1, W, 1, R | W, FILE_READ_DATA, TRUE},
        {"denied write, writing extended attributes", 1, W, 1, R | W, FILE_WRITE_EA, FALSE},
        {"every process denied read", Every, R, 1, R | W, FILE_READ_DATA, FALSE},
        {"denied read and write, data written only", 1, R | W, 1, R | W, FILE_WRITE_DATA, TRUE},
    };
    for (const auto& c : cases) {
        // In the table 1 stands for the tool, whose id is known only at run time; other values are
        // used as they are.
        ULONG denied = c.DeniedId == 1 ? Id32(tool) : c.DeniedId;
        ULONG granted = c.GrantedId == 1 ? Id32(tool) : c.GrantedId;
        if (denied) {
            ASSERT_EQ(ProcListAddId(vcb_.DeniedProcesses, denied, FALSE, c.DeniedMask, FALSE), STATUS_SUCCESS);
        }
        ASSERT_EQ(ProcListAddId(vcb_.GrantedProcesses, granted, FALSE, c.GrantedMask, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(FsCheckProcessAccess(&vcb_, Id(tool), c.Desired), c.Allowed) << c.Case;
        // Both lists are emptied because the next case may add the same id, which would collide
        // with Replace FALSE.
        ProcListClear(vcb_.DeniedProcesses);
        ProcListClear(vcb_.GrantedProcesses);
    }
}

// The serving process is recognized by its full image name without regard to case, so a second run
// of the same program takes over the role while a namesake on another volume does not.
TEST_F(VolumeRulesTest, AnotherRunOfTheServingProgramIsTheServingProcess) {
    PEPROCESS again = Start(u"\\DEVICE\\HarddiskVolume1\\serve\\SERVER.EXE");
    PEPROCESS elsewhere = Start(u"\\Device\\HarddiskVolume2\\other\\server.exe");
    BOOLEAN serving = TRUE;
    // FsIsServingProcess takes no process argument and judges the current one, hence the call from
    // inside each candidate.
    PlatRunInProcess(elsewhere, [&] { serving = FsIsServingProcess(&vcb_); });
    EXPECT_FALSE(serving) << "the serving name is the full image name";
    // A refused candidate must leave the recorded id alone; only a match, as with again below,
    // moves it to the caller.
    EXPECT_EQ(vcb_.ServingProcessId, Id(serving_));
    PlatRunInProcess(again, [&] { serving = FsIsServingProcess(&vcb_); });
    EXPECT_TRUE(serving) << "its image name is the serving process's";
    EXPECT_EQ(vcb_.ServingProcessId, Id(again));
    EXPECT_TRUE(FsCheckProcessAccess(&vcb_, Id(again), FILE_READ_DATA));

    // Turning the rules off forgets the serving name and every rule.
    ASSERT_EQ(ProcListAddId(vcb_.GrantedProcesses, PROCESS_ID_EVERY_PROCESS, FALSE, 0, FALSE), STATUS_SUCCESS);
    FsSetServingProcess(&vcb_, FALSE, NULL);
    EXPECT_EQ(vcb_.ServingProcessImageName.Length, 0u);
    EXPECT_EQ(ProcListCountIds(vcb_.GrantedProcesses), 0u);
}

// In user mode the answer has to follow the caller's token, so it equals administrator in both
// passes; in kernel mode it is TRUE for either.
TEST_F(VolumeRulesTest, ManagingVolumesNeedsThePrivilegeInUserMode) {
    for (BOOLEAN administrator : {FALSE, TRUE}) {
        PLAT_PROCESS_OPTIONS options;
        options.Administrator = administrator;
        RunAsProgram(options, [&] {
            ACCESS_STATE state = {};
            // Captured while the program is current, so the context holds that program's token.
            // The release below is its counterpart.
            SeCaptureSubjectContext(&state.SubjectSecurityContext);
            EXPECT_EQ(FsHasManageVolumePrivilege(&state, UserMode), administrator);
            EXPECT_TRUE(FsHasManageVolumePrivilege(&state, KernelMode));
            SeReleaseSubjectContext(&state.SubjectSecurityContext);
        });
    }
}

// One thread keeps adding and clearing rules while four others each start and end 30 children of
// the same root, 120 in all. What counts is that nothing breaks and that the tracker still works
// at the end.
TEST_F(ProcessRulesTest, RulesChangeSafelyWhileProcessesStartAndExit) {
    PEPROCESS root = Start(ToolImage);
    UNICODE_STRING name = Text(u"tool.exe");
    std::atomic<bool> stop = false;
    std::thread rules([&] {
        PlatEnsureCurrentThread();
        while (!stop) {
            // The results are ignored because they depend on timing: the starters change the same
            // list between any two of these calls.
            ProcListAddNameAllAccess(&list_, &name, TRUE);
            ProcListAddId(&list_, PROCESS_ID_EVERY_PROCESS, FALSE, PROCESS_ACCESS_READ, TRUE);
            ProcListClear(&list_);
        }
    });
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; t++) {
        starters.emplace_back([&] {
            for (int i = 0; i < 30; i++) {
                PLAT_PROCESS_OPTIONS options;
                options.ImageName = u"\\Device\\HarddiskVolume1\\bin\\child.exe";
                PlatRunInProcess(root, [&] {
                    PEPROCESS child;
                    ASSERT_EQ(PlatCreateProcess(options, &child), STATUS_SUCCESS);
                    // Neither result is checked, as the rules thread may clear the list between
                    // the add and the query.
                    ProcListAddId(&list_, Id32(child), TRUE, PROCESS_ACCESS_READ, FALSE);
                    ProcListContainsProcess(&list_, Id(child));
                    PlatTerminateProcess(child, STATUS_SUCCESS);
                    // Released here and not kept through Start, because processes_ has no lock and
                    // four threads would be appending to it.
                    ObDereferenceObject(child);
                });
            }
        });
    }
    // The starters are joined before the stop flag is set, so rules keep changing for as long as
    // processes start and exit.
    for (std::thread& starter : starters) starter.join();
    stop = true;
    rules.join();
    ProcListClear(&list_);
    ASSERT_EQ(ProcListAddId(&list_, Id32(root), TRUE, PROCESS_ACCESS_READ, FALSE), STATUS_SUCCESS);
    PEPROCESS last = Start(u"\\Device\\HarddiskVolume1\\bin\\child.exe", root);
    EXPECT_TRUE(ProcListContainsProcess(&list_, Id(last))) << "the tracker still links children to the root";
}

// Ends a chain of three from the top down, so the last one running depends on the records of two
// exited ancestors, both for its parent lookups and for the rule on parent.exe.
TEST_F(ProcessRulesTest, AnExitedParentIsKeptForItsChildrenAndGoesWithTheLastOfThem) {
    PEPROCESS parent = Start(u"\\Device\\HarddiskVolume1\\parent.exe");
    PEPROCESS child = Start(u"\\Device\\HarddiskVolume1\\child.exe", parent);
    PEPROCESS grandchild = Start(u"\\Device\\HarddiskVolume1\\grandchild.exe", child);
    UNICODE_STRING name = Text(u"parent.exe");
    ASSERT_EQ(ProcListAddNameAllAccess(&list_, &name, TRUE), STATUS_SUCCESS);

    PlatTerminateProcess(parent, STATUS_SUCCESS);
    PlatTerminateProcess(child, STATUS_SUCCESS);
    HANDLE id;
    ASSERT_EQ(ProcTrackGetParent(Id(grandchild), &id), STATUS_SUCCESS);
    EXPECT_EQ(id, Id(child));
    // id is passed by value as the process and by address as the result, so the call moves one
    // step up the chain, from the child to the parent.
    ASSERT_EQ(ProcTrackGetParent(id, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, Id(parent));
    EXPECT_TRUE(ProcListContainsProcess(&list_, Id(grandchild))) << "the rule of the exited ancestor still holds";

    PlatTerminateProcess(grandchild, STATUS_SUCCESS);
    // Each exited ancestor was kept only for what ran below it, so the exit of the grandchild also
    // frees the child's record, which its own exit had not.
    EXPECT_EQ(ProcTrackGetParent(Id(grandchild), &id), STATUS_NOT_FOUND);
    EXPECT_EQ(ProcTrackGetParent(Id(child), &id), STATUS_NOT_FOUND) << "the records went with the last of them";
}
