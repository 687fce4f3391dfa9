// NtReadFile and NtWriteFile as programs call them on the iotest device: each transfer method
// the device asks for, the refusals before the driver sees a request, the current byte
// offset of a synchronous file, overlapped requests completed later through the caller's
// event, and pending requests cancelled by NtCancelIoFile and by the end of their thread.
#include "iotest.h"

#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

// Where the driver finds the caller's bytes for the way its device moves them.
PUCHAR DriverBuffer(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Buffered devices get a system copy of the bytes. Direct ones get an MDL, which is absent for
    // an empty transfer and must be mapped to a system address before use. Otherwise the caller's
    // raw pointer is used, which is valid here because Serve touches it in the context of the
    // calling program.
    if (DeviceObject->Flags & DO_BUFFERED_IO) return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (DeviceObject->Flags & DO_DIRECT_IO)
        return Irp->MdlAddress ? (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, 0) : NULL;
    return (PUCHAR)Irp->UserBuffer;
}

// What the driver saw of the last read or write. MajorFunction 0 can serve as "nothing seen",
// since neither IRP_MJ_READ nor IRP_MJ_WRITE is 0.
struct SEEN {
    UCHAR MajorFunction = 0;
    LARGE_INTEGER Offset = {};
    ULONG Key = 0;
    std::string Written;
};

// The driver side of these tests. Serve answers at once, or with pend_ set parks the request in
// pending_, from where it ends either by CompletePending or by its cancel routine. Tests set pend_
// before they issue the request and look at seen_ after the call returns.
class ReadWriteTest : public IoServingTest {
protected:
    // Reads fill the buffer with 'R'; writes are recorded. Like a file system, the driver
    // advances a synchronous file's current byte offset. A pending request waits for a
    // cancel.
    NTSTATUS Serve(PDEVICE_OBJECT DeviceObject, PIRP Irp) override {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
            flushes_++;
            return IoTestFinish(Irp, STATUS_SUCCESS, 0);
        }
        if (stack->MajorFunction != IRP_MJ_READ && stack->MajorFunction != IRP_MJ_WRITE)
            return IoTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        // Read and write parameters have the same layout in the stack location, so the Read
        // members serve for both.
        ULONG length = stack->Parameters.Read.Length;
        seen_.MajorFunction = stack->MajorFunction;
        seen_.Offset = stack->Parameters.Read.ByteOffset;
        seen_.Key = stack->Parameters.Read.Key;
        if (pend_) {
            IoMarkIrpPending(Irp);
            // The cancel routine is in place before the request is published in pending_, because
            // CompletePending expects to find one when it takes the request.
            IoSetCancelRoutine(Irp, CancelPending);
            pending_ = Irp;
            return STATUS_PENDING;
        }
        PUCHAR buffer = DriverBuffer(DeviceObject, Irp);
        if (stack->MajorFunction == IRP_MJ_READ) memset(buffer, 'R', length);
        else seen_.Written.assign((char*)buffer, length);
        PFILE_OBJECT file = stack->FileObject;
        // The driver moves the offset by what it transferred: a 4-byte read at 100 leaves 104.
        // Without this the next read that gives no offset would start at 100 again.
        if (file->Flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset.QuadPart = seen_.Offset.QuadPart + length;
        return IoTestFinish(Irp, STATUS_SUCCESS, length);
    }

    static VOID CancelPending(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
        // A cancel routine is entered with the cancel spin lock held. It must be released, at the
        // IRQL saved in the request, before the request is completed.
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        IoTestFinish(Irp, STATUS_CANCELLED, 0);
    }

