// Reads, writes and flushes of files opened through the I/O manager on a mounted volume whose
// serving thread keeps each file's bytes: the Windows cache between a program and the
// serving process (its lazy writer writing back with kind 7, a non-cached read flushing the
// dirty range first), the flush notices, the flush worker taking a file's sections after its
// last handle and retrying a busy one, MDL reads and writes of kernel callers through
// the cache and past it, and an asynchronous write whose file is closed before it is served.
#include <ntos.h>
#include <platform/fault.h>
#include <user_buffer.h>

#include <condition_variable>
#include <chrono>
#include <cstring>
#include <thread>

#include "create_test.h"

namespace {

constexpr ULONG BypassCacheFlag = 0x1;  // mount flags
constexpr ULONG FlushNoticesFlag = 0x40;
constexpr ULONG ErrorWriteFault = 29;

// One request the serving thread answered.
struct SERVED {
    USHORT Kind;
    ULONGLONG FileContext;
    ULONGLONG Offset;  // kinds 6 and 7: the offset; kind 10: the end of file
    ULONG Length;
};

std::vector<UCHAR> Pattern(SIZE_T Length, UCHAR Seed) {
    std::vector<UCHAR> bytes(Length);
    for (SIZE_T i = 0; i < Length; i++) bytes[i] = (UCHAR)(Seed + i * 7 + i / 4096);
    return bytes;
}

class OpenedTransferTest : public CreateTest {
protected:
    // A second of machine time is a second of the host: the lazy writer waits a whole one
    // before it writes, so what a test does at once comes before it.
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 1, .StartServices = FALSE}; }

    void SetUp() override {
        CreateTest::SetUp();
        if (HasFatalFailure()) return;
        std::lock_guard<std::mutex> guard(storage_->Lock);
        auto created = storage_->OnRequest;
        storage_->OnRequest = [this, created](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) -> BOOLEAN {
            if (Request.Kind == UMCB_REQ_CREATE_FILE || Request.Kind == UMCB_REQ_GET_FILE_INFO ||
                Request.Kind == UMCB_REQ_GET_FILE_NAME_BY_ID)
                return created(Serving, Request, Reply);
            *Reply = Serve(Serving, Request);
            return TRUE;
        };
    }

    // The flush worker closes the sections of every file whose last handle went, so the
    // volume's last close (a delayed one, from the worker's thread) comes before the storage
    // goes.
    void TearDown() override {
        OpenWrites();
        DropAll();
        EXPECT_TRUE(Eventually([&] { return !AnySection() && vcb_->OpenFileCount == 0; }));
        CreateTest::TearDown();
    }

    // The serving thread's answer to the data requests and the notices: the bytes a file has
    // by its file context, what it was asked, in order.
    ULONG Serve(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request) {
        UMCB_TRANSFER_REQUEST fields;
        std::memcpy(&fields, &Request, sizeof(fields));
        ULONGLONG file = Request.FileContext & 0xFFFFFFFF;
        std::unique_lock<std::mutex> guard(lock_);
        if (Request.Kind == UMCB_REQ_WRITE_FILE) {
            writeArrived_ = TRUE;
            changed_.notify_all();
            changed_.wait(guard, [&] { return holdWrites_ == FALSE; });
        }
        served_.push_back({Request.Kind, file, fields.Offset, fields.Length});
        changed_.notify_all();
        std::vector<UCHAR>& bytes = files_[file];
        switch (Request.Kind) {
        case UMCB_REQ_READ_FILE: {
            ULONG length = 0;
            if (fields.Offset < bytes.size()) length = (ULONG)std::min<ULONGLONG>(fields.Length, bytes.size() - fields.Offset);
            std::memcpy(Serving->ParameterData(0), bytes.data() + fields.Offset, length);
            Request.Parameters[0].Length = length;
            return 0;
        }
        case UMCB_REQ_WRITE_FILE: {
            if (failWrites_) return ErrorWriteFault;
            if (bytes.size() < fields.Offset + fields.Length) bytes.resize(fields.Offset + fields.Length);
            std::memcpy(bytes.data() + fields.Offset, Serving->ParameterData(0), fields.Length);
            Request.FileContext = fields.Length;
            return 0;
        }
        case UMCB_REQ_SET_FILE_SIZES:
            bytes.resize(fields.Offset);
            return 0;
        default:
            return 0;  // the flush, cleanup and close notices
        }
    }

    BOOLEAN AnySection() {
        BOOLEAN found = FALSE;
        RunAsSystemThread([&] {
            KeEnterCriticalRegion();
            ExAcquireResourceSharedLite(&vcb_->Resource, TRUE);
            for (PLIST_ENTRY entry = vcb_->FcbList.Flink; entry != &vcb_->FcbList; entry = entry->Flink)
                found |= CONTAINING_RECORD(entry, FCB, FcbLinks)->SectionObjectPointers.DataSectionObject != NULL;
            ExReleaseResourceLite(&vcb_->Resource);
            KeLeaveCriticalRegion();
        });
        return found;
    }

    std::vector<SERVED> Served(USHORT Kind) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<SERVED> seen;
        for (const SERVED& each : served_)
            if (each.Kind == Kind) seen.push_back(each);
        return seen;
    }
    std::vector<UCHAR> Bytes(ULONGLONG File) {
        std::lock_guard<std::mutex> guard(lock_);
        return files_[File];
    }
    // Kind 7 waits at the serving thread until OpenWrites; WaitForWrite until one came.
    VOID HoldWrites() {
        std::lock_guard<std::mutex> guard(lock_);
        holdWrites_ = TRUE;
        writeArrived_ = FALSE;
    }
    VOID OpenWrites() {
        std::lock_guard<std::mutex> guard(lock_);
        holdWrites_ = FALSE;
        changed_.notify_all();
    }
    BOOLEAN WaitForWrite() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return writeArrived_ != FALSE; });
    }
    VOID FailWrites(BOOLEAN Fail) {
        std::lock_guard<std::mutex> guard(lock_);
        failWrites_ = Fail;
    }

    // A new file of the program's (or kernel code's, Program none), opened for its data.
    HANDLE Create(PEPROCESS Program, const std::u16string& Name, ULONG Options = 0) {
        OPEN_ANSWER answer = Open(Program, FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_OPEN_IF, Options | FILE_NON_DIRECTORY_FILE, Name);
        EXPECT_EQ(answer.Status, STATUS_SUCCESS) << std::string(Name.begin(), Name.end());
        return answer.Handle;
    }
    VOID Close(PEPROCESS Program, HANDLE Handle) {
        Drop(Program, Handle);
        std::erase(opens_, std::pair<PEPROCESS, HANDLE>{Program, Handle});
    }
    ULONGLONG FileContextOf(PEPROCESS Program, HANDLE Handle) {
        return ((PFCB)FileObjectOf(Program, Handle)->FsContext)->FileContext & 0xFFFFFFFF;
    }

    // The program's NtWriteFile, NtReadFile and NtFlushBuffersFile on its own memory, on a
    // thread of its own.
    NTSTATUS ProgramWrite(PEPROCESS Program, HANDLE Handle, LONGLONG Offset, const std::vector<UCHAR>& Data) {
        PROGRAM_CALL call(Program, [&] {
            UserBuffer<UCHAR> buffer(Data.data(), Data.size());
            UserBuffer<IO_STATUS_BLOCK> iosb;
            UserBuffer<LARGE_INTEGER> offset;
            offset->QuadPart = Offset;
            return NtWriteFile(Handle, NULL, NULL, NULL, iosb, buffer, (ULONG)Data.size(), offset, NULL);
        });
        return call.Wait(30000);
    }
    NTSTATUS ProgramRead(PEPROCESS Program, HANDLE Handle, LONGLONG Offset, ULONG Length, std::vector<UCHAR>* Data) {
        Data->clear();
        PROGRAM_CALL call(Program, [&] {
            UserBuffer<UCHAR> buffer(Length);
            UserBuffer<IO_STATUS_BLOCK> iosb;
            UserBuffer<LARGE_INTEGER> offset;
            offset->QuadPart = Offset;
            NTSTATUS status = NtReadFile(Handle, NULL, NULL, NULL, iosb, buffer, Length, offset, NULL);
            if (NT_SUCCESS(status)) Data->assign((UCHAR*)buffer, (UCHAR*)buffer + iosb->Information);
            return status;
        });
        return call.Wait(30000);
    }
    NTSTATUS ProgramFlush(PEPROCESS Program, HANDLE Handle) {
        PROGRAM_CALL call(Program, [&] {
            UserBuffer<IO_STATUS_BLOCK> iosb;
            return NtFlushBuffersFile(Handle, iosb);
        });
        return call.Wait(30000);
    }

    // Kernel code's ZwWriteFile at the start of the file.
    NTSTATUS KernelWrite(HANDLE Handle, const std::vector<UCHAR>& Data) {
        NTSTATUS status = STATUS_PENDING;
        PlatRunInProcess(kernelCaller_, [&] {
            IO_STATUS_BLOCK iosb;
            LARGE_INTEGER zero = {};
            status = ZwWriteFile(Handle, NULL, NULL, NULL, &iosb, (PVOID)Data.data(), (ULONG)Data.size(), &zero, NULL);
        });
        return status;
    }

    // An MDL read or write of kernel code as a kernel caller builds it, or its completion
    // handing Chain back; the answer holds the MDLs the file system handed out.
    struct MDL_ANSWER {
        NTSTATUS Status = STATUS_PENDING;
        ULONG_PTR Information = 0;
        PMDL Chain = nullptr;
    };
    MDL_ANSWER SendMdl(HANDLE Handle, UCHAR Major, UCHAR Minor, LONGLONG Offset, ULONG Length, PMDL Chain = nullptr) {
        PFILE_OBJECT fileObject = FileObjectOf(nullptr, Handle);
        MDL_ANSWER answer;
        PlatRunInProcess(kernelCaller_, [&] {
            PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            ASSERT_NE(irp, nullptr);
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            irp->Tail.Overlay.OriginalFileObject = fileObject;
            irp->RequestorMode = KernelMode;
            irp->MdlAddress = Chain;
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = Major;
            stack->MinorFunction = Minor;
            stack->FileObject = fileObject;
            stack->Parameters.Read.Length = Length;
            stack->Parameters.Read.ByteOffset.QuadPart = Offset;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID Context) -> NTSTATUS {
                    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &done, TRUE, TRUE, TRUE);
            IoCallDriver(device, irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            answer = {irp->IoStatus.Status, irp->IoStatus.Information, irp->MdlAddress};
            IoFreeIrp(irp);
        });
        return answer;
    }
    static std::vector<UCHAR> ChainBytes(PMDL Chain) {
        std::vector<UCHAR> bytes;
        for (PMDL mdl = Chain; mdl != nullptr; mdl = mdl->Next) {
            auto* data = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
            bytes.insert(bytes.end(), data, data + MmGetMdlByteCount(mdl));
        }
        return bytes;
    }
    static VOID FillChain(PMDL Chain, const std::vector<UCHAR>& Data) {
        SIZE_T at = 0;
        for (PMDL mdl = Chain; mdl != nullptr; mdl = mdl->Next) {
            ULONG count = MmGetMdlByteCount(mdl);
            std::memcpy(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), Data.data() + at, count);
            at += count;
        }
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SERVED> served_;                         // under lock_
    std::map<ULONGLONG, std::vector<UCHAR>> files_;      // under lock_
    BOOLEAN holdWrites_ = FALSE;
    BOOLEAN writeArrived_ = FALSE;
    BOOLEAN failWrites_ = FALSE;
};

