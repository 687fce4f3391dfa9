// The lazy writer: a System thread that scans the cached streams once a second of machine
// time, and at once for a caller waiting on the lazy writer while no scan runs, and writes each range that stayed dirty through a whole scan, between the file
// system's AcquireForLazyWrite and ReleaseFromLazyWrite, then tells the file system how far
// the written data is valid. A lost write is reported by a popup naming the file. The same
// thread posts the writes the dirty-data limit deferred, in order, the retried ones first.
#include "ccp.h"

#include "../ps/psp.h"

#include <condition_variable>
#include <deque>

std::atomic<ULONG> CcpScan;

namespace {

constexpr ULONG CcpDeferredWriteTag = TORV_POOL_TAG('C', 'c', 'D', 'w');
constexpr ULONG CcpSetInformationTag = TORV_POOL_TAG('C', 'c', 'V', 'd');
constexpr LONGLONG CcpScanInterval = 10000000;  // a second, in 100 ns

struct CCP_DEFERRED_WRITE {
    PFILE_OBJECT FileObject;  // referenced for a posted routine
    ULONG Pages;
    PCC_POST_DEFERRED_WRITE PostRoutine;  // NULL: a waiting CcCanIWrite, told through Event
    PVOID Context1;
    PVOID Context2;
    PKEVENT Event;
};

KEVENT CcpLazyWriterWake;
PETHREAD CcpWriterThread;
BOOLEAN CcpLazyWriterStopping;
BOOLEAN CcpScanning;    // CcpLock
BOOLEAN CcpScanAsked;   // CcpLock: a caller waits for a scan; the next one starts now
ULONG CcpScansDone;     // CcpLock
std::condition_variable CcpScanEnded;
std::deque<CCP_DEFERRED_WRITE*> CcpDeferredWrites;  // CcpLock
ULONG CcpDirtyPageThreshold;

ULONG CcpDefaultDirtyPageThreshold() {
    switch (KiSystemConfiguration.SystemSize) {
    case MmSmallSystem:
        return 0x1000;  // 16 MiB
    case MmMediumSystem:
        return 0x4000;  // 64 MiB
    default:
        return 0x10000;  // 256 MiB
    }
}

// A write larger than the limit still goes once nothing else is dirty.
BOOLEAN CcpWriteFits(ULONG Pages) {
    LONG dirty = MmpDirtyPages.load();
    return dirty == 0 || (ULONGLONG)dirty + Pages <= CcpDirtyPageThreshold;
}

BOOLEAN CcpLazyWriterRunning() { return CcpWriterThread && !CcpLazyWriterStopping; }

VOID CcpPostDeferredWrites() {
    for (;;) {
        CCP_DEFERRED_WRITE* entry;
        {
            std::lock_guard<std::mutex> guard(CcpLock);
            if (CcpDeferredWrites.empty() || !CcpWriteFits(CcpDeferredWrites.front()->Pages)) return;
            entry = CcpDeferredWrites.front();
            CcpDeferredWrites.pop_front();
        }
        if (!entry->PostRoutine) {
            KeSetEvent(entry->Event, IO_NO_INCREMENT, FALSE);
            continue;
        }
        entry->PostRoutine(entry->Context1, entry->Context2);
        ObDereferenceObject(entry->FileObject);
        ExFreePoolWithTag(entry, CcpDeferredWriteTag);
    }
}

std::vector<CCP_SHARED_MAP*> CcpReferenceAllMaps() {
    std::vector<CCP_SHARED_MAP*> maps;
    std::lock_guard<std::mutex> guard(CcpLock);
    for (CCP_SHARED_MAP* map : CcpSharedMaps) {
        CcpReferenceSharedMapLocked(map);
        maps.push_back(map);
    }
    return maps;
}

// How far the data is valid on the file system now: the cached valid data, up to the first
// page still dirty or being written.
LONGLONG CcpWrittenValidData(CCP_SHARED_MAP* SharedMap) {
    std::lock_guard<std::mutex> guard(SharedMap->Section->Lock);
    LONGLONG valid = SharedMap->ValidDataLength.QuadPart;
    LONGLONG told = SharedMap->ValidDataTold.QuadPart;
    if (valid <= told) return told;
    BOOLEAN found = FALSE;
    MmpForEachPage(SharedMap->Section, CcpPageOf((ULONGLONG)told), ~0ULL, [&](ULONGLONG Number, MM_PAGE* Page, PUCHAR) {
        if (found || !(Page->Flags & (MM_PAGE_DIRTY | MM_PAGE_WRITING))) return;
        found = TRUE;
        valid = std::min(valid, std::max(told, (LONGLONG)(Number * PAGE_SIZE)));
    });
    return valid;
}

// FileEndOfFileInformation with AdvanceOnly: the file system moves its valid data length.
NTSTATUS CcpTellValidData(CCP_SHARED_MAP* SharedMap, LONGLONG ValidData) {
    PFILE_OBJECT fileObject = SharedMap->Section->FileObject;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
    auto* info = (PFILE_END_OF_FILE_INFORMATION)ExpAllocatePool(NonPagedPoolNx, sizeof(FILE_END_OF_FILE_INFORMATION),
                                                                 CcpSetInformationTag);
    PIRP irp = info ? IoAllocateIrp(device->StackSize, FALSE) : NULL;
    if (!irp) {
        if (info) ExFreePoolWithTag(info, CcpSetInformationTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->EndOfFile.QuadPart = ValidData;
    irp->AssociatedIrp.SystemBuffer = info;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = fileObject;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SET_INFORMATION;
    stack->FileObject = fileObject;
    stack->Parameters.SetFile.Length = sizeof(FILE_END_OF_FILE_INFORMATION);
    stack->Parameters.SetFile.FileInformationClass = FileEndOfFileInformation;
    stack->Parameters.SetFile.AdvanceOnly = TRUE;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = MmpCallAndWait(device, irp, &ioStatus);
    IoFreeIrp(irp);
    ExFreePoolWithTag(info, CcpSetInformationTag);
    return status;
}

VOID CcpAdvanceValidData(CCP_SHARED_MAP* SharedMap) {
    LONGLONG valid = CcpWrittenValidData(SharedMap);
    if (valid <= SharedMap->ValidDataTold.QuadPart) return;
    if (!NT_SUCCESS(CcpTellValidData(SharedMap, valid))) return;
    std::lock_guard<std::mutex> guard(SharedMap->Section->Lock);
    if (valid > SharedMap->ValidDataTold.QuadPart) SharedMap->ValidDataTold.QuadPart = valid;
}

VOID CcpReportLostWrite(CCP_SHARED_MAP* SharedMap) {
    UNICODE_STRING name = SharedMap->Section->FileObject->FileName;
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, &name, NULL);
}

// One stream's turn: aged pages only, or everything for the final write at shutdown. A
// file system that refuses the acquire is asked again at the next scan.
VOID CcpLazyWriteMap(CCP_SHARED_MAP* SharedMap, CCP_WRITER Writer) {
    BOOLEAN aged = Writer == CcpLazyWriter;
    BOOLEAN dirty = CcpHasDirtyPages(SharedMap, 0, ~0ULL, aged);
    if (dirty || CcpWrittenValidData(SharedMap) > SharedMap->ValidDataTold.QuadPart) {
        if (!SharedMap->Callbacks.AcquireForLazyWrite(SharedMap->LazyWriteContext, TRUE)) return;
        CCP_WRITE_RESULT result = CcpWriteDirtyPages(SharedMap, 0, ~0ULL, Writer);
        if (result.Lost) CcpReportLostWrite(SharedMap);
        CcpAdvanceValidData(SharedMap);
        SharedMap->Callbacks.ReleaseFromLazyWrite(SharedMap->LazyWriteContext);
    }
    CcpDeleteIfOrphanedAndClean(SharedMap);
}

VOID CcpScanOnce() {
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        CcpScanning = TRUE;
        CcpScanAsked = FALSE;
    }
    CcpScan++;
    for (CCP_SHARED_MAP* map : CcpReferenceAllMaps()) {
        CcpLazyWriteMap(map, CcpLazyWriter);
        CcpDereferenceSharedMap(map);
    }
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        CcpScanning = FALSE;
        CcpScansDone++;
    }
    CcpScanEnded.notify_all();
}

