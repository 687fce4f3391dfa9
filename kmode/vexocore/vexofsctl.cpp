// The private control codes sent to a volume on a handle of the volume itself: the metadata
// and name cache switches, the block cache's state, the maximum file size and the permission
// to dismount. A code checks
// its open and its exact buffer sizes before it takes the volume, and changes nothing until
// its value passed too.
#include "vexofsctl.h"

#include <mcache.h>

#include "eventlog.h"
#include "vexoprocs.h"

namespace {

constexpr ULONG LINE_CACHE_STATE_OUTPUT = 2631;

// Runs with the volume held exclusively; Buffer is the system buffer, input and output.
typedef NTSTATUS (*VOLUME_CODE_ROUTINE)(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information);

struct VOLUME_CODE {
    ULONG Code;
    ULONG InputLength;   // exactly
    ULONG OutputLength;  // exactly
    VOLUME_CODE_ROUTINE Routine;
    ULONG SizeLogLine;  // a wrong size is also written to the event log, when not 0
};

ULONG InputValue(PVOID Buffer) { return *(PULONG)Buffer; }

// Records of closed files are no longer kept: the ones nobody uses go at once.
NTSTATUS DisableMetadataCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    if (InputValue(Buffer) == 0) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_METADATA_CACHE_OFF;
        return STATUS_SUCCESS;
    }
    Vcb->VcbState |= VCB_STATE_FLAG_METADATA_CACHE_OFF;
    FsDeleteLinkSubtree(IrpContext, Vcb);
    return STATUS_SUCCESS;
}

// The directories' tables of missing names come with the name cache; until then there is
// none to empty, and the flag is the whole switch.
NTSTATUS DisableNameCache(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    if (InputValue(Buffer) == 0) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_NAME_CACHE_OFF;
    } else {
        Vcb->VcbState |= VCB_STATE_FLAG_NAME_CACHE_OFF;
    }
    return STATUS_SUCCESS;
}

ULONG CacheState(PVCB Vcb) {
    PVOLUME_CACHE cache = Vcb->VolumeCache;
    if ((Vcb->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) || cache == NULL) return VEXO_CACHE_STATE_OFF;
    return cache->UserBufferMode ? VEXO_CACHE_STATE_USER_BUFFERS : VEXO_CACHE_STATE_KERNEL_MEMORY;
}

NTSTATUS QueryCacheState(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    *(PULONG)Buffer = CacheState(Vcb);
    *Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS SetMaxFileSize(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    LONGLONG size = *(PLONGLONG)Buffer;
    if (size < 0) return STATUS_INVALID_PARAMETER;
    if (Vcb->VcbState & VCB_STATE_FLAG_DISMOUNTED) return STATUS_VOLUME_DISMOUNTED;
    Vcb->MaxFileSize = (ULONGLONG)size;
    return STATUS_SUCCESS;
}

NTSTATUS AllowDismount(PIRP_CONTEXT IrpContext, PVCB Vcb, PVOID Buffer, PULONG_PTR Information) {
    ULONG value = InputValue(Buffer);
    if (value > 1) return STATUS_INVALID_PARAMETER;
    if (value) Vcb->VcbState |= VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    else Vcb->VcbState &= ~VCB_STATE_FLAG_DISMOUNT_ALLOWED;
    return STATUS_SUCCESS;
}

const VOLUME_CODE VolumeCodes[] = {
    {FSCTL_VEXO_DISABLE_METADATA_CACHE, sizeof(ULONG), 0, DisableMetadataCache, 0},
    {FSCTL_VEXO_DISABLE_NAME_CACHE, sizeof(ULONG), 0, DisableNameCache, 0},
    {FSCTL_VEXO_QUERY_CACHE_STATE, 0, sizeof(ULONG), QueryCacheState, LINE_CACHE_STATE_OUTPUT},
    {FSCTL_VEXO_SET_MAX_FILE_SIZE, sizeof(ULONGLONG), 0, SetMaxFileSize, 0},
    {FSCTL_VEXO_ALLOW_DISMOUNT, sizeof(ULONG), 0, AllowDismount, 0},
};

const VOLUME_CODE* FindVolumeCode(ULONG Code) {
    for (const VOLUME_CODE& entry : VolumeCodes) {
        if (entry.Code == Code) return &entry;
    }
    return NULL;
}

BOOLEAN IsVolumeHandle(PFILE_OBJECT FileObject, PVCB* Vcb) {
    PFCB fcb;
    PCCB ccb;
    return FileObject != NULL && FsDecodeFileObject(FileObject, Vcb, &fcb, &ccb) == UserVolumeOpen;
}

BOOLEAN HasExactSizes(const VOLUME_CODE& Entry, PIO_STACK_LOCATION Stack) {
    ULONG input = Stack->Parameters.FileSystemControl.InputBufferLength;
    ULONG output = Stack->Parameters.FileSystemControl.OutputBufferLength;
    if (input == Entry.InputLength && output == Entry.OutputLength) return TRUE;
    if (Entry.SizeLogLine != 0) EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, Entry.SizeLogLine, "%u %u", input, output);
    return FALSE;
}

}  // namespace

BOOLEAN FsIsPrivateVolumeCode(ULONG FsControlCode) {
    return FsControlCode >= FSCTL_VEXO_FIRST_VOLUME_CODE && FsControlCode <= FSCTL_VEXO_LAST_VOLUME_CODE;
}

NTSTATUS FsPrivateVolumeControl(PIRP_CONTEXT IrpContext, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const VOLUME_CODE* entry = FindVolumeCode(stack->Parameters.FileSystemControl.FsControlCode);
    // The other private codes come with their handlers.
    if (entry == NULL) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    PVCB vcb;
    if (!IsVolumeHandle(stack->FileObject, &vcb)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (!HasExactSizes(*entry, stack)) return FsCompleteRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    if (!FsAcquireExclusiveVcb(IrpContext, vcb, FALSE)) return FsPostRequest(IrpContext, Irp);
    ULONG_PTR information = 0;
    NTSTATUS status = entry->Routine(IrpContext, vcb, Irp->AssociatedIrp.SystemBuffer, &information);
    ExReleaseResourceLite(&vcb->Resource);
    Irp->IoStatus.Information = information;
    return FsCompleteRequest(IrpContext, Irp, status);
}
