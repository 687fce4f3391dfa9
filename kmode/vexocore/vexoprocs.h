// The file system core's global data and the routines its sources share.
#pragma once

#include "struc.h"

#define VEXO_POOL_TAG TORV_POOL_TAG('V', 'e', 'x', 'o')
#define VEXO_NAME_CACHE_TAG TORV_POOL_TAG('V', 'e', 'N', 'c')

//
// Global data (vexodata.cpp).
//
extern GLOBAL_DATA FsData;

// Every version test of the core reads these, recorded at start.
extern ULONG FsMajorVersion;
extern ULONG FsMinorVersion;

// By system size: the most delayed closes queued, and the unopened records kept per volume.
extern ULONG FsMaxDelayedCloseCount;
extern ULONG FsMaxUnopenedRecordCount;

extern GUID FsStorLibBusGuid;
extern GUID FsMntNtfMailslotGuid;
extern UNICODE_STRING FsServiceName;  // the registry path's last component, NUL-terminated

extern volatile LONG64 FsFileIdCounter;

// Preallocated close contexts, guarded by FsData.CloseContextSpinLock.
extern SINGLE_LIST_ENTRY FsCloseContextList;
extern FAST_MUTEX FsDelayedCloseMutex;

extern NPAGED_LOOKASIDE_LIST FsIrpContextLookasideList;
extern NPAGED_LOOKASIDE_LIST FsCcbLookasideList;
extern NPAGED_LOOKASIDE_LIST FsNonPagedFcbLookasideList;
extern PAGED_LOOKASIDE_LIST FsFcbLookasideList;
extern PAGED_LOOKASIDE_LIST FsLinkLookasideList;

// Kernel routines that not every Windows version exports, looked up by name at start; a
// slot stays NULL when the running system lacks the routine, and its user takes the older
// path. In lookup order.
typedef enum _FS_OPTIONAL_ROUTINE {
    OptFsRtlRegisterFileSystemFilterCallbacks,
    OptIoAttachDeviceToDeviceStackSafe,
    OptIoEnumerateDeviceObjectList,
    OptIoGetLowerDeviceObject,
    OptIoGetDeviceAttachmentBaseRef,
    OptIoGetDiskDeviceObject,
    OptIoGetAttachedDeviceReference,
    OptRtlGetVersion,
    OptZwQueryDirectoryObject,
    OptFsRtlRegisterUncProviderEx,
    OptIoRegisterFsRegistrationChangeEx,
    OptFsRtlCheckOplockEx,
    OptIoUnregisterPlugPlayNotificationEx,
    OptFsRtlOplockIsSharedRequest,
    OptFsRtlCheckLockForOplockRequest,
    OptFsRtlOplockBreakH,
    OptFsRtlCurrentOplockH,
    OptFsRtlAreThereCurrentOrInProgressFileLocks,
    OptKeAreAllApcsDisabled,
    OptFsRtlAreVolumeStartupApplicationsComplete,
    OptMmDoesFileHaveUserWritableReferences,
    OptFsRtlDismountComplete,
    OptFsRtlGetSectorSizeInformation,
    OptFsRtlAreThereWaitingFileLocks,
    OptRtlAbsoluteToSelfRelativeSD,
    FsOptionalRoutineCount
} FS_OPTIONAL_ROUTINE;

extern PVOID FsOptionalRoutines[FsOptionalRoutineCount];

//
// Start-up, unload and the service's registry parameters (init.cpp).
//
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS PrepareDriverUnload();
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

// Both open the service's Parameters subkey, creating it when missing.
NTSTATUS RegistryQueryParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, PULONG Type, PVOID Data,
                                PULONG Length);
NTSTATUS RegistrySetParameter(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, ULONG Type, PVOID Data,
                              ULONG Length);
NTSTATUS LoadRegistryGuid(PCUNICODE_STRING RegistryPath, PCWSTR ValueName, GUID* Guid);

NTSTATUS RegisterInterfaceNotification();
VOID UnregisterInterfaceNotification();

