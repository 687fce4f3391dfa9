// Interlocked singly linked lists. The head is exchanged whole by one 16-byte
// compare-and-exchange; its sequence number, advanced by every change, makes an exchange
// prepared against an older head fail, so an entry popped and pushed back meanwhile is
// neither lost nor linked twice.
#include "ntos.h"

namespace {

constexpr ULONGLONG ExpSListDepthMask = 0xFFFF;
constexpr ULONGLONG ExpSListSequenceStep = 0x10000;

// The head read a word at a time: one torn by a change between the two reads differs from
// the head now, so it only fails the exchange that follows.
SLIST_HEADER ExpReadSListHead(PSLIST_HEADER ListHead) {
    SLIST_HEADER head;
    head.DepthAndSequence = __atomic_load_n(&ListHead->DepthAndSequence, __ATOMIC_ACQUIRE);
    head.First = __atomic_load_n(&ListHead->First, __ATOMIC_ACQUIRE);
    return head;
}

// Puts Exchange in the head if it still equals *Comparand; otherwise answers FALSE with the
// head as it is now in *Comparand.
BOOLEAN ExpExchangeSListHead(PSLIST_HEADER ListHead, PSLIST_HEADER Comparand, SLIST_HEADER Exchange) {
    bool exchanged;
    __asm__ __volatile__("lock cmpxchg16b %1"
                         : "=@ccz"(exchanged), "+m"(*ListHead), "+a"(Comparand->DepthAndSequence),
                           "+d"(Comparand->First)
                         : "b"(Exchange.DepthAndSequence), "c"(Exchange.First)
                         : "memory");
    return exchanged;
}

// The next head's depth and sequence: the given depth, the sequence one step on.
ULONGLONG ExpAdvanceSListHead(ULONGLONG DepthAndSequence, ULONGLONG Depth) {
    return ((DepthAndSequence & ~ExpSListDepthMask) + ExpSListSequenceStep) | (Depth & ExpSListDepthMask);
}

// The first entry's link, read while another thread may pop that entry and free it; the
// exchange then fails on the sequence number, whatever was read. The read needs the memory
// still mapped: a lookaside list's entries are small pool blocks from the host heap, not
// mappings of their own (ExpHostFree unmaps only those), and the executive keeps the heap
// from giving freed memory back to the host (exinit.cpp). The sanitizer would report the
// read of a freed block: it is meant.
__attribute__((no_sanitize("address"))) PSLIST_ENTRY ExpReadSListLink(PSLIST_ENTRY Entry) {
    return __atomic_load_n(&Entry->Next, __ATOMIC_RELAXED);
}

}  // namespace

// The 16-byte exchange faults on a head that is not 16-byte aligned: said here, where the
// caller that placed it is on the stack.
VOID InitializeSListHead(PSLIST_HEADER SListHead) {
    if ((ULONG_PTR)SListHead % alignof(SLIST_HEADER))
        PlatVerifierFail("SLIST header %p is not 16-byte aligned", (void*)SListHead);
    RtlZeroMemory(SListHead, sizeof(*SListHead));
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
    SLIST_HEADER head = ExpReadSListHead(ListHead);
    SLIST_HEADER next;
    do {
        ListEntry->Next = head.First;
        next.DepthAndSequence = ExpAdvanceSListHead(head.DepthAndSequence, head.DepthAndSequence + 1);
        next.First = ListEntry;
    } while (!ExpExchangeSListHead(ListHead, &head, next));
    return head.First;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
    SLIST_HEADER head = ExpReadSListHead(ListHead);
    while (head.First) {
        SLIST_HEADER next;
        next.DepthAndSequence = ExpAdvanceSListHead(head.DepthAndSequence, head.DepthAndSequence - 1);
        next.First = ExpReadSListLink(head.First);
        if (ExpExchangeSListHead(ListHead, &head, next)) return head.First;
    }
    return NULL;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
    SLIST_HEADER head = ExpReadSListHead(ListHead);
    while (head.First) {
        SLIST_HEADER empty;
        empty.DepthAndSequence = ExpAdvanceSListHead(head.DepthAndSequence, 0);
        empty.First = NULL;
        if (ExpExchangeSListHead(ListHead, &head, empty)) return head.First;
    }
    return NULL;
}

USHORT ExQueryDepthSList(PSLIST_HEADER SListHead) {
    return (USHORT)(__atomic_load_n(&SListHead->DepthAndSequence, __ATOMIC_RELAXED) & ExpSListDepthMask);
}