class FlushNoticeTest : public OpenedTransferTest {
protected:
    ULONG MountFlags() const override { return FlushNoticesFlag; }
};

class BypassTest : public OpenedTransferTest {
protected:
    ULONG MountFlags() const override { return BypassCacheFlag; }
};

}  // namespace

// A program's writes go into the Windows cache and its reads come back from there; the
// serving process hears the new end of file at once and the data from the lazy writer.
TEST_F(OpenedTransferTest, TheCacheTakesAProgramsDataAndTheLazyWriterWritesItBack) {
    HANDLE handle = Create(user_, u"\\cached.bin");
    ULONGLONG file = FileContextOf(user_, handle);
    std::vector<UCHAR> data = Pattern(5000, 1);
    ASSERT_EQ(ProgramWrite(user_, handle, 0, data), STATUS_SUCCESS);
    EXPECT_EQ(Served(UMCB_REQ_WRITE_FILE).size(), 0u) << "the write stayed in the cache";
    ASSERT_EQ(Served(UMCB_REQ_SET_FILE_SIZES).size(), 1u);
    EXPECT_EQ(Served(UMCB_REQ_SET_FILE_SIZES)[0].Offset, 5000u);
    std::vector<UCHAR> got;
    ASSERT_EQ(ProgramRead(user_, handle, 100, 4000, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, std::vector<UCHAR>(data.begin() + 100, data.begin() + 4100));
    EXPECT_EQ(Served(UMCB_REQ_READ_FILE).size(), 0u) << "read from the cache";

    ASSERT_TRUE(Eventually([&] { return Bytes(file) == data; }, 30000)) << "the lazy writer wrote it back";
    for (const SERVED& write : Served(UMCB_REQ_WRITE_FILE)) EXPECT_EQ(write.Offset % PAGE_SIZE, 0u);
    EXPECT_EQ(Served(UMCB_REQ_SET_FILE_SIZES).size(), 1u) << "the lazy writer changes no size";
    Close(user_, handle);
}

// A read past the cache of a range the cache holds dirty gets the cache's data: the range
// reaches the serving process first.
TEST_F(OpenedTransferTest, ANonCachedReadFlushesTheDirtyRangeFirst) {
    HANDLE cached = Create(user_, u"\\both.bin");
    std::vector<UCHAR> data = Pattern(2 * PAGE_SIZE, 3);
    ASSERT_EQ(ProgramWrite(user_, cached, 0, data), STATUS_SUCCESS);
    HANDLE direct = Create(user_, u"\\both.bin", FILE_NO_INTERMEDIATE_BUFFERING);
    std::vector<UCHAR> got;
    ASSERT_EQ(ProgramRead(user_, direct, 0, PAGE_SIZE, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, std::vector<UCHAR>(data.begin(), data.begin() + PAGE_SIZE));
    std::vector<SERVED> writes = Served(UMCB_REQ_WRITE_FILE);
    ASSERT_FALSE(writes.empty()) << "the dirty range was flushed";
    EXPECT_EQ(writes[0].Offset, 0u);
    std::vector<UCHAR> served = Bytes(FileContextOf(user_, direct));  // the last open's context
    EXPECT_EQ(std::vector<UCHAR>(served.begin(), served.begin() + PAGE_SIZE), got);
    Close(user_, direct);
    Close(user_, cached);
}

// A flush writes the file's cache and, on a volume that asks for it, sends the flush notice
// after the data; a volume flush notices the volume (file context 0) after its files.
TEST_F(FlushNoticeTest, AFlushWritesTheCacheThenTellsTheServingProcess) {
    HANDLE handle = Create(user_, u"\\flushed.bin");
    ULONGLONG file = FileContextOf(user_, handle);
    std::vector<UCHAR> data = Pattern(3000, 5);
    ASSERT_EQ(ProgramWrite(user_, handle, 0, data), STATUS_SUCCESS);
    ASSERT_EQ(ProgramFlush(user_, handle), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(file), data) << "written before the flush returned";
    std::vector<SERVED> notices = Served(UMCB_REQ_FLUSH_FILE);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].FileContext, file);

    OPEN_ANSWER volume = Open(user_, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
    ASSERT_EQ(ProgramWrite(user_, handle, 3000, Pattern(10, 9)), STATUS_SUCCESS);
    ASSERT_EQ(ProgramFlush(user_, volume.Handle), STATUS_SUCCESS);
    notices = Served(UMCB_REQ_FLUSH_FILE);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].FileContext, 0u) << "the volume's own notice";
    EXPECT_EQ(Bytes(file).size(), 3010u);
    Close(user_, handle);
}

