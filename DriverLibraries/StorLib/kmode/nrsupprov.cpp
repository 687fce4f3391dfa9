// The storage table of the redirector and what the first storage sets up: the registration
// as UNC provider (on a system thread, one registration at a time; a failed one is tried
// again by the next storage) and the service's place first in the network provider order.
#include "eventlog.h"
#include "nrsup.h"

namespace {

constexpr LONGLONG RegistrationPollInterval = -300LL * 10 * 1000;  // 300 ms, relative

// Lives on the stack of the waiting thread. The worker fills in the handle and status, and the
// waiter reads them only after the event is set.
struct NR_REGISTRATION {
    KEVENT Done;
    BOOLEAN Deregister;
    HANDLE Handle;
    NTSTATUS Status;
};

VOID RegistrationWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    auto work = (NR_REGISTRATION*)Context;
    if (work->Deregister) {
        FsRtlDeregisterUncProvider(work->Handle);
        work->Status = STATUS_SUCCESS;
    } else if (StorLibData.MajorVersion >= 6 && StorLibData.RegisterUncProviderEx != NULL) {
        // Only Windows Vista and later have this routine. Calling through a stored pointer avoids
        // a direct import; decltype merely borrows the prototype.
        auto registerEx = (decltype(&FsRtlRegisterUncProviderEx))StorLibData.RegisterUncProviderEx;
        work->Status = registerEx(&work->Handle, &NrData.DeviceName, StorLibData.NrDevice, 0);
    } else {
        work->Status = FsRtlRegisterUncProvider(&work->Handle, &NrData.DeviceName, FALSE);
    }
    // Must be the last use of the work: once the event is set, the waiter may return and its stack
    // frame is gone.
    KeSetEvent(&work->Done, IO_NO_INCREMENT, FALSE);
}

NTSTATUS RunOnSystemThread(NR_REGISTRATION* Work) {
    KeInitializeEvent(&Work->Done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(StorLibData.NrDevice);
    // Failing here means that nothing was queued, which NrDeregister relies on for its fallback.
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    IoQueueWorkItem(item, RegistrationWork, DelayedWorkQueue, Work);
    KeWaitForSingleObject(&Work->Done, Executive, KernelMode, FALSE, NULL);
    IoFreeWorkItem(item);
    return Work->Status;
}

// Registers unless registered; returns with the mutex held.
VOID EnsureRegistered(PNrDeviceExtension Extension) {
    ExAcquireFastMutex(&Extension->Mutex);
    while (!Extension->Registered) {
        // The flag stands in for the mutex, which is dropped during the registration. Waiters
        // poll, and if the attempt fails, one of them finds both flags clear and tries itself.
        if (!Extension->Registering) {
            Extension->Registering = TRUE;
            ExReleaseFastMutex(&Extension->Mutex);
            NR_REGISTRATION work = {};
            NTSTATUS status = RunOnSystemThread(&work);
            if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, "%wZ", &NrData.DeviceName);
            ExAcquireFastMutex(&Extension->Mutex);
            Extension->Registering = FALSE;
            // A failure also returns with the mutex held, and NrAddStorage still enters the
            // storage in the table.
            if (!NT_SUCCESS(status)) return;
            Extension->UncHandle = work.Handle;
            Extension->Registered = TRUE;
            return;
        }
        ExReleaseFastMutex(&Extension->Mutex);
        LARGE_INTEGER interval;
        interval.QuadPart = RegistrationPollInterval;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        ExAcquireFastMutex(&Extension->Mutex);
    }
}

}  // namespace

NTSTATUS NrAddStorage(PDEVICE_OBJECT Pdo, ULONG StorageId) {
    PNrDeviceExtension extension = NrExtension();
    if (extension == NULL) return STATUS_SUCCESS;
    // Only the low 16 bits choose the slot: id 0x20003 uses slot 3, as id 3 does.
    ULONG slot = StorageId & 0xFFFF;
    if (slot >= NR_STORAGE_SLOTS) return STATUS_INVALID_PARAMETER;
    EnsureRegistered(extension);
    if (!extension->OrderSet) {
        // The registry work runs without the mutex, so two first storages may both do it; the
        // second run removes the entry of the first and puts it back. On failure OrderSet stays
        // FALSE and the next storage tries again.
        ExReleaseFastMutex(&extension->Mutex);
        NTSTATUS status = NrUpdateProviderOrder(TRUE);
        if (!NT_SUCCESS(status)) {
            EVENTLOG_WRITE(status, __LINE__, NULL);
            return status;
        }
        ExAcquireFastMutex(&extension->Mutex);
        extension->OrderSet = TRUE;
    }
    PDEVICE_OBJECT previous = extension->Storages[slot];
    // The table's own reference is taken before the pointer is stored. Adding the same device
    // twice still leaves one, because the previous entry's is dropped below.
    ObReferenceObject(Pdo);
    extension->Storages[slot] = Pdo;
    ExReleaseFastMutex(&extension->Mutex);
    if (previous != NULL) ObDereferenceObject(previous);
    return STATUS_SUCCESS;
}

VOID NrRemoveStorage(PDEVICE_OBJECT Pdo, ULONG StorageId) {
    PNrDeviceExtension extension = NrExtension();
    ULONG slot = StorageId & 0xFFFF;
    if (extension == NULL || slot >= NR_STORAGE_SLOTS) return;
    ExAcquireFastMutex(&extension->Mutex);
    // Another storage may have taken the slot since; then its entry and reference stay.
    BOOLEAN held = extension->Storages[slot] == Pdo;
    if (held) extension->Storages[slot] = NULL;
    ExReleaseFastMutex(&extension->Mutex);
    if (held) ObDereferenceObject(Pdo);
}

VOID NrDeregister() {
    PNrDeviceExtension extension = NrExtension();
    NR_REGISTRATION work = {};
    work.Deregister = TRUE;
    work.Handle = extension->UncHandle;
    // A system thread deregisters in place. For a deregistration RunOnSystemThread fails only
    // before queueing, so the fallback cannot deregister a second time.
    if (PsIsSystemThread(PsGetCurrentThread())) {
        FsRtlDeregisterUncProvider(work.Handle);
    } else if (!NT_SUCCESS(RunOnSystemThread(&work))) {
        FsRtlDeregisterUncProvider(work.Handle);  // without a work item, from here
    }
    extension->Registered = FALSE;
    extension->UncHandle = NULL;
}
