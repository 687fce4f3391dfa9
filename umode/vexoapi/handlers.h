// The handlers of the driver's request kinds. Each reads its request record, keeps the mount's
// file and handle records, calls the slots of the mount's callback record and writes its
// answer into the same record; it ends by setting the thread's last error, which becomes the
// reply status.
#pragma once

#include <windows.h>
#include <umcb.h>

#include <cstring>

#include "mountctx.h"

// Sub-kinds of opens, closes and cleanups.
#define VEXO_SUBKIND_VOLUME 1
#define VEXO_SUBKIND_FILE 2

#define VEXO_ATTRIBUTE_ARCHIVE 0x20
#define VEXO_ATTRIBUTE_NORMAL 0x80

// Flags of a close request.
#define VEXO_CLOSE_MODIFIED 0x1
#define VEXO_CLOSE_SET_LAST_WRITE 0x2
#define VEXO_CLOSE_SET_LAST_ACCESS 0x4
#define VEXO_CLOSE_DELETE 0x8

#define VEXO_NO_ALLOCATION_SIZE (-1LL)

// What a file's last close brings along.
typedef struct _VEXO_CLOSE_UPDATE {
    LONGLONG AllocationSize;  // VEXO_NO_ALLOCATION_SIZE: none
    ULONG Flags;
    ULONGLONG LastAccessTime;
    ULONGLONG LastWriteTime;
} VEXO_CLOSE_UPDATE, *PVEXO_CLOSE_UPDATE;

// Hands a request to the handler of its kind; the reply status is the Windows error code it
// returns. The pool's dispatcher; its user data is the mount.
DWORD RequestDispatcher(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request);

// Opens, closes and cleanups.
VOID HandleCreateRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleCloseRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleCleanupRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleFlushRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// The volume.
VOID QueryVolumeSize(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleVolumeLabelRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetVolumeLabelRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// Data.
VOID HandleReadRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleWriteRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// File information and changes.
VOID HandleFileInfoRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetBasicInfoRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetFileSizesRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleRenameRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleCanDeleteRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleValidDataLengthRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// Directory listings.
VOID HandleEnumerateDirectoryRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// Named streams, security, names by id, hard links, control codes and quotas.
VOID HandleNamedStreamsRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleQuerySecurityRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetSecurityRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleNameByFileIdRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleHardLinksRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleCreateHardLinkRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleFsctlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleQueryQuotaRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetQuotaRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleSetFsControlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);
VOID HandleQueryFsControlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// The kind-dependent fields of a request record, by their offset in the record.
template <typename T>
inline T RequestField(const UMCB_REQUEST_RECORD* Request, ULONG Offset) {
    T value;
    memcpy(&value, (const UCHAR*)Request + Offset, sizeof(T));
    return value;
}

template <typename T>
inline VOID RequestSetField(PUMCB_REQUEST_RECORD Request, ULONG Offset, T Value) {
    memcpy((PUCHAR)Request + Offset, &Value, sizeof(T));
}

// A parameter's buffer: the driver hands 32-bit addresses of the serving process.
inline PVOID RequestParameterBuffer(const UMCB_REQUEST_RECORD* Request, ULONG Index) {
    return (PVOID)(ULONG_PTR)Request->Parameters[Index].Address;
}

// The close paths, shared with the clean-up after the last worker left. A file's record is
// freed with its last open.
VOID CloseFileHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle, const VEXO_CLOSE_UPDATE* Update);
VOID CloseVolumeHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle);
