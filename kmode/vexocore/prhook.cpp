// The process tracker: a table of the processes started while the driver runs, with their
// image names and parents, kept by the notify routines, and of those already running when it
// started, entered by a listing thread without parents; the image name of a process; and the
// device path of a file, csrss.exe's kept for the driver's life.
#include <storlib.h>

#include "vexoprocs.h"

namespace {

#define PROCTRACK_POOL_TAG TORV_POOL_TAG('P', 'r', 'H', 'k')

constexpr LONGLONG ProcTrackBusyRetry = -1000000LL;  // 100 ms
constexpr ULONG ProcTrackFirstNameQuery = 1024;
constexpr ULONG ProcTrackFirstListing = 40960;
constexpr ULONG ProcTrackListingGrain = 4096;

// Taken around start and stop: the driver's start and the channel module start and stop the
// tracker from different threads.
volatile LONG ProcTrackBusy;
LONG ProcTrackStartCount;
BOOLEAN ProcTrackNotifyRegistered;
PETHREAD ListingThread;  // referenced; started once, waited for at the last stop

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

// Under the table mutex; the record takes the reference of Process and, when given, a copy of
// the image name.
VOID InsertRecord(HANDLE ParentId, HANDLE ProcessId, PEPROCESS Process, PCUNICODE_STRING ImageName) {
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
    if (ImageName) DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, ImageName, &record->ImageName);
    PPROCESS_RECORD parent = ParentId ? FindRecord(ParentId) : NULL;
    if (parent) {
        record->Parent = parent;
        InsertTailList(&parent->Children, &record->SiblingLinks);
    }
    LastRecord = record;
}

// A process listed at the start may end before its turn comes. Its exit state is set before
// its exit notice, which takes the table mutex: one that has not begun to exit when looked at
// under the mutex is removed by its notice later, one that has is not entered.
VOID AddProcess(HANDLE ParentId, HANDLE ProcessId, PCUNICODE_STRING ImageName) {
    PEPROCESS process;
    if (!NT_SUCCESS(PsLookupProcessByProcessId(ProcessId, &process))) return;
    ExAcquireFastMutex(&ProcessTableMutex);
    if (PsGetProcessExitStatus(process) == STATUS_PENDING) {
        InsertRecord(ParentId, ProcessId, process, ImageName);
    } else {
        ObDereferenceObject(process);
    }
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

// A path without a leading backslash is a DOS path: "\\??\\" goes in front.
NTSTATUS PrefixDosDevices(PCUNICODE_STRING Path, PUNICODE_STRING OpenName) {
    if (Path->Buffer[0] == u'\\') return DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, Path, OpenName);
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, u"\\??\\");
    ULONG length = (ULONG)prefix.Length + Path->Length;
    if (length > MAXUSHORT - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    PWCHAR buffer = (PWCHAR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), PROCTRACK_POOL_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    *OpenName = {0, (USHORT)(length + sizeof(WCHAR)), buffer};
    RtlAppendUnicodeStringToString(OpenName, &prefix);
    RtlAppendUnicodeStringToString(OpenName, Path);
    buffer[length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// The object name of a file object into a NUL-terminated pool copy, asking again with the
// size the first answer names.
NTSTATUS QueryObjectName(PVOID Object, PUNICODE_STRING Name) {
    ULONG length = ProcTrackFirstNameQuery;
    for (int attempt = 0; attempt < 2; attempt++) {
        auto info = (POBJECT_NAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, length, PROCTRACK_POOL_TAG);
        if (!info) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG needed = 0;
        NTSTATUS status = ObQueryNameString(Object, info, length, &needed);
        if (NT_SUCCESS(status)) status = DuplicateUnicodeString(TRUE, PagedPool, PROCTRACK_POOL_TAG, &info->Name, Name);
        ExFreePoolWithTag(info, PROCTRACK_POOL_TAG);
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
        AddProcess(ParentId, ProcessId, NULL);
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

typedef NTSTATUS (*PQUERY_SYSTEM_INFORMATION)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);

// The process records into pool, asked again with the size named (in whole pages) while the
// processes outgrow the buffer.
NTSTATUS QueryProcesses(PQUERY_SYSTEM_INFORMATION Query, PVOID* Buffer) {
    ULONG length = ProcTrackFirstListing;
    for (;;) {
        PVOID buffer = ExAllocatePoolWithTag(PagedPool, length, PROCTRACK_POOL_TAG);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG needed = 0;
        NTSTATUS status = Query(SystemProcessInformation, buffer, length, &needed);
        if (NT_SUCCESS(status)) {
            *Buffer = buffer;
            return status;
        }
        ExFreePoolWithTag(buffer, PROCTRACK_POOL_TAG);
        if (status != STATUS_INFO_LENGTH_MISMATCH) return status;
        length = (needed + ProcTrackListingGrain - 1) & ~(ProcTrackListingGrain - 1);
    }
}

// Enters the processes already running, each with its image name and no parent: the
// processes they start from now on are their children.
VOID ListingThreadMain(PVOID) {
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, u"ZwQuerySystemInformation");
    auto query = (PQUERY_SYSTEM_INFORMATION)MmGetSystemRoutineAddress(&routine);
    PVOID buffer = NULL;
    if (!query || !NT_SUCCESS(QueryProcesses(query, &buffer))) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        return;
    }
    for (auto info = (PSYSTEM_PROCESS_INFORMATION)buffer;;
         info = (PSYSTEM_PROCESS_INFORMATION)((PUCHAR)info + info->NextEntryOffset)) {
        UNICODE_STRING name = {};
        if (NT_SUCCESS(GetProcessImageName(info->UniqueProcessId, NULL, &name))) {
            AddProcess(NULL, info->UniqueProcessId, &name);
            FreeCountedStringBuffer(&name);
        }
        if (!info->NextEntryOffset) break;
    }
    ExFreePoolWithTag(buffer, PROCTRACK_POOL_TAG);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS StartListingThread() {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ListingThreadMain, NULL);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, (PVOID*)&ListingThread, NULL);
    ZwClose(handle);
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
    if (WithNotify && !ProcTrackNotifyRegistered) {
        status = RegisterNotifyRoutines();
        // Once the notices come, so that no process starts unseen between the listing and them.
        if (NT_SUCCESS(status) && !ListingThread) status = StartListingThread();
    }
    ProcTrackRelease();
    return status;
}

VOID ProcTrackStop() {
    ProcTrackAcquire();
    if (ProcTrackStartCount == 1 && ListingThread) {
        ProcTrackWaitForListing();
        ObDereferenceObject(ListingThread);
        ListingThread = NULL;
    }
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

VOID ProcTrackWaitForListing() {
    if (ListingThread) KeWaitForSingleObject(ListingThread, Executive, KernelMode, FALSE, NULL);
}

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

NTSTATUS ResolveLinkPath(PCUNICODE_STRING Path, PUNICODE_STRING ObjectName) {
    if (!Path || !Path->Length) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING openName;
    NTSTATUS status = PrefixDosDevices(Path, &openName);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &openName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    status = ZwCreateFile(&handle, 0, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE, NULL, 0);
    FreeCountedStringBuffer(&openName);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL);
    if (NT_SUCCESS(status)) {
        status = QueryObjectName(file, ObjectName);
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    return status;
}

NTSTATUS ResolveCsrssPath() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\SystemRoot\\system32\\csrss.exe");
    return ResolveLinkPath(&path, &FsData.CsrssPath);
}

VOID FreeCsrssPath() { FreeCountedStringBuffer(&FsData.CsrssPath); }
