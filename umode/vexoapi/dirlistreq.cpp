// Directory listings: the entries of a directory, one event call each, packed into the
// caller's buffer in the directory-information layout it asked for. Each directory handle
// keeps its scan: the mask, the "." and ".." still to come, the last entry's name for a
// resumption, and an error that waits for the next request.
#include <umcbfile.h>

#include "handlers.h"

namespace {

#define VEXO_LISTING_RESTART UMCB_ENUMERATE_RESTART_SCAN
#define VEXO_LISTING_SINGLE_ENTRY UMCB_ENUMERATE_SINGLE_ENTRY
#define VEXO_LISTING_RESUME_NAME UMCB_ENUMERATE_INDEX_SPECIFIED

#define VEXO_OPTION_SHORT_NAMES 0x2

#define VEXO_ATTRIBUTE_DIRECTORY 0x10
// In bytes, not characters; the buffer for the remembered name grows in these steps.
#define VEXO_NAME_STEP 256

// Where an information class keeps its parts; 0 where it has none.
struct LISTING_CLASS {
    ULONG Class;
    ULONG FixedSize;
    ULONG EntryFlags;        // what the event is asked for
    BOOLEAN Times;           // times, sizes, attributes and the name length at 60
    ULONG NameLengthOffset;  // 60, or 8 for names alone
    ULONG ShortNameOffset;   // its length one byte at 68, the name at 70
    ULONG FileIdOffset;
};

// FixedSize is where the name begins, not a padded structure size. Class 3 has 24 bytes of short
// name at 70, so its name starts at 94; class 37 has an 8-byte id at 96, so its name starts at
// 104.
const LISTING_CLASS ListingClasses[] = {
    {1, 64, 0x1C, TRUE, 60, 0, 0}, {2, 68, 0x1C, TRUE, 60, 0, 0},     {3, 94, 0x1C, TRUE, 60, 70, 0},
    {12, 12, 0, FALSE, 8, 0, 0},   {37, 104, 0x3C, TRUE, 60, 70, 96}, {38, 80, 0x3C, TRUE, 60, 0, 72},
};

const LISTING_CLASS* ListingClassOf(ULONG Class) {
    for (const LISTING_CLASS& entry : ListingClasses) {
        if (entry.Class == Class) return &entry;
    }
    return NULL;
}

// All handles without a narrower mask share this array. It is never freed, which is why the handle
// records whether it owns its mask.
WCHAR ListingAllMask[] = u"*";

// This lives for one request and points into its parameters. What must last from one request to
// the next is kept in the handle record.
struct LISTING_REQUEST {
    PHANDLE_RECORD Handle;
    const LISTING_CLASS* Class;
    ULONG FileIndex;
    ULONG Flags;
    PUCHAR Buffer;
    ULONG BufferLength;
    PWSTR Name;  // parameter 1: the mask, or the entry to resume after
    ULONG NameLength;
    BOOLEAN NewScan;
    BOOLEAN ShortNames;
};

// The scan starts anew on a restart, before the first mask, and when the entry to resume
// after is not the one the scan gave last.
BOOLEAN ListingStartsAnew(const LISTING_REQUEST* Listing) {
    PHANDLE_RECORD handle = Listing->Handle;
    if ((Listing->Flags & VEXO_LISTING_RESTART) || !handle->ListingMask) return TRUE;
    // Without a name to resume after, a scan that has its mask goes on, and a mask sent with this
    // request is not looked at.
    if (!(Listing->Flags & VEXO_LISTING_RESUME_NAME)) return FALSE;
    // Lengths are compared first, so the memcmp below covers names of equal length. A match means
    // the scan already stands behind that entry and needs no skipping.
    if (Listing->NameLength != handle->NameLength) return TRUE;
    return handle->NameLength && memcmp(Listing->Name, handle->Name, handle->NameLength) != 0;
}

// A NULL mask is also the sign that no scan has begun, so after this the next request starts anew
// unless a mask is set again.
VOID ListingDropMask(PHANDLE_RECORD Handle) {
    if (Handle->ListingMaskOwned) HeapFree(GetProcessHeap(), 0, Handle->ListingMask);
    Handle->ListingMask = NULL;
    Handle->ListingMaskLength = 0;
    Handle->ListingMaskOwned = FALSE;
}

// True for "*", "*.*" and an empty mask, false for "*.txt". It decides whether the dot entries
// belong to the listing.
BOOLEAN ListingMaskIsWildcardOnly(PCWSTR Mask, ULONG Length) {
    for (ULONG i = 0; i < Length / sizeof(WCHAR); i++) {
        if (Mask[i] != L'*' && Mask[i] != L'.' && Mask[i] != L'?') return FALSE;
    }
    return TRUE;
}

// A mask of DOS wildcards in the form the events know: '"' is '.', '<' is '*', '>' is '?'.
VOID ListingTranslateWildcards(PWSTR Mask, ULONG Length) {
    // The mask is changed in place, one character for one, so its length stays. None of the
    // results is itself replaced by a later test. A mask of <"txt becomes *.txt.
    for (ULONG i = 0; i < Length / sizeof(WCHAR); i++) {
        if (Mask[i] == L'"') Mask[i] = L'.';
        if (Mask[i] == L'<') Mask[i] = L'*';
        if (Mask[i] == L'>') Mask[i] = L'?';
    }
}

// A resumed scan keeps its mask; the name it brings is the entry to resume after.
DWORD ListingStartScan(LISTING_REQUEST* Listing) {
    PHANDLE_RECORD handle = Listing->Handle;
    BOOLEAN resuming = (Listing->Flags & VEXO_LISTING_RESUME_NAME) != 0;
    // On a resumption Name is an entry and not a mask. If the handle has no mask yet, the scan
    // therefore takes all entries.
    if (!resuming || !handle->ListingMask) {
        ListingDropMask(handle);
        PWSTR mask = resuming ? NULL : Listing->Name;
        ULONG length = resuming ? 0 : Listing->NameLength;
        if (mask) ListingTranslateWildcards(mask, length);
        // This is tested after the translation, so a lone "<" also ends up with the shared mask
        // and needs no allocation.
        if (!mask || (length == sizeof(WCHAR) && mask[0] == L'*')) {
            handle->ListingMask = ListingAllMask;
            handle->ListingMaskLength = sizeof(WCHAR);
        } else {
            // The length leaves out the NUL, so room for it is added. If the allocation fails, the
            // old mask is already dropped and the next request starts anew.
            PWSTR copy = (PWSTR)HeapAlloc(GetProcessHeap(), 0, length + sizeof(WCHAR));
            if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
            memcpy(copy, mask, length);
            copy[length / sizeof(WCHAR)] = L'\0';
            handle->ListingMask = copy;
            handle->ListingMaskLength = length;
            handle->ListingMaskOwned = TRUE;
        }
    }
    // The dots come only with a mask that lets everything through, not in the root, and not on a
    // resumption, which is past them.
    BOOLEAN dots = ListingMaskIsWildcardOnly(handle->ListingMask, handle->ListingMaskLength) &&
                   !(handle->File->Flags & FILE_RECORD_ROOT) && !resuming;
    handle->DotPending = handle->DotDotPending = dots;
    // An error kept from the former scan must not end the new one.
    handle->DeferredError = NO_ERROR;
    return NO_ERROR;
}

DWORD ListingRememberName(PHANDLE_RECORD Handle, PCWSTR Name, ULONG Length) {
    // The length is cleared first, so a failed allocation leaves no name that a resumption could
    // match.
    Handle->NameLength = 0;
    if (Length == 0) return NO_ERROR;
    if (Length > Handle->NameCapacity) {
        // Rounded up to a full step: 256 bytes stay 256, 300 become 512. The old buffer is freed
        // only once the new one is there, and its text is not copied because the new name replaces
        // it.
        ULONG capacity = (Length + VEXO_NAME_STEP - 1) / VEXO_NAME_STEP * VEXO_NAME_STEP;
        PWSTR grown = (PWSTR)HeapAlloc(GetProcessHeap(), 0, capacity);
        if (!grown) return ERROR_NOT_ENOUGH_MEMORY;
        if (Handle->Name) HeapFree(GetProcessHeap(), 0, Handle->Name);
        Handle->Name = grown;
        Handle->NameCapacity = capacity;
    }
    memcpy(Handle->Name, Name, Length);
    Handle->NameLength = Length;
    return NO_ERROR;
}

// Lengths are in bytes, so 2 is "." and 4 is "..".
BOOLEAN ListingIsDotName(PCWSTR Name, ULONG Length) {
    return (Length == 2 && Name[0] == L'.') || (Length == 4 && Name[0] == L'.' && Name[1] == L'.');
}

// Only the fields the class has are written; the rest stay at the zeros ListingFill put there. The
// link to the next entry at offset 0 is left to ListingFill too.
VOID ListingWriteFixedPart(const LISTING_REQUEST* Listing, PUCHAR Entry, const VEXO_DIRECTORY_ENTRY* Values,
                           ULONG NameLength, ULONG ShortNameLength) {
    const LISTING_CLASS* info = Listing->Class;
    memcpy(Entry + info->NameLengthOffset, &NameLength, sizeof(ULONG));
    if (info->Times) {
        // One copy moves four times to offsets 8 to 39, so they must stay next to each other in
        // VEXO_DIRECTORY_ENTRY, beginning with CreationTime.
        memcpy(Entry + 8, &Values->CreationTime, 4 * sizeof(ULONGLONG));
        memcpy(Entry + 40, &Values->EndOfFile, sizeof(LONGLONG));
        memcpy(Entry + 48, &Values->AllocationSize, sizeof(LONGLONG));
        memcpy(Entry + 56, &Values->FileAttributes, sizeof(ULONG));
    }
    // For both classes with a short name this is offset 70 - 2 = 68. The name itself was written
    // at 70 by the event.
    if (info->ShortNameOffset && Listing->ShortNames) Entry[info->ShortNameOffset - 2] = (UCHAR)ShortNameLength;
    if (info->FileIdOffset) memcpy(Entry + info->FileIdOffset, &Values->FileId, sizeof(LONGLONG));
}

// One entry at Entry: a pending dot, or the event's next one. The name goes behind the fixed
// part, in at most NameSpace bytes.
DWORD ListingNextEntry(LISTING_REQUEST* Listing, PMOUNT_CONTEXT Mount, PUCHAR Entry, ULONG NameSpace, PULONG NameLength,
                       PVEXO_DIRECTORY_ENTRY Values, PULONG ShortNameLength) {
    PHANDLE_RECORD handle = Listing->Handle;
    // The name is written straight into the caller's buffer, so no later copy is needed.
    PWSTR name = (PWSTR)(Entry + Listing->Class->FixedSize);
    *Values = {};
    *ShortNameLength = 0;
    // First "." and then "..", both made here without an event. Each flag is cleared only when its
    // entry has been written, so a dot that does not fit comes again with the next request.
    if (handle->DotPending || handle->DotDotPending) {
        *NameLength = handle->DotPending ? 2 : 4;
        if (NameSpace < *NameLength) return ERROR_MORE_DATA;
        name[0] = L'.';
        if (!handle->DotPending) name[1] = L'.';
        Values->FileAttributes = VEXO_ATTRIBUTE_DIRECTORY;
        (handle->DotPending ? handle->DotPending : handle->DotDotPending) = FALSE;
        return NO_ERROR;
    }
    for (;;) {
        ULONG flags = Listing->Class->EntryFlags | VEXO_ENTRY_NAME;
        if (Listing->NewScan) flags |= VEXO_ENTRY_NEW_SCAN;
        if (Listing->NewScan && (Listing->Flags & VEXO_LISTING_RESUME_NAME)) flags |= VEXO_ENTRY_RESUME_INDEX;
        // NULL tells the event that no short name is wanted, either by the class or by the mount's
        // options.
        PWSTR shortName = Listing->ShortNames ? (PWSTR)(Entry + Listing->Class->ShortNameOffset) : NULL;
        *NameLength = 0;
        DWORD error = Mount->Callbacks.EnumerateDirectory(
            &Mount->PublicContext, &handle->File->FileSlot, &handle->HandleSlot, handle->ListingMask,
            handle->ListingMaskLength, flags, Listing->FileIndex, NameSpace, name, NameLength, shortName,
            ShortNameLength, Values);
        if (error != NO_ERROR) return error;
        // Cleared only after a success, so the next call in this request continues the scan and
        // does not restart it.
        Listing->NewScan = FALSE;
        // Dot entries from the event are passed over, because the listing makes its own; otherwise
        // they would appear twice, or in the root.
        if (!ListingIsDotName(name, *NameLength)) return NO_ERROR;
    }
}

// A resumed scan that started anew passes the entry it resumes after, then FileIndex more.
DWORD ListingSkipToResume(LISTING_REQUEST* Listing, PMOUNT_CONTEXT Mount, PUCHAR Entry, ULONG NameSpace) {
    // The skipped entries use the place of the first real one as scratch space, each over the
    // last. If the event gives a, b, c and d, resuming after b with FileIndex 1 passes a, b and c,
    // and d is the first to be packed.
    VEXO_DIRECTORY_ENTRY values;
    ULONG nameLength, shortNameLength;
    PCWSTR name = (PCWSTR)(Entry + Listing->Class->FixedSize);
    for (;;) {
        DWORD error = ListingNextEntry(Listing, Mount, Entry, NameSpace, &nameLength, &values, &shortNameLength);
        if (error != NO_ERROR) return error;
        // The names must match byte for byte, case included. If none does, the event's error at
        // the end of the scan ends the search.
        if (nameLength == Listing->NameLength && memcmp(name, Listing->Name, nameLength) == 0) break;
    }
    for (ULONG skipped = 0; skipped < Listing->FileIndex; skipped++) {
        DWORD error = ListingNextEntry(Listing, Mount, Entry, NameSpace, &nameLength, &values, &shortNameLength);
        if (error != NO_ERROR) return error;
    }
    return NO_ERROR;
}

// Packs entries from the start of the buffer; Used is what they take.
DWORD ListingFill(LISTING_REQUEST* Listing, PMOUNT_CONTEXT Mount, PULONG Used, PULONG Written) {
    const ULONG fixed = Listing->Class->FixedSize;
    ULONG offset = 0, previous = 0;
    *Used = *Written = 0;
    BOOLEAN resume = Listing->NewScan && (Listing->Flags & VEXO_LISTING_RESUME_NAME);
    for (;;) {
        PUCHAR entry = Listing->Buffer + offset;
        // This cannot wrap: ListingReadRequest demands room for one fixed part, and the loop goes
        // on only while more than a fixed part is left.
        ULONG nameSpace = Listing->BufferLength - offset - fixed;
        memset(entry, 0, fixed);
        if (resume) {
            resume = FALSE;
            DWORD error = ListingSkipToResume(Listing, Mount, entry, nameSpace);
            if (error != NO_ERROR) return error;
            // The skipped entries may have left a short name here that the next entry would not
            // overwrite.
            memset(entry, 0, fixed);
        }
        VEXO_DIRECTORY_ENTRY values;
        ULONG nameLength, shortNameLength;
        DWORD error = ListingNextEntry(Listing, Mount, entry, nameSpace, &nameLength, &values, &shortNameLength);
        // When not even the first name fits, the caller still gets the fixed part with the name
        // length in it.
        if (error == ERROR_MORE_DATA && *Written == 0) {
            ListingWriteFixedPart(Listing, entry, &values, nameLength, 0);
            *Used = fixed;
        }
        if (error != NO_ERROR) return error;
        error = ListingRememberName(Listing->Handle, (PCWSTR)(entry + fixed), nameLength);
        if (error != NO_ERROR) return error;
        ListingWriteFixedPart(Listing, entry, &values, nameLength, shortNameLength);
        // The distance goes into the entry before, and only once this one is complete, so the last
        // entry keeps 0 there, which marks the end of the list.
        if (*Written) {
            ULONG distance = offset - previous;
            memcpy(Listing->Buffer + previous, &distance, sizeof(ULONG));
        }
        (*Written)++;
        *Used = offset + fixed + nameLength;
        previous = offset;
        // Entries start at multiples of 8. A fixed part of 64 with a name of 10 bytes takes 74, so
        // the next begins 80 further on; Used counts the 74 without the padding.
        ULONG next = (fixed + nameLength + 7) & ~7u;
        // If the padding would go past the end, the offset stops at the end, so the remaining
        // length below is 0 and not a wrapped number.
        offset = next > Listing->BufferLength - offset ? Listing->BufferLength : offset + next;
        if ((Listing->Flags & VEXO_LISTING_SINGLE_ENTRY) || Listing->BufferLength - offset <= fixed) return NO_ERROR;
    }
}

// What the caller is told: a buffer too small for the first entry gets its fixed part; an
// error after entries waits for the next request, the end of a scan told apart from an empty
// one.
DWORD ListingAnswer(LISTING_REQUEST* Listing, BOOLEAN NewScan, DWORD Error, ULONG Written) {
    if (Error == NO_ERROR) return NO_ERROR;
    if (Error == ERROR_MORE_DATA) return Written ? NO_ERROR : ERROR_MORE_DATA;
    if (Written) {
        // The entries go out with success now, and the error is kept for the next request. Since
        // something was found, "file not found" is kept as the end of the files.
        Listing->Handle->DeferredError = Error == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_FILES : Error;
        return NO_ERROR;
    }
    // Whichever of the two errors the event uses, a new scan without entries answers "file not
    // found" and a continued one "no more files".
    if (NewScan && Error == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
    if (!NewScan && Error == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_FILES;
    return Error;
}

DWORD ListingReadRequest(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request, LISTING_REQUEST* Listing) {
    *Listing = {};
    UMCB_ENUMERATE_DIRECTORY_REQUEST fields;
    memcpy(&fields, Request, sizeof(fields));
    Listing->Handle = HandleRecordFromContext(fields.HandleContext);
    // Handles of the volume have no file and cannot be listed.
    if (!Listing->Handle || !Listing->Handle->File) return ERROR_FILE_INVALID;
    Listing->Class = ListingClassOf(fields.InformationClass);
    if (!Listing->Class) return ERROR_INVALID_PARAMETER;
    Listing->FileIndex = fields.FileIndex;
    Listing->Flags = fields.Flags;
    if (Request->ParameterCount <= UMCB_ENUMERATE_SLOT_BUFFER) return ERROR_INVALID_PARAMETER;
    Listing->Buffer = (PUCHAR)RequestParameterBuffer(Request, UMCB_ENUMERATE_SLOT_BUFFER);
    Listing->BufferLength = Request->Parameters[UMCB_ENUMERATE_SLOT_BUFFER].Length;
    // ListingFill subtracts the fixed size from this length and relies on this test.
    if (Listing->BufferLength < Listing->Class->FixedSize) return ERROR_INSUFFICIENT_BUFFER;
    if (Request->ParameterCount > UMCB_ENUMERATE_SLOT_PATTERN && Request->Parameters[UMCB_ENUMERATE_SLOT_PATTERN].Length) {
        // An odd last byte is dropped, so 7 bytes count as 6.
        Listing->NameLength = Request->Parameters[UMCB_ENUMERATE_SLOT_PATTERN].Length & ~1u;
        Listing->Name = (PWSTR)RequestParameterBuffer(Request, UMCB_ENUMERATE_SLOT_PATTERN);
    }
    if ((Listing->Flags & VEXO_LISTING_RESUME_NAME) && !Listing->Name) return ERROR_INVALID_PARAMETER;
    Listing->ShortNames = Listing->Class->ShortNameOffset && (Mount->Callbacks.Options & VEXO_OPTION_SHORT_NAMES);
    return NO_ERROR;
}

DWORD ListingRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    LISTING_REQUEST listing;
    DWORD error = ListingReadRequest(Mount, Request, &listing);
    if (error != NO_ERROR) return error;
    PHANDLE_RECORD handle = listing.Handle;
    listing.NewScan = ListingStartsAnew(&listing);
    // The kept error is given once, without an event and with no data. A new scan passes over it,
    // and ListingStartScan clears it.
    if (!listing.NewScan && handle->DeferredError != NO_ERROR) {
        error = handle->DeferredError;
        handle->DeferredError = NO_ERROR;
        Request->Parameters[UMCB_ENUMERATE_SLOT_BUFFER].Length = 0;
        return error;
    }
    // Kept apart because ListingNextEntry clears the field, while ListingAnswer must know how the
    // request began.
    BOOLEAN newScan = listing.NewScan;
    if (newScan) {
        error = ListingStartScan(&listing);
        if (error != NO_ERROR) return error;
    }
    ULONG used, written;
    error = ListingFill(&listing, Mount, &used, &written);
    // Set on errors too, so that the fixed part of a first entry that did not fit reaches the
    // caller.
    Request->Parameters[UMCB_ENUMERATE_SLOT_BUFFER].Length = used;
    return ListingAnswer(&listing, newScan, error, written);
}

}  // namespace

// The last error carries the result to the dispatcher, so nothing may follow this call that could
// change it.
VOID HandleEnumerateDirectoryRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(ListingRequest(Mount, Request));
}
