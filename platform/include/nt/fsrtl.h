// File system run-time library.
#pragma once

#include "ex.h"
#include "io.h"
#include "oplockctl.h"
#include "se.h"

// Lock control: minor functions and the stack location's flags of IRP_MN_LOCK.
#define IRP_MN_LOCK 0x01
#define IRP_MN_UNLOCK_SINGLE 0x02
#define IRP_MN_UNLOCK_ALL 0x03
#define IRP_MN_UNLOCK_ALL_BY_KEY 0x04
#define SL_FAIL_IMMEDIATELY 0x01
#define SL_EXCLUSIVE_LOCK 0x02

// One byte-range lock: its range, kind and owner (file object, process and key).
typedef struct _FILE_LOCK_INFO {
    LARGE_INTEGER StartingByte;
    LARGE_INTEGER Length;
    BOOLEAN ExclusiveLock;
    ULONG Key;
    PFILE_OBJECT FileObject;
    PVOID ProcessId;  // the owning process (PEPROCESS)
    LARGE_INTEGER EndingByte;
} FILE_LOCK_INFO, *PFILE_LOCK_INFO;

// Completes a lock request in the file system's place (the routine completes the IRP).
typedef NTSTATUS COMPLETE_LOCK_IRP_ROUTINE(PVOID Context, PIRP Irp);
typedef COMPLETE_LOCK_IRP_ROUTINE* PCOMPLETE_LOCK_IRP_ROUTINE;
// Hears of every lock released.
typedef VOID UNLOCK_ROUTINE(PVOID Context, PFILE_LOCK_INFO FileLockInfo);
typedef UNLOCK_ROUTINE* PUNLOCK_ROUTINE;

// A file's byte-range locks. The package owns LockInformation; FastIoIsQuestionable is TRUE
// while the file has locks granted or waiting.
typedef struct _FILE_LOCK {
    PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine;
    PUNLOCK_ROUTINE UnlockRoutine;
    BOOLEAN FastIoIsQuestionable;
    BOOLEAN SpareC[3];
    PVOID LockInformation;
    FILE_LOCK_INFO LastReturnedLockInfo;
    PVOID LastReturnedLock;
    LONG volatile LockRequestsInProgress;
} FILE_LOCK, *PFILE_LOCK;
#define FsRtlAreThereCurrentFileLocks(FL) ((FL)->FastIoIsQuestionable)


// A file's oplock state; NULL until the first oplock request.
typedef PVOID OPLOCK, *POPLOCK;
// Resumes a request that waited for a break (the file system completes or re-posts it).
typedef VOID OPLOCK_WAIT_COMPLETE_ROUTINE(PVOID Context, PIRP Irp);
typedef OPLOCK_WAIT_COMPLETE_ROUTINE* POPLOCK_WAIT_COMPLETE_ROUTINE;
// Prepares a request for posting before it waits for a break.
typedef VOID OPLOCK_FS_PREPOST_IRP(PVOID Context, PIRP Irp);
typedef OPLOCK_FS_PREPOST_IRP* POPLOCK_FS_PREPOST_IRP;

// Whether a watch-tree notification may see a change below a directory its opener cannot
// traverse.
typedef BOOLEAN CHECK_FOR_TRAVERSE_ACCESS(PVOID NotifyContext, PVOID TargetContext,
                                          PSECURITY_SUBJECT_CONTEXT SubjectContext);
typedef CHECK_FOR_TRAVERSE_ACCESS* PCHECK_FOR_TRAVERSE_ACCESS;

// The common header at the front of a file's context, and the advanced header that carries
// the per-stream contexts of filters.
#define FSRTL_FLAG_USER_MAPPED_FILE 0x20
#define FSRTL_FLAG_ADVANCED_HEADER 0x40
#define FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS 0x02
#define FSRTL_FCB_HEADER_V0 0x00
#define FSRTL_FCB_HEADER_V1 0x01
#define FSRTL_FCB_HEADER_V2 0x02

// FSRTL_COMMON_FCB_HEADER::IsFastIoPossible.
typedef enum _FAST_IO_POSSIBLE {
    FastIoIsNotPossible = 0,
    FastIoIsPossible = 1,
    FastIoIsQuestionable = 2
} FAST_IO_POSSIBLE;

