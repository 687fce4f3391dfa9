// The event handlers that init installs into the file system object: most call the
// application's Python callbacks, a few answer on their own.
#pragma once

#include "pyvexo.h"

#include <infoclasses.h>

#include <memory>
#include <optional>

// The unmount, label-change and allocation-size events: one handler that does nothing.
VOID PyOnNothing(VexoFileSystem* Sender);
VOID PyOnNothingWithLabel(VexoFileSystem* Sender, PCWSTR Label);
VOID PyOnNothingWithSize(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG AllocationSize);

// Volume (volhandlers.cpp).
VOID PyOnMountEvent(VexoFileSystem* Sender);
VOID PyOnGetVolumeSize(VexoFileSystem* Sender, PLONGLONG TotalSectors, PLONGLONG FreeSectors);
VOID PyOnGetVolumeLabel(VexoFileSystem* Sender, PWSTR Label);
VOID PyOnGetVolumeId(VexoFileSystem* Sender, PULONG VolumeId);
VOID PyOnIsDirectoryEmpty(VexoFileSystem* Sender, VexoFileInfo* Directory, PCWSTR DirectoryName, PBOOL Empty);

// Opens and closes (openhandlers.cpp).
VOID PyOnCreateFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG DesiredAccess, ULONG FileAttributes,
                    ULONG ShareMode, VexoFileInfo* File, VexoHandleInfo* Handle);
VOID PyOnOpenFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG DesiredAccess, ULONG FileAttributes,
                  ULONG ShareMode, VexoFileInfo* File, VexoHandleInfo* Handle);
VOID PyOnCloseFile(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle);

// File information and listings (infohandlers.cpp).
VOID PyOnGetFileInfo(VexoFileSystem* Sender, PCWSTR FileName, PBOOL FileExists, PULONGLONG CreationTime,
                     PULONGLONG LastAccessTime, PULONGLONG LastWriteTime, PULONGLONG ChangeTime, PLONGLONG EndOfFile,
                     PLONGLONG AllocationSize, PLONGLONG FileId, PULONG FileAttributes, PULONG NumberOfLinks,
                     PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName, PUSHORT StoredNameLength);
VOID PyOnEnumerateDirectory(VexoFileSystem* Sender, VexoFileInfo* Directory, VexoHandleInfo* Handle,
                            VexoDirectoryEnumerationInfo* Enumeration, PCWSTR Mask, ULONG Index, BOOL Restart,
                            PBOOL Found, PWSTR Name, PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                            PULONGLONG CreationTime, PULONGLONG LastAccessTime, PULONGLONG LastWriteTime,
                            PULONGLONG ChangeTime, PLONGLONG EndOfFile, PLONGLONG AllocationSize, PLONGLONG FileId,
                            PULONG FileAttributes);
VOID PyOnCloseDirectoryEnumeration(VexoFileSystem* Sender, VexoFileInfo* Directory,
                                   VexoDirectoryEnumerationInfo* Enumeration);

// Changes (changehandlers.cpp).
VOID PyOnSetEndOfFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG EndOfFile);
VOID PyOnSetFileAttributes(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                           ULONGLONG CreationTime, ULONGLONG LastAccessTime, ULONGLONG LastWriteTime,
                           ULONGLONG ChangeTime, ULONG FileAttributes);
VOID PyOnCanFileBeDeleted(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle, PBOOL MayBeDeleted);
VOID PyOnDeleteFile(VexoFileSystem* Sender, VexoFileInfo* File);
VOID PyOnRenameOrMoveFile(VexoFileSystem* Sender, VexoFileInfo* File, PCWSTR NewFileName);

// Data (datahandlers.cpp).
VOID PyOnReadFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PVOID Buffer, ULONG BytesToRead,
                  PULONG BytesRead);
VOID PyOnWriteFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PCVOID Buffer, ULONG BytesToWrite,
                   PULONG BytesWritten);

// The file key a create or open gave a file, shared by the handlers of its requests.
#define PY_FILE_KEY_MARKER 0x1728
struct PY_FILE_KEY_CONTEXT {
    ULONG Marker;
    ULONG OpenCount;
    LONG FileKey;
};
// The file's context, or NULL when it has none (or its user context is not one).
PY_FILE_KEY_CONTEXT* PyFileKeyContext(VexoFileInfo* File);

// The name of the process behind the request being served; empty when it cannot be found.
std::u16string PyOriginatorProcessName(VexoFileSystem* Sender);

// A Python call of a handler: the interpreter lock held, none taken once the interpreter is
// leaving (Entered() is then FALSE and the handler answers as for a failed call).
class PY_CALL {
public:
    PY_CALL() : m_Entered(!PyVexoState().Leaving) {
        if (!m_Entered) return;
        m_Lock.emplace();
        // The exit may have begun while this thread waited for the lock.
        m_Entered = !PyVexoState().Leaving;
    }
    BOOL Entered() const { return m_Entered; }

private:
    BOOL m_Entered;
    std::optional<PY_LOCK> m_Lock;
};

// The binding's records live on the process heap, where a test can count them.
struct PY_HEAP_FREE {
    void operator()(void* Record) const { HeapFree(GetProcessHeap(), 0, Record); }
};
template <typename T>
using PY_HEAP_RECORD = std::unique_ptr<T, PY_HEAP_FREE>;
// Room for Bytes (at least the record), zero-filled; throws EVEXOError with
// ERROR_NOT_ENOUGH_MEMORY when the heap has none (HeapAlloc leaves the last error as it was:
// a stale code, or 0 that would answer the request with success).
template <typename T>
PY_HEAP_RECORD<T> PyAllocateRecord(SIZE_T Bytes = sizeof(T)) {
    T* record = (T*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Bytes);
    if (!record) throw EVEXOError(ERROR_NOT_ENOUGH_MEMORY);
    return PY_HEAP_RECORD<T>(record);
}

// A callback's reply that must be a dict; raises TypeError otherwise.
boost::python::dict PyReplyDict(const boost::python::object& Reply);
BOOL PyDictHas(const boost::python::dict& Reply, const char* Key);
boost::python::object PyBool(BOOL Value);
// Called in a catch block: the failure being handled goes to the debugger, a Python error
// as "error_already_set Exception (<Operation>)" with its traceback, anything else as
// Unhandled; the Python error is cleared.
VOID PyLogCaught(PCWSTR Operation, PCWSTR Unhandled = u"Unhandled Exception");
