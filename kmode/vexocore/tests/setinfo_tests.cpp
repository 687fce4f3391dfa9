// Set information as the serving process and a directory watcher see it: each class's
// checks before anything is sent, what is sent, how a refusal leaves the cached record, and
// the change reports of renames, moves and replaces. Requests go through the I/O manager to
// the mounted volume from a system thread of their own while the test serves them.
#include <cstring>

#include <mcache.h>

#include "directory_watch.h"
#include "transfer_test.h"

namespace {

// Runs set-information requests against a mounted volume while the test plays the serving process,
// and checks what was sent, what the caller got and what the cached records hold afterwards. Set
// sends one request from a TRANSFER of its own; Serve starts it, answers the expected kinds in
// order, records each one through Take and reports any request beyond them. Tables of cases drive
// most tests, and an empty answer list means that the driver must settle the request alone.
// Directory watches are armed before the request, so that its change reports can be collected once
// it is done. The last test steps outside Serve to act between an oplock break and its
// acknowledgement.
constexpr ULONGLONG FileContext = 0x00102030;
constexpr ULONGLONG DirectoryContext = 0x00102040;

// One request the serving process receives and how it answers: a Windows error, and for
// kind 8 whether the name exists (with these attributes).
struct ANSWER {
    USHORT Kind;
    ULONG Error = 0;
    // Used only when Error is 0, as a failed lookup returns no file information.
    ULONG Attributes = FILE_ATTRIBUTE_ARCHIVE;
};

struct RECEIVED {
    USHORT Kind;
    // The path asked about, or the new path of a rename or link, without its terminating null.
    std::u16string Text;         // a path or name parameter
    // For a size request, index 2 is the new end of file and index 3 the allocation.
    ULONGLONG Fields[4];         // record bytes 8 to 39
    FILE_BASIC_INFORMATION Basic;  // kind 9's parameter
};

class SetInformationTest : public FileRequestTest {
protected:
    void SetUp() override {
        FileRequestTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { MountVolumeRecord(); });
        // 510 bytes, which makes 255 characters the longest name; a rename case tries 256.
        vcb_->MaxNameLength = 255 * sizeof(WCHAR);
        // Link requests are refused with STATUS_INVALID_DEVICE_REQUEST while this option is off.
        vcb_->VcbOptions |= VCB_OPTION_CREATE_HARD_LINKS;
        // The size of 10 is what the size cases expect wherever a request leaves the file alone.
        fileLink_ = CreateFile(VEXO_NTC_FCB, u"\\a.txt", FileContext, 10);
        file_ = fileLink_->Fcb;
        fileObject_ = Open(file_, fileLink_, 0x44);
        dirLink_ = CreateFile(VEXO_NTC_DCB, u"\\dir", DirectoryContext, 0);
        dirObject_ = OpenDirectory(dirLink_, 0x45);
    }

    PFILE_OBJECT OpenDirectory(PLINK_OBJECT Link, ULONGLONG HandleContext) {
        PFILE_OBJECT fileObject = Open(Link->Fcb, Link, HandleContext);
        // Types the open as a user's directory open. The VPB set next is needed when the open
        // serves as a rename or link target: one with another volume's VPB is refused with
        // STATUS_NOT_SAME_DEVICE.
        FsSetFileObject(fileObject, UserDirectoryOpen, Link->Fcb, CcbOf(fileObject));
        fileObject->Vpb = vcb_->Vpb;
        return fileObject;
    }

    // The target directory open the I/O manager makes for a new name in "\dir": its name
    // is the leaf.
    PFILE_OBJECT TargetObject(const std::u16string& Leaf) {
        PFILE_OBJECT target = OpenDirectory(dirLink_, 0x47);
        // The name borrows the string's characters, so Leaf has to outlive the request. Callers
        // pass names from the static case tables.
        target->FileName = {(USHORT)(Leaf.size() * 2), (USHORT)(Leaf.size() * 2), (PWSTR)Leaf.data()};
        return target;
    }

    // The request on its own thread, with the record in a kernel buffer as the I/O manager
    // passes it; Target is the rename target's directory open.
    std::unique_ptr<TRANSFER> Set(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, std::vector<UCHAR> Record,
                                  PFILE_OBJECT Target = nullptr) {
        // Owned jointly with the lambda, so the record stays valid while the request runs,
        // although Set itself returns at once.
        auto buffer = std::make_shared<std::vector<UCHAR>>(std::move(Record));
        PDEVICE_OBJECT volume = volume_;
        return std::make_unique<TRANSFER>([=](SENT_IRP* Sent) {
            PIRP irp = BuildIrp(Sent, volume, IRP_MJ_SET_INFORMATION, FileObject);
            // Makes the location BuildIrp prepared the next one again, so the fields set below are
            // in the location that IoCallDriver hands to the driver.
            IoSkipCurrentIrpStackLocation(irp);
            irp->AssociatedIrp.SystemBuffer = buffer->data();
            irp->Flags |= IRP_SYNCHRONOUS_API;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_SET_INFORMATION;
            next->FileObject = FileObject;
            next->Parameters.SetFile.Length = (ULONG)buffer->size();
            next->Parameters.SetFile.FileInformationClass = Class;
            // Null when the record's name alone says where the file goes; it must then be a bare
            // name in the file's own directory.
            next->Parameters.SetFile.FileObject = Target;
            Sent->Returned = IoCallDriver(volume, irp);
            WaitFor(Sent);
        });
    }

