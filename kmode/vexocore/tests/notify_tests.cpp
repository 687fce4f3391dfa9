// Directory change reports of a file: one per name, one for a name given, and a stream
// reported under its file.
#include "volume_test.h"

#include <string>

namespace {

struct TEST_LINK {
    std::u16string Name;
    LINK_OBJECT Link;
};

// A link whose last component starts at the given character.
void AddLink(PFCB Fcb, TEST_LINK* Test, const std::u16string& Name, size_t LastComponent) {
    Test->Name = Name;
    Test->Link = {};
    Test->Link.NodeTypeCode = VEXO_NTC_LINK_OBJECT;
    Test->Link.Fcb = Fcb;
    Test->Link.FullName.Buffer = Test->Name.data();
    Test->Link.FullName.Length = Test->Link.FullName.MaximumLength = (USHORT)(Name.size() * sizeof(WCHAR));
    Test->Link.LastComponent.Buffer = Test->Name.data() + LastComponent;
    Test->Link.LastComponent.Length = (USHORT)((Name.size() - LastComponent) * sizeof(WCHAR));
    InsertTailList(&Fcb->LinkList, &Test->Link.FcbLinks);
}

}  // namespace

TEST_F(VolumeTest, ChangesAreReportedUnderEveryNameOfTheFile) {
    RunAsSystemThread([&] {
        FsRtlpTakeChangeReports();
        PFCB fcb = CreateFcb();
        TEST_LINK first, second;
        AddLink(fcb, &first, u"\\docs\\report.txt", 6);
        AddLink(fcb, &second, u"\\old\\names\\REPORT~1.TXT", 11);
        FsReportChange(vcb_, fcb, NULL, FILE_NOTIFY_CHANGE_SIZE, FILE_ACTION_MODIFIED);

        UNICODE_STRING given;
        RtlInitUnicodeString(&given, u"\\docs\\new name.txt");
        FsReportChange(vcb_, fcb, &given, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);

        std::vector<FSRTLP_CHANGE_REPORT> reports = FsRtlpTakeChangeReports();
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[0].FullTargetName, u"\\docs\\report.txt");
        EXPECT_EQ(reports[0].TargetNameOffset, 6 * sizeof(WCHAR));
        EXPECT_EQ(reports[1].FullTargetName, u"\\old\\names\\REPORT~1.TXT");
        EXPECT_EQ(reports[1].TargetNameOffset, 11 * sizeof(WCHAR));
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(reports[i].NotifyList, &vcb_->DirNotifyList);
            EXPECT_EQ(reports[i].FilterMatch, (ULONG)FILE_NOTIFY_CHANGE_SIZE);
            EXPECT_EQ(reports[i].Action, (ULONG)FILE_ACTION_MODIFIED);
            EXPECT_EQ(reports[i].StreamName, u"");
        }
        EXPECT_EQ(reports[2].FullTargetName, u"\\docs\\new name.txt");
        EXPECT_EQ(reports[2].TargetNameOffset, 6 * sizeof(WCHAR));
        EXPECT_EQ(reports[2].Action, (ULONG)FILE_ACTION_RENAMED_NEW_NAME);
    });
}

TEST_F(VolumeTest, AStreamIsReportedUnderItsFile) {
    RunAsSystemThread([&] {
        FsRtlpTakeChangeReports();
        PFCB stream = CreateFcb();
        stream->FcbState |= FCB_STATE_NAMED_STREAM;
        TEST_LINK link;
        AddLink(stream, &link, u"\\dir\\file:data", 9);
        FsReportChange(vcb_, stream, NULL, FILE_NOTIFY_CHANGE_STREAM_SIZE, FILE_ACTION_MODIFIED_STREAM);
        std::vector<FSRTLP_CHANGE_REPORT> reports = FsRtlpTakeChangeReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].FullTargetName, u"\\dir\\file");
        EXPECT_EQ(reports[0].TargetNameOffset, 5 * sizeof(WCHAR));
        EXPECT_EQ(reports[0].StreamName, u"data");
        EXPECT_EQ(reports[0].Action, (ULONG)FILE_ACTION_MODIFIED_STREAM);
    });
}