//
// Request routing (dispatch.cpp) and the file system's entries.
//
NTSTATUS DriverDispatchRouter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsdDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsdCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);             // create.cpp
NTSTATUS FsdCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);            // cleanup.cpp
NTSTATUS FsdClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);              // close.cpp
NTSTATUS FsdFileSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);  // fsctl.cpp
NTSTATUS FsdRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);               // read.cpp
NTSTATUS FsdPnp(PDEVICE_OBJECT VolumeDevice, PIRP Irp);                // pnp.cpp
NTSTATUS FsCommonPnp(PIRP_CONTEXT IrpContext);
NTSTATUS FsdWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);              // write.cpp
NTSTATUS FsdFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);       // flush.cpp
NTSTATUS FsdSetInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp);     // setinfo.cpp
NTSTATUS FsdQueryInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp);   // fileinfo.cpp
NTSTATUS FsdQueryVolumeInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp);  // volinfo.cpp
NTSTATUS FsdSetVolumeInformation(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsdDirectoryControl(PDEVICE_OBJECT VolumeDevice, PIRP Irp);   // dirctrl.cpp
// The private codes sent to a volume (vexofsctl.cpp): each completes or posts its request.
BOOLEAN FsIsPrivateVolumeCode(ULONG FsControlCode);
NTSTATUS FsPrivateVolumeControl(PIRP_CONTEXT IrpContext, PIRP Irp);
// The volume's backing directory closed and forgotten, if one is attached (backattach.cpp).
VOID FsReleaseBackingDirectory(PVCB Vcb);

// The common routines the entries and the posting worker run; each completes or posts its
// request itself.
NTSTATUS FsCommonCreate(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonCleanup(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonFileSystemControl(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonRead(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonWrite(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonFlushBuffers(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonSetInformation(PIRP_CONTEXT IrpContext);
// Set information's classes that change names (rename.cpp), under the volume and the file
// record held exclusively; STATUS_PENDING when an oplock break took the request.
NTSTATUS FsSetRenameInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb);
NTSTATUS FsSetLinkInformation(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb);
// The cached links Name of the directory leave its tree, and a file they leave without
// handles keeps no size; the caller holds the volume.
VOID FsRemoveReplacedTargetLinks(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name,
                                 BOOLEAN CaseSensitive);
// STATUS_SUCCESS when the directory opened through Ccb is empty: its backing directory
// listed, then the serving process asked unless the backing directory alone decides.
NTSTATUS FsListBackingDirectory(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb);
// Whether the serving process still hears of a change its routing bit names: always for a
// file without a backing file.
inline BOOLEAN FsRoutedToServer(PFCB Fcb, ULONG RoutingBit) {
    return !(Fcb->FcbState & FCB_STATE_BACKING_FILE) || (Fcb->BackingRoutingFlags & RoutingBit);
}
NTSTATUS FsCommonQueryInformation(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonQueryVolumeInformation(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonSetVolumeInformation(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonDirectoryControl(PIRP_CONTEXT IrpContext);
// Directory control (dirctrl.cpp). A listing waits on the caller's thread for the serving
// process (kind 5), checks and completes what it wrote, and completes the request; the
// backing directory of the root or of a backed directory answers first. A notification
// waits on the volume's notify list.
NTSTATUS FsQueryDirectory(PIRP_CONTEXT IrpContext, PIRP Irp);
// The serving process's answer in Irp checked entry by entry, the cached records brought in
// line with it: the request's status (STATUS_UNSUCCESSFUL for a malformed answer).
NTSTATUS FsFormatDirectoryEntries(PIRP Irp, PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb);
// The query passed to the directory's backing directory, opened for the handle with the
// caller's rights at its first query.
NTSTATUS FsQueryBackingDirectory(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb);
NTSTATUS FsNotifyChangeDirectory(PIRP_CONTEXT IrpContext, PIRP Irp);
// Flushes (flush.cpp). A file's Windows cache written and its requests drained, and with
// TellServer the flush notice on volumes that ask for it; a volume's every file, then the
// volume's notice. Records other than files flush nothing.
NTSTATUS FsFlushFile(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN TellServer);
// A file's Windows cache written, with the paging writes it started done; nothing without a
// data section.
VOID FsWriteCachedData(PFCB Fcb);
NTSTATUS FsFlushVolume(PIRP_CONTEXT IrpContext, PVCB Vcb);
// A file's cache written unless Flush is FALSE, then its image section flushed and its data
// purged; the request must be able to wait (else STATUS_CANT_WAIT is raised), and the caller
// holds the volume exclusive. A record deleted meanwhile on the volume leaves the rest
// undone.
VOID FsFlushAndPurgeFile(PIRP_CONTEXT IrpContext, PFCB Fcb, BOOLEAN Flush);

// The volume's flush worker (flushwk.cpp), from the volume's initialisation to its deletion.
// A queued file is worked on once per queueing and taken off by its close or deletion.
NTSTATUS FsStartFlushWorker(PVCB Vcb);
VOID FsStopFlushWorker(PVCB Vcb);
VOID FsQueueFileForFlushWorker(PFCB Fcb, BOOLEAN CloseSections);
VOID FsUnqueueFileFromFlushWorker(PFCB Fcb);
// A file's purge by the flush worker or FsFlushAndPurgeFile, with the volume held exclusive:
// the file referenced, marked purge in progress (a close its purge brings on this thread is
// delayed) and the volume's deleted-record marker cleared; at the end, with the file
// released, a record that lost its last name meanwhile goes.
VOID FsBeginFilePurge(PFCB Fcb);
VOID FsEndFilePurge(PFCB Fcb);
// The file's image section flushed for write and its data purged, then with CloseSections
// its sections closed, each step skipped once the volume's deleted-record marker is set;
// FALSE when it got set. The file is held exclusive.
BOOLEAN FsPurgeFileSections(PFCB Fcb, BOOLEAN CloseSections);

// What reads and writes share (rwsup.cpp): the request's parameters, and how its held part
// ended (complete with Status, or post once released).
struct FS_TRANSFER {
    LARGE_INTEGER StartingOffset;
    ULONG Length;
    BOOLEAN Wait;
    BOOLEAN PagingIo;
    BOOLEAN NonCached;
    BOOLEAN SynchronousFile;
};
struct FS_TRANSFER_RESULT {
    NTSTATUS Status;
    ULONG_PTR Information;
    BOOLEAN Post;
};
FS_TRANSFER FsDescribeTransfer(PIRP_CONTEXT IrpContext, PIRP Irp);
// A transfer's byte offset is at or above zero, or one of the two markers: the end of file
// and the file's current position. The request path and fast I/O refuse any other.
BOOLEAN FsIsTransferOffsetValid(PLARGE_INTEGER Offset);
// The fast-I/O state: not possible for a file in
// bad condition, a volume past the Windows cache without its block cache, or an oplock that
// forbids it; questionable with byte-range locks, writes in flight or write protection.
VOID FsSetFastIoState(PFCB Fcb);
// STATUS_SUCCESS, or the status with which the oplock package keeps or failed the request.
NTSTATUS FsCheckTransferOplock(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb);
// The file object's private cache map, with the file's sizes (none past the Windows cache).
VOID FsStartCaching(PFILE_OBJECT FileObject, PFCB Fcb);
// MDL transfers past the Windows cache (rwsup.cpp): a buffer of Length bytes listed with the
// file and described by a locked MDL that becomes the IRP's (failures raise, nothing left);
// its release with the IRP's chain, or without one the file's only buffer when it went out
// through the IRP's file object (FALSE: the chain describes no buffer of the file, and is
// left as it is); what is still listed when the record goes.
PVOID FsAllocateMdlTransfer(PIRP Irp, PFCB Fcb, ULONG Length);
BOOLEAN FsReleaseMdlTransfer(PIRP Irp, PFCB Fcb);
VOID FsFreeMdlTransferBuffers(PFCB Fcb);
// IRP_MN_COMPLETE of a read or write: the MDLs handed out go back, and an MDL write past the
// Windows cache sends its data (write.cpp: FsWriteMdlTransfer, the write's status).
NTSTATUS FsCompleteMdlReadWrite(PIRP_CONTEXT IrpContext, PIRP Irp);
NTSTATUS FsWriteMdlTransfer(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb);
// Returns once the file has no asynchronous write in flight (write.cpp).
VOID FsWaitForAsyncWrites(PFCB Fcb);

BOOLEAN FsIsControlDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS FsCompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR PriorityBoost);

//
// Request contexts (irpctx.cpp): every request of the core runs in one.
//
// Raises STATUS_INSUFFICIENT_RESOURCES, or STATUS_INVALID_DEVICE_REQUEST for a major other
// than create, close, file system control, device control and cleanup on a file object of
// a control device.
PIRP_CONTEXT FsCreateIrpContext(PIRP Irp, BOOLEAN Wait);
VOID FsDeleteIrpContext(PIRP_CONTEXT IrpContext);
// The unload stops the contexts' lookaside list once no request still holds one of it.
VOID FsStartIrpContextLookaside();
VOID FsStopIrpContextLookaside();
// Frees the context (signalling its completion event) and completes the IRP; either may be
// NULL. Returns Status.
NTSTATUS FsCompleteRequest(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS Status);
BOOLEAN FsIsIrpTopLevel(PIRP Irp);

// What an entry runs inside its request context: the common routine, or the entry's own
// choice of it.
typedef NTSTATUS (*FS_COMMON_ROUTINE)(PIRP_CONTEXT IrpContext);
// The frame of every Fsd entry: a critical region, the IRP top level when none is, a new
// context, and an exception raised inside the routine turned into the request's outcome.
NTSTATUS FsRunRequest(PIRP Irp, BOOLEAN Wait, FS_COMMON_ROUTINE CommonRoutine);

//
// Exceptions (except.cpp).
//
// Returns when the handler is to run; an unexpected status stops the system.
VOID FsExceptionFilter(PIRP_CONTEXT IrpContext, NTSTATUS ExceptionCode);
// Completes, posts or verifies the request that raised.
NTSTATUS FsProcessException(PIRP_CONTEXT IrpContext, PIRP Irp, NTSTATUS ExceptionCode);
VOID FsPopupFileCorrupt(PIRP_CONTEXT IrpContext, PFCB Fcb);

//
// Posting to the volume's worker (workque.cpp, fspdisp.cpp).
//
VOID FsPrePostIrp(PIRP_CONTEXT IrpContext, PIRP Irp);
NTSTATUS FsPostRequest(PIRP_CONTEXT IrpContext, PIRP Irp);  // STATUS_PENDING
VOID FsQueueToPostingWorker(PIRP_CONTEXT IrpContext, PIRP Irp);
VOID FsOplockComplete(PVOID Context, PIRP Irp);  // the oplock package's completion
VOID FsOplockPrePostIrp(PVOID Context, PIRP Irp);  // and its pre-post routine
// The oplock steps of the Windows that has them for the record: files from 6.1, directories
// from 6.2 (openoplk.cpp). FsRtlCheckOplockEx with the flags, waiting here without a request
// context, else handing the IRP to the oplock package (STATUS_PENDING); the oplock of the
// directory of ParentLink, which a change below it breaks (waited for here).
BOOLEAN FsHasOplockSteps(PFCB Fcb);
NTSTATUS FsCheckOplockFlags(PIRP_CONTEXT IrpContext, POPLOCK Oplock, PIRP Irp, ULONG Flags);
NTSTATUS FsCheckParentOplock(PIRP Irp, PLINK_OBJECT ParentLink, ULONG Flags);
NTSTATUS FsStartPostingWorker(PVCB Vcb);
VOID FsStopPostingWorker(PVCB Vcb);
VOID FsFspDispatch(PIRP_CONTEXT IrpContext);

//
// Resources (resrcsup.cpp): TRUE when acquired, FALSE when the context may not wait and the
// resource is busy. A request on a cleaned-up file object raises STATUS_FILE_CLOSED with
// nothing held.
//
BOOLEAN FsAcquireExclusiveVcb(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN SkipClosedCheck);
BOOLEAN FsAcquireSharedVcb(PIRP_CONTEXT IrpContext, PVCB Vcb);
BOOLEAN FsAcquireExclusiveFcb(PIRP_CONTEXT IrpContext, PFCB Fcb);
BOOLEAN FsAcquireSharedFcb(PIRP_CONTEXT IrpContext, PFCB Fcb);
// Every file's main resource of the volume, in walk order (the root, then the file list),
// waiting; released in reverse.
VOID FsAcquireAllFiles(PVCB Vcb);
VOID FsReleaseAllFiles(PVCB Vcb);
// The global resource, from threads outside a request (no critical region entered yet).
VOID FsAcquireGlobalExclusive();
VOID FsReleaseGlobal();

//
// File objects (filobsup.cpp).
//
typedef enum _TYPE_OF_OPEN {
    UnopenedFileObject = 1,
    UserFileOpen,        // file record, handle record
    UserDirectoryOpen,   // directory or root record, handle record
    UserVolumeOpen,      // volume record, handle record
    VolumeOpen,          // volume record without handle record
    DirectoryStreamFile,  // directory or root record without handle record
    FileStreamFile,       // file record without handle record
    VolumeStreamFile      // the volume's own stream file
} TYPE_OF_OPEN;

TYPE_OF_OPEN FsDecodeFileObject(PFILE_OBJECT FileObject, PVCB* Vcb, PFCB* Fcb, PCCB* Ccb);
// Record is the FCB or VCB the open names (or NULL for an unopened file object).
VOID FsSetFileObject(PFILE_OBJECT FileObject, TYPE_OF_OPEN TypeOfOpen, PVOID Record, PCCB Ccb);
VOID FsCheckFileObjectClosed(PIRP_CONTEXT IrpContext);

//
// User buffers (bufsup.cpp).
//
VOID FsLockUserBuffer(PIRP_CONTEXT IrpContext, PIRP Irp, LOCK_OPERATION Operation, ULONG Length);
PVOID FsMapUserBuffer(PIRP_CONTEXT IrpContext, PIRP Irp);
// An information answer built record by record on the stack and copied into the caller's
// buffer as far as it holds it: Offset counts every byte of the answer, also those past the
// buffer, which are never written.
struct FS_OUTPUT {
    PUCHAR Buffer;
    ULONG Length;
    ULONG Offset;
};
VOID FsPutOutput(FS_OUTPUT* Out, const VOID* Bytes, ULONG Size);
// Counted and written as zeros.
VOID FsPutZeros(FS_OUTPUT* Out, ULONG Size);
inline BOOLEAN FsOutputOverflowed(const FS_OUTPUT& Out) { return Out.Offset > Out.Length; }
// What the answer wrote: the whole buffer when it overflowed.
inline ULONG FsOutputWritten(const FS_OUTPUT& Out) { return Out.Offset < Out.Length ? Out.Offset : Out.Length; }

//
// Verification (verfysup.cpp) and change reports (notify.cpp).
//
NTSTATUS FsPerformVerify(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device);
// Each raises the status that keeps the request from going on. The volume's verify asks the
// storage for its media state first.
VOID FsVerifyVcb(PIRP_CONTEXT IrpContext, PVCB Vcb);
VOID FsCheckVcbCondition(PIRP_CONTEXT IrpContext, PVCB Vcb);
VOID FsVerifyFcb(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link);
VOID FsMarkFcbCondition(PIRP_CONTEXT IrpContext, PFCB Fcb, FCB_CONDITION Condition, BOOLEAN Recursive);
// TRUE when the real device still carries the volume's VPB and is now marked for verify.
BOOLEAN FsSetVerifyOnRealDevice(PVCB Vcb);
VOID FsReportChange(PVCB Vcb, PFCB Fcb, PCUNICODE_STRING Name, ULONG Filter, ULONG Action);

//
// Completion and error routines of the channel senders and the forwarding paths
// (compsup.cpp). A carrier is the IRP a request travels in; its context is the sender's
// request context.
//
VOID FsRequestError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
VOID FsRequestErrorCompleteContext(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
VOID FsRequestErrorCompleteIrp(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
VOID FsRequestErrorSignal(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
IO_COMPLETION_ROUTINE FsForwardedIrpCompletion;     // context: the request context
IO_COMPLETION_ROUTINE FsSynchronousIrpCompletion;   // status block and event of the IRP's sender
IO_COMPLETION_ROUTINE FsSignalEventCompletion;      // context: the event
IO_COMPLETION_ROUTINE FsSignalEventContinueCompletion;  // context: the event, or none
IO_COMPLETION_ROUTINE FsPropagatePendingCompletion;     // context: the status to keep
// The request's stack location copied to the device's, the call waited for; the request comes
// back not completed, with the device's status.
NTSTATUS FsPassDownAndWait(PDEVICE_OBJECT Device, PIRP Irp);

//
// Records, lookaside lists and names (strucsup.cpp).
//
typedef struct _FS_SYSTEM_SIZING {
    USHORT LookasideDepth;   // d: request contexts and handles; 2d for file and link records
    ULONG DelayedCloseLimit;
} FS_SYSTEM_SIZING;
FS_SYSTEM_SIZING FsQuerySystemSizing();

PCCB FsAllocateCcb();
VOID FsFreeCcb(PCCB Ccb);
PFCB FsAllocateFcb();  // both parts, or none
VOID FsFreeFcb(PFCB Fcb);
PLINK_OBJECT FsAllocateLink();
VOID FsFreeLink(PLINK_OBJECT Link);

NTSTATUS FsCopyCountedString(PCUNICODE_STRING Source, BOOLEAN NulTerminate, PUNICODE_STRING Destination);
NTSTATUS FsBuildFullName(PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PUNICODE_STRING FullName);
VOID FreeCountedStringBuffer(PUNICODE_STRING String);
// The record's backing name: Prefix, a backslash unless the record is a named stream, and
// Name; the record gets FCB_STATE_BACKING_FILE and the routing flags.
NTSTATUS FsBuildName(PFCB Fcb, PCUNICODE_STRING Prefix, PCUNICODE_STRING Name, ULONG RoutingFlags);

// Creation of file records, links and handle records (recsup.cpp). Each raises
// STATUS_INSUFFICIENT_RESOURCES or the failed step's status with what it made undone.
// A directory's or file's link is entered in the parent's name tree and the record in the
// volume's file list; Info is the serving process's answer for it.
PFCB FsCreateRootDcb(PIRP_CONTEXT IrpContext, PVCB Vcb);
PFCB FsCreateDcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name,
                 const struct _UMCB_FILE_INFORMATION* Info);
// A named stream (Name begins with a colon) takes the times, attributes and id of SourceFcb.
PFCB FsCreateFcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB SourceFcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name,
                 const struct _UMCB_FILE_INFORMATION* Info);
// Directories first among the parent's children; STATUS_DATA_OVERRUN for a full name too
// long.
PLINK_OBJECT FsCreateLink(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT ParentLink, PCUNICODE_STRING Name);
// Referencing the current process and thread (not the file object, whose last reference
// brings the close that deletes the record), with the notices
// preallocated; Link none is a volume open of the context's volume. The caller enters it in
// its record's handle list.
PCCB FsCreateCcb(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link, PFILE_OBJECT FileObject);
VOID FsDeleteCcb(PIRP_CONTEXT IrpContext, PCCB Ccb);

// A record's opens (file objects): its first leaves the volume's unopened records, and its last
// returns it to them.
VOID FsAddRecordOpen(PFCB Fcb);
VOID FsRemoveRecordOpen(PFCB Fcb);

// Deletion; each stops the system for a record still in use.
VOID FsDeleteLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link);
VOID FsDeleteFcb(PIRP_CONTEXT IrpContext, PFCB Fcb);
// The link when nothing uses it (no open, reference or child), and its file record with its
// last link; the root stays. Otherwise nothing: its last user's dereference deletes it.
VOID FsDeleteLinkIfUnused(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link);
// Deletes every link without references or children, and each file record that loses its
// last link, until nothing more can go.
VOID FsDeleteLinkSubtree(PIRP_CONTEXT IrpContext, PVCB Vcb);
// The attributes the serving process answered, with the record's archive bit kept unless its
// attributes are stale; normal is only ever alone.
ULONG FsKeepArchiveAttribute(ULONG Answered, ULONG Record, BOOLEAN Stale);

// Walks and look-ups (linksup.cpp). Depth-first, children before siblings, over the links
// below Root; NULL after the last.
PLINK_OBJECT FsGetNextChildLink(PLINK_OBJECT Current, PLINK_OBJECT Root);
// The same walk: *Current moves on, and its record is the answer.
PFCB FsGetNextFcb(PIRP_CONTEXT IrpContext, PLINK_OBJECT* Current, PLINK_OBJECT RootLink);
// Among the children of the directory's links, without touching its name tree.
PLINK_OBJECT FsFindChildLink(PFCB Directory, PCUNICODE_STRING Name, BOOLEAN IgnoreCase);
PFCB FsFindFcbById(PIRP_CONTEXT IrpContext, PVCB Vcb, ULONGLONG FileId);
// TRUE when no link of the volume has an open handle.
BOOLEAN FsIsHandleCountZero(PIRP_CONTEXT IrpContext, PVCB Vcb);
// Every link below Link (every link of the record when none) leaves its directory's name
// tree, and a record none of whose names is left there is bad.
VOID FsPurgeLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link);
VOID FsPurgeLinks(PIRP_CONTEXT IrpContext, PFCB Fcb, PLINK_OBJECT Link);
// The handles opened on Record (an FCB through Link, or the VCB), in new paged pool.
NTSTATUS FsSnapshotOpenHandles(PVOID Record, PLINK_OBJECT Link, POPEN_HANDLE_SNAPSHOT* Snapshot);
// Each leaves the list it is in.
VOID FsFreeOpenHandleSnapshot(POPEN_HANDLE_SNAPSHOT Snapshot);
VOID FsFreeOpenHandleSnapshots(PLIST_ENTRY Snapshots);

//
// Cleanup and close (cleanup.cpp, close.cpp, delclose.cpp) and their notices to the serving
// process, kinds 19 and 2 (reqcleanup.cpp, reqclose.cpp).
//
NTSTATUS FsCommonClose(PVCB Vcb, PFCB Fcb, PCCB Ccb, TYPE_OF_OPEN TypeOfOpen, PETHREAD Thread, BOOLEAN Wait,
                       PBOOLEAN VcbDeleted);
// Result mask of FsUpdateTimesAtCleanup.
#define CLEANUP_ATTRIBUTES_CHANGED 0x01
#define CLEANUP_LAST_WRITE_SET 0x02
#define CLEANUP_LAST_ACCESS_SET 0x04
#define CLEANUP_SIZE_CHANGED 0x08
#define CLEANUP_SECURITY_CHANGED 0x10
#define CLEANUP_CHANGE_TIME_SET 0x20
ULONG FsUpdateTimesAtCleanup(PIRP_CONTEXT IrpContext, PFILE_OBJECT FileObject, PFCB Fcb, PCCB Ccb);

// The notices travel on the CCB's preallocated carriers, which they take; they are never
// waited for unless an event is given, and their answers always count as success. Fcb none
// is a handle of the volume itself.
VOID FsSendCleanupRequest(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread);
// The handle's cleanup notice unless it went already (marked sent either way), when the volume
// asks for them and the record routes them to the serving process.
VOID FsSendCleanupNotice(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread);
// The close notices due of the FCB's handles opened through Link, in handle order, each marked
// sent: all but the last go unwaited (when the record routes them to the serving process),
// and the last, marked too, is the caller's to send; none when no notice is due. The FCB is
// held.
PCCB FsSendCloseNoticesButLast(PFCB Fcb, PLINK_OBJECT Link, PETHREAD Thread);
// STATUS_PENDING when queued; Size none leaves the allocation size as it is. Without Event
// the notice holds an open reference on the FCB and the CCB's link until it is answered.
NTSTATUS FsSendCloseRequest(PVCB Vcb, PFCB Fcb, PCCB Ccb, PETHREAD Thread, PLARGE_INTEGER Size, BOOLEAN Delete,
                            PKEVENT Event);
VOID FsFillCleanupRequest(PIRP Carrier, BOOLEAN Volume, ULONGLONG FileContext, ULONGLONG HandleContext);
// Size none travels as all ones; Event is signalled once the notice is answered or failed.
VOID FsFillCloseRequest(PIRP Carrier, BOOLEAN Volume, ULONG CloseFlags, ULONGLONG FileContext,
                        ULONGLONG HandleContext, PLARGE_INTEGER Size, ULONGLONG FirstTime, ULONGLONG SecondTime,
                        PKEVENT Event);
// The channel callbacks of the notices. A close notice's context is none, the VCB or a link
// whose open reference its answer drops (deferred).
NTSTATUS FsCleanupPrepare(PIRP Carrier, PVOID Context, PULONG State, struct _UMCB_DRIVER_RECORD* Record);
NTSTATUS FsCleanupReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status,
                        struct _UMCB_DRIVER_RECORD* Record);
VOID FsCleanupError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);
NTSTATUS FsClosePrepare(PIRP Carrier, PVOID Context, PULONG State, struct _UMCB_DRIVER_RECORD* Record);
NTSTATUS FsCloseReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, struct _UMCB_DRIVER_RECORD* Record);
VOID FsCloseError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status);

// The delayed-close queue (delclose.cpp).
VOID FsQueueDelayedClose(PCLOSE_CONTEXT CloseContext);
// Vcb none is the worker, which holds *HeldVcb from one entry to the next.
PCLOSE_CONTEXT FsTakeDelayedClose(PVCB Vcb, PVCB* HeldVcb);
// Closes the volume's delayed closes at once; Vcb none is the worker.
VOID FsFspClose(PVCB Vcb);
// With the volume held exclusive: its delayed closes closed, and those the worker has in
// hand waited for a while, with the volume left meanwhile, as their closes need it.
VOID FsCloseDelayedClosesOfVolume(PVCB Vcb);
// One close context per volume stream file that may still close (a volume's initialisation
// pushes one); TakeCloseContext answers none only when none was pushed.
NTSTATUS PreallocateCloseContext();
PCLOSE_CONTEXT TakeCloseContext();

KDEFERRED_ROUTINE DelayedCloseDpc;
IO_WORKITEM_ROUTINE DelayedCloseWorkItem;

//
// Volume records (strucsup.cpp, derefsup.cpp, vollock.cpp, dismount.cpp).
//
// Raises its failure status with the steps done undone.
VOID FsInitializeVcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PDEVICE_OBJECT StorageDevice, PVPB Vpb,
                     PDEVICE_OBJECT VolumeDevice);
// Releases the caller's hold of the volume resource, then the whole record.
VOID FsDeleteVcb(PIRP_CONTEXT IrpContext, PVCB Vcb);

// Record is an FCB with the link it was opened through, or the VCB itself (Link unused).
VOID FsIncrementOpenCounts(PVOID Record, PLINK_OBJECT Link);
// Without Now the counts drop later on the volume's dereference thread, which needs no lock
// of the caller's.
VOID FsDereferenceLink(PVOID Record, PLINK_OBJECT Link, BOOLEAN Now);
// The link's dereferences still waiting for the dereference thread, applied now (under the
// volume resource).
VOID FsApplyDeferredDereferences(PVCB Vcb, PLINK_OBJECT Link);
NTSTATUS FsStartDereferenceThread(PVCB Vcb);
VOID FsStopDereferenceThread(PVCB Vcb);
// A system thread of the volume, referenced in Thread; stopping it sets Stop, signals Event
// and waits for the thread to end.
NTSTATUS FsStartVolumeThread(PKSTART_ROUTINE Routine, PVCB Vcb, PETHREAD* Thread);
VOID FsStopVolumeThread(PETHREAD* Thread, PBOOLEAN Stop, PKEVENT Event);

NTSTATUS FsLockVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject);
NTSTATUS FsUnlockVolume(PIRP_CONTEXT IrpContext, PVCB Vcb, PFILE_OBJECT FileObject);
VOID FsClearVolumeLockState(PVCB Vcb);

// Requests of the create path to the serving process (reqcreate.cpp). Each waits without a
// time limit; a time-out while the serving process holds the request answers STATUS_RETRY,
// and what the serving process answers later is handed back to it with a cleanup and a close
// notice.
//
// Kind 1 for a file or directory: Ccb's link names it; DesiredAccess is the open's after the
// core's adjustments; AllocationSize and SecurityDescriptor may be none. On success the FCB
// holds the file context (and a backing file the answer brought) and Ccb the handle context.
NTSTATUS FsSendCreateRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG CreateOptions,
                             PACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG ShareAccess,
                             ULONG FileAttributes, const ULONGLONG* AllocationSize, PACCESS_TOKEN Token,
                             PSECURITY_DESCRIPTOR SecurityDescriptor);
