// The objects the trampolines hand to event handlers: one VexoFileInfo per open file, one
// VexoHandleInfo per open handle, and the enumeration objects of listings. Each carries one
// user context that belongs to the handler; the API never frees it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "processheap.h"
#include "vexofs.h"

class VexoHandleInfoImpl;

class VexoFileInfo {
public:
    virtual VexoFileSystem* GetFileSystem() = 0;
    // Copies the name with its NUL when Buffer is given; returns its length in characters.
    virtual ULONG GetFileName(PWSTR Buffer) = 0;
    virtual PCWSTR GetFileNamePointer() = 0;
    virtual void SetFileName(PCWSTR FileName) = 0;
    virtual PVOID GetUserContext() = 0;
    virtual void SetUserContext(PVOID Context) = 0;
    virtual BOOL GetDeletePending() = 0;
    virtual ~VexoFileInfo() = default;
};

class VexoFileInfoImpl final : public VexoFileInfo, public ProcessHeapObject {
public:
    VexoFileInfoImpl(VexoFileSystem* Owner, ProcessHeapString FileName);

    VexoFileSystem* GetFileSystem() override;
    ULONG GetFileName(PWSTR Buffer) override;
    PCWSTR GetFileNamePointer() override;
    void SetFileName(PCWSTR FileName) override;
    PVOID GetUserContext() override;
    void SetUserContext(PVOID Context) override;
    BOOL GetDeletePending() override;

    // The file's handles in the order they were opened; the file owns them.
    void LinkHandle(std::unique_ptr<VexoHandleInfoImpl> Handle);
    void DestroyHandle(VexoHandleInfoImpl* Handle);
    const ProcessHeapVector<std::unique_ptr<VexoHandleInfoImpl>>& Handles() const { return m_Handles; }

    // Opens the events were told of; 0 while a rename has closed them all.
    ULONG OpenCount = 0;
    BOOL DeletePending = FALSE;

private:
    VexoFileSystem* m_Owner;
    ProcessHeapString m_FileName;
    PVOID m_UserContext = nullptr;
    ProcessHeapVector<std::unique_ptr<VexoHandleInfoImpl>> m_Handles;
};

class VexoEnumerationInfo {
public:
    virtual void SetUserContext(PVOID Context) = 0;
    virtual PVOID GetUserContext() = 0;
    virtual ~VexoEnumerationInfo() = default;
};

// The four listings share one shape: a user context.
template <typename Interface>
class VexoEnumerationInfoImpl : public Interface, public ProcessHeapObject {
public:
    void SetUserContext(PVOID Context) override { m_UserContext = Context; }
    PVOID GetUserContext() override { return m_UserContext; }

private:
    PVOID m_UserContext = nullptr;
};

class VexoDirectoryEnumerationInfo : public VexoEnumerationInfo {};
class VexoNamedStreamsEnumerationInfo : public VexoEnumerationInfo {};
class VexoHardLinksEnumerationInfo : public VexoEnumerationInfo {};
class VexoDiskQuotasEnumerationInfo : public VexoEnumerationInfo {};

typedef VexoEnumerationInfoImpl<VexoDirectoryEnumerationInfo> VexoDirectoryEnumerationInfoImpl;
typedef VexoEnumerationInfoImpl<VexoHardLinksEnumerationInfo> VexoHardLinksEnumerationInfoImpl;
typedef VexoEnumerationInfoImpl<VexoDiskQuotasEnumerationInfo> VexoDiskQuotasEnumerationInfoImpl;

#define VEXO_STREAM_NAME_BUFFER_SIZE 0x10000  // bytes

class VexoNamedStreamsEnumerationInfoImpl final
    : public VexoEnumerationInfoImpl<VexoNamedStreamsEnumerationInfo> {
public:
    // The buffer the event writes stream names into, allocated on first use.
    PWSTR NameBuffer();

private:
    ProcessHeapVector<WCHAR> m_NameBuffer;
};

#define VEXO_SHORT_NAME_LENGTH 12  // characters

