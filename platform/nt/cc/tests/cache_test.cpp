// The cache manager as a file system meets it: the paging requests a cached read or write
// brings (which, on which thread, at which offsets), what a caller that may not wait is told,
// write-through, the lazy writer between the file system's callbacks and its failures,
// flushes, purges, size changes, the end of cache maps, the data section that outlives them,
// the write throttle, MDL chains and read-ahead.
#include "cctestfs.h"

#include <thread>

namespace {

// The paging requests checked against this must match it exactly, so a request with one flag more
// or less fails the test.
constexpr ULONG CcTestPagingFlags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;

// Copies the bytes out. Nothing checks the range, so Offset + Length must not pass the end of
// Data.
std::vector<UCHAR> Slice(const std::vector<UCHAR>& Data, size_t Offset, size_t Length) {
    return std::vector<UCHAR>(Data.begin() + Offset, Data.begin() + Offset + Length);
}

// Index of the first recorded request of the kind at or after From; -1 when none.
int IndexOf(UCHAR MajorFunction, size_t From = 0) {
    // The lock is held for the whole search because worker threads and the lazy writer add
    // requests too. The comparison looks at the major function alone, so a cached request and a
    // paging request of the same kind both match.
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    for (size_t i = From; i < CcTestState.Requests.size(); i++) {
        if (CcTestState.Requests[i].MajorFunction == MajorFunction) return (int)i;
    }
    return -1;
}

// Fails the next Count paging writes with the status.
void FailPagingWrites(NTSTATUS Status, int Count) {
    // The count sits behind a shared_ptr because the handler outlives this call and std::function
    // needs a copyable callable, which an atomic held by value would not give. Every copy of the
    // handler then counts down the same number.
    auto left = std::make_shared<std::atomic<int>>(Count);
    CcTestState.PagingFault = [=](const CCTEST_REQUEST& Request) {
        // Reads pass without using up the count, so a page-in that comes before the write under
        // test cannot swallow the failure meant for it.
        if (Request.MajorFunction != IRP_MJ_WRITE || left->load() <= 0) return STATUS_SUCCESS;
        (*left)--;
        return Status;
    };
}

}  // namespace

