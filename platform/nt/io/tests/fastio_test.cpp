// Fast I/O: for a file the cache holds, the I/O manager tries the driver's FAST_IO_DISPATCH
// before it builds an IRP (reads and writes of synchronous files, the basic, standard and
// network-open queries, locks and unlocks, and the unlock of everything at the last handle's
// close), and for any file a device control, as Windows does; a routine that declines leaves
// the request to an IRP. The test driver's routines record each call and answer as the test
// says.
#include "iotest.h"

#include <user_buffer.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The routines fill this by position, as in {"read", offset, length, key}, so the order of the
// fields matters; those left out keep their defaults.
struct FAST_CALL {
    std::string Routine;
    LONGLONG Offset = 0;
    LONGLONG Length = 0;
    ULONG Key = 0;
    PEPROCESS Process = NULL;
    PVOID Input = NULL;  // a device control's buffers, its code in Key and Wait in Offset
    PVOID Output = NULL;
};

// Fast I/O routines are plain function pointers with no context argument, so what they record and
// how they answer has to live in a global.
struct FAST_STATE {
    std::vector<FAST_CALL> Calls;
    BOOLEAN Accept = TRUE;
    std::vector<UCHAR> Irps;  // major functions that reached the driver as IRPs
} Fast;

// The call is recorded even when it is declined, so a test can see that the routine was tried
// before the IRP. The status block is filled either way; the return value is what tells the I/O
// manager whether the request is done.
BOOLEAN FastAnswer(const FAST_CALL& Call, PIO_STATUS_BLOCK IoStatus, ULONG_PTR Information = 0) {
    Fast.Calls.push_back(Call);
    *IoStatus = {{STATUS_SUCCESS}, Information};
    return Fast.Accept;
}

BOOLEAN FastRead(PFILE_OBJECT, PLARGE_INTEGER Offset, ULONG Length, BOOLEAN, ULONG Key, PVOID Buffer,
                 PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    // A routine that declines leaves the data to the IRP, so the buffer is filled on acceptance
    // alone.
    if (Fast.Accept) memset(Buffer, 'F', Length);
    return FastAnswer({"read", Offset->QuadPart, Length, Key}, IoStatus, Length);
}

BOOLEAN FastWrite(PFILE_OBJECT, PLARGE_INTEGER Offset, ULONG Length, BOOLEAN, ULONG Key, PVOID,
                  PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    // Write passes no byte offset, yet Offset is dereferenced here, so the I/O manager has to
    // supply the file's position.
    return FastAnswer({"write", Offset->QuadPart, Length, Key}, IoStatus, Length);
}

BOOLEAN FastBasic(PFILE_OBJECT, BOOLEAN, PFILE_BASIC_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    Buffer->FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    return FastAnswer({"basic"}, IoStatus, sizeof(FILE_BASIC_INFORMATION));
}

BOOLEAN FastStandard(PFILE_OBJECT, BOOLEAN, PFILE_STANDARD_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                     PDEVICE_OBJECT) {
    // A marker value that a test looks for in the caller's buffer, to prove that this record and
    // no other got there.
    Buffer->EndOfFile.QuadPart = 77;
    return FastAnswer({"standard"}, IoStatus, sizeof(FILE_STANDARD_INFORMATION));
}

BOOLEAN FastNetworkOpen(PFILE_OBJECT, BOOLEAN, PFILE_NETWORK_OPEN_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                        PDEVICE_OBJECT) {
    Buffer->EndOfFile.QuadPart = 78;
    return FastAnswer({"network-open"}, IoStatus, sizeof(FILE_NETWORK_OPEN_INFORMATION));
}

BOOLEAN FastLock(PFILE_OBJECT, PLARGE_INTEGER Offset, PLARGE_INTEGER Length, PEPROCESS Process, ULONG Key, BOOLEAN,
                 BOOLEAN, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    // Information stays 0, since a lock transfers no bytes. The process is recorded because locks
    // belong to the process that takes them.
    return FastAnswer({"lock", Offset->QuadPart, Length->QuadPart, Key, Process}, IoStatus);
}

BOOLEAN FastUnlockSingle(PFILE_OBJECT, PLARGE_INTEGER Offset, PLARGE_INTEGER Length, PEPROCESS Process, ULONG Key,
                         PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    return FastAnswer({"unlock", Offset->QuadPart, Length->QuadPart, Key, Process}, IoStatus);
}

BOOLEAN FastUnlockAll(PFILE_OBJECT, PEPROCESS Process, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    // There is no range or key to record: the call drops every lock the process holds through the
    // file.
    return FastAnswer({"unlock all", 0, 0, 0, Process}, IoStatus);
}

// Works out to 0x222403: device type 0x22 shifted left by 16, function 0x900 shifted left by 2
// (0x2400), and 3 for METHOD_NEITHER.
constexpr ULONG FastControlCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS);

