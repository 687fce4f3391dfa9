// VexoFileSystem: one storage served by this process, with its identity, the options that
// shape its mount and the event handlers the mount's workers call. Failures are thrown as
// EVEXOError.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "vexoerror.h"

struct VexoCallbackRecord;

class VexoFileSystem;
class VexoFileInfo;
class VexoHandleInfo;
class VexoDirectoryEnumerationInfo;
class VexoNamedStreamsEnumerationInfo;
class VexoHardLinksEnumerationInfo;
class VexoDiskQuotasEnumerationInfo;

// Quota used, threshold and limit of one SID.
typedef struct _VEXO_QUOTA_ENTRY {
    LONGLONG QuotaUsed;
    LONGLONG QuotaThreshold;
    LONGLONG QuotaLimit;
} VEXO_QUOTA_ENTRY, *PVEXO_QUOTA_ENTRY;
static_assert(sizeof(VEXO_QUOTA_ENTRY) == 24, "a quota entry is 24 bytes");

// Event handlers. Times are FILETIME values; name lengths are in characters. A handler
// reports failure by throwing EVEXOError with a Windows error code.
typedef VOID (*PVEXO_ON_MOUNT)(VexoFileSystem* Sender);
typedef VOID (*PVEXO_ON_UNMOUNT)(VexoFileSystem* Sender);
typedef VOID (*PVEXO_ON_GET_VOLUME_SIZE)(VexoFileSystem* Sender, PLONGLONG TotalSectors, PLONGLONG FreeSectors);
typedef VOID (*PVEXO_ON_GET_VOLUME_LABEL)(VexoFileSystem* Sender, PWSTR Label);
typedef VOID (*PVEXO_ON_SET_VOLUME_LABEL)(VexoFileSystem* Sender, PCWSTR Label);
typedef VOID (*PVEXO_ON_GET_VOLUME_ID)(VexoFileSystem* Sender, PULONG VolumeId);
typedef VOID (*PVEXO_ON_CREATE_FILE)(VexoFileSystem* Sender, PCWSTR FileName, ULONG DesiredAccess,
                                     ULONG FileAttributes, ULONG ShareMode, VexoFileInfo* File,
                                     VexoHandleInfo* Handle);
typedef PVEXO_ON_CREATE_FILE PVEXO_ON_OPEN_FILE;
typedef VOID (*PVEXO_ON_CLEANUP_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle);
typedef VOID (*PVEXO_ON_CLOSE_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle);
typedef VOID (*PVEXO_ON_GET_FILE_INFO)(VexoFileSystem* Sender, PCWSTR FileName, PBOOL FileExists,
                                       PULONGLONG CreationTime, PULONGLONG LastAccessTime,
                                       PULONGLONG LastWriteTime, PULONGLONG ChangeTime, PLONGLONG EndOfFile,
                                       PLONGLONG AllocationSize, PLONGLONG FileId, PULONG FileAttributes,
                                       PULONG NumberOfLinks, PWSTR ShortName, PUSHORT ShortNameLength,
                                       PWSTR StoredName, PUSHORT StoredNameLength);
typedef VOID (*PVEXO_ON_ENUMERATE_DIRECTORY)(VexoFileSystem* Sender, VexoFileInfo* Directory, VexoHandleInfo* Handle,
                                             VexoDirectoryEnumerationInfo* Enumeration, PCWSTR Mask, ULONG Index,
                                             BOOL Restart, PBOOL Found, PWSTR Name, PULONG NameLength,
                                             PWSTR ShortName, PULONG ShortNameLength, PULONGLONG CreationTime,
                                             PULONGLONG LastAccessTime, PULONGLONG LastWriteTime,
                                             PULONGLONG ChangeTime, PLONGLONG EndOfFile, PLONGLONG AllocationSize,
                                             PLONGLONG FileId, PULONG FileAttributes);
typedef VOID (*PVEXO_ON_CLOSE_DIRECTORY_ENUMERATION)(VexoFileSystem* Sender, VexoFileInfo* Directory,
                                                     VexoDirectoryEnumerationInfo* Enumeration);