// The file's 5000 bytes end 904 bytes into page 1. A read of 600 bytes at 4100 stays inside that
// page, so the one page-in expected starts at 4096 and asks for a whole page, although the file
// ends before the page does.
TEST_F(CcTest, AMissPagesInOnTheReadersThreadAndAHitSendsNothing) {
    std::vector<UCHAR> data = CcTestPattern(5000, 1);
    MakeFile(u"a", data);
    HANDLE handle = Open(u"a");
    std::vector<UCHAR> got;
    ASSERT_EQ(Read(handle, 4100, 600, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, Slice(data, 4100, 600));
    std::vector<CCTEST_REQUEST> pageIns = Requests(IRP_MJ_READ, TRUE);
    ASSERT_EQ(pageIns.size(), 1u);
    const CCTEST_REQUEST& pageIn = pageIns[0];
    EXPECT_EQ(pageIn.Flags, CcTestPagingFlags);
    EXPECT_EQ(pageIn.Offset, (LONGLONG)PAGE_SIZE);
    EXPECT_EQ(pageIn.Length, PAGE_SIZE);
    EXPECT_EQ(pageIn.Thread, PsGetCurrentThread());
    EXPECT_EQ(pageIn.RequestorMode, KernelMode);
    EXPECT_TRUE(pageIn.HasMdl);
    // The page-in is sent while the cached read is still being served on the same thread, so the
    // top-level IRP recorded for it must still be the reader's own.
    EXPECT_EQ(pageIn.TopLevel, Requests(IRP_MJ_READ)[0].Irp) << "the reader's request stays top level";

    ForgetRequests();
    // The range 4096 to 5000 runs exactly to the end of the file and lies in the page already
    // brought in, so it must be served from the cache.
    ASSERT_EQ(Read(handle, 4096, 904, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, Slice(data, 4096, 904));
    // The page-in came back short at the end of the file: the rest of the page reads as zeroes
    // once the file grows over it, though the device left other bytes there.
    ASSERT_EQ(Write(handle, 6000, {1, 2, 3}), STATUS_SUCCESS);
    // Bytes 5000 to 5999 are the gap between the old end and the write at 6000. The write lands in
    // page 1 as well, which is already valid, so nothing is read again and the zeroes must come
    // from the cached page itself.
    ASSERT_EQ(Read(handle, 5000, 1000, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, std::vector<UCHAR>(1000, 0));
    EXPECT_TRUE(Requests(IRP_MJ_READ, TRUE).empty()) << "a hit sends no paging request";
    ZwClose(handle);
}

// The first row is a device error that reaches the caller unchanged. The second is a status that
// file systems do not expect from an I/O error, so the read answers the general
// STATUS_UNEXPECTED_IO_ERROR in its place.
TEST_F(CcTest, AFailedPageInFailsTheReadWithItsStatusAsAFileSystemLetsItThrough) {
    struct {
        NTSTATUS Device;
        NTSTATUS Read;
    } cases[] = {
        {STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_DATA_ERROR},
        {STATUS_ACCESS_VIOLATION, STATUS_UNEXPECTED_IO_ERROR},
    };
    int n = 0;
    for (const auto& row : cases) {
        // Each row gets a file of its own, fail0 and then fail1, so no page cached by one row can
        // turn the next row's read into a hit.
        std::u16string name = u"fail" + std::u16string(1, (char16_t)(u'0' + n++));
        MakeFile(name, CcTestPattern(PAGE_SIZE, 2));
        HANDLE handle = Open(name);
        // This handler fails every paging request and captures by reference. It has to be cleared
        // before the second read, which needs a working device, and before the locals it refers to
        // are gone.
        CcTestState.PagingFault = [&](const CCTEST_REQUEST&) { return row.Device; };
        std::vector<UCHAR> got;
        EXPECT_EQ(Read(handle, 0, 10, &got), row.Read);
        CcTestState.PagingFault = nullptr;
        EXPECT_EQ(Read(handle, 0, 10, &got), STATUS_SUCCESS) << "the failed page is not kept";
        ZwClose(handle);
    }
}

TEST_F(CcTest, TheFirstCacheMapsFailureFailsTheRequest) {
    MakeFile(u"nomap", CcTestPattern(100, 3));
    HANDLE handle = Open(u"nomap");
    // The failure is injected where the first cached read sets up its cache map. The later read
    // succeeds without the injection being removed, so it covers that first call and no more.
    PlatFaultInject("CcInitializeCacheMap", 1, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<UCHAR> got;
    EXPECT_EQ(Read(handle, 0, 10, &got), STATUS_INSUFFICIENT_RESOURCES);
    // A failed set-up must leave no shared map behind in the section pointers, so that the next
    // read can start from nothing.
    EXPECT_EQ(Fcb(u"nomap")->SectionObjects.SharedCacheMap, nullptr);
    EXPECT_EQ(Read(handle, 0, 10, &got), STATUS_SUCCESS);
    ZwClose(handle);
}

TEST_F(CcTest, ACallerThatMayNotWaitGetsFalseWithNothingCopiedAndReadAheadFetchesThePage) {
    std::vector<UCHAR> data = CcTestPattern(3 * PAGE_SIZE, 4);
    MakeFile(u"nowait", data);
    HANDLE handle = Open(u"nowait");
    std::vector<UCHAR> got;
    // The first read creates the cache map on the file object, which the direct CcCopyRead and
    // CcCopyWrite calls below rely on.
    ASSERT_EQ(Read(handle, 0, 10, &got), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    ForgetRequests();

    std::vector<UCHAR> buffer(100, 0xAB);
    LARGE_INTEGER offset;
    // The offset lies in page 2, the last of the file, which the read of page 0 did not need. The
    // request therefore misses and, with Wait FALSE, has to be refused.
    offset.QuadPart = 2 * PAGE_SIZE + 5;
    IO_STATUS_BLOCK ioStatus;
    EXPECT_FALSE(CcCopyRead(fileObject, &offset, 100, FALSE, buffer.data(), &ioStatus));
    // The 0xAB filling shows that a refused read leaves the caller's buffer untouched.
    EXPECT_EQ(buffer, std::vector<UCHAR>(100, 0xAB));
    // The worker pages in before it calls ReleaseFromReadAhead, so once the release is recorded
    // the page-in is recorded too, and the same read with Wait FALSE can succeed.
    ASSERT_TRUE(Eventually([&] { return !Requests(CCTEST_RELEASE_AHEAD).empty(); }));
    std::vector<CCTEST_REQUEST> pageIns = Requests(IRP_MJ_READ, TRUE);
    ASSERT_EQ(pageIns.size(), 1u);
    EXPECT_EQ(pageIns[0].Offset, 2LL * PAGE_SIZE);
    EXPECT_TRUE(pageIns[0].InReadAhead);
    EXPECT_TRUE(PsIsSystemThread(pageIns[0].Thread));
    EXPECT_EQ(pageIns[0].TopLevel, (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    EXPECT_TRUE(CcCopyRead(fileObject, &offset, 100, FALSE, buffer.data(), &ioStatus));
    EXPECT_EQ(buffer, Slice(data, offset.QuadPart, 100));

    // A write into part of a page that holds valid data must read it first.
    offset.QuadPart = PAGE_SIZE + 10;
    // Ten bytes at PAGE_SIZE + 10 cover part of page 1, which is not cached yet. The refusal must
    // come before anything is marked dirty; the same write with Wait TRUE reads the page first and
    // then dirties it.
    EXPECT_FALSE(CcCopyWrite(fileObject, &offset, 10, FALSE, buffer.data()));
    EXPECT_FALSE(CcIsThereDirtyData(fileObject->Vpb));
    EXPECT_TRUE(CcCopyWrite(fileObject, &offset, 10, TRUE, buffer.data()));
    EXPECT_TRUE(CcIsThereDirtyData(fileObject->Vpb));
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

// Each row writes one range to a four-page file and lists the offsets of the page-ins it may
// cause. Afterwards a flush lets the disk be compared with the bytes worked out here, which shows
// that skipping a read did not damage the data around the write.
TEST_F(CcTest, AWriteReadsOnlyThePagesItCoversInPartThatHoldValidData) {
    struct {
        const char* Case;
        LONGLONG Offset;
        ULONG Length;
        LONGLONG ValidData;
        std::vector<LONGLONG> PageIns;
    } cases[] = {
        {"a whole page", PAGE_SIZE, PAGE_SIZE, 4 * PAGE_SIZE, {}},
        {"part of a valid page", PAGE_SIZE + 100, 10, 4 * PAGE_SIZE, {PAGE_SIZE}},
        {"parts of two valid pages", PAGE_SIZE - 10, 20, 4 * PAGE_SIZE, {0}},
        {"part of a page past valid data", 2 * PAGE_SIZE + 100, 10, 2 * PAGE_SIZE, {}},
        {"past the end of the file", 5 * PAGE_SIZE + 1, 10, 4 * PAGE_SIZE, {}},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Case);
        std::u16string name = u"w" + std::u16string(1, (char16_t)(u'0' + n++));
        std::vector<UCHAR> original = CcTestPattern(4 * PAGE_SIZE, 5);
        CCTEST_FCB* fcb = MakeFile(name, original, row.ValidData);
        HANDLE handle = Open(name);
        ForgetRequests();
        std::vector<UCHAR> written = CcTestPattern(row.Length, 0x40);
        ASSERT_EQ(Write(handle, row.Offset, written), STATUS_SUCCESS);
        std::vector<LONGLONG> pageIns;
        // One entry stands for one request, not one page, and the order is the order of sending.
        for (const CCTEST_REQUEST& request : Requests(IRP_MJ_READ, TRUE)) pageIns.push_back(request.Offset);
        EXPECT_EQ(pageIns, row.PageIns);

        IO_STATUS_BLOCK ioStatus;
        ASSERT_EQ(ZwFlushBuffersFile(handle, &ioStatus), STATUS_SUCCESS);
        std::vector<UCHAR> expected = original;
        // The size is only ever raised, and the new bytes are zero. For the last row it becomes 5
        // * 4096 + 1 + 10 = 20491, with zeroes from the old end up to the write.
        expected.resize(std::max<size_t>(expected.size(), row.Offset + row.Length));
        // A page that was past valid data was zeroed, not read.
        for (LONGLONG at = row.ValidData; at < (LONGLONG)original.size(); at++) {
            // Only the page the write touched is zeroed past valid data. In the row with two valid
            // pages, page 2 turns to zeroes around the written bytes, while page 3 was never dirty
            // and keeps its old bytes on the disk.
            if (at / PAGE_SIZE == row.Offset / PAGE_SIZE) expected[at] = 0;
        }
        std::copy(written.begin(), written.end(), expected.begin() + row.Offset);
        EXPECT_EQ(Disk(fcb), expected);
        ZwClose(handle);
    }
}

TEST_F(CcTest, AWriteThroughIsWrittenOnTheWritersThreadBeforeItReturns) {
    CCTEST_FCB* fcb = MakeFile(u"through", CcTestPattern(2 * PAGE_SIZE, 6));
    HANDLE handle = Open(u"through", FILE_WRITE_THROUGH);
    // With its acquires refused the lazy writer writes nothing, so the write found below can only
    // come from the write-through itself.
    CcTestState.LazyRefusals = 1000000;
    ForgetRequests();
    std::vector<UCHAR> written = CcTestPattern(20, 0x77);
    ASSERT_EQ(Write(handle, PAGE_SIZE + 10, written), STATUS_SUCCESS);
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    // The write changes 20 bytes, but writing back works in whole pages: one request, starting at
    // the page boundary below the data.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Flags, CcTestPagingFlags);
    EXPECT_EQ(writes[0].Offset, (LONGLONG)PAGE_SIZE);
    EXPECT_EQ(writes[0].Thread, PsGetCurrentThread());
    EXPECT_EQ(writes[0].TopLevel, Requests(IRP_MJ_WRITE)[0].Irp) << "the writer's request stays top level";
    EXPECT_EQ(Slice(Disk(fcb), PAGE_SIZE + 10, 20), written);
    ZwClose(handle);
}

// The file is one page long and the write adds 100 bytes at its end, so page 1 is new and the
// valid data grows to 4096 + 100 = 4196. The checks follow one lazy write in order: acquire,
// paging write, valid data told, release.
TEST_F(CcTest, TheLazyWriterWritesBetweenItsCallbacksOnItsOwnThreadAndTellsTheValidData) {
    CCTEST_FCB* fcb = MakeFile(u"lazy", CcTestPattern(PAGE_SIZE, 7));
    HANDLE handle = Open(u"lazy");
    // A refused acquire ends that stream's turn with nothing written and the page still dirty, so
    // the next scan asks again. Two refusals mean the write can go at the third acquire at the
    // earliest.
    CcTestState.LazyRefusals = 2;
    ForgetRequests();
    std::vector<UCHAR> written = CcTestPattern(100, 0x11);
    ASSERT_EQ(Write(handle, PAGE_SIZE, written), STATUS_SUCCESS);
    EXPECT_TRUE(Requests(IRP_MJ_WRITE, TRUE).empty()) << "a cached write waits for the lazy writer";
    // The release is the last callback of the turn, so waiting for it means the write and the
    // valid-data request have been recorded. A page is taken only when its DirtyScan + 2 <=
    // CcpScan, so this lasts several scans.
    ASSERT_TRUE(Eventually([&] { return !Requests(CCTEST_RELEASE_LAZY).empty(); }));

    EXPECT_GE(Requests(CCTEST_ACQUIRE_LAZY).size(), 3u) << "two refusals, then the acquire that went";
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Offset, (LONGLONG)PAGE_SIZE);
    EXPECT_TRUE(writes[0].InLazyWrite);
    EXPECT_TRUE(PsIsSystemThread(writes[0].Thread));
    EXPECT_NE(writes[0].Thread, PsGetCurrentThread());
    EXPECT_EQ(writes[0].TopLevel, (PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    std::vector<CCTEST_REQUEST> valid = Requests(IRP_MJ_SET_INFORMATION);
    ASSERT_EQ(valid.size(), 1u);
    EXPECT_TRUE(valid[0].AdvanceOnly);
    // The length told is the exact 4196, not a page multiple: with no page dirty or being written
    // any more, CcpWrittenValidData returns the cached valid data as it stands.
    EXPECT_EQ(valid[0].Offset, (LONGLONG)PAGE_SIZE + 100);
    EXPECT_TRUE(valid[0].InLazyWrite);
    EXPECT_LT(IndexOf(IRP_MJ_WRITE), IndexOf(IRP_MJ_SET_INFORMATION));
    // CcpAdvanceValidData runs before ReleaseFromLazyWrite, so the file system still holds what it
    // acquired when its valid data length moves.
    EXPECT_LT(IndexOf(IRP_MJ_SET_INFORMATION), IndexOf(CCTEST_RELEASE_LAZY));
    EXPECT_EQ(fcb->Header.ValidDataLength.QuadPart, (LONGLONG)PAGE_SIZE + 100);
    EXPECT_EQ(Slice(Disk(fcb), PAGE_SIZE, 100), written);

    // Nothing more is dirty: later scans neither write nor tell again.
    ForgetRequests();
    // A scan acquires only for aged dirty pages or for valid data beyond what was told. Both are
    // settled now, so further scans must pass this stream by.
    WaitForLazyWrites();
    EXPECT_TRUE(Requests(IRP_MJ_WRITE, TRUE).empty());
    EXPECT_TRUE(Requests(IRP_MJ_SET_INFORMATION).empty());
    ZwClose(handle);
}

// One paging write fails for each status, and the lazy writer's next steps are observed. For the
// two passing failures CcpKeepsDirty has the page marked dirty again; for the others the data is
// given up and a popup reports it.
TEST_F(CcTest, ALazyWriteThatFailsStaysDirtyOnlyForALockOrAVolumeToVerify) {
    struct {
        NTSTATUS Status;
        BOOLEAN Retried;
    } cases[] = {
        {STATUS_FILE_LOCK_CONFLICT, TRUE},
        {STATUS_VERIFY_REQUIRED, TRUE},
        {STATUS_DISK_FULL, FALSE},
        {STATUS_DEVICE_DATA_ERROR, FALSE},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.Status);
        std::u16string name = u"lost" + std::u16string(1, (char16_t)(u'0' + n++));
        std::vector<UCHAR> original = CcTestPattern(PAGE_SIZE, 8);
        CCTEST_FCB* fcb = MakeFile(name, original);
        HANDLE handle = Open(name);
        // Takes away popups left from before, so that those counted below belong to this row.
        IopTakeHardErrors();
        ForgetRequests();
        FailPagingWrites(row.Status, 1);
        std::vector<UCHAR> written = CcTestPattern(10, 0x22);
        ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return !Requests(CCTEST_RELEASE_LAZY, FALSE, name).empty(); }));
        WaitForLazyWrites();
        std::vector<IOP_HARD_ERROR> popups = IopTakeHardErrors();
        if (row.Retried) {
            // The first write fails and the second succeeds. The page gets its old DirtyScan back,
            // so it still counts as aged and the next scan can take it without a new wait.
            EXPECT_EQ(Requests(IRP_MJ_WRITE, TRUE, name).size(), 2u);
            EXPECT_EQ(Slice(Disk(fcb), 0, 10), written);
            EXPECT_TRUE(popups.empty());
        } else {
            EXPECT_EQ(Requests(IRP_MJ_WRITE, TRUE, name).size(), 1u);
            EXPECT_EQ(Disk(fcb), original);
            ASSERT_EQ(popups.size(), 1u);
            EXPECT_EQ(popups[0].Status, STATUS_LOST_WRITEBEHIND_DATA);
            EXPECT_TRUE(popups[0].Informational);
            // A search within the string is enough, since the popup carries the file object's
            // whole FileName and not just the bare name.
            EXPECT_NE(popups[0].String.find(name), std::u16string::npos) << "the popup names the file";
        }
        // NULL is no wildcard: it matches the maps whose file object has no Vpb, and the files of
        // this fixture are of that kind.
        EXPECT_FALSE(CcIsThereDirtyData(NULL));
        ZwClose(handle);
    }
}

TEST_F(CcTest, AFlushAnswersItsFirstFailureOrTheBytesWrittenAndAPurgeLosesDirtyData) {
    std::vector<UCHAR> original = CcTestPattern(2 * PAGE_SIZE, 9);
    CCTEST_FCB* fcb = MakeFile(u"flush", original);
    HANDLE handle = Open(u"flush");
    // Keeps the lazy writer from cleaning the pages, so the byte counts below depend on the
    // flushes alone.
    CcTestState.LazyRefusals = 1000000;
    std::vector<UCHAR> written = CcTestPattern(2 * PAGE_SIZE, 0x33);
    ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);

    // Both dirty pages lie side by side in one chunk and go as one write, so a single injected
    // failure fails the whole flush and leaves the disk as it was.
    FailPagingWrites(STATUS_DEVICE_DATA_ERROR, 1);
    IO_STATUS_BLOCK ioStatus;
    EXPECT_EQ(ZwFlushBuffersFile(handle, &ioStatus), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Disk(fcb), original);
    // A NULL offset takes the whole stream. The two pages count in full here, because a caller's
    // flush keeps what it failed to write dirty.
    CcFlushCache(&fcb->SectionObjects, NULL, 0, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 2u * PAGE_SIZE) << "the failed pages stayed dirty";
    EXPECT_EQ(Disk(fcb), written);
    CcFlushCache(&fcb->SectionObjects, NULL, 0, &ioStatus);
    EXPECT_EQ(ioStatus.Information, 0u) << "a page is clean once written";

    // Dirties page 0 with bytes that never reach the disk. The purge drops it along with the clean
    // page 1, so the read that follows needs both pages and fetches them in one request.
    ASSERT_EQ(Write(handle, 0, CcTestPattern(PAGE_SIZE, 0x44)), STATUS_SUCCESS);
    EXPECT_TRUE(CcPurgeCacheSection(&fcb->SectionObjects, NULL, 0, FALSE));
    EXPECT_FALSE(CcIsThereDirtyData(NULL));
    ForgetRequests();
    std::vector<UCHAR> got;
    ASSERT_EQ(Read(handle, 0, 2 * PAGE_SIZE, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, written) << "the purged write is lost";
    EXPECT_EQ(Requests(IRP_MJ_READ, TRUE).size(), 1u);
    ZwClose(handle);
}

// Three dirty pages are cut to 4096 + 100 = 4196 bytes. Pages 0 and 1 still hold part of the file
// and page 2 does not, so the flush must write two pages and nothing of the third.
TEST_F(CcTest, ShrinkingDropsThePagesPastTheNewEndDirtyOrNot) {
    CCTEST_FCB* fcb = MakeFile(u"shrink", {});
    HANDLE handle = Open(u"shrink");
    CcTestState.LazyRefusals = 1000000;
    std::vector<UCHAR> written = CcTestPattern(3 * PAGE_SIZE, 0x55);
    ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);
    ASSERT_EQ(SetEndOfFile(handle, PAGE_SIZE + 100), STATUS_SUCCESS);
    ForgetRequests();
    IO_STATUS_BLOCK ioStatus;
    ASSERT_EQ(ZwFlushBuffersFile(handle, &ioStatus), STATUS_SUCCESS);
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Offset, 0);
    // The paging write covers whole pages and runs past the end of the file at 4196; the disk
    // contents compared next still stop at 4196.
    EXPECT_EQ(writes[0].Length, 2 * PAGE_SIZE);
    EXPECT_EQ(Disk(fcb), Slice(written, 0, PAGE_SIZE + 100));

    ASSERT_EQ(SetEndOfFile(handle, 3 * PAGE_SIZE), STATUS_SUCCESS);
    std::vector<UCHAR> got;
    // Reads from 4196 to 12288, that is, the rest of page 1 and all of page 2. Page 1 stayed
    // cached through the shrink, so its tail must have been zeroed, not merely hidden by the
    // smaller size.
    ASSERT_EQ(Read(handle, PAGE_SIZE + 100, 2 * PAGE_SIZE - 100, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, std::vector<UCHAR>(2 * PAGE_SIZE - 100, 0)) << "nothing of the old end comes back";
    ZwClose(handle);
}

// The uninitialize is tried twice: with dirty data, where the shared map lives on until the lazy
// writer has written it, and with a clean map, which goes within the call.
TEST_F(CcTest, UninitializingWithATruncateSizeDropsThePagesPastItAndTheEventComesWithTheMapsEnd) {
    CCTEST_FCB* fcb = MakeFile(u"uninit", CcTestPattern(2 * PAGE_SIZE, 10));
    HANDLE handle = Open(u"uninit");
    CcTestState.LazyRefusals = 1000000;
    std::vector<UCHAR> written = CcTestPattern(2 * PAGE_SIZE, 0x66);
    ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    ForgetRequests();

    // The event lives on this stack and is signalled later by whoever ends the map, so it must not
    // go out of scope before the wait below has succeeded.
    CACHE_UNINITIALIZE_EVENT dirty;
    KeInitializeEvent(&dirty.Event, NotificationEvent, FALSE);
    LARGE_INTEGER truncate;
    truncate.QuadPart = PAGE_SIZE;
    fcb->Header.FileSize = truncate;  // as the file system truncating the file would
    EXPECT_FALSE(CcUninitializeCacheMap(fileObject, &truncate, &dirty));
    EXPECT_EQ(fileObject->PrivateCacheMap, nullptr);
    EXPECT_NE(fcb->SectionObjects.SharedCacheMap, nullptr) << "dirty data keeps the shared map";
    EXPECT_EQ(KeReadStateEvent(&dirty.Event), 0);
    // From here the lazy writer may acquire the stream. It writes page 0, finds the map clean and
    // without users, and deletes it, which sets the event.
    CcTestState.LazyRefusals = 0;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100000000LL;  // ten seconds of machine time
    EXPECT_EQ(KeWaitForSingleObject(&dirty.Event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(fcb->SectionObjects.SharedCacheMap, nullptr);
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    ASSERT_EQ(writes.size(), 1u);
    // Page 1 lay past the truncate size and was dropped while dirty, so the one write begins at 0.
    EXPECT_EQ(writes[0].Offset, 0);
    EXPECT_EQ(Slice(Disk(fcb), 0, PAGE_SIZE), Slice(written, 0, PAGE_SIZE));

    // A clean map goes at once.
    std::vector<UCHAR> got;
    // The file object lost its private map above, so this read sets up a new one and leaves it
    // clean.
    ASSERT_EQ(Read(handle, 0, 10, &got), STATUS_SUCCESS);
    CACHE_UNINITIALIZE_EVENT clean;
    KeInitializeEvent(&clean.Event, NotificationEvent, FALSE);
    EXPECT_TRUE(CcUninitializeCacheMap(fileObject, NULL, &clean));
    EXPECT_NE(KeReadStateEvent(&clean.Event), 0);
    EXPECT_EQ(fcb->SectionObjects.SharedCacheMap, nullptr);
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

// A closed handle ends the cache maps but not the data section, whose cached pages still need the
// file object. Each way of getting rid of the section must then let that file object go, and its
// close must arrive on a system thread, not on the caller's.
TEST_F(CcTest, TheDataSectionKeepsItsFileObjectUntilItGoesAndTheCloseComesOnASystemThread) {
    enum { Purge, ForceClose, TrimOnDemand, TrimByAge, TrimByPages } ways[] = {Purge, ForceClose, TrimOnDemand,
                                                                               TrimByAge, TrimByPages};
    int n = 0;
    for (auto way : ways) {
        SCOPED_TRACE(way);
        std::u16string name = u"keep" + std::u16string(1, (char16_t)(u'0' + n++));
        CCTEST_FCB* fcb = MakeFile(name, CcTestPattern(2 * PAGE_SIZE, 11));
        HANDLE handle = Open(name);
        std::vector<UCHAR> got;
        ASSERT_EQ(Read(handle, 0, 2 * PAGE_SIZE, &got), STATUS_SUCCESS);
        ZwClose(handle);
        LONG closes = CcTestState.Closes;
        EXPECT_EQ(fcb->SectionObjects.SharedCacheMap, nullptr) << "the cleanup ended the cache maps";
        EXPECT_NE(fcb->SectionObjects.DataSectionObject, nullptr);
        // The files of earlier rows have been closed by now, so exactly one created file object is
        // still open: the one this row's section holds.
        EXPECT_EQ(closes, CcTestState.Creates - 1) << "the section holds the file object";
        // Forgetting the requests after the handle is closed leaves the section's own close as the
        // single IRP_MJ_CLOSE to find.
        ForgetRequests();
        switch (way) {
        case Purge:
            EXPECT_TRUE(CcPurgeCacheSection(&fcb->SectionObjects, NULL, 0, FALSE));
            break;
        case ForceClose:
            EXPECT_TRUE(MmForceSectionClosed(&fcb->SectionObjects, TRUE));
            break;
        case TrimOnDemand:
            MmTrimSections();
            break;
        case TrimByAge:
            MmSetSectionTrimLimits(0, 100);
            break;
        case TrimByPages:
            MmSetSectionTrimLimits(1, 0);
            break;
        }
        // The close comes from another thread, so the count is polled instead of read at once. The
        // section pointer is checked only after that.
        ASSERT_TRUE(Eventually([&] { return CcTestState.Closes == closes + 1; }));
        // Puts the limits back to zero before the next row, whose section has to survive until its
        // own way of ending it.
        MmSetSectionTrimLimits(0, 0);
        EXPECT_EQ(fcb->SectionObjects.DataSectionObject, nullptr);
        std::vector<CCTEST_REQUEST> close = Requests(IRP_MJ_CLOSE);
        ASSERT_EQ(close.size(), 1u);
        EXPECT_TRUE(PsIsSystemThread(close[0].Thread));
        EXPECT_NE(close[0].Thread, PsGetCurrentThread());
    }
}

namespace {

// What the posted writes leave behind: the tag of each, in the order they ran, and the thread that
// ran it. The routine runs on the lazy writer's thread, so both lists change under Lock.
struct CCTEST_POSTS {
    std::mutex Lock;
    std::vector<ULONG_PTR> Order;
    std::vector<PETHREAD> Threads;
};

VOID CcTestPostWrite(PVOID Context1, PVOID Context2) {
    auto* posts = (CCTEST_POSTS*)Context1;
    std::lock_guard<std::mutex> guard(posts->Lock);
    posts->Order.push_back((ULONG_PTR)Context2);
    posts->Threads.push_back(PsGetCurrentThread());
}

}  // namespace

// Two dirty pages fill a limit of two and the lazy writer is refused, so nothing can go. Three
// writes are deferred and a fourth caller waits; once the pages are written, the queue must empty
// from the front.
TEST_F(CcTest, WritesPastTheDirtyLimitWaitOrAreDeferredAndGoInOrderRetriedFirst) {
    MakeFile(u"throttle", {});
    HANDLE handle = Open(u"throttle");
    CcpSetDirtyPageThreshold(2);
    CcTestState.LazyRefusals = 1000000;
    ASSERT_EQ(Write(handle, 0, CcTestPattern(2 * PAGE_SIZE, 12)), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    // Zero bytes make zero pages and 2 + 0 <= 2 fits. One byte is rounded up to a page, and 2 + 1
    // is over the limit.
    EXPECT_TRUE(CcCanIWrite(fileObject, 0, FALSE, FALSE));
    EXPECT_FALSE(CcCanIWrite(fileObject, 1, FALSE, FALSE));

    CCTEST_POSTS posts;
    CcDeferWrite(fileObject, CcTestPostWrite, &posts, (PVOID)1, PAGE_SIZE, FALSE);
    CcDeferWrite(fileObject, CcTestPostWrite, &posts, (PVOID)2, PAGE_SIZE, FALSE);
    // Retrying puts this entry at the front, so the queue goes from 1, 2 to 3, 1, 2.
    CcDeferWrite(fileObject, CcTestPostWrite, &posts, (PVOID)3, PAGE_SIZE, TRUE);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        // The queue is not empty and this caller is not retrying, so it joins at the back and may
        // return only after the three deferred writes.
        EXPECT_TRUE(CcCanIWrite(fileObject, PAGE_SIZE, TRUE, FALSE));
        waited = true;
    });
    // Lets scans pass while the acquires are still refused: the dirty count stays at two and
    // neither the waiter nor a deferred write may go.
    WaitForLazyWrites();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(posts.Order.empty());

    CcTestState.LazyRefusals = 0;
    // The waiter stands last in the queue, and each routine runs before the next entry is taken.
    // Once it has returned, the three routines have finished too, and posts can be read and later
    // go out of scope.
    ASSERT_TRUE(Eventually([&] { return waited.load(); }));
    waiter.join();
    std::lock_guard<std::mutex> guard(posts.Lock);
    EXPECT_EQ(posts.Order, (std::vector<ULONG_PTR>{3, 1, 2}));
    for (PETHREAD thread : posts.Threads) EXPECT_TRUE(PsIsSystemThread(thread));
    // The limit is global to the cache manager; zero brings back the default for the system size,
    // so later tests are not throttled.
    CcpSetDirtyPageThreshold(0);
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

// A read chain is held and released first, then one write chain is completed and another aborted.
// While a chain is out its pages must resist purge and truncation; afterwards the disk must show
// the completed write and no trace of the aborted one.
TEST_F(CcTest, MdlChainsHoldTheCachedPagesUntilCompletedOrAborted) {
    std::vector<UCHAR> data = CcTestPattern(0x12000, 13);
    CCTEST_FCB* fcb = MakeFile(u"mdl", data);
    HANDLE handle = Open(u"mdl");
    CcTestState.LazyRefusals = 1000000;
    std::vector<UCHAR> got;
    ASSERT_EQ(Read(handle, 0, 1, &got), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjects;

    LARGE_INTEGER offset, zero = {}, past;
    // The range runs from 0xF800 to 0x10800 and crosses the chunk boundary at 0x10000, so two MDLs
    // of 0x800 bytes each are expected.
    offset.QuadPart = 0xF800;
    // The held pages end at 0x11000. A truncation to that size touches neither of them and is
    // allowed, while one to zero would cut them off and is refused.
    past.QuadPart = 0x11000;
    PMDL chain = NULL;
    IO_STATUS_BLOCK ioStatus;
    CcMdlRead(fileObject, &offset, 0x1000, &chain, &ioStatus);
    EXPECT_EQ(ioStatus.Information, 0x1000u);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->Next, nullptr) << "one MDL per chunk the range crosses";
    EXPECT_EQ(chain->Next->Next, nullptr);
    EXPECT_EQ(chain->ByteCount + chain->Next->ByteCount, 0x1000u);
    std::vector<UCHAR> seen;
    for (PMDL mdl = chain; mdl; mdl = mdl->Next) {
        auto* bytes = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        seen.insert(seen.end(), bytes, bytes + mdl->ByteCount);
    }
    EXPECT_EQ(seen, Slice(data, 0xF800, 0x1000));
    EXPECT_FALSE(CcPurgeCacheSection(sections, &offset, 0x1000, FALSE));
    EXPECT_FALSE(MmCanFileBeTruncated(sections, &zero));
    EXPECT_TRUE(MmCanFileBeTruncated(sections, &past));
    CcMdlReadComplete(fileObject, chain);
    EXPECT_TRUE(MmCanFileBeTruncated(sections, &zero));
    EXPECT_TRUE(CcPurgeCacheSection(sections, &offset, 0x1000, FALSE));

    offset.QuadPart = 0x100;
    // Sixteen bytes cover only part of page 0, so the page must be valid before the caller gets
    // it; otherwise the bytes around the write would be lost when the page is written back.
    CcPrepareMdlWrite(fileObject, &offset, 0x10, &chain, &ioStatus);
    memset(MmGetSystemAddressForMdlSafe(chain, NormalPagePriority), 0x5A, 0x10);
    CcMdlWriteComplete(fileObject, &offset, chain);
    offset.QuadPart = 0x3000;
    // A write chain over a whole page may be handed out without reading the file, so after the
    // abort the cached page cannot be trusted. It is clean and held by no one else, and is
    // dropped.
    CcPrepareMdlWrite(fileObject, &offset, PAGE_SIZE, &chain, &ioStatus);
    memset(MmGetSystemAddressForMdlSafe(chain, NormalPagePriority), 0xA5, PAGE_SIZE);
    CcMdlWriteAbort(fileObject, chain);

    ForgetRequests();
    CcFlushCache(sections, NULL, 0, &ioStatus);
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    ASSERT_EQ(writes.size(), 1u) << "the aborted write left nothing dirty";
    EXPECT_EQ(writes[0].Offset, 0);
    std::vector<UCHAR> expected = data;
    memset(expected.data() + 0x100, 0x5A, 0x10);
    EXPECT_EQ(Disk(fcb), expected);
    // The aborted page is gone from the cache, so this read must fetch it again and find neither
    // the 0xA5 bytes nor zeroes.
    ASSERT_EQ(Read(handle, 0x3000, PAGE_SIZE, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, Slice(data, 0x3000, PAGE_SIZE)) << "the aborted page reads as the file holds it";
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

// A write-through file object's MDL write is written as it completes; when that fails the
// completion raises with the chain still held, and the abort that follows lets it go with
// the data left dirty for a later write.
TEST_F(CcTest, AnMdlWriteThroughIsWrittenAtItsCompletionAndAFailureLeavesTheChainToAbort) {
    CCTEST_FCB* fcb = MakeFile(u"mdlthrough", CcTestPattern(2 * PAGE_SIZE, 14));
    HANDLE handle = Open(u"mdlthrough", FILE_WRITE_THROUGH);
    CcTestState.LazyRefusals = 1000000;
    std::vector<UCHAR> got;
    // Sets up the cache map on the file object, which CcPrepareMdlWrite needs.
    ASSERT_EQ(Read(handle, 0, 1, &got), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = FileObjectOf(handle);
    PSECTION_OBJECT_POINTERS sections = &fcb->SectionObjects;
    LARGE_INTEGER offset = {.QuadPart = 0x20};
    IO_STATUS_BLOCK ioStatus;
    PMDL chain = NULL;

    ForgetRequests();
    CcPrepareMdlWrite(fileObject, &offset, 0x10, &chain, &ioStatus);
    memset(MmGetSystemAddressForMdlSafe(chain, NormalPagePriority), 0x3C, 0x10);
    CcMdlWriteComplete(fileObject, &offset, chain);
    EXPECT_EQ(Requests(IRP_MJ_WRITE, TRUE).size(), 1u) << "written before the completion returns";
    EXPECT_EQ(Slice(Disk(fcb), 0x20, 0x10), std::vector<UCHAR>(0x10, 0x3C));

    CcPrepareMdlWrite(fileObject, &offset, 0x10, &chain, &ioStatus);
    memset(MmGetSystemAddressForMdlSafe(chain, NormalPagePriority), 0x4D, 0x10);
    // The completion marks the page dirty before it tries to write, so when this failure strikes
    // the new bytes are already recorded as dirty data.
    FailPagingWrites(STATUS_DISK_FULL, 1);
    NTSTATUS raised = STATUS_SUCCESS;
    try {
        // CcpWriteThrough raises before the chain's holds are taken back and its MDLs freed, so
        // chain is still valid after the catch and has to be released by the abort.
        CcMdlWriteComplete(fileObject, &offset, chain);
    } catch (const NT_RAISED_STATUS& status) {
        raised = status.Status;
    }
    EXPECT_EQ(raised, STATUS_DISK_FULL);
    EXPECT_FALSE(CcPurgeCacheSection(sections, &offset, 0x10, FALSE)) << "the chain still holds its page";
    CcMdlWriteAbort(fileObject, chain);
    // The abort drops only pages whose flags are just MM_PAGE_VALID. This one is dirty, because
    // the failed write marked it so again, and it stays for the flush below.
    EXPECT_TRUE(CcIsThereDirtyData(NULL));
    CcFlushCache(sections, NULL, 0, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(Slice(Disk(fcb), 0x20, 0x10), std::vector<UCHAR>(0x10, 0x4D));
    ObDereferenceObject(fileObject);
    ZwClose(handle);
}

TEST_F(CcTest, ASequentialReadIsFollowedByReadAheadBetweenItsCallbacks) {
    struct {
        const char* Case;
        ULONG Options;
        std::vector<LONGLONG> Reads;  // offsets of one-page reads
        // Where the read-ahead must begin, the page after the last read; -1 when none may be
        // scheduled.
        LONGLONG AheadFrom;
    } cases[] = {
        {"a read where the last one ended", 0, {0, PAGE_SIZE}, 2 * PAGE_SIZE},
        {"a file opened for sequential access", FILE_SEQUENTIAL_ONLY, {0}, PAGE_SIZE},
        {"random reads", 0, {5 * PAGE_SIZE, 0}, -1},
    };
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Case);
        std::u16string name = u"ahead" + std::u16string(1, (char16_t)(u'0' + n++));
        // 0x30000 bytes leave room for the 64 KiB expected below, even from the furthest start at
        // 0x2000, so the end of the file does not cut the read-ahead short.
        std::vector<UCHAR> data = CcTestPattern(0x30000, 14);
        MakeFile(name, data);
        HANDLE handle = Open(name, row.Options);
        ForgetRequests();
        std::vector<UCHAR> got;
        for (LONGLONG offset : row.Reads) ASSERT_EQ(Read(handle, offset, PAGE_SIZE, &got), STATUS_SUCCESS);
        if (row.AheadFrom < 0) {
            // There is no event to wait for when nothing should happen, so some scans are let pass
            // to give an unwanted read-ahead time to show up.
            WaitForLazyWrites();
            EXPECT_TRUE(Requests(CCTEST_ACQUIRE_AHEAD, FALSE, name).empty());
            ZwClose(handle);
            continue;
        }
        ASSERT_TRUE(Eventually([&] { return !Requests(CCTEST_RELEASE_AHEAD, FALSE, name).empty(); }));
        LONGLONG from = -1, to = -1;
        for (const CCTEST_REQUEST& request : Requests(IRP_MJ_READ, TRUE, name)) {
            // The reader's own page-ins are left out. The rest give the span read ahead, from the
            // first request's start to the last one's end, however many requests it was split
            // into.
            if (request.Thread == PsGetCurrentThread()) continue;
            EXPECT_TRUE(request.InReadAhead);
            EXPECT_TRUE(PsIsSystemThread(request.Thread));
            if (from < 0) from = request.Offset;
            to = request.Offset + request.Length;
        }
        EXPECT_EQ(from, row.AheadFrom);
        EXPECT_GE(to - from, 0x10000) << "at least 64 KiB ahead";
        ForgetRequests();
        ASSERT_EQ(Read(handle, row.AheadFrom + PAGE_SIZE, PAGE_SIZE, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, Slice(data, row.AheadFrom + PAGE_SIZE, PAGE_SIZE));
        // This read may itself schedule more read-ahead, so paging reads are allowed here as long
        // as none comes from the reader's thread.
        for (const CCTEST_REQUEST& request : Requests(IRP_MJ_READ, TRUE, name))
            EXPECT_NE(request.Thread, PsGetCurrentThread()) << "the reader found the page read ahead";
        ZwClose(handle);
    }
}

TEST_F(CcTest, AFailedReadAheadIsDroppedAndTheReaderPagesInItself) {
    std::vector<UCHAR> data = CcTestPattern(0x20000, 15);
    MakeFile(u"dropped", data);
    HANDLE handle = Open(u"dropped", FILE_SEQUENTIAL_ONLY);
    PETHREAD reader = PsGetCurrentThread();
    // The fault depends on the thread: paging requests of the test's own thread succeed and those
    // of any other thread fail, so the read-ahead breaks while the reader's page-ins work.
    CcTestState.PagingFault = [reader](const CCTEST_REQUEST& Request) {
        return Request.Thread == reader ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
    };
    IopTakeHardErrors();
    std::vector<UCHAR> got;
    ASSERT_EQ(Read(handle, 0, PAGE_SIZE, &got), STATUS_SUCCESS);
    // The release must come even though the page-in failed, because the worker catches the raised
    // status and still gives back what it acquired.
    ASSERT_TRUE(Eventually([&] { return !Requests(CCTEST_RELEASE_AHEAD).empty(); }));
    ForgetRequests();
    ASSERT_EQ(Read(handle, PAGE_SIZE, PAGE_SIZE, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, Slice(data, PAGE_SIZE, PAGE_SIZE));
    std::vector<CCTEST_REQUEST> pageIns = Requests(IRP_MJ_READ, TRUE);
    ASSERT_FALSE(pageIns.empty());
    // Only the first request is checked: the sequential read may start another read-ahead, whose
    // requests would follow on a system thread.
    EXPECT_EQ(pageIns[0].Thread, reader) << "the page the read-ahead failed to bring";
    EXPECT_TRUE(IopTakeHardErrors().empty());
    ZwClose(handle);
}