BOOLEAN FastDeviceControl(PFILE_OBJECT, BOOLEAN Wait, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                          ULONG Code, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT) {
    // OutputLength is reported as Information, so a 12-byte output buffer should show the caller
    // 12.
    return FastAnswer({"control", Wait, InputLength, Code, NULL, Input, Output}, IoStatus, OutputLength);
}

class FastIoTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A fatal failure in IoTest::SetUp returns from that function alone, so without this check
        // the code below could use a driver_ that was never set.
        if (HasFatalFailure()) return;
        // The global outlives each test, so the calls, the IRPs and Accept are put back to their
        // defaults here.
        Fast = {};
        // The size tells the I/O manager how far the table reaches; entries not set below stay
        // NULL, which means no fast routine.
        table_.SizeOfFastIoDispatch = sizeof(table_);
        table_.FastIoRead = FastRead;
        table_.FastIoWrite = FastWrite;
        table_.FastIoQueryBasicInfo = FastBasic;
        table_.FastIoQueryStandardInfo = FastStandard;
        table_.FastIoQueryNetworkOpenInfo = FastNetworkOpen;
        table_.FastIoLock = FastLock;
        table_.FastIoUnlockSingle = FastUnlockSingle;
        table_.FastIoUnlockAll = FastUnlockAll;
        table_.FastIoDeviceControl = FastDeviceControl;
        driver_->FastIoDispatch = &table_;
        // Requests that come as IRPs succeed too, so a test tells the two paths apart by Calls and
        // Irps and not by the status.
        IoTestState.Handler = [](PDEVICE_OBJECT, PIRP Irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            Fast.Irps.push_back(stack->MajorFunction);
            // Read and write report the full length asked for, just as the fast routines do.
            // Parameters.Read.Length serves both, as the Read and Write parameters begin with the
            // same Length field.
            ULONG_PTR information = stack->MajorFunction == IRP_MJ_QUERY_INFORMATION ? stack->Parameters.QueryFile.Length
                                    : stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE
                                        ? stack->Parameters.Read.Length
                                        : 0;
            return IoTestFinish(Irp, STATUS_SUCCESS, information);
        };
    }
    void TearDown() override {
        // The driver points at table_, a member of this fixture, so the pointer has to go before
        // the fixture does. driver_ may still be NULL after a failed SetUp.
        if (driver_) driver_->FastIoDispatch = NULL;
        IoTest::TearDown();
    }

    // A file of the device, synchronous unless asked, marked as the cache's when Cached.
    HANDLE Open(BOOLEAN Cached, BOOLEAN Synchronous = TRUE) {
        HANDLE handle = NULL;
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTest\\file", FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                             Synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0, &handle),
                  STATUS_SUCCESS);
        PFILE_OBJECT file;
        // KernelMode with no access asked for: the test reaches for the file object itself,
        // whatever the handle grants.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL),
                  STATUS_SUCCESS);
        // A non-NULL PrivateCacheMap is what marks a file as cached. cacheMark_ just lends an
        // address, so nothing may follow this pointer as a real cache map.
        file->PrivateCacheMap = Cached ? (PVOID)&cacheMark_ : NULL;
        // The handle keeps the file object alive; a reference left here would keep the file from
        // being closed with its last handle.
        ObDereferenceObject(file);
        return handle;
    }

    FAST_IO_DISPATCH table_ = {};
    int cacheMark_ = 0;
};

// Each call made through user memory; the status it returned.
using FAST_BODY = std::function<NTSTATUS(HANDLE)>;

