// The creators of the volume's records: what a new root, directory, file, stream and handle
// record carry, where each is entered, and that every failed allocation leaves nothing
// behind; the walks, look-ups, purges and handle snapshots over what they made.
#include "volume_test.h"

#include <umcbfile.h>

#include <string>

namespace {

// Length counts bytes and the buffer need not end in a null, so the text is cut by length and
// never scanned.
std::u16string Text(PCUNICODE_STRING String) {
    return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

// A reply as the serving process would give it for a file. The four times differ so that a creator
// that mixes them up is noticed, and a FileId of 0 leaves the id for the driver to make up.
UMCB_FILE_INFORMATION Information(ULONG Attributes, ULONGLONG FileId = 0) {
    UMCB_FILE_INFORMATION info = {};
    info.CreationTime = 11;
    info.LastAccessTime = 12;
    info.LastWriteTime = 13;
    info.ChangeTime = 14;
    info.EndOfFile = 300;
    info.AllocationSize = 4096;
    info.FileId = FileId;
    info.FileAttributes = Attributes;
    info.NumberOfLinks = 2;
    return info;
}

// The record must have at least one name: with an empty list Flink is the list head itself, and
// the result would point at something that is no link.
PLINK_OBJECT FirstLink(PFCB Fcb) { return CONTAINING_RECORD(Fcb->LinkList.Flink, LINK_OBJECT, FcbLinks); }

// SetUp mounts the volume without making a root. Tests that use Create call FsCreateRootDcb first,
// since Create falls back on Root(), which reads RootDcb. The bodies run on a system thread
// through RunAsSystemThread.
class RecordCreationTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        if (HasFatalFailure()) return;
        MountVolumeRecord();
    }

    PLINK_OBJECT Root() { return FirstLink(vcb_->RootDcb); }

    // A child of the root made with the creator for the node type from Info.
    PFCB Create(NODE_TYPE_CODE Type, PCWSTR Name, const UMCB_FILE_INFORMATION& Info, NTSTATUS* Status,
                PFCB Source = NULL, PLINK_OBJECT Parent = NULL) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        // The creators report failure by raising, which CatchRaised turns into the status. The
        // pointer then stays NULL, so callers have to look at the status before they use the
        // record.
        PFCB fcb = NULL;
        *Status = CatchRaised([&] {
            fcb = Type == VEXO_NTC_DCB ? FsCreateDcb(NULL, vcb_, Parent ? Parent : Root(), &name, &Info)
                                       : FsCreateFcb(NULL, vcb_, Source, Parent ? Parent : Root(), &name, &Info);
        });
        return fcb;
    }
};

}  // namespace

