// The block cache in the serving process's own buffers on M:: the serving process sends
// FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE on its volume handle with its descriptor's address, and
// a thread of it commits and releases the pages the driver asks for. Programs' buffered reads
// and writes then live in those pages, a flush and the unmount bring them to the drive, and
// a serving process that stops answering leaves the drive's programs served directly.
#include "memdrive_test.h"
#include "program_io.h"

#include <cache_server.h>
#include <memtreep.h>
#include <user_buffer.h>
#include <vexoapi.h>

#include <string.h>

#include <chrono>
#include <thread>

// The driver's code, as the serving process's cache memory service sends it.
#ifndef FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE
#define FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE 0x92338
#endif

namespace {

constexpr ULONGLONG Region = 4 << 20;

class MemDriveUserCacheTest : public MemDriveTest {
protected:
    void SetUp() override {
        MemDriveTest::SetUp();
        if (HasFatalFailure()) return;
        cacheServer_ = std::make_unique<CACHE_SERVER>(server_, Region);
        RunInServer([&] {
            volume_ = CreateFileW(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                  OPEN_EXISTING, 0, NULL);
        });
        ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
    }

    // The unmount gives the blocks' pages back while the cache memory thread still runs.
    void TearDown() override {
        if (volume_ != INVALID_HANDLE_VALUE) RunInServer([&] { CloseHandle(volume_); });
        volume_ = INVALID_HANDLE_VALUE;
        Unmount();
        if (drive_ != nullptr) DeleteDrive();
        cacheServer_.reset();
        MemDriveTest::TearDown();
    }

    VOID Unmount() {
        if (drive_ == nullptr) return;
        RunInServer([&] {
            if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
            volume_ = INVALID_HANDLE_VALUE;
            EXPECT_EQ(MemDriveUnserve(*drive_), (DWORD)NO_ERROR) << "unmounting M:";
        });
    }

    VOID DeleteDrive() {
        RunInServer([&] { delete drive_; });
        drive_ = nullptr;
    }

    // Sent by the serving process with the address of Descriptor, in Length bytes.
    NTSTATUS Enable(PVOID Descriptor, ULONG Length = sizeof(ULONG)) {
        NTSTATUS status = STATUS_PENDING;
        RunInServer([&] {
            UserBuffer<ULONGLONG> input;
            *input = (ULONG)(ULONG_PTR)Descriptor;
            UserBuffer<IO_STATUS_BLOCK> iosb;
            status = NtFsControlFile(volume_, NULL, NULL, NULL, iosb, FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, input,
                                     Length, NULL, 0);
        });
        return status;
    }

    ULONG CacheState() {
        ULONG state = ~0u;
        RunInServer([&] {
            UserBuffer<ULONG> out;
            UserBuffer<DWORD> returned;
            EXPECT_TRUE(DeviceIoControl(volume_, FSCTL_VEXO_QUERY_CACHE_STATE, NULL, 0, out, sizeof(ULONG), returned,
                                        NULL));
            state = *out;
        });
        return state;
    }

    std::string OnDrive(const std::u16string& Name) {
        std::string data;
        EXPECT_TRUE(InDrive(Name, [&](const MEMDRIVE_NODE& Node, const std::u16string&) {
            data.assign(Node.Data.begin(), Node.Data.end());
        }));
        return data;
    }

