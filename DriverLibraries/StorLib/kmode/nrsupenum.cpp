// The control device's listings for the network provider: "\\" lists the public servers,
// "\\<server>" every share of that server, each as a copy made when the listing begins, one
// listing per handle. An entry that does not fit the caller's buffer is not written past it:
// the answer holds at most the entry's header, whose name length tells the size needed.
#include "nrsup.h"

namespace {

// Gives a handle a snapshot of server or share names and hands it out one entry at a time.
// NrIoctlBeginEnum checks the name and has BuildListing copy the matching names under the
// extension's mutex; NrIoctlNextEntry returns the entry at the cursor. The listing hangs on the
// file record under ListingMutex, which is taken before the extension's mutex. Connections that
// come or go later do not change a listing already begun.
PNrListingEntry EntryOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, NrListingEntry, Links); }

NTSTATUS AddEntry(PNrListing Listing, USHORT Flags, PCUNICODE_STRING Name) {
    auto entry = (PNrListingEntry)ExAllocatePoolWithTag(PagedPool, sizeof(NrListingEntry), STORLIB_POOL_TAG);
    if (entry == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The entry needs its own copy, since the server or share that owns Name may be freed once the
    // extension's mutex is released.
    NTSTATUS status = DuplicateUnicodeString(FALSE, PagedPool, STORLIB_POOL_TAG, Name, &entry->Name);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, STORLIB_POOL_TAG);
        return status;
    }
    entry->Flags = Flags;
    // Added at the tail to keep the table's order, which is newest first because connections
    // insert at the head.
    InsertTailList(&Listing->Entries, &entry->Links);
    return STATUS_SUCCESS;
}

// Translates the share's option bits into those of the listing: both options give 0x000C, none
// gives 0. The local bit is not reported.
USHORT ShareEntryFlags(PNrShare Share) {
    return (Share->Flags & NR_SHARE_OPTION_A ? 0x0004 : 0) | (Share->Flags & NR_SHARE_OPTION_B ? 0x0008 : 0);
}

// Under the extension's mutex.
NTSTATUS FillListing(PNrDeviceExtension Extension, PNrListing Listing, PCUNICODE_STRING Server) {
    NTSTATUS status = STATUS_SUCCESS;
    if (Listing->Servers) {
        PLIST_ENTRY head = &Extension->ServerTable.Servers;
        // Stops at the first entry that fails; BuildListing then frees those already added.
        for (PLIST_ENTRY entry = head->Flink; entry != head && NT_SUCCESS(status); entry = entry->Flink) {
            PNrServer server = CONTAINING_RECORD(entry, NrServer, Links);
            if (NrIsPublicServer(server)) status = AddEntry(Listing, 0, &server->Name);
        }
        return status;
    }
    PNrServer server = NrFindServer(Extension, Server);
    // An unknown server fails the begin, whereas a table without public servers gives a valid,
    // empty listing.
    if (server == NULL) return STATUS_NO_SUCH_FILE;
    for (PLIST_ENTRY entry = server->Shares.Flink; entry != &server->Shares && NT_SUCCESS(status);
         entry = entry->Flink) {
        PNrShare share = CONTAINING_RECORD(entry, NrShare, Links);
        status = AddEntry(Listing, ShareEntryFlags(share), &share->Name);
    }
    return status;
}

NTSTATUS BuildListing(PCUNICODE_STRING Server, PNrListing* Listing) {
    auto listing = (PNrListing)ExAllocatePoolWithTag(PagedPool, sizeof(NrListing), STORLIB_POOL_TAG);
    if (listing == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(listing, sizeof(*listing));
    listing->NodeTypeCode = NR_NTC_LISTING;
    listing->NodeByteSize = sizeof(*listing);
    listing->Servers = Server->Length == 0;
    // Must precede FillListing, since NrFreeListing walks this list when filling fails.
    InitializeListHead(&listing->Entries);
    PNrDeviceExtension extension = NrExtension();
    ExAcquireFastMutex(&extension->Mutex);
    NTSTATUS status = FillListing(extension, listing, Server);
    ExReleaseFastMutex(&extension->Mutex);
    if (!NT_SUCCESS(status)) {
        NrFreeListing(listing);
        return status;
    }
    // In an empty listing Flink is the list head itself, which NrIoctlNextEntry takes for the end.
    listing->Cursor = listing->Entries.Flink;
    *Listing = listing;
    return STATUS_SUCCESS;
}

}  // namespace

// Frees the listing with its entries but does not clear the record's pointer to it.
VOID NrFreeListing(PNrListing Listing) {
    while (!IsListEmpty(&Listing->Entries)) {
        PNrListingEntry entry = EntryOf(RemoveHeadList(&Listing->Entries));
        if (entry->Name.Buffer != NULL) ExFreePoolWithTag(entry->Name.Buffer, STORLIB_POOL_TAG);
        ExFreePoolWithTag(entry, STORLIB_POOL_TAG);
    }
    ExFreePoolWithTag(Listing, STORLIB_POOL_TAG);
}

NTSTATUS NrIoctlBeginEnum(PNrFileRecord Record, PCWSTR Name, ULONG Length) {
    // Length counts bytes and is tested first, so that the two characters are read only when
    // present. "\\srv" is 10 bytes, which leaves 6 for the server name.
    if (Length < 2 * sizeof(WCHAR) || (Length & 1) || Length > MAXUSHORT || Name[0] != u'\\' || Name[1] != u'\\') {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING server = {(USHORT)(Length - 2 * sizeof(WCHAR)), (USHORT)(Length - 2 * sizeof(WCHAR)),
                             (PWSTR)Name + 2};
    ExAcquireFastMutex(&Record->ListingMutex);
    // A listing read to its end still occupies the handle, so another begin is refused. A failed
    // build leaves Record->Listing NULL, and the begin can be tried again.
    NTSTATUS status = Record->Listing != NULL ? STATUS_ACCESS_DENIED : BuildListing(&server, &Record->Listing);
    ExReleaseFastMutex(&Record->ListingMutex);
    return status;
}

NTSTATUS NrIoctlNextEntry(PNrFileRecord Record, PVOID Output, ULONG OutputLength, PULONG_PTR Information) {
    *Information = 0;
    ExAcquireFastMutex(&Record->ListingMutex);
    PNrListing listing = Record->Listing;
    NTSTATUS status = STATUS_NO_MORE_FILES;
    if (listing != NULL && listing->Cursor != &listing->Entries) {
        PNrListingEntry entry = EntryOf(listing->Cursor);
        auto header = (NrEnumEntry*)Output;
        ULONG needed = NR_ENUM_ENTRY_BYTES(entry->Name.Length);
        // With less room than a header nothing is written and *Information stays 0, though the
        // status is still STATUS_BUFFER_OVERFLOW.
        if (OutputLength >= sizeof(NrEnumEntry)) {
            header->Flags = entry->Flags;
            header->NameLength = entry->Name.Length;
            *Information = sizeof(NrEnumEntry);
        }
        // Holds unless the whole entry fits. The cursor then stays put, so a call with a larger
        // buffer gets the same entry.
        status = STATUS_BUFFER_OVERFLOW;
        if (needed <= OutputLength) {
            RtlCopyMemory(header + 1, entry->Name.Buffer, entry->Name.Length);
            ((PWCHAR)(header + 1))[entry->Name.Length / sizeof(WCHAR)] = UNICODE_NULL;
            listing->Cursor = listing->Cursor->Flink;
            *Information = needed;
            status = STATUS_SUCCESS;
        }
    }
    ExReleaseFastMutex(&Record->ListingMutex);
    return status;
}
