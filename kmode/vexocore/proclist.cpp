// Process lists: their entries by id and by image name, enumeration for the control codes,
// and the match of a process and its ancestors against them.
#include <storlib.h>

#include "proclist.h"
#include "vexoprocs.h"

namespace {

// Same characters as the tracker's tag, so a name copied here and one returned by ResolveLinkPath
// carry one pool tag, whichever way an entry got its name.
#define PROCLIST_POOL_TAG TORV_POOL_TAG('P', 'r', 'H', 'k')

constexpr ULONG BugCheckFileId = VEXO_BUG_CHECK_PROCLIST;

// Every initialised list, so that the tracker can drop the rules of an id that is gone.
LIST_ENTRY ProcessLists;
// Guards the chain of lists, not their entries. ProcListForgetId takes a list's own mutex while
// holding this one, so code that holds a list's mutex must not ask for this one.
FAST_MUTEX ProcessListsMutex;

// Room for the AVL node header and the larger of the two entry types, so that one block size
// serves both tables of a list.
constexpr SIZE_T EntryNodeSize =
    RTL_AVL_NODE_HEADER_SIZE + (sizeof(PROCESS_NAME_ENTRY) > sizeof(PROCESS_ID_ENTRY) ? sizeof(PROCESS_NAME_ENTRY)
                                                                                      : sizeof(PROCESS_ID_ENTRY));

RTL_GENERIC_COMPARE_RESULTS CompareIds(PRTL_AVL_TABLE, PVOID First, PVOID Second) {
    ULONG a = ((PPROCESS_ID_ENTRY)First)->ProcessId, b = ((PPROCESS_ID_ENTRY)Second)->ProcessId;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

// TRUE makes the comparison ignore case: two spellings that differ only in case are one key, and
// the entry keeps the spelling it was first added with.
RTL_GENERIC_COMPARE_RESULTS CompareNames(PRTL_AVL_TABLE, PVOID First, PVOID Second) {
    LONG result = RtlCompareUnicodeString(&((PPROCESS_NAME_ENTRY)First)->ImageName,
                                          &((PPROCESS_NAME_ENTRY)Second)->ImageName, TRUE);
    return result < 0 ? GenericLessThan : result > 0 ? GenericGreaterThan : GenericEqual;
}

// Both kinds of entry come from one lookaside of the larger node size.
PVOID AllocateEntryNode(PRTL_AVL_TABLE Table, CLONG ByteSize) {
    PPROCESS_LIST list = (PPROCESS_LIST)Table->TableContext;
    // ByteSize counts the node header as well as the entry. The NULL makes the insertion fail,
    // which InsertEntry reports as STATUS_INSUFFICIENT_RESOURCES.
    if (ByteSize > EntryNodeSize) return NULL;
    // Created on the first insertion, so a list that never gets an entry has none to delete. The
    // flag needs no lock of its own, because InsertEntry holds the list's mutex around the table
    // call that leads here.
    if (!list->LookasideCreated) {
        ExInitializePagedLookasideList(&list->EntryLookaside, NULL, NULL, 0, EntryNodeSize, PROCLIST_POOL_TAG, 0);
        list->LookasideCreated = TRUE;
    }
    return ExAllocateFromPagedLookasideList(&list->EntryLookaside);
}

VOID FreeEntryNode(PRTL_AVL_TABLE Table, PVOID Buffer) {
    ExFreeToPagedLookasideList(&((PPROCESS_LIST)Table->TableContext)->EntryLookaside, Buffer);
}

// Call with the list's mutex held, and use the result only until it is released. CompareIds reads
// nothing but ProcessId, so the rest of the probe can stay unset.
PPROCESS_ID_ENTRY FindId(PPROCESS_LIST List, ULONG ProcessId) {
    PROCESS_ID_ENTRY probe;
    probe.ProcessId = ProcessId;
    return (PPROCESS_ID_ENTRY)RtlLookupElementGenericTableAvl(&List->IdTable, &probe);
}

// The probe borrows Name's buffer for the length of the lookup and nothing is copied. The same
// locking rule as for FindId applies.
PPROCESS_NAME_ENTRY FindName(PPROCESS_LIST List, PCUNICODE_STRING Name) {
    PROCESS_NAME_ENTRY probe;
    probe.ImageName = *Name;
    return (PPROCESS_NAME_ENTRY)RtlLookupElementGenericTableAvl(&List->NameTable, &probe);
}

VOID DeleteName(PPROCESS_LIST List, PPROCESS_NAME_ENTRY Entry) {
    // The string header is copied out first because the node is gone after the deletion. The
    // buffer is freed last because the deletion finds its node through CompareNames, which still
    // reads the name.
    UNICODE_STRING name = Entry->ImageName;
    RtlDeleteElementGenericTableAvl(&List->NameTable, Entry);
    FreeCountedStringBuffer(&name);
}

// Under the list's mutex.
VOID ClearLocked(PPROCESS_LIST List) {
    PVOID restart = NULL;
    while (PPROCESS_ID_ENTRY entry = (PPROCESS_ID_ENTRY)RtlEnumerateGenericTableWithoutSplayingAvl(&List->IdTable,
                                                                                                   &restart)) {
        RtlDeleteElementGenericTableAvl(&List->IdTable, entry);
        // The restart key refers to the node just deleted, so each round begins again at the first
        // remaining entry.
        restart = NULL;
    }
    while (PPROCESS_NAME_ENTRY entry = (PPROCESS_NAME_ENTRY)RtlEnumerateGenericTableWithoutSplayingAvl(
               &List->NameTable, &restart)) {
        DeleteName(List, entry);
        restart = NULL;
    }
}

// With an entry mask of 5 and a Mask of 6, the bits in common are 4: ProcessMatchAnyBit passes and
// ProcessMatchAllBits fails. A Mask of 0 passes the all-bits test and fails the any-bit test.
// Other modes ask only that the entry exists.
BOOLEAN MaskMatches(ULONG EntryMask, ULONG Mask, ULONG Mode) {
    switch (Mode) {
    case ProcessMatchAllBits:
        return (EntryMask & Mask) == Mask;
    case ProcessMatchAnyBit:
        return (EntryMask & Mask) != 0;
    default:
        return TRUE;
    }
}

BOOLEAN IdMatches(PPROCESS_LIST List, ULONG ProcessId, BOOLEAN Ancestor, ULONG Mask, ULONG Mode) {
    ExAcquireFastMutex(&List->Mutex);
    PPROCESS_ID_ENTRY entry = FindId(List, ProcessId);
    // An entry found for an ancestor counts only if it was added with IncludeChildren; one for the
    // process itself counts either way.
    BOOLEAN match = entry && (!Ancestor || entry->IncludeChildren) && MaskMatches(entry->AccessMask, Mask, Mode);
    ExReleaseFastMutex(&List->Mutex);
    return match;
}

// The entry for the full name, or else for its last component.
BOOLEAN NameMatches(PPROCESS_LIST List, PCUNICODE_STRING Name, BOOLEAN Ancestor, ULONG Mask, ULONG Mode) {
    ExAcquireFastMutex(&List->Mutex);
    PPROCESS_NAME_ENTRY entry = FindName(List, Name);
    if (!entry) {
        // Walks back to just after the last backslash. For \dir\app.exe, count is 12 and start
        // ends at 5, so the second lookup uses the 7 characters of app.exe. This runs only when
        // the full name has no entry: a full-name entry whose mask fails is not made up for by one
        // for the bare name.
        USHORT count = Name->Length / sizeof(WCHAR), start = count;
        while (start > 0 && Name->Buffer[start - 1] != u'\\') start--;
        // Without a backslash start is 0 and the whole name was already looked up; with a trailing
        // one start equals count and nothing is left to look up.
        if (start > 0 && start < count) {
            UNICODE_STRING last = {(USHORT)((count - start) * sizeof(WCHAR)), (USHORT)((count - start) * sizeof(WCHAR)),
                                   Name->Buffer + start};
            entry = FindName(List, &last);
        }
    }
    BOOLEAN match = entry && (!Ancestor || entry->IncludeChildren) && MaskMatches(entry->AccessMask, Mask, Mode);
    ExReleaseFastMutex(&List->Mutex);
    return match;
}

// Lets ProcListMatch skip the walk up the ancestry for an empty table. The answer can be out of
// date once the mutex is released, which does no harm because the match looks the entries up again
// under it.
BOOLEAN HasEntries(PPROCESS_LIST List, PRTL_AVL_TABLE Table) {
    ExAcquireFastMutex(&List->Mutex);
    BOOLEAN any = !RtlIsGenericTableEmptyAvl(Table);
    ExReleaseFastMutex(&List->Mutex);
    return any;
}

// The list's mutex is let go between the steps up the ancestry.
BOOLEAN MatchIds(PPROCESS_LIST List, HANDLE ProcessId, ULONG Mask, ULONG Mode) {
    BOOLEAN ancestor = FALSE;
    // The first round tests the process itself, later ones its ancestors. The walk ends at a
    // process without a tracked parent, and cannot circle because a record gets its parent only on
    // insertion, from records already in the table.
    for (HANDLE id = ProcessId;; ancestor = TRUE) {
        if (IdMatches(List, (ULONG)(ULONG_PTR)id, ancestor, Mask, Mode)) return TRUE;
        if (!NT_SUCCESS(ProcTrackGetParent(id, &id))) return FALSE;
    }
}

BOOLEAN MatchNames(PPROCESS_LIST List, HANDLE ProcessId, ULONG Mask, ULONG Mode) {
    BOOLEAN ancestor = FALSE;
    for (HANDLE id = ProcessId;; ancestor = TRUE) {
        UNICODE_STRING name;
        // Done without the list's mutex: the name may have to come from Zw calls, which need
        // PASSIVE_LEVEL, while a held fast mutex keeps the thread at APC_LEVEL. A process whose
        // name cannot be had is passed over and the walk goes on to its parent.
        if (NT_SUCCESS(GetProcessImageName(id, NULL, &name))) {
            BOOLEAN match = NameMatches(List, &name, ancestor, Mask, Mode);
            FreeCountedStringBuffer(&name);
            if (match) return TRUE;
        }
        if (!NT_SUCCESS(ProcTrackGetParent(id, &id))) return FALSE;
    }
}

// A new entry, or with Replace the one already there, takes Probe's rule. Taken: the table
// now holds Probe itself (and with it anything Probe owns).
template <typename ENTRY>
NTSTATUS InsertEntry(PPROCESS_LIST List, PRTL_AVL_TABLE Table, const ENTRY& Probe, BOOLEAN Replace, PBOOLEAN Taken) {
    ExAcquireFastMutex(&List->Mutex);
    BOOLEAN isNew = FALSE;
    // If the key is already present, the table returns the existing entry and copies nothing from
    // Probe; isNew tells the two cases apart.
    ENTRY* entry = (ENTRY*)RtlInsertElementGenericTableAvl(Table, (PVOID)&Probe, sizeof(Probe), &isNew);
    NTSTATUS status = STATUS_SUCCESS;
    *Taken = entry && isNew;
    if (!entry) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (!isNew && !Replace) {
        status = STATUS_OBJECT_NAME_COLLISION;
    } else {
        // A new entry already has these values from the copy. For a replaced one only the rule
        // changes, while its key, and the name buffer it owns, stay as they were.
        entry->IncludeChildren = Probe.IncludeChildren;
        entry->AccessMask = Probe.AccessMask;
    }
    ExReleaseFastMutex(&List->Mutex);
    return status;
}

// An id entry owns no memory, so nobody needs to know whether the probe was taken.
NTSTATUS InsertId(PPROCESS_LIST List, const PROCESS_ID_ENTRY& Probe, BOOLEAN Replace) {
    BOOLEAN taken;
    return InsertEntry(List, &List->IdTable, Probe, Replace, &taken);
}

// The new entry owns Probe's name; otherwise the caller frees it.
NTSTATUS InsertName(PPROCESS_LIST List, const PROCESS_NAME_ENTRY& Probe, BOOLEAN Replace, PBOOLEAN Taken) {
    return InsertEntry(List, &List->NameTable, Probe, Replace, Taken);
}

// Tells a path from a bare file name. A bare name is stored as given and matches that file in any
// directory, through the second lookup in NameMatches.
BOOLEAN HasBackslash(PCUNICODE_STRING Name) {
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (Name->Buffer[i] == u'\\') return TRUE;
    }
    return FALSE;
}

}  // namespace

