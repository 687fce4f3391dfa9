// I/O manager internals shared by its files.
#pragma once

#include <ntos.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#define IOP_TAG_IRP TORV_POOL_TAG('I', 'r', 'p', ' ')
#define IOP_TAG_SYSTEM_BUFFER TORV_POOL_TAG('I', 'o', 'S', 'b')
#define IOP_TAG_FILE_NAME TORV_POOL_TAG('I', 'o', 'F', 'n')
#define IOP_TAG_VPB TORV_POOL_TAG('I', 'o', 'V', 'p')
#define IOP_TAG_WORK_ITEM TORV_POOL_TAG('I', 'o', 'W', 'k')
#define IOP_TAG_ERROR_LOG TORV_POOL_TAG('I', 'o', 'E', 'l')
#define IOP_TAG_PNP_ENTRY TORV_POOL_TAG('I', 'o', 'P', 'n')
#define IOP_TAG_LOCK_LENGTH TORV_POOL_TAG('I', 'o', 'L', 'k')

#define IO_TYPE_OPEN_PACKET 7
#ifndef PHASE1_INITIALIZATION_FAILED
#define PHASE1_INITIALIZATION_FAILED 0x00000032
#endif
#define SERVICE_TYPE_FILE_SYSTEM_DRIVER 2

// What NtCreateFile hands the parse procedure of the device the name leads to.
struct OPEN_PACKET {
    CSHORT Type;
    CSHORT Size;
    PFILE_OBJECT FileObject;         // the file opened, on success
    PFILE_OBJECT RelatedFileObject;  // set by the parse of a file (an open relative to it)
    NTSTATUS FinalStatus;            // the driver's answer to the create
    ULONG_PTR Information;
    BOOLEAN ParseCheck;  // a device was reached and asked
    ACCESS_MASK DesiredAccess;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG ShareAccess;
    ULONG Disposition;
    ULONG CreateOptions;
    PVOID EaBuffer;
    ULONG EaLength;
    PMAILSLOT_CREATE_PARAMETERS MailslotParameters;  // a mailslot's creation; NULL for a file's
    PNAMED_PIPE_CREATE_PARAMETERS NamedPipeParameters;  // a named pipe's creation; NULL for a file's
    ULONG Options;  // the I/O manager's own: IO_OPEN_TARGET_DIRECTORY
    PREPARSE_DATA_BUFFER ReparseData;  // what the last create's STATUS_REPARSE carried, until taken
    ULONG MountPointReparses;  // mount points followed so far
};

// A mount point the file system met: the name parsed again is its substitute name with the
// part of the name not parsed yet after it; a loop ends with STATUS_REPARSE_POINT_NOT_RESOLVED.
// Each point costs the object manager up to four re-parses (the point, and the links of \??,
// of the session's DOS devices and of the drive letter), and its own bound of 32 must not
// come first.
#define IOP_MAXIMUM_MOUNT_POINT_REPARSES 7
NTSTATUS IopFollowMountPoint(OPEN_PACKET* Packet, PUNICODE_STRING CompleteName);

// An open of the directory a name would be in (for a rename or link to that name), with
// the name's leaf left in the file object and FILE_EXISTS or FILE_DOES_NOT_EXIST told.
#define IO_OPEN_TARGET_DIRECTORY 0x0004
NTSTATUS IopCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                       ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                       ULONG Options, PMAILSLOT_CREATE_PARAMETERS MailslotParameters,
                       PNAMED_PIPE_CREATE_PARAMETERS NamedPipeParameters = NULL);
// A rename's or link's target given as a full name or relative to a directory handle (the
// record a kernel copy): its directory opened with IO_OPEN_TARGET_DIRECTORY, checked as the
// requestor would be, and on the source's device (STATUS_NOT_SAME_DEVICE otherwise). NULL
// for a name in the file's own directory. The directory must let the requestor add a
// subdirectory when the source is a directory, else a file. Close with IopCloseRenameTarget.
NTSTATUS IopOpenRenameTarget(PFILE_OBJECT Source, PFILE_RENAME_INFORMATION Record, ULONG Length,
                             KPROCESSOR_MODE RequestorMode, HANDLE* Handle, PFILE_OBJECT* Target);
