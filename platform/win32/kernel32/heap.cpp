// The process heap: a small heap of its own whose blocks lie below 2 GiB, so that a heap
// address fits the 32-bit fields of the records the system hands to its driver. Small
// blocks come from size classes carved out of 1 MiB chunks and go back to their class's free
// list; a large block is a mapping of its own. Local memory is process-heap memory.
//
// Every block is memory of the process that allocated it, registered with the machine so
// the system's probes accept it for that process alone. A freed small block is taken again
// only by its own process, and its free-list link lives in the header, out of the caller's
// bytes: a kernel copy still running into a block its process freed can neither reach
// another process's memory nor break the heap. A freed large block's mapping is handed to
// the machine, which keeps it until the process goes.
#include <platform/fault.h>
#include <platform/userheap.h>
#include <platform/usermode.h>
#include <sys/mman.h>

#include <string.h>

#include <map>
#include <mutex>

#include "basep.h"

namespace {

constexpr ULONG BaseHeapMagic = 0x70616548;  // "Heap"
constexpr ULONG BaseHeapClasses = 13;        // 16 bytes to 64 KiB
constexpr SIZE_T BaseHeapSmallest = 16;
constexpr ULONG BaseHeapLarge = BaseHeapClasses;
constexpr SIZE_T BaseHeapChunk = 1 << 20;

// Precedes every block; 16 bytes, so the caller's memory keeps 16-byte alignment. A free
// block keeps its link where the size and owner were.
struct BASE_HEAP_BLOCK {
    union {
        struct {
            ULONG Size;   // as asked for
            ULONG Owner;  // the allocating process's id
        };
        BASE_HEAP_BLOCK* Next;
    };
    ULONG Class;
    ULONG Magic;
};
static_assert(sizeof(BASE_HEAP_BLOCK) == 16);

std::mutex BaseHeapLock;
std::map<ULONG, BASE_HEAP_BLOCK*> BaseHeapFree[BaseHeapClasses];  // by owner
PUCHAR BaseHeapCursor;
SIZE_T BaseHeapLeft;
std::map<ULONG, SIZE_T> BaseHeapLive;  // blocks allocated and not freed, by owner

SIZE_T BaseClassCapacity(ULONG Class) { return BaseHeapSmallest << Class; }

ULONG BaseClassOf(SIZE_T Bytes) {
    for (ULONG c = 0; c < BaseHeapClasses; c++) {
        if (Bytes <= BaseClassCapacity(c)) return c;
    }
    return BaseHeapLarge;
}

PVOID BaseMapLow(SIZE_T Bytes) {
    PVOID memory = mmap(NULL, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return memory == MAP_FAILED ? NULL : memory;
}

SIZE_T BaseLargeMapping(SIZE_T Bytes) {
    return (sizeof(BASE_HEAP_BLOCK) + Bytes + BasePageSize - 1) & ~(SIZE_T)(BasePageSize - 1);
}

// With BaseHeapLock held.
BASE_HEAP_BLOCK* BaseCarveBlock(ULONG Class, ULONG Owner) {
    auto free = BaseHeapFree[Class].find(Owner);
    if (free != BaseHeapFree[Class].end()) {
        BASE_HEAP_BLOCK* block = free->second;
        if (block->Next)
            free->second = block->Next;
        else
            BaseHeapFree[Class].erase(free);
        return block;
    }
    SIZE_T bytes = sizeof(BASE_HEAP_BLOCK) + BaseClassCapacity(Class);
    if (BaseHeapLeft < bytes) {
        BaseHeapCursor = (PUCHAR)BaseMapLow(BaseHeapChunk);
        BaseHeapLeft = BaseHeapCursor ? BaseHeapChunk : 0;
        if (!BaseHeapCursor) return NULL;
    }
    BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)BaseHeapCursor;
    BaseHeapCursor += bytes;
    BaseHeapLeft -= bytes;
    return block;
}

// The caller's bytes of a block: its class's capacity, or the rest of its mapping.
SIZE_T BaseUsableSize(const BASE_HEAP_BLOCK* Block) {
    if (Block->Class == BaseHeapLarge) return BaseLargeMapping(Block->Size) - sizeof(BASE_HEAP_BLOCK);
    return BaseClassCapacity(Block->Class);
}

VOID BaseFreeSmallBlock(BASE_HEAP_BLOCK* Block, ULONG Owner) {
    std::lock_guard<std::mutex> guard(BaseHeapLock);
    auto [free, first] = BaseHeapFree[Block->Class].try_emplace(Owner, Block);
    Block->Next = first ? NULL : free->second;
    free->second = Block;
}

BASE_HEAP_BLOCK* BaseAllocateBlock(SIZE_T Bytes) {
    if (Bytes > MAXULONG) return NULL;
    ULONG heapClass = BaseClassOf(Bytes);
    ULONG owner = MachineUserCurrentProcessId();
    BASE_HEAP_BLOCK* block;
    if (heapClass == BaseHeapLarge) {
        block = (BASE_HEAP_BLOCK*)BaseMapLow(BaseLargeMapping(Bytes));
    } else {
        std::lock_guard<std::mutex> guard(BaseHeapLock);
        block = BaseCarveBlock(heapClass, owner);
    }
    if (!block) return NULL;
    block->Size = (ULONG)Bytes;
    block->Owner = owner;
    block->Class = heapClass;
    block->Magic = BaseHeapMagic;
    if (NT_SUCCESS(MachineUserAddHeapMemory(block + 1, BaseUsableSize(block)))) {
        std::lock_guard<std::mutex> guard(BaseHeapLock);
        BaseHeapLive[owner]++;
        return block;
    }
    block->Magic = 0;
    if (heapClass == BaseHeapLarge)
        munmap(block, BaseLargeMapping(Bytes));
    else
        BaseFreeSmallBlock(block, owner);
    return NULL;
}

BASE_HEAP_BLOCK* BaseBlockOf(LPCVOID Memory) {
    if (!Memory) return NULL;
    BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)Memory - 1;
    return block->Magic == BaseHeapMagic ? block : NULL;
}

