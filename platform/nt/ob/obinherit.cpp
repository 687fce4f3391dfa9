// Handle inheritance: a handle's inherit flag set and cleared (NtSetInformationObject with
// ObjectHandleFlagInformation), and a new process given its creator's inheritable handles at
// the same values, each with its access and counted as a handle of the object.
#include "obp.h"
#include "../ps/psp.h"

namespace {

NTSTATUS ObpCaptureHandleFlags(PVOID Information, ULONG Length, OBJECT_HANDLE_FLAG_INFORMATION* Flags) {
    if (Length != sizeof(OBJECT_HANDLE_FLAG_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    return ExGuarded([&] {
        if (mode == UserMode) ProbeForRead(Information, Length, sizeof(BOOLEAN));
        *Flags = *(POBJECT_HANDLE_FLAG_INFORMATION)Information;
    });
}

}  // namespace

NTSTATUS NtSetInformationObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass,
                                PVOID ObjectInformation, ULONG ObjectInformationLength) {
    if (ObjectInformationClass != ObjectHandleFlagInformation) return STATUS_INVALID_INFO_CLASS;
    OBJECT_HANDLE_FLAG_INFORMATION flags;
    NTSTATUS status = ObpCaptureHandleFlags(ObjectInformation, ObjectInformationLength, &flags);
    if (!NT_SUCCESS(status)) return status;
    if (flags.ProtectFromClose) return STATUS_NOT_IMPLEMENTED;
    // A kernel handle is never inherited: its table belongs to no process.
    ULONG slot;
    if (ObIsKernelHandle(Handle) || !ObpSlotOf(Handle, &slot)) return STATUS_INVALID_HANDLE;
    OBP_HANDLE_TABLE* table = PsGetCurrentProcess()->ObjectTable;
    std::lock_guard<std::mutex> guard(table->Lock);
    if (slot >= table->Entries.size() || !table->Entries[slot].Object) return STATUS_INVALID_HANDLE;
    ULONG& attributes = table->Entries[slot].Attributes;
    attributes = flags.Inherit ? attributes | OBJ_INHERIT : attributes & ~(ULONG)OBJ_INHERIT;
    return STATUS_SUCCESS;
}

// The creator's entries are taken under its lock, each object referenced for the new table;
// the new process runs nothing yet, so its table is empty.
VOID ObpInheritHandles(PEPROCESS Creator, PEPROCESS Process) {
    std::vector<std::pair<ULONG, OBP_HANDLE_ENTRY>> inherited;
    {
        std::lock_guard<std::mutex> guard(Creator->ObjectTable->Lock);
        const std::vector<OBP_HANDLE_ENTRY>& entries = Creator->ObjectTable->Entries;
        for (ULONG slot = 0; slot < entries.size(); slot++) {
            if (!entries[slot].Object || !(entries[slot].Attributes & OBJ_INHERIT)) continue;
            ObReferenceObject(entries[slot].Object);
            ObpHeader(entries[slot].Object)->HandleCount++;
            inherited.push_back({slot, entries[slot]});
        }
    }
    if (inherited.empty()) return;
    OBP_HANDLE_TABLE* table = Process->ObjectTable;
    std::lock_guard<std::mutex> guard(table->Lock);
    table->Entries.resize(inherited.back().first + 1);
    for (const auto& [slot, entry] : inherited) table->Entries[slot] = entry;
    for (ULONG slot = 0; slot < table->Entries.size(); slot++) {
        if (!table->Entries[slot].Object) table->FreeSlots.push_back(slot);
    }
}
