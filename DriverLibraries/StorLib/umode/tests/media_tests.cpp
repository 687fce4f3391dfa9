// A storage's media as a serving program mounts it through the client: the mount answers the
// channel's handle and the bus handle apart, a serving thread attaches to the channel and
// answers what the driver asks until the channel closes, the mount completes on the bus
// handle, and the unmount needs the volume locked unless it is forced; a mount whose bus
// handle closes before it completes is undone, and its channel's late closed notice leaves
// the next mount alone.
#include "client_test.h"

#include <platform/fault.h>

#include <stormount.h>
#include <string.h>
#include <umcb.h>

#include <atomic>

namespace {

STORAGE_MOUNT_PARAMETERS MountBlock() {
    STORAGE_MOUNT_PARAMETERS block = {};
    block.MaxNameLength = 510;
    block.MaxPathLength = 2048;
    block.FileSystemNameLength = 8;
    memcpy(block.FileSystemName, u"NTFS", 8);
    return block;
}

// A thread of the mounting program that serves the channel: the volume's size is 1000
// sectors with 400 free, anything else is not supported.
class CHANNEL_SERVER {
public:
    explicit CHANNEL_SERVER(HANDLE Channel) : channel_(Channel) {
        thread_ = CreateThread(NULL, 0, Main, this, 0, NULL);
    }
    ~CHANNEL_SERVER() { Join(); }
    // Waits for the thread, which ends when the channel closes.
    BOOLEAN Join() {
        if (!thread_) return TRUE;
        BOOLEAN ended = WaitForSingleObject(thread_, 30000) == WAIT_OBJECT_0;
        CloseHandle(thread_);
        thread_ = NULL;
        return ended;
    }
    std::atomic<BOOL> Attached = FALSE;
    std::atomic<ULONG> Answered = 0;

private:
    static DWORD WINAPI Main(LPVOID Parameter) {
        auto server = (CHANNEL_SERVER*)Parameter;
        auto block = (PUMCB_EXCHANGE_BLOCK)VirtualAlloc(NULL, sizeof(UMCB_EXCHANGE_BLOCK), MEM_COMMIT | MEM_RESERVE,
                                                        PAGE_READWRITE);
        ULONG threadHandle = 0;
        DWORD returned;
        server->Attached = DeviceIoControl(server->channel_, UMCB_IOCTL_ATTACH_THREAD, NULL, 0, &threadHandle,
                                           sizeof(threadHandle), &returned, NULL);
        while (server->Attached &&
               DeviceIoControl((HANDLE)(ULONG_PTR)threadHandle, UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0,
                               &returned, NULL)) {
            block->ReplyStatus = ERROR_NOT_SUPPORTED;
            if (block->Request.Kind == UMCB_REQ_GET_VOLUME_SIZE) {
                block->Request.FileContext = 1000;
                block->Request.HandleContext = 400;
                block->ReplyStatus = ERROR_SUCCESS;
            }
            server->Answered++;
        }
        if (threadHandle) CloseHandle((HANDLE)(ULONG_PTR)threadHandle);
        VirtualFree(block, 0, MEM_RELEASE);
        return 0;
    }

    HANDLE channel_;
    HANDLE thread_ = NULL;
};

ULONG MediaMounted(StorageId Id) {
    ULONG mounted = 0xFF;
    EXPECT_TRUE(StorLibIsMediaMounted(Id, &mounted)) << GetLastError();
    return mounted;
}

}  // namespace

TEST_F(StorLibClientTest, AServingProgramMountsCompletesAndUnmountsTheMedia) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        EXPECT_EQ(MediaMounted(id), 0u);
        STORAGE_MOUNT_PARAMETERS block = MountBlock();
        STORAGE_MOUNT_ANSWER channel = 0;
        USHORT replyLength = sizeof(channel);
        HANDLE bus = NULL;
        ASSERT_TRUE(StorLibMountMedia(id, &block, sizeof(block), &channel, &replyLength, &bus)) << GetLastError();
        EXPECT_EQ(replyLength, sizeof(channel)) << "the bus handle is not part of the reply";
        ASSERT_NE(bus, (HANDLE)NULL);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(MediaMounted(id), 1u);

        CHANNEL_SERVER server((HANDLE)(ULONG_PTR)channel);
        EXPECT_TRUE(StorLibCompleteMount(bus)) << GetLastError();
        EXPECT_TRUE(server.Attached);
        // The bus handle serves one completion only.
        EXPECT_FALSE(StorLibCompleteMount(bus));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        CloseHandle(bus);
        EXPECT_EQ(MediaMounted(id), 1u) << "a completed mount outlives its bus handle";

        // No file system locks a storage of this kind: only a forced unmount goes on.
        EXPECT_FALSE(StorLibUnmountMedia(id, FALSE));
        EXPECT_EQ(MediaMounted(id), 1u);
        EXPECT_TRUE(StorLibUnmountMedia(id, TRUE)) << GetLastError();
        EXPECT_EQ(MediaMounted(id), 0u);
        EXPECT_TRUE(server.Join()) << "the serving thread ends with the channel";
        CloseHandle((HANDLE)(ULONG_PTR)channel);

        // The media mounts again once it is unmounted.
        replyLength = sizeof(channel);
        ASSERT_TRUE(StorLibMountMedia(id, &block, sizeof(block), &channel, &replyLength, &bus)) << GetLastError();
        CloseHandle(bus);
        EXPECT_EQ(MediaMounted(id), 0u) << "a mount whose bus handle closed before it completed is undone";
        CloseHandle((HANDLE)(ULONG_PTR)channel);
        EXPECT_TRUE(StorLibDestroyStorage(id)) << GetLastError();
    });
}

// The serving program closes the channel of a mount it then gives up: the driver hears of the
// channel's close from a system work item, which may come only after the media mounted again
// on a new channel. The late notice is the old channel's and leaves the new mount in place.
TEST_F(StorLibClientTest, AnOldChannelsLateClosedNoticeLeavesTheNextMount) {
    AsProgram([&] {
        StorageId id = CreateStorage();
        STORAGE_MOUNT_PARAMETERS block = MountBlock();
        STORAGE_MOUNT_ANSWER channel = 0;
        USHORT replyLength = sizeof(channel);
        HANDLE bus = NULL;
        ASSERT_TRUE(StorLibMountMedia(id, &block, sizeof(block), &channel, &replyLength, &bus)) << GetLastError();
        PlatHoldWorkQueue(DelayedWorkQueue);
        CloseHandle((HANDLE)(ULONG_PTR)channel);
        CloseHandle(bus);
        EXPECT_EQ(MediaMounted(id), 0u);

        replyLength = sizeof(channel);
        BOOL mounted = StorLibMountMedia(id, &block, sizeof(block), &channel, &replyLength, &bus);
        DWORD error = GetLastError();
        if (!mounted) PlatReleaseWorkQueue(DelayedWorkQueue);
        ASSERT_TRUE(mounted) << error;
        CHANNEL_SERVER server((HANDLE)(ULONG_PTR)channel);
        EXPECT_TRUE(StorLibCompleteMount(bus)) << GetLastError();
        PlatReleaseWorkQueue(DelayedWorkQueue);
        EXPECT_EQ(MediaMounted(id), 1u);
        CloseHandle(bus);
        EXPECT_TRUE(StorLibUnmountMedia(id, TRUE)) << GetLastError();
        EXPECT_TRUE(server.Join());
        CloseHandle((HANDLE)(ULONG_PTR)channel);
        EXPECT_TRUE(StorLibDestroyStorage(id)) << GetLastError();
    });
}
