// Who may change a storage, its owner handle, and its end: the preparation of its removal,
// the teardown that runs when its owner's handle closes or the core asks for it, and the
// bus's destroy. A storage ends once: its teardowns and destroys pass its removal gate one at
// a time, and one that finds the removal under way already waits for the deletion instead of
// running it again beside Plug and Play's.
#include "eventlog.h"
#include "storlibp.h"
#include "mountpts.h"
#include "storpdo.h"

namespace {

// Dismount and unmount are tried this many times, waiting twice as long after each.
constexpr ULONG TeardownAttempts = 5;
constexpr LONGLONG TeardownFirstWait = -1000000LL;  // 100 ms

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

struct TEARDOWN_ITEM {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT Device;  // referenced
};

// The record goes before the teardown: once the storage is gone from the bus, no pool of its
// teardown is left.
VOID TeardownWorkItem(PVOID Parameter) {
    TEARDOWN_ITEM* item = (TEARDOWN_ITEM*)Parameter;
    PDEVICE_OBJECT device = item->Device;
    ExFreePoolWithTag(item, STORLIB_POOL_TAG);
    PdoTeardown(device);
    ObDereferenceObject(device);
}

BOOLEAN IsMounted(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN mounted = (Pdo->OptionsB & PDO_B_MOUNTED) != 0;
    ExReleaseFastMutex(&Pdo->Mutex);
    return mounted;
}

// Dismount and unmount until no media is mounted, a bounded number of times; the queue is
// left paused and idle. FALSE when the media stays mounted.
BOOLEAN DismountAndUnmount(PDEVICE_OBJECT Device) {
    LARGE_INTEGER wait;
    wait.QuadPart = TeardownFirstWait;
    for (ULONG attempt = 0;; attempt++) {
        HANDLE volume = NULL;
        if (!NT_SUCCESS(StorLibDismountStorageVolume(Device, &volume))) volume = NULL;
        StorLibUnmountStorage(Device);
        if (volume != NULL) ZwClose(volume);
        PdoPauseQueue(Device, TRUE);
        if (!IsMounted(ExtensionOf(Device))) return TRUE;
        PdoResumeQueue(Device);
        if (attempt + 1 == TeardownAttempts) return FALSE;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        wait.QuadPart *= 2;
    }
}

// Taken once PdoPrepareRemoval has passed or the storage is deleted (by Plug and Play, say,
// after a surprise removal of its bus).
BOOLEAN IsRemovalTaken(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN taken = (Pdo->OptionsB & PDO_B_REMOVING) != 0 || Pdo->StateEvent == NULL;
    ExReleaseFastMutex(&Pdo->Mutex);
    return taken;
}

NTSTATUS TeardownSteps(PDEVICE_OBJECT Device) {
    if (!DismountAndUnmount(Device)) {
        EVENTLOG_WRITE(STATUS_DEVICE_BUSY, __LINE__, "%u", ExtensionOf(Device)->Id);
        return STATUS_DEVICE_BUSY;
    }
    // The sessions hear of the storage's letters going now, while its queue is idle.
    RemoveAllMountPoints(Device);
    NTSTATUS status = BusRemoveStorage(Device);
    if (!NT_SUCCESS(status)) PdoResumeQueue(Device);
    return status;
}

// The removal behind the gate, unless it is taken already: then the wait for the deletion,
// outside the gate, so that waiters do not queue up behind one another. A reference of its
// own keeps the device, and with it the gate, past the deletion.
NTSTATUS RemoveOnce(PDEVICE_OBJECT Device, NTSTATUS (*Removal)(PDEVICE_OBJECT)) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ObReferenceObject(Device);
    KeWaitForSingleObject(&pdo->RemovalGate, Executive, KernelMode, FALSE, NULL);
    BOOLEAN taken = IsRemovalTaken(pdo);
    NTSTATUS status = taken ? STATUS_SUCCESS : Removal(Device);
    KeSetEvent(&pdo->RemovalGate, IO_NO_INCREMENT, FALSE);
    if (taken) status = BusWaitForStorageDeletion(Device);
    ObDereferenceObject(Device);
    return status;
}

}  // namespace