VOID BaseReleaseBlock(BASE_HEAP_BLOCK* Block) {
    Block->Magic = 0;
    ULONG owner = Block->Owner;
    {
        std::lock_guard<std::mutex> guard(BaseHeapLock);
        auto live = BaseHeapLive.find(owner);
        if (live != BaseHeapLive.end() && --live->second == 0) BaseHeapLive.erase(live);
    }
    if (Block->Class != BaseHeapLarge) {
        MachineUserRemoveHeapMemory(owner, Block + 1, FALSE);
        BaseFreeSmallBlock(Block, owner);
        return;
    }
    if (!MachineUserRemoveHeapMemory(owner, Block + 1, TRUE)) munmap(Block, BaseLargeMapping(Block->Size));
}

// The one heap of the process; its handle is only ever compared by callers.
UCHAR BaseProcessHeap;

}  // namespace

HANDLE GetProcessHeap(void) { return &BaseProcessHeap; }

PVOID BaseAllocateUserScratch(SIZE_T Bytes) {
    BASE_HEAP_BLOCK* block = BaseAllocateBlock(Bytes);
    return block ? block + 1 : NULL;
}

VOID BaseFreeUserScratch(PVOID Memory) { HeapFree(GetProcessHeap(), 0, Memory); }

SIZE_T BaseHeapLiveBlockCount(void) {
    std::lock_guard<std::mutex> guard(BaseHeapLock);
    auto live = BaseHeapLive.find(MachineUserCurrentProcessId());
    return live == BaseHeapLive.end() ? 0 : live->second;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!NT_SUCCESS(PlatFaultCheck("HeapAlloc"))) return NULL;
    BASE_HEAP_BLOCK* block = BaseAllocateBlock(dwBytes);
    if (!block) return NULL;
    if (dwFlags & HEAP_ZERO_MEMORY) memset(block + 1, 0, dwBytes);
    return block + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    if (!lpMem) return TRUE;
    BASE_HEAP_BLOCK* block = BaseBlockOf(lpMem);
    if (!block) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BaseReleaseBlock(block);
    return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
    BASE_HEAP_BLOCK* block = BaseBlockOf(lpMem);
    return block ? block->Size : (SIZE_T)-1;
}

// A block whose class holds the new size grows in place; any other moves.
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    BASE_HEAP_BLOCK* block = BaseBlockOf(lpMem);
    if (!block) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    SIZE_T old = block->Size;
    if (block->Class != BaseHeapLarge && dwBytes <= BaseClassCapacity(block->Class)) {
        if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) memset((PUCHAR)lpMem + old, 0, dwBytes - old);
        block->Size = dwBytes;
        return lpMem;
    }
    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) return NULL;
    LPVOID moved = HeapAlloc(hHeap, dwFlags, dwBytes);
    if (!moved) return NULL;
    memcpy(moved, lpMem, old < dwBytes ? old : dwBytes);
    BaseReleaseBlock(block);
    return moved;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    LPVOID memory = HeapAlloc(GetProcessHeap(), (uFlags & LMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, uBytes);
    if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem) {
    if (!hMem || HeapFree(GetProcessHeap(), 0, hMem)) return NULL;
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
}