// The last handle's cleanup leaves the file's sections to the flush worker: it writes the
// cache and closes the sections, and with them the file's last close arrives.
TEST_F(OpenedTransferTest, TheFlushWorkerWritesAndClosesTheSectionsOfAFileWithoutHandles) {
    HANDLE handle = Create(user_, u"\\worked.bin");
    ULONGLONG file = FileContextOf(user_, handle);
    PFCB fcb = (PFCB)FileObjectOf(user_, handle)->FsContext;
    std::vector<UCHAR> data = Pattern(PAGE_SIZE + 1, 7);
    ASSERT_EQ(ProgramWrite(user_, handle, 0, data), STATUS_SUCCESS);
    ASSERT_NE(fcb->SectionObjectPointers.DataSectionObject, nullptr);
    Close(user_, handle);
    ASSERT_TRUE(Eventually([&] { return fcb->SectionObjectPointers.DataSectionObject == NULL; }, 5000))
        << "the worker took the sections well before the lazy writer's second";
    EXPECT_EQ(Bytes(file), data);
    EXPECT_TRUE(Eventually([&] { return !Served(UMCB_REQ_CLOSE_FILE).empty(); }));
    EXPECT_FALSE(fcb->FlushWorkerQueued);
}

// A thread that holds a file's paging resource shared until it is let go: the flush worker
// cannot have it exclusive meanwhile.
class PAGING_HOLDER {
public:
    PAGING_HOLDER(PEPROCESS Process, PFCB Fcb) {
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        thread_ = std::make_unique<PROGRAM_CALL>(Process, [this, Fcb] {
            KeEnterCriticalRegion();
            ExAcquireResourceSharedLite(Fcb->Header.PagingIoResource, TRUE);
            held_ = TRUE;
            KeWaitForSingleObject(&release_, Executive, KernelMode, FALSE, NULL);
            ExReleaseResourceLite(Fcb->Header.PagingIoResource);
            KeLeaveCriticalRegion();
            return STATUS_SUCCESS;
        });
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)held_; }));
    }
    ~PAGING_HOLDER() { Release(); }
    VOID Release() {
        if (thread_ == nullptr) return;
        KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(thread_->Wait(), STATUS_SUCCESS);
        thread_.reset();
    }

