// The advanced header: its version by the running Windows, and per-stream contexts found by
// owner and instance, removed, and freed through their callbacks at teardown, also while
// other threads add and remove their own.
#include "fsrtltest.h"

#include <thread>
#include <vector>

namespace {

// Drives the advanced header and its per-stream contexts from two fixtures. AdvancedHeaderTest
// sets up one header per Windows version and reads its fields back, while StreamContextTest shares
// one prepared header among tests that insert, look up, remove and tear down contexts.
// TEST_CONTEXT puts the linked header in front of a counter, so the free callback can get from the
// context pointer to the count that the tests check. The contexts are locals, so each must be
// unlinked before its scope ends.
struct TEST_CONTEXT {
    FSRTL_PER_STREAM_CONTEXT Header;
    int Freed = 0;
};

// The cast holds only while Header is the first member. It counts instead of freeing, as the
// contexts live on the stack, and a count tells one call from none or two.
VOID FreeTestContext(PVOID Context) { ((TEST_CONTEXT*)Context)->Freed++; }

struct VERSION_CASE {
    const char* Name;
    ULONG Major, Minor;
    UCHAR Version;
};

class AdvancedHeaderTest : public MachineTest, public ::testing::WithParamInterface<VERSION_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.MajorVersion = GetParam().Major;
        config.MinorVersion = GetParam().Minor;
        return config;
    }
};

class StreamContextTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ExInitializeFastMutex(&mutex_);
        // Zeroed first, so that whatever the setup does not write starts out known.
        header_ = {};
        FsRtlSetupAdvancedHeader(&header_, &mutex_);
    }

    // The header keeps this mutex's address, so the two live and die together in the fixture.
    FAST_MUTEX mutex_;
    FSRTL_ADVANCED_FCB_HEADER header_;
};

}  // namespace

TEST_P(AdvancedHeaderTest, TheVersionFollowsWindows) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    FSRTL_ADVANCED_FCB_HEADER header = {};
    // The mutex's address is just a non-null marker here, to tell a reset field from an untouched
    // one.
    header.Oplock = &mutex;  // set aside from V2 on
    FsRtlSetupAdvancedHeader(&header, &mutex);
    EXPECT_EQ(header.Version, GetParam().Version);
    EXPECT_TRUE(header.Flags & FSRTL_FLAG_ADVANCED_HEADER);
    EXPECT_TRUE(header.Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS);
    EXPECT_EQ(header.FastMutex, &mutex);
    EXPECT_TRUE(IsListEmpty(&header.FilterContexts));
    // Checks both directions: for "Eight" the marker must be gone, and for "Seven", whose V1 is
    // below V2, it must still be there.
    EXPECT_EQ(header.Oplock == NULL, GetParam().Version >= FSRTL_FCB_HEADER_V2);
}

// The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Versions, AdvancedHeaderTest,
                         ::testing::Values(VERSION_CASE{"Xp", 5, 1, FSRTL_FCB_HEADER_V0},
                                           VERSION_CASE{"Seven", 6, 1, FSRTL_FCB_HEADER_V1},
                                           VERSION_CASE{"Eight", 6, 2, FSRTL_FCB_HEADER_V2},
                                           VERSION_CASE{"Ten", 10, 0, FSRTL_FCB_HEADER_V2}),
                         [](const ::testing::TestParamInfo<VERSION_CASE>& info) { return info.param.Name; });

