// The create path's requests to the serving process: kinds 1 and 17.
#include "filereq_test.h"

namespace {

class CreateRequestTest : public FileRequestTest {};

}  // namespace

TEST_F(CreateRequestTest, TheSendersAreNotBuiltYet) {
    PLINK_OBJECT link = CreateFile(VEXO_NTC_FCB, u"\\a.txt", 0);
    PFILE_OBJECT fileObject = Open(link->Fcb, link, 0);
    NTSTATUS status;
    auto sender = Send(&status, fileObject, [&](PIRP_CONTEXT IrpContext) {
        ACCESS_MASK access = FILE_READ_DATA;
        EXPECT_EQ(FsSendOpenVolumeRequest(vcb_, CcbOf(fileObject), access, 0, NULL), STATUS_NOT_IMPLEMENTED);
        WCHAR name[4];
        USHORT length = 1;
        EXPECT_EQ(FsSendGetFileNameByIdRequest(IrpContext, vcb_, NULL, 5, name, &length), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(length, 0);
        return FsSendCreateRequest(IrpContext, vcb_, link->Fcb, CcbOf(fileObject), 0, &access, FILE_OPEN, 0, 0, NULL,
                                   NULL, NULL);
    });
    ASSERT_TRUE(sender->Wait());
    sender.reset();
    EXPECT_EQ(status, STATUS_NOT_IMPLEMENTED);
}
