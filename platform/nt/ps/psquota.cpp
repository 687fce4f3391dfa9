// Pool quota: what kernel code allocates on a process's behalf (the system buffers of its
// requests) is charged to it, and a charge beyond its limit fails before anything is
// allocated, so no process can hold an unbounded share of the machine's memory in pool.
// Windows lets a process's quota grow while the pool has room; here the pools are the host's
// memory with no bound of their own, so a process may hold as much as a 32-bit Windows' whole
// pool of the kind. The System process is not limited.
#include "psp.h"

namespace {

constexpr SIZE_T PspNonPagedLimit = 256 * 1024 * 1024;
constexpr SIZE_T PspPagedLimit = 512 * 1024 * 1024;

PSP_QUOTA_KIND PspQuotaKind(POOL_TYPE PoolType) { return (PoolType & PagedPool) ? PspPagedQuota : PspNonPagedQuota; }

}  // namespace

VOID PspInitializeQuota(PEPROCESS Process) {
    SIZE_T unlimited = ~(SIZE_T)0;
    Process->QuotaLimit[PspNonPagedQuota] = Process->SystemProcess ? unlimited : PspNonPagedLimit;
    Process->QuotaLimit[PspPagedQuota] = Process->SystemProcess ? unlimited : PspPagedLimit;
}

NTSTATUS PsChargeProcessPoolQuota(PEPROCESS Process, POOL_TYPE PoolType, ULONG_PTR Amount) {
    PSP_QUOTA_KIND kind = PspQuotaKind(PoolType);
    std::atomic<SIZE_T>& usage = Process->QuotaUsage[kind];
    SIZE_T limit = Process->QuotaLimit[kind];
    SIZE_T used = usage.load();
    do {
        if (Amount > limit - used) return STATUS_QUOTA_EXCEEDED;
    } while (!usage.compare_exchange_weak(used, used + Amount));
    return STATUS_SUCCESS;
}

// Giving back more than was charged is a fault of the caller's bookkeeping.
VOID PsReturnPoolQuota(PEPROCESS Process, POOL_TYPE PoolType, ULONG_PTR Amount) {
    SIZE_T before = Process->QuotaUsage[PspQuotaKind(PoolType)].fetch_sub(Amount);
    if (before < Amount) PlatVerifierFail("pool quota of process %p returned beyond its charge", Process);
}