// One entry of a directory listing as the event reports it.
typedef struct _VEXO_DIRECTORY_ENTRY {
    ULONGLONG CreationTime;
    ULONGLONG LastAccessTime;
    ULONGLONG LastWriteTime;
    ULONGLONG ChangeTime;
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    LONGLONG FileId;
    ULONG FileAttributes;
} VEXO_DIRECTORY_ENTRY, *PVEXO_DIRECTORY_ENTRY;

// Per-handle state of the listings started on a handle.
struct HandleContext {
    explicit HandleContext(ULONG MaxFileNameLength);

    VexoDiskQuotasEnumerationInfoImpl* QuotasEnumeration();  // created on first use

    VexoDirectoryEnumerationInfoImpl DirectoryEnumeration;
    VexoNamedStreamsEnumerationInfoImpl NamedStreamsEnumeration;
    std::unique_ptr<VexoDiskQuotasEnumerationInfoImpl> DiskQuotasEnumeration;
    ULONG MaxFileNameLength;  // characters
    BOOL DirectoryListingStarted = FALSE;
    BOOL NamedStreamsListingStarted = FALSE;
    BOOL QuotaListingStarted = FALSE;
    BOOL InScan = FALSE;  // the directory scan has found an entry

    // The last entry the event gave; kept when the caller's buffer had no room for its name.
    BOOL EntryCached = FALSE;
    ProcessHeapString EntryMask;
    ULONG EntryFlags = 0;
    ULONG EntryIndex = 0;
    ProcessHeapVector<WCHAR> EntryName;  // MaxFileNameLength characters
    ULONG EntryNameLength = 0;     // characters
    WCHAR EntryShortName[VEXO_SHORT_NAME_LENGTH] = {};
    ULONG EntryShortNameLength = 0;  // characters
    VEXO_DIRECTORY_ENTRY Entry = {};
};

class VexoHandleInfo {
public:
    virtual void SetUserContext(PVOID Context) = 0;
    virtual PVOID GetUserContext() = 0;
    // The create disposition of the open that made the handle (2 for a created file).
    virtual ULONG GetOpenKind() = 0;
    // The image name of the opener's process; the length is in bytes and becomes what the
    // name needs with its NUL. FALSE with the last error.
    virtual BOOL GetProcessName(PWSTR Buffer, PDWORD Length) = 0;
    // The opener's ids as the open request carried them; 0 when unknown.
    virtual ULONG GetProcessId() = 0;
    virtual ULONG GetThreadId() = 0;
    // A token of the opener's thread, which the caller closes; INVALID_HANDLE_VALUE on failure.
    virtual HANDLE GetThreadToken() = 0;
    virtual ~VexoHandleInfo() = default;
};

class VexoHandleInfoImpl final : public VexoHandleInfo, public ProcessHeapObject {
public:
    // HandleSlot is the function layer's slot of the handle, inside its handle record.
    VexoHandleInfoImpl(VexoFileSystem* Owner, VexoHandleInfo** HandleSlot, ULONG FileAttributes,
                       ULONG DesiredAccess, ULONG ShareMode, ULONG OpenKind);

    void SetUserContext(PVOID Context) override;
    PVOID GetUserContext() override;
    ULONG GetOpenKind() override;
    BOOL GetProcessName(PWSTR Buffer, PDWORD Length) override;
    ULONG GetProcessId() override;
    ULONG GetThreadId() override;
    HANDLE GetThreadToken() override;

    HandleContext Context;
    // The open as the handle was made, repeated when a rename reopens it.
    ULONG FileAttributes;
    ULONG DesiredAccess;
    ULONG ShareMode;
    // The name the handle was opened by, kept through renames of it: one of the file's hard
    // links, not always the file's own name.
    ProcessHeapString LinkName;
    BOOL Closed = FALSE;  // while a rename has closed the handle
    BOOL CleanedUp = FALSE;

private:
    VexoHandleInfo** m_HandleSlot;
    PVOID m_UserContext = nullptr;
    ULONG m_OpenKind;
};
