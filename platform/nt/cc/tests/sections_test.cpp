// What create, cleanup and close ask of a stream that may have no cache map: flushes, purges,
// size changes and the end of a cache map that is not there succeed with nothing to do; and
// the section state the memory manager answers from (a process's writable view) as a test
// gives it to a file.
#include "cctestfs.h"

namespace {

TEST_F(CcTest, WithoutACacheMapFlushPurgeSizesAndUninitializeSucceedAndSendNothing) {
    MakeFile(u"uncached", CcTestPattern(PAGE_SIZE, 41));
    HANDLE handle = Open(u"uncached");
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    ForgetRequests();
    PSECTION_OBJECT_POINTERS sections = fileObject->SectionObjectPointer;
    ASSERT_FALSE(CcIsFileCached(fileObject));

    IO_STATUS_BLOCK ioStatus = {STATUS_PENDING, 7};
    CcFlushCache(sections, NULL, 0, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 0u);
    EXPECT_TRUE(CcPurgeCacheSection(sections, NULL, 0, TRUE));
    CC_FILE_SIZES sizes = {};
    sizes.FileSize.QuadPart = 10;
    CcSetFileSizes(fileObject, &sizes);
    CACHE_UNINITIALIZE_EVENT done;
    KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
    EXPECT_TRUE(CcUninitializeCacheMap(fileObject, &sizes.FileSize, &done));
    EXPECT_EQ(KeReadStateEvent(&done.Event), 1);
    EXPECT_TRUE(MmFlushImageSection(sections, MmFlushForDelete));
    EXPECT_TRUE(MmCanFileBeTruncated(sections, &sizes.FileSize));
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(sections), 0u);

    EXPECT_TRUE(Requests(IRP_MJ_READ, TRUE).empty());
    EXPECT_TRUE(Requests(IRP_MJ_WRITE, TRUE).empty());
    EXPECT_EQ(sections->DataSectionObject, nullptr);
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

TEST_F(CcTest, AWritableUserViewIsCountedAndKeepsTheSectionUntilUnmapped) {
    MakeFile(u"mapped", CcTestPattern(PAGE_SIZE, 42));
    HANDLE handle = Open(u"mapped");
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    PSECTION_OBJECT_POINTERS sections = fileObject->SectionObjectPointer;

    ASSERT_EQ(MmMapUserWritableView(fileObject), STATUS_SUCCESS);
    ASSERT_EQ(MmMapUserWritableView(fileObject), STATUS_SUCCESS);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(sections), 2u);
    EXPECT_FALSE(MmForceSectionClosed(sections, TRUE)) << "a mapped view keeps its section";
    MmTrimSections();
    EXPECT_NE(sections->DataSectionObject, nullptr);

    MmUnmapUserWritableView(fileObject);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(sections), 1u);
    MmUnmapUserWritableView(fileObject);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(sections), 0u);
    EXPECT_EQ(sections->DataSectionObject, nullptr) << "a section without pages goes with its last view";
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

}  // namespace