private:
    KEVENT release_;
    std::atomic<BOOLEAN> held_{FALSE};
    std::unique_ptr<PROGRAM_CALL> thread_;
};

// A file the worker finds busy is put back and tried again 50 ms later, as often as it takes.
TEST_F(OpenedTransferTest, TheFlushWorkerRetriesABusyFile) {
    HANDLE handle = Create(user_, u"\\busy.bin");
    PFCB fcb = (PFCB)FileObjectOf(user_, handle)->FsContext;
    ASSERT_EQ(ProgramWrite(user_, handle, 0, Pattern(100, 2)), STATUS_SUCCESS);
    PAGING_HOLDER holder(kernelCaller_, fcb);
    Close(user_, handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several passes find it busy
    EXPECT_NE(fcb->SectionObjectPointers.DataSectionObject, nullptr);
    EXPECT_TRUE(fcb->FlushWorkerQueued);
    holder.Release();
    EXPECT_TRUE(Eventually([&] { return fcb->SectionObjectPointers.DataSectionObject == NULL; }, 5000));
}

// A kernel caller's MDL read gets MDLs of the cached pages and hands them back; an MDL write
// fills the cache's pages, which the flush then writes.
TEST_F(OpenedTransferTest, MdlReadsAndWritesGoThroughTheCachesPages) {
    HANDLE handle = Create(nullptr, u"\\mdl.bin");
    ULONGLONG file = FileContextOf(nullptr, handle);
    std::vector<UCHAR> data = Pattern(3 * PAGE_SIZE, 11);
    ASSERT_EQ(KernelWrite(handle, data), STATUS_SUCCESS);
    MDL_ANSWER read = SendMdl(handle, IRP_MJ_READ, IRP_MN_MDL, 100, 2 * PAGE_SIZE);
    ASSERT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Information, 2u * PAGE_SIZE);
    EXPECT_EQ(ChainBytes(read.Chain), std::vector<UCHAR>(data.begin() + 100, data.begin() + 100 + 2 * PAGE_SIZE));
    EXPECT_EQ(SendMdl(handle, IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 100, 2 * PAGE_SIZE, read.Chain).Status,
              STATUS_SUCCESS);

    std::vector<UCHAR> written = Pattern(300, 99);
    MDL_ANSWER write = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_MDL, 50, 300);
    ASSERT_EQ(write.Status, STATUS_SUCCESS);
    FillChain(write.Chain, written);
    EXPECT_EQ(SendMdl(handle, IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, 50, 300, write.Chain).Status, STATUS_SUCCESS);
    PlatRunInProcess(kernelCaller_, [&] {
        IO_STATUS_BLOCK iosb;
        EXPECT_EQ(ZwFlushBuffersFile(handle, &iosb), STATUS_SUCCESS);
    });
    std::memcpy(data.data() + 50, written.data(), written.size());
    EXPECT_EQ(Bytes(file), data);
    EXPECT_EQ(Served(UMCB_REQ_READ_FILE).size(), 0u);
    Close(nullptr, handle);
}

