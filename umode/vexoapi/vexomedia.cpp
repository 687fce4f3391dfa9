// VexoFileSystem's media: the callback record a mount starts from, the mount with the options
// sent to the new volume, the unmount, and the options that act at once on mounted media.
#include "vexoapi.h"
#include "vexofs.h"
#include "vexoclassp.h"

namespace {

constexpr ULONG OptionQuotas = 0x200;
constexpr ULONG OptionNoMountFlag = 0x800;

// A slot of the template only where the object has the event behind it.
template <typename Slot, typename Event>
void KeepIfSet(Slot& Word, Event Handler) {
    if (!Handler) Word = nullptr;
}

}  // namespace

VexoCallbackRecord VexoFileSystem::MountRecord() {
    VexoCallbackRecord record = VexoCallbackTemplate;
    record.OpenVolume = nullptr;
    record.CleanupVolume = nullptr;
    record.CloseVolume = nullptr;
    KeepIfSet(record.IsDirectoryEmpty, m_OnIsDirectoryEmpty);
    KeepIfSet(record.EnumerateNamedStreams, m_OnEnumerateNamedStreams);
    KeepIfSet(record.SetFileSecurity, m_OnSetFileSecurity);
    KeepIfSet(record.GetFileSecurity, m_OnGetFileSecurity);
    KeepIfSet(record.GetFileNameByFileId, m_OnGetFileNameByFileId);
    KeepIfSet(record.FlushFile, m_OnFlushFile);
    KeepIfSet(record.SetValidDataLength, m_OnSetValidDataLength);
    KeepIfSet(record.EnumerateHardLinks, m_OnEnumerateHardLinks);
    KeepIfSet(record.CreateHardLink, m_OnCreateHardLink);
    KeepIfSet(record.Fsctl, m_OnFsctl);
    KeepIfSet(record.QueryQuotas, m_OnQueryQuotas);
    KeepIfSet(record.SetQuotas, m_OnSetQuotas);
    m_QuotaSupport = m_OnQueryQuotas && m_OnSetQuotas && m_OnQueryDefaultQuotaInfo && m_OnSetDefaultQuotaInfo;
    const struct {
        BOOL Set;
        ULONG Bit;
    } options[] = {
        {m_RecordOption1, 0x1},   {m_RecordOption2, 0x2},   {m_RecordOption4, 0x4},
        {m_RecordOption8, 0x8},   {m_RecordOption10, 0x10}, {m_RecordOption20, 0x20},
        {m_RecordOption40, 0x40}, {m_RecordOption80, 0x80}, {m_RecordOption100, 0x100},
        {m_QuotaSupport, OptionQuotas}, {!m_MountFlagOption, OptionNoMountFlag},
    };
    record.Options = 0;
    for (const auto& option : options) {
        if (option.Set) record.Options |= option.Bit;
    }
    record.ReadChunkSize = m_ReadChunkSize;
    record.WriteChunkSize = m_WriteChunkSize;
    record.MountSectorSize = m_MountSectorSize;
    return record;
}

void VexoFileSystem::SendVolumeOption(ULONG Code, PVOID Input, ULONG Length) {
    DWORD returned = 0;
    if (!VexoApiVolumeFsctl((StorageId)m_StorageId, Code, Input, Length, NULL, 0, &returned)) VexoThrowLastError();
}

// What the object asks of every new volume: its cache, its caches of records and names, and
// its largest file.
void VexoFileSystem::ApplyMountOptions() {
    if (m_CacheEnabled) {
        ULONG mode = m_CacheInUserBuffers ? VEXO_CACHE_USER_BUFFERS : VEXO_CACHE_KERNEL;
        if (!VexoApiSetCacheMode((StorageId)m_StorageId, mode, m_UserCacheSize)) VexoThrowLastError();
    }
    ULONG noMetadataCache = !m_MetadataCache;
    SendVolumeOption(FSCTL_VEXO_DISABLE_METADATA_CACHE, &noMetadataCache, sizeof(noMetadataCache));
    ULONG noNameCache = !m_NameCache;
    SendVolumeOption(FSCTL_VEXO_DISABLE_NAME_CACHE, &noNameCache, sizeof(noNameCache));
    if (m_MaxFileSize != 0) SendVolumeOption(FSCTL_VEXO_SET_MAX_FILE_SIZE, &m_MaxFileSize, sizeof(m_MaxFileSize));
}

// The old storage's gone event fired during the mount: the driver's retry made the storage
// anew (the object takes the id it handed out then), or the storage was removed underneath.
void VexoFileSystem::FollowStorage(StorageId Id) {
    BOOL ejected = FALSE;
    {
        VexoStorageLockGuard guard(m_StorageLock);
        if (ForgetGoneStorage()) {
            HANDLE event = StorLibGetStorageEvent(Id);
            if (event) {
                m_StorageId = (LONG)Id;
                m_StorageGoneEvent = event;
                StorLibSetStorageOwner(Id, 1);
            } else {
                ejected = TRUE;
            }
        }
        if (m_StorageId != -1) Id = (StorageId)m_StorageId;
    }
    if (!ejected) {
        RegisterNotification(Id);
        return;
    }
    VexoStorageLockGuard guard(m_StorageLock);
    CallOnStorageEjected();
}

LONG VexoFileSystem::MountMedia(ULONG RequestTimeout) {
    RequiredEventsMustBeSet();
    StorageMustBeActive();
    VexoCallbackRecord record = MountRecord();
    StorageId id = (StorageId)m_StorageId;
    // A retry deletes the storage: its notification must not make the object forget the new one.
    UnregisterNotification(id);
    BOOL mounted = VexoApiMountMedia(&id, &record, TRUE, m_MinWorkerCount, m_MaxWorkerCount, RequestTimeout,
                                     m_MaxFileNameLength, m_MaxFilePathLength, m_FileSystemNameLength,
                                     m_FileSystemName, this);
    DWORD error = GetLastError();
    FollowStorage(id);
    if (!mounted) VexoThrowError(error);
    ApplyMountOptions();
    return 0;
}

BOOL VexoFileSystem::UnmountMedia(BOOL Force) {
    VexoStorageLockGuard guard(m_StorageLock);
    StorageMustBeActive();
    if (!VexoApiUnmountMedia((StorageId)m_StorageId, Force)) VexoThrowLastError();
    return TRUE;
}

void VexoFileSystem::SetCacheEnabled(BOOL Value) {
    if (IsMediaMounted()) {
        ULONG mode = VEXO_CACHE_OFF;
        if (Value) {
            if (m_CacheInUserBuffers > 1) throw EVEXOError(ERROR_INVALID_PARAMETER);
            mode = m_CacheInUserBuffers ? VEXO_CACHE_USER_BUFFERS : VEXO_CACHE_KERNEL;
        }
        if (!VexoApiSetCacheMode((StorageId)m_StorageId, mode, m_UserCacheSize)) VexoThrowLastError();
    }
    m_CacheEnabled = Value;
}

void VexoFileSystem::SetMaxFileSize(ULONGLONG Size) {
    if (IsMediaMounted()) SendVolumeOption(FSCTL_VEXO_SET_MAX_FILE_SIZE, &Size, sizeof(Size));
    m_MaxFileSize = Size;
}

void VexoFileSystem::SetMetadataCacheEnabled(BOOL Value) {
    ULONG noMetadataCache = !Value;
    if (IsMediaMounted()) SendVolumeOption(FSCTL_VEXO_DISABLE_METADATA_CACHE, &noMetadataCache, sizeof(noMetadataCache));
    m_MetadataCache = Value;
}
