// The process heap: a small heap of its own whose blocks lie below 2 GiB, so that a heap
// address fits the 32-bit fields of the records the system hands to its driver. Each process
// has its own heap: small blocks come from size classes carved out of 1 MiB segments and go
// back to their class's free list; a large block is a mapping of its own. Local memory is
// process-heap memory.
//
// A segment is virtual memory of the process whose heap it is, committed once, so the
// system's probes accept its blocks for that process alone and it goes with the process; as
// on Windows, a block freed stays the process's committed memory, and taking or freeing a
// small block changes nothing in the address space's records. The free-list link lives in the header, out of the
// caller's bytes: a kernel copy still running into a block its process freed reaches that
// process's own heap only, and cannot break the heap. A large block is registered by itself;
// freed, its mapping is handed to the machine, which keeps it until the process goes.
#include <platform/fault.h>
#include <platform/userheap.h>
#include <platform/usermode.h>
#include <sys/mman.h>

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

#include "basep.h"

namespace {

constexpr ULONG BaseHeapMagic = 0x706165;  // "eap"
constexpr ULONG BaseHeapClasses = 13;      // 16 bytes to 64 KiB
constexpr SIZE_T BaseHeapSmallest = 16;
constexpr ULONG BaseHeapLarge = BaseHeapClasses;
constexpr SIZE_T BaseHeapSegment = 1 << 20;

struct BASE_HEAP;

// Precedes every block; 16 bytes, so the caller's memory keeps 16-byte alignment. A free
// small block keeps its link (an address below 2 GiB) where its size was.
struct BASE_HEAP_BLOCK {
    BASE_HEAP* Heap;
    union {
        ULONG Size;  // as asked for
        ULONG Next;
    };
    ULONG Magic : 24;
    ULONG Class : 8;
};
static_assert(sizeof(BASE_HEAP_BLOCK) == 16);

// A process's heap. Kept for the life of the host program: a process's number is never
// used again, and a record is small.
struct BASE_HEAP {
    std::mutex Lock;
    ULONGLONG Process;  // its sequence number: no other process has it
    ULONG ProcessId;
    ULONG Free[BaseHeapClasses] = {};  // each class's first free block
    PUCHAR Cursor = NULL;              // the rest of the newest segment
    SIZE_T Left = 0;
    std::atomic<SIZE_T> Live{0};  // blocks allocated and not freed
};

std::mutex BaseHeapsLock;
std::map<ULONGLONG, BASE_HEAP*>& BaseHeaps = *new std::map<ULONGLONG, BASE_HEAP*>;  // by process number; never destroyed
thread_local BASE_HEAP* BaseThreadHeap;      // the last one this thread used

// The calling process's heap, made on its first use; NULL without memory for it.
BASE_HEAP* BaseCurrentHeap() {
    ULONGLONG process = MachineUserCurrentProcessSequence();
    BASE_HEAP* heap = BaseThreadHeap;
    if (heap && heap->Process == process) return heap;
    std::lock_guard<std::mutex> guard(BaseHeapsLock);
    auto [found, added] = BaseHeaps.try_emplace(process, nullptr);
    if (added) {
        found->second = new (std::nothrow) BASE_HEAP;
        if (!found->second) {
            BaseHeaps.erase(found);
            return NULL;
        }
        found->second->Process = process;
        found->second->ProcessId = MachineUserCurrentProcessId();
    }
    BaseThreadHeap = found->second;
    return found->second;
}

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

// A fresh segment of the process's own virtual memory (the heap's lock held), which goes with
// the process. The rest of the segment before is left unused.
BOOLEAN BaseAddSegment(BASE_HEAP* Heap) {
    PVOID segment = NULL;
    SIZE_T size = BaseHeapSegment;
    if (!NT_SUCCESS(NtAllocateVirtualMemory(NtCurrentProcess(), &segment, 0, &size, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_READWRITE)))
        return FALSE;
    Heap->Cursor = (PUCHAR)segment;
    Heap->Left = size;
    return TRUE;
}

BASE_HEAP_BLOCK* BaseCarveBlock(BASE_HEAP* Heap, ULONG Class) {
    std::lock_guard<std::mutex> guard(Heap->Lock);
    if (Heap->Free[Class]) {
        BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)(ULONG_PTR)Heap->Free[Class];
        Heap->Free[Class] = block->Next;
        return block;
    }
    SIZE_T bytes = sizeof(BASE_HEAP_BLOCK) + BaseClassCapacity(Class);
    if (Heap->Left < bytes && !BaseAddSegment(Heap)) return NULL;
    BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)Heap->Cursor;
    Heap->Cursor += bytes;
    Heap->Left -= bytes;
    return block;
}

VOID BaseFreeSmallBlock(BASE_HEAP_BLOCK* Block) {
    BASE_HEAP* heap = Block->Heap;
    std::lock_guard<std::mutex> guard(heap->Lock);
    Block->Next = heap->Free[Block->Class];
    heap->Free[Block->Class] = (ULONG)(ULONG_PTR)Block;
}

// A mapping of its own, registered by itself.
BASE_HEAP_BLOCK* BaseMapLargeBlock(SIZE_T Bytes) {
    SIZE_T mapping = BaseLargeMapping(Bytes);
    BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)BaseMapLow(mapping);
    if (!block) return NULL;
    if (NT_SUCCESS(MachineUserAddHeapMemory(block + 1, mapping - sizeof(BASE_HEAP_BLOCK)))) return block;
    munmap(block, mapping);
    return NULL;
}

BASE_HEAP_BLOCK* BaseAllocateBlock(SIZE_T Bytes) {
    if (Bytes > MAXULONG) return NULL;
    BASE_HEAP* heap = BaseCurrentHeap();
    if (!heap) return NULL;
    ULONG heapClass = BaseClassOf(Bytes);
    BASE_HEAP_BLOCK* block = heapClass == BaseHeapLarge ? BaseMapLargeBlock(Bytes) : BaseCarveBlock(heap, heapClass);
    if (!block) return NULL;
    block->Heap = heap;
    block->Size = (ULONG)Bytes;
    block->Class = heapClass;
    block->Magic = BaseHeapMagic;
    heap->Live++;
    return block;
}

BASE_HEAP_BLOCK* BaseBlockOf(LPCVOID Memory) {
    if (!Memory) return NULL;
    BASE_HEAP_BLOCK* block = (BASE_HEAP_BLOCK*)Memory - 1;
    return block->Magic == BaseHeapMagic ? block : NULL;
}

VOID BaseReleaseBlock(BASE_HEAP_BLOCK* Block) {
    Block->Magic = 0;
    BASE_HEAP* heap = Block->Heap;
    heap->Live--;
    if (Block->Class != BaseHeapLarge) {
        BaseFreeSmallBlock(Block);
        return;
    }
    if (!MachineUserRemoveHeapMemory(heap->ProcessId, Block + 1, TRUE)) munmap(Block, BaseLargeMapping(Block->Size));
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
    BASE_HEAP* heap = BaseCurrentHeap();
    return heap ? heap->Live.load() : 0;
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
