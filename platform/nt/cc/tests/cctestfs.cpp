// The cache tests' file system and fixture.
#include "cctestfs.h"

#include <algorithm>

// Runs an in-memory file system as a driver, so that tests can watch how the cache manager and the
// memory manager call one. Requests enter through one dispatch routine, which records them and
// sends cached reads and writes to the cache; the paging requests that come back are served from a
// byte vector per file. CcTestState is shared by the driver and the fixture: it holds the file
// table, the request log and the knobs with which a test makes paging fail or the lazy writer
// wait. The fixture starts the driver in SetUp, works through handles, and in TearDown must empty
// the caches and see the closes before the driver goes.
CCTEST_STATE CcTestState;

namespace {

PDEVICE_OBJECT CcTestDevice;

// Allocated by CcTestPost and freed by CcTestPostedWorker. The work item is embedded, so the
// allocation has to outlive the time on the queue.
struct CCTEST_POSTED {
    WORK_QUEUE_ITEM Item;
    PIRP Irp;
};

NTSTATUS CcTestFinish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The status comes from the parameter, since the IRP may already be freed once
    // IoCompleteRequest returns.
    return Status;
}

CCTEST_REQUEST CcTestDescribe(PIRP Irp, PIO_STACK_LOCATION Stack, PIRP TopLevel) {
    CCTEST_REQUEST request = {};
    request.MajorFunction = Stack->MajorFunction;
    request.Flags = Irp->Flags;
    request.Thread = PsGetCurrentThread();
    request.Irp = Irp;
    request.TopLevel = TopLevel;
    request.RequestorMode = Irp->RequestorMode;
    request.HasMdl = Irp->MdlAddress != NULL;
    request.FileObject = Stack->FileObject;
    if (Stack->MajorFunction == IRP_MJ_READ || Stack->MajorFunction == IRP_MJ_WRITE) {
        // Reads and writes keep length and offset at the same places in the stack location, so
        // Parameters.Read serves both.
        request.Offset = Stack->Parameters.Read.ByteOffset.QuadPart;
        request.Length = Stack->Parameters.Read.Length;
    }
    if (Stack->MajorFunction == IRP_MJ_SET_INFORMATION) {
        request.AdvanceOnly = Stack->Parameters.SetFile.AdvanceOnly;
        request.Offset = ((PFILE_END_OF_FILE_INFORMATION)Irp->AssociatedIrp.SystemBuffer)->EndOfFile.QuadPart;
    }
    // A shutdown carries no file object, and a file object has no FsContext before its create is
    // served; Name and the two flags then keep their defaults.
    auto* fcb = Stack->FileObject ? (CCTEST_FCB*)Stack->FileObject->FsContext : NULL;
    if (fcb) {
        request.InLazyWrite = fcb->InLazyWrite;
        request.InReadAhead = fcb->InReadAhead;
        request.Name = fcb->Name;
    }
    return request;
}

// The cache's callbacks take the file's resource shared and mark the thread's requests as
// the cache's own, as a disk file system's do.
BOOLEAN CcTestAcquireForCache(CCTEST_FCB* Fcb, BOOLEAN Wait, std::atomic<BOOLEAN>* Inside) {
    // Normal kernel APCs must be off while a resource is held, or the thread could be suspended as
    // its owner. The region stays entered on success until CcTestReleaseFromCache, and is left at
    // once if the resource is not granted.
    KeEnterCriticalRegion();
    if (!ExAcquireResourceSharedLite(&Fcb->Resource, Wait)) {
        KeLeaveCriticalRegion();
        return FALSE;
    }
    // With a top-level value already set, CcTestDispatch does not put the IRP in its place, so
    // paging requests made under this callback are recorded with the cache's marker.
    IoSetTopLevelIrp((PIRP)FSRTL_CACHE_TOP_LEVEL_IRP);
    *Inside = TRUE;
    return TRUE;
}

// Callbacks go into the same log as requests, with the event code in MajorFunction, so their order
// against the I/O can be tested. Flags stay zero, so a search for paging requests passes them
// over.
VOID CcTestRecordCallback(CCTEST_FCB* Fcb, UCHAR Event) {
    CCTEST_REQUEST callback = {};
    callback.MajorFunction = Event;
    callback.Thread = PsGetCurrentThread();
    callback.Name = Fcb->Name;
    CcTestRecord(callback);
}