BOOLEAN CcpScanIsAsked() {
    std::lock_guard<std::mutex> guard(CcpLock);
    return CcpScanAsked;
}

// Scans on a beat of machine time, the beat starting again after a scan a waiter asked for;
// any other wake in between only posts deferred writes.
VOID CcpLazyWriterThread(PVOID Context) {
    ULONGLONG nextScan = KiQueryInterruptTime() + CcpScanInterval;
    for (;;) {
        ULONGLONG now = KiQueryInterruptTime();
        if (now >= nextScan || CcpScanIsAsked()) {
            CcpScanOnce();
            nextScan = KiQueryInterruptTime() + CcpScanInterval;
        }
        CcpPostDeferredWrites();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)(nextScan - std::min(nextScan, KiQueryInterruptTime()));
        KeWaitForSingleObject(&CcpLazyWriterWake, Executive, KernelMode, FALSE, &timeout);
        if (CcpLazyWriterStopping) return;
    }
}

}  // namespace

VOID CcpWakeDeferredWrites() {
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        if (CcpDeferredWrites.empty()) return;
    }
    if (CcpLazyWriterRunning()) KeSetEvent(&CcpLazyWriterWake, 0, FALSE);
    else CcpPostDeferredWrites();
}

VOID CcpWriteAllDirtyData() {
    for (CCP_SHARED_MAP* map : CcpReferenceAllMaps()) {
        CcpLazyWriteMap(map, CcpFinalWriter);
        CcpDereferenceSharedMap(map);
    }
}

