// The exchanges with the serving process's cache memory thread: a request written into the
// control page, the completion event reset and the request event set, and the answer waited
// for at most the exchange limit. The user cache's lock is held for the whole exchange, so
// one request is in the page at a time. An exchange that fails in any way but the serving
// process's want of memory leaves the cache dead: it is never asked again, so an answer that
// comes after its request gave up is never taken for a later one.
#include "umcache.h"

namespace {

// The serving process's answer, or STATUS_INVALID_DEVICE_STATE when it did not answer in
// time or its process ended meanwhile.
NTSTATUS Exchange(PUSER_CACHE Cache, ULONG Request, ULONG Size, ULONGLONG Address) {
    if (Cache->ControlPage == NULL) return STATUS_INVALID_DEVICE_STATE;
    Cache->ControlPage->Request = Request;
    Cache->ControlPage->Size = Size;
    Cache->ControlPage->Address = Address;
    KeResetEvent(Cache->CompletionEvent);
    KeSetEvent(Cache->RequestEvent, IO_NO_INCREMENT, FALSE);
    PVOID objects[] = {Cache->CompletionEvent, &Cache->OwnerEnded};
    LARGE_INTEGER limit;
    limit.QuadPart = USER_CACHE_EXCHANGE_LIMIT;
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &limit, NULL);
    return status == STATUS_WAIT_0 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// The committed range must be the owner's memory: it is looked at in the owner's space.
NTSTATUS ProbeCommitted(PUSER_CACHE Cache, PVOID Address, ULONG Size) {
    KAPC_STATE apc;
    BOOLEAN attached = UmUserCacheAttachOwner(Cache, &apc);
    NTSTATUS status = ExGuarded([&] { ProbeForRead(Address, Size, 1); });
    if (attached) KeUnstackDetachProcess(&apc);
    return status;
}

}  // namespace

NTSTATUS UmUserCacheCommit(PUSER_CACHE UserCache, ULONG Size, PVOID* Address) {
    if (UserCache->Dead) return STATUS_INVALID_DEVICE_STATE;
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    NTSTATUS status = UserCache->Dead ? STATUS_INVALID_DEVICE_STATE
                                      : Exchange(UserCache, USER_CACHE_REQUEST_COMMIT, Size, 0);
    // The whole address: a pointer of this process's width, never cut to 32 bits.
    ULONGLONG committed = NT_SUCCESS(status) ? UserCache->ControlPage->Address : 0;
    if (NT_SUCCESS(status) && committed == 0) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) status = ProbeCommitted(UserCache, (PVOID)(ULONG_PTR)committed, Size);
    if (NT_SUCCESS(status)) {
        UserCache->CommittedBytes += Size;
        *Address = (PVOID)(ULONG_PTR)committed;
    } else if (status != STATUS_INSUFFICIENT_RESOURCES) {
        UserCache->Dead = TRUE;
    }
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}

// The pages are not read back: what the serving process does with them is its own.
NTSTATUS UmUserCacheReleaseMemory(PUSER_CACHE UserCache, PVOID Address, ULONG Size) {
    BOOLEAN acquired = CacheAcquireLock(UserCache->Lock);
    UserCache->CommittedBytes -= Size;
    NTSTATUS status = UserCache->Dead ? STATUS_INVALID_DEVICE_STATE
                                      : Exchange(UserCache, USER_CACHE_REQUEST_RELEASE, Size, (ULONG_PTR)Address);
    if (!NT_SUCCESS(status)) UserCache->Dead = TRUE;
    CacheReleaseLock(UserCache->Lock, acquired);
    return status;
}
