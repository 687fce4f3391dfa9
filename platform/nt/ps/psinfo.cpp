// The process information service, for the classes the system asks: the image file name, and
// the basic record that tells a program the processors it may run on.
#include "psp.h"

namespace {

// A UNICODE_STRING followed by the name and its NUL, as the caller's buffer receives it.
NTSTATUS PspQueryImageFileName(PEPROCESS Process, PVOID Buffer, ULONG Length, PULONG Needed) {
    const std::u16string& name = Process->ImageName;
    // Counts the terminating NUL: "System" gives (6 + 1) * 2 = 14 bytes.
    ULONG textBytes = (ULONG)((name.size() + 1) * sizeof(WCHAR));
    *Needed = (ULONG)sizeof(UNICODE_STRING) + textBytes;
    // The needed size is already set here, so a caller may pass a length of 0 first and size its
    // buffer from the answer.
    if (Length < *Needed) return STATUS_INFO_LENGTH_MISMATCH;
    PUNICODE_STRING string = (PUNICODE_STRING)Buffer;
    // The text sits directly behind the header, so the string's pointer leads back into the
    // caller's own buffer and nothing has to be freed separately.
    PWCHAR text = (PWCHAR)(string + 1);
    RtlCopyMemory(text, name.c_str(), textBytes);
    // Length leaves the NUL out and MaximumLength keeps it in: 12 and 14 for "System".
    string->Length = (USHORT)(textBytes - sizeof(WCHAR));
    string->MaximumLength = (USHORT)textBytes;
    string->Buffer = text;
    return STATUS_SUCCESS;
}

// The base priority of a normal-class process: the machine has no other class.
constexpr KPRIORITY PspNormalBasePriority = 8;

NTSTATUS PspQueryBasicInformation(PEPROCESS Process, PVOID Buffer, ULONG Length, PULONG Needed) {
    *Needed = sizeof(PROCESS_BASIC_INFORMATION);
    // Unlike the image name, the record must match exactly; a larger buffer is refused too.
    if (Length != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    // Zeroed first, so a field not set below reaches the caller as 0 rather than as stack
    // contents.
    PROCESS_BASIC_INFORMATION basic = {};
    basic.ExitStatus = PsGetProcessExitStatus(Process);
    basic.AffinityMask = Process->Pcb.Affinity;
    basic.BasePriority = PspNormalBasePriority;
    basic.UniqueProcessId = (ULONG_PTR)Process->UniqueProcessId;
    basic.InheritedFromUniqueProcessId = (ULONG_PTR)Process->InheritedFromUniqueProcessId;
    RtlCopyMemory(Buffer, &basic, sizeof(basic));
    return STATUS_SUCCESS;
}

// Anything but the basic class is answered as the image name, so a new class must be added here as
// well as to the caller's check.
NTSTATUS PspQueryProcess(PEPROCESS Process, PROCESSINFOCLASS Class, PVOID Buffer, ULONG Length, PULONG Needed) {
    if (Class == ProcessBasicInformation) return PspQueryBasicInformation(Process, Buffer, Length, Needed);
    return PspQueryImageFileName(Process, Buffer, Length, Needed);
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
    // Tested before the handle, so an unsupported class gives this status even with a bad handle,
    // and no reference is held yet.
    if (ProcessInformationClass != ProcessImageFileName && ProcessInformationClass != ProcessBasicInformation)
        return STATUS_INVALID_INFO_CLASS;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    PEPROCESS process;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, PsProcessType, mode,
                                                (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    // A status raised by a probe is caught here instead of leaving the function, so the process
    // reference is still given back below.
    try {
        if (mode == UserMode) {
            ProbeForWrite(ProcessInformation, ProcessInformationLength, sizeof(ULONG));
            if (ReturnLength) ProbeForWrite(ReturnLength, sizeof(ULONG), sizeof(ULONG));
        }
        ULONG needed = 0;
        status = PspQueryProcess(process, ProcessInformationClass, ProcessInformation, ProcessInformationLength,
                                 &needed);
        // Written on a length mismatch too, which is how the caller learns the size.
        if (ReturnLength) *ReturnLength = needed;
    } catch (const NT_RAISED_STATUS& raised) {
        status = raised.Status;
    }
    ObDereferenceObject(process);
    return status;
}

NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
    PLAT_FAULT_POINT();
    // Lives until the return, so it spans the whole Nt call, including its reading of the previous
    // mode.
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryInformationProcess(ProcessHandle, ProcessInformationClass, ProcessInformation,
                                     ProcessInformationLength, ReturnLength);
}
