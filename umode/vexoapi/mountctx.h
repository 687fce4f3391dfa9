// The serving process's records of one mount: the mount context with the mount's copy of the
// callback record, and one record per open file and per open handle. The driver keeps the
// addresses of a file's and a handle's records as their contexts and hands them back with
// every request; a record's node type is checked before it is trusted.
#pragma once

#include <windows.h>

#include "trampolines.h"
#include "vexolist.h"
#include "workerpool.h"

#define VEXO_NODE_MOUNT_CONTEXT 0x5001
#define VEXO_NODE_FILE_RECORD 0x5002
#define VEXO_NODE_HANDLE_RECORD 0x5003

// OnMount ran: the last reference calls OnUnmount.
#define MOUNT_CONTEXT_MOUNTED 0x1

typedef struct _MOUNT_CONTEXT {
    USHORT NodeType;
    USHORT NodeSize;
    LIST_ENTRY Files;          // FILE_RECORD, in the order of their first opens
    CRITICAL_SECTION Mutex;    // guards Files while a file joins or leaves it
    LIST_ENTRY VolumeHandles;  // HANDLE_RECORD without a file
    VexoCallbackRecord Callbacks;
    ULONG OpenVolumeHandles;
    ULONG VolumeHandlesNotCleanedUp;
    USHORT MaxFileNameLength;  // bytes
    USHORT MaxPathLength;      // bytes
    PVOID PublicContext;       // the VexoFileSystem, stored by the OnMount trampoline
    PWORKER_POOL Pool;         // while one exists
    ULONG RequestTimeout;      // ms
    volatile LONG ReferenceCount;
    HANDLE SpareHandle;  // INVALID_HANDLE_VALUE when none
    ULONG Flags;
} MOUNT_CONTEXT, *PMOUNT_CONTEXT;

#define FILE_RECORD_ROOT 0x1

typedef struct _FILE_RECORD {
    USHORT NodeType;
    USHORT NodeSize;
    LIST_ENTRY Links;    // in the mount's Files
    LIST_ENTRY Handles;  // HANDLE_RECORD, in the order they were opened
    PMOUNT_CONTEXT Mount;
    ULONG HandlesNotCleanedUp;
    ULONG OpenCount;       // opens not yet closed
    ULONG FileAttributes;  // as last set through the API
    ULONG Flags;
    HANDLE SpareHandle;  // always NULL
    VexoFileInfo* FileSlot;
} FILE_RECORD, *PFILE_RECORD;

typedef struct _HANDLE_RECORD {
    USHORT NodeType;
    USHORT NodeSize;
    LIST_ENTRY Links;   // in its file's Handles, or in the mount's VolumeHandles
    PFILE_RECORD File;  // NULL for a volume handle
    VexoHandleInfo* HandleSlot;
    // The scan of a directory listing on this handle.
    PWSTR ListingMask;         // NULL before the first scan
    ULONG ListingMaskLength;   // bytes, without the NUL
    BOOLEAN ListingMaskOwned;  // a heap copy, else the constant "*"
    BOOLEAN DotPending;
    BOOLEAN DotDotPending;
    DWORD DeferredError;  // answered by the next listing request
    ULONG ProcessId;      // of the opener
    ULONG ThreadId;
    ULONG QuotaNextIndex;  // the quota entry after the last one a query returned; 0 before any
    PWSTR Name;  // the last entry a listing returned; owned, freed with the record
    ULONG NameLength;    // bytes
    ULONG NameCapacity;  // bytes
} HANDLE_RECORD, *PHANDLE_RECORD;

// A context holding one reference with a copy of Callbacks; NULL with the last error.
PMOUNT_CONTEXT MountContextCreate(const VexoCallbackRecord* Callbacks);
VOID MountContextReference(PMOUNT_CONTEXT Mount);
// The last reference calls OnUnmount if OnMount ran, and frees the context.
VOID MountContextDereference(PMOUNT_CONTEXT Mount);

// Zero-filled records with their node types; NULL with ERROR_NOT_ENOUGH_MEMORY.
PFILE_RECORD FileRecordAllocate(PMOUNT_CONTEXT Mount);
PHANDLE_RECORD HandleRecordAllocate(PFILE_RECORD File);
VOID FileRecordFree(PFILE_RECORD File);
VOID HandleRecordFree(PHANDLE_RECORD Handle);

// A file on its first open joins the mount; on its last close it leaves.
VOID MountInsertFile(PMOUNT_CONTEXT Mount, PFILE_RECORD File);
VOID MountRemoveFile(PMOUNT_CONTEXT Mount, PFILE_RECORD File);

// The records the driver names in a request, or NULL when the address is not one.
PFILE_RECORD FileRecordFromContext(ULONGLONG Context);
PHANDLE_RECORD HandleRecordFromContext(ULONGLONG Context);
// The records around the slots the trampolines are handed, or NULL when there is none.
PHANDLE_RECORD HandleRecordOfSlot(VexoHandleInfo** HandleSlot);
PMOUNT_CONTEXT MountContextOfPublicContext(PVOID* PublicContext);

// The callbacks of every mount's worker pool; their user data is the mount's context.
DWORD WorkerStartCallback(PWORKER_POOL Pool, PVOID UserData);
VOID WorkerExitCallback(PWORKER_POOL Pool, PVOID UserData);
// Run by the last worker to leave, on its own thread: closes what is still open, destroys the
// pool (its last worker frees it when this returns) and drops the pool's reference of the mount.
VOID LastWorkerExit(PWORKER_POOL Pool, PVOID UserData);
VOID CloseAllRecords(PMOUNT_CONTEXT Mount);

// What an event handler asks about the request it serves; they need a mount with a pool and
// the calling thread must be one of its workers (else ERROR_INVALID_FUNCTION).
BOOL OriginatorProcessIdIoctl(PMOUNT_CONTEXT Mount, PDWORD ProcessId);
BOOL OriginatorProcessNameIoctl(PMOUNT_CONTEXT Mount, PWSTR Buffer, PDWORD Length);