VOID CcpStartLazyWriter() {
    KeInitializeEvent(&CcpLazyWriterWake, SynchronizationEvent, FALSE);
    CcpLazyWriterStopping = FALSE;
    CcpScanning = FALSE;
    CcpScanAsked = FALSE;
    CcpDirtyPageThreshold = CcpDefaultDirtyPageThreshold();
    NTSTATUS status = PspCreateKernelThread(CcpLazyWriterThread, NULL, &CcpWriterThread);
    if (!NT_SUCCESS(status)) PlatVerifierFail("the lazy writer could not be started (0x%08X)", status);
}

// The writes still deferred go, since nothing will write the dirty data any more.
VOID CcpStopLazyWriter() {
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        CcpLazyWriterStopping = TRUE;
    }
    KeSetEvent(&CcpLazyWriterWake, 0, FALSE);
    KeWaitForSingleObject(CcpWriterThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(CcpWriterThread);
    CcpWriterThread = NULL;
    CcpScanEnded.notify_all();
    ULONG saved = CcpDirtyPageThreshold;
    CcpDirtyPageThreshold = MAXULONG;
    CcpPostDeferredWrites();
    CcpDirtyPageThreshold = saved;
}

VOID CcpSetDirtyPageThreshold(ULONG Pages) {
    CcpDirtyPageThreshold = Pages ? Pages : CcpDefaultDirtyPageThreshold();
    CcpWakeDeferredWrites();
}

BOOLEAN CcCanIWrite(PFILE_OBJECT FileObject, ULONG BytesToWrite, BOOLEAN Wait, UCHAR Retrying) {
    ULONG pages = (ULONG)(ROUND_TO_PAGES((ULONGLONG)BytesToWrite) / PAGE_SIZE);
    KEVENT event;
    CCP_DEFERRED_WRITE entry = {FileObject, pages, NULL, NULL, NULL, &event};
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        if ((Retrying || CcpDeferredWrites.empty()) && CcpWriteFits(pages)) return TRUE;
        if (!Wait) return FALSE;
        if (!CcpLazyWriterRunning()) return TRUE;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        if (Retrying) CcpDeferredWrites.push_front(&entry);
        else CcpDeferredWrites.push_back(&entry);
    }
    KeSetEvent(&CcpLazyWriterWake, 0, FALSE);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return TRUE;
}

VOID CcDeferWrite(PFILE_OBJECT FileObject, PCC_POST_DEFERRED_WRITE PostRoutine, PVOID Context1, PVOID Context2,
                  ULONG BytesToWrite, BOOLEAN Retrying) {
    // With no room to wait, or no lazy writer left to make room, the write goes now.
    auto* entry = CcpLazyWriterRunning()
                      ? (CCP_DEFERRED_WRITE*)ExpAllocatePool(NonPagedPoolNx, sizeof(CCP_DEFERRED_WRITE), CcpDeferredWriteTag)
                      : NULL;
    if (!entry) {
        PostRoutine(Context1, Context2);
        return;
    }
    ObReferenceObject(FileObject);
    ULONG pages = (ULONG)(ROUND_TO_PAGES((ULONGLONG)BytesToWrite) / PAGE_SIZE);
    *entry = {FileObject, pages, PostRoutine, Context1, Context2, NULL};
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        if (Retrying) CcpDeferredWrites.push_front(entry);
        else CcpDeferredWrites.push_back(entry);
    }
    CcpWakeDeferredWrites();
}

// The scan under way ends, or with none under way one runs now: the caller never waits out
// the rest of the beat.
NTSTATUS CcWaitForCurrentLazyWriterActivity() {
    std::unique_lock<std::mutex> guard(CcpLock);
    ULONG target = CcpScansDone + 1;
    if (!CcpScanning && CcpLazyWriterRunning()) {
        CcpScanAsked = TRUE;
        guard.unlock();
        KeSetEvent(&CcpLazyWriterWake, 0, FALSE);
        guard.lock();
    }
    CcpScanEnded.wait(guard, [&] { return CcpScansDone >= target || !CcpLazyWriterRunning(); });
    return STATUS_SUCCESS;
}

BOOLEAN CcIsThereDirtyData(PVPB Vpb) {
    BOOLEAN dirty = FALSE;
    for (CCP_SHARED_MAP* map : CcpReferenceAllMaps()) {
        if (!dirty && map->Section->FileObject->Vpb == Vpb) dirty = CcpHasDirtyPages(map, 0, ~0ULL, FALSE);
        CcpDereferenceSharedMap(map);
    }
    return dirty;
}
