// Starting the core: the memory limit by system size and version, and a flusher that cannot
// be started.
#include "cache_test.h"

#include <platform/fault.h>
#include <platform/verifier.h>

namespace {

// One system and the limit in bytes expected on it; the single Limit is checked against both the
// memory limit and the lock limit.
struct LIMIT_CASE {
    MM_SYSTEMSIZE Size;
    ULONG Major;
    ULONG Minor;
    ULONGLONG Limit;
};

class CacheLimitTest : public MachineTest, public ::testing::WithParamInterface<LIMIT_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.SystemSize = GetParam().Size;
        config.MajorVersion = GetParam().Major;
        config.MinorVersion = GetParam().Minor;
        return config;
    }
};

// Serves as both transfer routines; these tests open no file, so its failure status affects no
// check.
NTSTATUS NoTransfer(PFILE_CACHE, PVOID, PVOID, PLARGE_INTEGER, ULONG, BOOLEAN, PETHREAD) { return STATUS_UNSUCCESSFUL; }

TEST_P(CacheLimitTest, MemoryAndLockLimitsFollowTheSystem) {
    ASSERT_EQ(UmCacheInitialize(NoTransfer, NoTransfer), STATUS_SUCCESS);
    EXPECT_EQ(CacheGlobal.MemoryLimit, GetParam().Limit);
    EXPECT_EQ(CacheGlobal.LockLimit, GetParam().Limit);
    // No-execute pool is expected from 6.2 on: 10.0 qualifies by its major number although its
    // minor is below 2, while 6.1 and 5.1 get plain nonpaged pool.
    EXPECT_EQ(CacheGlobal.NonPagedPoolType,
              GetParam().Major > 6 || (GetParam().Major == 6 && GetParam().Minor >= 2) ? NonPagedPoolNx : NonPagedPool);
    // The checks above are EXPECTs, so a mismatch still reaches this stop and the next case does
    // not start over a running core.
    UmCacheStop();
}

// In megabytes the limits are 20, 60, 300, 100 and 20: the version changes the large system's
// limit, but 10.0 and 5.1 give a small system the same.
INSTANTIATE_TEST_SUITE_P(Systems, CacheLimitTest,
                         ::testing::Values(LIMIT_CASE{MmSmallSystem, 10, 0, 0x1400000},
                                           LIMIT_CASE{MmMediumSystem, 6, 1, 0x3C00000},
                                           LIMIT_CASE{MmLargeSystem, 6, 2, 0x12C00000},
                                           LIMIT_CASE{MmLargeSystem, 5, 1, 0x6400000},
                                           LIMIT_CASE{MmSmallSystem, 5, 1, 0x1400000}));

class CacheStartTest : public MachineTest {};

TEST_F(CacheStartTest, FlusherThatCannotStartFailsTheStartAndLeavesNothing) {
    PlatFaultInject("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(UmCacheInitialize(NoTransfer, NoTransfer), STATUS_INSUFFICIENT_RESOURCES);
    // No stop follows the failed start, so it must itself have cleared the flusher and returned
    // its pool memory.
    EXPECT_EQ(CacheGlobal.Flusher, nullptr);
    EXPECT_EQ(PlatPoolOutstandingBytes(CACHE_POOL_TAG), 0u);
    // The injected failure is used up by now, and a start after a failed one has to work.
    ASSERT_EQ(UmCacheInitialize(NoTransfer, NoTransfer), STATUS_SUCCESS);
    UmCacheStop();
}

}  // namespace
