// The flusher: a system thread that writes back the oldest dirty run at every wake, ages
// blocks out, and is woken by the dirty timer, by other threads' trims and at stop.
#include "umcache.h"

// Does the cache's background work on one thread, driven by one event. Arming starts a one-shot
// timer whose DPC only sets that event, because fast mutexes cannot be taken at DISPATCH_LEVEL;
// the thread then writes back, trims and unlocks. The event, DPC and timer must be ready before
// the thread starts, and a stop ends with it dropping what is still cached.
static VOID FlusherMain(PVOID) {
    PETHREAD self = PsGetCurrentThread();
    ULONGLONG lastAging = CacheNow();
    for (;;) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -CACHE_FLUSHER_PERIOD;
        KeWaitForSingleObject(&CacheGlobal.WakeEvent, Executive, KernelMode, FALSE, &timeout);
        if (*(volatile UCHAR*)&CacheGlobal.Stop) break;
        UmCacheFlushDirty(NULL, 1, TRUE, self);
        // Dirty-timer wakes may come every 2 seconds; one 4 seconds after the last aging skips
        // these trims.
        if (CacheNow() - lastAging > (ULONGLONG)CACHE_FLUSHER_PERIOD) {
            UmCacheTrimKernelMemory(TRUE, TRUE, self);
            UmUserCacheTrimAll(NULL, TRUE, TRUE, self);
            lastAging = CacheNow();
        }
        UmUserCacheUnlockOverLimit();
    }
    UmCacheFlushVolume(NULL, FALSE, TRUE, self);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static VOID DirtyTimerDpc(PKDPC, PVOID, PVOID, PVOID) {
    // Cleared before the wake, so a block dirtied from here on arms a new timer.
    InterlockedExchange(&CacheGlobal.TimerArmed, 0);
    KeSetEvent(&CacheGlobal.WakeEvent, IO_NO_INCREMENT, FALSE);
}

VOID UmCacheArmTimer(LONGLONG DueTime) {
    // An armed timer keeps its due time, so steady writes cannot keep postponing the write-back.
    if (InterlockedExchange(&CacheGlobal.TimerArmed, 1) != 0) return;
    LARGE_INTEGER due;
    due.QuadPart = DueTime;
    KeSetTimer(&CacheGlobal.Timer, due, &CacheGlobal.Dpc);
}

NTSTATUS CacheStartFlusher() {
    KeInitializeEvent(&CacheGlobal.WakeEvent, SynchronizationEvent, FALSE);
    KeInitializeDpc(&CacheGlobal.Dpc, DirtyTimerDpc, NULL);
    KeInitializeTimer(&CacheGlobal.Timer);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, FlusherMain, NULL);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&CacheGlobal.Flusher,
                                       NULL);
    ZwClose(handle);
    return status;
}

VOID CacheStopFlusher() {
    // When there was no timer to cancel, its DPC may still be queued or running, so it is waited
    // out.
    if (!KeCancelTimer(&CacheGlobal.Timer)) KeFlushQueuedDpcs();
    CacheGlobal.Stop = TRUE;
    KeSetEvent(&CacheGlobal.WakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(CacheGlobal.Flusher, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(CacheGlobal.Flusher);
    CacheGlobal.Flusher = NULL;
}