    // Completes the pending request from another thread, as a device's interrupt would.
    void CompletePending(ULONG_PTR Information) {
        // The exchange empties the slot, so a second call finds nothing and fails instead of
        // completing the same request twice.
        PIRP irp = pending_.exchange(nullptr);
        ASSERT_NE(irp, nullptr);
        // Taking the cancel routine away settles who finishes the request: a non-null result means
        // cancellation has not claimed it and can no longer do so.
        ASSERT_NE(IoSetCancelRoutine(irp, NULL), nullptr);
        // The join means the completion call has returned before the test goes on. The request
        // pointer is captured by value.
        std::thread([=] { IoTestFinish(irp, STATUS_SUCCESS, Information); }).join();
    }

    HANDLE Open(ACCESS_MASK Access, ULONG Options) {
        HANDLE handle = NULL;
        EXPECT_EQ(IoTestOpen(u"\\Device\\IoTest", Access, Options, &handle), STATUS_SUCCESS);
        return handle;
    }

    HANDLE CreateEvent() {
        HANDLE event = NULL;
        // The event starts signalled, so a later wait that times out shows that issuing the read
        // cleared it.
        EXPECT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, TRUE), STATUS_SUCCESS);
        return event;
    }

    // Not atomic, unlike the members below: reads on one synchronous file are served one at a
    // time, and the tests read it after their calls return.
    SEEN seen_;
    std::atomic<bool> pend_{false};
    std::atomic<int> flushes_{0};
    std::atomic<PIRP> pending_{nullptr};
};

}  // namespace