NTSTATUS Read(HANDLE File) {
    UserBuffer<UCHAR> buffer(16);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    UserBuffer<LARGE_INTEGER> offset;
    UserBuffer<ULONG> key;
    // The offset 32, the length 16 and the key 9 differ from one another, so a swapped argument
    // would show in the recorded call.
    offset->QuadPart = 32;
    *key = 9;
    NTSTATUS status = NtReadFile(File, NULL, NULL, NULL, ioStatus, buffer, 16, offset, key);
    // A wrong byte count is turned into a failure, so callers that compare the status alone check
    // the length on both paths.
    if (status == STATUS_SUCCESS && ioStatus->Information != 16) return STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS Write(HANDLE File) {
    UserBuffer<UCHAR> buffer(8);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    // Without a byte offset the write goes to the file's current position, which needs a
    // synchronous file.
    return NtWriteFile(File, NULL, NULL, NULL, ioStatus, buffer, 8, NULL, NULL);
}

FAST_BODY Query(FILE_INFORMATION_CLASS Class, ULONG Length) {
    // Captured by value, because the lambda runs after Query has returned.
    return [=](HANDLE File) {
        UserBuffer<UCHAR> buffer(Length);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        return NtQueryInformationFile(File, ioStatus, buffer, Length, Class);
    };
}

NTSTATUS Lock(HANDLE File) {
    UserBuffer<LARGE_INTEGER> range(2);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    range[0].QuadPart = 100;
    range[1].QuadPart = 10;
    // The key is 4; the two TRUEs ask to fail at once rather than wait and for an exclusive lock.
    return NtLockFile(File, NULL, NULL, NULL, ioStatus, &range[0], &range[1], 4, TRUE, TRUE);
}

NTSTATUS DeviceControl(HANDLE File) {
    UserBuffer<UCHAR> input(4), output(12);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    return NtDeviceIoControlFile(File, NULL, NULL, NULL, ioStatus, FastControlCode, input, 4, output, 12);
}

NTSTATUS FsControl(HANDLE File) {
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    // The same code as the device control, sent as a file system control, for which the fast
    // routine must not be called.
    return NtFsControlFile(File, NULL, NULL, NULL, ioStatus, FastControlCode, NULL, 0, NULL, 0);
}

NTSTATUS Unlock(HANDLE File) {
    UserBuffer<LARGE_INTEGER> range(2);
    UserBuffer<IO_STATUS_BLOCK> ioStatus;
    range[0].QuadPart = 100;
    range[1].QuadPart = 10;
    // The range and key are those of Lock, though nothing needs to be locked first: the test
    // driver keeps no locks and just answers.
    return NtUnlockFile(File, ioStatus, &range[0], &range[1], 4);
}

}  // namespace

// Reads, writes and queries are tried on cached, synchronous files, and two reads drop one
// condition each to show that both are needed. Locks and device controls run on files that are not
// cached. Each decline must produce one fast call followed by one IRP.
TEST_F(FastIoTest, TheDriversFastRoutineIsTriedFirstAndADeclineFallsBackToAnIrp) {
    struct CASE {
        const char* Name;
        FAST_BODY Call;
        BOOLEAN Cached;
        BOOLEAN Synchronous;
        BOOLEAN Accept;
        const char* Routine;  // the fast routine called, NULL for none
        UCHAR Irp;            // the IRP sent, 0 for none
    } cases[] = {
        {"a read of a cached file", Read, TRUE, TRUE, TRUE, "read", 0},
        {"a read the driver declines", Read, TRUE, TRUE, FALSE, "read", IRP_MJ_READ},
        {"a read of a file not cached", Read, FALSE, TRUE, TRUE, NULL, IRP_MJ_READ},
        {"a read of an asynchronous file", Read, TRUE, FALSE, TRUE, NULL, IRP_MJ_READ},
        {"a write of a cached file", Write, TRUE, TRUE, TRUE, "write", 0},
        {"a write the driver declines", Write, TRUE, TRUE, FALSE, "write", IRP_MJ_WRITE},
        {"a basic query", Query(FileBasicInformation, sizeof(FILE_BASIC_INFORMATION)), TRUE, TRUE, TRUE, "basic", 0},
        {"a standard query", Query(FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION)), TRUE, TRUE, TRUE,
         "standard", 0},
        {"a network-open query", Query(FileNetworkOpenInformation, sizeof(FILE_NETWORK_OPEN_INFORMATION)), TRUE, TRUE,
         TRUE, "network-open", 0},
        {"a query the driver declines", Query(FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION)), TRUE, TRUE,
         FALSE, "standard", IRP_MJ_QUERY_INFORMATION},
        {"a class with no fast routine", Query(FileInternalInformation, sizeof(FILE_INTERNAL_INFORMATION)), TRUE, TRUE,
         TRUE, NULL, IRP_MJ_QUERY_INFORMATION},
        {"a lock", Lock, FALSE, TRUE, TRUE, "lock", 0},
        {"a lock the driver declines", Lock, FALSE, TRUE, FALSE, "lock", IRP_MJ_LOCK_CONTROL},
        {"an unlock", Unlock, FALSE, TRUE, TRUE, "unlock", 0},
        {"a device control", DeviceControl, FALSE, TRUE, TRUE, "control", 0},
        {"a device control on an asynchronous file", DeviceControl, FALSE, FALSE, TRUE, "control", 0},
        {"a device control the driver declines", DeviceControl, FALSE, FALSE, FALSE, "control", IRP_MJ_DEVICE_CONTROL},
        {"a file system control", FsControl, FALSE, TRUE, TRUE, NULL, IRP_MJ_FILE_SYSTEM_CONTROL},
    };
    RunAsUser([&] {
        for (const CASE& c : cases) {
            HANDLE file = Open(c.Cached, c.Synchronous);
            // Cleared after the open, so whatever the open or the previous case's close recorded
            // is not counted against this case.
            Fast.Calls.clear();
            Fast.Irps.clear();
            Fast.Accept = c.Accept;
            EXPECT_EQ(c.Call(file), STATUS_SUCCESS) << c.Name;
            // Fatal, because the next check reads Calls[0].
            ASSERT_EQ(Fast.Calls.size(), c.Routine ? 1u : 0u) << c.Name;
            if (c.Routine) {
                EXPECT_EQ(Fast.Calls[0].Routine, c.Routine) << c.Name;
            }
            EXPECT_EQ(Fast.Irps, c.Irp ? std::vector<UCHAR>{c.Irp} : std::vector<UCHAR>{}) << c.Name;
            // The close may call the unlock-all routine, as after a lock, so a declining case must
            // not leave that declined as well.
            Fast.Accept = TRUE;
            NtClose(file);
        }
    });
}

