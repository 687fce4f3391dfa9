// The process tracker: a table of the processes started while the driver runs, with their
// image names and parents, kept by the notify routines; the image name of a process; and the
// device path of csrss.exe.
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

#define PROCESS_RECORD_FLAG_EXITED 0x1

typedef struct _PROCESS_RECORD {
    NODE_TYPE_CODE NodeTypeCode;
    NODE_BYTE_SIZE NodeByteSize;
    UNICODE_STRING ImageName;  // NUL-terminated; empty until known
    HANDLE ProcessId;
    struct _PROCESS_RECORD* Parent;
    LIST_ENTRY Children;
    LIST_ENTRY SiblingLinks;  // in the parent's Children
    PEPROCESS Process;        // referenced
    ULONG Flags;
} PROCESS_RECORD, *PPROCESS_RECORD;

RTL_AVL_TABLE ProcessTable;
FAST_MUTEX ProcessTableMutex;
PPROCESS_RECORD LastRecord;  // the image-load notices of one process come in a row
PAGED_LOOKASIDE_LIST RecordLookaside;
BOOLEAN RecordLookasideCreated;

RTL_GENERIC_COMPARE_RESULTS CompareRecords(PRTL_AVL_TABLE, PVOID First, PVOID Second) {
    ULONG_PTR a = (ULONG_PTR)((PPROCESS_RECORD)First)->ProcessId, b = (ULONG_PTR)((PPROCESS_RECORD)Second)->ProcessId;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

// Every node of the table has the same size; the lookaside is made for it on first use.
PVOID AllocateRecordNode(PRTL_AVL_TABLE, CLONG ByteSize) {
    if (!RecordLookasideCreated) {
        ExInitializePagedLookasideList(&RecordLookaside, NULL, NULL, 0, ByteSize, PROCTRACK_POOL_TAG, 0);
        RecordLookasideCreated = TRUE;
    }
    return ExAllocateFromPagedLookasideList(&RecordLookaside);
}

VOID FreeRecordNode(PRTL_AVL_TABLE, PVOID Buffer) { ExFreeToPagedLookasideList(&RecordLookaside, Buffer); }

// Under the table mutex.
PPROCESS_RECORD FindRecord(HANDLE ProcessId) {
    if (LastRecord && LastRecord->ProcessId == ProcessId) return LastRecord;
    PROCESS_RECORD probe;
    probe.ProcessId = ProcessId;
    PPROCESS_RECORD record = (PPROCESS_RECORD)RtlLookupElementGenericTableAvl(&ProcessTable, &probe);
    if (record) LastRecord = record;
    return record;
}

// Under the table mutex; the record must have no children.
VOID DeleteRecord(PPROCESS_RECORD Record) {
    if (Record->Parent) RemoveEntryList(&Record->SiblingLinks);
    if (LastRecord == Record) LastRecord = NULL;
    ObDereferenceObject(Record->Process);
    FreeCountedStringBuffer(&Record->ImageName);
    RtlDeleteElementGenericTableAvl(&ProcessTable, Record);
}

// Under the table mutex.
VOID InsertRecord(HANDLE ParentId, HANDLE ProcessId, PEPROCESS Process) {
    PROCESS_RECORD probe = {};
    probe.NodeTypeCode = VEXO_NTC_PROCESS_RECORD;
    probe.NodeByteSize = sizeof(PROCESS_RECORD);
    probe.ProcessId = ProcessId;
    probe.Process = Process;
    BOOLEAN isNew = FALSE;
    PPROCESS_RECORD record =
        (PPROCESS_RECORD)RtlInsertElementGenericTableAvl(&ProcessTable, &probe, sizeof(probe), &isNew);
    if (!record || !isNew) {
        ObDereferenceObject(Process);
        return;
    }
    InitializeListHead(&record->Children);
    InitializeListHead(&record->SiblingLinks);
    PPROCESS_RECORD parent = ParentId ? FindRecord(ParentId) : NULL;
    if (parent) {
        record->Parent = parent;
        InsertTailList(&parent->Children, &record->SiblingLinks);
    }
    LastRecord = record;
}

VOID AddProcess(HANDLE ParentId, HANDLE ProcessId) {
    PEPROCESS process;
    if (!NT_SUCCESS(PsLookupProcessByProcessId(ProcessId, &process))) return;
    ExAcquireFastMutex(&ProcessTableMutex);
    InsertRecord(ParentId, ProcessId, process);
    ExReleaseFastMutex(&ProcessTableMutex);
}

// Records go when their process and all its descendants have exited.
VOID RemoveProcess(HANDLE ProcessId) {
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    if (record) record->Flags |= PROCESS_RECORD_FLAG_EXITED;
    while (record && (record->Flags & PROCESS_RECORD_FLAG_EXITED) && IsListEmpty(&record->Children)) {
        PPROCESS_RECORD parent = record->Parent;
        DeleteRecord(record);
        record = parent;
    }
    ExReleaseFastMutex(&ProcessTableMutex);
}

BOOLEAN HasChildren(HANDLE ProcessId) {
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    BOOLEAN children = record && !IsListEmpty(&record->Children);
    ExReleaseFastMutex(&ProcessTableMutex);
    return children;
}

VOID EmptyTable() {
    ExAcquireFastMutex(&ProcessTableMutex);
    // Children first: a record leaves the table only without children.
    for (;;) {
        PVOID restart = NULL;
        PPROCESS_RECORD record = (PPROCESS_RECORD)RtlEnumerateGenericTableWithoutSplayingAvl(&ProcessTable, &restart);
        if (!record) break;
        while (!IsListEmpty(&record->Children)) {
            record = CONTAINING_RECORD(record->Children.Flink, PROCESS_RECORD, SiblingLinks);
        }
        DeleteRecord(record);
    }
    ExReleaseFastMutex(&ProcessTableMutex);
    if (RecordLookasideCreated) ExDeletePagedLookasideList(&RecordLookaside);
    RecordLookasideCreated = FALSE;
}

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

VOID ProcTrackCreateProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    if (Create) {
        // A reused id must not inherit the rules of the process that had it before.
        ProcListForgetId(ProcessId, TRUE);
        AddProcess(ParentId, ProcessId);
        return;
    }
    // Rules that include child processes stay while children of the process still run.
    ProcListForgetId(ProcessId, !HasChildren(ProcessId));
    RemoveProcess(ProcessId);
}