typedef VOID (*PVEXO_ON_SET_ALLOCATION_SIZE)(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG AllocationSize);
typedef VOID (*PVEXO_ON_SET_END_OF_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG EndOfFile);
// A time or the attributes of 0 stay unchanged.
typedef VOID (*PVEXO_ON_SET_FILE_ATTRIBUTES)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                             ULONGLONG CreationTime, ULONGLONG LastAccessTime,
                                             ULONGLONG LastWriteTime, ULONGLONG ChangeTime, ULONG FileAttributes);
typedef VOID (*PVEXO_ON_CAN_FILE_BE_DELETED)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                             PBOOL MayBeDeleted);
typedef VOID (*PVEXO_ON_DELETE_FILE)(VexoFileSystem* Sender, VexoFileInfo* File);
typedef VOID (*PVEXO_ON_RENAME_OR_MOVE_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, PCWSTR NewFileName);
typedef VOID (*PVEXO_ON_READ_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PVOID Buffer,
                                   ULONG BytesToRead, PULONG BytesRead);
typedef VOID (*PVEXO_ON_WRITE_FILE)(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PCVOID Buffer,
                                    ULONG BytesToWrite, PULONG BytesWritten);
typedef VOID (*PVEXO_ON_IS_DIRECTORY_EMPTY)(VexoFileSystem* Sender, VexoFileInfo* Directory, PCWSTR DirectoryName,
                                            PBOOL Empty);
// NameLength: in the buffer's room, out the name's length.
typedef VOID (*PVEXO_ON_ENUMERATE_NAMED_STREAMS)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                                 VexoNamedStreamsEnumerationInfo* Enumeration, PWSTR Name,
                                                 PULONG NameLength, PLONGLONG StreamSize,
                                                 PLONGLONG StreamAllocationSize, PBOOL Found);
typedef VOID (*PVEXO_ON_CLOSE_NAMED_STREAMS_ENUMERATION)(VexoFileSystem* Sender, VexoFileInfo* File,
                                                         VexoNamedStreamsEnumerationInfo* Enumeration);
typedef VOID (*PVEXO_ON_SET_FILE_SECURITY)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                           ULONG SecurityInformation, PSECURITY_DESCRIPTOR SecurityDescriptor,
                                           ULONG Length);
typedef VOID (*PVEXO_ON_GET_FILE_SECURITY)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                           ULONG SecurityInformation, PSECURITY_DESCRIPTOR SecurityDescriptor,
                                           ULONG BufferLength, PULONG LengthNeeded);
typedef VOID (*PVEXO_ON_GET_FILE_NAME_BY_FILE_ID)(VexoFileSystem* Sender, LONGLONG FileId, PWSTR Name,
                                                  PUSHORT NameLength);
// File is NULL when the whole volume is flushed.
typedef VOID (*PVEXO_ON_FLUSH_FILE)(VexoFileSystem* Sender, VexoFileInfo* File);
typedef VOID (*PVEXO_ON_STORAGE_EJECTED)(VexoFileSystem* Sender);
typedef VOID (*PVEXO_ON_SET_VALID_DATA_LENGTH)(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG ValidDataLength);
typedef VOID (*PVEXO_ON_ENUMERATE_HARD_LINKS)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                              VexoHardLinksEnumerationInfo* Enumeration, PWSTR Name,
                                              PULONG NameLength, PLONGLONG ParentFileId, PBOOL Found);
typedef VOID (*PVEXO_ON_CLOSE_HARD_LINKS_ENUMERATION)(VexoFileSystem* Sender, VexoFileInfo* File,
                                                      VexoHardLinksEnumerationInfo* Enumeration);
typedef VOID (*PVEXO_ON_CREATE_HARD_LINK)(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo* Handle,
                                          PCWSTR NewLinkName);
// File is NULL for a code sent to the volume.
typedef VOID (*PVEXO_ON_FSCTL)(VexoFileSystem* Sender, VexoFileInfo* File, ULONG ControlCode, PVOID InputBuffer,
                               ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength, PULONG BytesReturned);