    // Serves the answers in order while the request runs, and gives its status; nothing more
    // may reach the serving process.
    NTSTATUS Serve(std::function<std::unique_ptr<TRANSFER>()> Start, const std::vector<ANSWER>& Answers) {
        received_.clear();
        // The exchange is under way before the request starts. This is why the request comes as a
        // function to call and not as a TRANSFER that is already running.
        serving_->StartExchange();
        auto request = Start();
        for (const ANSWER& answer : Answers) {
            if (serving_->WaitCall() != STATUS_SUCCESS) {
                ADD_FAILURE() << "kind " << answer.Kind << " never came";
                break;
            }
            // The request is recorded before a reply is written, because the file information
            // below goes into the parameter memory that Take reads.
            Take();
            EXPECT_EQ(received_.back().Kind, answer.Kind);
            // A successful lookup has to bring file information with it. The FileId of 0x99 lets
            // the rename test see that a refresh reached the file's record.
            if (answer.Kind == UMCB_REQ_GET_FILE_INFO && answer.Error == 0) {
                UMCB_FILE_INFORMATION info = {};
                info.FileAttributes = answer.Attributes;
                info.FileId = 0x99;
                info.NumberOfLinks = 1;
                info.LastWriteTime = 1234;
                RtlCopyMemory(serving_->ParameterData(0), &info, sizeof(info));
            }
            serving_->Block->ReplyStatus = answer.Error;
            serving_->StartExchange();
        }
        // Join comes first, so that the request has finished all its sending. The latest
        // StartExchange is still unanswered at this point, and a request beyond the list would end
        // the wait below with success.
        NTSTATUS status = request->Join().Status;
        EXPECT_EQ(serving_->WaitCall(50), STATUS_TIMEOUT) << "a request more than expected";
        return status;
    }

    VOID Take() {
        UMCB_REQUEST_RECORD& request = serving_->Request();
        RECEIVED received = {request.Kind};
        std::memcpy(received.Fields, (PUCHAR)&request + 8, sizeof(received.Fields));
        // Attribute requests carry a FILE_BASIC_INFORMATION and not text, so they are copied
        // separately below. A lookup has its path in parameter 1, because parameter 0 is where the
        // answer goes; the other kinds have their text in parameter 0.
        if (request.ParameterCount != 0 && request.Kind != UMCB_REQ_SET_FILE_ATTRIBUTES) {
            ULONG index = request.Kind == UMCB_REQ_GET_FILE_INFO ? 1 : 0;
            std::u16string text = Text(serving_->ParameterData(index), request.Parameters[index].Length);
            if (!text.empty() && text.back() == u'\0') text.pop_back();
            received.Text = text;
        }
        if (request.Kind == UMCB_REQ_SET_FILE_ATTRIBUTES)
            std::memcpy(&received.Basic, serving_->ParameterData(0), sizeof(received.Basic));
        received_.push_back(received);
    }

    // Every change the watcher saw, in order.
    static std::vector<CHANGE> Changes(DIRECTORY_WATCH& Watch) {
        std::vector<CHANGE> all;
        for (;;) {
            // One take may hold only part of the changes, so the watch is armed again after each
            // until a take comes back empty.
            std::vector<CHANGE> some = Watch.Take();
            if (some.empty()) return all;
            all.insert(all.end(), some.begin(), some.end());
            Watch.Wait();
        }
    }

    template <typename RECORD>
    static std::vector<UCHAR> Bytes(const RECORD& Record) {
        std::vector<UCHAR> bytes(sizeof(Record));
        std::memcpy(bytes.data(), &Record, sizeof(Record));
        return bytes;
    }

    // A rename or link record: the name's bytes as given, its length as claimed.
    static std::vector<UCHAR> NameRecord(const std::u16string& Name, BOOLEAN Replace, LONG ClaimedLength = -1,
                                         HANDLE Root = NULL) {
        // The offset of the name is used because sizeof would also count the first character and
        // padding. On a 64-bit system it is 20, so "b.txt" makes a record of 20 + 10 = 30 bytes.
        // Link records have the same layout, which is why one builder serves both classes.
        const ULONG fixed = FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName);
        std::vector<UCHAR> bytes(fixed + Name.size() * sizeof(WCHAR));
        auto record = (PFILE_RENAME_INFORMATION)bytes.data();
        record->ReplaceIfExists = Replace;
        record->RootDirectory = Root;
        // The default of -1 claims the true length. Any other value, 0 included, is claimed as
        // given while the bytes of the name stay the same.
        record->FileNameLength = ClaimedLength >= 0 ? (ULONG)ClaimedLength : (ULONG)(Name.size() * sizeof(WCHAR));
        std::memcpy(bytes.data() + fixed, Name.data(), Name.size() * sizeof(WCHAR));
        return bytes;
    }

    PLINK_OBJECT fileLink_ = nullptr;
    PFCB file_ = nullptr;
    PFILE_OBJECT fileObject_ = nullptr;
    PLINK_OBJECT dirLink_ = nullptr;
    PFILE_OBJECT dirObject_ = nullptr;
    std::vector<RECEIVED> received_;
};

FILE_BASIC_INFORMATION Basic(LONGLONG Creation, LONGLONG LastAccess, LONGLONG LastWrite, ULONG Attributes) {
    // ChangeTime stays 0, so a change time found in the request sent cannot have come from the
    // caller.
    FILE_BASIC_INFORMATION info = {};
    info.CreationTime.QuadPart = Creation;
    info.LastAccessTime.QuadPart = LastAccess;
    info.LastWriteTime.QuadPart = LastWrite;
    info.FileAttributes = Attributes;
    return info;
}

struct BASIC_CASE {
    const char* Name;
    BOOLEAN Directory;
    FILE_BASIC_INFORMATION Info;
    std::vector<ANSWER> Answers;
    NTSTATUS Status;
    // 0 where no attributes are sent, either because the request changes times alone or because
    // nothing is sent.
    ULONG SentAttributes;
    ULONG CcbMarks;  // set on the handle afterwards
};

