// Memory of the current program's process for a test to hand the system as a user buffer.
// The host's own heap, its writable statics and the stacks of other threads than the
// program's are no process's memory, and a probe from user mode refuses them (literals and
// constants only read); a test that means a program's buffer makes it here.
#pragma once

#include <platform/machine.h>

#include <string.h>

#include <string_view>

// Committed read-write pages of the current process (zero); the process stays referenced
// until the memory is freed, so a buffer may outlive the program's body.
PVOID MachineTestAllocateUser(SIZE_T Bytes, PEPROCESS* Owner);
VOID MachineTestFreeUser(PEPROCESS Owner, PVOID Memory);

template <typename T>
class UserBuffer {
public:
    explicit UserBuffer(SIZE_T Count = 1) : Count_(Count) {
        Memory_ = (T*)MachineTestAllocateUser(Count * sizeof(T), &Owner_);
    }
    UserBuffer(const T* Initial, SIZE_T Count) : UserBuffer(Count) {
        if (Memory_ && Count) memcpy((void*)Memory_, Initial, Count * sizeof(T));
    }
    ~UserBuffer() { MachineTestFreeUser(Owner_, Memory_); }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;
    UserBuffer(UserBuffer&& Other) noexcept : Memory_(Other.Memory_), Count_(Other.Count_), Owner_(Other.Owner_) {
        Other.Memory_ = NULL;
        Other.Owner_ = NULL;
    }

    T* get() const { return Memory_; }
    operator T*() const { return Memory_; }
    T* operator->() const { return Memory_; }
    T& operator*() const { return *Memory_; }
    SIZE_T Count() const { return Count_; }
    ULONG Bytes() const { return (ULONG)(Count_ * sizeof(T)); }

private:
    T* Memory_;
    SIZE_T Count_;
    PEPROCESS Owner_;
};

// The text and its terminating NUL in the current process's memory.
UserBuffer<WCHAR> UserString(std::u16string_view Text);