TEST_F(ReadWriteTest, EachTransferMethodCarriesTheCallersBytesBothWays) {
    struct CASE {
        ULONG Flags;
        const char* Method;
    } cases[] = {{DO_BUFFERED_IO, "buffered"}, {DO_DIRECT_IO, "direct"}, {0, "neither"}};
    for (const CASE& c : cases) {
        // Both method bits are cleared before the case's own is added, so the third case, with 0,
        // really leaves neither.
        IoTestNamedDevice->Flags = (flags_ & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | c.Flags;
        RunAsUser([&] {
            HANDLE handle = Open(FILE_READ_DATA | FILE_WRITE_DATA, 0);
            // Zero-filled and longer than the read, so the five bytes are followed by a terminator
            // and the string compares equal to exactly "RRRRR".
            char buffer[16] = {};
            IO_STATUS_BLOCK ioStatus = {};
            LARGE_INTEGER offset;
            offset.QuadPart = 7;
            ULONG key = 42;
            EXPECT_EQ(NtReadFile(handle, NULL, NULL, NULL, &ioStatus, buffer, 5, &offset, &key), STATUS_SUCCESS)
                << c.Method;
            EXPECT_EQ(std::string(buffer), "RRRRR") << c.Method;
            EXPECT_EQ(ioStatus.Information, 5u);
            EXPECT_EQ(seen_.Offset.QuadPart, 7);
            EXPECT_EQ(seen_.Key, 42u);
            EXPECT_EQ(NtWriteFile(handle, NULL, NULL, NULL, &ioStatus, (PVOID) "abc", 3, &offset, NULL),
                      STATUS_SUCCESS);
            EXPECT_EQ(seen_.Written, "abc") << c.Method;
            NtClose(handle);
        });
    }
}

TEST_F(ReadWriteTest, RequestsTheIoManagerRefusesNeverReachTheDriver) {
    IoTestNamedDevice->Flags |= DO_BUFFERED_IO;
    RunAsUser([&] {
        HANDLE readOnly = Open(FILE_READ_DATA, 0);
        HANDLE appendOnly = Open(FILE_APPEND_DATA, 0);
        HANDLE unbuffered = Open(FILE_READ_DATA, FILE_NO_INTERMEDIATE_BUFFERING);
        char buffer[512];
        IO_STATUS_BLOCK ioStatus;
        LARGE_INTEGER zero = {}, odd;
        odd.QuadPart = 3;
        struct CASE {
            const char* What;
            std::function<NTSTATUS()> Call;
            NTSTATUS Expected;
        } cases[] = {
            {"write on a read-only handle",
             [&] { return NtWriteFile(readOnly, NULL, NULL, NULL, &ioStatus, buffer, 4, &zero, NULL); },
             STATUS_ACCESS_DENIED},
            {"read on an append-only handle",
             [&] { return NtReadFile(appendOnly, NULL, NULL, NULL, &ioStatus, buffer, 4, &zero, NULL); },
             STATUS_ACCESS_DENIED},
            {"no offset on an asynchronous file",
             [&] { return NtReadFile(readOnly, NULL, NULL, NULL, &ioStatus, buffer, 4, NULL, NULL); },
             STATUS_INVALID_PARAMETER},
            {"a kernel buffer", [&] {
                 // The device object lies in kernel memory, so its address serves as a buffer that
                 // a user-mode caller may not pass.
                 return NtReadFile(readOnly, NULL, NULL, NULL, &ioStatus, IoTestNamedDevice, 4, &zero, NULL);
             }, STATUS_ACCESS_VIOLATION},
            {"a bad status block",
             [&] { return NtReadFile(readOnly, NULL, NULL, NULL, (PIO_STATUS_BLOCK)8, buffer, 4, &zero, NULL); },
             STATUS_ACCESS_VIOLATION},
            {"an unbuffered read of part of a sector",
             [&] { return NtReadFile(unbuffered, NULL, NULL, NULL, &ioStatus, buffer, 100, &zero, NULL); },
             STATUS_INVALID_PARAMETER},
            {"an unbuffered read at an odd offset",
             [&] { return NtReadFile(unbuffered, NULL, NULL, NULL, &ioStatus, buffer, 512, &odd, NULL); },
             STATUS_INVALID_PARAMETER},
        };
        // The unbuffered cases need a sector size to be measured against. With 512, a length of
        // 100 at offset 0 breaks the length rule alone, and a length of 512 at offset 3 the offset
        // rule alone.
        IoTestNamedDevice->SectorSize = 512;
        for (const CASE& c : cases) {
            // Cleared before each call, so a value left by an earlier request cannot be taken for
            // this one reaching the driver.
            seen_.MajorFunction = 0;
            EXPECT_EQ(c.Call(), c.Expected) << c.What;
            EXPECT_EQ(seen_.MajorFunction, 0) << c.What;
        }
        IoTestNamedDevice->SectorSize = 0;

        // Append access alone permits the write but not the choice of place: the caller's offset
        // of 3 is replaced by the end-of-file marker, whose low part is FILE_WRITE_TO_END_OF_FILE
        // and high part -1.
        EXPECT_EQ(NtWriteFile(appendOnly, NULL, NULL, NULL, &ioStatus, buffer, 4, &odd, NULL), STATUS_SUCCESS);
        EXPECT_EQ(seen_.Offset.LowPart, (ULONG)FILE_WRITE_TO_END_OF_FILE) << "an append-only handle writes at the end";
        EXPECT_EQ(seen_.Offset.HighPart, -1);
        for (HANDLE handle : {readOnly, appendOnly, unbuffered}) NtClose(handle);
    });
}

TEST_F(ReadWriteTest, ASynchronousFileReadsAndWritesAtItsCurrentByteOffset) {
    RunAsUser([&] {
        HANDLE handle = Open(FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT);
        char buffer[8];
        IO_STATUS_BLOCK ioStatus;
        LARGE_INTEGER pointer, explicitOffset;
        // With a high part of -1 this value is a marker for "use the current offset", so it must
        // act just as a missing offset does.
        pointer.LowPart = FILE_USE_FILE_POINTER_POSITION;
        pointer.HighPart = -1;
        explicitOffset.QuadPart = 100;
        // Each read takes 4 bytes. The first two start at 0 and 4, the marker continues at 8, the
        // explicit offset moves to 100, and the last read goes on from 104, so an explicit offset
        // also moves the current one.
        struct CASE {
            PLARGE_INTEGER Offset;
            LONGLONG Expected;
        } cases[] = {{NULL, 0}, {NULL, 4}, {&pointer, 8}, {&explicitOffset, 100}, {NULL, 104}};
        for (const CASE& c : cases) {
            ASSERT_EQ(NtReadFile(handle, NULL, NULL, NULL, &ioStatus, buffer, 4, c.Offset, NULL), STATUS_SUCCESS);
            EXPECT_EQ(seen_.Offset.QuadPart, c.Expected);
        }
        // The last read ended at 104 + 4, so a write without an offset must start at 108.
        ASSERT_EQ(NtWriteFile(handle, NULL, NULL, NULL, &ioStatus, buffer, 2, NULL, NULL), STATUS_SUCCESS);
        EXPECT_EQ(seen_.Offset.QuadPart, 108) << "reads and writes share the offset";
        NtClose(handle);
    });
}

// Threads of one program reading one synchronous file take turns: each read starts where
// the one before left the offset, so none loses its advance.
TEST_F(ReadWriteTest, ConcurrentReadsOfASynchronousFileEachGetTheirOwnRange) {
    constexpr int Threads = 4, Reads = 50;
    PEPROCESS program = CreateProcess();
    HANDLE handle = NULL;
    // Opened once in a process that outlives the call, so the reader threads share one file object
    // and thus one current offset.
    PlatRunInProcess(program, [&] { handle = Open(FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT); });
    std::vector<std::thread> readers;
    for (int t = 0; t < Threads; t++) {
        readers.emplace_back([&] {
            PlatRunInProcess(program, [&] {
                for (int i = 0; i < Reads; i++) {
                    char buffer[4];
                    IO_STATUS_BLOCK ioStatus;
                    EXPECT_EQ(NtReadFile(handle, NULL, NULL, NULL, &ioStatus, buffer, 4, NULL, NULL), STATUS_SUCCESS);
                }
            });
        });
    }
    for (std::thread& reader : readers) reader.join();
    PlatRunInProcess(program, [&] {
        PFILE_OBJECT file;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL),
                  STATUS_SUCCESS);
        // 4 threads with 50 reads of 4 bytes make 800. If two reads had started from the same
        // offset, one advance would be lost and the sum would fall short.
        EXPECT_EQ(file->CurrentByteOffset.QuadPart, 4LL * Threads * Reads);
        ObDereferenceObject(file);
        NtClose(handle);
    });
}

