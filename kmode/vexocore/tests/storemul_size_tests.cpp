// The disk size of a storage: request kind 3 answered by a serving thread of the mounting
// process, the checks of its answer, its time-out and its place on the channel's default
// queue.
#include "storage_test.h"

namespace {

// Start value for sizes, by which a call that wrote its output can be told from one that left it
// alone.
constexpr ULONGLONG Unset = 0xDEADDEADDEADDEADull;

struct SIZE_CASE {
    const char* Name;
    USHORT SectorSize;
    // Must be 0 for the sizes to count. 5 becomes STATUS_ACCESS_DENIED, 1237 STATUS_RETRY, and
    // 9999, which has no counterpart of its own, STATUS_UNSUCCESSFUL.
    ULONG ReplyStatus;  // Windows error code of the answer
    // Counted in sectors. With 512-byte sectors the largest total is MAXLONGLONG / 512, or 2^54 -
    // 1, which makes 2^63 - 512 bytes. One sector more makes 2^63 and no longer fits.
    ULONGLONG Total;
    // May equal the total but not exceed it: 100 of 100 is accepted, 200 of 100 is refused.
    ULONGLONG Free;
    NTSTATUS Status;
};

class VolumeSizeTest : public StorageTest, public ::testing::WithParamInterface<SIZE_CASE> {};

// Answers the size request the thread holds and takes the next.
VOID AnswerSize(SERVING_THREAD* Serving, ULONG ReplyStatus, ULONGLONG Total, ULONGLONG Free) {
    // The reply uses the same block the request came in, with the total in FileContext and the
    // free count in HandleContext. The fields must be set before the exchange starts, because that
    // one call delivers the answer and waits for the next request.
    Serving->Block->ReplyStatus = ReplyStatus;
    Serving->Request().FileContext = Total;
    Serving->Request().HandleContext = Free;
    Serving->StartExchange();
}

// Looks at the pending list under the channel's lock. The result may be out of date once the lock
// is released, so it suits polling and not a decision that depends on it.
BOOLEAN HasPendingRequest(PUMCB_CHANNEL Channel) {
    ChannelLock(Channel);
    BOOLEAN pending = !IsListEmpty(&Channel->PendingList);
    ChannelUnlock(Channel);
    return pending;
}

}  // namespace

TEST_P(VolumeSizeTest, AsksTheServingProcessAndChecksItsAnswer) {
    const SIZE_CASE& each = GetParam();
    TEST_STORAGE storage = CreateStorage(7, each.SectorSize);
    MountStorage(&storage);
    SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.StartExchange();

    ULONGLONG size = Unset;
    NTSTATUS status = STATUS_PENDING;
    HANDLE askingThread = NULL;
    // The size call blocks until it is answered, so it runs on a thread of its own, which also
    // records its id for the originator check.
    SYSTEM_CALL call([&] {
        askingThread = PsGetCurrentThreadId();
        status = Slots().GetSize(storage.Device, storage.Context, &size);
    });
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    // Refers to the block itself, not a copy. The checks therefore come before AnswerSize, which
    // overwrites the same fields.
    const UMCB_REQUEST_RECORD& request = serving.Request();
    EXPECT_EQ(request.Kind, UMCB_REQ_GET_VOLUME_SIZE);
    EXPECT_EQ(request.SubKind, 1);
    EXPECT_EQ(request.ParameterCount, 0u);
    EXPECT_EQ(request.FileContext, 0u);
    EXPECT_EQ(request.HandleContext, 0u);
    for (UCHAR byte : request.Specific.Bytes) EXPECT_EQ(byte, 0);
    serving.Run([&](HANDLE ThreadHandle) {
        ULONG originator = 0;
        EXPECT_EQ(UmcbControl(ThreadHandle, UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID, NULL, 0, &originator,
                              sizeof(originator)),
                  STATUS_SUCCESS);
        EXPECT_EQ((HANDLE)(ULONG_PTR)originator, askingThread) << "the request is the asking thread's";
    });
    // Short enough to stay well inside the ten-second time-out, so a call that ends here did not
    // wait for its answer.
    EXPECT_FALSE(call.Wait(20)) << "the size waits for the answer";

    AnswerSize(&serving, each.ReplyStatus, each.Total, each.Free);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(status, each.Status);
    // A refused answer must not reach the caller: the output keeps its start value even though the
    // process did supply a total.
    EXPECT_EQ(size, NT_SUCCESS(each.Status) ? each.Total : Unset);
}