// Called by the tracker at its first start. It must come before any ProcListInitialize, which
// links into this head, since it sets the chain to empty.
VOID ProcListStartup() {
    InitializeListHead(&ProcessLists);
    ExInitializeFastMutex(&ProcessListsMutex);
}

// The tracker calls this with TRUE when an id is given to a new process or its process ends
// without tracked children. With FALSE, an entry that includes children stays, because the
// children still running find it through their parent's record.
VOID ProcListForgetId(HANDLE ProcessId, BOOLEAN EvenWithChildren) {
    ExAcquireFastMutex(&ProcessListsMutex);
    for (PLIST_ENTRY link = ProcessLists.Flink; link != &ProcessLists; link = link->Flink) {
        PPROCESS_LIST list = CONTAINING_RECORD(link, PROCESS_LIST, Links);
        ExAcquireFastMutex(&list->Mutex);
        PPROCESS_ID_ENTRY entry = FindId(list, (ULONG)(ULONG_PTR)ProcessId);
        if (entry && (EvenWithChildren || !entry->IncludeChildren)) RtlDeleteElementGenericTableAvl(&list->IdTable, entry);
        ExReleaseFastMutex(&list->Mutex);
    }
    ExReleaseFastMutex(&ProcessListsMutex);
}

VOID ProcListInitialize(PPROCESS_LIST List) {
    RtlZeroMemory(List, sizeof(*List));
    List->NodeTypeCode = VEXO_NTC_PROCESS_LIST;
    List->NodeByteSize = sizeof(PROCESS_LIST);
    // List goes in as the table context, from which the node routines reach the lookaside. The
    // chain and both tables point into List, so it must stay at this address until
    // ProcListUninitialize.
    RtlInitializeGenericTableAvl(&List->NameTable, CompareNames, AllocateEntryNode, FreeEntryNode, List);
    RtlInitializeGenericTableAvl(&List->IdTable, CompareIds, AllocateEntryNode, FreeEntryNode, List);
    ExInitializeFastMutex(&List->Mutex);
    // Linked last: from here on ProcListForgetId can reach the list and needs its mutex and id
    // table ready.
    ExAcquireFastMutex(&ProcessListsMutex);
    InsertTailList(&ProcessLists, &List->Links);
    ExReleaseFastMutex(&ProcessListsMutex);
}

