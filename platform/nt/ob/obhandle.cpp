// Handle tables: one per process, values small multiples of 4, and the kernel's own table
// whose handles carry the high bit. Each handle holds a reference and counts in the object's
// handle count; closing the last handle of a temporary named object takes its name away.
#include "obp.h"
#include "../ps/psp.h"

namespace {

// Maps handle values to entries that hold an object, its granted access and attributes.
// ObpCreateHandle takes a reference and a handle count before it publishes an entry.
// ObpRemoveEntry takes an entry out under the table's lock, and ObpDecrementHandleCount gives both
// back after the lock is released, since it runs close procedures and may delete the object.
// Lookups copy the entry and reference the object under that same lock. A table ends in two steps:
// ObpShutTable stops its use and ObpKillTable releases what it held.
constexpr ULONG_PTR ObpKernelHandleBits = 0xFFFFFFFF80000000ULL;

OBP_HANDLE_TABLE* ObpKernelHandleTable;

// Slot 0 becomes 4 and slot 2 becomes 12, so 0 is never a handle. ObpSlotOf is the inverse and
// must change together with this.
ULONG_PTR ObpSlotToValue(ULONG Slot) { return 4 * ((ULONG_PTR)Slot + 1); }

HANDLE ObpPseudoProcess() { return NtCurrentProcess(); }
HANDLE ObpPseudoThread() { return NtCurrentThread(); }

// The table a handle value belongs to, as seen from the current process.
OBP_HANDLE_TABLE* ObpTableOf(HANDLE Handle, PEPROCESS Process) {
    return ObIsKernelHandle(Handle) ? ObpKernelHandleTable : Process->ObjectTable;
}

// Drops a handle's counts once its entry is gone from the table.
VOID ObpDecrementHandleCount(PEPROCESS Process, const OBP_HANDLE_ENTRY& Entry) {
    OBJECT_HEADER* header = ObpHeader(Entry.Object);
    LONG remaining = --header->HandleCount;
    OB_CLOSE_METHOD close = header->Type->TypeInfo.CloseProcedure;
    // The close procedure gets the count after this decrement, so 0 tells it that the last handle
    // went.
    if (close) close(Process, Entry.Object, Entry.GrantedAccess, (ULONG)remaining);
    if (remaining == 0) ObpDeleteNameCheck(Entry.Object);
    // The entry's reference goes last because it keeps the object alive through the close
    // procedure and the name check.
    ObDereferenceObject(Entry.Object);
}

NTSTATUS ObpRemoveEntry(OBP_HANDLE_TABLE* Table, HANDLE Handle, OBP_HANDLE_ENTRY* Entry) {
    ULONG slot;
    if (!ObpSlotOf(Handle, &slot)) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(Table->Lock);
    // A slot without an object is free, so closing a value a second time fails here unless the
    // slot has been reused.
    if (slot >= Table->Entries.size() || !Table->Entries[slot].Object) return STATUS_INVALID_HANDLE;
    *Entry = Table->Entries[slot];
    Table->Entries[slot] = {};
    Table->FreeSlots.push_back(slot);
    return STATUS_SUCCESS;
}

// The table finds and takes no handle from now on; its entries wait in Closing for the kill.
VOID ObpShutTable(OBP_HANDLE_TABLE* Table) {
    std::lock_guard<std::mutex> guard(Table->Lock);
    // ObpCreateHandle tests this under the same lock, so no entry can slip in after the table is
    // emptied.
    Table->Killed = TRUE;
    for (const OBP_HANDLE_ENTRY& entry : Table->Entries) {
        if (entry.Object) Table->Closing.push_back(entry);
    }
    Table->Entries.clear();
    Table->FreeSlots.clear();
}

// When ObpShutTable already ran for this table, the second call finds Entries empty and adds
// nothing to Closing, so each entry is released once.
VOID ObpKillTable(OBP_HANDLE_TABLE* Table) {
    ObpShutTable(Table);
    std::vector<OBP_HANDLE_ENTRY> entries;
    {
        std::lock_guard<std::mutex> guard(Table->Lock);
        // Swapped out so that the loop below runs without the lock: a close procedure may use
        // handles itself, and the mutex is not recursive.
        entries.swap(Table->Closing);
    }
    for (const OBP_HANDLE_ENTRY& entry : entries) {
        // The kernel table has no process of its own, so its closes are reported for the system
        // process.
        ObpDecrementHandleCount(Table->Process ? Table->Process : PsInitialSystemProcess, entry);
    }
}

}  // namespace

