// The process tracker's start and stop, the image name of a process, and the device path of
// csrss.exe. The table of processes that the notify routines keep comes with the tracker;
// until then they record nothing and image names come from the process itself.
#include <storlib.h>

#include "vexoprocs.h"

namespace {

#define PROCTRACK_POOL_TAG TORV_POOL_TAG('P', 'r', 'H', 'k')

constexpr LONGLONG ProcTrackBusyRetry = -1000000LL;  // 100 ms
constexpr ULONG ProcTrackFirstNameQuery = 1024;

// Taken around start and stop: the driver's start and the channel module start and stop the
// tracker from different threads.
volatile LONG ProcTrackBusy;
LONG ProcTrackStartCount;
BOOLEAN ProcTrackNotifyRegistered;

VOID ProcTrackAcquire() {
    while (InterlockedExchange(&ProcTrackBusy, 1)) {
        LARGE_INTEGER interval;
        interval.QuadPart = ProcTrackBusyRetry;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

VOID ProcTrackRelease() { InterlockedExchange(&ProcTrackBusy, 0); }

// ProcessImageFileName into pool, asking again with the size the first answer names.
NTSTATUS QueryImageFileName(HANDLE Process, PUNICODE_STRING* Information) {
    ULONG length = ProcTrackFirstNameQuery;
    for (int attempt = 0; attempt < 2; attempt++) {
        PUNICODE_STRING buffer = (PUNICODE_STRING)ExAllocatePoolWithTag(PagedPool, length, PROCTRACK_POOL_TAG);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG needed = 0;
        NTSTATUS status = ZwQueryInformationProcess(Process, ProcessImageFileName, buffer, length, &needed);
        if (NT_SUCCESS(status)) {
            *Information = buffer;
            return status;
        }
        ExFreePoolWithTag(buffer, PROCTRACK_POOL_TAG);
        if (status != STATUS_INFO_LENGTH_MISMATCH) return status;
        length = needed;
    }
    return STATUS_INFO_LENGTH_MISMATCH;
}

NTSTATUS OpenProcess(HANDLE ProcessId, PEPROCESS Process, PHANDLE Handle) {
    PEPROCESS looked = NULL;
    if (!Process) {
        NTSTATUS status = PsLookupProcessByProcessId(ProcessId, &looked);
        if (!NT_SUCCESS(status)) return status;
        Process = looked;
    }
    NTSTATUS status = ObOpenObjectByPointer(Process, OBJ_KERNEL_HANDLE, NULL, PROCESS_QUERY_INFORMATION, PsProcessType,
                                            KernelMode, Handle);
    if (looked) ObDereferenceObject(looked);
    return status;
}

VOID ProcTrackCreateProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {}

VOID ProcTrackLoadImageNotify(PUNICODE_STRING FullImageName, HANDLE ProcessId, PIMAGE_INFO ImageInfo) {}

NTSTATUS RegisterNotifyRoutines() {
    NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcTrackCreateProcessNotify, FALSE);
    if (!NT_SUCCESS(status)) return status;
    status = PsSetLoadImageNotifyRoutine(ProcTrackLoadImageNotify);
    if (!NT_SUCCESS(status)) {
        PsSetCreateProcessNotifyRoutine(ProcTrackCreateProcessNotify, TRUE);
        return status;
    }
    ProcTrackNotifyRegistered = TRUE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ProcTrackStart(BOOLEAN WithNotify) {
    ProcTrackAcquire();
    // Every start counts, a failed one too, and is undone by one stop.
    ProcTrackStartCount++;
    NTSTATUS status = STATUS_SUCCESS;
    if (WithNotify && !ProcTrackNotifyRegistered) status = RegisterNotifyRoutines();
    ProcTrackRelease();
    return status;
}

VOID ProcTrackStop() {
    ProcTrackAcquire();
    if (ProcTrackStartCount == 1 && ProcTrackNotifyRegistered) {
        PsRemoveLoadImageNotifyRoutine(ProcTrackLoadImageNotify);
        PsSetCreateProcessNotifyRoutine(ProcTrackCreateProcessNotify, TRUE);
        ProcTrackNotifyRegistered = FALSE;
    }
    ProcTrackStartCount--;
    ProcTrackRelease();
}

NTSTATUS GetProcessImageName(HANDLE ProcessId, PEPROCESS Process, PUNICODE_STRING Name) {
    if (!ProcessId) return STATUS_UNSUCCESSFUL;
    HANDLE handle;
    NTSTATUS status = OpenProcess(ProcessId, Process, &handle);
    if (!NT_SUCCESS(status)) return status;
    PUNICODE_STRING information = NULL;
    status = QueryImageFileName(handle, &information);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    status = DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, information, Name);
    ExFreePoolWithTag(information, PROCTRACK_POOL_TAG);
    return status;
}

NTSTATUS ResolveCsrssPath() {
    // The path stays as written until links can be resolved into the device path.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\SystemRoot\\system32\\csrss.exe");
    return FsCopyCountedString(&path, TRUE, &FsData.CsrssPath);
}

VOID FreeCsrssPath() { FreeCountedStringBuffer(&FsData.CsrssPath); }
