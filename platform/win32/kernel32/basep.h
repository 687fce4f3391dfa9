// kernel32 internals shared by its files.
#pragma once

#include <platform/userheap.h>
#include <windows.h>
#include <winternl.h>

#include <string.h>

#include <string>
#include <string_view>

// The Windows path LoadLibraryW loaded a module by; FALSE for a handle it did not give.
BOOLEAN BaseModulePath(HMODULE Module, std::u16string* Path);

// A REG_SZ value of a key of the machine's registry (an NT name), without its final NULs;
// empty when the key or the value cannot be read (regtext.cpp).
std::u16string BaseQueryMachineText(LPCWSTR KeyName, LPCWSTR ValueName);

// The page of the emulated processors.
constexpr DWORD BasePageSize = 0x1000;

// Sets the last error from an NTSTATUS; returns FALSE for the caller to return.
BOOL BaseSetLastNtError(NTSTATUS Status);

// A test may make a Win32 routine fail by name (platform/fault.h): FALSE, with the injected
// status's error as the last error, when it does.
BOOL BaseFaultCheck(PCSTR Routine);
// UTF-8 of UTF-16 text (nls.cpp); a lone surrogate becomes U+FFFD and sets Invalid.
std::string BaseUtf8FromUtf16(const WCHAR* Text, SIZE_T Length, BOOL* Invalid);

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

// Back from the kernel after a wait or a request: a thread that CreateThread started ends
// here when it was terminated or its process is exiting, so no more of its program runs; any
// other thread, and one already unwinding, gets the kernel's answer back.
VOID BaseExitTerminatedThread();

// The result of a wait service as WaitForSingleObject returns it.
DWORD BaseWaitResult(NTSTATUS Status);

// The English text of a system message, with its final line break; NULL when there is none.
LPCWSTR BaseFindSystemMessage(DWORD MessageId);

// A record that kernel32 hands the system services, in the calling process's heap: what the
// kernel probes is the program's own memory. Zeroed; NULL when the heap has no room.
template <typename T>
class BASE_USER_RECORD {
public:
    explicit BASE_USER_RECORD(SIZE_T Bytes = sizeof(T)) : Memory_((T*)BaseAllocateUserScratch(Bytes)) {
        if (Memory_) memset((void*)Memory_, 0, Bytes);
    }
    ~BASE_USER_RECORD() {
        if (Memory_) BaseFreeUserScratch(Memory_);
    }
    BASE_USER_RECORD(const BASE_USER_RECORD&) = delete;
    BASE_USER_RECORD& operator=(const BASE_USER_RECORD&) = delete;
    T* get() const { return Memory_; }
    T* operator->() const { return Memory_; }
    explicit operator bool() const { return Memory_ != NULL; }

private:
    T* Memory_;
};

// The low bit of an OVERLAPPED's event asks that no completion port be told; the handle is
// the rest.
HANDLE BaseOverlappedEvent(LPOVERLAPPED Overlapped);
// A request that a handle opened for overlapped use pends without an OVERLAPPED is waited for
// on the handle, its outcome then in the status block. A thread terminated meanwhile ends here,
// once the request has ended: the status block may be on the caller's stack.
NTSTATUS BaseWaitForPendingRequest(HANDLE File, NTSTATUS Status, PIO_STATUS_BLOCK IoStatus);

// The NT name of a DOS path ("C:\x" -> "\??\C:\x", "\\?\x" -> "\??\x" as it stands, "\\.\x"
// -> "\??\x", "\\server\share" -> "\??\UNC\server\share"), relative names completed from
// the process's current directory. STATUS_OBJECT_NAME_INVALID for an empty path.
NTSTATUS BaseDosPathToNtPath(LPCWSTR DosPath, USER_U16STRING* NtPath);
// The full DOS path of a path, as GetFullPathNameW forms it; FilePart is the offset of its last
// component (npos when it ends in a separator).
std::u16string BaseFullPathName(std::u16string_view Path, size_t* FilePart);
// The process's current directory, always with its final separator.
std::u16string BaseCurrentDirectory();

// NtCreateFile on an NT name, its records in process memory. Information is the create's
// IO_STATUS_BLOCK Information (FILE_CREATED, FILE_OPENED, ...).
struct BASE_CREATE {
    ACCESS_MASK Access;
    ULONG Share;
    ULONG Disposition;
    ULONG Options;
    ULONG Attributes = 0;
    PVOID SecurityDescriptor = NULL;
    BOOLEAN Inherit = FALSE;
    BOOLEAN CaseSensitive = FALSE;  // names told apart by case (POSIX semantics)
    HANDLE Root = NULL;             // the open the name is relative to
};
NTSTATUS BaseCreateNtFile(const USER_U16STRING& NtPath, const BASE_CREATE& Create, PHANDLE Handle,
                          ULONG_PTR* Information);
// Opens an existing file or directory by its DOS path for a synchronous caller.
NTSTATUS BaseOpenDosPath(LPCWSTR DosPath, ACCESS_MASK Access, ULONG Share, ULONG Options, PHANDLE Handle);

// NtQuery/SetInformationFile and NtQuery/SetVolumeInformationFile with the record copied
// through process memory; Information (when asked for) is the bytes the query returned.
NTSTATUS BaseQueryFile(HANDLE File, PVOID Record, ULONG Length, FILE_INFORMATION_CLASS Class,
                       ULONG_PTR* Information = NULL);
NTSTATUS BaseSetFile(HANDLE File, const VOID* Record, ULONG Length, FILE_INFORMATION_CLASS Class);
NTSTATUS BaseQueryVolume(HANDLE File, PVOID Record, ULONG Length, FS_INFORMATION_CLASS Class,
                         ULONG_PTR* Information = NULL);
NTSTATUS BaseSetVolume(HANDLE File, const VOID* Record, ULONG Length, FS_INFORMATION_CLASS Class);

// A Win32 FILETIME and the NT time it carries.
inline LARGE_INTEGER BaseTimeOf(const FILETIME& Time) {
    LARGE_INTEGER value;
    value.LowPart = Time.dwLowDateTime;
    value.HighPart = (LONG)Time.dwHighDateTime;
    return value;
}
inline FILETIME BaseFileTimeOf(LARGE_INTEGER Time) { return {Time.LowPart, (DWORD)Time.HighPart}; }
