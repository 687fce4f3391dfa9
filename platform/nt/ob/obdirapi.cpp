// Directory system services. A query returns OBJECT_DIRECTORY_INFORMATION records ended by
// an empty one, followed by their strings; Context is the index of the next entry.
#include "obp.h"

namespace {

// Serves create, open and query calls on directories. Create builds the object, constructs its
// body and inserts it, and open resolves a name to a handle. A query copies the names it wants
// into OBP_QUERY_ENTRY values under the namespace lock, works out how many fit, and only then
// writes to the caller's buffer, so a fault there cannot strike while the lock is held. The Zw
// forms call the Nt ones with a KI_KERNEL_MODE_CALL in scope.
struct OBP_QUERY_ENTRY {
    std::u16string Name;
    std::u16string TypeName;
    // The added 2 counts the zero that ends each string. A two-character name with a ten-character
    // type needs (2 + 10 + 2) * 2 = 28 bytes of text beside its record.
    ULONG Bytes() const { return (ULONG)(sizeof(OBJECT_DIRECTORY_INFORMATION) + (Name.size() + TypeName.size() + 2) * sizeof(WCHAR)); }
};

// A Start at or past the end gives an empty vector, which the query reports as
// STATUS_NO_MORE_ENTRIES.
std::vector<OBP_QUERY_ENTRY> ObpSnapshot(OBJECT_DIRECTORY* Directory, ULONG Start) {
    std::vector<OBP_QUERY_ENTRY> entries;
    std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
    for (size_t i = Start; i < Directory->Entries.size(); i++) {
        PVOID entry = Directory->Entries[i];
        entries.push_back({ObpHeader(entry)->Name, ObGetObjectType(entry)->Name});
    }
    return entries;
}

// Returns the place just past the terminating zero, where the next string goes. Length leaves that
// zero out and MaximumLength includes it, so "Key" gives 6 and 8.
PWCHAR ObpPutString(PWCHAR Cursor, const std::u16string& Text, PUNICODE_STRING String) {
    RtlCopyMemory(Cursor, Text.data(), Text.size() * sizeof(WCHAR));
    Cursor[Text.size()] = 0;
    String->Buffer = Cursor;
    String->Length = (USHORT)(Text.size() * sizeof(WCHAR));
    String->MaximumLength = (USHORT)(String->Length + sizeof(WCHAR));
    return Cursor + Text.size() + 1;
}

VOID ObpFillQuery(PVOID Buffer, const std::vector<OBP_QUERY_ENTRY>& Entries, ULONG Count) {
    POBJECT_DIRECTORY_INFORMATION records = (POBJECT_DIRECTORY_INFORMATION)Buffer;
    // The strings begin after the Count records and the empty one; with Count 3 that is records +
    // 4. The caller must have sized the buffer for all of it.
    PWCHAR strings = (PWCHAR)(records + Count + 1);
    for (ULONG i = 0; i < Count; i++) {
        strings = ObpPutString(strings, Entries[i].Name, &records[i].Name);
        strings = ObpPutString(strings, Entries[i].TypeName, &records[i].TypeName);
    }
    RtlZeroMemory(&records[Count], sizeof(records[Count]));
}

}  // namespace

NTSTATUS NtCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    PVOID body;
    NTSTATUS status = ObCreateObject(KeGetPreviousMode(), ObDirectoryObjectType, ObjectAttributes,
                                     sizeof(OBJECT_DIRECTORY), &body);
    if (!NT_SUCCESS(status)) return status;
    // The body must be constructed before the insert can make it reachable by other threads.
    new (body) OBJECT_DIRECTORY();
    return ObInsertObject(body, NULL, DesiredAccess, 0, NULL, DirectoryHandle);
}

NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    // The Nt routine reads the previous mode, and Zw callers are kernel code passing kernel
    // pointers, so this object has to stay in scope for the whole call.
    KI_KERNEL_MODE_CALL kernel;
    return NtCreateDirectoryObject(DirectoryHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return ObOpenObjectByName(ObjectAttributes, ObDirectoryObjectType, KeGetPreviousMode(), NULL, DesiredAccess, NULL,
                              DirectoryHandle);
}

NTSTATUS ZwOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    KI_KERNEL_MODE_CALL kernel;
    return NtOpenDirectoryObject(DirectoryHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtQueryDirectoryObject(HANDLE DirectoryHandle, PVOID Buffer, ULONG Length, BOOLEAN ReturnSingleEntry,
                                BOOLEAN RestartScan, PULONG Context, PULONG ReturnLength) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    OBJECT_DIRECTORY* directory;
    NTSTATUS status = ObReferenceObjectByHandle(DirectoryHandle, DIRECTORY_QUERY, ObDirectoryObjectType, mode,
                                                (PVOID*)&directory, NULL);
    if (!NT_SUCCESS(status)) return status;
    // Probes may raise on a bad pointer. Catching here lets both ways out reach the dereference
    // below, so the directory's reference is not leaked.
    try {
        if (mode == UserMode) {
            ProbeForWrite(Buffer, Length, sizeof(ULONG));
            ProbeForWrite(Context, sizeof(ULONG), sizeof(ULONG));
        }
        ULONG start = RestartScan ? 0 : *Context;
        std::vector<OBP_QUERY_ENTRY> entries = ObpSnapshot(directory, start);
        // Starts at one record, which reserves room for the empty terminator before any entry is
        // counted.
        ULONG used = sizeof(OBJECT_DIRECTORY_INFORMATION), count = 0;
        while (count < entries.size() && !(ReturnSingleEntry && count == 1) && used + entries[count].Bytes() <= Length) {
            used += entries[count++].Bytes();
        }
        if (entries.empty()) {
            status = STATUS_NO_MORE_ENTRIES;
        } else if (count == 0) {
            status = STATUS_BUFFER_TOO_SMALL;
            // Adds the first entry's size, so ReturnLength names a buffer large enough for at
            // least that entry.
            used += entries[0].Bytes();
        } else {
            ObpFillQuery(Buffer, entries, count);
            *Context = start + count;
            // With 5 entries left and 3 that fit, Context moves on by 3 and the result is
            // STATUS_MORE_ENTRIES. A single-entry query returns plain success even when more
            // remain, and its caller goes on until STATUS_NO_MORE_ENTRIES.
            status = count < entries.size() && !ReturnSingleEntry ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
        }
        if (ReturnLength) *ReturnLength = entries.empty() ? 0 : used;
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    ObDereferenceObject(directory);
    return status;
}

NTSTATUS ZwQueryDirectoryObject(HANDLE DirectoryHandle, PVOID Buffer, ULONG Length, BOOLEAN ReturnSingleEntry,
                                BOOLEAN RestartScan, PULONG Context, PULONG ReturnLength) {
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryDirectoryObject(DirectoryHandle, Buffer, Length, ReturnSingleEntry, RestartScan, Context, ReturnLength);
}