// The common header's members, which the advanced header holds as its own (Windows declares
// it with an unnamed common header); one list keeps both records standard-layout alike.
#define FSRTL_COMMON_FCB_HEADER_MEMBERS \
    CSHORT NodeTypeCode;                \
    CSHORT NodeByteSize;                \
    UCHAR Flags;                        \
    UCHAR IsFastIoPossible;             \
    UCHAR Flags2;                       \
    UCHAR Version;                      \
    PERESOURCE Resource;                \
    PERESOURCE PagingIoResource;        \
    LARGE_INTEGER AllocationSize;       \
    LARGE_INTEGER FileSize;             \
    LARGE_INTEGER ValidDataLength;

typedef struct _FSRTL_COMMON_FCB_HEADER {
    FSRTL_COMMON_FCB_HEADER_MEMBERS
} FSRTL_COMMON_FCB_HEADER, *PFSRTL_COMMON_FCB_HEADER;

typedef struct _FSRTL_ADVANCED_FCB_HEADER {
    FSRTL_COMMON_FCB_HEADER_MEMBERS
    PFAST_MUTEX FastMutex;  // guards FilterContexts
    LIST_ENTRY FilterContexts;
    ULONG_PTR PushLock;                // version 1 and later
    PVOID* FileContextSupportPointer;  // version 1 and later
    OPLOCK Oplock;                     // version 2 and later
} FSRTL_ADVANCED_FCB_HEADER, *PFSRTL_ADVANCED_FCB_HEADER;
static_assert(offsetof(FSRTL_ADVANCED_FCB_HEADER, ValidDataLength) ==
                  offsetof(FSRTL_COMMON_FCB_HEADER, ValidDataLength),
              "the advanced header begins with the common one");

// A filter's context of one stream, found by owner and instance.
typedef VOID FREE_PER_STREAM_CONTEXT(PVOID Context);
typedef struct _FSRTL_PER_STREAM_CONTEXT {
    LIST_ENTRY Links;
    PVOID OwnerId;
    PVOID InstanceId;
    FREE_PER_STREAM_CONTEXT* FreeCallback;
} FSRTL_PER_STREAM_CONTEXT, *PFSRTL_PER_STREAM_CONTEXT;

inline VOID FsRtlInitPerStreamContext(PFSRTL_PER_STREAM_CONTEXT Context, PVOID OwnerId, PVOID InstanceId,
                                      FREE_PER_STREAM_CONTEXT* FreeCallback) {
    Context->OwnerId = OwnerId;
    Context->InstanceId = InstanceId;
    Context->FreeCallback = FreeCallback;
}
#define FsRtlGetPerStreamContextPointer(FO) ((PFSRTL_ADVANCED_FCB_HEADER)(FO)->FsContext)
#define FsRtlSupportsPerStreamContexts(FO)                                             \
    ((FsRtlGetPerStreamContextPointer(FO) != NULL) &&                                  \
     (FsRtlGetPerStreamContextPointer(FO)->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS))

#define FSCTL_MARK_VOLUME_DIRTY CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_INVALIDATE_VOLUMES CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 21, METHOD_BUFFERED, FILE_ANY_ACCESS)
// File system control codes whose output a file system writes into the caller's buffer.
#define FSCTL_GET_VOLUME_BITMAP CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 27, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_GET_RETRIEVAL_POINTERS CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28, METHOD_NEITHER, FILE_ANY_ACCESS)

typedef struct _REAL_NOTIFY_SYNC* PNOTIFY_SYNC;

// Run by the stack-overflow thread; it signals the event when it is done.
typedef VOID FSRTL_STACK_OVERFLOW_ROUTINE(PVOID Context, PKEVENT Event);
typedef FSRTL_STACK_OVERFLOW_ROUTINE* PFSRTL_STACK_OVERFLOW_ROUTINE;

// Volume events a file system reports on a file object of the volume.
#define FSRTL_VOLUME_DISMOUNT 1
#define FSRTL_VOLUME_DISMOUNT_FAILED 2
#define FSRTL_VOLUME_LOCK 3
#define FSRTL_VOLUME_LOCK_FAILED 4
#define FSRTL_VOLUME_UNLOCK 5
#define FSRTL_VOLUME_MOUNT 6

NT_EXTERN_C_BEGIN

// The custom target device events the volume events arrive as.
extern const GUID GUID_IO_VOLUME_DISMOUNT;
extern const GUID GUID_IO_VOLUME_DISMOUNT_FAILED;
extern const GUID GUID_IO_VOLUME_LOCK;
extern const GUID GUID_IO_VOLUME_LOCK_FAILED;
extern const GUID GUID_IO_VOLUME_UNLOCK;
extern const GUID GUID_IO_VOLUME_MOUNT;

// Tells those registered for target device changes of the volume's storage of the event,
// asynchronously and in order. STATUS_INVALID_PARAMETER for an unknown event; a volume whose
// stack names no target device tells nobody and answers why.
NTSTATUS FsRtlNotifyVolumeEvent(PFILE_OBJECT FileObject, ULONG EventCode);

