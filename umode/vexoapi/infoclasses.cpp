// The file, handle and enumeration objects of the event handlers.
#include "infoclasses.h"

#include "mountctx.h"

#include <algorithm>

// Backs the file and handle objects given to event handlers. A file object owns its handle
// objects, and each handle's Context holds the state of its listings. The opener's ids are not
// stored here: each call reads them from the handle record around m_HandleSlot, so the answers
// depend on that record.
VexoFileInfoImpl::VexoFileInfoImpl(VexoFileSystem* Owner, ProcessHeapString FileName)
    : m_Owner(Owner), m_FileName(std::move(FileName)) {}

VexoFileSystem* VexoFileInfoImpl::GetFileSystem() { return m_Owner; }

// The buffer's size is not passed, so it must hold the name and its NUL: a name of 5 characters
// copies 6 and returns 5. A null Buffer only asks for the length.
ULONG VexoFileInfoImpl::GetFileName(PWSTR Buffer) {
    if (Buffer) std::char_traits<WCHAR>::copy(Buffer, m_FileName.c_str(), m_FileName.size() + 1);
    return (ULONG)m_FileName.size();
}

PCWSTR VexoFileInfoImpl::GetFileNamePointer() { return m_FileName.c_str(); }

void VexoFileInfoImpl::SetFileName(PCWSTR FileName) { m_FileName = FileName; }

PVOID VexoFileInfoImpl::GetUserContext() { return m_UserContext; }

void VexoFileInfoImpl::SetUserContext(PVOID Context) { m_UserContext = Context; }

BOOL VexoFileInfoImpl::GetDeletePending() { return DeletePending; }

void VexoFileInfoImpl::LinkHandle(std::unique_ptr<VexoHandleInfoImpl> Handle) { m_Handles.push_back(std::move(Handle)); }

// Erasing the owning pointer deletes the object, so Handle dangles afterwards; a handle that is
// not linked here changes nothing.
void VexoFileInfoImpl::DestroyHandle(VexoHandleInfoImpl* Handle) {
    std::erase_if(m_Handles, [Handle](const std::unique_ptr<VexoHandleInfoImpl>& Linked) { return Linked.get() == Handle; });
}

PWSTR VexoNamedStreamsEnumerationInfoImpl::NameBuffer() {
    // 0x10000 bytes make 32768 characters; later calls return the same buffer, with whatever was
    // last written in it.
    if (m_NameBuffer.empty()) m_NameBuffer.resize(VEXO_STREAM_NAME_BUFFER_SIZE / sizeof(WCHAR));
    return m_NameBuffer.data();
}

HandleContext::HandleContext(ULONG MaxFileNameLength)
    : MaxFileNameLength(MaxFileNameLength), EntryName(MaxFileNameLength) {}

VexoDiskQuotasEnumerationInfoImpl* HandleContext::QuotasEnumeration() {
    if (!DiskQuotasEnumeration) DiskQuotasEnumeration = std::make_unique<VexoDiskQuotasEnumerationInfoImpl>();
    return DiskQuotasEnumeration.get();
}

// Owner is needed only to size the entry name buffer in Context and is not kept.
VexoHandleInfoImpl::VexoHandleInfoImpl(VexoFileSystem* Owner, VexoHandleInfo** HandleSlot, ULONG FileAttributes,
                                       ULONG DesiredAccess, ULONG ShareMode, ULONG OpenKind)
    : Context(Owner->GetMaxFileNameLength()),
      FileAttributes(FileAttributes),
      DesiredAccess(DesiredAccess),
      ShareMode(ShareMode),
      m_HandleSlot(HandleSlot),
      m_OpenKind(OpenKind) {}

void VexoHandleInfoImpl::SetUserContext(PVOID UserContext) { m_UserContext = UserContext; }

PVOID VexoHandleInfoImpl::GetUserContext() { return m_UserContext; }

ULONG VexoHandleInfoImpl::GetOpenKind() { return m_OpenKind; }

BOOL VexoHandleInfoImpl::GetProcessName(PWSTR Buffer, PDWORD Length) {
    return WorkerQueryProcessName(GetProcessId(), Buffer, Length);
}

ULONG VexoHandleInfoImpl::GetProcessId() {
    PHANDLE_RECORD record = HandleRecordOfSlot(m_HandleSlot);
    // Without a slot or a live record the id is 0, which GetProcessName and GetThreadToken pass on
    // as it is.
    return record ? record->ProcessId : 0;
}

ULONG VexoHandleInfoImpl::GetThreadId() {
    PHANDLE_RECORD record = HandleRecordOfSlot(m_HandleSlot);
    return record ? record->ThreadId : 0;
}

HANDLE VexoHandleInfoImpl::GetThreadToken() { return WorkerQueryThreadToken(GetThreadId()); }
