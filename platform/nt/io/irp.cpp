// IRP allocation: the packet with its stack locations after it, and the record of live
// IRPs that lets the verifier tell a second completion from a first one and check the
// pending rule: a dispatch routine that answers STATUS_PENDING must have marked its stack
// location pending by the time both its return and the completion reaching its location
// have happened (it marks the location itself, or its completion routine or the I/O
// manager carries the mark up from the driver below). A completion on another thread may
// free the IRP before that dispatch routine returns: its record then waits for the return.
// The records are kept while the verifier tracks IRPs; an IRP made while it does not has
// none, and only its own fields are checked.
//
// As Windows' I/O manager does, an IRP of few stack locations is one of two fixed sizes and
// comes from, and goes back to, the processor's lookaside list of that size.
#include "iop.h"
#include "../vf/vfp.h"

#include <unordered_map>

namespace {

constexpr UCHAR IopReturnedPending = 0x01;
constexpr UCHAR IopCompletionReached = 0x02;
constexpr UCHAR IopInDispatch = 0x04;         // its dispatch routine has not returned yet
constexpr UCHAR IopMarkedWhenReached = 0x08;  // it was marked when the completion reached it

// In the IRP's allocation flags: the IRP has a record; its system buffer is charged to a
// process's quota (the charge is kept apart from the records, which the verifier may not keep).
constexpr UCHAR IopIrpTracked = 0x80;
constexpr UCHAR IopIrpFromList = 0x40;  // the packet is of its list's size, and goes back there
constexpr UCHAR IopIrpQuotaCharged = 0x01;

constexpr CCHAR IopSmallIrpStackLocations = 1;
constexpr CCHAR IopLargeIrpStackLocations = 8;

struct IOP_QUOTA_CHARGE {
    PEPROCESS Process;  // referenced
    SIZE_T Amount;
};
std::mutex IopQuotaLock;
std::unordered_map<PIRP, IOP_QUOTA_CHARGE> IopQuotaCharges;

BOOLEAN IopHasRecord(PIRP Irp) { return (Irp->AllocationFlags & IopIrpTracked) != 0; }

struct IOP_LOCATION_STATE {
    UCHAR Flags;
    PDEVICE_OBJECT DeviceObject;
    UCHAR MajorFunction;
};

struct IOP_IRP_RECORD {
    ULONGLONG Serial;
    std::vector<IOP_LOCATION_STATE> Locations;
};

std::mutex IopIrpDatabaseLock;
std::unordered_map<PIRP, IOP_IRP_RECORD> IopLiveIrps;
// By serial: IRPs freed while a dispatch routine they were handed to still runs.
std::unordered_map<ULONGLONG, IOP_IRP_RECORD> IopFreedIrps;
ULONGLONG IopNextIrpSerial;

PIRP IopAllocateIrpPacket(CCHAR StackSize) {
    if (StackSize > IopLargeIrpStackLocations) {
        USHORT size = IoSizeOfIrp(StackSize);
        PIRP irp = (PIRP)ExpAllocatePool(NonPagedPoolNx, size, IOP_TAG_IRP);
        if (irp) IoInitializeIrp(irp, size, StackSize);
        return irp;
    }
    BOOLEAN small = StackSize <= IopSmallIrpStackLocations;
    USHORT size = IoSizeOfIrp(small ? IopSmallIrpStackLocations : IopLargeIrpStackLocations);
    PIRP irp = (PIRP)ExpAllocateFromPPList(small ? ExpPPSmallIrpList : ExpPPLargeIrpList);
    if (!irp) irp = (PIRP)ExpAllocatePool(NonPagedPoolNx, size, IOP_TAG_IRP);
    if (!irp) return NULL;
    IoInitializeIrp(irp, size, StackSize);
    irp->AllocationFlags |= IopIrpFromList;
    return irp;
}

// A packet of a list's size goes back to the list, unless the list is full. On the list its
// type is overwritten by the list's link, so a second free of it is seen.
VOID IopFreeIrpPacket(PIRP Irp) {
    if (Irp->Type != IO_TYPE_IRP) PlatVerifierFail("IoFreeIrp: %p is not an IRP (freed twice?)", Irp);
    if (Irp->AllocationFlags & IopIrpFromList) {
        BOOLEAN small = Irp->Size == IoSizeOfIrp(IopSmallIrpStackLocations);
        if (ExpFreeToPPList(small ? ExpPPSmallIrpList : ExpPPLargeIrpList, Irp)) return;
    }
    ExFreePoolWithTag(Irp, IOP_TAG_IRP);
}

ULONG IopLocationIndex(PIRP Irp, PIO_STACK_LOCATION Location) {
    return (ULONG)(Location - (PIO_STACK_LOCATION)&Irp->Stack[0]);
}

VOID IopCheckMarked(PIRP Irp, const IOP_LOCATION_STATE& Location, BOOLEAN Marked) {
    if (Marked) return;
    PlatVerifierFail("driver %s returned STATUS_PENDING for IRP %p (major 0x%x) without marking it pending",
                     IopNarrow(&Location.DeviceObject->DriverObject->DriverName).c_str(), Irp,
                     Location.MajorFunction);
}

BOOLEAN IopIsInDispatch(const IOP_IRP_RECORD& Record) {
    for (const IOP_LOCATION_STATE& location : Record.Locations) {
        if (location.Flags & IopInDispatch) return TRUE;
    }
    return FALSE;
}

// The return of a dispatch routine whose IRP was freed already: the completion has passed
// its location, so the mark it saw there is final.
VOID IopNoteFreedDispatchReturned(PIRP Irp, ULONGLONG Serial, ULONG Index, BOOLEAN Pending) {
    auto freed = IopFreedIrps.find(Serial);
    if (freed == IopFreedIrps.end()) return;
    IOP_LOCATION_STATE location = freed->second.Locations[Index];
    freed->second.Locations[Index].Flags &= ~IopInDispatch;
    if (!IopIsInDispatch(freed->second)) IopFreedIrps.erase(freed);
    if (Pending && (location.Flags & IopCompletionReached))
        IopCheckMarked(Irp, location, (location.Flags & IopMarkedWhenReached) != 0);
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
    if (!VfIsTrackingIrps()) return;
    Irp->AllocationFlags |= IopIrpTracked;
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IopLiveIrps[Irp] = {++IopNextIrpSerial, std::vector<IOP_LOCATION_STATE>((size_t)StackSize)};
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (!NT_SUCCESS(PLAT_FAULT_CHECK("IoAllocateIrp"))) return NULL;
    if (StackSize < 1) return NULL;
    return IopAllocateIrpPacket(StackSize);
}

PIRP IopAllocateIrpMustSucceed(CCHAR StackSize) {
    PIRP irp = IopAllocateIrpPacket(StackSize);
    if (!irp) PlatVerifierFail("no memory for an IRP that may not fail");
    return irp;
}

// While the verifier tracks IRPs every IRP of this boot has a record, and the database,
// not the packet, tells whether it is still allocated.
VOID IoFreeIrp(PIRP Irp) {
    IopReturnBufferQuota(Irp);
    if (VfIsTrackingIrps() || IopHasRecord(Irp)) {
        std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
        auto found = IopLiveIrps.find(Irp);
        if (found == IopLiveIrps.end()) PlatVerifierFail("IoFreeIrp: IRP %p is not allocated (freed twice?)", Irp);
        if (IopIsInDispatch(found->second)) IopFreedIrps.emplace(found->second.Serial, std::move(found->second));
        IopLiveIrps.erase(found);
    }
    IopFreeIrpPacket(Irp);
}

VOID IopNoteBufferQuota(PIRP Irp, PEPROCESS Process, SIZE_T Amount) {
    ObReferenceObject(Process);
    std::lock_guard<std::mutex> guard(IopQuotaLock);
    IopQuotaCharges[Irp] = {Process, Amount};
    Irp->AllocationFlags |= IopIrpQuotaCharged;
}

// The process is let go with no lock held: it may be its last reference.
VOID IopReturnBufferQuota(PIRP Irp) {
    if (!(Irp->AllocationFlags & IopIrpQuotaCharged)) return;
    IOP_QUOTA_CHARGE charge;
    {
        std::lock_guard<std::mutex> guard(IopQuotaLock);
        auto found = IopQuotaCharges.find(Irp);
        if (found == IopQuotaCharges.end()) return;
        charge = found->second;
        IopQuotaCharges.erase(found);
        Irp->AllocationFlags &= ~IopIrpQuotaCharged;
    }
    PsReturnPoolQuota(charge.Process, NonPagedPoolNx, charge.Amount);
    ObDereferenceObject(charge.Process);
}

BOOLEAN IopIsIrpLive(PIRP Irp) {
    if (!VfIsTrackingIrps()) return TRUE;  // unknown without the records
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    return IopLiveIrps.count(Irp) != 0;
}

ULONGLONG IopNoteDispatchStarted(PIRP Irp, PIO_STACK_LOCATION Location) {
    if (!IopHasRecord(Irp)) return 0;
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, 0);
    if (!record) return 0;
    IOP_LOCATION_STATE& state = record->Locations[IopLocationIndex(Irp, Location)];
    state = {IopInDispatch, Location->DeviceObject, Location->MajorFunction};
    return record->Serial;
}

