// The file system core's records: the driver-wide record, volumes, files and directories,
// name links, handles and request contexts, each with its flags.
//
// Members whose types belong to components built later (the request channel, the block
// cache, oplocks, byte-range locks, filter contexts, the process rules, the storage bus
// worker) are opaque pointers for now; the component that owns the type fills them in.
#pragma once

#include <ntifs.h>

#include "nodetype.h"

struct StorLibWorker;              // the storage bus's generic worker
typedef struct _UMCB_CHANNEL* PUMCB_CHANNEL;        // request channel
typedef struct _UMCB_WAIT_BLOCK* PUMCB_WAIT_BLOCK;  // request queue of the channel
typedef struct _UMCB_REQUEST* PUMCB_REQUEST;        // preallocated channel request
typedef struct _STORAGE_CONTEXT* PSTORAGE_CONTEXT;  // storage emulation
typedef struct _VOLUME_CACHE* PVOLUME_CACHE;        // block cache, per volume
typedef struct _FILE_CACHE* PFILE_CACHE;            // block cache, per file
typedef struct _PROCESS_LIST* PPROCESS_LIST;        // process access rules
typedef struct _FILE_LOCK* PFILE_LOCK;              // byte-range locks
typedef struct _FCB FCB, *PFCB;
typedef struct _LINK_OBJECT LINK_OBJECT, *PLINK_OBJECT;

//
// GLOBAL_DATA: one per driver, zeroed at start and at unload.
//
typedef struct _GLOBAL_DATA {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_GLOBAL_DATA
    NODE_BYTE_SIZE NodeByteSize;

    // Serialises start-dependent state: unload, interface registration and arrival work,
    // mounting, the volume list, Plug and Play and shutdown. Taken before any volume's.
    ERESOURCE Resource;

    // Fast I/O: the file system's own table and the filter devices' table.
    PFAST_IO_DISPATCH FsFastIoDispatch;
    PFAST_IO_DISPATCH FilterFastIoDispatch;

    CACHE_MANAGER_CALLBACKS CacheManagerCallbacks;  // the context is the FCB

    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT DiskFileSystemDeviceObject;   // \Device\<service>
    PDEVICE_OBJECT CdromFileSystemDeviceObject;  // unnamed
    PDEVICE_OBJECT ChannelDeviceObject;

    UNICODE_STRING RegistryPath;  // NUL-terminated copy, paged

    LIST_ENTRY VcbQueue;  // every VCB, through VCB::VcbLinks

    ULONG UnloadFlags;  // GLOBAL_UNLOAD_*

    PEPROCESS SystemProcess;

    // Delayed close.
    ULONG DelayedCloseCount;
    LIST_ENTRY DelayedCloseList;
    PIO_WORKITEM DelayedCloseWorkItem;
    KDPC DelayedCloseDpc;
    KTIMER DelayedCloseTimer;

    KSPIN_LOCK CloseContextSpinLock;  // guards FsCloseContextList

    UNICODE_STRING CsrssPath;  // device path of csrss.exe

    // Package bus interface.
    PVOID InterfaceNotificationEntry;
    volatile LONG InterfaceArrivalsInFlight;

    volatile LONG StateFlags;  // GLOBAL_STATE_*

    // Name cache.
    PAGED_LOOKASIDE_LIST NameCacheLookasideList;
    BOOLEAN NameCacheLookasideCreated;
} GLOBAL_DATA, *PGLOBAL_DATA;

#define GLOBAL_UNLOAD_PREPARED 0x00000001

