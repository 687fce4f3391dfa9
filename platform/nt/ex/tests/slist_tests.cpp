// Interlocked singly linked lists: last in, first out with the depth kept, and under threads
// popping and pushing the same few entries back, none lost and none held by two at once.
#include "machine_test.h"

#include <ntos.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

struct EXT_SLIST_ITEM {
    SLIST_ENTRY Entry;
    std::atomic<int> Holder{0};  // the thread that popped the item, 0 while it is on the list
};

BOOLEAN ExtSameHead(const SLIST_HEADER& A, const SLIST_HEADER& B) { return memcmp(&A, &B, sizeof(A)) == 0; }

}  // namespace

using SListTest = MachineTest;

TEST_F(SListTest, PushPopAndFlushAnswerTheFirstEntryAndKeepTheDepth) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
    SLIST_ENTRY a, b, c;
    EXPECT_EQ(InterlockedPushEntrySList(&head, &a), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &b), &a);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &c), &b);
    EXPECT_EQ(ExQueryDepthSList(&head), 3);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &c);
    EXPECT_EQ(ExQueryDepthSList(&head), 2);

    // Popped and pushed back, the same entry is first at the same depth, yet the head is not
    // the one an exchange prepared before would expect.
    SLIST_HEADER before = head;
    InterlockedPushEntrySList(&head, InterlockedPopEntrySList(&head));
    EXPECT_EQ(ExQueryDepthSList(&head), 2);
    EXPECT_FALSE(ExtSameHead(before, head));

    PSLIST_ENTRY flushed = InterlockedFlushSList(&head);
    EXPECT_EQ(ExQueryDepthSList(&head), 0);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    ASSERT_EQ(flushed, &b);
    EXPECT_EQ(flushed->Next, &a);
    EXPECT_EQ(a.Next, nullptr);
}

// Few entries and many threads holding several at a time: an entry is popped, pushed back
// and popped again while another thread is between reading the head and exchanging it, the
// case the sequence number is there for.
TEST_F(SListTest, ThreadsPoppingAndPushingTheSameEntriesLoseNoneAndShareNone) {
    constexpr int Threads = 8, Rounds = 100000, Items = 16, Held = 3;
    SLIST_HEADER head;
    InitializeSListHead(&head);
    std::vector<EXT_SLIST_ITEM> items(Items);
    for (EXT_SLIST_ITEM& item : items) InterlockedPushEntrySList(&head, &item.Entry);
    std::atomic<int> shared{0}, popped{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= Threads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; round++) {
                EXT_SLIST_ITEM* mine[Held];
                int count = 0;
                for (; count < 1 + round % Held; count++) {
                    PSLIST_ENTRY entry = InterlockedPopEntrySList(&head);
                    if (!entry) break;
                    mine[count] = CONTAINING_RECORD(entry, EXT_SLIST_ITEM, Entry);
                    if (mine[count]->Holder.exchange(t) != 0) shared++;
                }
                popped += count;
                for (int i = count - 1; i >= 0; i--) {
                    if (mine[i]->Holder.exchange(0) != t) shared++;
                    InterlockedPushEntrySList(&head, &mine[i]->Entry);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared, 0) << "an entry was popped by two threads at once";
    EXPECT_GT(popped, Threads * Rounds / 2);
    EXPECT_EQ(ExQueryDepthSList(&head), Items);
    std::set<PSLIST_ENTRY> found;
    int length = 0;
    for (PSLIST_ENTRY entry = InterlockedFlushSList(&head); entry && length <= Items; entry = entry->Next, length++) {
        found.insert(entry);
    }
    EXPECT_EQ(length, Items) << "the list lost an entry or links one twice";
    EXPECT_EQ(found.size(), (size_t)Items);
}

TEST_F(SListTest, AHeadThatIsNotSixteenByteAlignedFailsTheVerifier) {
    alignas(16) UCHAR room[sizeof(SLIST_HEADER) + 8];
    EXPECT_DEATH(InitializeSListHead((PSLIST_HEADER)(room + 8)), "VERIFIER: SLIST header .* is not 16-byte aligned");
}