// Whether the file object is a directory, as its file system answers; a file when it does
// not say. The caller holds the file object's lock when it is synchronous.
BOOLEAN IopIsDirectory(PFILE_OBJECT FileObject);
VOID IopCloseRenameTarget(HANDLE Handle, PFILE_OBJECT Target);
// The directory handle a caller named (none: none), as a kernel handle for the kernel's own
// open of a name relative to it.
NTSTATUS IopKernelRootHandle(HANDLE RootDirectory, KPROCESSOR_MODE RequestorMode, HANDLE* Root);

// The I/O manager's part of every device object, after the driver's extension.
struct IOP_DEVICE_OBJECT_EXTENSION {
    DEVOBJ_EXTENSION Public;  // Public.AttachedTo: the device this one is attached to
    BOOLEAN DeletePending;    // IoDeleteDevice was called
    KEVENT DeviceLock;        // serialises the mounts and verifications of a storage device
    UNICODE_STRING FullName;  // "\Device\X"; empty for an unnamed device
};

inline IOP_DEVICE_OBJECT_EXTENSION* IopDeviceExtension(PDEVICE_OBJECT DeviceObject) {
    return CONTAINING_RECORD(DeviceObject->DeviceObjectExtension, IOP_DEVICE_OBJECT_EXTENSION, Public);
}

// The body of a file object: the public part, then what only the I/O manager keeps.
struct IOP_FILE_OBJECT {
    FILE_OBJECT Public;
    PDEVICE_OBJECT Volume;  // referenced; see IopReferenceFileVolume
};

inline IOP_FILE_OBJECT* IopFileExtension(PFILE_OBJECT FileObject) {
    return CONTAINING_RECORD(FileObject, IOP_FILE_OBJECT, Public);
}

// Guards the driver's device lists, attachment chains and file system lists.
extern std::mutex IopDatabaseLock;

// Parse procedures of devices and files, close and delete procedures of their objects.
NTSTATUS IopParseDevice(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState,
                        KPROCESSOR_MODE AccessMode, ULONG Attributes, PUNICODE_STRING CompleteName,
                        PUNICODE_STRING RemainingName, PVOID Context, PVOID* Object);
NTSTATUS IopParseFile(PVOID ParseObject, POBJECT_TYPE ObjectType, PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode,
                      ULONG Attributes, PUNICODE_STRING CompleteName, PUNICODE_STRING RemainingName, PVOID Context,
                      PVOID* Object);
VOID IopCloseFile(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess, ULONG RemainingHandleCount);
VOID IopDeleteFile(PVOID Object);
// A file's name for ObQueryNameString: its device's name and its file system's name of it (or
// the name it was opened by).
NTSTATUS IopQueryFileName(PVOID Object, std::u16string* Name);
VOID IopDeleteDevice(PVOID Object);
VOID IopDeleteDriver(PVOID Object);
// A file opened on the device counts in its ReferenceCount until the file is closed.
VOID IopCountDeviceOpen(PDEVICE_OBJECT DeviceObject);
VOID IopReleaseDeviceOpen(PDEVICE_OBJECT DeviceObject);
// A file object with its events and IRP list made, not yet on a device.
NTSTATUS IopAllocateFileObject(ULONG ObjectAttributes, PFILE_OBJECT* FileObject);
// A file on a mounted volume references the volume device its VPB names, where its close
// goes, from when it takes the VPB until that close is sent: a file system may delete the
// device once the VPB's count lets it, and the object must outlive the close.
VOID IopReferenceFileVolume(PFILE_OBJECT FileObject);
VOID IopDereferenceFileVolume(PFILE_OBJECT FileObject);
ACCESS_MASK IopMapGenericAccess(ACCESS_MASK Access);

// An IRP for the I/O manager's own requests that may not fail (cleanup, close): it does not
// pass through fault injection.
PIRP IopAllocateIrpMustSucceed(CCHAR StackSize);
// An IRP of the current thread that completes into IoStatus and sets Event (initialised here).
VOID IopPrepareSynchronousIrp(PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus);
// Sends a request the I/O manager itself needs done and waits for it: the IRP is completed
// (and freed) through the usual path, with the thread as its requester.
NTSTATUS IopSendSynchronousIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STATUS_BLOCK IoStatus);

