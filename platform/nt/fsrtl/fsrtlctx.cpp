// The advanced header of a file's context and the per-stream contexts that filters hang on
// it: found by owner and instance, under the header's fast mutex, and freed through their
// own callbacks when the stream goes.
#include <ntos.h>

namespace {

// Setup marks a header as able to carry contexts, empties its list and stores the caller's mutex.
// Insert, lookup, remove and teardown test that mark before they touch the mutex or the list, so
// setup must come first. Lookup and remove run the same search and differ only in whether the
// match is unlinked. The system's version picks the header version, which in turn decides how many
// of the header's fields setup writes.
UCHAR FsRtlpHeaderVersion() {
    // Major goes above the low byte, so versions compare as one number: 6.1 gives 0x0601 and V1,
    // 10.0 gives 0x0A00 and V2.
    ULONG version = (KiSystemConfiguration.MajorVersion << 8) | KiSystemConfiguration.MinorVersion;
    if (version >= 0x0602) return FSRTL_FCB_HEADER_V2;
    return version >= 0x0600 ? FSRTL_FCB_HEADER_V1 : FSRTL_FCB_HEADER_V0;
}

BOOLEAN FsRtlpContextMatches(PFSRTL_PER_STREAM_CONTEXT Context, PVOID OwnerId, PVOID InstanceId) {
    // Without an owner the first context in the list matches, and InstanceId is ignored.
    if (!OwnerId) return TRUE;
    if (Context->OwnerId != OwnerId) return FALSE;
    return !InstanceId || Context->InstanceId == InstanceId;
}

// The first context that matches, taken out of the list when Remove; the mutex is held.
PFSRTL_PER_STREAM_CONTEXT FsRtlpFindContext(PFSRTL_ADVANCED_FCB_HEADER Header, PVOID OwnerId, PVOID InstanceId,
                                            BOOLEAN Remove) {
    for (PLIST_ENTRY entry = Header->FilterContexts.Flink; entry != &Header->FilterContexts; entry = entry->Flink) {
        auto context = CONTAINING_RECORD(entry, FSRTL_PER_STREAM_CONTEXT, Links);
        if (!FsRtlpContextMatches(context, OwnerId, InstanceId)) continue;
        if (Remove) RemoveEntryList(entry);
        return context;
    }
    return NULL;
}

// The mutex covers only the search and no reference is taken, so the caller must keep a looked-up
// context from being freed while using it.
PFSRTL_PER_STREAM_CONTEXT FsRtlpLookUp(PFSRTL_ADVANCED_FCB_HEADER Header, PVOID OwnerId, PVOID InstanceId,
                                       BOOLEAN Remove) {
    if (!(Header->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS)) return NULL;
    ExAcquireFastMutex(Header->FastMutex);
    PFSRTL_PER_STREAM_CONTEXT context = FsRtlpFindContext(Header, OwnerId, InstanceId, Remove);
    ExReleaseFastMutex(Header->FastMutex);
    return context;
}

}  // namespace

VOID FsRtlSetupAdvancedHeader(PFSRTL_ADVANCED_FCB_HEADER AdvHdr, PFAST_MUTEX FMutex) {
    // Both flag fields are ORed into, so they must hold valid values before setup.
    AdvHdr->Flags |= FSRTL_FLAG_ADVANCED_HEADER;
    AdvHdr->Flags2 |= FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    AdvHdr->Version = FsRtlpHeaderVersion();
    InitializeListHead(&AdvHdr->FilterContexts);
    AdvHdr->FastMutex = FMutex;
    if (AdvHdr->Version >= FSRTL_FCB_HEADER_V1) {
        AdvHdr->PushLock = 0;
        AdvHdr->FileContextSupportPointer = NULL;
    }
    if (AdvHdr->Version >= FSRTL_FCB_HEADER_V2) AdvHdr->Oplock = NULL;
}

NTSTATUS FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext, PFSRTL_PER_STREAM_CONTEXT Ptr) {
    if (!(PerStreamContext->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS)) return STATUS_INVALID_DEVICE_REQUEST;
    ExAcquireFastMutex(PerStreamContext->FastMutex);
    // Duplicates are not refused: the newest goes in front and hides an older one with the same
    // owner and instance until removed.
    InsertHeadList(&PerStreamContext->FilterContexts, &Ptr->Links);
    ExReleaseFastMutex(PerStreamContext->FastMutex);
    return STATUS_SUCCESS;
}

PFSRTL_PER_STREAM_CONTEXT FsRtlLookupPerStreamContextInternal(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                              PVOID OwnerId, PVOID InstanceId) {
    return FsRtlpLookUp(StreamContext, OwnerId, InstanceId, FALSE);
}

// FreeCallback is not called here; the unlinked context is the caller's to free.
PFSRTL_PER_STREAM_CONTEXT FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext, PVOID OwnerId,
                                                      PVOID InstanceId) {
    return FsRtlpLookUp(StreamContext, OwnerId, InstanceId, TRUE);
}

// The callbacks run outside the mutex: a filter's free routine may look at the stream.
VOID FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader) {
    if (!(AdvancedHeader->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS)) return;
    LIST_ENTRY gone;
    InitializeListHead(&gone);
    ExAcquireFastMutex(AdvancedHeader->FastMutex);
    // The header's list is empty before the first callback runs, so a lookup from a callback finds
    // none of these contexts.
    while (!IsListEmpty(&AdvancedHeader->FilterContexts))
        InsertTailList(&gone, RemoveHeadList(&AdvancedHeader->FilterContexts));
    ExReleaseFastMutex(AdvancedHeader->FastMutex);
    while (!IsListEmpty(&gone)) {
        // Unlinked before its callback, which may free the memory holding Links.
        auto context = CONTAINING_RECORD(RemoveHeadList(&gone), FSRTL_PER_STREAM_CONTEXT, Links);
        if (context->FreeCallback) context->FreeCallback(context);
    }
}