VOID ProcListUninitialize(PPROCESS_LIST List) {
    FsVerifyNodeType(List, VEXO_NTC_PROCESS_LIST);
    ExAcquireFastMutex(&ProcessListsMutex);
    // Unlinked first, so that a process notice can no longer reach the list. Entries are then
    // cleared before the lookaside goes, since their nodes are returned to it. The caller must see
    // to it that nobody else still uses the list.
    RemoveEntryList(&List->Links);
    ExReleaseFastMutex(&ProcessListsMutex);
    ProcListClear(List);
    if (List->LookasideCreated) ExDeletePagedLookasideList(&List->EntryLookaside);
    RtlZeroMemory(List, sizeof(*List));
}

NTSTATUS ProcListAddId(PPROCESS_LIST List, ULONG ProcessId, BOOLEAN IncludeChildren, ULONG AccessMask,
                       BOOLEAN Replace) {
    // Ancestors are known only from the parents the notify routines record, so without them a rule
    // for children could not be applied.
    if (IncludeChildren && !ProcTrackHasNotify()) return STATUS_NOT_SUPPORTED;
    if (ProcessId != PROCESS_ID_EVERY_PROCESS) {
        HANDLE id = (HANDLE)(ULONG_PTR)ProcessId;
        PEPROCESS process;
        // Only checks that the id names a process, so the reference is dropped at once.
        NTSTATUS status = PsLookupProcessByProcessId(id, &process);
        if (!NT_SUCCESS(status)) return status;
        ObDereferenceObject(process);
        // The exit notice drops an id's entries before it marks the record as exited. An entry
        // added now would therefore outlast that cleanup and stay until the id is reused, so none
        // is made and the call still succeeds.
        if (ProcTrackHasExited(id)) return STATUS_SUCCESS;
    }
    PROCESS_ID_ENTRY probe = {VEXO_NTC_PROCESS_ID_ENTRY, sizeof(PROCESS_ID_ENTRY), IncludeChildren, AccessMask, ProcessId};
    return InsertId(List, probe, Replace);
}