// Frees the system buffer the I/O manager allocated, the MDLs (unlocked first) and the
// auxiliary buffer: at completion, and for an IRP that is given up before it is sent.
VOID IopFreeIrpBuffers(PIRP Irp);
// Lays the caller's buffers out in an IRP as the control code's transfer method asks
// (METHOD_BUFFERED: a system buffer of the larger length holding the input; IN/OUT_DIRECT:
// the input buffered, the output described by an MDL probed and locked for AccessMode;
// METHOD_NEITHER: the caller's pointers as they are). A system buffer is charged to the
// quota of QuotaProcess unless it is NULL.
NTSTATUS IopBuildControlBuffers(PIRP Irp, ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                PVOID OutputBuffer, ULONG OutputBufferLength, KPROCESSOR_MODE AccessMode,
                                PEPROCESS QuotaProcess);
// Lays a read's or write's buffer out as the device asks (DO_BUFFERED_IO: a system buffer,
// copied from for a write and back at completion for a read; DO_DIRECT_IO: an MDL probed
// and locked for AccessMode; neither: the caller's pointer, Irp->UserBuffer).
NTSTATUS IopBuildTransferBuffer(PIRP Irp, PDEVICE_OBJECT DeviceObject, ULONG MajorFunction, PVOID Buffer,
                                ULONG Length, KPROCESSOR_MODE AccessMode, PEPROCESS QuotaProcess);
// Sends a service's request on a file: the IRP is queued on the thread's IRP list and keeps
// the file referenced until it completes. A synchronous file's request, or one the caller
// waits for (Wait), is waited for and its status block copied to UserIosb (a thread that is
// ended meanwhile cancels the request and waits for its completion); any other
// returns as the driver answered, its status block reaching UserIosb and its UserEvent
// (referenced, the reference given up then) set at completion.
NTSTATUS IopCallFileDriver(PFILE_OBJECT FileObject, PIRP Irp, KPROCESSOR_MODE RequestorMode, PKEVENT UserEvent,
                           PIO_STATUS_BLOCK UserIosb, BOOLEAN Wait);
// Completion takes an IRP off its thread's list.
VOID IopDequeueThreadIrp(PIRP Irp);
// Sends a create for the file object and waits for it when the file system pends it. It is on
// the opening thread's list of requests, so a thread ended while it waits cancels it; the open
// ends once the file system has completed it either way.
NTSTATUS IopSendCreateIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PFILE_OBJECT FileObject, PIO_STATUS_BLOCK IoStatus);
// The I/O manager's own mark on an IRP whose UserEvent it referenced for a caller.
#define IOP_IRP_DEREFERENCE_USER_EVENT 0x80000000
// Its UserIosb is the program's own status block, not the service's copy on its stack.
#define IOP_IRP_USER_STATUS_BLOCK 0x40000000

// A system buffer for an IRP, freed at its completion; charged to QuotaProcess's non-paged
// pool quota unless it is NULL (STATUS_QUOTA_EXCEEDED beyond it).
NTSTATUS IopAllocateSystemBuffer(PIRP Irp, ULONG Length, PEPROCESS QuotaProcess);
// The charge of an IRP's system buffer (the IRP keeps the process referenced), given back
// when the buffer is freed, or at the latest with the IRP.
VOID IopNoteBufferQuota(PIRP Irp, PEPROCESS Process, SIZE_T Amount);
VOID IopReturnBufferQuota(PIRP Irp);
// A query's or set's IRP for a file's driver with its system buffer: a query's answer goes
// back to Buffer at completion, a set's record is copied in now (its fault is the status).
// The caller fills in the parameters of its class.
NTSTATUS IopBuildInformationIrp(PFILE_OBJECT FileObject, UCHAR MajorFunction, BOOLEAN Query, PVOID Buffer,
                                ULONG Length, PIRP* Irp);
// An MDL for the IRP's buffer, probed and locked: STATUS_INSUFFICIENT_RESOURCES or the
// status the probe raised when that fails.
NTSTATUS IopLockIrpBuffer(PIRP Irp, PVOID Buffer, ULONG Length, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);