typedef VOID (*PVEXO_ON_QUERY_QUOTAS)(VexoFileSystem* Sender, VexoDiskQuotasEnumerationInfo* Enumeration, PSID Sid,
                                      ULONG SidLength, ULONG Index, PVEXO_QUOTA_ENTRY QuotaEntry, PSID SidBuffer,
                                      ULONG SidBufferLength, PBOOL Found);
typedef VOID (*PVEXO_ON_SET_QUOTAS)(VexoFileSystem* Sender, VexoDiskQuotasEnumerationInfo* Enumeration, PSID Sid,
                                    ULONG SidLength, const VEXO_QUOTA_ENTRY* QuotaEntry, BOOL Remove, PBOOL Found);
typedef VOID (*PVEXO_ON_QUERY_DEFAULT_QUOTA_INFO)(VexoFileSystem* Sender, PLONGLONG DefaultThreshold,
                                                  PLONGLONG DefaultLimit, PULONG QuotaFlags);
typedef VOID (*PVEXO_ON_SET_DEFAULT_QUOTA_INFO)(VexoFileSystem* Sender, LONGLONG DefaultThreshold,
                                                LONGLONG DefaultLimit, ULONG QuotaFlags);
typedef VOID (*PVEXO_ON_CLOSE_QUOTAS_ENUMERATION)(VexoFileSystem* Sender, VexoDiskQuotasEnumerationInfo* Enumeration);

#define VEXO_FILE_SYSTEM_NAME_LENGTH 10

class VexoFileSystem {
public:
    // The action of a directory-change notice, passed to the driver unchanged.
    enum VexoNotifyFileAction {
        FileActionAdded = 1,
        FileActionRemoved = 2,
        FileActionModified = 3,
        FileActionMetadataModified = 4,
        FileActionAllocationSizeModified = 5,
        FileActionModifiedNotInvalidate = 6,
    };

    VexoFileSystem();
    // Deletes the storage with force; nothing is thrown.
    ~VexoFileSystem();
    VexoFileSystem(const VexoFileSystem&) = delete;
    VexoFileSystem& operator=(const VexoFileSystem&) = delete;

    // Binds the process to the product's installed driver.
    static void Initialize(LPCSTR ProductName);

    // The product's driver package from the cabinet, for administrators (VexoApiInstall and
    // VexoApiUninstall); *RebootFlags is set as the call left it, also when it throws.
    static void Install(LPCWSTR CabinetPath, LPCSTR ProductName, LPCWSTR InstallFolder, BOOL PnpBus,
                        DWORD InstallModules, PDWORD RebootFlags);
    static void Uninstall(LPCWSTR CabinetPath, LPCSTR ProductName, LPCWSTR InstallFolder, PDWORD RebootFlags);

    BOOL IsStorageActive() const;

    // The storage and its media. A storage the driver removes is forgotten and OnStorageEjected
    // runs, on the bus client's notification thread.
    void CreateStorage();
    // Without Force a storage with mounting points is kept (error 5).
    void DeleteStorage(BOOL Force);
    // The mount's workers serve the driver's requests until the media is unmounted.
    LONG MountMedia(ULONG RequestTimeout);
    BOOL UnmountMedia(BOOL Force);
    BOOL IsMediaMounted();

    // Mounting points in the storage bus client's layout: the kind in bits 16 to 18, bit 28 a
    // link of one logon session, bit 29 no wait for the drive-change broadcast.
    BOOL AddMountPoint(PCWSTR Name, ULONG Flags, PLUID LogonId);
    BOOL RemoveMountPoint(PCWSTR Name, ULONG Flags, PLUID LogonId);
    ULONG GetMountPointCount();
    // *Name is a process-heap copy the caller frees (HeapFree).
    void GetMountPoint(ULONG Index, PWSTR* Name, PULONG Flags, PLUID LogonId);