TEST_F(StreamContextTest, FoundByOwnerAndInstance) {
    RunAsSystemThread([&] {
        // Only the addresses of these serve as identities; their values are never read, so they
        // stay uninitialized.
        int ownerA, ownerB, instance1, instance2;
        TEST_CONTEXT a1, a2, b1;
        FsRtlInitPerStreamContext(&a1.Header, &ownerA, &instance1, FreeTestContext);
        FsRtlInitPerStreamContext(&a2.Header, &ownerA, &instance2, FreeTestContext);
        FsRtlInitPerStreamContext(&b1.Header, &ownerB, &instance1, FreeTestContext);
        // The order matters to the lookups with NULL below: a2 is the later of ownerA's two, and
        // b1 the last of all.
        for (TEST_CONTEXT* c : {&a1, &a2, &b1}) ASSERT_EQ(FsRtlInsertPerStreamContext(&header_, &c->Header), STATUS_SUCCESS);
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerA, &instance1), &a1.Header);
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerA, &instance2), &a2.Header);
        // Both identities are in the list, but not in the same context: owner and instance must
        // match together.
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerB, &instance2), nullptr);
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerA, NULL), &a2.Header);  // the latest of the owner's
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, NULL, NULL), &b1.Header);     // the latest of all

        EXPECT_EQ(FsRtlRemovePerStreamContext(&header_, &ownerA, &instance2), &a2.Header);
        EXPECT_EQ(FsRtlRemovePerStreamContext(&header_, &ownerA, &instance2), nullptr);
        // With a2 gone, the owner's latest is a1 again.
        EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerA, NULL), &a1.Header);

        FsRtlTeardownPerStreamContexts(&header_);
        EXPECT_EQ(a1.Freed, 1);
        EXPECT_EQ(a2.Freed, 0);  // removed before: its filter frees it
        EXPECT_EQ(b1.Freed, 1);
        EXPECT_TRUE(IsListEmpty(&header_.FilterContexts));
    });
}

TEST_F(StreamContextTest, AHeaderWithoutContextsRefusesThem) {
    // Only zeroed, never set up, so it lacks the flag that announces filter contexts.
    FSRTL_ADVANCED_FCB_HEADER plain = {};
    TEST_CONTEXT context;
    int owner;
    FsRtlInitPerStreamContext(&context.Header, &owner, NULL, FreeTestContext);
    EXPECT_EQ(FsRtlInsertPerStreamContext(&plain, &context.Header), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(FsRtlLookupPerStreamContext(&plain, &owner, NULL), nullptr);
    FILE_OBJECT fileObject = FsTestFileObject();
    EXPECT_FALSE(FsRtlSupportsPerStreamContexts(&fileObject));
    // Support is judged by the header behind FsContext, so pointing it at the prepared one turns
    // the answer around.
    fileObject.FsContext = &header_;
    EXPECT_TRUE(FsRtlSupportsPerStreamContexts(&fileObject));
}

TEST_F(StreamContextTest, FiltersOnManyThreadsKeepTheirOwn) {
    constexpr int Threads = 4, Rounds = 200;
    std::vector<std::thread> filters;
    for (int t = 0; t < Threads; t++) {
        filters.emplace_back([&] {
            RunAsSystemThread([&] {
                // Each thread has its own variable, so its address is an owner no other running
                // thread shares.
                int owner;
                for (int round = 0; round < Rounds; round++) {
                    TEST_CONTEXT context;
                    // The context's own address serves as its instance. It must be removed again
                    // before the round ends, or the list would keep a pointer into a dead stack
                    // slot.
                    FsRtlInitPerStreamContext(&context.Header, &owner, &context, FreeTestContext);
                    ASSERT_EQ(FsRtlInsertPerStreamContext(&header_, &context.Header), STATUS_SUCCESS);
                    ASSERT_EQ(FsRtlLookupPerStreamContext(&header_, &owner, &context), &context.Header);
                    // NULL takes any instance of this owner. The thread has just one linked at a
                    // time, so another pointer would mean that it took a context of another
                    // thread.
                    ASSERT_EQ(FsRtlRemovePerStreamContext(&header_, &owner, NULL), &context.Header);
                }
            });
        });
    }
    // The list may be judged only once all threads are done; a std::thread still joinable when
    // destroyed would also end the program.
    for (std::thread& filter : filters) filter.join();
    EXPECT_TRUE(IsListEmpty(&header_.FilterContexts));
}