// Undoes CcTestAcquireForCache in reverse order and must run on the same thread, which owns the
// resource, the critical region and the top-level value. The event is logged after the resource is
// free.
VOID CcTestReleaseFromCache(CCTEST_FCB* Fcb, std::atomic<BOOLEAN>* Inside, UCHAR Event) {
    *Inside = FALSE;
    IoSetTopLevelIrp(NULL);
    ExReleaseResourceLite(&Fcb->Resource);
    KeLeaveCriticalRegion();
    CcTestRecordCallback(Fcb, Event);
}

BOOLEAN CcTestAcquireForLazyWrite(PVOID Context, BOOLEAN Wait) {
    auto* fcb = (CCTEST_FCB*)Context;
    // Logged before the outcome is known, so refused attempts are in the log too.
    CcTestRecordCallback(fcb, CCTEST_ACQUIRE_LAZY);
    // Counts down the refusals a test asked for. With 2, the first two calls return FALSE without
    // touching the resource and the third tries to take it.
    if (CcTestState.LazyRefusals > 0) {
        CcTestState.LazyRefusals--;
        return FALSE;
    }
    return CcTestAcquireForCache(fcb, Wait, &fcb->InLazyWrite);
}

VOID CcTestReleaseFromLazyWrite(PVOID Context) {
    auto* fcb = (CCTEST_FCB*)Context;
    CcTestReleaseFromCache(fcb, &fcb->InLazyWrite, CCTEST_RELEASE_LAZY);
}

BOOLEAN CcTestAcquireForReadAhead(PVOID Context, BOOLEAN Wait) {
    auto* fcb = (CCTEST_FCB*)Context;
    CcTestRecordCallback(fcb, CCTEST_ACQUIRE_AHEAD);
    return CcTestAcquireForCache(fcb, Wait, &fcb->InReadAhead);
}

VOID CcTestReleaseFromReadAhead(PVOID Context) {
    auto* fcb = (CCTEST_FCB*)Context;
    CcTestReleaseFromCache(fcb, &fcb->InReadAhead, CCTEST_RELEASE_AHEAD);
}

// The context these receive is the FCB that CcTestStartCaching passes to CcInitializeCacheMap.
CACHE_MANAGER_CALLBACKS CcTestCallbacks = {CcTestAcquireForLazyWrite, CcTestReleaseFromLazyWrite,
                                           CcTestAcquireForReadAhead, CcTestReleaseFromReadAhead};

// The caller must enter the result in CcTestState.Files, which owns it from then on;
// CcTestForgetFiles deletes the resource and the FCB.
CCTEST_FCB* CcTestNewFcb(const std::u16string& Name) {
    auto* fcb = new CCTEST_FCB();
    fcb->Name = Name;
    ExInitializeResourceLite(&fcb->Resource);
    ExInitializeFastMutex(&fcb->HeaderMutex);
    FsRtlSetupAdvancedHeader(&fcb->Header, &fcb->HeaderMutex);
    fcb->Header.Resource = &fcb->Resource;
    return fcb;
}

// Allocation is rounded up to whole pages: with 4096-byte pages, a size of 5000 gives 8192. Valid
// data is pulled down by a shrink but not raised by growth, so the bytes between it and the new
// end remain not valid.
VOID CcTestSetSizes(CCTEST_FCB* Fcb, LONGLONG Size) {
    Fcb->Header.FileSize.QuadPart = Size;
    Fcb->Header.AllocationSize.QuadPart = (LONGLONG)ROUND_TO_PAGES((ULONGLONG)Size);
    if (Fcb->Header.ValidDataLength.QuadPart > Size) Fcb->Header.ValidDataLength.QuadPart = Size;
}

// The header keeps AllocationSize, FileSize and ValidDataLength side by side in the order of
// CC_FILE_SIZES, so the cache can read them in place.
PCC_FILE_SIZES CcTestSizes(CCTEST_FCB* Fcb) { return (PCC_FILE_SIZES)&Fcb->Header.AllocationSize; }

// Caching starts with the first read or write that needs it, not at open. CcInitializeCacheMap can
// raise, so this is called inside ExGuarded.
VOID CcTestStartCaching(PFILE_OBJECT FileObject, CCTEST_FCB* Fcb) {
    if (!FileObject->PrivateCacheMap) CcInitializeCacheMap(FileObject, CcTestSizes(Fcb), FALSE, &CcTestCallbacks, Fcb);
}