    // Tells the driver that the file at Path (from the drive's root) changed without a request
    // of it. Needs a storage; otherwise the function layer's result, nothing thrown: with Wait
    // the driver's answer, else (or when it refused for access) TRUE with ERROR_IO_PENDING.
    BOOL NotifyDirectoryChange(PCWSTR Path, VexoNotifyFileAction Action, BOOL Wait);

    // Guards: "Storage is Not Active" without a storage, "Storage is Active" with one; the
    // first missing event that a mount needs, named in the thrown text.
    void StorageMustBeActive() const;
    void StorageMustBeInactive() const;
    void RequiredEventsMustBeSet() const;

    // Events can only be set while no storage exists.
    void SetOnMount(PVEXO_ON_MOUNT Handler);
    void SetOnUnmount(PVEXO_ON_UNMOUNT Handler);
    void SetOnGetVolumeSize(PVEXO_ON_GET_VOLUME_SIZE Handler);
    void SetOnGetVolumeLabel(PVEXO_ON_GET_VOLUME_LABEL Handler);
    void SetOnSetVolumeLabel(PVEXO_ON_SET_VOLUME_LABEL Handler);
    void SetOnGetVolumeId(PVEXO_ON_GET_VOLUME_ID Handler);
    void SetOnCreateFile(PVEXO_ON_CREATE_FILE Handler);
    void SetOnOpenFile(PVEXO_ON_OPEN_FILE Handler);
    void SetOnCloseFile(PVEXO_ON_CLOSE_FILE Handler);
    void SetOnGetFileInfo(PVEXO_ON_GET_FILE_INFO Handler);
    void SetOnEnumerateDirectory(PVEXO_ON_ENUMERATE_DIRECTORY Handler);
    void SetOnCloseDirectoryEnumeration(PVEXO_ON_CLOSE_DIRECTORY_ENUMERATION Handler);
    void SetOnSetAllocationSize(PVEXO_ON_SET_ALLOCATION_SIZE Handler);
    void SetOnSetEndOfFile(PVEXO_ON_SET_END_OF_FILE Handler);
    void SetOnSetFileAttributes(PVEXO_ON_SET_FILE_ATTRIBUTES Handler);
    void SetOnCanFileBeDeleted(PVEXO_ON_CAN_FILE_BE_DELETED Handler);
    void SetOnDeleteFile(PVEXO_ON_DELETE_FILE Handler);
    void SetOnRenameOrMoveFile(PVEXO_ON_RENAME_OR_MOVE_FILE Handler);
    void SetOnReadFile(PVEXO_ON_READ_FILE Handler);
    void SetOnWriteFile(PVEXO_ON_WRITE_FILE Handler);
    void SetOnIsDirectoryEmpty(PVEXO_ON_IS_DIRECTORY_EMPTY Handler);