// Kind 1 for the volume itself, for the opener Ccb records.
NTSTATUS FsSendOpenVolumeRequest(PVCB Vcb, PCCB Ccb, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                                 PACCESS_TOKEN Token);
// Kind 17: the path from the volume root of the file with FileId, into NameBuffer of the
// volume's maximum path length; NameLength in bytes.
NTSTATUS FsSendGetFileNameByIdRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PACCESS_TOKEN Token, ULONGLONG FileId,
                                      PWSTR NameBuffer, PUSHORT NameLength);

// Mount and verify (volmount.cpp) and the label request, kind 4 (reqlabel.cpp). The mount
// leaves the request to its caller; the verify completes or posts it.
NTSTATUS FsMountVolume(PIRP_CONTEXT IrpContext, PDEVICE_OBJECT TargetDevice, PVPB Vpb);
NTSTATUS FsVerifyVolume(PIRP_CONTEXT IrpContext, PIRP Irp);
// Label none asks for the serial number alone; a label of more than the VPB holds, or of a
// part of a character, is refused.
NTSTATUS FsSendVolumeLabelRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PULONG SerialNumber, PWSTR Label,
                                  PUSHORT LabelLength);
// Every file below Root with a section: flushed unless Flush is FALSE, then purged, with its
// image section when asked (purgesup.cpp).
VOID FsFlushAndPurgeSubtree(PIRP_CONTEXT IrpContext, PFCB Root, BOOLEAN Images, BOOLEAN Flush);
// The whole volume's cached data dropped, with the volume held exclusively: for its removal
// as it stands, for the purge code and a query for removal after a flush of every file and
// of the storage (purgesup.cpp).
typedef enum _FS_PURGE_MODE { FsPurgeForRemoval = 0, FsPurgeAfterFlush = 1 } FS_PURGE_MODE;
VOID FsPurgeVolume(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, FS_PURGE_MODE Mode);

