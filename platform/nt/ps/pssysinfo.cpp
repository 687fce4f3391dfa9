// The system information service for the class the system asks: the running processes, each
// record followed by its threads' records, the process's image file name after them.
#include "psp.h"

namespace {

// Writes the list of running processes into a caller's buffer as a chain of variable-length
// records. A referenced snapshot of processes and threads is taken first, so the sizes added up
// and the records filled afterwards count the same threads. Each record holds the fixed part, one
// entry per thread, then the file name, rounded up to a multiple of 8 so that the next record
// starts aligned, 61 to 64 for instance. NtQuerySystemInformation guards and probes the buffer
// around this; the Zw form calls it.
ULONG PspAlign(ULONG Value) { return (Value + 7) & ~7u; }

// One process's record with its threads and name; the offset of the next record.
ULONG PspProcessRecordSize(PEPROCESS Process, size_t Threads) {
    // The name must be cut as in PspFillProcessRecord, which writes without a bound of its own; a
    // longer name there would run past the record.
    size_t start = Process->ImageName.find_last_of(u'\\');
    size_t nameChars = Process->ImageName.size() - (start == std::u16string::npos ? 0 : start + 1);
    return PspAlign((ULONG)(sizeof(SYSTEM_PROCESS_INFORMATION) + Threads * sizeof(SYSTEM_THREAD_INFORMATION) +
                            (nameChars + 1) * sizeof(WCHAR)));
}

VOID PspFillProcessRecord(PEPROCESS Process, const std::vector<PETHREAD>& Threads, PUCHAR Record) {
    auto info = (PSYSTEM_PROCESS_INFORMATION)Record;
    RtlZeroMemory(info, sizeof(*info));
    info->NumberOfThreads = (ULONG)Threads.size();
    info->UniqueProcessId = Process->UniqueProcessId;
    info->InheritedFromUniqueProcessId = Process->InheritedFromUniqueProcessId;
    info->QuotaPagedPoolUsage = Process->QuotaUsage[PspPagedQuota];
    info->QuotaNonPagedPoolUsage = Process->QuotaUsage[PspNonPagedQuota];
    auto thread = (PSYSTEM_THREAD_INFORMATION)(info + 1);
    for (PETHREAD t : Threads) {
        RtlZeroMemory(thread, sizeof(*thread));
        thread->ClientId = t->Cid;
        thread++;
    }
    // The image's file name alone, as Windows gives it.
    const std::u16string& image = Process->ImageName;
    size_t start = image.find_last_of(u'\\');
    std::u16string name = image.substr(start == std::u16string::npos ? 0 : start + 1);
    // After the loop the pointer stands just past the last thread entry, where the name goes.
    auto text = (PWCHAR)thread;
    RtlCopyMemory(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    // The length leaves out the terminator and the maximum counts it: notepad.exe, 11 characters,
    // gives 22 and 24. The text pointer leads into the caller's buffer.
    info->ImageName = {(USHORT)(name.size() * sizeof(WCHAR)), (USHORT)((name.size() + 1) * sizeof(WCHAR)), text};
}

// The running processes and their threads, referenced while the snapshot lives.
struct PSP_PROCESS_SNAPSHOT {
    std::vector<PEPROCESS> Processes = PspReferenceProcesses();
    std::vector<std::vector<PETHREAD>> Threads;
    PSP_PROCESS_SNAPSHOT() {
        // Threads[i] belongs to Processes[i]; the member initialiser has filled Processes before
        // this body runs.
        for (PEPROCESS process : Processes) Threads.push_back(PspReferenceProcessThreads(process));
    }
    ~PSP_PROCESS_SNAPSHOT() {
        for (size_t i = 0; i < Processes.size(); i++) {
            for (PETHREAD thread : Threads[i]) ObDereferenceObject(thread);
            ObDereferenceObject(Processes[i]);
        }
    }
    ULONG RecordSize(size_t Index) const { return PspProcessRecordSize(Processes[Index], Threads[Index].size()); }
};

// Every running process into Buffer, or the length it needs (STATUS_INFO_LENGTH_MISMATCH);
// a fault in the buffer raises.
NTSTATUS PspQueryProcesses(PVOID Buffer, ULONG Length, PULONG Needed) {
    PSP_PROCESS_SNAPSHOT snapshot;
    ULONG total = 0;
    for (size_t i = 0; i < snapshot.Processes.size(); i++) total += snapshot.RecordSize(i);
    *Needed = total;
    // Checked after the needed length is stored and before the first record is written, so a short
    // buffer stays untouched and the caller learns what to allocate.
    if (Length < total) return STATUS_INFO_LENGTH_MISMATCH;
    PUCHAR record = (PUCHAR)Buffer;
    for (size_t i = 0; i < snapshot.Processes.size(); i++) {
        PspFillProcessRecord(snapshot.Processes[i], snapshot.Threads[i], record);
        // Filling zeroes the fixed part, so the link to the next record is written after it; zero
        // in the last record ends the chain.
        ULONG size = snapshot.RecordSize(i);
        ((PSYSTEM_PROCESS_INFORMATION)record)->NextEntryOffset = i + 1 < snapshot.Processes.size() ? size : 0;
        record += size;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                  ULONG SystemInformationLength, PULONG ReturnLength) {
    if (SystemInformationClass != SystemProcessInformation) return STATUS_INVALID_INFO_CLASS;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS guarded = ExGuarded([&] {
        if (mode == UserMode) {
            ProbeForWrite(SystemInformation, SystemInformationLength, sizeof(ULONG));
            if (ReturnLength) ProbeForWrite(ReturnLength, sizeof(ULONG), sizeof(ULONG));
        }
        ULONG needed = 0;
        status = PspQueryProcesses(SystemInformation, SystemInformationLength, &needed);
        if (ReturnLength) *ReturnLength = needed;
    });
    // A raised fault wins over the query's own result; a length mismatch is no fault, so
    // ReturnLength has been written by then.
    return NT_SUCCESS(guarded) ? status : guarded;
}

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                  ULONG SystemInformationLength, PULONG ReturnLength) {
    // Stays in scope for the whole call, in which NtQuerySystemInformation reads the previous mode
    // to decide whether to probe.
    KI_KERNEL_MODE_CALL kernel;
    return NtQuerySystemInformation(SystemInformationClass, SystemInformation, SystemInformationLength,
                                    ReturnLength);
}
