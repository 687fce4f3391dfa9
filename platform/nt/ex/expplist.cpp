// Per-processor lookaside lists of the system's own fixed-size blocks: a free goes to the
// list of the processor the thread runs on, and the next allocation there takes it back,
// with no trip to the pool. Each processor's list has a lock of its own, which only a thread
// that moved to another processor between its look and its lock ever waits for.
//
// A block on a list stays allocated pool, so the pool's accounting sees it under its tag
// until the executive shuts down and gives the lists back.
#include "ntos.h"

#include <mutex>

namespace {

constexpr ULONG ExpPPProcessors = 64;  // lists per kind; processors beyond share them
constexpr USHORT ExpPPDepth = 16;      // blocks one processor's list keeps

struct alignas(64) EXP_PP_LIST {
    std::mutex Lock;
    PSINGLE_LIST_ENTRY Head = NULL;
    USHORT Count = 0;
};

EXP_PP_LIST ExpPPLists[ExpPPListKinds][ExpPPProcessors];

EXP_PP_LIST& ExpPPCurrentList(EXP_PP_LIST_KIND Kind) {
    return ExpPPLists[Kind][KeGetCurrentProcessorNumber() % ExpPPProcessors];
}

}  // namespace

PVOID ExpAllocateFromPPList(EXP_PP_LIST_KIND Kind) {
    EXP_PP_LIST& list = ExpPPCurrentList(Kind);
    std::lock_guard<std::mutex> guard(list.Lock);
    PSINGLE_LIST_ENTRY entry = list.Head;
    if (!entry) return NULL;
    list.Head = entry->Next;
    list.Count--;
    return entry;
}

BOOLEAN ExpFreeToPPList(EXP_PP_LIST_KIND Kind, PVOID Block) {
    EXP_PP_LIST& list = ExpPPCurrentList(Kind);
    std::lock_guard<std::mutex> guard(list.Lock);
    if (list.Count >= ExpPPDepth) return FALSE;
    PSINGLE_LIST_ENTRY entry = (PSINGLE_LIST_ENTRY)Block;
    entry->Next = list.Head;
    list.Head = entry;
    list.Count++;
    return TRUE;
}

// Every thread of the machine has ended, so nothing takes or gives a block meanwhile.
VOID ExpFreePPLists() {
    for (auto& kind : ExpPPLists) {
        for (EXP_PP_LIST& list : kind) {
            while (list.Head) {
                PSINGLE_LIST_ENTRY entry = list.Head;
                list.Head = entry->Next;
                ExFreePool(entry);
            }
            list.Count = 0;
        }
    }
}