// Lets a test's hook decide the outcome before any data moves; a failure status ends the request
// with zero bytes. DiskLock is not held here, so the hook may look at the disk. It sees the
// current top-level request, which is this IRP itself when the thread had none, whereas the log
// shows NULL for that case.
NTSTATUS CcTestPagingFault(PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (!CcTestState.PagingFault) return STATUS_SUCCESS;
    return CcTestState.PagingFault(CcTestDescribe(Irp, Stack, IoGetTopLevelIrp()));
}

// Serves the paging read from the disk's bytes; past them the request comes back short, the
// rest of its pages scribbled over as a device would leave them.
NTSTATUS CcTestPagingRead(CCTEST_FCB* Fcb, PIRP Irp, PIO_STACK_LOCATION Stack) {
    NTSTATUS fault = CcTestPagingFault(Irp, Stack);
    if (!NT_SUCCESS(fault)) return CcTestFinish(Irp, fault, 0);
    auto* buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    ULONG length = Stack->Parameters.Read.Length;
    ULONGLONG offset = (ULONGLONG)Stack->Parameters.Read.ByteOffset.QuadPart;
    // Paging takes DiskLock and not the file's resource, because the thread that pages may already
    // hold that resource for a cached copy.
    std::lock_guard<std::mutex> guard(Fcb->DiskLock);
    // The offset is compared first because the unsigned subtraction would wrap past the end. With
    // 5000 bytes on disk, a 4096-byte read at 4096 gets 904 bytes, and one at 8192 succeeds with
    // 0.
    ULONG count = offset < Fcb->Disk.size() ? (ULONG)std::min<ULONGLONG>(length, Fcb->Disk.size() - offset) : 0;
    memset(buffer, 0xCC, length);
    if (count) memcpy(buffer, Fcb->Disk.data() + offset, count);
    return CcTestFinish(Irp, STATUS_SUCCESS, count);
}

// A paging write never extends the file: what lies past its end is dropped.
NTSTATUS CcTestPagingWrite(CCTEST_FCB* Fcb, PIRP Irp, PIO_STACK_LOCATION Stack) {
    NTSTATUS fault = CcTestPagingFault(Irp, Stack);
    if (!NT_SUCCESS(fault)) return CcTestFinish(Irp, fault, 0);
    auto* buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    ULONGLONG offset = (ULONGLONG)Stack->Parameters.Write.ByteOffset.QuadPart;
    // The end is the header's FileSize, not the size of Disk: a cached write that extends the file
    // raises FileSize at once, while Disk catches up when the pages are written.
    ULONGLONG size = (ULONGLONG)Fcb->Header.FileSize.QuadPart;
    // With a FileSize of 5000, a page written at 4096 stores 904 bytes and reports that count.
    ULONG count = offset < size ? (ULONG)std::min<ULONGLONG>(Stack->Parameters.Write.Length, size - offset) : 0;
    std::lock_guard<std::mutex> guard(Fcb->DiskLock);
    if (Fcb->Disk.size() < offset + count) Fcb->Disk.resize(offset + count);
    if (count) memcpy(Fcb->Disk.data() + offset, buffer, count);
    return CcTestFinish(Irp, STATUS_SUCCESS, count);
}

NTSTATUS CcTestCachedIo(PIRP Irp, BOOLEAN ForceWait);

VOID CcTestPostedWorker(PVOID Context) {
    auto* posted = (CCTEST_POSTED*)Context;
    PIRP irp = posted->Irp;
    // The work item may be freed as soon as its routine runs, so only the IRP is kept.
    delete posted;
    // The worker enters CcTestCachedIo directly, not through CcTestDispatch, so it has to set the
    // top-level value itself and clear it before the thread goes back to the system's pool.
    IoSetTopLevelIrp((PIRP)FSRTL_FSP_TOP_LEVEL_IRP);
    CcTestCachedIo(irp, TRUE);
    IoSetTopLevelIrp(NULL);
}