// The delayed-close flags change under FsDelayedCloseMutex (interlocked, beside the others).
#define GLOBAL_STATE_DELAYED_CLOSE_ACTIVE 0x00000001  // the work item is queued or running
#define GLOBAL_STATE_SHUTDOWN 0x00000002              // closes may always wait
#define GLOBAL_STATE_DELAYED_CLOSE_OVER_LIMIT 0x00000004
#define GLOBAL_STATE_FILTER_STARTED 0x00000010
// The interface registration is being taken down: arrival work that cannot get the global
// resource gives up rather than wait for a holder that waits for it.
#define GLOBAL_STATE_INTERFACE_CLOSING 0x00000020
// The first storage is starting filter support; later ones wait until it has started.
#define GLOBAL_STATE_FILTER_STARTING 0x00000040
// The control devices were unregistered and deleted (by the shutdown or the unload).
#define GLOBAL_STATE_CONTROL_DEVICES_DELETED 0x00000080

//
// VCB: the extension of a volume device.
//
typedef struct _VCB {
    // Header of the volume's stream file; its node type is the VCB's.
    FSRTL_ADVANCED_FCB_HEADER VolumeFileHeader;
    FAST_MUTEX VolumeFileHeaderMutex;

    LIST_ENTRY VcbLinks;  // in GLOBAL_DATA::VcbQueue

    ERESOURCE Resource;

    PFILE_OBJECT StreamFileObject;

    ULONG OpenFileCount;      // handles and references of user opens on the volume and its files
    ULONG StreamFileReferences;   // held by the stream file
    ULONG StreamFileResidualReferences;

    PVPB Vpb;
    PVPB SwapVpb;  // non-paged, allocated at initialisation for the swap at dismount

    LIST_ENTRY DirNotifyList;
    PVOID NotifySync;  // FsRtlNotifyInitializeSync

    PDEVICE_OBJECT RealDevice;
    PDEVICE_OBJECT StorageDevice;      // referenced
    PSTORAGE_CONTEXT StorageContext;   // referenced
    PUMCB_CHANNEL Channel;             // referenced
    PDEVICE_OBJECT VolumeDeviceObject;

    ULONG BytesPerSector;
    USHORT SectorSize;

    PFILE_OBJECT LockOwner;  // the file object that locked the volume

    ULONG VcbState;    // VCB_STATE_FLAG_*
    ULONG VcbOptions;  // given meaning by the request Parts that test them

    ULONG VcbCondition;  // VCB_CONDITION

    ULONG ChangeCount;  // media change count of the last verify

    LIST_ENTRY VolumeList;  // a list of the volume's own, initialised empty

    StorLibWorker* PostingWorker;

    PFCB RootDcb;

    LIST_ENTRY LinkList;  // every LINK_OBJECT of the volume
    LIST_ENTRY FcbList;   // every FCB of the volume except the root

    ULONG LinkCount;

    // Cleanup and close: user volume opens, opens without write or delete access, file
    // records without a file object left, and the volume's delayed closes, oldest first
    // (FsDelayedCloseMutex).
    ULONG DirectOpenCount;
    ULONG ReadOnlyCount;
    ULONG UnopenedFcbCount;  // file records no file object has open, from their creation
    LIST_ENTRY DelayedCloseList;
    LONG DelayedClosesInHand;  // taken off the queue by the worker, which left the volume
    BOOLEAN RecordDeleted;  // set whenever a close deletes a file record
    SHARE_ACCESS ShareAccess;  // of user volume opens

    // Opens (create): the volume's own section pointers, and the token user of the process
    // that mounted the storage (paged; none when it could not be read), who may lock the
    // volume.
    SECTION_OBJECT_POINTERS SectionObjectPointers;
    PSID StorageOwnerSid;

    PKTHREAD VerifyThread;

    LIST_ENTRY VolumeCcbList;  // handle records of user volume opens

    // Process rules and the serving process.
    PPROCESS_LIST DeniedProcesses;
    PPROCESS_LIST GrantedProcesses;
    UNICODE_STRING ServingProcessImageName;
    HANDLE ServingProcessId;

    PUMCB_WAIT_BLOCK DefaultQueue;  // for requests that concern no file

    WCHAR FileSystemName[10];  // "FAT32" when the mount gave none
    USHORT FileSystemNameLength;

    USHORT MaxNameLength;  // bytes
    USHORT MaxPathLength;  // bytes
    PWSTR NameBuffer;      // paged, MaxNameLength bytes

    PVOLUME_CACHE VolumeCache;

    // Deferred dereferences.
    FAST_MUTEX DereferenceMutex;
    LIST_ENTRY DeferredDereferenceLinks;
    KEVENT DereferenceEvent;
    BOOLEAN DereferenceStop;
    PETHREAD DereferenceThread;
    ULONG DeferredVcbDereferences;
    ULONG UnreferencedFcbCount;  // file records whose last reference went

    // The name cache: every entry of the volume's tables, newest at the head, and the mutex
    // that guards the list, its count and every table of the volume.
    FAST_MUTEX NameCacheMutex;
    LIST_ENTRY NameCacheList;
    ULONG NameCacheCount;

    ULONGLONG MaxFileSize;  // 0: no limit

    // The flush worker (flushwk.cpp): files whose last handle went, in queueing order, their
    // cached data written and, when asked, their sections closed in the background.
    LIST_ENTRY FlushWorkerList;
    FAST_MUTEX FlushWorkerMutex;  // guards the list and each file's queued mark
    KEVENT FlushWorkerEvent;      // synchronization: work to do
    PETHREAD FlushWorkerThread;   // referenced
    BOOLEAN FlushWorkerStop;

    // The change journal's record; no journal is ever written.
    ULONGLONG UsnJournalId;  // 0: none created
    ULONGLONG UsnMaximumSize;
    ULONGLONG UsnAllocationDelta;

    // The backing directory: below it every name of the volume has its real counterpart.
    UNICODE_STRING BackingDirectoryName;  // paged
    HANDLE BackingDirectoryHandle;        // kernel handle
    ULONG BackingDirectoryFlags;          // BACKING_ROUTING_*
} VCB, *PVCB;

