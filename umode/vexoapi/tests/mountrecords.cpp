// Test support: records of a mount as the create handler keeps them.
#include "mountrecords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a mount's file and handle records directly, along with requests that point at them. An
// open goes through the create or open slot of the mount's callback record, which FakeOpenSlots
// can fill with functions that just return NO_ERROR, and then the counts and lists are brought up
// to date here. The string helpers turn slot arguments into comparable text.
ULONG NameBytes(PCWSTR Name) { return (ULONG)(std::char_traits<WCHAR>::length(Name) * sizeof(WCHAR)); }

DWORD FakeCreateFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, PCWSTR, ULONG, ULONG, ULONG, ULONG) { return NO_ERROR; }

DWORD FakeOpenFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG, PCWSTR, ULONG, ULONG, ULONG, ULONG, ULONG) {
    return NO_ERROR;
}

}  // namespace

PHANDLE_RECORD OpenRecord(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PCWSTR Name, ULONG Attributes) {
    // Remembered now because File is reassigned on the next line, and both the slot choice and the
    // insertion below depend on it.
    BOOLEAN created = !File;
    if (created) File = FileRecordAllocate(Mount);
    PHANDLE_RECORD handle = HandleRecordAllocate(File);
    const VexoCallbackRecord& slots = Mount->Callbacks;
    // OpenCount is passed before this open is counted, so a file's second open passes 1.
    DWORD error = created ? slots.CreateFile(&Mount->PublicContext, &File->FileSlot, &handle->HandleSlot, Name,
                                             NameBytes(Name), GENERIC_READ, Attributes, FILE_SHARE_READ)
                          : slots.OpenFile(&Mount->PublicContext, &File->FileSlot, &handle->HandleSlot, File->OpenCount,
                                           Name, NameBytes(Name), GENERIC_READ, Attributes, FILE_SHARE_READ, FILE_OPEN);
    // A failed expectation does not return: the records are still counted and linked.
    EXPECT_EQ(error, (DWORD)NO_ERROR);
    File->OpenCount++;
    File->HandlesNotCleanedUp++;
    File->FileAttributes = Attributes;
    if (created) MountInsertFile(Mount, File);
    VexoListInsertTail(&File->Handles, &handle->Links);
    return handle;
}

PHANDLE_RECORD OpenVolumeRecord(PMOUNT_CONTEXT Mount) {
    PHANDLE_RECORD handle = HandleRecordAllocate(NULL);
    Mount->OpenVolumeHandles++;
    VexoListInsertTail(&Mount->VolumeHandles, &handle->Links);
    return handle;
}

ULONG FileCount(PMOUNT_CONTEXT Mount) {
    ULONG count = 0;
    // The list is circular with its head in the mount, so an empty list ends at once with 0.
    for (PLIST_ENTRY entry = Mount->Files.Flink; entry != &Mount->Files; entry = entry->Flink) count++;
    return count;
}

VexoCallbackRecord FakeOpenSlots() {
    VexoCallbackRecord record = VexoCallbackTemplate;
    record.CreateFile = FakeCreateFile;
    record.OpenFile = FakeOpenFile;
    return record;
}

ServerBuffer::ServerBuffer(SIZE_T Size) : m_Data(VirtualAlloc(NULL, Size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) {
    EXPECT_NE(m_Data, nullptr);
}

// MEM_RELEASE requires size 0 and frees the whole reservation.
ServerBuffer::~ServerBuffer() { VirtualFree(m_Data, 0, MEM_RELEASE); }

VOID SetParameter(PUMCB_REQUEST_RECORD Request, ULONG Index, uint32_t Address, ULONG Length) {
    Request->Parameters[Index].Address = Address;
    Request->Parameters[Index].Length = Length;
    // The count only grows: setting index 2 and then 0 leaves it at 3.
    if (Request->ParameterCount <= Index) Request->ParameterCount = Index + 1;
}

UMCB_REQUEST_RECORD FileRequest(USHORT Kind, PHANDLE_RECORD Handle, ULONG HandleOffset) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = Kind;
    request.FileContext = Context(Handle->File);
    RequestSetField<ULONGLONG>(&request, HandleOffset, Context(Handle));
    return request;
}

std::string Narrow(PCWSTR Name, ULONG Length) {
    std::string narrow;
    // Keeps the low byte of each character, so only ASCII survives; a Length of 10 gives 5
    // characters.
    for (ULONG i = 0; i < Length / sizeof(WCHAR); i++) narrow += (char)Name[i];
    return narrow;
}

std::string Hex(ULONG Value) {
    char text[16];
    // Zero prints as "0", without the prefix that 0x80 gets.
    snprintf(text, sizeof(text), "%#x", Value);
    return text;
}

std::string SlotValue(const LONGLONG* Value) { return Value ? std::to_string(*Value) : "-"; }

std::string SlotTime(const ULONGLONG* Value) { return Value ? std::to_string(*Value) : "-"; }