// Strips the kernel bits, so 0xFFFFFFFF80000004 and 4 both give slot 0. The caller has to choose
// the table from the handle itself and check the slot against that table's size.
BOOLEAN ObpSlotOf(HANDLE Handle, ULONG* Slot) {
    ULONG_PTR value = (ULONG_PTR)Handle & ~ObpKernelHandleBits;
    if (value == 0 || value % 4 != 0) return FALSE;
    *Slot = (ULONG)(value / 4 - 1);
    return TRUE;
}

BOOLEAN ObIsKernelHandle(HANDLE Handle) {
    ULONG_PTR value = (ULONG_PTR)Handle;
    // The bare bit pattern is excluded because it holds no slot. The pseudo handles -1 and -2 have
    // the high bits too, but fail the test for a multiple of 4.
    return (value & ObpKernelHandleBits) == ObpKernelHandleBits && value % 4 == 0 && value != ObpKernelHandleBits;
}

OBP_HANDLE_TABLE* ObpCreateHandleTable(PEPROCESS Process) {
    OBP_HANDLE_TABLE* table = new OBP_HANDLE_TABLE();
    table->Process = Process;
    table->Killed = FALSE;
    return table;
}

// Deletes the table itself, so no other thread may still be using it.
VOID ObpDestroyHandleTable(OBP_HANDLE_TABLE* Table) {
    ObpKillTable(Table);
    delete Table;
}

VOID ObpShutProcessHandles(PEPROCESS Process) { ObpShutTable(Process->ObjectTable); }

VOID ObpKillProcessHandles(PEPROCESS Process) { ObpKillTable(Process->ObjectTable); }

VOID ObpInitializeKernelHandleTable() { ObpKernelHandleTable = ObpCreateHandleTable(NULL); }

VOID ObpKillKernelHandleTable() {
    // The global pointer stays set during the kill, so a close procedure that touches kernel
    // handles still finds a table, though one that is already shut.
    ObpDestroyHandleTable(ObpKernelHandleTable);
    ObpKernelHandleTable = NULL;
}

// Makes no access check: GrantedAccess is stored as given, so the caller must have settled it. A
// NULL Process means the current one, and OBJ_KERNEL_HANDLE selects the kernel table whatever
// Process is.
NTSTATUS ObpCreateHandle(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess, ULONG Attributes, PHANDLE Handle) {
    PLAT_FAULT_POINT();
    BOOLEAN kernel = (Attributes & OBJ_KERNEL_HANDLE) != 0;
    OBP_HANDLE_TABLE* table = kernel ? ObpKernelHandleTable : (Process ? Process : PsGetCurrentProcess())->ObjectTable;
    // Both counts go up before the entry is visible, because another thread could close the new
    // value as soon as the lock is released.
    ObReferenceObject(Object);
    ObpHeader(Object)->HandleCount++;
    std::lock_guard<std::mutex> guard(table->Lock);
    if (table->Killed) {
        ObpHeader(Object)->HandleCount--;
        ObDereferenceObject(Object);  // never the last: the caller holds a reference
        return STATUS_PROCESS_IS_TERMINATING;
    }
    ULONG slot;
    if (!table->FreeSlots.empty()) {
        // The most recently freed slot is reused first, so a closed value can soon name a
        // different object.
        slot = table->FreeSlots.back();
        table->FreeSlots.pop_back();
    } else {
        slot = (ULONG)table->Entries.size();
        table->Entries.push_back({});
    }
    table->Entries[slot] = {Object, GrantedAccess, Attributes & (ULONG)(OBJ_INHERIT | OBJ_KERNEL_HANDLE)};
    ULONG_PTR value = ObpSlotToValue(slot);
    *Handle = (HANDLE)(kernel ? value | ObpKernelHandleBits : value);
    return STATUS_SUCCESS;
}

