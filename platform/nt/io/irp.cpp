// IRP allocation: the packet with its stack locations after it, and the record of live
// IRPs that lets the verifier tell a second completion from a first one and check the
// pending rule: a dispatch routine that answers STATUS_PENDING must have marked its stack
// location pending by the time both its return and the completion reaching its location
// have happened (it marks the location itself, or its completion routine or the I/O
// manager carries the mark up from the driver below).
#include "iop.h"

#include <unordered_map>

namespace {

constexpr UCHAR IopReturnedPending = 0x01;
constexpr UCHAR IopCompletionReached = 0x02;

struct IOP_IRP_RECORD {
    ULONGLONG Serial;
    std::vector<UCHAR> Locations;  // IopReturnedPending | IopCompletionReached per stack location
};

std::mutex IopIrpDatabaseLock;
std::unordered_map<PIRP, IOP_IRP_RECORD> IopLiveIrps;
ULONGLONG IopNextIrpSerial;

PIRP IopAllocateIrpFromPool(CCHAR StackSize) {
    USHORT size = IoSizeOfIrp(StackSize);
    PIRP irp = (PIRP)ExpAllocatePool(NonPagedPoolNx, size, IOP_TAG_IRP);
    if (!irp) return NULL;
    IoInitializeIrp(irp, size, StackSize);
    return irp;
}

ULONG IopLocationIndex(PIRP Irp, PIO_STACK_LOCATION Location) {
    return (ULONG)(Location - (PIO_STACK_LOCATION)&Irp->Stack[0]);
}

VOID IopCheckMarked(PIRP Irp, PIO_STACK_LOCATION Location) {
    if (Location->Control & SL_PENDING_RETURNED) return;
    PlatVerifierFail("driver %s returned STATUS_PENDING for IRP %p (major 0x%x) without marking it pending",
                     IopNarrow(&Location->DeviceObject->DriverObject->DriverName).c_str(), Irp,
                     Location->MajorFunction);
}

// The record of the IRP when it is the same allocation; the database lock is held.
IOP_IRP_RECORD* IopFindRecord(PIRP Irp, ULONGLONG Serial) {
    auto found = IopLiveIrps.find(Irp);
    if (found == IopLiveIrps.end() || (Serial && found->second.Serial != Serial)) return NULL;
    return &found->second;
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR StackSize) {
    return (USHORT)(FIELD_OFFSET(IRP, Stack) + StackSize * sizeof(IO_STACK_LOCATION));
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    RtlZeroMemory(Irp, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)&Irp->Stack[0] + StackSize;
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IopLiveIrps[Irp] = {++IopNextIrpSerial, std::vector<UCHAR>((size_t)StackSize)};
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (!NT_SUCCESS(PlatFaultCheck("IoAllocateIrp"))) return NULL;
    if (StackSize < 1) return NULL;
    return IopAllocateIrpFromPool(StackSize);
}

PIRP IopAllocateIrpMustSucceed(CCHAR StackSize) {
    PIRP irp = IopAllocateIrpFromPool(StackSize);
    if (!irp) PlatVerifierFail("no memory for an IRP that may not fail");
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    {
        std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
        if (!IopLiveIrps.erase(Irp)) PlatVerifierFail("IoFreeIrp: IRP %p is not allocated (freed twice?)", Irp);
    }
    ExFreePoolWithTag(Irp, IOP_TAG_IRP);
}

BOOLEAN IopIsIrpLive(PIRP Irp) {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    return IopLiveIrps.count(Irp) != 0;
}

ULONGLONG IopNoteDispatchStarted(PIRP Irp, PIO_STACK_LOCATION Location) {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, 0);
    if (!record) return 0;
    record->Locations[IopLocationIndex(Irp, Location)] = 0;
    return record->Serial;
}

VOID IopNoteDispatchPending(PIRP Irp, ULONGLONG Serial, PIO_STACK_LOCATION Location) {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, Serial);
    if (!record) return;  // completed and freed already
    UCHAR& state = record->Locations[IopLocationIndex(Irp, Location)];
    state |= IopReturnedPending;
    if (state & IopCompletionReached) IopCheckMarked(Irp, Location);
}

VOID IopNoteCompletionReached(PIRP Irp, PIO_STACK_LOCATION Location) {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, 0);
    if (!record) return;
    UCHAR& state = record->Locations[IopLocationIndex(Irp, Location)];
    state |= IopCompletionReached;
    if (state & IopReturnedPending) IopCheckMarked(Irp, Location);
}

VOID IopResetIrpDatabase() {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IopLiveIrps.clear();
}