// Attributes are adjusted on the way: NORMAL is dropped beside HIDDEN, and a directory's own bit
// is added to what its caller gave. A last write time of -1 marks the handle without a request.
// The last case shows that the mark stays even if the serving process refuses the time.
const BASIC_CASE BasicCases[] = {
    {"NothingToChangeSendsNothing", FALSE, Basic(0, 0, 0, 0), {}, STATUS_SUCCESS, 0, 0},
    {"DirectoryAttributeOnAFile", FALSE, Basic(0, 0, 0, FILE_ATTRIBUTE_DIRECTORY), {}, STATUS_INVALID_PARAMETER, 0, 0},
    {"TemporaryOnADirectory", TRUE, Basic(0, 0, 0, FILE_ATTRIBUTE_TEMPORARY), {}, STATUS_INVALID_PARAMETER, 0, 0},
    {"NormalDroppedBesideOthers", FALSE, Basic(0, 0, 0, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN),
     {{UMCB_REQ_SET_FILE_ATTRIBUTES}}, STATUS_SUCCESS, FILE_ATTRIBUTE_HIDDEN, 0},
    {"DirectoryKeepsItsAttribute", TRUE, Basic(0, 0, 0, FILE_ATTRIBUTE_HIDDEN), {{UMCB_REQ_SET_FILE_ATTRIBUTES}},
     STATUS_SUCCESS, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, 0},
    {"TimesMarkTheHandle", FALSE, Basic(11, 22, 33, 0), {{UMCB_REQ_SET_FILE_ATTRIBUTES}}, STATUS_SUCCESS, 0,
     CCB_FLAG_USER_SET_CREATION | CCB_FLAG_USER_SET_LAST_ACCESS | CCB_FLAG_USER_SET_LAST_WRITE},
    {"MinusOneStopsLastWriteUpdates", FALSE, Basic(0, 0, -1, 0), {}, STATUS_SUCCESS, 0, CCB_FLAG_USER_SET_LAST_WRITE},
    {"RefusalIsTheAnswer", FALSE, Basic(0, 0, 33, 0), {{UMCB_REQ_SET_FILE_ATTRIBUTES, ErrorAccessDenied}},
     STATUS_ACCESS_DENIED, 0, CCB_FLAG_USER_SET_LAST_WRITE},
};

class BasicCaseTest : public SetInformationTest, public ::testing::WithParamInterface<BASIC_CASE> {};

}  // namespace

TEST_P(BasicCaseTest, TimesAndAttributesAreCheckedSentAndMarkedStale) {
    const BASIC_CASE& c = GetParam();
    PFILE_OBJECT target = c.Directory ? dirObject_ : fileObject_;
    PFCB fcb = c.Directory ? dirLink_->Fcb : file_;
    // Cleared first, so that a stale bit found later was set by this request.
    fcb->FcbState &= ~FCB_STATE_STALE_INFORMATION;
    // Watches the root without its subtree. Both possible targets, \a.txt and \dir, lie directly
    // in it.
    DIRECTORY_WATCH watch(vcb_, u"\\", FALSE);
    watch.Wait();
    NTSTATUS status = Serve([&] { return Set(target, FileBasicInformation, Bytes(c.Info)); }, c.Answers);
    EXPECT_EQ(status, c.Status);
    // The mask includes the change time's mark, which no case expects: setting the other times
    // must not set it.
    EXPECT_EQ(CcbOf(target)->Flags & (CCB_FLAG_USER_SET_CREATION | CCB_FLAG_USER_SET_LAST_ACCESS |
                                      CCB_FLAG_USER_SET_LAST_WRITE | CCB_FLAG_USER_SET_CHANGE_TIME),
              c.CcbMarks);
    // Nothing was received, so there is no first request to look at below; what is left to check
    // is that the record was not marked stale.
    if (c.Answers.empty()) {
        EXPECT_EQ(fcb->FcbState & FCB_STATE_STALE_INFORMATION, 0u) << "a refused request changed the record";
        return;
    }
    const FILE_BASIC_INFORMATION& sent = received_[0].Basic;
    EXPECT_EQ(sent.FileAttributes, c.SentAttributes);
    EXPECT_EQ(sent.LastWriteTime.QuadPart, c.Info.LastWriteTime.QuadPart == -1 ? 0 : c.Info.LastWriteTime.QuadPart);
    EXPECT_NE(sent.ChangeTime.QuadPart, 0) << "the change time is the file system's own";
    // Refused or not, the cached values are stale.
    EXPECT_EQ(fcb->FcbState & (FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES),
              (ULONG)(FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES));
    std::vector<CHANGE> changes = Changes(watch);
    // A report needs success and either attributes sent or a last write time above 0.
    // TimesMarkTheHandle sends no attributes but a last write of 33 and gives one report;
    // RefusalIsTheAnswer sends 33 too, fails, and gives none.
    BOOLEAN reported = NT_SUCCESS(c.Status) && (c.SentAttributes != 0 || c.Info.LastWriteTime.QuadPart > 0);
    EXPECT_EQ(changes.size(), reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Basic, BasicCaseTest, ::testing::ValuesIn(BasicCases),
                         [](const ::testing::TestParamInfo<BASIC_CASE>& info) { return std::string(info.param.Name); });

namespace {

struct SIZE_CASE {
    const char* Name;
    FILE_INFORMATION_CLASS Class;
    BOOLEAN Directory;
    LONGLONG Size;
    // 0 leaves the size unlimited, as the case that grows the file to 300 relies on.
    ULONGLONG MaxFileSize;
    std::vector<ANSWER> Answers;
    NTSTATUS Status;
    // Always the size of the file, which stays 10 in the case that addresses the directory.
    LONGLONG FileSizeAfter;
    // Compared only where a request is expected; a refused one still carried the new size.
    ULONGLONG SentEndOfFile;
};

// Negative sizes, a directory, a size above the maximum and an unchanged size are settled in the
// driver. A size of 5000 against a maximum of 4096 gives STATUS_ACCESS_DENIED, not an error about
// the parameter. Once the serving process is asked, its answer decides: 300 is kept on success,
// and 10 stays after a refusal.
const SIZE_CASE SizeCases[] = {
    {"TopBitRefusedBeforeAnythingIsSent", FileEndOfFileInformation, FALSE, -1, 0, {}, STATUS_INVALID_PARAMETER, 10, 0},
    {"AllocationTopBitRefused", FileAllocationInformation, FALSE, (LONGLONG)0x8000000000000000ull, 0, {},
     STATUS_INVALID_PARAMETER, 10, 0},
    {"DirectoryHasNoEnd", FileEndOfFileInformation, TRUE, 5, 0, {}, STATUS_INVALID_DEVICE_REQUEST, 10, 0},
    {"AboveTheVolumesMaximum", FileEndOfFileInformation, FALSE, 5000, 4096, {}, STATUS_ACCESS_DENIED, 10, 0},
    {"UnchangedSendsNothing", FileEndOfFileInformation, FALSE, 10, 0, {}, STATUS_SUCCESS, 10, 0},
    {"Grown", FileEndOfFileInformation, FALSE, 300, 0, {{UMCB_REQ_SET_FILE_SIZES}}, STATUS_SUCCESS, 300, 300},
    {"Shrunk", FileEndOfFileInformation, FALSE, 4, 0, {{UMCB_REQ_SET_FILE_SIZES}}, STATUS_SUCCESS, 4, 4},
    {"RefusedKeepsTheSize", FileEndOfFileInformation, FALSE, 300, 0, {{UMCB_REQ_SET_FILE_SIZES, ErrorAccessDenied}},
     STATUS_ACCESS_DENIED, 10, 300},
};

class SizeCaseTest : public SetInformationTest, public ::testing::WithParamInterface<SIZE_CASE> {};

}  // namespace

TEST_P(SizeCaseTest, SizesAreCheckedThenToldThenKept) {
    const SIZE_CASE& c = GetParam();
    vcb_->MaxFileSize = c.MaxFileSize;
    // The file's block cache, as far as sizes go: it keeps the size the serving process has.
    FILE_CACHE& cache = *file_->FileCache;
    // The records of both size classes consist of one LARGE_INTEGER, so the same bytes fit either.
    LARGE_INTEGER size = {.QuadPart = c.Size};
    NTSTATUS status = Serve([&] { return Set(c.Directory ? dirObject_ : fileObject_, c.Class, Bytes(size)); },
                            c.Answers);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, c.FileSizeAfter);
    if (!c.Answers.empty()) {
        EXPECT_EQ(received_[0].Fields[2], c.SentEndOfFile);
        EXPECT_EQ(received_[0].Fields[3], UMCB_SIZE_UNCHANGED) << "the allocation follows only where the volume asks";
    }
    // The block cache has to agree with the record whichever way the request went: 300 after
    // growing, 10 after a refusal.
    EXPECT_EQ(cache.FileSize, (ULONGLONG)c.FileSizeAfter);
    vcb_->MaxFileSize = 0;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeCaseTest, ::testing::ValuesIn(SizeCases),
                         [](const ::testing::TestParamInfo<SIZE_CASE>& info) { return std::string(info.param.Name); });