// Under the VPB spin lock: the device gets the spare VPB and the volume keeps its old one.
BOOLEAN FsSwapVpb(PIRP_CONTEXT IrpContext, PVCB Vcb);
VOID FsAddVpbReferences(PVCB Vcb, LONG Count);
// TRUE when the volume was deleted with its device; the caller's hold of the volume resource
// went with it.
BOOLEAN FsCheckForDismount(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN Force);
// The same for a caller that itself holds CallerReferences of the volume's VPB: the volume
// may go with them still held, its VPB then left for their release to free.
BOOLEAN FsCheckForDismountCounting(PIRP_CONTEXT IrpContext, PVCB Vcb, BOOLEAN Force, ULONG CallerReferences);
VOID FsFreeIdleVolumes(PIRP_CONTEXT IrpContext);
// Each completes its IRP.
NTSTATUS FsDismountVolume(PIRP_CONTEXT IrpContext, PIRP Irp);
// The oplock requests and acknowledgements (oplock.cpp); completes the request or leaves it to
// the oplock package.
NTSTATUS FsFsctlOplock(PIRP_CONTEXT IrpContext, PIRP Irp);
NTSTATUS FsInvalidateVolumes(PIRP Irp);

// Codes answered by the serving process (fsctlpass.cpp); each completes or posts its request.
// The codes the file system does not know, as the volume's mount lets them pass:
NTSTATUS FsFsctlPassToUserMode(PIRP_CONTEXT IrpContext, PIRP Irp);
// FSCTL_VEXO_USER_FSCTL_A and _B on a volume handle, with their u32:
NTSTATUS FsFsctlUserRequest(PIRP_CONTEXT IrpContext, PIRP Irp);