NTSTATUS CcTestPost(PIRP Irp) {
    // The IRP is described before it is queued, because the worker may complete it at any moment
    // afterwards.
    CCTEST_REQUEST refused = CcTestDescribe(Irp, IoGetCurrentIrpStackLocation(Irp), NULL);
    refused.MajorFunction = CCTEST_COPY_REFUSED;
    CcTestRecord(refused);
    // Marking the IRP pending must come before the queueing and must go together with returning
    // STATUS_PENDING.
    IoMarkIrpPending(Irp);
    auto* posted = new CCTEST_POSTED{{}, Irp};
    ExInitializeWorkItem(&posted->Item, CcTestPostedWorker, posted);
    ExQueueWorkItem(&posted->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// Cached reads and writes: the file's resource shared for a read, exclusive for a write
// (which extends the file first); a copy that may not wait and cannot go is posted.
NTSTATUS CcTestCachedIo(PIRP Irp, BOOLEAN ForceWait) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    auto* fcb = (CCTEST_FCB*)fileObject->FsContext;
    BOOLEAN writing = stack->MajorFunction == IRP_MJ_WRITE;
    // Governs the copy alone; the resource below is waited for in either case. The posted worker
    // passes ForceWait, so its copy waits and is not posted a second time.
    BOOLEAN wait = ForceWait || IoIsOperationSynchronous(Irp);
    LARGE_INTEGER offset = stack->Parameters.Read.ByteOffset;
    ULONG length = stack->Parameters.Read.Length;
    KeEnterCriticalRegion();
    if (writing) ExAcquireResourceExclusiveLite(&fcb->Resource, TRUE);
    else ExAcquireResourceSharedLite(&fcb->Resource, TRUE);
    BOOLEAN done = TRUE;
    IO_STATUS_BLOCK ioStatus = {STATUS_SUCCESS, length};
    LONGLONG size = fcb->Header.FileSize.QuadPart;
    // The sizes must cover the write before CcCopyWrite runs. With a size of 5000, 1000 bytes at
    // 4500 set FileSize to 5500 and AllocationSize to 8192. A file not cached yet hands over the
    // new sizes when caching starts.
    if (writing && offset.QuadPart + length > size) {
        CcTestSetSizes(fcb, offset.QuadPart + length);
        if (CcIsFileCached(fileObject)) CcSetFileSizes(fileObject, CcTestSizes(fcb));
    }
    if (!writing && offset.QuadPart >= size) {
        ioStatus = {STATUS_END_OF_FILE, 0};
    } else {
        // A read across the end is cut: with a size of 5000, 4096 bytes at 4096 become 904.
        if (!writing) length = (ULONG)std::min<LONGLONG>(length, size - offset.QuadPart);
        // CcCopyWrite fills no status block, so the count for a write is set here.
        ioStatus.Information = length;
        // Starting the cache map and copying report errors by raising. In that case done keeps its
        // initial TRUE, so the request is completed with the raised status and not posted.
        NTSTATUS raised = ExGuarded([&] {
            CcTestStartCaching(fileObject, fcb);
            done = writing ? CcCopyWrite(fileObject, &offset, length, wait, Irp->UserBuffer)
                           : CcCopyRead(fileObject, &offset, length, wait, Irp->UserBuffer, &ioStatus);
        });
        if (!NT_SUCCESS(raised)) ioStatus = {raised, 0};
    }
    ExReleaseResourceLite(&fcb->Resource);
    KeLeaveCriticalRegion();
    // Posted only after the resource is released, because the worker acquires it again on its own
    // thread.
    if (!done) return CcTestPost(Irp);
    return CcTestFinish(Irp, ioStatus.Status, ioStatus.Information);
}

NTSTATUS CcTestSetEndOfFile(CCTEST_FCB* Fcb, PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (Stack->Parameters.SetFile.FileInformationClass != FileEndOfFileInformation)
        return CcTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    LARGE_INTEGER size = ((PFILE_END_OF_FILE_INFORMATION)Irp->AssociatedIrp.SystemBuffer)->EndOfFile;
    // The lazy writer tells the valid data while it holds the file for its write.
    if (Stack->Parameters.SetFile.AdvanceOnly) {
        // The lazy writer's thread may hold the resource shared through CcTestAcquireForLazyWrite,
        // and would wait for itself if it asked for it exclusive here. The header's mutex guards
        // the update instead.
        ExAcquireFastMutex(&Fcb->HeaderMutex);
        // Valid data only moves forward and stops at the file's end. With a size of 5000 and 1000
        // valid, a report of 8192 gives 5000 and a report of 500 leaves 1000.
        LONGLONG valid = std::min(size.QuadPart, Fcb->Header.FileSize.QuadPart);
        Fcb->Header.ValidDataLength.QuadPart = std::max(Fcb->Header.ValidDataLength.QuadPart, valid);
        ExReleaseFastMutex(&Fcb->HeaderMutex);
        return CcTestFinish(Irp, STATUS_SUCCESS, 0);
    }
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Fcb->Resource, TRUE);
    NTSTATUS status = STATUS_SUCCESS;
    // Only a shrink can be refused, when a mapping still uses the file; sizes, cache and disk are
    // then left as they were.
    if (size.QuadPart < Fcb->Header.FileSize.QuadPart &&
               !MmCanFileBeTruncated(&Fcb->SectionObjects, &size)) {
        status = STATUS_USER_MAPPED_FILE;
    } else {
        CcTestSetSizes(Fcb, size.QuadPart);
        if (CcIsFileCached(Stack->FileObject)) CcSetFileSizes(Stack->FileObject, CcTestSizes(Fcb));
        // Taken only after CcSetFileSizes has returned, because paging I/O that the cache may
        // start during that call needs this lock.
        std::lock_guard<std::mutex> guard(Fcb->DiskLock);
        Fcb->Disk.resize((size_t)size.QuadPart);
    }
    ExReleaseResourceLite(&Fcb->Resource);
    KeLeaveCriticalRegion();
    return CcTestFinish(Irp, status, 0);
}

