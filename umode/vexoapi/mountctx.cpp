// The mount context's life and the file and handle records of a mount.
#include "mountctx.h"

namespace {

// Manages the counted mount context and the file and handle records below it. Each record starts
// zero-filled and is stamped with a node type, which the lookups at the end compare before they
// turn a driver context or a callback slot back into a record. A file record is allocated, joins
// the mount's list under the mutex, and must leave it before it is freed. The last dereference of
// the mount runs Unmount if it was mounted, then frees it.
PVOID MountAllocate(SIZE_T Size) {
    PVOID record = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Size);
    if (!record) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return record;
}

VOID MountContextFree(PMOUNT_CONTEXT Mount) {
    if (Mount->SpareHandle != INVALID_HANDLE_VALUE) CloseHandle(Mount->SpareHandle);
    DeleteCriticalSection(&Mount->Mutex);
    HeapFree(GetProcessHeap(), 0, Mount);
}

}  // namespace

PMOUNT_CONTEXT MountContextCreate(const VexoCallbackRecord* Callbacks) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)MountAllocate(sizeof(MOUNT_CONTEXT));
    if (!mount) return NULL;
    mount->NodeType = VEXO_NODE_MOUNT_CONTEXT;
    mount->NodeSize = sizeof(MOUNT_CONTEXT);
    VexoListInitialize(&mount->Files);
    InitializeCriticalSection(&mount->Mutex);
    VexoListInitialize(&mount->VolumeHandles);
    // A copy by value, so later changes to the caller's record do not reach this mount.
    mount->Callbacks = *Callbacks;
    mount->ReferenceCount = 1;
    // Zero fill would leave NULL here, which MountContextFree would take for a handle to close.
    mount->SpareHandle = INVALID_HANDLE_VALUE;
    return mount;
}

VOID MountContextReference(PMOUNT_CONTEXT Mount) { InterlockedIncrement(&Mount->ReferenceCount); }

VOID MountContextDereference(PMOUNT_CONTEXT Mount) {
    // The decrement returns the new count, so just one caller sees 0: from 2, the first gets 1 and
    // returns, the second tears down.
    if (InterlockedDecrement(&Mount->ReferenceCount) != 0) return;
    // Unmount runs before the free because its argument points into the context.
    if ((Mount->Flags & MOUNT_CONTEXT_MOUNTED) && Mount->Callbacks.Unmount)
        Mount->Callbacks.Unmount(&Mount->PublicContext);
    MountContextFree(Mount);
}

PFILE_RECORD FileRecordAllocate(PMOUNT_CONTEXT Mount) {
    PFILE_RECORD file = (PFILE_RECORD)MountAllocate(sizeof(FILE_RECORD));
    if (!file) return NULL;
    file->NodeType = VEXO_NODE_FILE_RECORD;
    file->NodeSize = sizeof(FILE_RECORD);
    VexoListInitialize(&file->Handles);
    file->Mount = Mount;
    return file;
}

// The new record is in no list yet; linking it to its file or to the volume handles is left to the
// caller.
PHANDLE_RECORD HandleRecordAllocate(PFILE_RECORD File) {
    PHANDLE_RECORD handle = (PHANDLE_RECORD)MountAllocate(sizeof(HANDLE_RECORD));
    if (!handle) return NULL;
    handle->NodeType = VEXO_NODE_HANDLE_RECORD;
    handle->NodeSize = sizeof(HANDLE_RECORD);
    handle->File = File;
    return handle;
}

// A freed record loses its node type, so a stale context is not taken for a live one.
VOID FileRecordFree(PFILE_RECORD File) {
    File->NodeType = 0;
    HeapFree(GetProcessHeap(), 0, File);
}

VOID HandleRecordFree(PHANDLE_RECORD Handle) {
    if (Handle->Name) HeapFree(GetProcessHeap(), 0, Handle->Name);
    // An unowned mask is a constant, not a heap block, and must not reach HeapFree.
    if (Handle->ListingMaskOwned) HeapFree(GetProcessHeap(), 0, Handle->ListingMask);
    Handle->NodeType = 0;
    HeapFree(GetProcessHeap(), 0, Handle);
}

VOID MountInsertFile(PMOUNT_CONTEXT Mount, PFILE_RECORD File) {
    EnterCriticalSection(&Mount->Mutex);
    VexoListInsertTail(&Mount->Files, &File->Links);
    LeaveCriticalSection(&Mount->Mutex);
}

// Only unlinks the record; its memory stays until FileRecordFree.
VOID MountRemoveFile(PMOUNT_CONTEXT Mount, PFILE_RECORD File) {
    EnterCriticalSection(&Mount->Mutex);
    VexoListRemove(&File->Links);
    LeaveCriticalSection(&Mount->Mutex);
}

PFILE_RECORD FileRecordFromContext(ULONGLONG Context) {
    PFILE_RECORD file = (PFILE_RECORD)(ULONG_PTR)Context;
    // A zero context or a record of another kind gives NULL: a handle record carries 0x5003, not
    // 0x5002.
    return file && file->NodeType == VEXO_NODE_FILE_RECORD ? file : NULL;
}

PHANDLE_RECORD HandleRecordFromContext(ULONGLONG Context) {
    PHANDLE_RECORD handle = (PHANDLE_RECORD)(ULONG_PTR)Context;
    return handle && handle->NodeType == VEXO_NODE_HANDLE_RECORD ? handle : NULL;
}

PHANDLE_RECORD HandleRecordOfSlot(VexoHandleInfo** HandleSlot) {
    if (!HandleSlot) return NULL;
    // Steps back from the field to its record, so the slot must be the one inside a HANDLE_RECORD,
    // not a copy of its pointer.
    PHANDLE_RECORD handle = CONTAINING_RECORD(HandleSlot, HANDLE_RECORD, HandleSlot);
    return handle->NodeType == VEXO_NODE_HANDLE_RECORD ? handle : NULL;
}

PMOUNT_CONTEXT MountContextOfPublicContext(PVOID* PublicContext) {
    if (!PublicContext) return NULL;
    PMOUNT_CONTEXT mount = CONTAINING_RECORD(PublicContext, MOUNT_CONTEXT, PublicContext);
    return mount->NodeType == VEXO_NODE_MOUNT_CONTEXT ? mount : NULL;
}
