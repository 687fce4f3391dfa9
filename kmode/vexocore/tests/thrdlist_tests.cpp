// The serving-thread registry: entries by process with the flag of the first registration,
// ids that grow past the inline array, removal down to the entry's end, concurrent
// registrations of one process, and the registration of the threads that attach to a
// mounted storage's channel.
#include <platform/fault.h>
#include <platform/verifier.h>

#include <thread>

#include "storage_test.h"

namespace {

const HANDLE Process = (HANDLE)(ULONG_PTR)0x1234;
const HANDLE OtherProcess = (HANDLE)(ULONG_PTR)0x5678;

HANDLE Thread(ULONG_PTR Number) { return (HANDLE)(0x1000 + Number * 4); }

}  // namespace

TEST_F(StorageTest, ARegisteredThreadIsKnownWithItsProcesssFlag) {
    ASSERT_EQ(ThreadListAdd(Process, Thread(1), STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS), STATUS_SUCCESS);
    ASSERT_EQ(ThreadListAdd(OtherProcess, Thread(2), 0), STATUS_SUCCESS);

    ULONG flag = 0xFFFF;
    EXPECT_TRUE(ThreadListContains(Process, Thread(1), &flag));
    EXPECT_EQ(flag, STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS);
    EXPECT_TRUE(ThreadListContains(OtherProcess, Thread(2), &flag));
    EXPECT_EQ(flag, 0u);
    EXPECT_TRUE(ThreadListContains(Process, Thread(1), NULL));

    // Another thread of a known process is not registered, but the process's flag is told.
    flag = 0xFFFF;
    EXPECT_FALSE(ThreadListContains(Process, Thread(2), &flag));
    EXPECT_EQ(flag, STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS);
    // An unknown process leaves the flag alone.
    flag = 0xFFFF;
    EXPECT_FALSE(ThreadListContains((HANDLE)(ULONG_PTR)0x9999, Thread(1), &flag));
    EXPECT_EQ(flag, 0xFFFFu);

    // The first registration's flag stays the process's.
    ASSERT_EQ(ThreadListAdd(Process, Thread(3), 0), STATUS_SUCCESS);
    EXPECT_TRUE(ThreadListContains(Process, Thread(3), &flag));
    EXPECT_EQ(flag, STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS);

    for (ULONG_PTR i : {1, 3}) ThreadListRemove(Process, Thread(i));
    ThreadListRemove(OtherProcess, Thread(2));
}

TEST_F(StorageTest, TheTwentyFirstThreadGrowsTheArrayByTwentyIdsAndLaterIdsMoveDown) {
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    for (ULONG_PTR i = 0; i < 20; i++) ASSERT_EQ(ThreadListAdd(Process, Thread(i), 0), STATUS_SUCCESS);
    ASSERT_EQ(ThreadListAdd(Process, Thread(5), 0), STATUS_SUCCESS) << "registered twice counts once";
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before + sizeof(THREAD_LIST_ENTRY)) << "inline ids";
    ASSERT_EQ(ThreadListAdd(Process, Thread(20), 0), STATUS_SUCCESS);
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before + sizeof(THREAD_LIST_ENTRY) + 40 * sizeof(HANDLE));
    for (ULONG_PTR i = 0; i <= 20; i++) EXPECT_TRUE(ThreadListContains(Process, Thread(i), NULL)) << i;

    // Removing from the front keeps every later id; the entry lives while one id is left.
    ThreadListRemove(Process, Thread(0));
    EXPECT_FALSE(ThreadListContains(Process, Thread(0), NULL));
    for (ULONG_PTR i = 1; i <= 20; i++) EXPECT_TRUE(ThreadListContains(Process, Thread(i), NULL)) << i;
    for (ULONG_PTR i = 1; i < 20; i++) ThreadListRemove(Process, Thread(i));
    EXPECT_TRUE(ThreadListContains(Process, Thread(20), NULL));
    ThreadListRemove(Process, Thread(20));
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
}

TEST_F(StorageTest, RemovingTheLastThreadFreesTheEntryAndTheNextRegistrationBringsItsFlag) {
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    for (ULONG_PTR i = 0; i < 25; i++) ASSERT_EQ(ThreadListAdd(Process, Thread(i), 0), STATUS_SUCCESS);
    EXPECT_GT(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
    ThreadListRemove(Process, Thread(99));  // never registered: nothing changes
    ThreadListRemove(OtherProcess, Thread(1));
    for (ULONG_PTR i = 0; i < 25; i++) ThreadListRemove(Process, Thread(i));
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before) << "entry and grown array freed";

    ULONG flag = 0;
    ASSERT_EQ(ThreadListAdd(Process, Thread(1), STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS), STATUS_SUCCESS);
    EXPECT_TRUE(ThreadListContains(Process, Thread(1), &flag));
    EXPECT_EQ(flag, STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS);
    ThreadListRemove(Process, Thread(1));
}