VOID IopNoteDispatchReturned(PIRP Irp, ULONGLONG Serial, PIO_STACK_LOCATION Location, BOOLEAN Pending) {
    if (!Serial) return;
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    ULONG index = IopLocationIndex(Irp, Location);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, Serial);
    if (!record) {
        IopNoteFreedDispatchReturned(Irp, Serial, index, Pending);
        return;
    }
    IOP_LOCATION_STATE& state = record->Locations[index];
    state.Flags &= ~IopInDispatch;
    if (!Pending) return;
    state.Flags |= IopReturnedPending;
    if (state.Flags & IopCompletionReached) IopCheckMarked(Irp, state, (Location->Control & SL_PENDING_RETURNED) != 0);
}

VOID IopNoteCompletionReached(PIRP Irp, PIO_STACK_LOCATION Location) {
    if (!IopHasRecord(Irp)) return;
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IOP_IRP_RECORD* record = IopFindRecord(Irp, 0);
    if (!record) return;
    IOP_LOCATION_STATE& state = record->Locations[IopLocationIndex(Irp, Location)];
    BOOLEAN marked = (Location->Control & SL_PENDING_RETURNED) != 0;
    state.Flags |= IopCompletionReached | (marked ? IopMarkedWhenReached : 0);
    if (state.Flags & IopReturnedPending) IopCheckMarked(Irp, state, marked);
}

VOID IopResetIrpDatabase() {
    std::lock_guard<std::mutex> guard(IopIrpDatabaseLock);
    IopLiveIrps.clear();
    IopFreedIrps.clear();
}