// Judged by the process's own token: a request may be served on the control thread, far
// from the thread that sent it.
BOOLEAN PdoIsLocalSystemOrAdministrator(PEPROCESS Process) {
    PACCESS_TOKEN token = PsReferencePrimaryToken(Process);
    if (token == NULL) return FALSE;
    BOOLEAN privileged = SeTokenIsAdmin(token);
    PTOKEN_USER user = NULL;
    if (!privileged && NT_SUCCESS(SeQueryInformationToken(token, TokenUser, (PVOID*)&user))) {
        privileged = RtlEqualSid(user->User.Sid, SeLocalSystemSid);
        ExFreePool(user);
    }
    PsDereferencePrimaryToken(token);
    return privileged;
}

BOOLEAN PdoIsProcessAllowed(PDEVICE_OBJECT Device, PETHREAD Thread) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (ProcListCountNames(&pdo->AllowedProcesses) == 0) return TRUE;
    return Thread != NULL && ProcListContainsProcess(&pdo->AllowedProcesses, PsGetThreadProcessId(Thread));
}

BOOLEAN PdoMayChange(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // Kernel code is trusted; the list and the owner judge programs.
    if (Irp->RequestorMode == KernelMode) return TRUE;
    if (Irp->Tail.Overlay.Thread == NULL || !PdoIsProcessAllowed(Device, Irp->Tail.Overlay.Thread)) return FALSE;
    PEPROCESS process = PsGetThreadProcess(Irp->Tail.Overlay.Thread);
    return process == pdo->Creator || PdoIsLocalSystemOrAdministrator(process);
}

NTSTATUS PdoSetOwner(PDEVICE_OBJECT Device, BOOLEAN Register, BOOLEAN Force) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    HANDLE process = PsGetCurrentProcessId();
    ExAcquireFastMutex(&pdo->Mutex);
    if (pdo->OwnerFileObject == NULL) {
        ExReleaseFastMutex(&pdo->Mutex);
        if (!Register) return STATUS_SUCCESS;
        return BusRegisterOwner(Device);
    }
    if (Register || (!Force && pdo->OwnerProcessId != process)) {
        NTSTATUS status = Register && pdo->OwnerProcessId == process ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
        ExReleaseFastMutex(&pdo->Mutex);
        return status;
    }
    PFILE_OBJECT owner = pdo->OwnerFileObject;
    pdo->OwnerFileObject = NULL;
    pdo->OwnerProcessId = NULL;
    ExReleaseFastMutex(&pdo->Mutex);
    BusDropOwner(owner);
    return STATUS_SUCCESS;
}

BOOLEAN PdoQueueTeardown(PDEVICE_OBJECT Device, WORK_QUEUE_TYPE QueueType) {
    TEARDOWN_ITEM* item = (TEARDOWN_ITEM*)ExAllocatePoolWithTag(NonPagedPool, sizeof(TEARDOWN_ITEM), STORLIB_POOL_TAG);
    if (item == NULL) return FALSE;
    ObReferenceObject(Device);
    item->Device = Device;
    ExInitializeWorkItem(&item->WorkItem, TeardownWorkItem, item);
    ExQueueWorkItem(&item->WorkItem, QueueType);
    return TRUE;
}

NTSTATUS PdoTeardown(PDEVICE_OBJECT Device) { return RemoveOnce(Device, TeardownSteps); }

NTSTATUS PdoDestroy(PDEVICE_OBJECT Device) { return RemoveOnce(Device, BusRemoveStorage); }

NTSTATUS PdoPrepareRemoval(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PdoPauseQueue(Device, TRUE);
    ExAcquireFastMutex(&pdo->Mutex);
    if (pdo->OptionsB & (PDO_B_MOUNTED | PDO_B_MOUNTING | PDO_B_REMOVING)) {
        ExReleaseFastMutex(&pdo->Mutex);
        PdoResumeQueue(Device);
        return STATUS_ACCESS_DENIED;
    }
    pdo->OptionsB |= PDO_B_REMOVING | PDO_B_REMOVAL_ALLOWED;
    ExReleaseFastMutex(&pdo->Mutex);
    PdoSetOwner(Device, FALSE, TRUE);
    return STATUS_SUCCESS;
}