typedef enum _VCB_CONDITION {
    VcbGood = 1,
    VcbNeedsVerify = 2,
    VcbBad = 3  // dismounted or invalidated
} VCB_CONDITION;

#define VCB_STATE_FLAG_LOCKED 0x00000001
#define VCB_STATE_FLAG_MOUNTED 0x00000002
#define VCB_STATE_FLAG_DIRTY 0x00000008
#define VCB_STATE_FLAG_SHUTDOWN 0x00000010
#define VCB_STATE_FLAG_CREATE_IN_PROGRESS 0x00000020  // a create purges a cache section
#define VCB_STATE_FLAG_CLOSE_IN_PROGRESS 0x00000040
#define VCB_STATE_FLAG_CLEANUP_REQUESTS 0x00000100  // mount flag 0x200
#define VCB_STATE_FLAG_MOUNT_0400 0x00000200
#define VCB_STATE_FLAG_VERIFY_NOT_SET 0x00000800
#define VCB_STATE_FLAG_WRITE_PROTECTED 0x00001000
#define VCB_STATE_FLAG_DISMOUNTED 0x00004000
#define VCB_STATE_FLAG_VPB_SWAPPED 0x00008000
#define VCB_STATE_FLAG_DELETING 0x00010000
#define VCB_STATE_FLAG_PROCESS_RULES 0x00040000
#define VCB_STATE_FLAG_BYPASS_CACHE 0x00080000  // mount flag 0x1
#define VCB_STATE_FLAG_MOUNT_0002 0x00100000
#define VCB_STATE_FLAG_MOUNT_0004 0x00200000
#define VCB_STATE_FLAG_METADATA_CACHE_OFF 0x00400000
#define VCB_STATE_FLAG_DISMOUNT_ALLOWED 0x00800000
#define VCB_STATE_FLAG_MOUNT_0010 0x01000000
#define VCB_STATE_FLAG_MOUNT_0020 0x02000000
#define VCB_STATE_FLAG_MOUNT_0040 0x04000000
#define VCB_STATE_FLAG_CHANGE_TIMES 0x08000000  // mount flag 0x20000 or "NTFS"
#define VCB_STATE_FLAG_MOUNT_0080 0x10000000
#define VCB_STATE_FLAG_BLOCK_CACHE_UNUSED 0x20000000
#define VCB_STATE_FLAG_NAME_CACHE_OFF 0x40000000
#define VCB_STATE_FLAG_MOUNT_0100 0x80000000