// Past the Windows cache an MDL read lends a buffer of the driver's that the serving process
// filled, and an MDL write's data goes to the serving process when the caller completes it;
// a failure there is the completion's status and tells the user.
TEST_F(BypassTest, MdlTransfersPastTheCacheLendABufferUntilCompleted) {
    HANDLE handle = Create(nullptr, u"\\lent.bin");
    ULONGLONG file = FileContextOf(nullptr, handle);
    std::vector<UCHAR> data = Pattern(1000, 21);
    ASSERT_EQ(KernelWrite(handle, data), STATUS_SUCCESS);
    PFCB fcb = (PFCB)FileObjectOf(nullptr, handle)->FsContext;
    MDL_ANSWER read = SendMdl(handle, IRP_MJ_READ, IRP_MN_MDL, 10, 500);
    ASSERT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(ChainBytes(read.Chain), std::vector<UCHAR>(data.begin() + 10, data.begin() + 510));
    EXPECT_FALSE(IsListEmpty(&fcb->MdlTransferList));
    EXPECT_EQ(SendMdl(handle, IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 10, 500, read.Chain).Status, STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&fcb->MdlTransferList));

    MDL_ANSWER write = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_MDL, 900, 200);
    ASSERT_EQ(write.Status, STATUS_SUCCESS);
    EXPECT_EQ(write.Information, 200u);
    size_t writesBefore = Served(UMCB_REQ_WRITE_FILE).size();
    std::vector<UCHAR> written = Pattern(200, 77);
    FillChain(write.Chain, written);
    EXPECT_EQ(Served(UMCB_REQ_WRITE_FILE).size(), writesBefore) << "nothing is sent before the completion";
    EXPECT_EQ(SendMdl(handle, IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, 900, 200, write.Chain).Status, STATUS_SUCCESS);
    std::vector<SERVED> writes = Served(UMCB_REQ_WRITE_FILE);
    ASSERT_EQ(writes.size(), writesBefore + 1);
    EXPECT_EQ(writes.back().Offset, 900u);
    EXPECT_EQ(writes.back().Length, 200u);
    data.resize(1100);
    std::memcpy(data.data() + 900, written.data(), 200);
    EXPECT_EQ(Bytes(file), data) << "the file grew when the write was prepared";

    IopTakeHardErrors();
    write = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_MDL, 0, 10);
    ASSERT_EQ(write.Status, STATUS_SUCCESS);
    FailWrites(TRUE);
    NTSTATUS completed = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, 0, 10, write.Chain).Status;
    FailWrites(FALSE);
    EXPECT_FALSE(NT_SUCCESS(completed));
    std::vector<IOP_HARD_ERROR> popups = IopTakeHardErrors();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].Status, STATUS_LOST_WRITEBEHIND_DATA);
    EXPECT_NE(popups[0].String.find(u"\\lent.bin"), std::u16string::npos) << "the handle's name";
    EXPECT_TRUE(IsListEmpty(&fcb->MdlTransferList));
    Close(nullptr, handle);
}