TEST_F(StorageTest, ARegistrationWithoutMemoryFailsAndKeepsWhatWasThere) {
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    EXPECT_EQ(ThreadListAdd(Process, Thread(0), 0), STATUS_INSUFFICIENT_RESOURCES) << "no entry";
    ULONG flag = 0xFFFF;
    EXPECT_FALSE(ThreadListContains(Process, Thread(0), &flag));
    EXPECT_EQ(flag, 0xFFFFu) << "the process has no entry";

    for (ULONG_PTR i = 0; i < 20; i++) ASSERT_EQ(ThreadListAdd(Process, Thread(i), 0), STATUS_SUCCESS);
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ThreadListAdd(Process, Thread(20), 0), STATUS_INSUFFICIENT_RESOURCES) << "no larger array";
    EXPECT_FALSE(ThreadListContains(Process, Thread(20), NULL));
    for (ULONG_PTR i = 0; i < 20; i++) EXPECT_TRUE(ThreadListContains(Process, Thread(i), NULL));
    for (ULONG_PTR i = 0; i < 20; i++) ThreadListRemove(Process, Thread(i));
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
}

TEST_F(StorageTest, ThreadsOfOneProcessRegisterAndLeaveTogether) {
    SIZE_T before = PlatPoolOutstandingBytes(VEXO_POOL_TAG);
    constexpr ULONG_PTR Workers = 8;
    constexpr ULONG_PTR Rounds = 200;
    std::atomic<ULONG> misses{0};
    std::vector<std::thread> workers;
    for (ULONG_PTR w = 0; w < Workers; w++) {
        workers.emplace_back([&, w] {
            for (ULONG_PTR r = 0; r < Rounds; r++) {
                // Each worker keeps a few ids of its own registered at a time.
                HANDLE id = Thread(w * 1000 + r % 30);
                if (!NT_SUCCESS(ThreadListAdd(Process, id, 0)) || !ThreadListContains(Process, id, NULL)) misses++;
                if (r % 30 == 29) {
                    for (ULONG_PTR k = 0; k < 30; k++) ThreadListRemove(Process, Thread(w * 1000 + k));
                }
            }
            for (ULONG_PTR k = 0; k < 30; k++) ThreadListRemove(Process, Thread(w * 1000 + k));
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(misses.load(), 0u);
    EXPECT_FALSE(ThreadListContains(Process, Thread(0), NULL));
    EXPECT_EQ(PlatPoolOutstandingBytes(VEXO_POOL_TAG), before);
}

TEST_F(StorageTest, AServingThreadIsRegisteredWhileItsAttachedHandleIsOpen) {
    for (ULONG flags : {0u, STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS}) {
        TEST_STORAGE storage = CreateStorage(flags ? 2 : 1);
        MountStorage(&storage, MountBlock(u"NTFS", flags | 0x200));
        HANDLE processId = PsGetProcessId(storage.Server);
        SERVING_THREAD serving(storage.Server, storage.ChannelHandle);
        ASSERT_EQ(serving.AttachStatus(), STATUS_SUCCESS);
        HANDLE threadId = PsGetThreadId(serving.Thread);
        ULONG flag = 0xFFFF;
        EXPECT_TRUE(ThreadListContains(processId, threadId, &flag));
        EXPECT_EQ(flag, flags) << "only the own-volume flag of the mount";

        serving.CloseThreadHandle();
        EXPECT_FALSE(ThreadListContains(processId, threadId, NULL)) << "detached with its handle";
    }
}

// The thread ends with its attached handle still open in its process: it is no serving
// thread any more, whatever thread the system gives its id next.
TEST_F(StorageTest, AServingThreadsRegistrationEndsWithTheThread) {
    TEST_STORAGE storage = CreateStorage(1);
    MountStorage(&storage, MountBlock(u"NTFS", STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS));
    HANDLE processId = PsGetProcessId(storage.Server);
    auto serving = std::make_unique<SERVING_THREAD>(storage.Server, storage.ChannelHandle);
    ASSERT_EQ(serving->AttachStatus(), STATUS_SUCCESS);
    HANDLE threadId = PsGetThreadId(serving->Thread);
    ASSERT_TRUE(ThreadListContains(processId, threadId, NULL));

    serving.reset();  // the thread returns; its handle stays in the process's table
    ULONG flag = 0xFFFF;
    EXPECT_FALSE(ThreadListContains(processId, threadId, &flag));
    EXPECT_EQ(flag, 0xFFFFu) << "the process's last serving thread took its entry with it";
}