    std::unique_ptr<CACHE_SERVER> cacheServer_;
    HANDLE volume_ = INVALID_HANDLE_VALUE;
};

// A program's writes at odd offsets stay in the serving process's pages until the flush, then
// reach the drive; what is written after the flush reaches it with the unmount.
TEST_F(MemDriveUserCacheTest, ProgramsDataLivesInTheServingProcessPagesAndReachesTheDriveAtFlushAndUnmount) {
    ASSERT_EQ(CacheState(), (ULONG)VEXO_CACHE_KERNEL);
    ASSERT_EQ(Enable(cacheServer_->Descriptor()), STATUS_SUCCESS);
    EXPECT_EQ(CacheState(), (ULONG)VEXO_CACHE_USER_BUFFERS);
    EXPECT_EQ(Enable(cacheServer_->Descriptor()), STATUS_SUCCESS) << "enabling twice";
    EXPECT_EQ(CacheState(), (ULONG)VEXO_CACHE_USER_BUFFERS);

    std::string first = ProgramPattern(20000, 1), second = ProgramPattern(5000, 2);
    RunProgram([&] {
        HANDLE file = ProgramOpen(u"M:\\u.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(ProgramWrite(file, first));
        EXPECT_NE(SetFilePointer(file, 3, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(ProgramReadToEnd(file, 777), first.substr(3));
        EXPECT_TRUE(FlushFileBuffers(file)) << GetLastError();
        EXPECT_EQ(OnDrive(u"\\u.bin"), first) << "the flush wrote the blocks";
        EXPECT_NE(SetFilePointer(file, 1001, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_TRUE(ProgramWrite(file, second));
        EXPECT_TRUE(CloseHandle(file));
    });
    EXPECT_GT(cacheServer_->Commits(), 0u) << "the blocks were the serving process's pages";

    std::string expected = first;
    expected.replace(1001, second.size(), second);
    Unmount();
    EXPECT_EQ(OnDrive(u"\\u.bin"), expected) << "after the unmount";
    EXPECT_EQ(cacheServer_->Releases(), cacheServer_->Commits()) << "every page given back";
    DeleteDrive();
}

// Switching back to kernel memory, or off, writes the blocks in the serving process's pages
// back and gives every page back before the switch answers.
TEST_F(MemDriveUserCacheTest, TheOtherCacheSwitchesLetTheServingProcessPagesGo) {
    struct STEP {
        ULONG Code;
        ULONG State;
    } steps[] = {{FSCTL_VEXO_ENABLE_KERNEL_CACHE, VEXO_CACHE_KERNEL}, {FSCTL_VEXO_DISABLE_CACHE, VEXO_CACHE_OFF}};
    for (const STEP& step : steps) {
        ASSERT_EQ(Enable(cacheServer_->Descriptor()), STATUS_SUCCESS);
        std::string data = ProgramPattern(10000, step.State + 5);
        RunProgram([&] {
            HANDLE file = ProgramOpen(u"M:\\k.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(ProgramWrite(file, data));
            ULONG commits = cacheServer_->Commits();
            EXPECT_GT(commits, cacheServer_->Releases());
            NTSTATUS status = STATUS_PENDING;
            RunInServer([&] {
                UserBuffer<IO_STATUS_BLOCK> iosb;
                status = NtFsControlFile(volume_, NULL, NULL, NULL, iosb, step.Code, NULL, 0, NULL, 0);
            });
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(CacheState(), step.State);
            EXPECT_EQ(cacheServer_->Releases(), commits) << "every page went back with the switch";
            // A run the flusher was writing back may land just after the switch answers.
            for (int i = 0; i < 2000 && OnDrive(u"\\k.bin") != data; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(OnDrive(u"\\k.bin"), data) << "written back, the handle still open";
            EXPECT_TRUE(CloseHandle(file));
        });
    }
}

// The descriptor's address is a u32, as every user address the serving process shares; a control page off its page is
// refused; neither changes the cache.
TEST_F(MemDriveUserCacheTest, AWrongAddressLengthOrAMisalignedControlPageIsRefused) {
    UserCacheDescriptor* misaligned = NULL;
    RunInServer([&] {
        misaligned = (UserCacheDescriptor*)VirtualAlloc(NULL, PAGE_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        *misaligned = *cacheServer_->Descriptor();
        misaligned->ControlPage += 8;
    });
    EXPECT_EQ(Enable(cacheServer_->Descriptor(), sizeof(ULONGLONG)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Enable(misaligned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CacheState(), (ULONG)VEXO_CACHE_KERNEL);
    EXPECT_EQ(cacheServer_->Commits(), 0u);
}

// The first block the serving process leaves unanswered waits the exchange limit; from then
// on its programs' reads and writes go to the drive directly, and their data is there.
TEST_F(MemDriveUserCacheTest, AServingProcessThatStopsAnsweringLeavesTheDriveServedDirectly) {
    ASSERT_EQ(Enable(cacheServer_->Descriptor()), STATUS_SUCCESS);
    cacheServer_->SetMode(CACHE_SERVER::Silent);
    std::string data = ProgramPattern(9000, 4);
    RunProgram([&] {
        HANDLE file = ProgramOpen(u"M:\\s.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(ProgramWrite(file, data)) << GetLastError();
        EXPECT_EQ(OnDrive(u"\\s.bin"), data) << "written past the dead cache";
        EXPECT_NE(SetFilePointer(file, 10, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(ProgramReadToEnd(file), data.substr(10));
        EXPECT_TRUE(CloseHandle(file));
    });
    EXPECT_EQ(cacheServer_->Commits(), 0u);
    EXPECT_EQ(CacheState(), (ULONG)VEXO_CACHE_USER_BUFFERS) << "still attached until the volume lets go";
}

}  // namespace