//
// Modules started and stopped by start-up and unload.
//
// Process tracker (prhook.cpp).
NTSTATUS ProcTrackStart(BOOLEAN WithNotify);
VOID ProcTrackStop();
// The full image name of a process (Process, when given, saves the lookup by id); the caller
// frees it with FreeCountedStringBuffer.
NTSTATUS GetProcessImageName(HANDLE ProcessId, PEPROCESS Process, PUNICODE_STRING Name);
// The object name of the file a path opens (a path without a leading backslash is a DOS
// path), into a NUL-terminated pool copy the caller frees with FreeCountedStringBuffer.
NTSTATUS ResolveLinkPath(PCUNICODE_STRING Path, PUNICODE_STRING ObjectName);
NTSTATUS ResolveCsrssPath();
VOID FreeCsrssPath();
// What the tracker knows of a process; the parent is STATUS_NOT_FOUND when unknown.
NTSTATUS ProcTrackGetParent(HANDLE ProcessId, PHANDLE ParentId);
BOOLEAN ProcTrackHasExited(HANDLE ProcessId);
BOOLEAN ProcTrackHasNotify();
// Returns once the processes running at the start are entered.
VOID ProcTrackWaitForListing();

// Process lists (proclist.cpp; the records are in proclist.h).
VOID ProcListStartup();
// Drops the id's entries from every list; with EvenWithChildren FALSE only those that do not
// include child processes.
VOID ProcListForgetId(HANDLE ProcessId, BOOLEAN EvenWithChildren);
VOID ProcListInitialize(PPROCESS_LIST List);
VOID ProcListUninitialize(PPROCESS_LIST List);
NTSTATUS ProcListAddId(PPROCESS_LIST List, ULONG ProcessId, BOOLEAN IncludeChildren, ULONG AccessMask,
                       BOOLEAN Replace);
