// Byte-range locks on M: as programs meet them while another process serves the drive: one
// program holds a range and a second one's LockFileEx conflicts with it or not, fails at once
// or waits until the holder unlocks or closes; an overlapped wait ends when it is cancelled or
// its handle closes, without taking the range; reads and writes meet another handle's lock;
// unlocks of what is not held fail; a lock request within the file's data breaks another
// program's oplock (from Windows 8 only there); and held and waiting locks outlive the drive's
// dismount.
#include "memdrive_test.h"
#include "program_io.h"

#include <user_buffer.h>
#include <winioctl.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD Exclusive = LOCKFILE_EXCLUSIVE_LOCK;
constexpr DWORD AtOnce = LOCKFILE_FAIL_IMMEDIATELY;
const std::u16string LockedPath = u"M:\\locked.bin";

HANDLE OpenLocked(DWORD Flags = 0) {
    return ProgramOpen(LockedPath, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING, Flags);
}

// One LockFileEx of the range from the program's own OVERLAPPED, whose event a pending
// request signals when it ends.
struct PROGRAM_LOCK {
    UserBuffer<OVERLAPPED> Overlapped;
    HANDLE File;
    DWORD Error;  // of the call: 0 when it returned TRUE

    PROGRAM_LOCK(HANDLE OnFile, DWORD Flags, ULONGLONG Offset, DWORD Length) : File(OnFile) {
        Overlapped->Offset = (DWORD)Offset;
        Overlapped->OffsetHigh = (DWORD)(Offset >> 32);
        Overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        Error = LockFileEx(File, Flags, 0, Length, 0, Overlapped) ? 0 : GetLastError();
    }
    ~PROGRAM_LOCK() { CloseHandle(Overlapped->hEvent); }
    PROGRAM_LOCK(const PROGRAM_LOCK&) = delete;
    PROGRAM_LOCK& operator=(const PROGRAM_LOCK&) = delete;
    BOOL Pending() const { return Error == ERROR_IO_PENDING; }
    // The pending request's end: 0 once granted, else its error.
    DWORD Wait() {
        DWORD bytes;
        return GetOverlappedResult(File, Overlapped, &bytes, TRUE) ? 0 : GetLastError();
    }
};

// 0 when UnlockFileEx succeeds, else its error.
DWORD Unlock(HANDLE File, ULONGLONG Offset, DWORD Length) {
    UserBuffer<OVERLAPPED> overlapped;
    overlapped->Offset = (DWORD)Offset;
    overlapped->OffsetHigh = (DWORD)(Offset >> 32);
    return UnlockFileEx(File, 0, Length, 0, overlapped) ? 0 : GetLastError();
}

enum HOLDER_END { Unlocks, Closes };

class MemDriveLockTest : public MemDriveTest {
protected:
    // The machine's clock at the host's pace: a waiting lock must be seen to wait.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {}; }

    void SetUp() override {
        MemDriveTest::SetUp();
        if (HasFatalFailure()) return;
        RunProgram([] { ASSERT_TRUE(ProgramMakeFile(LockedPath, ProgramPattern(4096, 3))) << GetLastError(); });
    }

    // A holder program on a thread of its own locks the range at once and keeps it until
    // Release, then unlocks it or closes its handle.
    struct HOLDER {
        std::latch Locked{1};
        std::latch Release{1};
        std::thread Thread;
        void LetGo() {
            Release.count_down();
            Thread.join();
        }
    };
    std::unique_ptr<HOLDER> Hold(DWORD Flags, ULONGLONG Offset, DWORD Length, HOLDER_END End) {
        auto holder = std::make_unique<HOLDER>();
        HOLDER* held = holder.get();
        held->Thread = std::thread([=, this] {
            RunProgram([&] {
                HANDLE file = OpenLocked();
                EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                PROGRAM_LOCK lock(file, Flags | AtOnce, Offset, Length);
                EXPECT_EQ(lock.Error, 0u) << "the holder's lock";
                held->Locked.count_down();
                held->Release.wait();
                if (End == Unlocks) {
                    EXPECT_EQ(Unlock(file, Offset, Length), 0u) << "the holder's unlock";
                }
                CloseHandle(file);
            }, u"holder.exe");
        });
        held->Locked.wait();
        return holder;
    }
};