NTSTATUS CcTestCreate(PIRP Irp, PIO_STACK_LOCATION Stack) {
    PFILE_OBJECT fileObject = Stack->FileObject;
    // FileName.Length counts bytes, not characters. The name keeps its leading backslash, which is
    // why the fixture puts one before the names it looks up.
    std::u16string name(fileObject->FileName.Buffer, fileObject->FileName.Length / sizeof(WCHAR));
    CCTEST_FCB* fcb;
    {
        std::lock_guard<std::mutex> guard(CcTestState.Lock);
        CCTEST_FCB*& slot = CcTestState.Files[name];
        if (!slot) slot = CcTestNewFcb(name);
        fcb = slot;
    }
    fileObject->FsContext = fcb;
    // File objects for the same name share the FCB's section pointers, and so share one cache.
    fileObject->SectionObjectPointer = &fcb->SectionObjects;
    fileObject->Flags |= FO_CACHE_SUPPORTED;
    // Counts file objects, to be matched by Closes; TearDown waits until the two agree.
    CcTestState.Creates++;
    return CcTestFinish(Irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS CcTestServe(PIRP Irp, PIO_STACK_LOCATION Stack) {
    auto* fcb = Stack->FileObject ? (CCTEST_FCB*)Stack->FileObject->FsContext : NULL;
    // The paging flag separates the two paths: without it a request goes through the cache, with
    // it the request is the cache or the memory manager moving pages and must reach the disk bytes
    // directly.
    BOOLEAN paging = (Irp->Flags & IRP_PAGING_IO) != 0;
    switch (Stack->MajorFunction) {
    case IRP_MJ_SHUTDOWN:
        return CcTestFinish(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CREATE:
        return CcTestCreate(Irp, Stack);
    case IRP_MJ_READ:
        return paging ? CcTestPagingRead(fcb, Irp, Stack) : CcTestCachedIo(Irp, FALSE);
    case IRP_MJ_WRITE:
        return paging ? CcTestPagingWrite(fcb, Irp, Stack) : CcTestCachedIo(Irp, FALSE);
    case IRP_MJ_SET_INFORMATION:
        return CcTestSetEndOfFile(fcb, Irp, Stack);
    case IRP_MJ_FLUSH_BUFFERS: {
        IO_STATUS_BLOCK ioStatus;
        CcFlushCache(&fcb->SectionObjects, NULL, 0, &ioStatus);
        return CcTestFinish(Irp, ioStatus.Status, 0);
    }
    case IRP_MJ_CLEANUP:
        // Cleanup comes when the last handle is closed. The close follows only when the last
        // reference is dropped, and the cache or a section may hold one for longer.
        CcUninitializeCacheMap(Stack->FileObject, NULL, NULL);
        return CcTestFinish(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        CcTestState.Closes++;
        return CcTestFinish(Irp, STATUS_SUCCESS, 0);
    default:
        return CcTestFinish(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Each request is recorded as it comes; one that comes first on its thread is the thread's
// top-level request while it is served.
NTSTATUS CcTestDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PIRP topLevel = IoGetTopLevelIrp();
    // At a create the file object has no FCB yet, so there would be no name to record; creates are
    // counted instead.
    if (stack->MajorFunction != IRP_MJ_CREATE) CcTestRecord(CcTestDescribe(Irp, stack, topLevel));
    if (!topLevel) IoSetTopLevelIrp(Irp);
    NTSTATUS status = CcTestServe(Irp, stack);
    // Only the call that set the value clears it, so a nested paging request leaves the outer
    // request's marker in place. The IRP may be completed by now and is not touched.
    if (!topLevel) IoSetTopLevelIrp(NULL);
    return status;
}

VOID CcTestUnload(PDRIVER_OBJECT DriverObject) {
    IoDeleteDevice(CcTestDevice);
    CcTestForgetFiles();
}

}  // namespace

// A resource is linked into the system's list while initialized, so it must be deleted before its
// memory is freed. FCB pointers held by a test are dead after this.
VOID CcTestForgetFiles() {
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    for (auto& [name, fcb] : CcTestState.Files) {
        ExDeleteResourceLite(&fcb->Resource);
        delete fcb;
    }
    CcTestState.Files.clear();
}

VOID CcTestRecord(CCTEST_REQUEST Request) {
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    CcTestState.Requests.push_back(std::move(Request));
}

NTSTATUS CcTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\CcTest");
    NTSTATUS status =
        IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &CcTestDevice);
    if (!NT_SUCCESS(status)) return status;
    // All major functions share the one routine; those CcTestServe does not know end with
    // STATUS_INVALID_DEVICE_REQUEST.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = CcTestDispatch;
    DriverObject->DriverUnload = CcTestUnload;
    return STATUS_SUCCESS;
}

// The i / 4096 term makes neighbouring pages differ, since i * 7 alone repeats every 256 bytes.
// With Seed 1, byte 0 is 1, byte 1 is 8 and byte 4096 is 2, so a page served from the wrong place
// shows up.
std::vector<UCHAR> CcTestPattern(SIZE_T Length, UCHAR Seed) {
    std::vector<UCHAR> data(Length);
    for (SIZE_T i = 0; i < Length; i++) data[i] = (UCHAR)(Seed + i * 7 + i / 4096);
    return data;
}

void CcTest::SetUp() {
    MachineTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it has to be checked for
    // here.
    if (HasFatalFailure()) return;
    CcTestState.Requests.clear();
    CcTestState.PagingFault = nullptr;
    CcTestState.LazyRefusals = 0;
    CcTestState.Creates = CcTestState.Closes = 0;
    ASSERT_EQ(MachineStartLinkedDriver(u"cctest", CcTestDriverEntry, &driver_), STATUS_SUCCESS);
}

// What a file system does before it unloads: each stream's cache and sections go, and the
// closes they held come.
void CcTest::TearDown() {
    // Faults and refusals are lifted first, so that they cannot hold up the cache's remaining
    // work.
    CcTestState.PagingFault = nullptr;
    CcTestState.LazyRefusals = 0;
    std::vector<CCTEST_FCB*> files;
    {
        // The pointers are copied so that the lock is free during the purges: requests these cause
        // are logged under the same lock.
        std::lock_guard<std::mutex> guard(CcTestState.Lock);
        for (auto& [name, fcb] : CcTestState.Files) files.push_back(fcb);
    }
    // The lazy writer may still hold a stream it was writing.
    for (CCTEST_FCB* fcb : files) {
        // Drops the cached pages without writing them and also uninitializes the cache maps still
        // open.
        CcPurgeCacheSection(&fcb->SectionObjects, NULL, 0, TRUE);
        EXPECT_TRUE(Eventually([&] { return MmForceSectionClosed(&fcb->SectionObjects, TRUE); }));
    }
    // Holds only if the test closed its handles and dropped its file object references.
    EXPECT_TRUE(Eventually([] { return CcTestState.Closes == CcTestState.Creates; }));
    for (ULONG tag : {TORV_POOL_TAG('C', 'c', 'S', 'c'), TORV_POOL_TAG('C', 'c', 'P', 'c'),
                      TORV_POOL_TAG('M', 'm', 'S', 't'), TORV_POOL_TAG('M', 'm', 'P', 'g')}) {
        EXPECT_EQ(PlatPoolOutstandingBytes(tag), 0u) << "pool of the cache left, tag " << std::hex << tag;
    }
    MachineTest::TearDown();
}

// A negative ValidData means the whole file is valid; a smaller value leaves a tail the cache
// should not take from the disk. Call it before the name is opened, since a create makes an empty
// file for an unknown name. The table owns the result.
CCTEST_FCB* CcTest::MakeFile(const std::u16string& Name, const std::vector<UCHAR>& Data, LONGLONG ValidData) {
    std::u16string name = u"\\" + Name;
    CCTEST_FCB* fcb = CcTestNewFcb(name);
    fcb->Disk = Data;
    CcTestSetSizes(fcb, (LONGLONG)Data.size());
    fcb->Header.ValidDataLength.QuadPart = ValidData < 0 ? (LONGLONG)Data.size() : ValidData;
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    CcTestState.Files[name] = fcb;
    return fcb;
}

CCTEST_FCB* CcTest::Fcb(const std::u16string& Name) {
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    return CcTestState.Files[u"\\" + Name];
}

// Handles are synchronous, so cached copies through them may wait and are not posted. An unknown
// name gives a new empty file. The caller closes the handle.
HANDLE CcTest::Open(const std::u16string& Name, ULONG Options) {
    std::u16string path = u"\\Device\\CcTest\\" + Name;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    HANDLE handle = NULL;
    NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | Options, NULL, 0);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return handle;
}

// Returns a referenced object; the caller must dereference it, or its close does not come and
// TearDown fails.
PFILE_OBJECT CcTest::FileObjectOf(HANDLE Handle) {
    PFILE_OBJECT fileObject = NULL;
    EXPECT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
              STATUS_SUCCESS);
    return fileObject;
}

NTSTATUS CcTest::Read(HANDLE Handle, LONGLONG Offset, ULONG Length, std::vector<UCHAR>* Data) {
    Data->assign(Length, 0);
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    NTSTATUS status = ZwReadFile(Handle, NULL, NULL, NULL, &ioStatus, Data->data(), Length, &offset, NULL);
    // Trimmed to the bytes read, so a test can compare whole vectors; a failed read, such as one
    // at the end of the file, leaves it empty.
    Data->resize(NT_SUCCESS(status) ? ioStatus.Information : 0);
    return status;
}

NTSTATUS CcTest::Write(HANDLE Handle, LONGLONG Offset, const std::vector<UCHAR>& Data) {
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    return ZwWriteFile(Handle, NULL, NULL, NULL, &ioStatus, (PVOID)Data.data(), (ULONG)Data.size(), &offset, NULL);
}

NTSTATUS CcTest::SetEndOfFile(HANDLE Handle, LONGLONG Size) {
    FILE_END_OF_FILE_INFORMATION info;
    info.EndOfFile.QuadPart = Size;
    IO_STATUS_BLOCK ioStatus = {};
    return ZwSetInformationFile(Handle, &ioStatus, &info, sizeof(info), FileEndOfFileInformation);
}

// Returns a copy of what has reached the disk; data still dirty in the cache is not in it.
std::vector<UCHAR> CcTest::Disk(CCTEST_FCB* Fcb) {
    std::lock_guard<std::mutex> guard(Fcb->DiskLock);
    return Fcb->Disk;
}

// Paging set to FALSE means no filter, not cached requests only, and an empty Name matches all
// files. The copies come in the order recorded.
std::vector<CCTEST_REQUEST> CcTest::Requests(UCHAR MajorFunction, BOOLEAN Paging, const std::u16string& Name) {
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    std::vector<CCTEST_REQUEST> found;
    for (const CCTEST_REQUEST& request : CcTestState.Requests) {
        if (request.MajorFunction != MajorFunction) continue;
        if (Paging && !(request.Flags & IRP_PAGING_IO)) continue;
        if (!Name.empty() && request.Name != u"\\" + Name) continue;
        found.push_back(request);
    }
    return found;
}

// Creates and Closes are left alone, because TearDown compares them over the whole test.
void CcTest::ForgetRequests() {
    std::lock_guard<std::mutex> guard(CcTestState.Lock);
    CcTestState.Requests.clear();
}

void CcTest::WaitForLazyWrites() {
    // One wait covers only the lazy writer's current activity, so it is repeated to take in work
    // that an earlier pass put off.
    for (int scan = 0; scan < 3; scan++) CcWaitForCurrentLazyWriterActivity();
}
