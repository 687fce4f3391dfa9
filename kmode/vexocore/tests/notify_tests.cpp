// Directory change reports of a file: one per name, one for a name given, and a stream
// reported under its file, as the change notifications waiting on the volume receive them.
#include "directory_watch.h"
#include "volume_test.h"

#include <string>

namespace {

class NotifyReportTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsSystemThread([&] { ownSync_ = EnsureNotifySync(vcb_); });
    }
    void TearDown() override {
        RunAsSystemThread([&] { ReleaseNotifySync(vcb_, ownSync_); });
        VolumeTest::TearDown();
    }

    BOOLEAN ownSync_ = FALSE;
};

}  // namespace

TEST_F(NotifyReportTest, ChangesAreReportedUnderEveryNameOfTheFile) {
    RunAsSystemThread([&] {
        DIRECTORY_WATCH docs(vcb_, u"\\docs", FALSE);
        DIRECTORY_WATCH tree(vcb_, u"\\", TRUE);
        docs.Wait();
        tree.Wait();
        PFCB fcb = AddPath(u"\\docs\\report.txt")->Fcb;
        AddName(fcb, u"\\old\\names\\REPORT~1.TXT");
        FsReportChange(vcb_, fcb, NULL, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);

        UNICODE_STRING given;
        RtlInitUnicodeString(&given, u"\\docs\\new name.txt");
        FsReportChange(vcb_, fcb, &given, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);

        // The first change completed each waiting request; the rest waited for the next one.
        EXPECT_EQ(docs.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"report.txt"}}));
        EXPECT_EQ(tree.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"docs\\report.txt"}}));
        docs.Wait();
        tree.Wait();
        EXPECT_EQ(docs.Take(), (std::vector<CHANGE>{{FILE_ACTION_RENAMED_NEW_NAME, u"new name.txt"}}));
        EXPECT_EQ(tree.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED, u"old\\names\\REPORT~1.TXT"},
                                                    {FILE_ACTION_RENAMED_NEW_NAME, u"docs\\new name.txt"}}));
    });
}

TEST_F(NotifyReportTest, AStreamIsReportedUnderItsFile) {
    RunAsSystemThread([&] {
        DIRECTORY_WATCH dir(vcb_, u"\\dir", FALSE);
        dir.Wait();
        PFCB stream = AddRecord(AddPath(u"\\dir\\file"), u":data")->Fcb;
        EXPECT_TRUE(stream->FcbState & FCB_STATE_NAMED_STREAM);
        FsReportChange(vcb_, stream, NULL, FILE_NOTIFY_CHANGE_STREAM_SIZE, FILE_ACTION_MODIFIED_STREAM);
        EXPECT_EQ(dir.Take(), (std::vector<CHANGE>{{FILE_ACTION_MODIFIED_STREAM, u"file:data"}}));
    });
}
