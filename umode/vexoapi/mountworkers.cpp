// A mount's side of its worker pool: the hooks of each worker's start and exit, and the final
// clean-up when the last worker has left.
#include "handlers.h"

DWORD WorkerStartCallback(PWORKER_POOL Pool, PVOID UserData) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
    if (mount->Callbacks.WorkerStart) mount->Callbacks.WorkerStart(&mount->PublicContext);
    return NO_ERROR;
}

VOID WorkerExitCallback(PWORKER_POOL Pool, PVOID UserData) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
    if (mount->Callbacks.WorkerExit) mount->Callbacks.WorkerExit(&mount->PublicContext);
}

// No worker serves the mount any more: nothing else touches its records. Every file goes by
// closing its handles from the most recent one; each handle stands for one open.
VOID CloseAllRecords(PMOUNT_CONTEXT Mount) {
    const VEXO_CLOSE_UPDATE plain = {VEXO_NO_ALLOCATION_SIZE, 0, 0, 0};
    while (!VexoListIsEmpty(&Mount->Files)) {
        PFILE_RECORD file = CONTAINING_RECORD(Mount->Files.Blink, FILE_RECORD, Links);
        CloseFileHandleRecord(Mount, CONTAINING_RECORD(file->Handles.Blink, HANDLE_RECORD, Links), &plain);
    }
    while (!VexoListIsEmpty(&Mount->VolumeHandles))
        CloseVolumeHandleRecord(Mount, CONTAINING_RECORD(Mount->VolumeHandles.Blink, HANDLE_RECORD, Links));
}

// Destroyed here, the pool goes once this returns, and the channel's last handles with it: an
// unmount, which waits for the channel's end, returns after this clean-up.
VOID LastWorkerExit(PWORKER_POOL Pool, PVOID UserData) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
    CloseAllRecords(mount);
    WorkerPoolDestroy(Pool);
    // A mount made again after a retry may have its next pool there already.
    InterlockedCompareExchangePointer((PVOID*)&mount->Pool, NULL, Pool);
    if (mount->Callbacks.WorkerExit) mount->Callbacks.WorkerExit(&mount->PublicContext);
    MountContextDereference(mount);
}