TEST_F(FastIoTest, TheFastRoutinesGetTheRequestAsTheCallerMadeIt) {
    RunAsUser([&] {
        // Taken inside the lambda, where the current process is the one that makes the calls.
        PEPROCESS process = PsGetCurrentProcess();
        // The file has to be cached for the read to take the fast path; the lock does not need it.
        HANDLE file = Open(TRUE);
        EXPECT_EQ(Read(file), STATUS_SUCCESS);
        EXPECT_EQ(Lock(file), STATUS_SUCCESS);
        ASSERT_EQ(Fast.Calls.size(), 2u);
        EXPECT_EQ(Fast.Calls[0].Offset, 32);
        EXPECT_EQ(Fast.Calls[0].Length, 16);
        EXPECT_EQ(Fast.Calls[0].Key, 9u);
        EXPECT_EQ(Fast.Calls[1].Offset, 100);
        EXPECT_EQ(Fast.Calls[1].Length, 10);
        EXPECT_EQ(Fast.Calls[1].Key, 4u);
        EXPECT_EQ(Fast.Calls[1].Process, process);
        UserBuffer<FILE_STANDARD_INFORMATION> standard;
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        EXPECT_EQ(NtQueryInformationFile(file, ioStatus, standard, sizeof(FILE_STANDARD_INFORMATION),
                                         FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(standard->EndOfFile.QuadPart, 77) << "the fast routine's record reached the caller";
        EXPECT_EQ(ioStatus->Information, sizeof(FILE_STANDARD_INFORMATION));
        // Emptied so that what the close itself calls can be counted.
        Fast.Calls.clear();
        LONG cleanups = IoTestState.Cleanups;
        NtClose(file);
        ASSERT_EQ(Fast.Calls.size(), 1u) << "the close unlocks what the file locked";
        EXPECT_EQ(Fast.Calls[0].Routine, "unlock all");
        EXPECT_EQ(Fast.Calls[0].Process, process);
        // The fast unlock replaces the lock-control IRP alone; the driver still gets its cleanup.
        EXPECT_EQ(IoTestState.Cleanups, cleanups + 1);
        EXPECT_TRUE(Fast.Irps.empty()) << "no IRP_MJ_LOCK_CONTROL for what fast I/O unlocked";
    });
}

TEST_F(FastIoTest, AFastDeviceControlGetsTheCallersBuffersAndAnswersAsACompletedRequest) {
    RunAsUser([&] {
        // Neither cached nor synchronous, so the fast routine is reached without the conditions
        // that reads need.
        HANDLE file = Open(FALSE, FALSE);
        HANDLE event = NULL;
        // Created unsignalled, so the wait below can succeed only if the request set it.
        ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE), STATUS_SUCCESS);
        UserBuffer<UCHAR> input(4), output(12);
        UserBuffer<IO_STATUS_BLOCK> ioStatus;
        EXPECT_EQ(NtDeviceIoControlFile(file, event, NULL, NULL, ioStatus, FastControlCode, input, 4, output, 12),
                  STATUS_SUCCESS);
        ASSERT_EQ(Fast.Calls.size(), 1u);
        // Comparing addresses works because the test and the driver's routine see the same user
        // memory.
        EXPECT_EQ(Fast.Calls[0].Input, (PVOID)input) << "the caller's own buffers, with no IRP to carry copies";
        EXPECT_EQ(Fast.Calls[0].Output, (PVOID)output);
        EXPECT_EQ(Fast.Calls[0].Length, 4);
        EXPECT_EQ(Fast.Calls[0].Key, FastControlCode);
        EXPECT_EQ(Fast.Calls[0].Offset, TRUE) << "the routine may wait";
        EXPECT_EQ(ioStatus->Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus->Information, 12u) << "the routine's status block reached the caller";
        // The wait has no timeout, so an event that was never set would hang the test rather than
        // fail it.
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS) << "the caller's event is set";
        EXPECT_TRUE(Fast.Irps.empty());
        NtClose(event);
        NtClose(file);
    });
}