// The first image of a process is its program.
VOID ProcTrackLoadImageNotify(PUNICODE_STRING FullImageName, HANDLE ProcessId, PIMAGE_INFO ImageInfo) {
    if (!FullImageName || !FullImageName->Length) return;
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    if (record && !record->ImageName.Length) {
        DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, FullImageName, &record->ImageName);
    }
    ExReleaseFastMutex(&ProcessTableMutex);
}

NTSTATUS CopyTrackedName(HANDLE ProcessId, PUNICODE_STRING Name) {
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (record && record->ImageName.Length) {
        status = DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, &record->ImageName, Name);
    }
    ExReleaseFastMutex(&ProcessTableMutex);
    return status;
}

VOID InitializeTracker() {
    RtlInitializeGenericTableAvl(&ProcessTable, CompareRecords, AllocateRecordNode, FreeRecordNode, NULL);
    ExInitializeFastMutex(&ProcessTableMutex);
    LastRecord = NULL;
    ProcListStartup();
}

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
    if (ProcTrackStartCount++ == 0) InitializeTracker();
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
    if (ProcTrackStartCount == 1) EmptyTable();
    ProcTrackStartCount--;
    ProcTrackRelease();
}

BOOLEAN ProcTrackHasNotify() { return ProcTrackNotifyRegistered; }

NTSTATUS ProcTrackGetParent(HANDLE ProcessId, PHANDLE ParentId) {
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (record && record->Parent) {
        *ParentId = record->Parent->ProcessId;
        status = STATUS_SUCCESS;
    }
    ExReleaseFastMutex(&ProcessTableMutex);
    return status;
}

BOOLEAN ProcTrackHasExited(HANDLE ProcessId) {
    ExAcquireFastMutex(&ProcessTableMutex);
    PPROCESS_RECORD record = FindRecord(ProcessId);
    BOOLEAN exited = record && (record->Flags & PROCESS_RECORD_FLAG_EXITED);
    ExReleaseFastMutex(&ProcessTableMutex);
    return exited;
}

NTSTATUS GetProcessImageName(HANDLE ProcessId, PEPROCESS Process, PUNICODE_STRING Name) {
    if (!ProcessId) return STATUS_UNSUCCESSFUL;
    if (ProcTrackStartCount && NT_SUCCESS(CopyTrackedName(ProcessId, Name))) return STATUS_SUCCESS;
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
