// The notification of a storage's end, with the library's own waiting threads: a storage
// destroyed or ended with its owner's process calls the callback once; a registration
// withdrawn never does, however quickly the slot is taken again; and ids without a slot
// leave the table alone.
#include "client_test.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// What the callbacks saw, from the library's threads.
struct NOTICES {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::vector<std::pair<StorageId, ULONG_PTR>> Seen;

    static VOID Callback(StorageId Id, PVOID Context) {
        NOTICES* notices = Current;
        std::lock_guard<std::mutex> guard(notices->Lock);
        notices->Seen.push_back({Id, (ULONG_PTR)Context});
        notices->Arrived.notify_all();
    }
    BOOLEAN WaitFor(SIZE_T Count) {
        std::unique_lock<std::mutex> guard(Lock);
        return Arrived.wait_for(guard, std::chrono::seconds(30), [&] { return Seen.size() >= Count; });
    }
    // No notice beyond the expected ones arrives while the library's threads have time to err.
    std::vector<std::pair<StorageId, ULONG_PTR>> Settled() {
        std::unique_lock<std::mutex> guard(Lock);
        Arrived.wait_for(guard, std::chrono::milliseconds(300), [] { return FALSE; });
        return Seen;
    }
    static NOTICES* Current;
};
NOTICES* NOTICES::Current = nullptr;

class NotificationTest : public StorLibClientTest {
protected:
    void SetUp() override {
        NOTICES::Current = &notices_;
        StorLibClientTest::SetUp();
    }
    void TearDown() override {
        StorLibClientTest::TearDown();
        NOTICES::Current = nullptr;
    }
    NOTICES notices_;
};

using Notice = std::pair<StorageId, ULONG_PTR>;

}  // namespace

TEST_F(NotificationTest, ADestroyedStorageCallsItsCallbackOnceAndFreesTheSlot) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        ASSERT_TRUE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)7)) << GetLastError();
        // One registration a storage; the first stays.
        EXPECT_FALSE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)8));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(StorLibDestroyStorage(id));
        ASSERT_TRUE(notices_.WaitFor(1));
        EXPECT_EQ(notices_.Settled(), (std::vector<Notice>{{id, 7}}));
        // The ended registration left its slot for the next storage of that id.
        StorageId next = CreateStorage();
        ASSERT_EQ(next, id);
        EXPECT_TRUE(StorLibRegisterStorageNotification(next, NOTICES::Callback, (PVOID)9)) << GetLastError();
        StorLibUnregisterStorageNotification(next);
    });
}

TEST_F(NotificationTest, AStorageEndsWithItsOwnersProcess) {
    PEPROCESS owner = CreateProcess(Administrator());
    StorageId id = 0xFFFF;
    PlatRunInProcess(owner, [&] {
        id = CreateStorage();
        ASSERT_TRUE(StorLibSetStorageOwner(id, 1)) << GetLastError();
        ULONG owned = 0;
        EXPECT_TRUE(StorLibQueryStorageOwner(id, &owned));
        EXPECT_EQ(owned, 1u);
    });
    // Another program learns of it: the owner is killed.
    AsProgram([&] {
        ASSERT_TRUE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)3));
        PlatTerminateProcess(owner, STATUS_SUCCESS);
        ASSERT_TRUE(notices_.WaitFor(1)) << "the owner's end destroys the storage";
        EXPECT_EQ(notices_.Settled(), (std::vector<Notice>{{id, 3}}));
        ULONG count = 1;
        EXPECT_TRUE(StorLibGetStoragesCount(&count));
        EXPECT_EQ(count, 0u);
    });
}

TEST_F(NotificationTest, AWithdrawnRegistrationNeverCallsNorTouchesTheNextOneInItsSlot) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        // Each withdrawn registration's thread may still be waking while the slot is taken again.
        for (ULONG_PTR round = 0; round < 50; round++) {
            ASSERT_TRUE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)round)) << round;
            StorLibUnregisterStorageNotification(id);
        }
        ASSERT_TRUE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)1000));
        ASSERT_TRUE(StorLibDestroyStorage(id));
        ASSERT_TRUE(notices_.WaitFor(1));
        EXPECT_EQ(notices_.Settled(), (std::vector<Notice>{{id, 1000}}));

        // A withdrawn registration of a storage that then ends calls nothing.
        StorageId other = CreateStorage();
        ASSERT_TRUE(StorLibRegisterStorageNotification(other, NOTICES::Callback, (PVOID)2000));
        StorLibUnregisterStorageNotification(other);
        ASSERT_TRUE(StorLibDestroyStorage(other));
        EXPECT_EQ(notices_.Settled().size(), 1u);
    });
}

TEST_F(NotificationTest, IdsWithoutASlotAreRefusedAndLeaveTheTableAlone) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        ASSERT_EQ(id, 0u);
        ASSERT_TRUE(StorLibRegisterStorageNotification(id, NOTICES::Callback, (PVOID)1));
        for (StorageId beyond : {255u, 256u, 0x10000u, 0x100FFu}) {
            EXPECT_FALSE(StorLibRegisterStorageNotification(beyond, NOTICES::Callback, (PVOID)2)) << beyond;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            // 0x10000 has the device number of storage 0, but not its slot.
            StorLibUnregisterStorageNotification(beyond);
        }
        ASSERT_TRUE(StorLibDestroyStorage(id));
        ASSERT_TRUE(notices_.WaitFor(1)) << "storage 0's registration survived";
        EXPECT_EQ(notices_.Settled(), (std::vector<Notice>{{id, 1}}));
    });
}