// The cache manager refusing the new sizes after the serving process took them: the record
// and the cache manager keep the old ones.
TEST_F(SetInformationTest, AFailedCacheSizeChangeRollsTheEndOfFileBack) {
    // A real file object, which the cache map references, as the handle's.
    PFILE_OBJECT cached = nullptr;
    RunAsSystemThread([&] {
        // The stream file object is dressed up as the handle's: it gets the file's section
        // pointers, which caching needs, loses the flag that says cleanup is over, and borrows the
        // CCB of fileObject_.
        cached = IoCreateStreamFileObjectLite(NULL, realDevice_);
        cached->SectionObjectPointer = &file_->SectionObjectPointers;
        cached->Flags &= ~FO_CLEANUP_COMPLETE;
        FsSetFileObject(cached, UserFileOpen, file_, CcbOf(fileObject_));
        FsStartCaching(cached, file_);
    });
    // Taken before the request, because the rollback has to restore the allocation as well as the
    // end of file.
    LONGLONG allocation = file_->Header.AllocationSize.QuadPart;
    // Makes one call of CcSetFileSizes fail. The serving process has accepted 5000 by then, so
    // this exercises the path that puts the old sizes back; the count of 2 below is the failed
    // call and the restoring one.
    PlatFaultInject("CcSetFileSizes", 1, STATUS_INSUFFICIENT_RESOURCES);
    LARGE_INTEGER size = {.QuadPart = 5000};
    NTSTATUS status =
        Serve([&] { return Set(cached, FileEndOfFileInformation, Bytes(size)); }, {{UMCB_REQ_SET_FILE_SIZES}});
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(file_->Header.FileSize.QuadPart, 10);
    EXPECT_EQ(file_->Header.AllocationSize.QuadPart, allocation);
    EXPECT_EQ(PlatFaultCallCount("CcSetFileSizes"), 2u) << "the cache manager got the old sizes back";
    PlatFaultClearAll();
    RunAsSystemThread([&] {
        // The cache map is given up before the last reference goes. The contexts are cleared in
        // between because they belong to the fixture, and a close of this object must not find
        // them.
        CcUninitializeCacheMap(cached, NULL, NULL);
        cached->FsContext = cached->FsContext2 = NULL;
        ObDereferenceObject(cached);
    });
}