// A completion without its MDL frees the file's one lent buffer only when it went out
// through the same file object: another caller's may still be in use.
TEST_F(BypassTest, ACompletionWithoutItsMdlFreesOnlyItsOwnFileObjectsBuffer) {
    HANDLE first = Create(nullptr, u"\\owned.bin");
    HANDLE second = Create(nullptr, u"\\owned.bin");
    ASSERT_EQ(KernelWrite(first, Pattern(100, 1)), STATUS_SUCCESS);
    PFCB fcb = (PFCB)FileObjectOf(nullptr, first)->FsContext;
    MDL_ANSWER read = SendMdl(first, IRP_MJ_READ, IRP_MN_MDL, 0, 50);
    ASSERT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(SendMdl(second, IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 0, 50).Status, STATUS_SUCCESS);
    EXPECT_FALSE(IsListEmpty(&fcb->MdlTransferList)) << "another file object's buffer stays";
    EXPECT_EQ(ChainBytes(read.Chain), Pattern(50, 1));
    EXPECT_EQ(SendMdl(first, IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 0, 50).Status, STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&fcb->MdlTransferList));
    // The caller that kept its chain lets it go.
    RunAsSystemThread([&] {
        MmUnlockPages(read.Chain);
        IoFreeMdl(read.Chain);
    });
    Close(nullptr, second);
    Close(nullptr, first);
}

