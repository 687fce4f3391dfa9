// The cache at the machine's shutdown: the dirty data of every stream is written, and the
// sections no cache map uses go with their file objects' closes, before any driver hears
// IRP_MJ_SHUTDOWN. The file system stays loaded, as one with files open does.
#include "cctestfs.h"

namespace {

class CcShutdownTest : public CcTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = 0.01;  // no lazy-writer scan comes before the shutdown
        return options;
    }
    // The machine is down already: nothing is left to purge.
    void TearDown() override {
        MachineTest::TearDown();
        CcTestForgetFiles();
    }
};

}  // namespace

TEST_F(CcShutdownTest, DirtyDataIsWrittenAndSectionsDroppedBeforeTheDriversHearOfTheShutdown) {
    PDEVICE_OBJECT device = driver_->DeviceObject;
    ASSERT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
    driver_->DriverUnload = NULL;
    std::vector<UCHAR> original = CcTestPattern(PAGE_SIZE, 30);
    CCTEST_FCB* fcb = MakeFile(u"down", original);
    HANDLE handle = Open(u"down");
    std::vector<UCHAR> written = CcTestPattern(100, 0x99);
    ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_NE(fcb->SectionObjects.SharedCacheMap, nullptr) << "the dirty data keeps the map";
    ForgetRequests();

    Shutdown();
    int write = -1, close = -1, shutdown = -1;
    for (size_t i = 0; i < CcTestState.Requests.size(); i++) {
        const CCTEST_REQUEST& request = CcTestState.Requests[i];
        if (request.MajorFunction == IRP_MJ_WRITE && (request.Flags & IRP_PAGING_IO) && write < 0) write = (int)i;
        if (request.MajorFunction == IRP_MJ_CLOSE && close < 0) close = (int)i;
        if (request.MajorFunction == IRP_MJ_SHUTDOWN && shutdown < 0) shutdown = (int)i;
    }
    ASSERT_GE(write, 0);
    EXPECT_TRUE(CcTestState.Requests[write].InLazyWrite) << "written between the lazy-write callbacks";
    EXPECT_LT(write, close);
    EXPECT_LT(close, shutdown);
    std::vector<UCHAR> expected = original;
    std::copy(written.begin(), written.end(), expected.begin());
    EXPECT_EQ(Disk(fcb), expected);
    EXPECT_EQ(fcb->SectionObjects.DataSectionObject, nullptr);
}

TEST_F(CcTest, AnImageViewKeepsTheImageSectionAndTheFileFromTruncation) {
    CCTEST_FCB* fcb = MakeFile(u"image", CcTestPattern(PAGE_SIZE, 31));
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjects;
    LARGE_INTEGER zero = {};
    EXPECT_TRUE(MmFlushImageSection(sections, MmFlushForWrite)) << "no image section";
    ASSERT_EQ(MmMapImageView(sections), STATUS_SUCCESS);
    EXPECT_FALSE(MmFlushImageSection(sections, MmFlushForWrite));
    EXPECT_FALSE(MmCanFileBeTruncated(sections, &zero));
    EXPECT_FALSE(MmForceSectionClosed(sections, TRUE));
    MmUnmapImageView(sections);
    EXPECT_TRUE(MmCanFileBeTruncated(sections, &zero));
    EXPECT_NE(sections->ImageSectionObject, nullptr) << "the section outlives its last view";
    EXPECT_TRUE(MmFlushImageSection(sections, MmFlushForDelete));
    EXPECT_EQ(sections->ImageSectionObject, nullptr);
}
