// The process tracker's start and stop, and the device path of csrss.exe. The table of
// processes that the notify routines keep comes with the tracker; until then they record
// nothing.
#include "vexoprocs.h"

namespace {

LONG ProcTrackStartCount;
BOOLEAN ProcTrackNotifyRegistered;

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
    // Every start counts, a failed one too, and is undone by one stop.
    ProcTrackStartCount++;
    if (!WithNotify || ProcTrackNotifyRegistered) return STATUS_SUCCESS;
    return RegisterNotifyRoutines();
}

VOID ProcTrackStop() {
    if (ProcTrackStartCount == 1 && ProcTrackNotifyRegistered) {
        PsRemoveLoadImageNotifyRoutine(ProcTrackLoadImageNotify);
        PsSetCreateProcessNotifyRoutine(ProcTrackCreateProcessNotify, TRUE);
        ProcTrackNotifyRegistered = FALSE;
    }
    ProcTrackStartCount--;
}

NTSTATUS ResolveCsrssPath() {
    // The path stays as written until links can be resolved into the device path.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\SystemRoot\\system32\\csrss.exe");
    return FsCopyCountedString(&path, TRUE, &FsData.CsrssPath);
}

VOID FreeCsrssPath() { FreeCountedStringBuffer(&FsData.CsrssPath); }
