// The bus device's count of requests in flight and its two events, with real threads.
#include <busfdo.h>

#include "storlib_test.h"

#include <vector>

namespace {

// Checks a bus device's count of requests against its stop and remove events, first step by step
// on one thread, then with eight request threads and a stopper. SetUp creates a device and fills
// in its extension by hand, ending with the count's initialization, which must come before the
// first increment or decrement. The tests then change the count through the device and read the
// results straight from the extension.
class BusIoCountTest : public StorLibTest {
protected:
    void SetUp() override {
        StorLibTest::SetUp();
        ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(BusFdoExtension), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &bus_),
                  STATUS_SUCCESS);
        extension_ = (PBusFdoExtension)bus_->DeviceExtension;
        extension_->NodeTypeCode = STORLIB_NTC_BUS_FDO_EXTENSION;
        extension_->NodeByteSize = sizeof(BusFdoExtension);
        BusFdoInitializeIoCount(extension_);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there may be no device yet.
        if (bus_ != nullptr) IoDeleteDevice(bus_);
        StorLibTest::TearDown();
    }

    LONG Count() { return extension_->IoCount.Count; }
    // Reading the state does not consume the event, so checks can be repeated without disturbing a
    // later waiter.
    LONG StopState() { return KeReadStateEvent(&extension_->IoCount.StopEvent); }
    LONG RemoveState() { return KeReadStateEvent(&extension_->IoCount.RemoveEvent); }

    PDEVICE_OBJECT bus_ = nullptr;
    PBusFdoExtension extension_ = nullptr;
};

}  // namespace

TEST_F(BusIoCountTest, StopEventFollowsTheCountAcrossOneAndTheRemoveEventItsEnd) {
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(StopState(), 1) << "nothing in flight at the start";
    EXPECT_EQ(RemoveState(), 0);

    BusFdoIoIncrement(bus_);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(StopState(), 0);
    BusFdoIoIncrement(bus_);
    // The count goes from 3 to 2 here and does not reach 1, so the stop event must stay unset.
    BusFdoIoDecrement(bus_);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(StopState(), 0) << "one request is still in flight";
    BusFdoIoDecrement(bus_);
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(StopState(), 1);
    EXPECT_EQ(RemoveState(), 0);

    // The removal drops the count's own reference.
    BusFdoIoDecrement(bus_);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(RemoveState(), 1);
}

// Requests on many threads; a stopper waits for the moment nothing is in flight.
TEST_F(BusIoCountTest, AStopperWaitingForTheStopEventWakesWhenTheLastRequestLeaves) {
    constexpr ULONG Threads = 8, Rounds = 2000;
    RunAsSystemThread([&] {
        // With this reference the count moves between 2 and 10 while the eight threads run, so
        // none of their decrements can bring it to 1 and set the stop event early.
        BusFdoIoIncrement(bus_);  // held until every request thread is done
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        std::function<void()> requests = [&] {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, NULL);
            for (ULONG i = 0; i < Rounds; i++) {
                BusFdoIoIncrement(bus_);
                BusFdoIoDecrement(bus_);
            }
        };
        std::vector<PETHREAD> threads;
        for (ULONG i = 0; i < Threads; i++) threads.push_back(StartSystemThread(&requests));
        // A notification event stays set, so a thread that reaches its wait late still gets
        // through.
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        for (PETHREAD thread : threads) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        EXPECT_EQ(Count(), 2);
        EXPECT_EQ(StopState(), 0);

        KEVENT stopped;
        KeInitializeEvent(&stopped, NotificationEvent, FALSE);
        std::function<void()> stopper = [&] {
            KeWaitForSingleObject(&extension_->IoCount.StopEvent, Executive, KernelMode, FALSE, NULL);
            KeSetEvent(&stopped, IO_NO_INCREMENT, FALSE);
        };
        PETHREAD stopperThread = StartSystemThread(&stopper);
        LARGE_INTEGER shortWait;
        // Negative means relative, in units of 100 ns: 200 * 10000 is 200 ms.
        shortWait.QuadPart = -200 * 10000LL;
        EXPECT_EQ(KeWaitForSingleObject(&stopped, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
        BusFdoIoDecrement(bus_);
        // The stopper uses locals of this lambda, so it must end before they go out of scope.
        KeWaitForSingleObject(stopperThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(stopperThread);
        EXPECT_EQ(KeReadStateEvent(&stopped), 1);
        EXPECT_EQ(Count(), 1);
        EXPECT_EQ(StopState(), 0) << "the waiter took the auto-reset event";
    });
}
