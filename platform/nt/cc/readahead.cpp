// Read-ahead: after a read that starts where its file object's last one ended (or on a file
// opened for sequential access), and after a read that could not wait for a miss, the range
// that follows is paged in on a System worker between the file system's
// AcquireForReadAhead and ReleaseFromReadAhead. One read-ahead per file object is in flight
// at a time; its failures are dropped: the read that needs the data pages it in itself.
#include "ccp.h"

namespace {

constexpr ULONG CcpReadAheadTag = TORV_POOL_TAG('C', 'c', 'R', 'a');

struct CCP_READ_AHEAD {
    WORK_QUEUE_ITEM Item;
    PFILE_OBJECT FileObject;  // referenced
    CCP_SHARED_MAP* SharedMap;  // referenced
    ULONGLONG Offset;
    ULONG Length;
};

VOID CcpPageInAhead(CCP_SHARED_MAP* SharedMap, ULONGLONG Offset, ULONG Length) {
    std::unique_lock<std::mutex> guard(SharedMap->Section->Lock);
    ULONGLONG size = (ULONGLONG)SharedMap->FileSize.QuadPart;
    if (Offset >= size) return;
    ULONG length = (ULONG)std::min<ULONGLONG>(Length, size - Offset);
    ExGuarded([&] { CcpMakeValid(SharedMap, guard, Offset, length, FALSE, TRUE); });
}

VOID CcpReadAheadWorker(PVOID Context) {
    auto* readAhead = (CCP_READ_AHEAD*)Context;
    CCP_SHARED_MAP* shared = readAhead->SharedMap;
    if (shared->Callbacks.AcquireForReadAhead(shared->LazyWriteContext, TRUE)) {
        CcpPageInAhead(shared, readAhead->Offset, readAhead->Length);
        shared->Callbacks.ReleaseFromReadAhead(shared->LazyWriteContext);
    }
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        auto* privateMap = (CCP_PRIVATE_MAP*)readAhead->FileObject->PrivateCacheMap;
        if (privateMap && privateMap->SharedMap == shared) privateMap->ReadAheadQueued = FALSE;
    }
    CcpDereferenceSharedMap(shared);
    ObDereferenceObject(readAhead->FileObject);
    ExFreePoolWithTag(readAhead, CcpReadAheadTag);
}

}  // namespace

VOID CcpScheduleReadAhead(CCP_PRIVATE_MAP* PrivateMap, ULONGLONG Offset, ULONG Length) {
    CCP_SHARED_MAP* shared = PrivateMap->SharedMap;
    if (!shared->Callbacks.AcquireForReadAhead) return;
    auto* readAhead = (CCP_READ_AHEAD*)ExpAllocatePool(NonPagedPoolNx, sizeof(CCP_READ_AHEAD), CcpReadAheadTag);
    if (!readAhead) return;
    {
        std::lock_guard<std::mutex> guard(CcpLock);
        if (PrivateMap->ReadAheadQueued) {
            ExFreePoolWithTag(readAhead, CcpReadAheadTag);
            return;
        }
        PrivateMap->ReadAheadQueued = TRUE;
        CcpReferenceSharedMapLocked(shared);
    }
    ObReferenceObject(PrivateMap->FileObject);
    *readAhead = {{}, PrivateMap->FileObject, shared, Offset, Length};
    ExInitializeWorkItem(&readAhead->Item, CcpReadAheadWorker, readAhead);
    ExQueueWorkItem(&readAhead->Item, CriticalWorkQueue);
}