TEST_F(MemDriveLockTest, ASecondProgramsLockMeetsTheHeldRange) {
    const struct {
        const char* Name;
        DWORD HeldFlags;
        ULONGLONG HeldOffset;
        DWORD Flags;  // of the second program's lock, always failing at once
        ULONGLONG Offset;
        DWORD Length;
        DWORD Error;
    } rows[] = {
        {"exclusive over exclusive", Exclusive, 100, Exclusive, 100, 10, ERROR_LOCK_VIOLATION},
        {"shared over one byte of exclusive", Exclusive, 100, 0, 109, 1, ERROR_LOCK_VIOLATION},
        {"exclusive over shared", 0, 100, Exclusive, 95, 10, ERROR_LOCK_VIOLATION},
        {"shared over shared", 0, 100, 0, 100, 10, 0},
        {"exclusive just after exclusive", Exclusive, 100, Exclusive, 110, 10, 0},
        {"exclusive just before exclusive", Exclusive, 100, Exclusive, 90, 10, 0},
        {"past the end of the file", Exclusive, 1ull << 32, Exclusive, (1ull << 32) + 5, 1, ERROR_LOCK_VIOLATION},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto holder = Hold(row.HeldFlags, row.HeldOffset, 10, Unlocks);
        RunProgram([&] {
            HANDLE file = OpenLocked();
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK lock(file, row.Flags | AtOnce, row.Offset, row.Length);
            EXPECT_EQ(lock.Error, row.Error);
            if (lock.Error == 0) {
                EXPECT_EQ(Unlock(file, row.Offset, row.Length), 0u);
            }
            CloseHandle(file);
        });
        holder->LetGo();
    }
}

