// Critical sections: a recursive lock whose waiters sleep on the lock word (C++20 atomic
// wait, a futex on Linux). The lock word is 0 when free, 1 when held, 2 when held and a
// thread may be waiting.
#include <atomic>

#include "basep.h"

namespace {

// Implements recursive critical sections on the fields of CRITICAL_SECTION itself. Entering first
// compares the owner with the current thread and just counts up on a match; otherwise it wins the
// lock word, then records owner and count. Leaving undoes this in reverse: the last exit clears
// the owner before it frees the word and wakes a waiter. Each enter needs one leave by the same
// thread.
constexpr LONG BaseLockFree = 0;
constexpr LONG BaseLockHeld = 1;
constexpr LONG BaseLockContended = 2;

std::atomic_ref<LONG> BaseLockWord(LPCRITICAL_SECTION Section) { return std::atomic_ref<LONG>(Section->LockCount); }

std::atomic_ref<HANDLE> BaseOwner(LPCRITICAL_SECTION Section) { return std::atomic_ref<HANDLE>(Section->OwningThread); }

HANDLE BaseCurrentOwner() { return (HANDLE)(ULONG_PTR)GetCurrentThreadId(); }

BOOLEAN BaseTryLock(LPCRITICAL_SECTION Section) {
    LONG expected = BaseLockFree;
    return BaseLockWord(Section).compare_exchange_strong(expected, BaseLockHeld, std::memory_order_acquire);
}

VOID BaseLock(LPCRITICAL_SECTION Section) {
    for (ULONG_PTR spin = 0; spin < Section->SpinCount; spin++) {
        if (BaseTryLock(Section)) return;
    }
    std::atomic_ref<LONG> word = BaseLockWord(Section);
    LONG state = BaseLockFree;
    if (word.compare_exchange_strong(state, BaseLockHeld, std::memory_order_acquire)) return;
    // Marks the word contended so that the holder's unlock will wake someone. If the exchange
    // finds it free instead, the lock is already taken and the loop is skipped.
    if (state != BaseLockContended) state = word.exchange(BaseLockContended, std::memory_order_acquire);
    while (state != BaseLockFree) {
        word.wait(BaseLockContended);
        // A woken thread takes the lock as contended, not as held, since others may still sleep;
        // the cost is at most a needless wake.
        state = word.exchange(BaseLockContended, std::memory_order_acquire);
    }
}

VOID BaseUnlock(LPCRITICAL_SECTION Section) {
    std::atomic_ref<LONG> word = BaseLockWord(Section);
    if (word.exchange(BaseLockFree, std::memory_order_release) == BaseLockContended) word.notify_one();
}

VOID BaseTakeOwnership(LPCRITICAL_SECTION Section, HANDLE Owner) {
    BaseOwner(Section).store(Owner, std::memory_order_relaxed);
    Section->RecursionCount = 1;
}

}  // namespace

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { *lpCriticalSection = {}; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    *lpCriticalSection = {};
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    HANDLE self = BaseCurrentOwner();
    // Relaxed order is enough: only this thread stores its own id here, so a stale value from
    // another thread cannot match.
    if (BaseOwner(lpCriticalSection).load(std::memory_order_relaxed) == self) {
        lpCriticalSection->RecursionCount++;
        return;
    }
    BaseLock(lpCriticalSection);
    BaseTakeOwnership(lpCriticalSection, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    HANDLE self = BaseCurrentOwner();
    if (BaseOwner(lpCriticalSection).load(std::memory_order_relaxed) == self) {
        lpCriticalSection->RecursionCount++;
        return TRUE;
    }
    if (!BaseTryLock(lpCriticalSection)) return FALSE;
    BaseTakeOwnership(lpCriticalSection, self);
    return TRUE;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (--lpCriticalSection->RecursionCount > 0) return;
    // Must come before the unlock; afterwards it could wipe out the next holder's id.
    BaseOwner(lpCriticalSection).store(NULL, std::memory_order_relaxed);
    BaseUnlock(lpCriticalSection);
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { *lpCriticalSection = {}; }