TEST_F(ReadWriteTest, AnOverlappedReadReturnsPendingAndCompletesThroughItsEvent) {
    pend_ = true;
    RunAsUser([&] {
        // No synchronous option, so the read returns to the caller while the request is still
        // pending.
        HANDLE handle = Open(FILE_READ_DATA, 0);
        HANDLE event = CreateEvent();
        char buffer[8];
        IO_STATUS_BLOCK ioStatus = {{STATUS_PENDING}, 0};
        LARGE_INTEGER offset = {};
        ASSERT_EQ(NtReadFile(handle, event, NULL, NULL, &ioStatus, buffer, 8, &offset, NULL), STATUS_PENDING);
        // A zero timeout makes the wait a poll: it reports the event's state without blocking.
        LARGE_INTEGER poll = {};
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, &poll), STATUS_TIMEOUT) << "the event was cleared";
        // Fewer than the 8 bytes asked for, so the status block must show the driver's count and
        // not the requested length.
        CompletePending(6);
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Information, 6u);
        NtClose(event);
        NtClose(handle);
    });
}

TEST_F(ReadWriteTest, NtCancelIoFileCancelsTheThreadsPendingRequestThroughTheDriver) {
    pend_ = true;
    RunAsUser([&] {
        HANDLE handle = Open(FILE_READ_DATA, 0);
        HANDLE event = CreateEvent();
        char buffer[8];
        IO_STATUS_BLOCK ioStatus = {}, cancelStatus = {};
        LARGE_INTEGER offset = {};
        ASSERT_EQ(NtReadFile(handle, event, NULL, NULL, &ioStatus, buffer, 8, &offset, NULL), STATUS_PENDING);
        // The cancel runs CancelPending for the request and returns once it is finished. This is
        // why the status can be checked straight afterwards, before any wait on the event.
        EXPECT_EQ(NtCancelIoFile(handle, &cancelStatus), STATUS_SUCCESS);
        EXPECT_EQ(cancelStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Status, STATUS_CANCELLED) << "done by the time the cancel returns";
        EXPECT_EQ(NtWaitForSingleObject(event, FALSE, NULL), STATUS_SUCCESS);
        NtClose(event);
        NtClose(handle);
    });
}