// A request without LOCKFILE_FAIL_IMMEDIATELY waits, on a synchronous handle in the call and
// on an overlapped one pending, until the holder's unlock or close lets it in.
TEST_F(MemDriveLockTest, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
    const struct {
        const char* Name;
        HOLDER_END End;
        DWORD WaiterFlags;  // of the waiter's handle
    } rows[] = {
        {"unlocked, synchronous waiter", Unlocks, 0},
        {"closed, synchronous waiter", Closes, 0},
        {"unlocked, overlapped waiter", Unlocks, FILE_FLAG_OVERLAPPED},
        {"closed, overlapped waiter", Closes, FILE_FLAG_OVERLAPPED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto holder = Hold(Exclusive, 0, 100, row.End);
        std::latch asked(1);
        std::atomic<bool> granted{false};
        std::thread waiter([&] {
            RunProgram([&] {
                HANDLE file = OpenLocked(row.WaiterFlags);
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                BOOL overlapped = row.WaiterFlags != 0;
                asked.count_down();
                PROGRAM_LOCK lock(file, 0, 50, 10);
                if (!overlapped) {
                    granted = lock.Error == 0;
                    EXPECT_EQ(lock.Error, 0u);
                } else {
                    EXPECT_TRUE(lock.Pending()) << lock.Error;
                    EXPECT_EQ(lock.Wait(), 0u);
                    granted = true;
                }
                EXPECT_EQ(Unlock(file, 50, 10), 0u) << "the waiter holds what it was granted";
                CloseHandle(file);
            }, u"waiter.exe");
        });
        asked.wait();
        Sleep(50);  // the waiter is in its call by now, or pending
        EXPECT_FALSE(granted) << "the lock waits for the holder";
        holder->LetGo();
        waiter.join();
        EXPECT_TRUE(granted);
    }
}

// A pending request that is cancelled or whose handle closes fails, and never takes the
// range: a lock asked after the holder has gone gets it.
TEST_F(MemDriveLockTest, AnOverlappedWaitEndsWhenCancelledOrItsHandleCloses) {
    const struct {
        const char* Name;
        BOOL Cancel;  // CancelIoEx, else CloseHandle
        DWORD Error;
    } rows[] = {
        {"CancelIoEx", TRUE, ERROR_OPERATION_ABORTED},
        {"CloseHandle", FALSE, ERROR_NOT_LOCKED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto holder = Hold(Exclusive, 0, 100, Unlocks);
        RunProgram([&] {
            HANDLE file = OpenLocked(FILE_FLAG_OVERLAPPED);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK lock(file, Exclusive, 0, 10);
            ASSERT_TRUE(lock.Pending()) << lock.Error;
            // The request's own event ends the wait, whether or not its handle is still open.
            if (row.Cancel) {
                EXPECT_TRUE(CancelIoEx(file, lock.Overlapped)) << GetLastError();
            } else {
                EXPECT_TRUE(CloseHandle(file));
            }
            EXPECT_EQ(lock.Wait(), row.Error);
            holder->LetGo();
            HANDLE again = OpenLocked();
            ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK after(again, Exclusive | AtOnce, 0, 100);
            EXPECT_EQ(after.Error, 0u) << "nothing took the range";
            if (row.Cancel) CloseHandle(file);
            CloseHandle(again);
        });
    }
}

class MemDriveLockTransferTest : public MemDriveLockTest, public ::testing::WithParamInterface<MEMDRIVE_CACHING> {
protected:
    MEMDRIVE_CACHING Caching() const override { return GetParam(); }
};

// Reads and writes through another handle, of this program or another, meet the lock where
// they overlap it: a shared lock lets reads by, an exclusive one neither. The handle that
// holds an exclusive lock reads and writes through it.
TEST_P(MemDriveLockTransferTest, ReadsAndWritesMeetAnotherHandlesLock) {
    enum WHO { Holder, SameProgram, OtherProgram };
    const struct {
        const char* Name;
        DWORD HeldFlags;
        WHO Who;
        BOOL Write;
        LONGLONG Offset;  // of 10 bytes, the lock covering [100, 110)
        DWORD Error;
    } rows[] = {
        {"another program reads in an exclusive lock", Exclusive, OtherProgram, FALSE, 105, ERROR_LOCK_VIOLATION},
        {"another program writes in an exclusive lock", Exclusive, OtherProgram, TRUE, 95, ERROR_LOCK_VIOLATION},
        {"another program reads beside it", Exclusive, OtherProgram, FALSE, 110, 0},
        {"another program writes beside it", Exclusive, OtherProgram, TRUE, 90, 0},
        {"another program reads in a shared lock", 0, OtherProgram, FALSE, 100, 0},
        {"another program writes in a shared lock", 0, OtherProgram, TRUE, 100, ERROR_LOCK_VIOLATION},
        {"another handle of the holder reads in its exclusive lock", Exclusive, SameProgram, FALSE, 100,
         ERROR_LOCK_VIOLATION},
        {"the holding handle writes in its exclusive lock", Exclusive, Holder, TRUE, 100, 0},
        {"the holding handle reads in its exclusive lock", Exclusive, Holder, FALSE, 100, 0},
        {"the holding handle writes in its shared lock", 0, Holder, TRUE, 100, ERROR_LOCK_VIOLATION},
    };
    auto transfer = [](HANDLE File, BOOL Write, LONGLONG Offset) -> DWORD {
        LARGE_INTEGER at = {.QuadPart = Offset};
        if (!SetFilePointerEx(File, at, NULL, FILE_BEGIN)) return GetLastError();
        UserBuffer<char> data(10);
        UserBuffer<DWORD> done;
        BOOL ok = Write ? WriteFile(File, data, 10, done, NULL) : ReadFile(File, data, 10, done, NULL);
        return ok ? 0 : GetLastError();
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (row.Who == OtherProgram) {
            auto holder = Hold(row.HeldFlags, 100, 10, Closes);
            RunProgram([&] {
                HANDLE file = OpenLocked();
                ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
                EXPECT_EQ(transfer(file, row.Write, row.Offset), row.Error);
                CloseHandle(file);
            });
            holder->LetGo();
            continue;
        }
        RunProgram([&] {
            HANDLE holding = OpenLocked();
            HANDLE other = OpenLocked();
            ASSERT_NE(holding, INVALID_HANDLE_VALUE) << GetLastError();
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK lock(holding, row.HeldFlags | AtOnce, 100, 10);
            ASSERT_EQ(lock.Error, 0u);
            EXPECT_EQ(transfer(row.Who == Holder ? holding : other, row.Write, row.Offset), row.Error);
            CloseHandle(other);
            CloseHandle(holding);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(BothMounts, MemDriveLockTransferTest, MEMDRIVE_BOTH_MOUNTS);

// An unlock names exactly a range the handle holds, once.
TEST_F(MemDriveLockTest, UnlocksOfWhatTheHandleDoesNotHoldFail) {
    const struct {
        const char* Name;
        BOOL OtherHandle;
        ULONGLONG Offset;
        DWORD Length;
    } rows[] = {
        {"a range never locked", FALSE, 500, 10},
        {"a part of the held range", FALSE, 100, 5},
        {"more than the held range", FALSE, 100, 11},
        {"the held range, by another handle", TRUE, 100, 10},
    };
    RunProgram([&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            HANDLE holding = OpenLocked();
            HANDLE other = OpenLocked();
            ASSERT_NE(holding, INVALID_HANDLE_VALUE) << GetLastError();
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK lock(holding, Exclusive | AtOnce, 100, 10);
            ASSERT_EQ(lock.Error, 0u);
            EXPECT_EQ(Unlock(row.OtherHandle ? other : holding, row.Offset, row.Length), (DWORD)ERROR_NOT_LOCKED);
            EXPECT_EQ(UnlockFile(holding, 100, 0, 10, 0) ? 0u : GetLastError(), 0u) << "the lock stayed";
            EXPECT_EQ(UnlockFile(holding, 100, 0, 10, 0) ? 0u : GetLastError(), (DWORD)ERROR_NOT_LOCKED)
                << "a second unlock";
            CloseHandle(other);
            CloseHandle(holding);
        }
    });
}

// The locks are the driver's: once the serving process has unmounted the drive by force, the
// holder still unlocks its range and the waiter gets it, and their handles close.
TEST_F(MemDriveLockTest, LocksOutliveTheDrivesDismount) {
    auto holder = Hold(Exclusive, 0, 100, Unlocks);
    std::latch asked(1), ended(1);
    DWORD waited = ~0u;
    std::thread waiter([&] {
        RunProgram([&] {
            HANDLE file = OpenLocked(FILE_FLAG_OVERLAPPED);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            PROGRAM_LOCK lock(file, Exclusive, 0, 10);
            EXPECT_TRUE(lock.Pending()) << lock.Error;
            asked.count_down();
            ended.wait();
            waited = lock.Wait();
            CloseHandle(file);
        }, u"waiter.exe");
    });
    asked.wait();
    DWORD error = NO_ERROR;
    RunInServer([&] {
        try {
            drive_->UnmountMedia(TRUE);
            drive_->DeleteStorage(TRUE);
        } catch (const EVEXOError& Failure) {
            error = (DWORD)Failure.ErrorCode();
        }
        delete drive_;
    });
    drive_ = nullptr;
    EXPECT_EQ(error, (DWORD)NO_ERROR);
    ended.count_down();
    holder->LetGo();
    waiter.join();
    EXPECT_EQ(waited, 0u) << "the holder's unlock let the waiter in";
}

// A lock request breaks another program's read-caching oplock (and goes on while the break
// runs) where it checks the oplock: from Windows 8 only for a range starting within the
// file's allocation, before it for any range.
struct OPLOCK_CASE {
    const char* Name;
    ULONG Major, Minor;
    ULONGLONG Offset;
    BOOL Breaks;
};

class MemDriveLockOplockTest : public MemDriveLockTest, public ::testing::WithParamInterface<OPLOCK_CASE> {
protected:
    MACHINE_CONFIG Config() const override {
        return {.MajorVersion = GetParam().Major, .MinorVersion = GetParam().Minor};
    }
};

TEST_P(MemDriveLockOplockTest, ALockWithinTheDataBreaksAnotherProgramsOplock) {
    const OPLOCK_CASE& row = GetParam();
    std::latch granted(1), locked(1);
    std::atomic<bool> broken{false};
    std::thread holder([&] {
        RunProgram([&] {
            HANDLE file = OpenLocked(FILE_FLAG_OVERLAPPED);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            UserBuffer<REQUEST_OPLOCK_INPUT_BUFFER> in;
            UserBuffer<REQUEST_OPLOCK_OUTPUT_BUFFER> out;
            UserBuffer<OVERLAPPED> overlapped;
            *in = {REQUEST_OPLOCK_CURRENT_VERSION, sizeof(REQUEST_OPLOCK_INPUT_BUFFER), OPLOCK_LEVEL_CACHE_READ,
                   REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
            overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
            EXPECT_FALSE(DeviceIoControl(file, FSCTL_REQUEST_OPLOCK, in, in.Bytes(), out, out.Bytes(), NULL,
                                         overlapped));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
            granted.count_down();
            locked.wait();
            broken = WaitForSingleObject(overlapped->hEvent, 0) == WAIT_OBJECT_0;
            CloseHandle(file);
            WaitForSingleObject(overlapped->hEvent, INFINITE);
            CloseHandle(overlapped->hEvent);
        }, u"holder.exe");
    });
    granted.wait();
    RunProgram([&] {
        HANDLE file = OpenLocked();
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        PROGRAM_LOCK lock(file, Exclusive | AtOnce, row.Offset, 10);
        EXPECT_EQ(lock.Error, 0u) << "the lock goes on while the break runs";
        CloseHandle(file);
    });
    locked.count_down();
    holder.join();
    EXPECT_EQ(broken, (bool)row.Breaks);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, MemDriveLockOplockTest,
    ::testing::Values(OPLOCK_CASE{"Windows10Within", 10, 0, 0, TRUE},
                      OPLOCK_CASE{"Windows10PastTheAllocation", 10, 0, 1ull << 30, FALSE},
                      OPLOCK_CASE{"Windows7PastTheAllocation", 6, 1, 1ull << 30, TRUE}),
    [](const ::testing::TestParamInfo<OPLOCK_CASE>& Info) { return std::string(Info.param.Name); });

}  // namespace
