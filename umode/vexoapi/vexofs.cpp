// VexoFileSystem: defaults, guards, the required events and the setters.
#include "vexofs.h"

#include "mountctx.h"

// Keeps the state a storage is run from: its identity, its mount options and the event handlers,
// together with the guards that decide when these may change. A new object has no storage (id -1)
// and no handler, so the owner or a derived class fills in events and options first, then creates
// the storage and mounts its media. From creation until the storage is gone, the setters here
// throw, because m_StorageId is what both guards test. While requests are served, m_CurrentContext
// links a running handler to its mount, and the originator queries start from it.
VexoFileSystem::VexoFileSystem()
    : m_StorageGuid(),
      m_StorageId(-1),
      m_StorageType(0),
      m_StorageFlags(0x10),  // removable
      m_RecordOption2(FALSE),
      m_MinWorkerCount(0),
      m_MaxWorkerCount(0),
      m_CurrentContext(nullptr),
      m_CallEventsForEveryHandle(FALSE),
      m_RecordOption1(FALSE),
      m_MaxFileNameLength(260),
      m_MaxFilePathLength(0x7FFF),
      m_SectorSize(512),
      m_MountSectorSize(0),
      m_ReadChunkSize(0xFFFFFFFF),
      m_WriteChunkSize(0xFFFFFFFF),
      m_StorageGoneEvent(nullptr),
      m_RecordOption10(FALSE),
      m_RecordOption4(FALSE),
      m_RecordOption8(FALSE),
      m_RecordOption80(FALSE),
      m_RecordOption100(FALSE),
      m_MountFlagOption(TRUE),
      m_CacheEnabled(TRUE),
      m_CacheInUserBuffers(0),
      m_UserCacheSize(0),
      m_MetadataCache(TRUE),
      m_NameCache(FALSE),
      m_RecordOption20(TRUE),
      m_RecordOption40(FALSE),
      m_QuotaSupport(FALSE),
      m_MaxFileSize(0),
      m_FileSystemName(),
      m_FileSystemNameLength(0),
      m_OnMount(nullptr),
      m_OnUnmount(nullptr),
      m_OnGetVolumeSize(nullptr),
      m_OnGetVolumeLabel(nullptr),
      m_OnSetVolumeLabel(nullptr),
      m_OnGetVolumeId(nullptr),
      m_OnCreateFile(nullptr),
      m_OnOpenFile(nullptr),
      m_OnCleanupFile(nullptr),
      m_OnCloseFile(nullptr),
      m_OnGetFileInfo(nullptr),
      m_OnEnumerateDirectory(nullptr),
      m_OnCloseDirectoryEnumeration(nullptr),
      m_OnSetAllocationSize(nullptr),
      m_OnSetEndOfFile(nullptr),
      m_OnSetFileAttributes(nullptr),
      m_OnCanFileBeDeleted(nullptr),
      m_OnDeleteFile(nullptr),
      m_OnRenameOrMoveFile(nullptr),
      m_OnReadFile(nullptr),
      m_OnWriteFile(nullptr),
      m_OnIsDirectoryEmpty(nullptr),
      m_OnEnumerateNamedStreams(nullptr),
      m_OnCloseNamedStreamsEnumeration(nullptr),
      m_OnSetFileSecurity(nullptr),
      m_OnGetFileSecurity(nullptr),
      m_OnGetFileNameByFileId(nullptr),
      m_OnFlushFile(nullptr),
      m_OnStorageEjected(nullptr),
      m_OnSetValidDataLength(nullptr),
      m_OnEnumerateHardLinks(nullptr),
      m_OnCloseHardLinksEnumeration(nullptr),
      m_OnCreateHardLink(nullptr),
      m_OnFsctl(nullptr),
      m_OnQueryQuotas(nullptr),
      m_OnSetQuotas(nullptr),
      m_OnQueryDefaultQuotaInfo(nullptr),
      m_OnSetDefaultQuotaInfo(nullptr),
      m_OnCloseQuotasEnumeration(nullptr) {
    // A BOOL member left out of the initializer list has no defined value, so without this an
    // object destroyed before it ever had a storage would carry an arbitrary pending state.
    m_NotificationPending = FALSE;
}

VexoFileSystem::~VexoFileSystem() {
    // Destructors are noexcept by default, so an EVEXOError leaving this one would end the process
    // through std::terminate.
    try {
        // Forced, because without force a storage that still has mounting points would be kept.
        DeleteStorage(TRUE);
    } catch (const EVEXOError&) {
        // A destructor reports nothing; the storage goes with the process.
    }
    // Stands outside the try so that it also runs after a failed delete: the members, the lock
    // among them, are destroyed once this body ends, and a callback must have left the object by
    // then. It is called without m_StorageLock, since waiting with it held for a callback that
    // wants the same lock could deadlock.
    EndNotification();
}