// Sizes are in sectors of the device; the volume's bytes must fit a signed 64-bit offset.
INSTANTIATE_TEST_SUITE_P(
    Answers, VolumeSizeTest,
    ::testing::Values(SIZE_CASE{"PartlyFree", 512, 0, 100, 50, STATUS_SUCCESS},
                      SIZE_CASE{"AllFree", 512, 0, 100, 100, STATUS_SUCCESS},
                      SIZE_CASE{"Empty", 512, 0, 0, 0, STATUS_SUCCESS},
                      SIZE_CASE{"MoreFreeThanTotal", 512, 0, 100, 200, STATUS_UNSUCCESSFUL},
                      SIZE_CASE{"Largest", 512, 0, MAXLONGLONG / 512, 0, STATUS_SUCCESS},
                      SIZE_CASE{"BeyondLargest", 512, 0, MAXLONGLONG / 512 + 1, 0, STATUS_UNSUCCESSFUL},
                      SIZE_CASE{"LargestOfLargeSectors", 4096, 0, MAXLONGLONG / 4096, 0, STATUS_SUCCESS},
                      SIZE_CASE{"BeyondLargestOfLargeSectors", 4096, 0, MAXLONGLONG / 4096 + 1, 0,
                                STATUS_UNSUCCESSFUL},
                      SIZE_CASE{"AccessDenied", 512, 5, 100, 50, STATUS_ACCESS_DENIED},
                      SIZE_CASE{"Retry", 512, 1237, 100, 50, STATUS_RETRY},
                      SIZE_CASE{"UnknownError", 512, 9999, 100, 50, STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<SIZE_CASE>& info) { return std::string(info.param.Name); });

TEST_F(StorageTest, AnUnansweredSizeRequestTimesOutAfterTenSeconds) {
    TEST_STORAGE storage = CreateStorage(7);
    MountStorage(&storage);
    SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.StartExchange();
    ULONGLONG size = Unset;
    NTSTATUS status = STATUS_PENDING;
    LONGLONG elapsed = 0;
    SYSTEM_CALL call([&] {
        // Measured on the asking thread, around the call alone, so that the start of the thread is
        // not counted.
        LONGLONG start = MachineMilliseconds();
        status = Slots().GetSize(storage.Device, storage.Context, &size);
        elapsed = MachineMilliseconds() - start;
    });
    // The request has been handed out by now, so what runs out below is the time for the answer
    // and not the search for a serving thread.
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(status, STATUS_RETRY);
    EXPECT_GE(elapsed, 10000);
    EXPECT_EQ(size, Unset);
}

// The size request is exclusive on the channel's default queue: a second one waits until
// the serving process has answered the first, even with another serving thread idle.
TEST_F(StorageTest, SizeRequestsReachTheServingProcessOneAtATime) {
    TEST_STORAGE storage = CreateStorage(7);
    MountStorage(&storage);
    // Taken after the mount, because the context has no channel before it.
    PUMCB_CHANNEL channel = ((PSTORAGE_CONTEXT)storage.Context)->Channel;
    SERVING_THREAD first(storage.Server, storage.ChannelHandle);
    SERVING_THREAD second(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(first.AttachStatus(), STATUS_SUCCESS);
    ASSERT_EQ(second.AttachStatus(), STATUS_SUCCESS);

    first.StartExchange();
    ULONGLONG sizes[2] = {Unset, Unset};
    NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
    SYSTEM_CALL one([&] { statuses[0] = Slots().GetSize(storage.Device, storage.Context, &sizes[0]); });
    // Waiting until the first request is in service fixes the order of the two calls, so the
    // answers below can be matched to them.
    ASSERT_EQ(first.WaitCall(), STATUS_SUCCESS);
    SYSTEM_CALL two([&] { statuses[1] = Slots().GetSize(storage.Device, storage.Context, &sizes[1]); });
    // The second request must be in the queue before the second thread starts to wait. Otherwise
    // that thread could stay idle simply because nothing had been asked yet.
    ASSERT_TRUE(Eventually([&] { return HasPendingRequest(channel); }));
    second.StartExchange();
    // 2 s of the machine, well inside the first request's time-out.
    EXPECT_EQ(second.WaitCall(20), STATUS_TIMEOUT) << "handed out while the first is in service";

    // This answers the first request and makes the first thread wait again. Both threads are then
    // waiting, and either may be handed the second request.
    AnswerSize(&first, 0, 100, 1);
    ASSERT_TRUE(one.Wait());
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(sizes[0], 100u);
    ASSERT_TRUE(
        Eventually([&] { return first.WaitCall(0) != STATUS_TIMEOUT || second.WaitCall(0) != STATUS_TIMEOUT; }));
    // A wait of 0 merely looks whether the exchange has ended, so this finds the thread that holds
    // the request without blocking on the other.
    SERVING_THREAD& holder = first.WaitCall(0) != STATUS_TIMEOUT ? first : second;
    ASSERT_EQ(holder.WaitCall(), STATUS_SUCCESS);
    EXPECT_EQ(holder.Request().Kind, UMCB_REQ_GET_VOLUME_SIZE);
    // A total different from the first shows that each caller gets its own answer.
    AnswerSize(&holder, 0, 200, 2);
    ASSERT_TRUE(two.Wait());
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_EQ(sizes[1], 200u);
}

TEST_F(StorageTest, TheVolumeSizeQueryAnswersBothSizesOnTheQueueItIsGiven) {
    TEST_STORAGE storage = CreateStorage(7);
    MountStorage(&storage);
    PUMCB_CHANNEL channel = ((PSTORAGE_CONTEXT)storage.Context)->Channel;
    // The queue is the test's own, so the test frees it, after the query has returned and no
    // request is on it any more.
    PUMCB_WAIT_BLOCK queue = ChannelAllocateQueue();
    ASSERT_NE(queue, nullptr);
    SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
    serving.StartExchange();
    ULONGLONG total = Unset, free = Unset;
    NTSTATUS status = STATUS_PENDING;
    SYSTEM_CALL call([&] { status = StorageQueryVolumeSize(channel, queue, 10000, 4096, &total, &free); });
    ASSERT_EQ(serving.WaitCall(), STATUS_SUCCESS);
    // Both lists belong to the channel's shared state, so they are read together under its lock
    // while the request is still unanswered.
    ChannelLock(channel);
    EXPECT_FALSE(IsListEmpty(&queue->InServiceList)) << "in service on the given queue";
    // An empty default queue proves that the request went to the queue it was given and not to
    // both.
    EXPECT_TRUE(IsListEmpty(&channel->DefaultQueue->InServiceList));
    ChannelUnlock(channel);
    AnswerSize(&serving, 0, 1000, 400);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(free, 400u);
    ChannelFreeQueue(queue);
}
