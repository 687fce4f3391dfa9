// kernel32 internals shared by its files.
#pragma once

#include <platform/userheap.h>
#include <windows.h>
#include <winternl.h>

#include <string>
#include <string_view>

// The page of the emulated processors.
constexpr DWORD BasePageSize = 0x1000;

// Sets the last error from an NTSTATUS; returns FALSE for the caller to return.
BOOL BaseSetLastNtError(NTSTATUS Status);

// A test may make a Win32 routine fail by name (platform/fault.h): FALSE, with the injected
// status's error as the last error, when it does.
BOOL BaseFaultCheck(PCSTR Routine);

// The NT name of a device path: "\\.\name" and "\\?\name" are \??\name, "X:\..." is \??\X:\...;
// FALSE for any other form.
BOOLEAN BaseNtPathOf(std::u16string_view Name, USER_U16STRING* Path);

// The NT time-out of a wait of Milliseconds: relative, in 100 ns units; NULL for INFINITE.
PLARGE_INTEGER BaseFormatTimeOut(PLARGE_INTEGER Timeout, DWORD Milliseconds);

// A named object's attributes: "Global\x", "Local\x" and "x" all name \BaseNamedObjects\x.
struct BASE_OBJECT_ATTRIBUTES {
    USER_U16STRING Path;
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
};
POBJECT_ATTRIBUTES BaseFormatObjectAttributes(BASE_OBJECT_ATTRIBUTES* Object, LPCWSTR Name, ULONG Attributes,
                                              LPSECURITY_ATTRIBUTES SecurityAttributes);

// A wait of the calling thread that ended with STATUS_THREAD_IS_TERMINATING: a thread that
// CreateThread started ends here; any other thread gets the failure back.
VOID BaseExitTerminatedThread();

// The result of a wait service as WaitForSingleObject returns it.
DWORD BaseWaitResult(NTSTATUS Status);

// The English text of a system message, with its final line break; NULL when there is none.
LPCWSTR BaseFindSystemMessage(DWORD MessageId);

// A zeroed record for a system service in user scratch, kept by Scratch; NULL, with
// ERROR_NOT_ENOUGH_MEMORY as the last error, when the heap has none.
template <typename T>
T* BaseScratchRecord(USER_BYTES* Scratch) {
    try {
        Scratch->assign(sizeof(T), 0);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return (T*)Scratch->data();
}
