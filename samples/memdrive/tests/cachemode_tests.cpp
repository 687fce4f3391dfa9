// The cache mode of M:'s volume as its serving process reads and sets it through the function
// layer: the mount left the cache in kernel memory, off and on again each reach the driver,
// the mode the volume already has sends nothing but the query, and the cache in the serving
// process's buffers fails while the driver refuses it, leaving no cache memory service behind.
#include "memdrive_test.h"

#include <icache/mcache.h>
#include <vexoapi.h>

namespace {

class MemDriveCacheModeTest : public MemDriveTest {
protected:
    // In the serving process: the volume's mode, ~0 when it cannot be read.
    static ULONG ModeOf(StorageId Id) {
        ULONG mode = ~0u;
        EXPECT_TRUE(VexoApiGetCacheMode(Id, &mode)) << GetLastError();
        return mode;
    }
};

// The requests the calling thread sends down while Body runs (its IRPs).
ULONG RequestsOf(const std::function<void()>& Body) { return MemDriveCallsOnThisThread("IoAllocateIrp", Body); }

TEST_F(MemDriveCacheModeTest, OffAndKernelMemoryReachTheDriverAndTheSameModeSendsNothing) {
    StorageId id = (StorageId)DriveStorageId();
    RunInServer([&] {
        EXPECT_EQ(ModeOf(id), (ULONG)VEXO_CACHE_KERNEL) << "the mount's cache";
        ULONG query = RequestsOf([&] { ModeOf(id); });
        ASSERT_GT(query, 0u);
        const struct {
            ULONG Mode;
        } steps[] = {{VEXO_CACHE_OFF}, {VEXO_CACHE_KERNEL}, {VEXO_CACHE_OFF}, {VEXO_CACHE_KERNEL}};
        for (const auto& step : steps) {
            EXPECT_GT(RequestsOf([&] { EXPECT_TRUE(VexoApiSetCacheMode(id, step.Mode, 0)) << GetLastError(); }), query)
                << "the switch to " << step.Mode << " was sent";
            EXPECT_EQ(ModeOf(id), step.Mode);
            EXPECT_EQ(RequestsOf([&] { EXPECT_TRUE(VexoApiSetCacheMode(id, step.Mode, 0)) << GetLastError(); }), query)
                << "mode " << step.Mode << " again sends only the query";
        }
        EXPECT_FALSE(VexoApiSetCacheMode(id, 3, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ModeOf(id), (ULONG)VEXO_CACHE_KERNEL);
    });
}

// The driver answers the user-buffer cache with STATUS_NOT_IMPLEMENTED: the change fails with
// its error, the volume keeps its mode, and the service started for it is shut down again.
TEST_F(MemDriveCacheModeTest, UserBuffersFailCleanlyWhileTheDriverRefusesThem) {
    StorageId id = (StorageId)DriveStorageId();
    RunInServer([&] {
        for (ULONG from : {(ULONG)VEXO_CACHE_KERNEL, (ULONG)VEXO_CACHE_OFF}) {
            ASSERT_TRUE(VexoApiSetCacheMode(id, from, 0)) << GetLastError();
            EXPECT_FALSE(VexoApiSetCacheMode(id, VEXO_CACHE_USER_BUFFERS, 0x100000)) << from;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION) << from;
            EXPECT_EQ(ModeOf(id), from);
            EXPECT_EQ(UserCacheCreateDescriptor(), nullptr) << "the service's reference was dropped";
        }
        // The default region too.
        EXPECT_FALSE(VexoApiEnableUserCache(id, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
    });
}

}  // namespace