NTSTATUS ProcListAddName(PPROCESS_LIST List, PCUNICODE_STRING Name, BOOLEAN IncludeChildren, ULONG AccessMask,
                         BOOLEAN Replace) {
    if (IncludeChildren && !ProcTrackHasNotify()) return STATUS_NOT_SUPPORTED;
    if (!Name || !Name->Length) return STATUS_INVALID_PARAMETER;
    PROCESS_NAME_ENTRY probe = {VEXO_NTC_PROCESS_NAME_ENTRY, sizeof(PROCESS_NAME_ENTRY), IncludeChildren, AccessMask, {}};
    // A path names a file: it is kept as the device path that process image names carry.
    NTSTATUS status = HasBackslash(Name) ? ResolveLinkPath(Name, &probe.ImageName)
                                         : DuplicateUnicodeString(TRUE, PagedPool, PROCLIST_POOL_TAG, Name, &probe.ImageName);
    // A path is resolved by opening its file, so adding one fails when the file does not exist or
    // cannot be opened.
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN taken;
    status = InsertName(List, probe, Replace, &taken);
    // Not taken covers a collision, a replaced rule and a failed allocation: in each the table
    // keeps no pointer to this name.
    if (!taken) FreeCountedStringBuffer(&probe.ImageName);
    return status;
}