    PVEXO_ON_MOUNT GetOnMount() const { return m_OnMount; }
    PVEXO_ON_UNMOUNT GetOnUnmount() const { return m_OnUnmount; }
    PVEXO_ON_GET_VOLUME_SIZE GetOnGetVolumeSize() const { return m_OnGetVolumeSize; }
    PVEXO_ON_GET_VOLUME_LABEL GetOnGetVolumeLabel() const { return m_OnGetVolumeLabel; }
    PVEXO_ON_SET_VOLUME_LABEL GetOnSetVolumeLabel() const { return m_OnSetVolumeLabel; }
    PVEXO_ON_GET_VOLUME_ID GetOnGetVolumeId() const { return m_OnGetVolumeId; }
    PVEXO_ON_CREATE_FILE GetOnCreateFile() const { return m_OnCreateFile; }
    PVEXO_ON_OPEN_FILE GetOnOpenFile() const { return m_OnOpenFile; }
    PVEXO_ON_CLEANUP_FILE GetOnCleanupFile() const { return m_OnCleanupFile; }
    PVEXO_ON_CLOSE_FILE GetOnCloseFile() const { return m_OnCloseFile; }
    PVEXO_ON_GET_FILE_INFO GetOnGetFileInfo() const { return m_OnGetFileInfo; }
    PVEXO_ON_ENUMERATE_DIRECTORY GetOnEnumerateDirectory() const { return m_OnEnumerateDirectory; }
    PVEXO_ON_CLOSE_DIRECTORY_ENUMERATION GetOnCloseDirectoryEnumeration() const {
        return m_OnCloseDirectoryEnumeration;
    }
    PVEXO_ON_SET_ALLOCATION_SIZE GetOnSetAllocationSize() const { return m_OnSetAllocationSize; }
    PVEXO_ON_SET_END_OF_FILE GetOnSetEndOfFile() const { return m_OnSetEndOfFile; }
    PVEXO_ON_SET_FILE_ATTRIBUTES GetOnSetFileAttributes() const { return m_OnSetFileAttributes; }
    PVEXO_ON_CAN_FILE_BE_DELETED GetOnCanFileBeDeleted() const { return m_OnCanFileBeDeleted; }
    PVEXO_ON_DELETE_FILE GetOnDeleteFile() const { return m_OnDeleteFile; }
    PVEXO_ON_RENAME_OR_MOVE_FILE GetOnRenameOrMoveFile() const { return m_OnRenameOrMoveFile; }
    PVEXO_ON_READ_FILE GetOnReadFile() const { return m_OnReadFile; }
    PVEXO_ON_WRITE_FILE GetOnWriteFile() const { return m_OnWriteFile; }
    PVEXO_ON_IS_DIRECTORY_EMPTY GetOnIsDirectoryEmpty() const { return m_OnIsDirectoryEmpty; }
    PVEXO_ON_ENUMERATE_NAMED_STREAMS GetOnEnumerateNamedStreams() const { return m_OnEnumerateNamedStreams; }
    PVEXO_ON_CLOSE_NAMED_STREAMS_ENUMERATION GetOnCloseNamedStreamsEnumeration() const {
        return m_OnCloseNamedStreamsEnumeration;
    }
    PVEXO_ON_SET_FILE_SECURITY GetOnSetFileSecurity() const { return m_OnSetFileSecurity; }
    PVEXO_ON_GET_FILE_SECURITY GetOnGetFileSecurity() const { return m_OnGetFileSecurity; }
    PVEXO_ON_GET_FILE_NAME_BY_FILE_ID GetOnGetFileNameByFileId() const { return m_OnGetFileNameByFileId; }
    PVEXO_ON_FLUSH_FILE GetOnFlushFile() const { return m_OnFlushFile; }
    PVEXO_ON_STORAGE_EJECTED GetOnStorageEjected() const { return m_OnStorageEjected; }
    PVEXO_ON_SET_VALID_DATA_LENGTH GetOnSetValidDataLength() const { return m_OnSetValidDataLength; }
    PVEXO_ON_ENUMERATE_HARD_LINKS GetOnEnumerateHardLinks() const { return m_OnEnumerateHardLinks; }
    PVEXO_ON_CLOSE_HARD_LINKS_ENUMERATION GetOnCloseHardLinksEnumeration() const {
        return m_OnCloseHardLinksEnumeration;
    }
    PVEXO_ON_CREATE_HARD_LINK GetOnCreateHardLink() const { return m_OnCreateHardLink; }
    PVEXO_ON_FSCTL GetOnFsctl() const { return m_OnFsctl; }
    PVEXO_ON_QUERY_QUOTAS GetOnQueryQuotas() const { return m_OnQueryQuotas; }
    PVEXO_ON_SET_QUOTAS GetOnSetQuotas() const { return m_OnSetQuotas; }
    PVEXO_ON_QUERY_DEFAULT_QUOTA_INFO GetOnQueryDefaultQuotaInfo() const { return m_OnQueryDefaultQuotaInfo; }
    PVEXO_ON_SET_DEFAULT_QUOTA_INFO GetOnSetDefaultQuotaInfo() const { return m_OnSetDefaultQuotaInfo; }
    PVEXO_ON_CLOSE_QUOTAS_ENUMERATION GetOnCloseQuotasEnumeration() const { return m_OnCloseQuotasEnumeration; }