// Exception statuses: FALSE for the four that mean a broken driver (access violation,
// datatype and instruction misalignment, illegal instruction).
BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS Exception);
// The status when it is expected, else GenericException.
NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS Exception, NTSTATUS GenericException);
// FALSE for success and for the media errors STATUS_CRC_ERROR and STATUS_DEVICE_DATA_ERROR.
BOOLEAN FsRtlIsTotalDeviceFailure(NTSTATUS Status);

// Hands the routine to the system's stack-overflow thread, which runs it with a fresh stack.
VOID FsRtlPostStackOverflow(PVOID Context, PKEVENT Event, PFSRTL_STACK_OVERFLOW_ROUTINE StackOverflowRoutine);

// The synchronisation of a volume's change notifications; initialising it raises
// STATUS_INSUFFICIENT_RESOURCES when there is no memory for it.
VOID FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync);
VOID FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync);

// Queues a directory's notify request (or completes it at once with the changes buffered
// since the last one). FsContext names the open; the first request of an open fixes its
// directory, tree, filter and buffering. A NULL NotifyIrp tells that the directory is being
// deleted: its waiting requests complete with STATUS_DELETE_PENDING. The package owns
// SubjectContext from then on.
VOID FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext,
                                    PSTRING FullDirectoryName, BOOLEAN WatchTree, BOOLEAN IgnoreBuffer,
                                    ULONG CompletionFilter, PIRP NotifyIrp,
                                    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                    PSECURITY_SUBJECT_CONTEXT SubjectContext);
// Reports a change of the named file (TargetNameOffset: byte offset of its last component
// in FullTargetName) to the notifications of the list that watch it.
VOID FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PSTRING FullTargetName,
                                 USHORT TargetNameOffset, PSTRING StreamName, PSTRING NormalizedParentName,
                                 ULONG FilterMatch, ULONG Action, PVOID TargetContext);
VOID FsRtlNotifyFilterReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PSTRING FullTargetName,
                                   USHORT TargetNameOffset, PSTRING StreamName, PSTRING NormalizedParentName,
                                   ULONG FilterMatch, ULONG Action, PVOID TargetContext, PVOID FilterContext);
// The open's handle is cleaned up: its waiting requests complete with STATUS_NOTIFY_CLEANUP.
VOID FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext);

// Names. A path's first component and the rest (without the backslash between them).
VOID FsRtlDissectName(UNICODE_STRING Path, PUNICODE_STRING FirstName, PUNICODE_STRING RemainingName);
BOOLEAN FsRtlDoesNameContainWildCards(PUNICODE_STRING Name);
// With IgnoreCase the expression must be in upper case already; the name is upcased with the
// table given (65536 entries) or Windows' own.
BOOLEAN FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name, BOOLEAN IgnoreCase,
                                PWCH UpcaseTable);

// Byte-range locks.
VOID FsRtlInitializeFileLock(PFILE_LOCK FileLock, PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine,
                             PUNLOCK_ROUTINE UnlockRoutine);
// Releases every lock and completes the waiting requests with STATUS_RANGE_NOT_LOCKED.
VOID FsRtlUninitializeFileLock(PFILE_LOCK FileLock);
PFILE_LOCK FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE CompleteLockIrpRoutine, PUNLOCK_ROUTINE UnlockRoutine);
VOID FsRtlFreeFileLock(PFILE_LOCK FileLock);
// Serves an IRP_MJ_LOCK_CONTROL request and completes it (a waiting lock later).
NTSTATUS FsRtlProcessFileLock(PFILE_LOCK FileLock, PIRP Irp, PVOID Context);
// Whether the read or write request may go ahead past the file's locks.
BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK FileLock, PIRP Irp);
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK FileLock, PIRP Irp);
BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, PLARGE_INTEGER Length,
                                  ULONG Key, PFILE_OBJECT FileObject, PVOID ProcessId);
BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK FileLock, PLARGE_INTEGER StartingByte, PLARGE_INTEGER Length,
                                   ULONG Key, PVOID FileObject, PVOID ProcessId);
// Releases the locks of the file object and process, and fails their waiting requests.
NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId, PVOID Context);
// Fast I/O's locks and unlocks, without a request. A lock answers TRUE with its status in
// Iosb (granted, or STATUS_LOCK_NOT_GRANTED when it fails immediately); FALSE when it would
// have to wait, which only a request can: the caller sends one. Given a request, the lock is
// that request's (completed, or pending until granted) and the answer always TRUE.
BOOLEAN FsRtlPrivateLock(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                         PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key, BOOLEAN FailImmediately,
                         BOOLEAN ExclusiveLock, PIO_STATUS_BLOCK Iosb, PIRP Irp, PVOID Context,
                         BOOLEAN AlreadySynchronized);