namespace {

struct DELETE_CASE {
    const char* Name;
    BOOLEAN Directory;
    BOOLEAN DeleteFile;
    ULONG Attributes;
    std::vector<ANSWER> Answers;
    NTSTATUS Status;
    // Expected both on the file object and on the link, which have to agree.
    BOOLEAN Pending;
};

// A directory is first checked for entries with a lookup: success means that something is in it
// and ends the request, while ErrorFileNotFound means that it is empty and lets the delete
// question follow. A read-only file is refused without any question, and taking a delete back
// needs none either.
const DELETE_CASE DeleteCases[] = {
    {"Allowed", FALSE, TRUE, 0, {{UMCB_REQ_CAN_DELETE_FILE}}, STATUS_SUCCESS, TRUE},
    {"ReadOnlyNeverAsks", FALSE, TRUE, FILE_ATTRIBUTE_READONLY, {}, STATUS_CANNOT_DELETE, FALSE},
    {"RefusedLeavesNothingPending", FALSE, TRUE, 0, {{UMCB_REQ_CAN_DELETE_FILE, ErrorAccessDenied}},
     STATUS_ACCESS_DENIED, FALSE},
    {"NonEmptyDirectory", TRUE, TRUE, FILE_ATTRIBUTE_DIRECTORY, {{UMCB_REQ_GET_FILE_INFO}}, STATUS_DIRECTORY_NOT_EMPTY,
     FALSE},
    {"EmptyDirectory", TRUE, TRUE, FILE_ATTRIBUTE_DIRECTORY,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_CAN_DELETE_FILE}}, STATUS_SUCCESS, TRUE},
    {"UndeleteAsksNothing", FALSE, FALSE, 0, {}, STATUS_SUCCESS, FALSE},
};

class DeleteCaseTest : public SetInformationTest, public ::testing::WithParamInterface<DELETE_CASE> {};

}  // namespace

TEST_P(DeleteCaseTest, DeleteOnCloseIsMarkedOnlyOnceAllowed) {
    const DELETE_CASE& c = GetParam();
    PFILE_OBJECT target = c.Directory ? dirObject_ : fileObject_;
    PLINK_OBJECT link = c.Directory ? dirLink_ : fileLink_;
    // The driver decides from the cached attributes here, so the case sets them directly on the
    // record.
    link->Fcb->Attributes = c.Attributes;
    FILE_DISPOSITION_INFORMATION disposition = {c.DeleteFile};
    EXPECT_EQ(Serve([&] { return Set(target, FileDispositionInformation, Bytes(disposition)); }, c.Answers), c.Status);
    EXPECT_EQ(target->DeletePending, c.Pending);
    EXPECT_EQ((link->Flags & LINK_FLAG_DELETE_PENDING) != 0, c.Pending);
    // The link goes back to its normal state before the fixture is torn down, as the delete was
    // only marked and never carried out.
    link->Flags &= ~LINK_FLAG_DELETE_PENDING;
}

INSTANTIATE_TEST_SUITE_P(Deletes, DeleteCaseTest, ::testing::ValuesIn(DeleteCases),
                         [](const ::testing::TestParamInfo<DELETE_CASE>& info) { return std::string(info.param.Name); });

// The root is refused by the driver for both classes, but with different statuses:
// STATUS_CANNOT_DELETE for the disposition and STATUS_INVALID_PARAMETER for the times.
TEST_F(SetInformationTest, TheRootCannotBeDeletedNorChanged) {
    PFILE_OBJECT root = OpenDirectory(rootLink_, 0x46);
    FILE_DISPOSITION_INFORMATION disposition = {TRUE};
    EXPECT_EQ(Serve([&] { return Set(root, FileDispositionInformation, Bytes(disposition)); }, {}),
              STATUS_CANNOT_DELETE);
    FILE_BASIC_INFORMATION basic = Basic(1, 2, 3, 0);
    EXPECT_EQ(Serve([&] { return Set(root, FileBasicInformation, Bytes(basic)); }, {}), STATUS_INVALID_PARAMETER);
}

// A name request re-entering on the thread of a create that purges a file of the volume
// changes nothing.
TEST_F(SetInformationTest, ANameChangeInsideACreateIsRefused) {
    // Simulates the create by its volume flag alone. Both requests would otherwise pass their
    // first checks, so the sharing violation comes from the flag.
    vcb_->VcbState |= VCB_STATE_FLAG_CREATE_IN_PROGRESS;
    FILE_DISPOSITION_INFORMATION disposition = {TRUE};
    EXPECT_EQ(Serve([&] { return Set(fileObject_, FileDispositionInformation, Bytes(disposition)); }, {}),
              STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Serve([&] { return Set(fileObject_, FileRenameInformation, NameRecord(u"b.txt", FALSE)); }, {}),
              STATUS_SHARING_VIOLATION);
    // Turned off before the checks of the record, so that the fixture is torn down with the volume
    // in its usual state.
    vcb_->VcbState &= ~VCB_STATE_FLAG_CREATE_IN_PROGRESS;
    EXPECT_FALSE(fileObject_->DeletePending);
    EXPECT_EQ(Text((PUCHAR)fileLink_->FullName.Buffer, fileLink_->FullName.Length), u"\\a.txt");
}