TEST_F(ReadWriteTest, APendingRequestIsCancelledWhenItsThreadEnds) {
    pend_ = true;
    std::optional<UserBuffer<IO_STATUS_BLOCK>> ioStatus;  // outlive the program's thread
    std::optional<UserBuffer<UCHAR>> buffer;
    // The program gets a host thread of its own, and no event, so that the end of that thread is
    // what cancels the request.
    std::thread program([&] {
        RunAsUser([&] {
            ioStatus.emplace();
            **ioStatus = {{STATUS_PENDING}, 0};
            buffer.emplace(8);
            HANDLE handle = Open(FILE_READ_DATA, 0);
            LARGE_INTEGER offset = {};
            ASSERT_EQ(NtReadFile(handle, NULL, NULL, NULL, *ioStatus, *buffer, 8, &offset, NULL), STATUS_PENDING);
            // Closing the handle does not end the request, which holds its own reference to the
            // file. The close reaches the driver after the cancelled request lets go.
            NtClose(handle);  // the request keeps its file
        });
    });
    program.join();
    ASSERT_TRUE(ioStatus);
    EXPECT_EQ((*ioStatus)->Status, STATUS_CANCELLED);
    EXPECT_EQ(IoTestState.Closes, IoTestState.Creates) << "the file went with its last request";
}

TEST_F(ReadWriteTest, AFlushReachesTheDriverOnlyFromAHandleThatCanWrite) {
    // Flushes is a running total over the cases, not a count per case: the refused flush leaves 0,
    // and the two allowed ones bring 1 and then 2.
    struct CASE {
        ACCESS_MASK Access;
        NTSTATUS Expected;
        int Flushes;
    } cases[] = {{FILE_READ_DATA, STATUS_ACCESS_DENIED, 0},
                 {FILE_WRITE_DATA, STATUS_SUCCESS, 1},
                 {FILE_APPEND_DATA | SYNCHRONIZE, STATUS_SUCCESS, 2}};
    RunAsUser([&] {
        for (const CASE& c : cases) {
            // A synchronous open needs SYNCHRONIZE in its access, so the option is tied to that
            // bit. The last case thereby covers a synchronous file and the others asynchronous
            // ones.
            HANDLE handle = Open(c.Access, (c.Access & SYNCHRONIZE) ? FILE_SYNCHRONOUS_IO_NONALERT : 0);
            // Preset to a value that a successful flush would overwrite, so an untouched block can
            // be told from a written one.
            IO_STATUS_BLOCK ioStatus = {{STATUS_PENDING}, 1};
            EXPECT_EQ(NtFlushBuffersFile(handle, &ioStatus), c.Expected) << std::hex << c.Access;
            EXPECT_EQ(flushes_, c.Flushes);
            EXPECT_EQ(ioStatus.Status, NT_SUCCESS(c.Expected) ? STATUS_SUCCESS : STATUS_PENDING)
                << "a refused flush leaves the status block";
            NtClose(handle);
        }
        HANDLE handle = Open(FILE_WRITE_DATA, 0);
        // A kernel address for the status block is refused even though the handle itself may
        // flush.
        EXPECT_EQ(NtFlushBuffersFile(handle, (PIO_STATUS_BLOCK)IoTestNamedDevice), STATUS_ACCESS_VIOLATION);
        NtClose(handle);
    });
}