// An asynchronous lazy write past the cache that the serving process has not taken yet
// keeps its file: the handle's close does not free the record under it, and the data still
// reaches the serving process once it answers.
TEST_F(BypassTest, AnAsynchronousWritesFileOutlivesTheHandlesClose) {
    HANDLE handle = Create(nullptr, u"\\async.bin");
    ULONGLONG file = FileContextOf(nullptr, handle);
    PFILE_OBJECT fileObject = FileObjectOf(nullptr, handle);
    PFCB fcb = (PFCB)fileObject->FsContext;
    ASSERT_EQ(KernelWrite(handle, std::vector<UCHAR>(16, 'o')), STATUS_SUCCESS);
    HoldWrites();
    std::vector<UCHAR> lazy(16, 'L');
    PlatRunInProcess(kernelCaller_, [&] {
        // The cache manager's own write of the file, as its lazy writer sends it.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        LARGE_INTEGER zero = {};
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, lazy.data(), 16, &zero, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        irp->Flags |= IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
        if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        IoSetTopLevelIrp(NULL);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    });
    ASSERT_TRUE(WaitForWrite());
    EXPECT_EQ(fcb->NonPaged->OutstandingAsyncWrites, 1);
    // The close's notice follows the write on the file's queue: the record stays until both
    // are answered.
    PROGRAM_CALL close(kernelCaller_, [&] { return ZwClose(handle); });
    std::erase(opens_, std::pair<PEPROCESS, HANDLE>{nullptr, handle});
    EXPECT_EQ(close.Wait(200), STATUS_TIMEOUT) << "the record went with a write in flight";
    OpenWrites();
    EXPECT_EQ(close.Wait(30000), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(file), lazy) << "the write was served, not cancelled";
    EXPECT_TRUE(Eventually([&] { return !Served(UMCB_REQ_CLOSE_FILE).empty(); }));
}