// Whether the IRP is one IoAllocateIrp handed out and IoFreeIrp did not take back yet
// (TRUE while the verifier does not track IRPs).
BOOLEAN IopIsIrpLive(PIRP Irp);
// What the verifier's pending rule watches: a location handed to a driver (returns the
// IRP's allocation serial), the return of its dispatch routine, and the completion reaching
// it.
ULONGLONG IopNoteDispatchStarted(PIRP Irp, PIO_STACK_LOCATION Location);
VOID IopNoteDispatchReturned(PIRP Irp, ULONGLONG Serial, PIO_STACK_LOCATION Location, BOOLEAN Pending);
VOID IopNoteCompletionReached(PIRP Irp, PIO_STACK_LOCATION Location);

// Synchronous file objects take one request at a time.
VOID IopAcquireFileObjectLock(PFILE_OBJECT FileObject);
VOID IopReleaseFileObjectLock(PFILE_OBJECT FileObject);

// Verifier findings kept for the machine's shutdown report.
VOID IopAddVerifierFinding(const std::string& Finding);
std::string IopNarrow(PCUNICODE_STRING String);
std::string IopDeviceDescription(PDEVICE_OBJECT DeviceObject);

// The file system lists keep a reference to each registered device. A driver that unloads
// with a device still registered is reported; at the I/O system's stop the references left
// (drivers that stay loaded keep their registrations to the end) are dropped.
VOID IopReportLeftoverFileSystems(PDRIVER_OBJECT DriverObject);
VOID IopResetFileSystems();
// The registered file systems that mount volumes of a storage device's type, in the order
// they are asked, each referenced for the caller.
std::vector<PDEVICE_OBJECT> IopReferenceFileSystems(DEVICE_TYPE StorageType);

// The mount protocol. A file opened below a storage device goes to the volume its VPB
// mounted, mounting one first when none is; the VPB counts the files opened on it. Fails
// with STATUS_NO_SUCH_DEVICE (removal pending), STATUS_ACCESS_DENIED (locked) or the
// mount's own answer. An open that allows the raw volume (the device itself, as the
// platform stands in for raw) asks with SL_ALLOW_RAW_MOUNT and, when no file system mounts,
// succeeds with *Vpb NULL.
PVPB IopAllocateVpb(PDEVICE_OBJECT RealDevice);
NTSTATUS IopReferenceMountedVpb(PDEVICE_OBJECT RealDevice, BOOLEAN AllowRawMount, PVPB* Vpb);
VOID IopDereferenceVpb(PVPB Vpb);
VOID IopDereferenceVpbAndFree(PVPB Vpb);
// Asks the file systems of the device's type in turn, with the device lock held, until
// one mounts the volume (STATUS_UNRECOGNIZED_VOLUME when none does).
NTSTATUS IopMountVolumeLocked(PDEVICE_OBJECT RealDevice, BOOLEAN AllowRawMount);
VOID IopLockDevice(PDEVICE_OBJECT DeviceObject);
VOID IopUnlockDevice(PDEVICE_OBJECT DeviceObject);
// Device interfaces of a device that goes away are disabled and forgotten.
VOID IopRemoveDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
// Guards the device interfaces, the notification entries and the queue of changes: an
// interface changes state and its change is queued at once, so every listener hears of it
// exactly once (from the queue, or among the existing interfaces at its registration).
extern std::mutex IopPnpLock;
// The symbolic link names of the enabled interfaces of a class (the lock held).
std::vector<std::u16string> IopEnabledInterfacesLocked(const GUID& ClassGuid);
// Interface arrivals and removals reach the callbacks registered before them in order, on
// a system worker thread (the lock held).
VOID IopQueueInterfaceChangeLocked(const GUID& Event, const GUID& ClassGuid, const std::u16string& SymbolicLinkName);
VOID IopResetDeviceInterfaces();
// A driver that unloads with a notification still registered is reported, as a device it
// left behind is; at the I/O system's stop the entries left (drivers that stay loaded keep
// theirs to the end) are released with the references they hold.
VOID IopReportLeftoverNotifications(PDRIVER_OBJECT DriverObject);
VOID IopResetPlugPlay();
VOID IopResetIrpDatabase();

