// The directory name cache: per directory link, a splay table of the names the serving
// process reported missing there; per volume, the list of every entry, newest first, bounded
// so that the oldest go. One fast mutex per volume guards the volume's list, its count and
// all of its tables, lookups included, since a lookup splays.
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_NAMECACHE

namespace {

// Names equal but for case are one name unless the table's next search is case sensitive.
RTL_GENERIC_COMPARE_RESULTS CompareNames(PRTL_GENERIC_TABLE Table, PVOID First, PVOID Second) {
    PCUNICODE_STRING first = &((PNAME_CACHE_ENTRY)First)->Name;
    PCUNICODE_STRING second = &((PNAME_CACHE_ENTRY)Second)->Name;
    LONG order = RtlCompareUnicodeString(first, second, TRUE);
    if (order == 0 && *(PBOOLEAN)Table->TableContext) order = RtlCompareUnicodeString(first, second, FALSE);
    return order < 0 ? GenericLessThan : order > 0 ? GenericGreaterThan : GenericEqual;
}

// The lookaside list takes its entry size from the table's first request (node header and
// element) and its depth from the system's size, as the core's other lists do.
PVOID AllocateNode(PRTL_GENERIC_TABLE Table, CLONG ByteSize) {
    if (!FsData.NameCacheLookasideCreated) {
        ExInitializePagedLookasideList(&FsData.NameCacheLookasideList, NULL, NULL, 0, ByteSize, VEXO_NAME_CACHE_TAG,
                                       FsQuerySystemSizing().LookasideDepth);
        FsData.NameCacheLookasideCreated = TRUE;
    }
    if (ByteSize != FsData.NameCacheLookasideList.L.Size) FsBugCheck(Table, ByteSize, 0);
    return ExAllocateFromPagedLookasideList(&FsData.NameCacheLookasideList);
}

VOID FreeNode(PRTL_GENERIC_TABLE Table, PVOID Buffer) { ExFreeToPagedLookasideList(&FsData.NameCacheLookasideList, Buffer); }

VOID InitializeTable(PRTL_GENERIC_TABLE Table, PBOOLEAN CaseSensitive) {
    RtlInitializeGenericTable(Table, CompareNames, AllocateNode, FreeNode, CaseSensitive);
}

NAME_CACHE_ENTRY SearchKey(PCUNICODE_STRING Name) {
    NAME_CACHE_ENTRY key = {};
    key.NodeTypeCode = VEXO_NTC_NAME_CACHE_ENTRY;
    key.NodeByteSize = sizeof(NAME_CACHE_ENTRY);
    key.Name = *Name;
    return key;
}

PVCB VolumeOf(PLINK_OBJECT Link) { return Link->Fcb->Vcb; }

// Takes the entry out of its table (found case-sensitively, so that a name that differs only
// in case stays), the volume's list and count, and frees a pooled name.
VOID RemoveEntry(PVCB Vcb, PNAME_CACHE_ENTRY Entry) {
    if (Entry->NodeTypeCode != VEXO_NTC_NAME_CACHE_ENTRY) FsBugCheck(Entry, Entry->NodeTypeCode, 0);
    PLINK_OBJECT link = Entry->Link;
    PWSTR pooled = Entry->Name.Buffer != Entry->InlineName ? Entry->Name.Buffer : NULL;
    RemoveEntryList(&Entry->VolumeLinks);
    Vcb->NameCacheCount--;
    link->NameCacheCaseSensitive = TRUE;
    if (!RtlDeleteElementGenericTable(&link->NameCacheTable, Entry)) FsBugCheck(Entry, (ULONG_PTR)link, 0);
    if (pooled) ExFreePoolWithTag(pooled, VEXO_NAME_CACHE_TAG);
}

// Stores the name of a new element inline or in pool; FALSE when pool is short.
BOOLEAN StoreName(PNAME_CACHE_ENTRY Entry, PCUNICODE_STRING Name) {
    PWSTR buffer = Entry->InlineName;
    if (Name->Length > NAME_CACHE_INLINE_NAME_BYTES) {
        buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPoolNx, Name->Length + sizeof(WCHAR), VEXO_NAME_CACHE_TAG);
        if (!buffer) return FALSE;
        buffer[Name->Length / sizeof(WCHAR)] = 0;
    }
    RtlCopyMemory(buffer, Name->Buffer, Name->Length);
    Entry->Name.Buffer = buffer;
    Entry->Name.MaximumLength = Name->Length > NAME_CACHE_INLINE_NAME_BYTES ? Name->Length + sizeof(WCHAR)
                                                                             : NAME_CACHE_INLINE_NAME_BYTES;
    return TRUE;
}

BOOLEAN IsShortNameCharacter(WCHAR Char) {
    static const WCHAR Punctuation[] = u"!#$%&'()-@^_`{}~+,.;=[]";
    if ((Char >= u'A' && Char <= u'Z') || (Char >= u'0' && Char <= u'9') || (Char >= 128 && Char <= 255)) return TRUE;
    for (WCHAR allowed : Punctuation) {
        if (allowed != 0 && allowed == Char) return TRUE;
    }
    return FALSE;
}

// At most twelve characters, each one a short name may hold; lower case makes a long name.
BOOLEAN CouldBeShortName(PCUNICODE_STRING Name) {
    if (Name->Length > 12 * sizeof(WCHAR)) return FALSE;
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); i++) {
        if (!IsShortNameCharacter(Name->Buffer[i])) return FALSE;
    }
    return TRUE;
}