namespace {

// SameDirectory sends no target open, and the name stands beside the file; IntoDirectory adds an
// open of \dir as the target.
enum TARGET { SameDirectory, IntoDirectory };

struct RENAME_CASE {
    const char* Name;
    std::u16string NewName;
    TARGET Target;
    BOOLEAN Replace;
    std::vector<ANSWER> Answers;
    NTSTATUS Status;
    std::u16string FullNameAfter;
    // What a watch of the root alone sees, in order.
    std::vector<CHANGE> Changes;
    std::u16string RenamedTo;  // the path kind 11 carried
};

// A full rename takes three requests: a lookup of the new name, the rename, and a lookup that
// refreshes the record. A change of case skips the first, since that name would find the file
// itself. A move into \dir shows the root's watcher just a removal, because the new name lies
// below what it watches, and a replaced target is reported as modified. The name of 256 characters
// is 512 bytes against the volume's 510.
const RENAME_CASE RenameCases[] = {
    {"SameNameDoesNothing", u"a.txt", SameDirectory, FALSE, {}, STATUS_SUCCESS, u"\\a.txt", {}, u""},
    {"CaseChangeLooksForNoTarget", u"A.TXT", SameDirectory, FALSE,
     {{UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO}}, STATUS_SUCCESS, u"\\A.TXT",
     {{FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, u"A.TXT"}}, u"\\A.TXT"},
    {"Renamed", u"b.txt", SameDirectory, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO}},
     STATUS_SUCCESS, u"\\b.txt",
     {{FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, u"b.txt"}}, u"\\b.txt"},
    {"Moved", u"b.txt", IntoDirectory, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO}},
     STATUS_SUCCESS, u"\\dir\\b.txt", {{FILE_ACTION_REMOVED, u"a.txt"}}, u"\\dir\\b.txt"},
    {"ReplacedTarget", u"b.txt", SameDirectory, TRUE,
     {{UMCB_REQ_GET_FILE_INFO}, {UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO}}, STATUS_SUCCESS, u"\\b.txt",
     {{FILE_ACTION_REMOVED, u"a.txt"}, {FILE_ACTION_MODIFIED, u"b.txt"}}, u"\\b.txt"},
    {"ExistingTargetWithoutReplace", u"b.txt", SameDirectory, FALSE, {{UMCB_REQ_GET_FILE_INFO}},
     STATUS_OBJECT_NAME_COLLISION, u"\\a.txt", {}, u""},
    {"ExistingDirectoryEvenWithReplace", u"b", SameDirectory, TRUE,
     {{UMCB_REQ_GET_FILE_INFO, 0, FILE_ATTRIBUTE_DIRECTORY}}, STATUS_OBJECT_NAME_COLLISION, u"\\a.txt", {}, u""},
    {"ReadOnlyTarget", u"b.txt", SameDirectory, TRUE, {{UMCB_REQ_GET_FILE_INFO, 0, FILE_ATTRIBUTE_READONLY}},
     STATUS_ACCESS_DENIED, u"\\a.txt", {}, u""},
    // Nothing is reported of a rename the serving process refused.
    {"RefusedReportsNothing", u"b.txt", SameDirectory, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_RENAME_OR_MOVE, ErrorAccessDenied}},
     STATUS_ACCESS_DENIED, u"\\a.txt", {}, u"\\b.txt"},
    // The file was renamed: a failed refresh leaves its values stale, not the rename undone.
    {"FailedRefreshStillRenames", u"b.txt", SameDirectory, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO, ErrorAccessDenied}},
     STATUS_SUCCESS, u"\\b.txt",
     {{FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, u"b.txt"}}, u"\\b.txt"},
    {"NameWithAPathButNoTarget", u"dir\\b.txt", SameDirectory, FALSE, {}, STATUS_INVALID_PARAMETER, u"\\a.txt", {}, u""},
    {"NameLongerThanTheVolumeAllows", std::u16string(256, u'n'), SameDirectory, FALSE, {}, STATUS_OBJECT_NAME_INVALID,
     u"\\a.txt", {}, u""},
};

class RenameCaseTest : public SetInformationTest, public ::testing::WithParamInterface<RENAME_CASE> {};

}  // namespace

TEST_P(RenameCaseTest, RenamesAreToldFirstAndReportedOnceDone) {
    const RENAME_CASE& c = GetParam();
    PFILE_OBJECT target = c.Target == IntoDirectory ? TargetObject(c.NewName) : nullptr;
    // Armed before the request; a change made earlier than the watch would not be in its list.
    DIRECTORY_WATCH watch(vcb_, u"\\", FALSE);
    watch.Wait();
    EXPECT_EQ(Serve([&] { return Set(fileObject_, FileRenameInformation, NameRecord(c.NewName, c.Replace), target); },
                    c.Answers),
              c.Status);
    // After a refusal this is still the old path, so the cached name must not change before the
    // serving process has agreed.
    EXPECT_EQ(Text((PUCHAR)fileLink_->FullName.Buffer, fileLink_->FullName.Length), c.FullNameAfter);
    EXPECT_EQ(Changes(watch), c.Changes);
    std::u16string renamedTo;
    // Lookups also carry a path, so the text is taken from the rename request alone. It stays
    // empty if none was sent.
    for (const RECEIVED& each : received_) {
        if (each.Kind == UMCB_REQ_RENAME_OR_MOVE) renamedTo = each.Text;
    }
    EXPECT_EQ(renamedTo, c.RenamedTo);
    // A single lookup at the end of the list is the check of the target and not a refresh, as in
    // ExistingTargetWithoutReplace; hence the minimum of two answers.
    BOOLEAN refreshed = c.Answers.size() >= 2 && c.Answers.back().Kind == UMCB_REQ_GET_FILE_INFO;
    if (refreshed) {
        BOOLEAN failed = c.Answers.back().Error != 0;
        EXPECT_EQ((file_->FcbState & FCB_STATE_STALE_FILE_ID) != 0, failed);
        if (!failed) {
            EXPECT_EQ(file_->FileId, 0x99u);
        }
    }
    // The renamed link is found under its new name, in its new directory.
    PLINK_OBJECT parent = c.Target == IntoDirectory && NT_SUCCESS(c.Status) ? dirLink_ : rootLink_;
    UNICODE_STRING last = fileLink_->LastComponent;
    RunAsSystemThread([&] { EXPECT_EQ(FsFindChildByName(NULL, parent, &last, TRUE), fileLink_); });
}

INSTANTIATE_TEST_SUITE_P(Renames, RenameCaseTest, ::testing::ValuesIn(RenameCases),
                         [](const ::testing::TestParamInfo<RENAME_CASE>& info) { return std::string(info.param.Name); });

namespace {

struct NAME_LENGTH_CASE {
    const char* Name;
    LONG ClaimedLength;
};

// The name is always "b.txt", 10 bytes. 3 would cut a character in half, 0 leaves no name, and 12
// reaches 2 bytes beyond the record.
const NAME_LENGTH_CASE NameLengthCases[] = {
    {"Odd", 3},
    {"Empty", 0},
    {"PastTheBuffer", 12},
};

class NameLengthTest : public SetInformationTest, public ::testing::WithParamInterface<NAME_LENGTH_CASE> {};

}  // namespace