NTSTATUS ProcListAddName(PPROCESS_LIST List, PCUNICODE_STRING Name, BOOLEAN IncludeChildren, ULONG AccessMask,
                         BOOLEAN Replace);
NTSTATUS ProcListAddNameAllAccess(PPROCESS_LIST List, PCUNICODE_STRING Name, BOOLEAN IncludeChildren);
NTSTATUS ProcListRemoveById(PPROCESS_LIST List, ULONG ProcessId);
NTSTATUS ProcListRemoveName(PPROCESS_LIST List, PCUNICODE_STRING Name);
ULONG ProcListCountIds(PPROCESS_LIST List);
ULONG ProcListCountNames(PPROCESS_LIST List);
VOID ProcListClear(PPROCESS_LIST List);
NTSTATUS ProcListEnumIds(PPROCESS_LIST List, ULONG FirstIndex, BOOLEAN OneOnly, PVOID Buffer, PULONG Length);
NTSTATUS ProcListEnumNames(PPROCESS_LIST List, ULONG FirstIndex, BOOLEAN OneOnly, PVOID Buffer, PULONG Length);
BOOLEAN ProcListMatch(PPROCESS_LIST List, HANDLE ProcessId, ULONG Mask, ULONG Mode);  // PROCESS_MATCH_MODE
BOOLEAN ProcListContainsProcess(PPROCESS_LIST List, HANDLE ProcessId);

// A volume's process rules (procrule.cpp).
NTSTATUS FsInitProcessRules(PVCB Vcb);
VOID FsFreeProcessRules(PVCB Vcb);
NTSTATUS FsSetServingProcess(PVCB Vcb, BOOLEAN On, HANDLE ProcessId);
BOOLEAN FsIsServingProcess(PVCB Vcb);
BOOLEAN FsCheckProcessAccess(PVCB Vcb, HANDLE ProcessId, ACCESS_MASK DesiredAccess);
BOOLEAN FsIsCsrssProcess(HANDLE ProcessId);
BOOLEAN FsHasManageVolumePrivilege(PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode);
// The token user of the process that mounted the volume's storage, kept in the volume for
// the opens that may lock it (opencheck.cpp); none when the process is gone.
NTSTATUS FsCaptureStorageOwner(PVCB Vcb, HANDLE ProcessId);

// Request channel (channel.cpp).
NTSTATUS ChannelStart(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* ChannelDevice);
VOID ChannelStop();
NTSTATUS ChannelDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The channel device's fast I/O: a serving thread's exchange with no IRP.
PFAST_IO_DISPATCH ChannelFastIoDispatch();

//
// Storage emulation: the core behind the storage bus's virtual disks (storemul.cpp, the
// callback table, the contexts and the mounted media; stsize.cpp, the disk size;
// stsector.cpp, the sectors and the marker by which the core knows its own disks).
//
// Hands the core's callbacks to the storage bus library and starts it.
NTSTATUS StorageRegisterCallbacks(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The slots of the callback table, as the storage bus library calls them.
NTSTATUS StorageCreateContext(PDEVICE_OBJECT StorageDevice, ULONG StorageId, ULONG_PTR Unused1, ULONG_PTR Unused2,
                              ULONG_PTR Unused3, PVOID* Context);
VOID StorageFreeContext(PDEVICE_OBJECT StorageDevice, PVOID Context);
// In the mounting process: the answer is the handle of the storage's new channel there.
NTSTATUS StorageMount(PDEVICE_OBJECT StorageDevice, PVOID Context, ULONG_PTR Unused, PVOID MountBlock,
                      ULONG MountBlockLength, PVOID Output, PUSHORT OutputLength);
VOID StorageWaitReady(PDEVICE_OBJECT StorageDevice, PVOID Context);
VOID StorageUnmount(PDEVICE_OBJECT StorageDevice, PVOID Context);
NTSTATUS StorageGetSize(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG SizeInSectors);
NTSTATUS StorageVerifyUnsupported(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector,
                                  ULONG SectorCount);
NTSTATUS StorageRead(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                     PVOID Buffer);
NTSTATUS StorageWrite(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG FirstSector, ULONG SectorCount,
                      PVOID Buffer);

// The storage's channel, referenced; STATUS_INVALID_DEVICE_STATE without a context or media.
NTSTATUS StorageReferenceOwner(PDEVICE_OBJECT StorageDevice, PUMCB_CHANNEL* Channel);
// STATUS_INVALID_DEVICE_STATE without a context.
NTSTATUS StorageGetIdentity(PSTORAGE_CONTEXT Context, PSTORAGE_IDENTITY Identity);
// The partition type the storage reports for a file system name.
UCHAR StoragePartitionType(PCUNICODE_STRING FileSystemName);
// Asks the serving process for the volume's total and free size, in sectors of SectorSize
// (request kind 3); Queue NULL is the channel's default queue.
NTSTATUS StorageQueryVolumeSize(PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue, ULONG TimeoutMs, ULONG SectorSize,
                                PULONGLONG TotalSectors, PULONGLONG FreeSectors);
// STATUS_SUCCESS when the device's first sector carries this driver's marker, else
// STATUS_UNRECOGNIZED_VOLUME.
NTSTATUS FsRecognizeVolume(PDEVICE_OBJECT StorageDevice);
// The storage bus library tears the storage down on a system worker thread.
VOID StorageQueueTeardown(PDEVICE_OBJECT StorageDevice);

// Filter support (fltsup.cpp, fltdisp.cpp, fltfastio.cpp) and the serving-thread registry
// (thrdlist.cpp).
NTSTATUS FilterRegister(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PCWSTR FilterName);
VOID FilterUnregister();
NTSTATUS FilterStop();
VOID FilterUnload();
NTSTATUS FilterDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FilterStart();
NTSTATUS ThreadListInitialize();
VOID ThreadListUninitialize();
// Serving threads of mounted storages, with their mount's STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS.
NTSTATUS ThreadListAdd(HANDLE ProcessId, HANDLE ThreadId, ULONG Flag);
VOID ThreadListRemove(HANDLE ProcessId, HANDLE ThreadId);
// TRUE for a registered thread; Flag (when given) gets the process's flag whenever the
// process has an entry. Runs at any IRQL up to DISPATCH_LEVEL.
BOOLEAN ThreadListContains(HANDLE ProcessId, HANDLE ThreadId, PULONG Flag);
// The file system registration-change callback of filter support.
VOID FilterFsChangeCallback(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive);
// Filter devices (fltsup.cpp): one like a file system's device, not attached yet; its
// attach above a target; a volume's, which deletes the device when the volume has a filter
// of this driver already or cannot take one.
NTSTATUS FilterCreateDevice(PDEVICE_OBJECT Like, PDEVICE_OBJECT Target, PDEVICE_OBJECT RealDevice,
                            PDEVICE_OBJECT* FilterDevice);
NTSTATUS FilterAttach(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT Target);
NTSTATUS FilterAttachVolume(PDEVICE_OBJECT FilterDevice, PDEVICE_OBJECT VolumeDevice);
// The driver's filter leaves a device of its own that goes (a volume being deleted).
VOID FilterDetach(PDEVICE_OBJECT Device);
// A mount or load on a filter device, from its start to its end: the device below it then,
// NULL once the filter was taken off (its deletion waits for the end).
PDEVICE_OBJECT FilterBeginRequest(PDEVICE_OBJECT FilterDevice);
VOID FilterEndRequest(PDEVICE_OBJECT FilterDevice);
// Takes the filter off the device below it: that device, or NULL when it was off already.
PDEVICE_OBJECT FilterTakeOff(PDEVICE_OBJECT FilterDevice);
extern volatile LONG FilterRequestsInFlight;  // mounts and loads passed down, interlocked
// The filter devices' pass-through fast I/O table (fltfastio.cpp).
PFAST_IO_DISPATCH FilterBuildFastIoTable();
// The file system's fast I/O for its volumes (fastio.cpp) and the driver's table that routes
// each call to it or the filters' (fastroute.cpp).
PFAST_IO_DISPATCH FsBuildFastIoTable();
PFAST_IO_DISPATCH FsBuildDriverFastIoTable();

// The open-file tree: each directory's children in memory by name (nametree.cpp). The
// callers hold the volume, or the directory exclusively: a hit splays the tree.
PLINK_OBJECT FsFindChildByName(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name,
                               BOOLEAN CaseSensitive);
// A link with the exact name of a record in bad condition replaces it; of a good one, the
// system stops.
VOID FsInsertNameLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT DirectoryLink, PLINK_OBJECT Link);
// Nothing for a link not in a tree.
VOID FsRemoveNameLink(PIRP_CONTEXT IrpContext, PLINK_OBJECT Link);
VOID FsRemoveAllNameLinks(PIRP_CONTEXT IrpContext, PFCB Fcb);