// The file a service works on: the handle's file object referenced, the access the handle
// grants (all of it for a kernel-mode caller), the caller's event referenced and cleared,
// and whether the service holds a synchronous file's lock.
struct IOP_FILE_SERVICE {
    KPROCESSOR_MODE Mode;
    PFILE_OBJECT File;
    ACCESS_MASK Granted;
    PKEVENT Event;
    BOOLEAN Locked;
};
NTSTATUS IopReferenceServiceFile(HANDLE FileHandle, HANDLE EventHandle, IOP_FILE_SERVICE* Service);
// A synchronous file takes the service's request alone.
VOID IopLockServiceFile(IOP_FILE_SERVICE* Service);
VOID IopDereferenceServiceFile(IOP_FILE_SERVICE* Service);
// An IRP for the service's file with its next location naming the major function and file.
PIRP IopAllocateServiceIrp(IOP_FILE_SERVICE* Service, UCHAR MajorFunction, UCHAR MinorFunction);
// Sends the service's IRP (its event going with it): a synchronous file's, or one the caller
// waits for (Wait), is waited for and its status block written to the caller's, guarded;
// any other returns as the driver answered, its status block and event reached at completion.
NTSTATUS IopSendServiceIrp(IOP_FILE_SERVICE* Service, PIRP Irp, PIO_STATUS_BLOCK IoStatusBlock, BOOLEAN Wait);
// What a fast I/O routine answered, delivered as a completed request's would be: the caller's
// status block, its event and a synchronous file's event.
NTSTATUS IopFinishFastIo(IOP_FILE_SERVICE* Service, const IO_STATUS_BLOCK& IoStatus, PIO_STATUS_BLOCK IoStatusBlock);
// The fast I/O table of the top device of the file's stack when it offers the routine at
// the offset (FIELD_OFFSET(FAST_IO_DISPATCH, ...)); NULL when it does not.
PFAST_IO_DISPATCH IopFastIoTable(PFILE_OBJECT FileObject, SIZE_T RoutineOffset);
#define IOP_FAST_IO(FileObject, Routine) IopFastIoTable(FileObject, FIELD_OFFSET(FAST_IO_DISPATCH, Routine))
// The caller's status block is probed for writing; a kernel-mode caller's is trusted.
NTSTATUS IopProbeIoStatus(KPROCESSOR_MODE Mode, PIO_STATUS_BLOCK IoStatusBlock);
// A caller's list of records chained by NextEntryOffset (their first ULONG: 4-byte aligned,
// 0 for the last), in a kernel copy: every record lies inside the list and is as long as
// RecordLength says it must be (0: it is not well formed). FALSE at the first record that
// is not, its offset in ErrorOffset.
BOOLEAN IopCheckChainedList(const UCHAR* List, ULONG Length, ULONG (*RecordLength)(const UCHAR* Record, ULONG Room),
                            PULONG ErrorOffset);
// A pool copy of a caller's buffer (probed for reading in user mode), freed with
// ExFreePoolWithTag(IOP_TAG_CAPTURE); NULL with no bytes.
#define IOP_TAG_CAPTURE TORV_POOL_TAG('I', 'o', 'C', 'p')
NTSTATUS IopCaptureBuffer(KPROCESSOR_MODE Mode, const VOID* Buffer, ULONG Length, PUCHAR* Copy);
// Fails a request whose extended attributes are malformed, the status block naming the offset
// of the first bad entry.
NTSTATUS IopRefuseEaList(PIO_STATUS_BLOCK IoStatusBlock, ULONG ErrorOffset);
// The start of most services: the handle's file referenced (its handle granting one of
// Access, unless that is 0; STATUS_ACCESS_DENIED otherwise), taken alone while it is
// synchronous, and an IRP for it. On failure nothing is left referenced.
NTSTATUS IopStartServiceRequest(HANDLE FileHandle, HANDLE EventHandle, ACCESS_MASK Access, UCHAR MajorFunction,
                                UCHAR MinorFunction, IOP_FILE_SERVICE* Service, PIRP* Irp);