    // Options that can only be changed while no storage exists.
    void SetCallEventsForEveryHandle(BOOL Value);
    void SetMountFlagOption(BOOL Value);
    void SetMaxWorkerThreadCount(ULONG Count);

    // Options that also act at once on mounted media.
    void SetCacheEnabled(BOOL Value);
    void SetMaxFileSize(ULONGLONG Size);
    void SetMetadataCacheEnabled(BOOL Value);

    BOOL GetCallEventsForEveryHandle() const { return m_CallEventsForEveryHandle; }
    ULONG GetMaxFileNameLength() const { return m_MaxFileNameLength; }
    ULONG GetMaxFilePathLength() const { return m_MaxFilePathLength; }
    USHORT GetSectorSize() const { return m_SectorSize; }

    // The trampolines record the request being served for the originator queries. Workers
    // write it concurrently; only the handler running alone can rely on it.
    void SetCurrentContext(PVOID Context) { m_CurrentContext.store(Context, std::memory_order_relaxed); }

    // The process behind the request being served, asked of the driver by the worker that
    // serves it. The name's length is in bytes and becomes what the name needs with its NUL.
    DWORD GetOriginatorProcessId();
    void GetOriginatorProcessName(PWSTR Buffer, PDWORD Length);

protected:
    // The events without setters are filled by a derived class.
    GUID m_StorageGuid;  // all zero: no identity requested
    LONG m_StorageId;    // -1 while no storage exists
    ULONG m_StorageType;
    ULONG m_StorageFlags;
    BOOL m_RecordOption2;
    ULONG m_MinWorkerCount;  // 0: the pool's default
    ULONG m_MaxWorkerCount;  // 0: the pool's default
    std::atomic<PVOID> m_CurrentContext;
    BOOL m_CallEventsForEveryHandle;
    BOOL m_RecordOption1;
    ULONG m_MaxFileNameLength;  // characters
    ULONG m_MaxFilePathLength;  // characters
    USHORT m_SectorSize;
    USHORT m_MountSectorSize;  // 0: the storage's own
    ULONG m_ReadChunkSize;     // 0 or 0xFFFFFFFF: the whole request
    ULONG m_WriteChunkSize;
    HANDLE m_StorageGoneEvent;
    BOOL m_RecordOption10;
    BOOL m_RecordOption4;
    BOOL m_RecordOption8;
    BOOL m_RecordOption80;
    BOOL m_RecordOption100;
    BOOL m_MountFlagOption;
    BOOL m_CacheEnabled;
    ULONG m_CacheInUserBuffers;
    ULONGLONG m_UserCacheSize;  // 0: 0x12C00000 bytes
    BOOL m_MetadataCache;
    BOOL m_NameCache;
    BOOL m_RecordOption20;
    BOOL m_RecordOption40;
    BOOL m_QuotaSupport;
    ULONGLONG m_MaxFileSize;  // 0: no limit sent
    WCHAR m_FileSystemName[VEXO_FILE_SYSTEM_NAME_LENGTH];
    UCHAR m_FileSystemNameLength;