// Only -1 means no storage; an id of 0 counts as active. Whether media is mounted plays no part,
// so a storage created but not yet mounted already blocks the setters.
BOOL VexoFileSystem::IsStorageActive() const { return m_StorageId != -1; }

// The exception carries only the fixed text, so its ErrorCode() is -1 and callers cannot tell the
// case by a Windows error.
void VexoFileSystem::StorageMustBeActive() const {
    if (!IsStorageActive()) throw EVEXOError(VexoTextStorageNotActive);
}

void VexoFileSystem::StorageMustBeInactive() const {
    if (IsStorageActive()) throw EVEXOError(VexoTextStorageActive);
}

// Stops at the first row that fails. On a new object the named-streams row passes, because without
// OnEnumerateNamedStreams its close event is not needed, and OnCloseDirectoryEnumeration is the
// one reported. Events missing from the table, such as OnMount or OnFlushFile, are optional here.
void VexoFileSystem::RequiredEventsMustBeSet() const {
    struct RequiredEvent {
        PCWSTR Name;
        // TRUE also for an event that is not needed, not just for one that has a handler.
        bool Set;
    };
    // In the order the missing one is reported. The function layer refuses a mount without
    // OnIsDirectoryEmpty with a bare ERROR_INVALID_PARAMETER, so it is named here as well.
    const RequiredEvent required[] = {
        {u"OnCloseNamedStreamsEnumeration", !m_OnEnumerateNamedStreams || m_OnCloseNamedStreamsEnumeration},
        {u"OnCloseDirectoryEnumeration", m_OnCloseDirectoryEnumeration != nullptr},
        {u"OnWriteFile", m_OnWriteFile != nullptr},
        {u"OnReadFile", m_OnReadFile != nullptr},
        {u"OnRenameOrMoveFile", m_OnRenameOrMoveFile != nullptr},
        {u"OnDeleteFile", m_OnDeleteFile != nullptr},
        {u"OnCanFileBeDeleted", m_OnCanFileBeDeleted != nullptr},
        {u"OnSetFileAttributes", m_OnSetFileAttributes != nullptr},
        {u"OnSetEndOfFile", m_OnSetEndOfFile != nullptr},
        {u"OnSetAllocationSize", m_OnSetAllocationSize != nullptr},
        {u"OnEnumerateDirectory", m_OnEnumerateDirectory != nullptr},
        {u"OnGetFileInfo", m_OnGetFileInfo != nullptr},
        {u"OnCloseFile", m_OnCloseFile != nullptr},
        {u"OnOpenFile", m_OnOpenFile != nullptr},
        {u"OnCreateFile", m_OnCreateFile != nullptr},
        {u"OnGetVolumeId", m_OnGetVolumeId != nullptr},
        {u"OnSetVolumeLabel", m_OnSetVolumeLabel != nullptr},
        {u"OnGetVolumeLabel", m_OnGetVolumeLabel != nullptr},
        {u"OnGetVolumeSize", m_OnGetVolumeSize != nullptr},
        {u"OnIsDirectoryEmpty", m_OnIsDirectoryEmpty != nullptr},
    };
    for (const RequiredEvent& event : required) {
        if (!event.Set) throw EVEXOError::MissingEvent(event.Name);
    }
}