// Volume options the file requests test.
#define VCB_OPTION_CACHE_DROP_AT_CLOSE 0x00000001   // cache option 1: a file's last handle drops its blocks
#define VCB_OPTION_CACHE_WRITE_THROUGH 0x00000002   // cache option 2: block cache writes go through
#define VCB_OPTION_VALID_DATA_REQUESTS 0x00000004      // mount flag 0x800: kind 20 is sent
#define VCB_OPTION_ALLOCATION_FOLLOWS_SIZE 0x00000008  // mount flag 0x4000
#define VCB_OPTION_HARD_LINKS 0x00000010               // mount flag 0x1000
#define VCB_OPTION_CREATE_HARD_LINKS 0x00000020        // mount flag 0x2000
#define VCB_OPTION_BACKING_FILE_INFORMATION 0x00000040  // mount flag 0x8000: an opened backing file's information
#define VCB_OPTION_QUOTAS 0x00000200                    // mount flag 0x80000
// Unknown control codes reach the serving process (mount flag 0x8000), also those of the
// system's own function numbers (mount flag 0x10000).
#define VCB_OPTION_FSCTL_PASSTHROUGH 0x00000040
#define VCB_OPTION_FSCTL_SYSTEM_CODES 0x00000080
#define VCB_OPTION_BACKING_DIRECTORY 0x00000800         // a backing directory is attached
#define VCB_OPTION_SIZE_REPORTS 0x00001000              // size changes go to the serving process
#define VCB_OPTION_ORIGINATOR_IDS 0x00002000            // mount flag 0x400000: opens name their opener

//
// FCB: a file, directory or root directory, in a paged and a non-paged part.
//
typedef struct _NONPAGED_FCB {
    ERESOURCE Resource;
    ERESOURCE PagingIoResource;
    volatile LONG OutstandingAsyncWrites;
    KEVENT OutstandingAsyncEvent;  // signalled while the count is 0
    FAST_MUTEX AdvancedFcbHeaderMutex;
    FAST_MUTEX BlockCacheMutex;  // files only
} NONPAGED_FCB, *PNONPAGED_FCB;

struct _FCB {
    // Node type VEXO_NTC_FCB, VEXO_NTC_DCB or VEXO_NTC_ROOT_DCB.
    FSRTL_ADVANCED_FCB_HEADER Header;

    PVOID Oplock;  // files, and directories from Windows 6.2

    PNONPAGED_FCB NonPaged;

    struct _VCB* Vcb;

    ULONG FcbState;  // FCB_STATE_*

    ULONG FcbCondition;  // FCB_CONDITION, FcbGood at creation

    ULONG OpenCount;  // file objects not yet closed
    ULONG ReferenceCount;
    ULONG HandleCount;           // handles not yet cleaned up
    ULONG NonCachedHandleCount;  // of those, opened without intermediate buffering
    // Opens the serving process answered; its file context dies with the close notice that
    // brings this to 0.
    ULONG UserOpenCount;
    SHARE_ACCESS ShareAccess;  // of the handles not yet cleaned up

    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;  // kept only with VCB_STATE_FLAG_CHANGE_TIMES

    ULONG Attributes;

    ULONG LinkCount;  // from the serving process; 1 for a named stream

    ULONGLONG FileId;

    // Cleared at creation; the request Parts that use them give them their meaning.
    ULONG Reserved1;
    ULONG Reserved2;

    LIST_ENTRY CcbList;

    LIST_ENTRY FcbLinks;  // in VCB::FcbList, not for the root

    // Files only.
    PFILE_LOCK FileLock;
    PFILE_CACHE FileCache;
    LIST_ENTRY FileList;  // must be empty when the record is deleted