NTSTATUS ProcListAddNameAllAccess(PPROCESS_LIST List, PCUNICODE_STRING Name, BOOLEAN IncludeChildren) {
    // With all bits set the entry passes an all-bits test for whatever Mask is asked, and Replace
    // means an existing narrower rule is widened instead of reported as a collision.
    return ProcListAddName(List, Name, IncludeChildren, 0xFFFFFFFF, TRUE);
}

NTSTATUS ProcListRemoveById(PPROCESS_LIST List, ULONG ProcessId) {
    ExAcquireFastMutex(&List->Mutex);
    PPROCESS_ID_ENTRY entry = FindId(List, ProcessId);
    if (entry) RtlDeleteElementGenericTableAvl(&List->IdTable, entry);
    ExReleaseFastMutex(&List->Mutex);
    // The entry is already freed here; its pointer is only tested for NULL.
    return entry ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Name is compared as it stands, without resolving it: an entry added by path is found under the
// device path that ProcListAddName stored. Case does not matter.
NTSTATUS ProcListRemoveName(PPROCESS_LIST List, PCUNICODE_STRING Name) {
    ExAcquireFastMutex(&List->Mutex);
    PPROCESS_NAME_ENTRY entry = FindName(List, Name);
    if (entry) DeleteName(List, entry);
    ExReleaseFastMutex(&List->Mutex);
    return entry ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

ULONG ProcListCountIds(PPROCESS_LIST List) {
    ExAcquireFastMutex(&List->Mutex);
    ULONG count = RtlNumberGenericTableElementsAvl(&List->IdTable);
    ExReleaseFastMutex(&List->Mutex);
    return count;
}

ULONG ProcListCountNames(PPROCESS_LIST List) {
    ExAcquireFastMutex(&List->Mutex);
    ULONG count = RtlNumberGenericTableElementsAvl(&List->NameTable);
    ExReleaseFastMutex(&List->Mutex);
    return count;
}

VOID ProcListClear(PPROCESS_LIST List) {
    ExAcquireFastMutex(&List->Mutex);
    ClearLocked(List);
    ExReleaseFastMutex(&List->Mutex);
}

NTSTATUS ProcListEnumIds(PPROCESS_LIST List, ULONG FirstIndex, BOOLEAN OneOnly, PVOID Buffer, PULONG Length) {
    if (*Length < sizeof(PROCESS_ID_RECORD)) return STATUS_BUFFER_TOO_SMALL;
    ULONG written = 0, index = 0;
    ExAcquireFastMutex(&List->Mutex);
    PVOID restart = NULL;
    while (PPROCESS_ID_ENTRY entry = (PPROCESS_ID_ENTRY)RtlEnumerateGenericTableWithoutSplayingAvl(&List->IdTable,
                                                                                                   &restart)) {
        // Entries come in key order. With FirstIndex 1, the first entry sees 0 < 1 and is skipped,
        // the second sees 1 < 1 and is copied. The mutex is not held between calls, so an index
        // can mean another entry once the list has changed.
        if (index++ < FirstIndex) continue;
        if (*Length - written < sizeof(PROCESS_ID_RECORD)) break;
        PROCESS_ID_RECORD* record = (PROCESS_ID_RECORD*)((PUCHAR)Buffer + written);
        record->IncludeChildren = entry->IncludeChildren ? 1 : 0;
        record->AccessMask = entry->AccessMask;
        record->ProcessId = entry->ProcessId;
        written += sizeof(PROCESS_ID_RECORD);
        if (OneOnly) break;
    }
    ExReleaseFastMutex(&List->Mutex);
    *Length = written;
    // Room for one record was checked at the top, so nothing written means there is no entry at
    // FirstIndex or beyond.
    return written ? STATUS_SUCCESS : STATUS_NO_MORE_ENTRIES;
}

NTSTATUS ProcListEnumNames(PPROCESS_LIST List, ULONG FirstIndex, BOOLEAN OneOnly, PVOID Buffer, PULONG Length) {
    if (*Length < PROCESS_NAME_RECORD_HEADER + sizeof(WCHAR) * 2) {
        *Length = 0;
        return STATUS_SUCCESS;
    }
    ULONG written = 0, index = 0;
    NTSTATUS status = STATUS_NO_MORE_ENTRIES;
    ExAcquireFastMutex(&List->Mutex);
    PVOID restart = NULL;
    while (PPROCESS_NAME_ENTRY entry = (PPROCESS_NAME_ENTRY)RtlEnumerateGenericTableWithoutSplayingAvl(
               &List->NameTable, &restart)) {
        if (index++ < FirstIndex) continue;
        // The stored length counts the terminator: a.exe has a Length of 10, so nameBytes is 12
        // and the zero goes to Name[5].
        ULONG nameBytes = entry->ImageName.Length + sizeof(WCHAR);
        if (*Length - written < PROCESS_NAME_RECORD_HEADER + nameBytes) {
            // Only a first record that does not fit is an error. Once something is written the
            // call succeeds with what fitted, and the caller can go on from the next index.
            if (!written) status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        PROCESS_NAME_RECORD* record = (PROCESS_NAME_RECORD*)((PUCHAR)Buffer + written);
        record->IncludeChildren = entry->IncludeChildren ? 1 : 0;
        record->AccessMask = entry->AccessMask;
        record->NameLength = nameBytes;
        RtlCopyMemory(record->Name, entry->ImageName.Buffer, entry->ImageName.Length);
        record->Name[entry->ImageName.Length / sizeof(WCHAR)] = 0;
        written += PROCESS_NAME_RECORD_HEADER + nameBytes;
        if (OneOnly) break;
    }
    ExReleaseFastMutex(&List->Mutex);
    *Length = written;
    return written ? STATUS_SUCCESS : status;
}

// Ids go first because they need no image names. An id entry that fails the mask does not settle
// the matter: a name entry for the process or an ancestor can still match.
BOOLEAN ProcListMatch(PPROCESS_LIST List, HANDLE ProcessId, ULONG Mask, ULONG Mode) {
    if (HasEntries(List, &List->IdTable) && MatchIds(List, ProcessId, Mask, Mode)) return TRUE;
    return HasEntries(List, &List->NameTable) && MatchNames(List, ProcessId, Mask, Mode);
}

BOOLEAN ProcListContainsProcess(PPROCESS_LIST List, HANDLE ProcessId) {
    return ProcListMatch(List, ProcessId, 0, ProcessMatchPresent);
}