#define FsRtlFastLock(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11) \
    FsRtlPrivateLock(A1, A2, A3, A4, A5, A6, A7, A8, A9, NULL, A10, A11)
// STATUS_RANGE_NOT_LOCKED when the owner holds no lock of exactly that range.
NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                               PLARGE_INTEGER Length, PEPROCESS ProcessId, ULONG Key, PVOID Context,
                               BOOLEAN AlreadySynchronized);
NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK FileLock, PFILE_OBJECT FileObject, PEPROCESS ProcessId, ULONG Key,
                                 PVOID Context);
// Whether the file has locks granted or waiting (from Windows 6.1).
BOOLEAN FsRtlAreThereCurrentOrInProgressFileLocks(PFILE_LOCK FileLock);
// Whether a lock request waits for its range (from Windows 6.2).
BOOLEAN FsRtlAreThereWaitingFileLocks(PFILE_LOCK FileLock);
// TRUE when no lock stands in an oplock's way: none waits, and none granted lies within the
// allocation (from Windows 6.1).
BOOLEAN FsRtlCheckLockForOplockRequest(PFILE_LOCK FileLock, PLARGE_INTEGER AllocationSize);

// Fast I/O through the cache (the file system's FastIoRead and FastIoWrite may be these):
// TRUE when the copy was made under the file's main resource, STATUS_END_OF_FILE for a read
// from the end of file on; FALSE (nothing copied) when the file system must serve the call.
BOOLEAN FsRtlCopyRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                      PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
BOOLEAN FsRtlCopyWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                       PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Around a flush of a file's cache that its file system did not start: its AcquireForCcFlush
// and ReleaseForCcFlush, else its header's resources. A failed acquire holds nothing.
NTSTATUS FsRtlAcquireFileForCcFlushEx(PFILE_OBJECT FileObject);
VOID FsRtlReleaseFileForCcFlush(PFILE_OBJECT FileObject);

// Oplocks.
VOID FsRtlInitializeOplock(POPLOCK Oplock);
// Completes what the oplock still holds (its requests and the requests waiting for a break)
// and frees it.
VOID FsRtlUninitializeOplock(POPLOCK Oplock);
// Serves an oplock request or acknowledgement. OpenCount: the file's opens for exclusive
// oplocks, whether it has byte-range locks for shared ones. Given the create of a
// FILE_OPEN_REQUIRING_OPLOCK open, it reserves the file's oplock for that open's request
// (STATUS_OPLOCK_NOT_GRANTED when none could be granted).
NTSTATUS FsRtlOplockFsctrl(POPLOCK Oplock, PIRP Irp, ULONG OpenCount);
// Breaks what the request conflicts with. Without a completion routine the caller waits
// for the acknowledgement here; with one the request is held (STATUS_PENDING) and handed
// back through it.
NTSTATUS FsRtlCheckOplock(POPLOCK Oplock, PIRP Irp, PVOID Context, POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// The flags of FsRtlCheckOplockEx and FsRtlOplockBreakH.
#define OPLOCK_FLAG_COMPLETE_IF_OPLOCKED 0x00000001
#define OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY 0x00000002
#define OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK 0x00000004
#define OPLOCK_FLAG_IGNORE_OPLOCK_KEYS 0x00000008
#define OPLOCK_FLAG_PARENT_OBJECT 0x00000010
#define OPLOCK_FLAG_CLOSING_DELETE_ON_CLOSE 0x00000020
#define OPLOCK_FLAG_REMOVING_FILE_OR_LINK 0x00000040
// FsRtlCheckOplock with flags: the break answers STATUS_OPLOCK_BREAK_IN_PROGRESS instead
// of waiting (COMPLETE_IF_OPLOCKED); only the open's key is compared with the holders'
// (KEY_CHECK_ONLY); a FILE_OPEN_REQUIRING_OPLOCK create that fails after FsRtlOplockFsctrl
// gives its reservation back (BACK_OUT_ATOMIC_OPLOCK); the request breaks also the
// oplocks of its own key (IGNORE_OPLOCK_KEYS); the oplock is the parent directory's, which
// no key of the open matches and which any change below it breaks to none (PARENT_OBJECT,
// also with REMOVING_FILE_OR_LINK); the cleanup of a handle that leaves its file delete
// pending breaks the handle caching of the other opens, so they close (CLOSING_DELETE_ON_CLOSE).
NTSTATUS FsRtlCheckOplockEx(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                            POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// Breaks the handle caching of the oplocks of other keys (a create's sharing violation),
// waiting or holding the request as FsRtlCheckOplockEx does.
NTSTATUS FsRtlOplockBreakH(POPLOCK Oplock, PIRP Irp, ULONG Flags, PVOID Context,
                           POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine);
// Whether the oplock request asks for a shared level (level 2, read, read-handle): the file
// system then passes whether the file has byte-range locks as its OpenCount.
BOOLEAN FsRtlOplockIsSharedRequest(PIRP Irp);
BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK Oplock);
BOOLEAN FsRtlCurrentBatchOplock(POPLOCK Oplock);

// The advanced header: marks it as such, with the per-stream context list and the version
// of the running Windows.
VOID FsRtlSetupAdvancedHeader(PFSRTL_ADVANCED_FCB_HEADER AdvHdr, PFAST_MUTEX FMutex);
// STATUS_INVALID_DEVICE_REQUEST when the header takes no contexts.
NTSTATUS FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext, PFSRTL_PER_STREAM_CONTEXT Ptr);
// By owner and instance; a NULL owner matches the first context, a NULL instance any of
// the owner's.
PFSRTL_PER_STREAM_CONTEXT FsRtlLookupPerStreamContextInternal(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                              PVOID OwnerId, PVOID InstanceId);
PFSRTL_PER_STREAM_CONTEXT FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId,
                                                      PVOID InstanceId);