// The entry of a handle of the process, its object referenced. Pseudo handles name the
// current process and thread.
NTSTATUS ObpReferenceHandleEntry(HANDLE Handle, KPROCESSOR_MODE AccessMode, PEPROCESS Process, OBP_HANDLE_ENTRY* Entry) {
    // Pseudo handles have no table entry, so they are answered before the lookup, with full access
    // and no attributes.
    if (Handle == ObpPseudoProcess() || Handle == ObpPseudoThread()) {
        PVOID object = Handle == ObpPseudoProcess() ? (PVOID)PsGetCurrentProcess() : (PVOID)PsGetCurrentThread();
        ObReferenceObject(object);
        *Entry = {object, Handle == ObpPseudoProcess() ? (ACCESS_MASK)PROCESS_ALL_ACCESS : (ACCESS_MASK)THREAD_ALL_ACCESS, 0};
        return STATUS_SUCCESS;
    }
    if (ObIsKernelHandle(Handle) && AccessMode == UserMode) return STATUS_INVALID_HANDLE;
    OBP_HANDLE_TABLE* table = ObpTableOf(Handle, Process);
    ULONG slot;
    if (!ObpSlotOf(Handle, &slot)) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(table->Lock);
    if (slot >= table->Entries.size() || !table->Entries[slot].Object) return STATUS_INVALID_HANDLE;
    *Entry = table->Entries[slot];
    // This must happen before the lock is released. Until then the entry's own reference keeps the
    // object alive; a close right after could drop it.
    ObReferenceObject(Entry->Object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    OBP_HANDLE_ENTRY entry;
    NTSTATUS status = ObpReferenceHandleEntry(Handle, AccessMode, PsGetCurrentProcess(), &entry);
    if (!NT_SUCCESS(status)) return status;
    POBJECT_TYPE type = ObGetObjectType(entry.Object);
    if (ObjectType && type != ObjectType) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (AccessMode == UserMode) {
        ACCESS_MASK desired = ObpMapGeneric(type, DesiredAccess);
        // Every bit asked for must be granted: 0x3 asked with 0x1 granted is denied. KernelMode
        // callers skip this test but not the type check above.
        if ((entry.GrantedAccess & desired) != desired) status = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(entry.Object);
        return status;
    }
    if (HandleInformation) *HandleInformation = {entry.Attributes, entry.GrantedAccess};
    *Object = entry.Object;
    return STATUS_SUCCESS;
}

NTSTATUS ObpCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode) {
    if (ObIsKernelHandle(Handle) && PreviousMode == UserMode) return STATUS_INVALID_HANDLE;
    PEPROCESS process = PsGetCurrentProcess();
    OBP_HANDLE_TABLE* table = ObpTableOf(Handle, process);
    OBP_HANDLE_ENTRY entry;
    // Once the entry is out of the table no other close can find it, so the counts are dropped
    // exactly once. Pseudo handles have no slot and end here as STATUS_INVALID_HANDLE.
    NTSTATUS status = ObpRemoveEntry(table, Handle, &entry);
    if (!NT_SUCCESS(status)) return status;
    ObpDecrementHandleCount(table->Process ? table->Process : PsInitialSystemProcess, entry);
    return STATUS_SUCCESS;
}

NTSTATUS NtClose(HANDLE Handle) { return ObpCloseHandle(Handle, KeGetPreviousMode()); }

NTSTATUS ZwClose(HANDLE Handle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtClose(Handle);
}

// Closes a handle of another process's table (duplication with DUPLICATE_CLOSE_SOURCE).
NTSTATUS ObpCloseProcessHandle(PEPROCESS Process, HANDLE Handle) {
    // The mode is not checked here because NtDuplicateObject first passes the same handle through
    // ObpReferenceHandleEntry, which refuses kernel handles from UserMode.
    OBP_HANDLE_TABLE* table = ObpTableOf(Handle, Process);
    OBP_HANDLE_ENTRY entry;
    NTSTATUS status = ObpRemoveEntry(table, Handle, &entry);
    if (NT_SUCCESS(status)) ObpDecrementHandleCount(table->Process ? table->Process : PsInitialSystemProcess, entry);
    return status;
}