// Device control (devctrl.cpp) and the synchronous requests to the storage below the volume
// (devio.cpp). Failures of the device come back unchanged; a request that cannot be built
// answers STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS FsdDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsCommonDeviceControl(PIRP_CONTEXT IrpContext);
NTSTATUS FsSendDeviceIoctl(ULONG IoControlCode, PDEVICE_OBJECT Device, PVOID InBuffer, ULONG InLength,
                           PVOID OutBuffer, ULONG OutLength, BOOLEAN Internal, BOOLEAN OverrideVerify,
                           PIO_STATUS_BLOCK IoStatus);
BOOLEAN FsIsStorageWriteProtected(PIRP_CONTEXT IrpContext, PDEVICE_OBJECT Device);
// A request of the major function without data, built synchronous for the device and waited
// for: its status.
NTSTATUS FsSendLowerRequest(UCHAR MajorFunction, PDEVICE_OBJECT Device);
// A flush of the device, waited for; a device that has none to do (STATUS_INVALID_DEVICE_REQUEST)
// succeeds.
NTSTATUS FsCallLowerDriverAndWait(PIRP_CONTEXT IrpContext, PIRP Irp, PDEVICE_OBJECT Device);
// Information gets the bytes transferred, 0 on failure.
NTSTATUS FsReadLowerDevice(PDEVICE_OBJECT Device, UCHAR MajorFunction, LONGLONG Offset, ULONG Length, PVOID Buffer,
                           PULONG_PTR Information, BOOLEAN OverrideVerify);

// Directory name cache (namecache.cpp): names the serving process reported missing, per
// directory link, at most NAME_CACHE_VOLUME_LIMIT per volume (the oldest go first). The
// lookaside list lives from driver start to unload.
NTSTATUS NameCacheInitialize();
VOID NameCacheUninitialize();
VOID NameCacheInitializeVolume(PVCB Vcb);
VOID NameCacheInitializeTable(PLINK_OBJECT Link);
// STATUS_SUCCESS when the name (compared case-sensitively) is in the table afterwards.
NTSTATUS NameCacheInsert(PLINK_OBJECT Link, PCUNICODE_STRING Name);
BOOLEAN NameCacheContains(PLINK_OBJECT Link, PCUNICODE_STRING Name, BOOLEAN CaseSensitive);
// Every entry that matches goes.
VOID NameCacheRemove(PLINK_OBJECT Link, PCUNICODE_STRING Name, BOOLEAN CaseSensitive);
VOID NameCachePurgeTable(PLINK_OBJECT Link);
// The entries whose name could be a short name (12 characters at most, none lower case).
VOID NameCachePurgeShortNames(PLINK_OBJECT Link);
VOID NameCachePurgeVolume(PVCB Vcb);

// The cache manager's callbacks, whose context is the FCB, and the allocation-size helpers
// (cachesup.cpp). The helpers raise a failure, set as the IRP's status too.
ACQUIRE_FOR_LAZY_WRITE FsAcquireForLazyWrite;
RELEASE_FROM_LAZY_WRITE FsReleaseFromLazyWrite;
ACQUIRE_FOR_READ_AHEAD FsAcquireForReadAhead;
RELEASE_FROM_READ_AHEAD FsReleaseFromReadAhead;
VOID FsInitializeCacheManagerCallbacks(PCACHE_MANAGER_CALLBACKS Callbacks);
// Beyond the volume's maximum file size: STATUS_ACCESS_DENIED.
VOID FsGrowAllocationSize(PIRP_CONTEXT IrpContext, PFCB Fcb, PFILE_OBJECT FileObject, PVOID Reserved,
                          LONGLONG NewAllocationSize);
// Files only; AlsoFileSize gives the block cache the new size as the file's size.
VOID FsSetAllocationSize(PIRP_CONTEXT IrpContext, PFCB Fcb, PFILE_OBJECT FileObject, LONGLONG NewAllocationSize,
                         BOOLEAN AlsoFileSize);

// The block cache of the file system (blkcache.cpp). The VCB's and FCB's records are made
// with them (the volume's raising STATUS_INSUFFICIENT_RESOURCES, the file's FALSE when it
// cannot be had) and torn down with them; the rest does nothing for a file without a record
// or a volume whose block cache is off.
NTSTATUS FsCacheReadBack(PVOID Fcb, PVOID Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread);
NTSTATUS FsCacheWriteBack(PVOID Fcb, PVOID Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread);
VOID FsCreateBlockCacheVolume(PVCB Vcb);
VOID FsDeleteBlockCacheVolume(PVCB Vcb);
BOOLEAN FsCreateBlockCacheFile(PFCB Fcb);
VOID FsDeleteBlockCacheFile(PFCB Fcb);
// The file's size as its block cache keeps it; a cut drops the blocks past it.
VOID FsSetBlockCacheFileSize(PFCB Fcb, LONGLONG FileSize);
BOOLEAN FsBlockCacheOn(PVCB Vcb);
// Whether the block cache serves this read or write of Length bytes.
BOOLEAN FsBlockCacheTakes(PIRP Irp, PFCB Fcb, ULONG Length);
BOOLEAN FsBlockCacheWritesThrough(PFILE_OBJECT FileObject, PFCB Fcb);
// The dirty blocks of a range written back; Offset NULL is the whole file.
NTSTATUS FsBlockCacheFlushRange(PFCB Fcb, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN Tolerant,
                                PETHREAD Thread);