// The driver checks the name's length itself, whoever sent the request.
TEST_P(NameLengthTest, RenameAndLinkRefuseANameOutsideTheirRecord) {
    // Both classes are tried because they take the same record; each must be refused with nothing
    // sent.
    for (FILE_INFORMATION_CLASS infoClass : {FileRenameInformation, FileLinkInformation}) {
        SCOPED_TRACE(infoClass);
        EXPECT_EQ(Serve([&] { return Set(fileObject_, infoClass, NameRecord(u"b.txt", FALSE, GetParam().ClaimedLength)); },
                        {}),
                  STATUS_INVALID_PARAMETER);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, NameLengthTest, ::testing::ValuesIn(NameLengthCases),
                         [](const ::testing::TestParamInfo<NAME_LENGTH_CASE>& info) {
                             return std::string(info.param.Name);
                         });

// A name relative to a directory handle needs the directory's open: the file's own
// directory is not where it lies.
TEST_F(SetInformationTest, ARootDirectoryWithoutItsOpenIsRefused) {
    for (FILE_INFORMATION_CLASS infoClass : {FileRenameInformation, FileLinkInformation}) {
        // The record names a root directory, but no target open comes with the request. The bare
        // name must not be taken as one beside the file.
        EXPECT_EQ(Serve([&] { return Set(fileObject_, infoClass, NameRecord(u"b.txt", FALSE, -1, (HANDLE)0x40)); }, {}),
                  STATUS_INVALID_PARAMETER);
    }
}

// A target directory open of another volume is never decoded as one of this volume.
TEST_F(SetInformationTest, ATargetOnAnotherVolumeIsNotTheSameDevice) {
    PFILE_OBJECT foreign = OpenDirectory(dirLink_, 0x48);
    VPB other = {};
    // The open is a valid one of \dir in every other respect, so the foreign VPB is the only
    // reason for the refusal.
    foreign->Vpb = &other;
    foreign->FileName = {2, 2, (PWSTR)u"b"};
    for (FILE_INFORMATION_CLASS infoClass : {FileRenameInformation, FileLinkInformation}) {
        EXPECT_EQ(Serve([&] { return Set(fileObject_, infoClass, NameRecord(u"b", FALSE), foreign); }, {}),
                  STATUS_NOT_SAME_DEVICE);
    }
}

TEST_F(SetInformationTest, ADirectoryWithAnOpenFileBelowIsNotRenamed) {
    PLINK_OBJECT below = CreateFile(VEXO_NTC_FCB, u"\\dir\\open.txt", 0x300, 0);
    // The handle count makes the link count as open. It goes back to 0 afterwards, since no real
    // handle stands behind it.
    below->HandleCount = 1;
    EXPECT_EQ(Serve([&] { return Set(dirObject_, FileRenameInformation, NameRecord(u"dir2", FALSE)); }, {}),
              STATUS_ACCESS_DENIED);
    below->HandleCount = 0;
    EXPECT_EQ(Text((PUCHAR)dirLink_->FullName.Buffer, dirLink_->FullName.Length), u"\\dir");
}

// The cached names below a renamed directory go: the next open asks the serving process for
// them under the new path.
TEST_F(SetInformationTest, ARenamedDirectoryDropsTheCachedNamesBelowIt) {
    // No handle is counted on this link, which is what lets the directory's rename go ahead,
    // unlike in the test before.
    PLINK_OBJECT below = CreateFile(VEXO_NTC_FCB, u"\\dir\\cached.txt", 0x300, 0);
    EXPECT_EQ(Serve([&] { return Set(dirObject_, FileRenameInformation, NameRecord(u"dir2", FALSE)); },
                    {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_RENAME_OR_MOVE}, {UMCB_REQ_GET_FILE_INFO}}),
              STATUS_SUCCESS);
    // Index 1 is the rename, after the lookup of the new name at index 0.
    EXPECT_EQ(received_[1].Text, u"\\dir2");
    EXPECT_EQ(Text((PUCHAR)dirLink_->FullName.Buffer, dirLink_->FullName.Length), u"\\dir2");
    EXPECT_FALSE(below->Flags & LINK_FLAG_IN_USE);
    UNICODE_STRING name = below->LastComponent;
    // The lookup under the renamed directory has to miss; a hit would return a record that still
    // belongs to the old path.
    RunAsSystemThread([&] { EXPECT_EQ(FsFindChildByName(NULL, dirLink_, &name, FALSE), nullptr); });
}

namespace {

struct LINK_CASE {
    const char* Name;
    std::u16string NewName;
    TARGET Target;
    BOOLEAN Replace;
    BOOLEAN Directory;
    std::vector<ANSWER> Answers;
    NTSTATUS Status;
    // The path sent to the serving process, also when it then refuses; empty if the request never
    // got that far.
    std::u16string LinkedAt;
};

// A link takes two requests, the lookup of the new name and the link itself, with no refresh after
// it. A name holding a path is refused unless a target directory comes with it, and a stream name
// or a directory as the source is refused before anything is sent.
const LINK_CASE LinkCases[] = {
    {"BesideTheFile", u"b.txt", SameDirectory, FALSE, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_CREATE_HARD_LINK}}, STATUS_SUCCESS, u"\\b.txt"},
    {"InTheTargetDirectory", u"b.txt", IntoDirectory, FALSE, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_CREATE_HARD_LINK}}, STATUS_SUCCESS, u"\\dir\\b.txt"},
    // No drive or "\??\" is dropped from a path: only a bare name lies beside the file.
    {"PathWithoutTargetDirectory", u"\\??\\C:\\dir\\b.txt", SameDirectory, FALSE, FALSE, {},
     STATUS_INVALID_PARAMETER, u""},
    {"ExistingWithoutReplace", u"b.txt", SameDirectory, FALSE, FALSE, {{UMCB_REQ_GET_FILE_INFO}},
     STATUS_OBJECT_NAME_COLLISION, u""},
    {"RefusedByTheServingProcess", u"b.txt", SameDirectory, FALSE, FALSE,
     {{UMCB_REQ_GET_FILE_INFO, ErrorFileNotFound}, {UMCB_REQ_CREATE_HARD_LINK, ErrorAccessDenied}},
     STATUS_ACCESS_DENIED, u"\\b.txt"},
    {"StreamName", u":s", SameDirectory, FALSE, FALSE, {}, STATUS_OBJECT_NAME_INVALID, u""},
    {"DirectoriesHaveNone", u"b", SameDirectory, FALSE, TRUE, {}, STATUS_INVALID_DEVICE_REQUEST, u""},
};

