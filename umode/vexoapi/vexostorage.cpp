// VexoFileSystem's storage: binding to the driver, creating and deleting the storage, its
// mounting points, and the storage-gone notification that the bus client's thread delivers.
// The owner's create and delete and the notification meet under m_StorageLock; the bus
// client's notification calls are made outside it, since the notification runs under the
// client's own lock and then takes this one.
#include <atomic>
#include <cstring>

#include "vexoapi.h"
#include "vexofs.h"
#include "vexoclassp.h"

namespace {

std::atomic<bool> ApiInitialized = false;

constexpr ULONG MountPointNoWait = 0x20000000;
constexpr ULONG MountPointNameStart = 510;  // bytes

const GUID NoGuid = {};

}  // namespace

void VexoFileSystem::Initialize(LPCSTR ProductName) {
    if (!VexoApiInitialize(ProductName)) VexoThrowLastError();
    ApiInitialized = true;
}

void VexoFileSystem::CreateStorage() {
    if (!ApiInitialized) throw EVEXOError(VexoTextInitialization, ERROR_NOT_READY);
    StorageId id = 0;
    {
        VexoStorageLockGuard guard(m_StorageLock);
        StorageMustBeInactive();
        const GUID* guid = memcmp(&m_StorageGuid, &NoGuid, sizeof(GUID)) ? &m_StorageGuid : NULL;
        if (!VexoApiCreateStorage(m_StorageType, m_StorageFlags, m_SectorSize, guid, &id)) VexoThrowLastError();
        m_StorageId = (LONG)id;
        m_StorageGoneEvent = StorLibGetStorageEvent(id);
    }
    // Their results are not acted on: the storage exists either way.
    RegisterNotification(id);
    StorLibSetStorageOwner(id, 1);
}

BOOL VexoFileSystem::ForgetGoneStorage() {
    if (m_StorageId == -1) return FALSE;
    if (!m_StorageGoneEvent || WaitForSingleObject(m_StorageGoneEvent, 0) != WAIT_OBJECT_0) return FALSE;
    ForgetStorage();
    return TRUE;
}

void VexoFileSystem::ForgetStorage() {
    if (m_StorageGoneEvent) CloseHandle(m_StorageGoneEvent);
    m_StorageGoneEvent = NULL;
    m_StorageId = -1;
}

void VexoFileSystem::CallOnStorageEjected() {
    if (!m_OnStorageEjected) return;
    try {
        m_OnStorageEjected(this);
    } catch (const EVEXOError&) {
        // Nobody is there to hear a handler's failure.
    }
}

// Runs under the bus client's lock. The ejection event runs under the object's lock too, so an
// owner that takes that lock afterwards finds the notification done with the object.
VOID VexoFileSystem::StorageGoneCallback(ULONG Id, PVOID Context) {
    VexoFileSystem* fileSystem = static_cast<VexoFileSystem*>(Context);
    VexoStorageLockGuard guard(fileSystem->m_StorageLock);
    fileSystem->m_NotificationPending = FALSE;
    fileSystem->ForgetGoneStorage();
    fileSystem->CallOnStorageEjected();
}

void VexoFileSystem::RegisterNotification(StorageId Id) {
    {
        VexoStorageLockGuard guard(m_StorageLock);
        m_NotificationPending = TRUE;
    }
    if (StorLibRegisterStorageNotification(Id, StorageGoneCallback, this)) return;
    VexoStorageLockGuard guard(m_StorageLock);
    m_NotificationPending = FALSE;
}

// After this no notification of the storage runs, nor is one running.
void VexoFileSystem::UnregisterNotification(StorageId Id) {
    StorLibUnregisterStorageNotification(Id);
    VexoStorageLockGuard guard(m_StorageLock);
    m_NotificationPending = FALSE;
}

void VexoFileSystem::EndNotification() {
    BOOL pending = FALSE;
    LONG id = -1;
    {
        VexoStorageLockGuard guard(m_StorageLock);
        pending = m_NotificationPending;
        id = m_StorageId;
    }
    if (pending && id != -1) UnregisterNotification((StorageId)id);
    VexoStorageLockGuard guard(m_StorageLock);
}