// A write-through MDL write whose data the serving process refuses at the completion fails
// it; the cache's chain goes back to the cache aborted, and the data stays dirty for a later
// flush.
TEST_F(OpenedTransferTest, AFailedWriteThroughAtAnMdlWritesCompletionAbortsTheCachesChain) {
    HANDLE handle = Create(nullptr, u"\\through.bin", FILE_WRITE_THROUGH);
    ASSERT_EQ(KernelWrite(handle, Pattern(PAGE_SIZE, 31)), STATUS_SUCCESS);
    MDL_ANSWER write = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_MDL, 16, 32);
    ASSERT_EQ(write.Status, STATUS_SUCCESS);
    std::vector<UCHAR> written = Pattern(32, 200);
    FillChain(write.Chain, written);
    FailWrites(TRUE);
    NTSTATUS completed = SendMdl(handle, IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, 16, 32, write.Chain).Status;
    FailWrites(FALSE);
    EXPECT_FALSE(NT_SUCCESS(completed));
    PlatRunInProcess(kernelCaller_, [&] {
        IO_STATUS_BLOCK iosb;
        EXPECT_EQ(ZwFlushBuffersFile(handle, &iosb), STATUS_SUCCESS);
    });
    std::vector<UCHAR> served = Bytes(FileContextOf(nullptr, handle));
    ASSERT_EQ(served.size(), (size_t)PAGE_SIZE);
    EXPECT_EQ(std::vector<UCHAR>(served.begin() + 16, served.begin() + 48), written);
    Close(nullptr, handle);
}

// Each allocation of an MDL read past the cache can fail: the read fails and lends nothing.
TEST_F(BypassTest, AnMdlReadWhoseAllocationFailsLendsNothing) {
    HANDLE handle = Create(nullptr, u"\\short.bin");
    ASSERT_EQ(KernelWrite(handle, Pattern(64, 5)), STATUS_SUCCESS);
    PFCB fcb = (PFCB)FileObjectOf(nullptr, handle)->FsContext;
    for (const char* routine : {"ExAllocatePoolWithTag", "IoAllocateMdl"}) {
        for (ULONG nth = 1; nth < 40; nth++) {
            SCOPED_TRACE(::testing::Message() << routine << " " << nth);
            ULONG calls = PlatFaultCallCount(routine);
            PlatFaultInject(routine, nth, STATUS_INSUFFICIENT_RESOURCES);
            MDL_ANSWER read = SendMdl(handle, IRP_MJ_READ, IRP_MN_MDL, 0, 32);
            BOOLEAN reached = PlatFaultCallCount(routine) - calls >= nth;
            PlatFaultClear(routine);
            if (NT_SUCCESS(read.Status)) {
                EXPECT_EQ(ChainBytes(read.Chain), Pattern(32, 5));
                EXPECT_EQ(SendMdl(handle, IRP_MJ_READ, IRP_MN_COMPLETE_MDL, 0, 32, read.Chain).Status, STATUS_SUCCESS);
            } else {
                EXPECT_EQ(read.Chain, nullptr);
            }
            EXPECT_TRUE(IsListEmpty(&fcb->MdlTransferList));
            if (!reached) break;
        }
    }
    Close(nullptr, handle);
}