    // Backing file (FCB_STATE_BACKING_FILE).
    HANDLE BackingFileHandle;
    PFILE_OBJECT BackingFileObject;
    UNICODE_STRING BackingFileName;
    ULONG BackingRoutingFlags;  // BACKING_ROUTING_*

    LIST_ENTRY LinkList;  // the record's LINK_OBJECTs

    PUMCB_WAIT_BLOCK Queue;  // every request about this file

    ULONGLONG FileContext;  // the serving process's context for the file

    // The cache manager's and the memory manager's sections of the file, flushed and purged
    // when the volume is locked, verified or invalidated.
    SECTION_OBJECT_POINTERS SectionObjectPointers;

    // The cache manager's side: the thread writing the file for it (between its lazy-write
    // callbacks), and the allocation size the file reports.
    PETHREAD LazyWriterThread;
    LARGE_INTEGER ReportedAllocationSize;

    // Files only: the flush worker's link (VCB::FlushWorkerMutex), and the buffers handed out
    // for MDL transfers past the Windows cache (NONPAGED_FCB::AdvancedFcbHeaderMutex).
    LIST_ENTRY FlushWorkerLinks;
    BOOLEAN FlushWorkerQueued;
    BOOLEAN FlushWorkerCloseSections;
    LIST_ENTRY MdlTransferList;
};

typedef enum _FCB_CONDITION {
    FcbGood = 1,
    FcbBad = 2,
    FcbNeedsVerify = 3
} FCB_CONDITION;

#define FCB_STATE_PURGE_IN_PROGRESS 0x00000008
#define FCB_STATE_TEMPORARY 0x00000020
#define FCB_STATE_NAMED_STREAM 0x00001000  // the name begins with a colon
#define FCB_STATE_DELETED 0x00004000       // deleted at cleanup
#define FCB_STATE_MODIFIED 0x00008000      // the allocation is truncated to the file size at close
#define FCB_STATE_BACKING_FILE 0x00080000
#define FCB_STATE_BACKING_NAME_BUILT 0x00200000
// The cached information that is stale, each part asked again when next needed.
#define FCB_STATE_STALE_TIMES 0x00000100
#define FCB_STATE_STALE_ATTRIBUTES 0x00000200
#define FCB_STATE_STALE_FILE_ID 0x00000400
#define FCB_STATE_STALE_ALLOCATION 0x00000800
#define FCB_STATE_STALE_INFORMATION \
    (FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES | FCB_STATE_STALE_FILE_ID | FCB_STATE_STALE_ALLOCATION)

// The backing file is read-only; a named stream's never is.
#define BACKING_ROUTING_READ_ONLY 0x00000001
// A file with a backing file still gets these notices from the serving process.
#define BACKING_ROUTING_CREATE 0x00000020  // opens are told to the serving process too
#define BACKING_ROUTING_CLEANUP_NOTICE 0x00000040
#define BACKING_ROUTING_CLOSE_NOTICE 0x00000080
#define BACKING_ROUTING_SET_SECURITY 0x00000400       // kind 16
#define BACKING_ROUTING_QUERY_SECURITY 0x00000800     // kind 15
#define BACKING_ROUTING_BASIC_INFO 0x00002000         // kind 9
#define BACKING_ROUTING_END_OF_FILE 0x00004000        // kind 10
#define BACKING_ROUTING_VALID_DATA_LENGTH 0x00008000  // kind 20
#define BACKING_ROUTING_HARD_LINK 0x00020000          // kind 22
#define BACKING_ROUTING_QUERY_QUOTAS 0x00040000       // kind 24
#define BACKING_ROUTING_SET_QUOTAS 0x00080000         // kind 25
#define BACKING_ROUTING_DELETE 0x00200000             // kind 12
#define BACKING_ROUTING_EMPTINESS 0x00400000          // a directory's emptiness before its delete
#define BACKING_ROUTING_RENAME 0x00800000             // kind 11
// Every part the serving process may take in a file served by a backing file.
#define BACKING_ROUTING_SERVER_PARTS 0x00EEEEE0