class LinkCaseTest : public SetInformationTest, public ::testing::WithParamInterface<LINK_CASE> {};

}  // namespace

TEST_P(LinkCaseTest, ANewLinksPathComesFromItsDirectory) {
    const LINK_CASE& c = GetParam();
    PFILE_OBJECT target = c.Target == IntoDirectory ? TargetObject(c.NewName) : nullptr;
    PFILE_OBJECT source = c.Directory ? dirObject_ : fileObject_;
    EXPECT_EQ(Serve([&] { return Set(source, FileLinkInformation, NameRecord(c.NewName, c.Replace), target); },
                    c.Answers),
              c.Status);
    std::u16string linkedAt;
    // The lookup carries the same path, so only the link request counts here.
    for (const RECEIVED& each : received_) {
        if (each.Kind == UMCB_REQ_CREATE_HARD_LINK) linkedAt = each.Text;
    }
    EXPECT_EQ(linkedAt, c.LinkedAt);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkCaseTest, ::testing::ValuesIn(LinkCases),
                         [](const ::testing::TestParamInfo<LINK_CASE>& info) { return std::string(info.param.Name); });

TEST_F(SetInformationTest, AVolumeWithoutHardLinksRefusesOne) {
    vcb_->VcbOptions &= ~VCB_OPTION_CREATE_HARD_LINKS;
    EXPECT_EQ(Serve([&] { return Set(fileObject_, FileLinkInformation, NameRecord(u"b.txt", FALSE)); }, {}),
              STATUS_INVALID_DEVICE_REQUEST);
}

// A rename meets another open's batch oplock: it waits, sending nothing, while the holder is
// told; once the holder lets go it runs again on the volume's worker and completes.
TEST_F(SetInformationTest, ARenameWaitsForABatchOplockBreakAndRunsAgain) {
    // A second open of the same file. The rename comes through fileObject_, so the oplock belongs
    // to someone else and has to be broken.
    PFILE_OBJECT holder = Open(file_, fileLink_, 0x49);
    // The holder's oplock requests, held by the oplock package while granted.
    auto RequestOplock = [&](ULONG Code, NTSTATUS* Returned) {
        // Allocated on the heap, because the oplock package keeps the IRP while the oplock is
        // granted, long after this call has returned.
        auto sent = std::make_unique<SENT_IRP>();
        PIRP irp = BuildIrp(sent.get(), volume_, IRP_MJ_FILE_SYSTEM_CONTROL, holder, IRP_MN_USER_FS_REQUEST);
        IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode = Code;
        *Returned = FsRtlOplockFsctrl((POPLOCK)&file_->Oplock, irp, 1);
        return sent;
    };
    NTSTATUS granted = STATUS_UNSUCCESSFUL, acknowledged = STATUS_UNSUCCESSFUL;
    std::unique_ptr<SENT_IRP> batch, ack;
    RunAsSystemThread([&] { batch = RequestOplock(FSCTL_REQUEST_BATCH_OPLOCK, &granted); });
    // For an oplock request, pending means granted: the IRP completes only when the oplock breaks.
    ASSERT_EQ(granted, STATUS_PENDING);
    serving_->StartExchange();
    auto rename = Set(fileObject_, FileRenameInformation, NameRecord(u"b.txt", FALSE));
    // The holder's request completing is the notice of the break. It can only come from the
    // rename, which is now waiting for the acknowledgement.
    ASSERT_EQ(WaitFor(batch.get()), STATUS_SUCCESS);
    EXPECT_EQ(batch->IoStatus.Information, (ULONG_PTR)FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_EQ(serving_->WaitCall(100), STATUS_TIMEOUT) << "the rename went on before the break ended";
    // The acknowledgement ends the break, and only then may the rename send its first request.
    RunAsSystemThread([&] { ack = RequestOplock(FSCTL_OPLOCK_BREAK_ACK_NO_2, &acknowledged); });
    EXPECT_EQ(acknowledged, STATUS_SUCCESS);
    const USHORT kinds[] = {UMCB_REQ_GET_FILE_INFO, UMCB_REQ_RENAME_OR_MOVE, UMCB_REQ_GET_FILE_INFO};
    for (USHORT kind : kinds) {
        ASSERT_EQ(serving_->WaitCall(), STATUS_SUCCESS);
        EXPECT_EQ(serving_->Request().Kind, kind);
        // Only the rename is answered with success. The first lookup has to miss for the name to
        // be free; the second one failing leaves the record stale but does not undo the rename, so
        // no file information has to be written.
        serving_->Block->ReplyStatus = kind == UMCB_REQ_RENAME_OR_MOVE ? 0 : ErrorFileNotFound;
        serving_->StartExchange();
    }
    EXPECT_EQ(rename->Join().Status, STATUS_SUCCESS);
    EXPECT_EQ(Text((PUCHAR)fileLink_->FullName.Buffer, fileLink_->FullName.Length), u"\\b.txt");
}
