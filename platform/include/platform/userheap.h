// Process memory for what the user-mode libraries build themselves (names, attributes, records
// they hand to the system services): blocks of the calling process's heap, so a service
// probes them as that process's own memory. A caller's buffers are passed as they are.
#pragma once

#include <windows.h>

#include <new>
#include <string>
#include <vector>

// A process-heap block of Bytes, not subject to the HeapAlloc fault a test injects for the
// program's own calls (kernel32); NULL when the heap has none.
PVOID BaseAllocateUserScratch(SIZE_T Bytes);
VOID BaseFreeUserScratch(PVOID Memory);
// The blocks of the calling process's heap allocated and not yet freed, its scratch included:
// what a test compares around a call to see that the call freed what it allocated.
SIZE_T BaseHeapLiveBlockCount(void);

template <typename T>
struct USER_HEAP_ALLOCATOR {
    using value_type = T;
    USER_HEAP_ALLOCATOR() = default;
    template <typename U>
    USER_HEAP_ALLOCATOR(const USER_HEAP_ALLOCATOR<U>&) {}
    T* allocate(size_t Count) {
        PVOID memory = BaseAllocateUserScratch(Count * sizeof(T));
        if (!memory) throw std::bad_alloc();
        return (T*)memory;
    }
    void deallocate(T* Memory, size_t) { BaseFreeUserScratch(Memory); }
    template <typename U>
    bool operator==(const USER_HEAP_ALLOCATOR<U>&) const {
        return true;
    }
};

using USER_U16STRING = std::basic_string<char16_t, std::char_traits<char16_t>, USER_HEAP_ALLOCATOR<char16_t>>;
using USER_BYTES = std::vector<UCHAR, USER_HEAP_ALLOCATOR<UCHAR>>;