// The root directory's file id, and where the driver's own ids start (the first one given
// out is one more).
#define FS_ROOT_FILE_ID 0x7FFFFFFFFFFFFFFFULL
#define FS_FIRST_FILE_ID_COUNTER 16

//
// CLOSE_CONTEXT: a close that had to wait, queued for the delayed-close worker. A handle's
// is inside its CCB; the volume's stream file takes a preallocated one.
//
typedef struct _CLOSE_CONTEXT {
    LIST_ENTRY GlobalLinks;  // in FsData.DelayedCloseList
    LIST_ENTRY VcbLinks;     // in VCB::DelayedCloseList
    struct _VCB* Vcb;
    PFCB Fcb;
    ULONG TypeOfOpen;
    PETHREAD Thread;  // referenced; none for the stream file
    BOOLEAN Free;     // allocated by itself, freed after its close
    SINGLE_LIST_ENTRY StackLinks;  // in FsCloseContextList while preallocated
} CLOSE_CONTEXT, *PCLOSE_CONTEXT;

//
// CCB: one open file object (non-paged).
//
typedef struct _CCB {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_CCB
    NODE_BYTE_SIZE NodeByteSize;

    LIST_ENTRY CcbLinks;  // in FCB::CcbList, or VCB::VolumeCcbList for a volume open

    ULONG Flags;  // CCB_FLAG_*

    PLINK_OBJECT Link;  // the link it was opened through

    ULONGLONG HandleContext;  // the serving process's context for this open

    PFILE_OBJECT FileObject;  // not referenced: its close deletes the record
    PEPROCESS Process;        // referenced
    PETHREAD Thread;          // referenced

    BOOLEAN CleanupDone;
    BOOLEAN CleanupSent;
    BOOLEAN CloseSent;

    // Preallocated so that neither notice can fail for want of memory; the cleanup pair
    // only on volumes with VCB_STATE_FLAG_CLEANUP_REQUESTS.
    PIRP CleanupIrp;
    PUMCB_REQUEST CleanupRequest;
    PIRP CloseIrp;
    PUMCB_REQUEST CloseRequest;

    // A directory listing through this handle: its pattern went to the serving process
    // (since the first query or the last restart), and the serving process said nothing is
    // left.
    BOOLEAN EnumerationBegun;
    BOOLEAN EnumerationExhausted;

    LIST_ENTRY OpenHandleSnapshots;  // OPEN_HANDLE_SNAPSHOT, when taken
    // The open-file snapshot's walk: the entry and the index of the open it hands out next.
    struct _OPEN_HANDLE_SNAPSHOT* CurrentSnapshot;
    ULONG CurrentSnapshotOpen;
    // A directory's: the handle and file object of its backing directory, opened by its
    // first listing.
    HANDLE ExtraHandle;  // closed when the record is deleted
    PVOID ExtraObject;   // released when the record is deleted

    CLOSE_CONTEXT CloseContext;  // while its close is delayed (CCB_FLAG_DELAYED_CLOSE)
} CCB, *PCCB;

#define CCB_FLAG_USER_SET_LAST_WRITE 0x00000010
#define CCB_FLAG_USER_SET_LAST_ACCESS 0x00000020
#define CCB_FLAG_USER_SET_CREATION 0x00000040
#define CCB_FLAG_USER_SET_CHANGE_TIME 0x00000080
#define CCB_FLAG_READ_ONLY 0x00000100  // neither write nor delete access
#define CCB_FLAG_DELETE_ON_CLOSE 0x00000800
#define CCB_FLAG_DELAYED_CLOSE 0x00010000
// The serving process answered this handle's open: its close notice counts it off the FCB.
#define CCB_FLAG_SERVER_OPENED 0x00100000
#define CCB_FLAG_SECURITY_CHANGED 0x00200000  // a security or quota change through the handle
#define CCB_FLAG_DISMOUNTED_VOLUME 0x00020000
#define CCB_FLAG_MANAGE_VOLUME 0x00040000

