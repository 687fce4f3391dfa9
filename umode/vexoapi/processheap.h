// The class layer's per-file and per-handle objects live on the serving process's heap, as
// the function layer's records do, so a serving process that ends with files open takes
// them along: an allocator for their strings and vectors, and a base for the objects.
#pragma once

#include <windows.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

template <typename T>
struct ProcessHeapAllocator {
    typedef T value_type;

    ProcessHeapAllocator() = default;
    template <typename U>
    ProcessHeapAllocator(const ProcessHeapAllocator<U>&) {}

    T* allocate(std::size_t Count) {
        if (Count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        PVOID memory = HeapAlloc(GetProcessHeap(), 0, Count * sizeof(T));
        if (!memory) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* Memory, std::size_t) { HeapFree(GetProcessHeap(), 0, Memory); }

    template <typename U>
    bool operator==(const ProcessHeapAllocator<U>&) const {
        return true;
    }
};

typedef std::basic_string<char16_t, std::char_traits<char16_t>, ProcessHeapAllocator<char16_t>> ProcessHeapString;

template <typename T>
using ProcessHeapVector = std::vector<T, ProcessHeapAllocator<T>>;

// A class deriving from this is made and freed on the process heap by new and delete.
struct ProcessHeapObject {
    static void* operator new(std::size_t Size) { return ProcessHeapAllocator<std::byte>().allocate(Size); }
    static void operator delete(void* Memory) { HeapFree(GetProcessHeap(), 0, Memory); }
};