// The guard in StoreWhileInactive runs before the assignment, so a refused call leaves the old
// handler in place. A null handler is accepted and clears the event; for a required one that shows
// up only in RequiredEventsMustBeSet.
void VexoFileSystem::SetOnMount(PVEXO_ON_MOUNT Handler) { StoreWhileInactive(m_OnMount, Handler); }
void VexoFileSystem::SetOnUnmount(PVEXO_ON_UNMOUNT Handler) { StoreWhileInactive(m_OnUnmount, Handler); }
void VexoFileSystem::SetOnGetVolumeSize(PVEXO_ON_GET_VOLUME_SIZE Handler) {
    StoreWhileInactive(m_OnGetVolumeSize, Handler);
}
void VexoFileSystem::SetOnGetVolumeLabel(PVEXO_ON_GET_VOLUME_LABEL Handler) {
    StoreWhileInactive(m_OnGetVolumeLabel, Handler);
}
void VexoFileSystem::SetOnSetVolumeLabel(PVEXO_ON_SET_VOLUME_LABEL Handler) {
    StoreWhileInactive(m_OnSetVolumeLabel, Handler);
}
void VexoFileSystem::SetOnGetVolumeId(PVEXO_ON_GET_VOLUME_ID Handler) { StoreWhileInactive(m_OnGetVolumeId, Handler); }
void VexoFileSystem::SetOnCreateFile(PVEXO_ON_CREATE_FILE Handler) { StoreWhileInactive(m_OnCreateFile, Handler); }
// Create and open handlers have the same type, so one function can serve both, and the compiler
// does not notice if the two are swapped.
void VexoFileSystem::SetOnOpenFile(PVEXO_ON_OPEN_FILE Handler) { StoreWhileInactive(m_OnOpenFile, Handler); }
void VexoFileSystem::SetOnCloseFile(PVEXO_ON_CLOSE_FILE Handler) { StoreWhileInactive(m_OnCloseFile, Handler); }
void VexoFileSystem::SetOnGetFileInfo(PVEXO_ON_GET_FILE_INFO Handler) { StoreWhileInactive(m_OnGetFileInfo, Handler); }
void VexoFileSystem::SetOnEnumerateDirectory(PVEXO_ON_ENUMERATE_DIRECTORY Handler) {
    StoreWhileInactive(m_OnEnumerateDirectory, Handler);
}
void VexoFileSystem::SetOnCloseDirectoryEnumeration(PVEXO_ON_CLOSE_DIRECTORY_ENUMERATION Handler) {
    StoreWhileInactive(m_OnCloseDirectoryEnumeration, Handler);
}
void VexoFileSystem::SetOnSetAllocationSize(PVEXO_ON_SET_ALLOCATION_SIZE Handler) {
    StoreWhileInactive(m_OnSetAllocationSize, Handler);
}
void VexoFileSystem::SetOnSetEndOfFile(PVEXO_ON_SET_END_OF_FILE Handler) {
    StoreWhileInactive(m_OnSetEndOfFile, Handler);
}
void VexoFileSystem::SetOnSetFileAttributes(PVEXO_ON_SET_FILE_ATTRIBUTES Handler) {
    StoreWhileInactive(m_OnSetFileAttributes, Handler);
}
void VexoFileSystem::SetOnCanFileBeDeleted(PVEXO_ON_CAN_FILE_BE_DELETED Handler) {
    StoreWhileInactive(m_OnCanFileBeDeleted, Handler);
}
void VexoFileSystem::SetOnDeleteFile(PVEXO_ON_DELETE_FILE Handler) { StoreWhileInactive(m_OnDeleteFile, Handler); }
void VexoFileSystem::SetOnRenameOrMoveFile(PVEXO_ON_RENAME_OR_MOVE_FILE Handler) {
    StoreWhileInactive(m_OnRenameOrMoveFile, Handler);
}
void VexoFileSystem::SetOnReadFile(PVEXO_ON_READ_FILE Handler) { StoreWhileInactive(m_OnReadFile, Handler); }
void VexoFileSystem::SetOnWriteFile(PVEXO_ON_WRITE_FILE Handler) { StoreWhileInactive(m_OnWriteFile, Handler); }
void VexoFileSystem::SetOnIsDirectoryEmpty(PVEXO_ON_IS_DIRECTORY_EMPTY Handler) {
    StoreWhileInactive(m_OnIsDirectoryEmpty, Handler);
}

// StoreWhileInactive deduces one type from both the field and the value, so a setter's parameter
// must have exactly its field's type or the call does not compile.
void VexoFileSystem::SetCallEventsForEveryHandle(BOOL Value) { StoreWhileInactive(m_CallEventsForEveryHandle, Value); }
void VexoFileSystem::SetMountFlagOption(BOOL Value) { StoreWhileInactive(m_MountFlagOption, Value); }
void VexoFileSystem::SetMaxWorkerThreadCount(ULONG Count) { StoreWhileInactive(m_MaxWorkerCount, Count); }

// Meant to be called from inside a handler; before any request has been recorded, the context
// loaded is still the constructor's null.
DWORD VexoFileSystem::GetOriginatorProcessId() {
    // Relaxed order is enough, as the worker running the handler recorded the context earlier on
    // its own thread.
    PMOUNT_CONTEXT mount = MountContextOfPublicContext((PVOID*)m_CurrentContext.load(std::memory_order_relaxed));
    DWORD processId = 0;
    // The error is read before another call can replace it. Unlike VexoThrowLastError, a last
    // error of 0 becomes code -1 with the text "Unknown error", not ERROR_INTERNAL_ERROR.
    if (!OriginatorProcessIdIoctl(mount, &processId)) throw EVEXOError(GetLastError());
    return processId;
}

// Length counts bytes, not characters: a buffer of 260 characters is passed as 520, and a name of
// 11 characters needs 24 with its NUL.
void VexoFileSystem::GetOriginatorProcessName(PWSTR Buffer, PDWORD Length) {
    PMOUNT_CONTEXT mount = MountContextOfPublicContext((PVOID*)m_CurrentContext.load(std::memory_order_relaxed));
    if (!OriginatorProcessNameIoctl(mount, Buffer, Length)) throw EVEXOError(GetLastError());
}
