// The handlers of the driver's request kinds. Each reads its request record, keeps the mount's
// file and handle records, calls the slots of the mount's callback record and writes its
// answer into the same record; it ends by setting the thread's last error, which becomes the
// reply status.
#pragma once

#include <windows.h>
#include <umcb.h>

#include "mountctx.h"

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

VOID HandleCloseRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// The close paths, shared with the clean-up after the last worker left. A file's record is
// freed with its last open.
VOID CloseFileHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle, const VEXO_CLOSE_UPDATE* Update);
VOID CloseVolumeHandleRecord(PMOUNT_CONTEXT Mount, PHANDLE_RECORD Handle);