TEST_F(RecordCreationTest, TheRootIsADirectoryOf1980WithItsOwnIdAndAnotherRootStopsTheSystem) {
    RunAsSystemThread([&] {
        // With change times kept by the volume, ChangeTime can be checked along with the other
        // three; the next test leaves the flag alone and expects 0 for a file.
        vcb_->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
        PFCB root = FsCreateRootDcb(NULL, vcb_);
        EXPECT_EQ(vcb_->RootDcb, root);
        EXPECT_EQ(NodeType(root), VEXO_NTC_ROOT_DCB);
        EXPECT_EQ(root->Attributes, (ULONG)FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(root->FileId, FS_ROOT_FILE_ID);
        EXPECT_EQ(root->LinkCount, 1u);
        for (const LARGE_INTEGER& time : {root->CreationTime, root->LastAccessTime, root->LastWriteTime, root->ChangeTime})
            EXPECT_EQ(time.QuadPart, 0x01A8E79FE1D58000LL);
        EXPECT_EQ(Text(&Root()->FullName), u"\\");
        EXPECT_EQ(Root()->ParentLink, nullptr);
        EXPECT_TRUE(IsListEmpty(&vcb_->FcbList)) << "the root is not in the volume's file list";
        // The volume counts names here, and the root's own link is the one. Later tests compare
        // with 1 to show that a failed creation left only the root.
        EXPECT_EQ(vcb_->LinkCount, 1u);
        EXPECT_NE(root->Queue, nullptr);
    });
    // The death test runs its statement in a child process, so the first root survives in this
    // one. The pattern stops twelve digits into the first parameter and leaves the last four free
    // to vary.
    EXPECT_DEATH(RunAsSystemThread([&] { FsCreateRootDcb(NULL, vcb_); }), "STOP: 0x00000022 \\(0x000000000046");
}

// FILE_ATTRIBUTE_NORMAL is meaningful only alone: with READONLY beside it the bit is dropped, by
// itself it stays, and a directory reported with no attributes still gets the directory bit.
TEST_F(RecordCreationTest, FilesAndDirectoriesTakeTheAnswerAndDirectoriesComeFirst) {
    RunAsSystemThread([&] {
        FsCreateRootDcb(NULL, vcb_);
        NTSTATUS status;
        PFCB file = Create(VEXO_NTC_FCB, u"a.txt", Information(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        PFCB normal = Create(VEXO_NTC_FCB, u"n.txt", Information(FILE_ATTRIBUTE_NORMAL), &status);
        // Made last on purpose, so that its place at the head of the child list cannot come from
        // the order of creation.
        PFCB dir = Create(VEXO_NTC_DCB, u"docs", Information(0, 77), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);

        EXPECT_EQ(file->Attributes, (ULONG)FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(normal->Attributes, (ULONG)FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(dir->Attributes, (ULONG)FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(dir->FileId, 77u);
        EXPECT_NE(file->FileId, 0u);
        EXPECT_NE(file->FileId, normal->FileId) << "two files reported with id 0 get different ids";
        EXPECT_EQ(file->CreationTime.QuadPart, 11);
        EXPECT_EQ(file->ChangeTime.QuadPart, 0) << "change times are kept only when the volume keeps them";
        EXPECT_EQ(file->Header.FileSize.QuadPart, 300);
        EXPECT_EQ(file->Header.AllocationSize.QuadPart, 4096);
        // Taken from the reply's NumberOfLinks, although only one name of the file has a record
        // here. This is a different count from the volume's LinkCount below.
        EXPECT_EQ(file->LinkCount, 2u);
        EXPECT_EQ(file->Header.IsFastIoPossible, FastIoIsPossible);
        EXPECT_NE(file->FileLock, nullptr);
        EXPECT_EQ(dir->FileLock, nullptr);

        // Directories lead the parent's children, files follow in their order.
        std::vector<PFCB> order;
        for (PLIST_ENTRY e = Root()->ChildList.Flink; e != &Root()->ChildList; e = e->Flink)
            order.push_back(CONTAINING_RECORD(e, LINK_OBJECT, SiblingLinks)->Fcb);
        EXPECT_EQ(order, (std::vector<PFCB>{dir, file, normal}));
        // The root's link and the three children.
        EXPECT_EQ(vcb_->LinkCount, 4u);

        // Each is found in the name tree, by its own name, and by id.
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"DOCS");
        // The directory was made as docs. FsFindChildByName finds it by DOCS even with FALSE as
        // its last argument, while for FsFindChildLink that argument decides: TRUE ignores case,
        // FALSE wants the exact spelling.
        EXPECT_EQ(FsFindChildByName(NULL, Root(), &name, FALSE)->Fcb, dir);
        EXPECT_EQ(FsFindChildLink(vcb_->RootDcb, &name, TRUE)->Fcb, dir);
        EXPECT_EQ(FsFindChildLink(vcb_->RootDcb, &name, FALSE), nullptr);
        EXPECT_EQ(FsFindFcbById(NULL, vcb_, 77), dir);
        EXPECT_EQ(FsFindFcbById(NULL, vcb_, FS_ROOT_FILE_ID), vcb_->RootDcb);
        // An unknown id answers NULL and does not raise.
        EXPECT_EQ(FsFindFcbById(NULL, vcb_, 78), nullptr);
    });
}

// The reply for the stream deliberately disagrees with its file: id 9 against 5, no attributes
// against hidden, two links. The stream must show the file's id and attributes and a link count of
// 1. Its parent is the file's link, not the root, which is why the full name joins without a
// backslash.
TEST_F(RecordCreationTest, AStreamIsNamedAfterItsFileAndTakesItsIdentity) {
    RunAsSystemThread([&] {
        FsCreateRootDcb(NULL, vcb_);
        NTSTATUS status;
        PFCB file = Create(VEXO_NTC_FCB, u"n", Information(FILE_ATTRIBUTE_HIDDEN, 5), &status);
        PFCB stream = Create(VEXO_NTC_FCB, u":s", Information(0, 9), &status, file, FirstLink(file));
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Text(&FirstLink(stream)->FullName), u"\\n:s");
        EXPECT_EQ(Text(&FirstLink(stream)->LastComponent), u":s");
        EXPECT_TRUE(stream->FcbState & FCB_STATE_NAMED_STREAM);
        EXPECT_EQ(stream->FileId, 5u);
        EXPECT_EQ(stream->Attributes, (ULONG)FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(stream->LinkCount, 1u);

        // The backing names: a backslash before a file's name, none before a stream's, whose
        // routing flags lose the read-only bit.
        UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\??\\C:\\back"), own = RTL_CONSTANT_STRING(u"n");
        UNICODE_STRING streamName = RTL_CONSTANT_STRING(u":s");
        // The file's backing name has to be built first, because it is the prefix of the stream's.
        // Both get flags 0x41; the file keeps them, the stream loses bit 0x1 and ends with 0x40.
        ASSERT_EQ(FsBuildName(file, &prefix, &own, 0x41), STATUS_SUCCESS);
        ASSERT_EQ(FsBuildName(stream, &file->BackingFileName, &streamName, 0x41), STATUS_SUCCESS);
        EXPECT_EQ(Text(&file->BackingFileName), u"\\??\\C:\\back\\n");
        EXPECT_EQ(Text(&stream->BackingFileName), u"\\??\\C:\\back\\n:s");
        EXPECT_EQ(file->BackingRoutingFlags, 0x41u);
        EXPECT_EQ(stream->BackingRoutingFlags, 0x40u);
        EXPECT_TRUE(stream->FcbState & FCB_STATE_BACKING_FILE);
    });
}

// Every allocation a creator makes can fail; each failure answers its status and leaves the
// volume and the pool as they were (the verifier counts the pool at teardown).
TEST_F(RecordCreationTest, EachFailedAllocationLeavesNothingBehind) {
    RunAsSystemThread([&] {
        FsCreateRootDcb(NULL, vcb_);
        // Round n fails the n-th pool allocation. The loop needs no count of them: once n exceeds
        // what the creator allocates, the fault never fires, the creation succeeds and the loop
        // ends.
        for (ULONG call = 1;; call++) {
            PlatFaultInject("ExAllocatePoolWithTag", call, STATUS_INSUFFICIENT_RESOURCES);
            NTSTATUS status;
            PFCB fcb = Create(VEXO_NTC_FCB, u"f", Information(0), &status);
            // Cleared before anything else runs, since a fault that did not fire would otherwise
            // hit a later allocation.
            PlatFaultClearAll();
            if (NT_SUCCESS(status)) {
                // The name goes before its record, because FirstLink finds it through the record's
                // list.
                FsDeleteLink(NULL, FirstLink(fcb));
                FsDeleteFcb(NULL, fcb);
                // Success in the first round would mean that no failure was tried at all.
                EXPECT_GT(call, 1u);
                break;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "call " << call;
            EXPECT_TRUE(IsListEmpty(&vcb_->FcbList));
            EXPECT_TRUE(IsListEmpty(&Root()->ChildList));
            EXPECT_EQ(Root()->ChildNameTree, nullptr);
            EXPECT_EQ(vcb_->LinkCount, 1u);
        }
    });
}

TEST_F(RecordCreationTest, AFullNameTooLongIsRefusedWithTheRecordUndone) {
    RunAsSystemThread([&] {
        FsCreateRootDcb(NULL, vcb_);
        // These characters take 65534 bytes and the leading backslash two more. The sum, 65536, is
        // one above what the 16-bit length of a UNICODE_STRING can hold.
        std::u16string longName(32767, u'a');
        NTSTATUS status;
        Create(VEXO_NTC_DCB, (PCWSTR)longName.c_str(), Information(0), &status);
        EXPECT_EQ(status, STATUS_DATA_OVERRUN);
        EXPECT_TRUE(IsListEmpty(&vcb_->FcbList));
        EXPECT_EQ(vcb_->LinkCount, 1u);
    });
}

// The close IRP and request exist from the start, so closing the handle later does not depend on
// memory being available; the cleanup pair is there only when the volume asks for cleanup notices.
TEST_F(RecordCreationTest, HandleRecordsHoldTheirReferencesAndNoticesUntilDeleted) {
    struct CASE {
        ULONG VolumeState;
        BOOLEAN Cleanup;
    } cases[] = {{0, FALSE}, {VCB_STATE_FLAG_CLEANUP_REQUESTS, TRUE}};
    for (const CASE& c : cases) {
        RunAsSystemThread([&] {
            // Only the cleanup flag is replaced; the volume's other state bits keep their values.
            vcb_->VcbState = (vcb_->VcbState & ~VCB_STATE_FLAG_CLEANUP_REQUESTS) | c.VolumeState;
            PFILE_OBJECT fileObject = NULL;
            ASSERT_EQ(CatchRaised([&] { fileObject = IoCreateStreamFileObject(NULL, realDevice_); }), STATUS_SUCCESS);
            // Each case has its own path, since nothing here removes the link the case before it
            // added.
            std::u16string path = c.Cleanup ? u"\\h.txt" : u"\\g.txt";
            PLINK_OBJECT link = AddPath(path);
            PCCB ccb = FsCreateCcb(NULL, link, fileObject);
            EXPECT_EQ(ccb->Link, link);
            EXPECT_EQ(ccb->FileObject, fileObject);
            EXPECT_EQ(ccb->Process, PsGetCurrentProcess());
            EXPECT_EQ(ccb->Thread, PsGetCurrentThread());
            EXPECT_NE(ccb->CloseIrp, nullptr);
            EXPECT_NE(ccb->CloseRequest, nullptr);
            EXPECT_EQ(ccb->CleanupIrp != nullptr, c.Cleanup);
            EXPECT_EQ(ccb->CleanupRequest != nullptr, c.Cleanup);

            // A snapshot of the handles through the link, freed with the handle record.
            InsertTailList(&link->Fcb->CcbList, &ccb->CcbLinks);
            // The handle record was put in the file's list by hand just above;
            // FsSnapshotOpenHandles counts what it finds there. No cleanup has run, so the single
            // handle appears in both counts.
            POPEN_HANDLE_SNAPSHOT snapshot = NULL;
            ASSERT_EQ(FsSnapshotOpenHandles(link->Fcb, link, &snapshot), STATUS_SUCCESS);
            EXPECT_EQ(Text(&snapshot->FullName), path);
            EXPECT_EQ(snapshot->HandleCount, 1u);
            EXPECT_EQ(snapshot->UncleanedHandleCount, 1u);
            EXPECT_EQ(snapshot->Handles[0].ProcessId, (ULONG)(ULONG_PTR)PsGetCurrentProcessId());
            InsertTailList(&ccb->OpenHandleSnapshots, &snapshot->SnapshotLinks);
            // The record must leave the file's list before it is freed, or the list would keep
            // pointers into freed memory. The file object is released last, since the handle
            // record refers to it.
            RemoveEntryList(&ccb->CcbLinks);
            FsDeleteCcb(NULL, ccb);
            ObDereferenceObject(fileObject);
        });
    }
}

TEST_F(RecordCreationTest, AHandleRecordThatCannotPreallocateItsNoticesIsNotMade) {
    RunAsSystemThread([&] {
        // With cleanup notices on, the creator has both pairs to allocate, so the injected
        // failures can reach the cleanup pair as well as the close pair.
        vcb_->VcbState |= VCB_STATE_FLAG_CLEANUP_REQUESTS;
        PFILE_OBJECT fileObject = NULL;
        ASSERT_EQ(CatchRaised([&] { fileObject = IoCreateStreamFileObject(NULL, realDevice_); }), STATUS_SUCCESS);
        PLINK_OBJECT link = AddPath(u"\\h.txt");
        for (const char* routine : {"IoAllocateIrp", "ExAllocatePoolWithTag"}) {
            // Four is a bound, not the number of allocations: a call the creator does not reach
            // lets it succeed, and the record is then deleted so that the next round starts afresh
            // on the same link and file object.
            for (ULONG call = 1; call <= 4; call++) {
                PlatFaultInject(routine, call, STATUS_INSUFFICIENT_RESOURCES);
                PCCB ccb = NULL;
                NTSTATUS status = CatchRaised([&] { ccb = FsCreateCcb(NULL, link, fileObject); });
                PlatFaultClearAll();
                if (NT_SUCCESS(status)) {
                    FsDeleteCcb(NULL, ccb);
                } else {
                    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << routine << " " << call;
                }
            }
        }
        ObDereferenceObject(fileObject);
    });
}

// The second name of the shared file lies outside the purged directory, and the last steps depend
// on that: the record turns bad only when its last name leaves the tree.
TEST_F(RecordCreationTest, APurgeTakesEveryNameBelowOutOfItsTreeAndMarksTheRecordsBad) {
    RunAsSystemThread([&] {
        PLINK_OBJECT dir = AddPath(u"\\dir", VEXO_NTC_DCB);
        PLINK_OBJECT inner = AddPath(u"\\dir\\inner");
        PLINK_OBJECT outside = AddPath(u"\\outside");
        // A file with a second name elsewhere stays good while that name is in its tree.
        PLINK_OBJECT shared = AddPath(u"\\dir\\shared");
        AddName(shared->Fcb, u"\\other");

        // The walk visits every link below the directory.
        std::vector<PFCB> walked;
        // The walk keeps its place in current, which each call moves on, and dir marks the top it
        // must not leave. It starts at the directory but does not return it, so only the two files
        // are expected.
        PLINK_OBJECT current = dir;
        for (PFCB fcb = FsGetNextFcb(NULL, &current, dir); fcb != NULL; fcb = FsGetNextFcb(NULL, &current, dir))
            walked.push_back(fcb);
        EXPECT_EQ(walked, (std::vector<PFCB>{inner->Fcb, shared->Fcb}));

        // Takes a single link and works down from it: the shared file loses its name under the
        // directory, yet its record stays good through the other one.
        FsPurgeLink(NULL, dir);
        for (PLINK_OBJECT link : {dir, inner, shared}) EXPECT_FALSE(link->Flags & LINK_FLAG_IN_USE);
        EXPECT_EQ(dir->Fcb->FcbCondition, (ULONG)FcbBad);
        EXPECT_EQ(inner->Fcb->FcbCondition, (ULONG)FcbBad);
        EXPECT_EQ(shared->Fcb->FcbCondition, (ULONG)FcbGood);
        EXPECT_EQ(outside->Fcb->FcbCondition, (ULONG)FcbGood);

        // With NULL for the link every remaining name of the record goes, here the one outside the
        // directory.
        FsPurgeLinks(NULL, shared->Fcb, NULL);
        EXPECT_EQ(shared->Fcb->FcbCondition, (ULONG)FcbBad);
    });
}