    PVEXO_ON_MOUNT m_OnMount;
    PVEXO_ON_UNMOUNT m_OnUnmount;
    PVEXO_ON_GET_VOLUME_SIZE m_OnGetVolumeSize;
    PVEXO_ON_GET_VOLUME_LABEL m_OnGetVolumeLabel;
    PVEXO_ON_SET_VOLUME_LABEL m_OnSetVolumeLabel;
    PVEXO_ON_GET_VOLUME_ID m_OnGetVolumeId;
    PVEXO_ON_CREATE_FILE m_OnCreateFile;
    PVEXO_ON_OPEN_FILE m_OnOpenFile;
    PVEXO_ON_CLEANUP_FILE m_OnCleanupFile;
    PVEXO_ON_CLOSE_FILE m_OnCloseFile;
    PVEXO_ON_GET_FILE_INFO m_OnGetFileInfo;
    PVEXO_ON_ENUMERATE_DIRECTORY m_OnEnumerateDirectory;
    PVEXO_ON_CLOSE_DIRECTORY_ENUMERATION m_OnCloseDirectoryEnumeration;
    PVEXO_ON_SET_ALLOCATION_SIZE m_OnSetAllocationSize;
    PVEXO_ON_SET_END_OF_FILE m_OnSetEndOfFile;
    PVEXO_ON_SET_FILE_ATTRIBUTES m_OnSetFileAttributes;
    PVEXO_ON_CAN_FILE_BE_DELETED m_OnCanFileBeDeleted;
    PVEXO_ON_DELETE_FILE m_OnDeleteFile;
    PVEXO_ON_RENAME_OR_MOVE_FILE m_OnRenameOrMoveFile;
    PVEXO_ON_READ_FILE m_OnReadFile;
    PVEXO_ON_WRITE_FILE m_OnWriteFile;
    PVEXO_ON_IS_DIRECTORY_EMPTY m_OnIsDirectoryEmpty;
    PVEXO_ON_ENUMERATE_NAMED_STREAMS m_OnEnumerateNamedStreams;
    PVEXO_ON_CLOSE_NAMED_STREAMS_ENUMERATION m_OnCloseNamedStreamsEnumeration;
    PVEXO_ON_SET_FILE_SECURITY m_OnSetFileSecurity;
    PVEXO_ON_GET_FILE_SECURITY m_OnGetFileSecurity;
    PVEXO_ON_GET_FILE_NAME_BY_FILE_ID m_OnGetFileNameByFileId;
    PVEXO_ON_FLUSH_FILE m_OnFlushFile;
    PVEXO_ON_STORAGE_EJECTED m_OnStorageEjected;
    PVEXO_ON_SET_VALID_DATA_LENGTH m_OnSetValidDataLength;
    PVEXO_ON_ENUMERATE_HARD_LINKS m_OnEnumerateHardLinks;
    PVEXO_ON_CLOSE_HARD_LINKS_ENUMERATION m_OnCloseHardLinksEnumeration;
    PVEXO_ON_CREATE_HARD_LINK m_OnCreateHardLink;
    PVEXO_ON_FSCTL m_OnFsctl;
    PVEXO_ON_QUERY_QUOTAS m_OnQueryQuotas;
    PVEXO_ON_SET_QUOTAS m_OnSetQuotas;
    PVEXO_ON_QUERY_DEFAULT_QUOTA_INFO m_OnQueryDefaultQuotaInfo;
    PVEXO_ON_SET_DEFAULT_QUOTA_INFO m_OnSetDefaultQuotaInfo;
    PVEXO_ON_CLOSE_QUOTAS_ENUMERATION m_OnCloseQuotasEnumeration;

private:
    static VOID StorageGoneCallback(ULONG Id, PVOID Context);  // Id: the StorageId
    // With m_StorageLock held: a storage whose gone event fired is forgotten, its id and
    // event released; TRUE when it was.
    BOOL ForgetGoneStorage();
    void ForgetStorage();
    // After a mount: the storage the mount left (made anew by the driver's retry, or gone).
    void FollowStorage(ULONG Id);
    // With m_StorageLock held.
    void CallOnStorageEjected();
    // The storage-gone notification; the calls take m_StorageLock themselves.
    void RegisterNotification(ULONG Id);
    void UnregisterNotification(ULONG Id);
    // A notification still waiting is withdrawn and one running has left the object.
    void EndNotification();
    void RemoveAllMountPoints(ULONG Id);
    VexoCallbackRecord MountRecord();
    void ApplyMountOptions();
    void SendVolumeOption(ULONG Code, PVOID Input, ULONG Length);

    // Serialises the owner's create, mount, unmount and delete with the storage-gone callback,
    // so the storage's id and event are released once. Never held across the bus client's
    // notification calls, under whose lock the callback runs.
    std::recursive_mutex m_StorageLock;
    BOOL m_NotificationPending;  // registered and not yet delivered

    template <typename T>
    void StoreWhileInactive(T& Field, T Value) {
        StorageMustBeInactive();
        Field = Value;
    }
};
