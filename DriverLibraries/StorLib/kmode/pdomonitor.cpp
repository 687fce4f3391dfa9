// The monitor thread of a storage reported to Plug and Play. The storage's name leads to the
// disk stack Windows built above it; when a relations request asks, the thread checks for ten
// seconds, once a second, that the name still leads to a device, and tears the storage down
// when the device it led to is gone.
#include "storlibp.h"
#include "storpdo.h"

namespace {

constexpr ULONG MonitorPolls = 10;
constexpr LONGLONG MonitorInterval = -1000 * 10000LL;  // 1 s

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

BOOLEAN TakePoll(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN poll = Pdo->MonitorPolls > 0;
    if (poll) Pdo->MonitorPolls--;
    ExReleaseFastMutex(&Pdo->Mutex);
    return poll;
}

// FALSE once the name leads nowhere and the teardown is queued. A synchronous open asks for
// SYNCHRONIZE, which is all it needs.
BOOLEAN NameStillLeadsToDevice(PStoragePdoExtension Pdo) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &Pdo->StorageName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status =
        ZwOpenFile(&handle, SYNCHRONIZE, &attributes, &ioStatus, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status)) ZwClose(handle);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return TRUE;
    PdoQueueTeardown(Pdo->Self, CriticalWorkQueue);
    return FALSE;
}

VOID MonitorThread(PVOID Context) {
    PStoragePdoExtension pdo = ExtensionOf((PDEVICE_OBJECT)Context);
    while (!*(volatile BOOLEAN*)&pdo->MonitorStop) {
        BOOLEAN polled = TakePoll(pdo);
        if (polled && !NameStillLeadsToDevice(pdo)) {
            pdo->MonitorStop = TRUE;
            break;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = MonitorInterval;
        KeWaitForSingleObject(&pdo->MonitorEvent, Executive, KernelMode, FALSE, polled ? &interval : NULL);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

NTSTATUS PdoStartMonitorThread(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (pdo->MonitorThread != NULL) return STATUS_SUCCESS;
    KeClearEvent(&pdo->MonitorEvent);
    pdo->MonitorStop = FALSE;
    return StartReferencedSystemThread(MonitorThread, Device, &pdo->MonitorThread);
}

VOID PdoStopMonitorThread(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (pdo->MonitorThread == NULL) return;
    pdo->MonitorStop = TRUE;
    KeSetEvent(&pdo->MonitorEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(pdo->MonitorThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(pdo->MonitorThread);
    pdo->MonitorThread = NULL;
}

VOID PdoRequestMonitorPolls(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (pdo->MonitorThread == NULL) return;
    ExAcquireFastMutex(&pdo->Mutex);
    pdo->MonitorPolls = MonitorPolls;
    ExReleaseFastMutex(&pdo->Mutex);
    KeSetEvent(&pdo->MonitorEvent, IO_NO_INCREMENT, FALSE);
}