//
// LINK_OBJECT: one name under which a file record is reachable (paged).
//
struct _LINK_OBJECT {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_LINK_OBJECT
    NODE_BYTE_SIZE NodeByteSize;

    LIST_ENTRY FcbLinks;  // in FCB::LinkList

    PFCB Fcb;

    PLINK_OBJECT ParentLink;  // none for the root

    LIST_ENTRY ChildList;
    LIST_ENTRY SiblingLinks;  // directories at the head of the parent's list, others at the tail

    ULONG OpenCount;    // file objects not yet closed
    ULONG ReferenceCount;
    ULONG HandleCount;  // handles not yet cleaned up

    UNICODE_STRING FullName;       // NUL-terminated, paged
    UNICODE_STRING LastComponent;  // points into FullName

    ULONG Flags;  // LINK_FLAG_*

    LIST_ENTRY VcbLinks;  // in VCB::LinkList

    LIST_ENTRY DeferredDereferenceLinks;
    ULONG DeferredDereferenceCount;

    // The name cache's table of names missing in the directory this link names, and the
    // case sensitivity its next search compares with (VCB::NameCacheMutex).
    RTL_GENERIC_TABLE NameCacheTable;
    BOOLEAN NameCacheCaseSensitive;

    RTL_SPLAY_LINKS NameTreeLinks;  // in the parent directory's name tree (LINK_FLAG_IN_USE)
    PRTL_SPLAY_LINKS ChildNameTree; // root of the tree of this directory's children
};

#define LINK_FLAG_IN_USE 0x00000001  // in its parent directory's name tree
#define LINK_FLAG_NO_VERIFY 0x00000002  // unopened, it passes file verification at once
#define LINK_FLAG_DELETE_PENDING 0x00000004  // the name goes at its last handle's cleanup

// The longest full name a link may have, NUL included.
#define FS_MAX_FULL_NAME_BYTES 65535

//
// Open-handle snapshot (paged), chained in CCB::OpenHandleSnapshots.
//
typedef struct _OPEN_HANDLE_ENTRY {
    ULONG ProcessId;
    BOOLEAN CleanupDone;
    UCHAR Reserved[3];
} OPEN_HANDLE_ENTRY, *POPEN_HANDLE_ENTRY;
C_ASSERT(sizeof(OPEN_HANDLE_ENTRY) == 8);

typedef struct _OPEN_HANDLE_SNAPSHOT {
    LIST_ENTRY SnapshotLinks;
    UNICODE_STRING FullName;  // empty for the volume
    ULONG HandleCount;
    ULONG UncleanedHandleCount;
    OPEN_HANDLE_ENTRY Handles[1];
} OPEN_HANDLE_SNAPSHOT, *POPEN_HANDLE_SNAPSHOT;

//
// IRP_CONTEXT: one request in flight (non-paged).
//
typedef struct _IRP_CONTEXT {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_IRP_CONTEXT
    NODE_BYTE_SIZE NodeByteSize;

    PIRP OriginatingIrp;

    UCHAR MajorFunction;
    UCHAR MinorFunction;

    PDEVICE_OBJECT RealDevice;

    LIST_ENTRY WorkQueueLinks;  // while queued on a posting worker

    NTSTATUS ExceptionStatus;

    ULONG Flags;  // IRP_CONTEXT_FLAG_*

    PVCB Vcb;

    PKEVENT CompletionEvent;  // signalled when a completion frees the context

    PETHREAD OriginatingThread;  // referenced
} IRP_CONTEXT, *PIRP_CONTEXT;

#define IRP_CONTEXT_FLAG_WAIT 0x00000002
#define IRP_CONTEXT_FLAG_WRITE_THROUGH 0x00000004
#define IRP_CONTEXT_FLAG_DISABLE_WRITE_THROUGH 0x00000008
#define IRP_CONTEXT_FLAG_NOT_TOP_LEVEL 0x00000010
#define IRP_CONTEXT_FLAG_DISABLE_POPUPS 0x00000020
#define IRP_CONTEXT_FLAG_DEFERRED_WRITE 0x00000040  // the cache manager deferred the write once
#define IRP_CONTEXT_FLAG_VERIFY_READ 0x00000080  // a read of the volume's verify thread
#define IRP_CONTEXT_FLAG_STACK_OVERFLOW 0x00000100  // a read on the stack-overflow thread
#define IRP_CONTEXT_FLAG_POSTED 0x00000200

