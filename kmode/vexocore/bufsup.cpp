// The caller's buffer of a request: locked behind an MDL so that another thread can reach
// it, or mapped for the driver to read and write. A bad buffer fails its request; it never
// reaches the exception filter as an access violation. And the cursor by which information
// answers are copied into a buffer as far as it holds them.
#include "vexoprocs.h"

namespace {

// The length of the buffer a request without an MDL hands over in UserBuffer.
ULONG UserBufferLength(PIO_STACK_LOCATION Stack) {
    switch (Stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return Stack->Parameters.Read.Length;
    case IRP_MJ_DIRECTORY_CONTROL:
        return Stack->Parameters.QueryDirectory.Length;
    case IRP_MJ_QUERY_EA:
        return Stack->Parameters.QueryEa.Length;
    case IRP_MJ_QUERY_SECURITY:
        return Stack->Parameters.QuerySecurity.Length;
    case IRP_MJ_QUERY_QUOTA:
        return Stack->Parameters.QueryQuota.Length;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
    case IRP_MJ_DEVICE_CONTROL:
        return Stack->Parameters.DeviceIoControl.OutputBufferLength;
    default:
        return 0;
    }
}

// A write hands the driver data to read; every other request a buffer to fill.
VOID ProbeUserBuffer(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = UserBufferLength(stack);
    try {
        if (stack->MajorFunction == IRP_MJ_WRITE) {
            ProbeForRead(Irp->UserBuffer, length, 1);
        } else {
            ProbeForWrite(Irp->UserBuffer, length, 1);
        }
    } catch (const NT_RAISED_STATUS& raised) {
        ExRaiseStatus(FsRtlNormalizeNtstatus(raised.Status, STATUS_INVALID_USER_BUFFER));
    }
}

}  // namespace

VOID FsLockUserBuffer(PIRP_CONTEXT IrpContext, PIRP Irp, LOCK_OPERATION Operation, ULONG Length) {
    if (Irp->MdlAddress != NULL) return;
    PMDL mdl = IoAllocateMdl(Irp->UserBuffer, Length, FALSE, FALSE, Irp);
    if (mdl == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    try {
        MmProbeAndLockPages(mdl, Irp->RequestorMode, Operation);
    } catch (const NT_RAISED_STATUS& raised) {
        IoFreeMdl(mdl);
        Irp->MdlAddress = NULL;
        ExRaiseStatus(FsRtlNormalizeNtstatus(raised.Status, STATUS_INVALID_USER_BUFFER));
    }
}

PVOID FsMapUserBuffer(PIRP_CONTEXT IrpContext, PIRP Irp) {
    if (Irp->MdlAddress == NULL) {
        if (Irp->RequestorMode == UserMode) ProbeUserBuffer(Irp);
        return Irp->UserBuffer;
    }
    PVOID address = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (address == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return address;
}

namespace {

// How much of Size bytes at the cursor the buffer still holds.
ULONG RoomFor(const FS_OUTPUT* Out, ULONG Size) {
    if (Out->Offset >= Out->Length) return 0;
    return Size < Out->Length - Out->Offset ? Size : Out->Length - Out->Offset;
}

}  // namespace

VOID FsPutOutput(FS_OUTPUT* Out, const VOID* Bytes, ULONG Size) {
    RtlCopyMemory(Out->Buffer + (Out->Offset < Out->Length ? Out->Offset : 0), Bytes, RoomFor(Out, Size));
    Out->Offset += Size;
}

VOID FsPutZeros(FS_OUTPUT* Out, ULONG Size) {
    RtlZeroMemory(Out->Buffer + (Out->Offset < Out->Length ? Out->Offset : 0), RoomFor(Out, Size));
    Out->Offset += Size;
}