// The stream goes: every context is taken out and its free callback called.
VOID FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader);

// UNC providers: the redirectors the multiple UNC provider (\Device\Mup) asks, in the order
// they registered, which of them serves a UNC name's prefix. A provider answers the query in
// its device control routine (METHOD_NEITHER: the request in Type3InputBuffer, the answer in
// UserBuffer) with the number of bytes of the name it claims, or a failure.
#define IOCTL_REDIR_QUERY_PATH CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 99, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_REDIR_QUERY_PATH_EX CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 100, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSRTL_UNC_PROVIDER_FLAGS_MAILSLOTS_SUPPORTED 0x00000001

typedef struct _QUERY_PATH_REQUEST {
    ULONG PathNameLength;
    PIO_SECURITY_CONTEXT SecurityContext;
    WCHAR FilePathName[1];
} QUERY_PATH_REQUEST, *PQUERY_PATH_REQUEST;

typedef struct _QUERY_PATH_REQUEST_EX {
    PIO_SECURITY_CONTEXT pSecurityContext;
    ULONG EaLength;
    PVOID pEaBuffer;
    UNICODE_STRING PathName;
    UNICODE_STRING DomainServiceName;
    ULONG_PTR Reserved[3];
} QUERY_PATH_REQUEST_EX, *PQUERY_PATH_REQUEST_EX;

typedef struct _QUERY_PATH_RESPONSE {
    ULONG LengthAccepted;
} QUERY_PATH_RESPONSE, *PQUERY_PATH_RESPONSE;

// The provider is asked with IOCTL_REDIR_QUERY_PATH; MupHandle undoes the registration.
NTSTATUS FsRtlRegisterUncProvider(PHANDLE MupHandle, PCUNICODE_STRING RedirectorDeviceName,
                                  BOOLEAN MailslotsSupported);
// The provider is asked with IOCTL_REDIR_QUERY_PATH_EX.
NTSTATUS FsRtlRegisterUncProviderEx(PHANDLE MupHandle, PCUNICODE_STRING RedirDevName, PDEVICE_OBJECT DeviceObject,
                                    ULONG Flags);
VOID FsRtlDeregisterUncProvider(HANDLE Handle);

// The device's sector sizes, from its geometry (Windows 8 and later).
#define SSINFO_FLAGS_ALIGNED_DEVICE 0x00000001
#define SSINFO_FLAGS_PARTITION_ALIGNED_ON_DEVICE 0x00000002
NTSTATUS FsRtlGetSectorSizeInformation(PDEVICE_OBJECT DeviceObject, PFILE_FS_SECTOR_SIZE_INFORMATION SectorSizeInfo);

NT_EXTERN_C_END

inline PFSRTL_PER_STREAM_CONTEXT FsRtlLookupPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId,
                                                             PVOID InstanceId) {
    if (!(StreamContext->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS)) return NULL;
    return FsRtlLookupPerStreamContextInternal(StreamContext, OwnerId, InstanceId);
}