// Every mounting point goes, from the last to the first, without waiting for the broadcasts.
void VexoFileSystem::RemoveAllMountPoints(StorageId Id) {
    ULONG count = 0;
    if (!VexoApiGetMountPointCount(Id, &count)) return;
    for (ULONG index = count; index-- > 0;) {
        PWSTR name = NULL;
        ULONG flags = 0;
        LUID logonId = {};
        try {
            GetMountPoint(index, &name, &flags, &logonId);
        } catch (const EVEXOError&) {
            continue;  // gone meanwhile
        }
        VexoApiRemoveMountPoint(Id, flags | MountPointNoWait, &logonId, name);
        HeapFree(GetProcessHeap(), 0, name);
    }
}

void VexoFileSystem::DeleteStorage(BOOL Force) {
    StorageId id = 0;
    BOOL gone = FALSE;
    {
        VexoStorageLockGuard guard(m_StorageLock);
        if (m_StorageId == -1) return;
        id = (StorageId)m_StorageId;
        gone = ForgetGoneStorage();
        ULONG count = 0;
        if (!gone && !VexoApiGetMountPointCount(id, &count) && !Force) VexoThrowLastError();
        // Refused before the notification goes, so a refused delete keeps it.
        if (count > 0 && !Force) throw EVEXOError(ERROR_ACCESS_DENIED);
    }
    UnregisterNotification(id);
    if (gone) return;
    try {
        VexoStorageLockGuard guard(m_StorageLock);
        // The notification may have forgotten the storage meanwhile.
        if (m_StorageId != (LONG)id) return;
        RemoveAllMountPoints(id);
        if (IsMediaMounted()) UnmountMedia(Force);
        if (!VexoApiDeleteStorage(id)) VexoThrowLastError();
        ForgetStorage();
    } catch (const EVEXOError& Error) {
        {
            // Removed underneath between the requests: it is gone, as asked. Its gone event
            // may not have fired yet when the bus no longer knows it.
            VexoStorageLockGuard guard(m_StorageLock);
            if (ForgetGoneStorage()) return;
            if (Error.ErrorCode() == ERROR_FILE_NOT_FOUND) {
                ForgetStorage();
                return;
            }
        }
        // The storage is still the object's: so is its notification.
        RegisterNotification(id);
        throw;
    }
}

BOOL VexoFileSystem::AddMountPoint(PCWSTR Name, ULONG Flags, PLUID LogonId) {
    StorageMustBeActive();
    if (!VexoApiAddMountPoint((StorageId)m_StorageId, Flags, LogonId, Name)) VexoThrowLastError();
    return TRUE;
}

BOOL VexoFileSystem::RemoveMountPoint(PCWSTR Name, ULONG Flags, PLUID LogonId) {
    StorageMustBeActive();
    if (!VexoApiRemoveMountPoint((StorageId)m_StorageId, Flags, LogonId, Name)) VexoThrowLastError();
    return TRUE;
}

ULONG VexoFileSystem::GetMountPointCount() {
    ULONG count = 0;
    if (!VexoApiGetMountPointCount((StorageId)m_StorageId, &count)) VexoThrowLastError();
    return count;
}

void VexoFileSystem::GetMountPoint(ULONG Index, PWSTR* Name, PULONG Flags, PLUID LogonId) {
    ULONG length = MountPointNameStart;
    for (;;) {
        PWSTR buffer = (PWSTR)HeapAlloc(GetProcessHeap(), 0, length);
        if (!buffer) VexoThrowError(ERROR_NOT_ENOUGH_MEMORY);
        ULONG room = length;
        if (VexoApiGetMountPoint((StorageId)m_StorageId, Index, Flags, LogonId, buffer, &room)) {
            *Name = buffer;
            return;
        }
        DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, buffer);
        if (error != ERROR_MORE_DATA || room <= length) VexoThrowError(error);
        length = room;
    }
}

BOOL VexoFileSystem::IsMediaMounted() {
    if (m_StorageId == -1) return FALSE;
    ULONG mounted = 0;
    if (!VexoApiIsMediaMounted((StorageId)m_StorageId, &mounted)) return FALSE;
    return (BOOL)mounted;
}