// The blocks of a range dropped, the dirty ones written back first with WriteBackAll, else
// only those the range covers partly; Offset NULL is the whole file.
NTSTATUS FsBlockCacheDropRange(PFCB Fcb, PLARGE_INTEGER Offset, ULONGLONG Length, BOOLEAN WriteBackAll,
                               BOOLEAN Tolerant, PETHREAD Thread);
// At the last handle's cleanup and the close notice of a file with no handle left: Gone when
// its data goes with it.
VOID FsBlockCacheSettleFile(PFCB Fcb, BOOLEAN Gone, BOOLEAN Tolerant);
// Every block of the volume dropped, the dirty ones written back first with WriteBack.
VOID FsBlockCacheFlushVolume(PVCB Vcb, BOOLEAN WriteBack);
// At the dismount: every block written back and dropped, the serving process's buffers let go.
VOID FsBlockCacheFlushAndDetach(PVCB Vcb);

// Backing files (backing.cpp). Failures of the backing file system come back unchanged.
// The request goes to the backing file in an IRP of its own. With Wait the answer is the
// request's status, for the caller to complete it with; without, the request is completed
// when the backing file system completes it (or at once when no IRP can be had) and the
// answer is STATUS_PENDING or that failure.
NTSTATUS FsForwardToBackingFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFILE_OBJECT BackingFileObject, BOOLEAN Wait);
// A kernel handle of the named file (case-insensitive, with ExtraAttributes) and its file
// object, both the caller's to close; FileObject may be none.
NTSTATUS BackingFileOpenByName(PCUNICODE_STRING Name, HANDLE RootDirectory, ACCESS_MASK Access, ULONG ShareAccess,
                               ULONG Disposition, ULONG Options, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                               ULONG ExtraAttributes, PHANDLE Handle, PFILE_OBJECT* FileObject);
// Opens the FCB's backing name into its backing handle and file object (under its resource).
NTSTATUS BackingFileOpen(PFCB Fcb, ULONG CreateDisposition, BOOLEAN DeleteOnClose, PLARGE_INTEGER AllocationSize,
                         ULONG FileAttributes);
// In the serving thread: the file the serving process's handle names, opened again with the
// access checked against that thread; the serving process keeps its handle.
NTSTATUS BackingFileReferenceHandle(HANDLE ServerHandle, ACCESS_MASK DesiredAccess, ULONG FileAttributes,
                                    PFILE_OBJECT* FileObject, PHANDLE KernelHandle, PUNICODE_STRING Name);
// The backing file's times, sizes and attributes taken into the FCB, whose information is
// stale (but for its file id) when the query fails.
NTSTATUS BackingFileRefreshInformation(PFCB Fcb);
// Times, sizes and attributes (no file id or link count), and the short name when a buffer
// is given (its length in and out, in bytes).
NTSTATUS BackingFileQueryInfo(PFCB Fcb, struct _UMCB_FILE_INFORMATION* Info, PWSTR ShortName,
                              PUSHORT ShortNameLength);
NTSTATUS BackingFileRename(HANDLE Handle, HANDLE RootDirectory, PCUNICODE_STRING NewName, BOOLEAN ReplaceIfExists);
// The component of the directory below the volume's backing directory; a true name that
// differs from the component comes back in TrueName (length 0 when the same). "." and "..":
// STATUS_OBJECT_NAME_INVALID.
NTSTATUS BackingDirectoryLookup(PVCB Vcb, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Component,
                                struct _UMCB_FILE_INFORMATION* Info, PWSTR TrueName, PUSHORT TrueNameLength);
// The directory's missing counterparts below the nearest ancestor that has one (or the
// backing directory), made in order; the caller holds the records.
NTSTATUS BackingFileCreateParents(PFCB DirectoryFcb, PLINK_OBJECT DirectoryLink);

// Security descriptors and quotas, served by the serving process alone (security.cpp,
// quota.cpp); each common routine completes or posts its request.
NTSTATUS FsdQuerySecurity(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsdSetSecurity(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsdQueryQuota(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsdSetQuota(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsCommonQuerySecurity(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonSetSecurity(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonQueryQuota(PIRP_CONTEXT IrpContext);
NTSTATUS FsCommonSetQuota(PIRP_CONTEXT IrpContext);
// What a request's file object names (filobsup.cpp): the FCB is none for the volume's
// opens, the CCB none for the internal stream objects.
struct FS_REQUEST_OPEN {
    TYPE_OF_OPEN TypeOfOpen;
    PVCB Vcb;
    PFCB Fcb;
    PCCB Ccb;
};
// The start of a request that only volumes mounted for it serve: its information 0 and its
// open decoded (an unopened file object never reaches one and stops the system). FALSE when
// the request is done with (*Status its answer): completed with STATUS_INVALID_DEVICE_REQUEST
// unless Serves says the volume serves it, or posted when its context may not wait.
BOOLEAN FsStartServedRequest(PIRP_CONTEXT IrpContext, BOOLEAN (*Serves)(PVCB Vcb), FS_REQUEST_OPEN* Open,
                             PNTSTATUS Status);
// A security or quota change made through the open: its cleanup sets the change time, on
// volumes that keep change times.
VOID FsNoteSecurityChange(const FS_REQUEST_OPEN& Open);
// The record an open names, taken for a request on it (resrcsup.cpp): the FCB of a file or
// directory open, the VCB of a volume open, nothing (NULL) for the internal stream objects.
// Released with FsReleaseForOpen.
PERESOURCE FsAcquireForOpen(PIRP_CONTEXT IrpContext, const FS_REQUEST_OPEN& Open, BOOLEAN Exclusive);
VOID FsReleaseForOpen(PERESOURCE Resource);
// Work's answer with the open's record held, a status it raises being the answer.
template <typename WORK>
NTSTATUS FsRunWithOpenHeld(PIRP_CONTEXT IrpContext, const FS_REQUEST_OPEN& Open, BOOLEAN Exclusive, WORK Work) {
    PERESOURCE held = FsAcquireForOpen(IrpContext, Open, Exclusive);
    NTSTATUS status;
    try {
        status = Work();
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    FsReleaseForOpen(held);
    return status;
}
// A file served by a backing file hands Irp to it (backing.cpp), waiting: TRUE when that
// answer (*Status, with the Irp's information) is the request's, because it failed or the
// file's routing leaves RoutingBit to the backing file alone.
BOOLEAN FsPassToBackingFile(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, ULONG RoutingBit, PNTSTATUS Status);

//
// Byte-range locks (lockctrl.cpp) and the system's shutdown (shutdown.cpp).
//
NTSTATUS FsdLockControl(PDEVICE_OBJECT VolumeDevice, PIRP Irp);
NTSTATUS FsCommonLockControl(PIRP_CONTEXT IrpContext);
NTSTATUS FsdShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FsCommonShutdown(PIRP_CONTEXT IrpContext);
// Unregisters and deletes both control devices, once (init.cpp): by the shutdown or the
// preparation for unload, whichever comes first.
VOID FsDeleteControlDevices();
// Whether the running Windows is the version given or a later one.
inline BOOLEAN FsIsWindowsAtLeast(ULONG Major, ULONG Minor) {
    return FsMajorVersion > Major || (FsMajorVersion == Major && FsMinorVersion >= Minor);
}
