// The serving-thread registry: the threads attached to a channel, by process, with the
// flag of the mount they serve. Filter devices ask it who opens a file. A thread's
// registration ends with its detach or with the thread itself, whichever comes first, so an
// id the system hands to a new thread never names a serving thread it is not.
#include "vexoprocs.h"

namespace {

// A full id array grows by this many slots, so a process adding threads one at a time reallocates
// once in twenty adds after the inline slots are used up.
constexpr USHORT ThreadIdGrowth = 20;

LIST_ENTRY ThreadList;  // THREAD_LIST_ENTRY, one per serving process
// Guards the list, its entries and their id arrays. The helpers that walk or change them expect it
// held; ThreadEnded takes it through ThreadListRemove, and a spin lock cannot be taken twice by
// its holder.
KSPIN_LOCK ThreadListLock;

// The entry returned stays valid only while the lock is held, since a removal may free it.
PTHREAD_LIST_ENTRY FindEntry(HANDLE ProcessId) {
    for (PLIST_ENTRY link = ThreadList.Flink; link != &ThreadList; link = link->Flink) {
        PTHREAD_LIST_ENTRY entry = CONTAINING_RECORD(link, THREAD_LIST_ENTRY, Links);
        if (entry->ProcessId == ProcessId) return entry;
    }
    return NULL;
}

LONG FindThread(PTHREAD_LIST_ENTRY Entry, HANDLE ThreadId) {
    for (USHORT i = 0; i < Entry->ThreadCount; i++) {
        if (Entry->ThreadIds[i] == ThreadId) return i;
    }
    return -1;
}

// The new entry is already linked but holds no thread, so the caller must add one or free it.
// Nonpaged pool is needed because entries are read at the raised IRQL of the spin lock.
PTHREAD_LIST_ENTRY CreateEntry(HANDLE ProcessId, ULONG Flag) {
    PTHREAD_LIST_ENTRY entry =
        (PTHREAD_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(THREAD_LIST_ENTRY), VEXO_POOL_TAG);
    if (!entry) return NULL;
    RtlZeroMemory(entry, sizeof(*entry));
    entry->NodeTypeCode = VEXO_NTC_THREAD_LIST_ENTRY;
    entry->NodeByteSize = sizeof(*entry);
    entry->ProcessId = ProcessId;
    entry->Flag = Flag;
    entry->Capacity = THREAD_LIST_INLINE_IDS;
    entry->ThreadIds = entry->InlineIds;
    InsertTailList(&ThreadList, &entry->Links);
    return entry;
}

// On failure the entry keeps its old array and capacity.
NTSTATUS Grow(PTHREAD_LIST_ENTRY Entry) {
    USHORT capacity = (USHORT)(Entry->Capacity + ThreadIdGrowth);
    HANDLE* ids = (HANDLE*)ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(HANDLE), VEXO_POOL_TAG);
    if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(ids, Entry->ThreadIds, Entry->ThreadCount * sizeof(HANDLE));
    // AllocatedIds is NULL while the ids are still inline, so the array inside the entry is never
    // handed to the pool. The old array may be freed only after the copy above.
    if (Entry->AllocatedIds) ExFreePoolWithTag(Entry->AllocatedIds, VEXO_POOL_TAG);
    Entry->AllocatedIds = ids;
    Entry->ThreadIds = ids;
    Entry->Capacity = capacity;
    return STATUS_SUCCESS;
}

VOID FreeEntry(PTHREAD_LIST_ENTRY Entry) {
    RemoveEntryList(&Entry->Links);
    if (Entry->AllocatedIds) ExFreePoolWithTag(Entry->AllocatedIds, VEXO_POOL_TAG);
    ExFreePoolWithTag(Entry, VEXO_POOL_TAG);
}

// Flag counts only for the first thread of a process; later adds leave the entry's flag as it is.
// Adding a thread twice succeeds without a second slot, so one removal undoes both.
NTSTATUS AddLocked(HANDLE ProcessId, HANDLE ThreadId, ULONG Flag) {
    PTHREAD_LIST_ENTRY entry = FindEntry(ProcessId);
    if (!entry) entry = CreateEntry(ProcessId, Flag);
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    if (FindThread(entry, ThreadId) >= 0) return STATUS_SUCCESS;
    if (entry->ThreadCount == entry->Capacity) {
        NTSTATUS status = Grow(entry);
        // A new entry without its first thread would outlive every detach.
        if (!NT_SUCCESS(status) && entry->ThreadCount == 0) FreeEntry(entry);
        if (!NT_SUCCESS(status)) return status;
    }
    entry->ThreadIds[entry->ThreadCount++] = ThreadId;
    return STATUS_SUCCESS;
}

// An unknown process or thread is ignored, because a thread that detached comes here again when it
// ends.
VOID RemoveLocked(HANDLE ProcessId, HANDLE ThreadId) {
    PTHREAD_LIST_ENTRY entry = FindEntry(ProcessId);
    if (!entry) return;
    LONG index = FindThread(entry, ThreadId);
    if (index < 0) return;
    // With the count lowered first, the difference below is the number of ids after the removed
    // one: of 5 ids, removing index 1 leaves a count of 4 and moves 3.
    entry->ThreadCount--;
    RtlMoveMemory(&entry->ThreadIds[index], &entry->ThreadIds[index + 1],
                  (entry->ThreadCount - index) * sizeof(HANDLE));
    if (entry->ThreadCount == 0) FreeEntry(entry);
}

VOID ThreadEnded(HANDLE ProcessId, HANDLE ThreadId, BOOLEAN Create) {
    if (!Create) ThreadListRemove(ProcessId, ThreadId);
}

}  // namespace

// The list and lock must be ready before the routine is registered, as a thread may end right
// away.
NTSTATUS ThreadListInitialize() {
    InitializeListHead(&ThreadList);
    KeInitializeSpinLock(&ThreadListLock);
    return PsSetCreateThreadNotifyRoutine(ThreadEnded);
}

VOID ThreadListUninitialize() { PsRemoveCreateThreadNotifyRoutine(ThreadEnded); }

NTSTATUS ThreadListAdd(HANDLE ProcessId, HANDLE ThreadId, ULONG Flag) {
    KIRQL irql;
    KeAcquireSpinLock(&ThreadListLock, &irql);
    NTSTATUS status = AddLocked(ProcessId, ThreadId, Flag);
    KeReleaseSpinLock(&ThreadListLock, irql);
    return status;
}

VOID ThreadListRemove(HANDLE ProcessId, HANDLE ThreadId) {
    KIRQL irql;
    KeAcquireSpinLock(&ThreadListLock, &irql);
    RemoveLocked(ProcessId, ThreadId);
    KeReleaseSpinLock(&ThreadListLock, irql);
}

// Flag may be NULL. It is filled in when the process has an entry, even if this thread is not in
// it and the result is FALSE; with no entry it is left untouched.
BOOLEAN ThreadListContains(HANDLE ProcessId, HANDLE ThreadId, PULONG Flag) {
    KIRQL irql;
    KeAcquireSpinLock(&ThreadListLock, &irql);
    PTHREAD_LIST_ENTRY entry = FindEntry(ProcessId);
    BOOLEAN found = entry && FindThread(entry, ThreadId) >= 0;
    if (entry && Flag) *Flag = entry->Flag;
    KeReleaseSpinLock(&ThreadListLock, irql);
    return found;
}
