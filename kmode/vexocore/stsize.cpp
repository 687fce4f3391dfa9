// The disk size of a storage: the serving process answers request kind 3 with the volume's
// total and free size in sectors.
#include "channel.h"
#include "vexoprocs.h"

namespace {

constexpr USHORT VolumeSizeSubKind = 1;

NTSTATUS VolumeSizePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    Record->Kind = UMCB_REQ_GET_VOLUME_SIZE;
    Record->SubKind = VolumeSizeSubKind;
    Record->ParameterCount = 0;
    return STATUS_SUCCESS;
}

// The answer comes in the two context fields; the carrier's stack location holds where the
// waiting sender wants them.
NTSTATUS VolumeSizeReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    Carrier->IoStatus.Information = 0;
    if (NT_SUCCESS(Status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Carrier);
        *(PULONGLONG)stack->Parameters.Others.Argument1 = Record->FileContext;
        *(PULONGLONG)stack->Parameters.Others.Argument2 = Record->HandleContext;
    }
    FsCompleteRequest(NULL, Carrier, Status);
    return STATUS_SUCCESS;
}

// A size is usable when no more is free than there is, and the volume's bytes fit in a
// signed 64-bit offset.
BOOLEAN IsUsableSize(ULONGLONG TotalSectors, ULONGLONG FreeSectors, ULONG SectorSize) {
    return SectorSize != 0 && FreeSectors <= TotalSectors && TotalSectors <= (ULONGLONG)MAXLONGLONG / SectorSize;
}

}  // namespace

NTSTATUS StorageQueryVolumeSize(PUMCB_CHANNEL Channel, PUMCB_WAIT_BLOCK Queue, ULONG TimeoutMs, ULONG SectorSize,
                                PULONGLONG TotalSectors, PULONGLONG FreeSectors) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(&done, NULL, NULL);
    if (!carrier) return STATUS_INSUFFICIENT_RESOURCES;
    ULONGLONG total = 0;
    ULONGLONG free = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(carrier);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.Others.Argument1 = &total;
    stack->Parameters.Others.Argument2 = &free;

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PUMCB_REQUEST request = ChannelCreateRequest(PsGetCurrentProcess(), PsGetCurrentThread(), NULL, TimeoutMs);
    if (request) {
        status = ChannelSendRequest(request, carrier, NULL, NULL, NULL, NULL, Channel, Queue, FALSE, UMCB_MODE_TIMED,
                                    VolumeSizePrepare, VolumeSizeReply, FsRequestError);
    }
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = carrier->IoStatus.Status;
    }
    IoFreeIrp(carrier);
    if (!NT_SUCCESS(status)) return status;
    if (!IsUsableSize(total, free, SectorSize)) return STATUS_UNSUCCESSFUL;
    *TotalSectors = total;
    *FreeSectors = free;
    return STATUS_SUCCESS;
}
