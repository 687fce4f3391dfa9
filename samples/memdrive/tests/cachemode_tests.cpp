// The cache mode of M:'s volume as its serving process reads and sets it through the function
// layer: the mount left the cache in kernel memory, off and on again each reach the driver,
// the mode the volume already has sends nothing but the query, and the cache in the serving
// process's buffers carries data until the volume leaves it, leaving no cache memory service behind.
#include "memdrive_test.h"
#include "program_io.h"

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

// The cache in the serving process's buffers, from kernel memory and from off: the service
// starts for it, a program's data goes through it and back, and leaving the mode drops the
// service's reference, so nothing is left running.
TEST_F(MemDriveCacheModeTest, UserBuffersCarryAProgramsDataAndLeavingThemStopsTheService) {
    StorageId id = (StorageId)DriveStorageId();
    unsigned seed = 1;
    for (ULONG from : {(ULONG)VEXO_CACHE_KERNEL, (ULONG)VEXO_CACHE_OFF}) {
        RunInServer([&] {
            ASSERT_TRUE(VexoApiSetCacheMode(id, from, 0)) << GetLastError();
            ASSERT_TRUE(VexoApiSetCacheMode(id, VEXO_CACHE_USER_BUFFERS, 0x100000)) << GetLastError();
            EXPECT_EQ(ModeOf(id), (ULONG)VEXO_CACHE_USER_BUFFERS) << from;
        });
        std::string data = ProgramPattern(3 * 4096 + 123, seed++);
        RunProgram([&] {
            ASSERT_TRUE(ProgramMakeFile(u"M:\\buffered.bin", data)) << GetLastError();
            EXPECT_EQ(ProgramReadFile(u"M:\\buffered.bin"), data) << from;
        });
        RunInServer([&] {
            ASSERT_TRUE(VexoApiSetCacheMode(id, from, 0)) << GetLastError();
            EXPECT_EQ(ModeOf(id), from);
            EXPECT_EQ(UserCacheCreateDescriptor(), nullptr) << "the service's reference was dropped";
        });
        RunProgram([&] { EXPECT_EQ(ProgramReadFile(u"M:\\buffered.bin"), data) << "on the drive after " << from; });
    }
    // The default region too.
    RunInServer([&] {
        ASSERT_TRUE(VexoApiEnableUserCache(id, 0)) << GetLastError();
        EXPECT_EQ(ModeOf(id), (ULONG)VEXO_CACHE_USER_BUFFERS);
        ASSERT_TRUE(VexoApiSetCacheMode(id, VEXO_CACHE_KERNEL, 0)) << GetLastError();
        EXPECT_EQ(UserCacheCreateDescriptor(), nullptr);
    });
}

}  // namespace