//
// NAME_CACHE_ENTRY: a name the serving process reported missing in a directory; the element
// of its link's table, the name inline when it fits, else in non-paged pool.
//
#define NAME_CACHE_INLINE_NAME_BYTES 40
#define NAME_CACHE_VOLUME_LIMIT 256

typedef struct _NAME_CACHE_ENTRY {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_NAME_CACHE_ENTRY
    NODE_BYTE_SIZE NodeByteSize;
    PLINK_OBJECT Link;
    UNICODE_STRING Name;
    LIST_ENTRY VolumeLinks;  // newest at the head
    WCHAR InlineName[NAME_CACHE_INLINE_NAME_BYTES / sizeof(WCHAR)];
} NAME_CACHE_ENTRY, *PNAME_CACHE_ENTRY;

//
// STORAGE_CONTEXT: the core's record of one storage of the storage bus (non-paged), from
// the storage's creation to its removal.
//
// What the mount of the storage's media gave: the volume reads it at its initialisation.
typedef struct _STORAGE_IDENTITY {
    HANDLE ProcessId;  // of the mounting process
    ULONG MountFlags;  // STORAGE_MOUNT_FLAG_*
    USHORT MaxNameLength;  // bytes
    USHORT MaxPathLength;  // bytes
    ULONG SectorSize;
    USHORT FileSystemNameLength;  // bytes
    WCHAR FileSystemName[10];
} STORAGE_IDENTITY, *PSTORAGE_IDENTITY;

typedef struct _STORAGE_CONTEXT {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_STORAGE_CONTEXT
    NODE_BYTE_SIZE NodeByteSize;
    PDEVICE_OBJECT StorageDevice;
    BOOLEAN Removable;  // FILE_REMOVABLE_MEDIA of the storage device
    FAST_MUTEX Mutex;   // guards the fields below
    ULONG StorageId;
    PUMCB_CHANNEL Channel;  // of the mounted media, or none
    STORAGE_IDENTITY Identity;
} STORAGE_CONTEXT;

//
// THREAD_LIST_ENTRY: the serving threads of one process (non-paged), from the first thread
// attached to a channel to the last one detached.
//
#define THREAD_LIST_INLINE_IDS 20

typedef struct _THREAD_LIST_ENTRY {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_THREAD_LIST_ENTRY
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY Links;  // in the registry's list
    HANDLE ProcessId;
    USHORT ThreadCount;
    USHORT Capacity;
    ULONG Flag;  // STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS of the first thread's mount
    HANDLE* ThreadIds;          // InlineIds or AllocatedIds
    HANDLE* AllocatedIds;       // non-paged, or none
    HANDLE InlineIds[THREAD_LIST_INLINE_IDS];
} THREAD_LIST_ENTRY, *PTHREAD_LIST_ENTRY;

//
// FILTER_DEVICE_EXTENSION: the extension of every filter device the driver attaches to
// another file system's control device or to one of its volumes.
//
typedef struct _FILTER_DEVICE_EXTENSION {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_FILTER_DEVICE_EXTENSION
    NODE_BYTE_SIZE NodeByteSize;
    PDEVICE_OBJECT LowerDevice;   // the device this filter is attached to
    PDEVICE_OBJECT FilterDevice;
    PDEVICE_OBJECT Target;        // the control device, or the volume device
    PDEVICE_OBJECT RealDevice;    // the volume's disk; none for a control-device filter
    volatile LONG RequestsInFlight;  // mounts and loads in its dispatch, interlocked
} FILTER_DEVICE_EXTENSION, *PFILTER_DEVICE_EXTENSION;
