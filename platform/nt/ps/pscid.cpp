// Client ids: one table for processes and threads, ids are multiples of 4 (the System
// process gets 4). A lookup references the object only while it is still alive.
#include "psp.h"
#include "../ob/obp.h"

#include <mutex>
#include <vector>

namespace {

std::mutex PspCidLock;
std::vector<PVOID> PspCidTable;  // slot i is id 4 * (i + 1)
std::vector<ULONG> PspFreeCids;

}  // namespace

NTSTATUS PspCreateCid(PVOID Object, PHANDLE Id) {
    std::lock_guard<std::mutex> guard(PspCidLock);
    ULONG slot;
    if (!PspFreeCids.empty()) {
        slot = PspFreeCids.back();
        PspFreeCids.pop_back();
        PspCidTable[slot] = Object;
    } else {
        slot = (ULONG)PspCidTable.size();
        PspCidTable.push_back(Object);
    }
    *Id = (HANDLE)(ULONG_PTR)(4 * (slot + 1));
    return STATUS_SUCCESS;
}

VOID PspDeleteCid(HANDLE Id) {
    std::lock_guard<std::mutex> guard(PspCidLock);
    ULONG slot = (ULONG)((ULONG_PTR)Id / 4 - 1);
    PspCidTable[slot] = NULL;
    PspFreeCids.push_back(slot);
}

PVOID PspReferenceCid(HANDLE Id, POBJECT_TYPE Type) {
    ULONG_PTR value = (ULONG_PTR)Id;
    if (value == 0 || value % 4 != 0) return NULL;
    std::lock_guard<std::mutex> guard(PspCidLock);
    ULONG_PTR slot = value / 4 - 1;
    if (slot >= PspCidTable.size()) return NULL;
    PVOID object = PspCidTable[slot];
    if (!object || ObGetObjectType(object) != Type || !ObReferenceObjectSafe(object)) return NULL;
    return object;
}

VOID PspResetCids() {
    std::lock_guard<std::mutex> guard(PspCidLock);
    PspCidTable.clear();
    PspFreeCids.clear();
}