// Removes the volume's entries that belong to Link (any link when NULL) and pass the test.
template <typename Test>
VOID PurgeEntries(PVCB Vcb, PLINK_OBJECT Link, Test Passes) {
    ExAcquireFastMutex(&Vcb->NameCacheMutex);
    for (PLIST_ENTRY entry = Vcb->NameCacheList.Flink; entry != &Vcb->NameCacheList;) {
        PNAME_CACHE_ENTRY cached = CONTAINING_RECORD(entry, NAME_CACHE_ENTRY, VolumeLinks);
        entry = entry->Flink;
        if ((Link == NULL || cached->Link == Link) && Passes(cached)) RemoveEntry(Vcb, cached);
    }
    ExReleaseFastMutex(&Vcb->NameCacheMutex);
}

}  // namespace

NTSTATUS NameCacheInitialize() {
    // One element inserted and deleted makes the lookaside list with the table's own size.
    RTL_GENERIC_TABLE table;
    BOOLEAN caseSensitive = TRUE;
    InitializeTable(&table, &caseSensitive);
    UNICODE_STRING probe = RTL_CONSTANT_STRING(u"");
    NAME_CACHE_ENTRY key = SearchKey(&probe);
    if (!RtlInsertElementGenericTable(&table, &key, sizeof(key), NULL)) {
        NameCacheUninitialize();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlDeleteElementGenericTable(&table, &key);
    return STATUS_SUCCESS;
}

VOID NameCacheUninitialize() {
    if (!FsData.NameCacheLookasideCreated) return;
    ExDeletePagedLookasideList(&FsData.NameCacheLookasideList);
    FsData.NameCacheLookasideCreated = FALSE;
}

VOID NameCacheInitializeVolume(PVCB Vcb) {
    ExInitializeFastMutex(&Vcb->NameCacheMutex);
    InitializeListHead(&Vcb->NameCacheList);
    Vcb->NameCacheCount = 0;
}

VOID NameCacheInitializeTable(PLINK_OBJECT Link) {
    Link->NameCacheCaseSensitive = FALSE;
    InitializeTable(&Link->NameCacheTable, &Link->NameCacheCaseSensitive);
}

NTSTATUS NameCacheInsert(PLINK_OBJECT Link, PCUNICODE_STRING Name) {
    PVCB vcb = VolumeOf(Link);
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&vcb->NameCacheMutex);
    while (vcb->NameCacheCount >= NAME_CACHE_VOLUME_LIMIT) {
        RemoveEntry(vcb, CONTAINING_RECORD(vcb->NameCacheList.Blink, NAME_CACHE_ENTRY, VolumeLinks));
    }
    NAME_CACHE_ENTRY key = SearchKey(Name);
    BOOLEAN isNew = FALSE;
    Link->NameCacheCaseSensitive = TRUE;
    auto* entry = (PNAME_CACHE_ENTRY)RtlInsertElementGenericTable(&Link->NameCacheTable, &key, sizeof(key), &isNew);
    if (!entry) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (isNew && !StoreName(entry, Name)) {
        RtlDeleteElementGenericTable(&Link->NameCacheTable, &key);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (isNew) {
        entry->Link = Link;
        InsertHeadList(&vcb->NameCacheList, &entry->VolumeLinks);
        vcb->NameCacheCount++;
    }
    ExReleaseFastMutex(&vcb->NameCacheMutex);
    return status;
}

BOOLEAN NameCacheContains(PLINK_OBJECT Link, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    PVCB vcb = VolumeOf(Link);
    NAME_CACHE_ENTRY key = SearchKey(Name);
    ExAcquireFastMutex(&vcb->NameCacheMutex);
    Link->NameCacheCaseSensitive = CaseSensitive;
    BOOLEAN found = RtlLookupElementGenericTable(&Link->NameCacheTable, &key) != NULL;
    ExReleaseFastMutex(&vcb->NameCacheMutex);
    return found;
}

VOID NameCacheRemove(PLINK_OBJECT Link, PCUNICODE_STRING Name, BOOLEAN CaseSensitive) {
    PVCB vcb = VolumeOf(Link);
    NAME_CACHE_ENTRY key = SearchKey(Name);
    ExAcquireFastMutex(&vcb->NameCacheMutex);
    for (;;) {
        Link->NameCacheCaseSensitive = CaseSensitive;
        auto* entry = (PNAME_CACHE_ENTRY)RtlLookupElementGenericTable(&Link->NameCacheTable, &key);
        if (!entry) break;
        RemoveEntry(vcb, entry);
    }
    ExReleaseFastMutex(&vcb->NameCacheMutex);
}

VOID NameCachePurgeTable(PLINK_OBJECT Link) {
    PurgeEntries(VolumeOf(Link), Link, [](PNAME_CACHE_ENTRY) { return TRUE; });
}

VOID NameCachePurgeShortNames(PLINK_OBJECT Link) {
    PurgeEntries(VolumeOf(Link), Link, [](PNAME_CACHE_ENTRY Entry) { return CouldBeShortName(&Entry->Name); });
}

VOID NameCachePurgeVolume(PVCB Vcb) {
    PurgeEntries(Vcb, NULL, [](PNAME_CACHE_ENTRY) { return TRUE; });
}
