// A wait for the lazy writer's current activity, on a clock slow enough that the beat's own
// scans hardly ever come during a test: with no scan under way the waiter has one run at
// once, with one under way it waits for that scan's end.
#include "cctestfs.h"

#include <thread>

namespace {

constexpr ULONGLONG LazyWriterBeat = 10000000;  // the scan interval, in 100 ns of machine time

class CcLazyWaitTest : public CcTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = 0.1;  // a beat is 10 s of host time
        return options;
    }
};

}  // namespace

// Three waits age the written page and have it written, well inside one beat.
TEST_F(CcLazyWaitTest, WaitsWithNoScanUnderWayEachRunOneAtOnce) {
    CCTEST_FCB* fcb = MakeFile(u"asked", CcTestPattern(PAGE_SIZE, 40));
    HANDLE handle = Open(u"asked");
    std::vector<UCHAR> written = CcTestPattern(100, 0x41);
    ASSERT_EQ(Write(handle, 0, written), STATUS_SUCCESS);
    ForgetRequests();

    ULONGLONG start = KeQueryInterruptTime();
    WaitForLazyWrites();
    EXPECT_LT(KeQueryInterruptTime() - start, LazyWriterBeat / 2);
    std::vector<CCTEST_REQUEST> writes = Requests(IRP_MJ_WRITE, TRUE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].InLazyWrite);
    std::vector<UCHAR> disk = Disk(fcb);
    EXPECT_EQ(std::vector<UCHAR>(disk.begin(), disk.begin() + 100), written);
    ZwClose(handle);
}

// The file's resource held keeps the scan that would write the page from its acquire: the
// waiter stays until that scan has written and ended.
TEST_F(CcLazyWaitTest, AWaitDuringAScanEndsOnlyWithThatScan) {
    MakeFile(u"held", CcTestPattern(PAGE_SIZE, 42));
    HANDLE handle = Open(u"held");
    ASSERT_EQ(Write(handle, 0, CcTestPattern(100, 0x43)), STATUS_SUCCESS);
    ForgetRequests();
    CCTEST_FCB* fcb = Fcb(u"held");
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);

    std::atomic<BOOLEAN> returned{FALSE};
    size_t writesAtReturn = 0;
    std::thread waiter([&] {
        WaitForLazyWrites();
        writesAtReturn = Requests(IRP_MJ_WRITE, TRUE).size();
        returned = TRUE;
    });
    EXPECT_TRUE(Eventually([&] { return (BOOLEAN)!Requests(CCTEST_ACQUIRE_LAZY).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the scan under way has not ended";

    ExReleaseResourceLite(&fcb->Resource);
    KeLeaveCriticalRegion();
    waiter.join();
    EXPECT_EQ(writesAtReturn, 1u);
    ZwClose(handle);
}
