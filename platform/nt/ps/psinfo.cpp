// The process information service, for the classes the system asks: the image file name.
#include "psp.h"

namespace {

// A UNICODE_STRING followed by the name and its NUL, as the caller's buffer receives it.
NTSTATUS PspQueryImageFileName(PEPROCESS Process, PVOID Buffer, ULONG Length, PULONG Needed) {
    const std::u16string& name = Process->ImageName;
    ULONG textBytes = (ULONG)((name.size() + 1) * sizeof(WCHAR));
    *Needed = (ULONG)sizeof(UNICODE_STRING) + textBytes;
    if (Length < *Needed) return STATUS_INFO_LENGTH_MISMATCH;
    PUNICODE_STRING string = (PUNICODE_STRING)Buffer;
    PWCHAR text = (PWCHAR)(string + 1);
    RtlCopyMemory(text, name.c_str(), textBytes);
    string->Length = (USHORT)(textBytes - sizeof(WCHAR));
    string->MaximumLength = (USHORT)textBytes;
    string->Buffer = text;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
    if (ProcessInformationClass != ProcessImageFileName) return STATUS_INVALID_INFO_CLASS;
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    PEPROCESS process;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, PsProcessType, mode,
                                                (PVOID*)&process, NULL);
    if (!NT_SUCCESS(status)) return status;
    try {
        if (mode == UserMode) {
            ProbeForWrite(ProcessInformation, ProcessInformationLength, sizeof(ULONG));
            if (ReturnLength) ProbeForWrite(ReturnLength, sizeof(ULONG), sizeof(ULONG));
        }
        ULONG needed = 0;
        status = PspQueryImageFileName(process, ProcessInformation, ProcessInformationLength, &needed);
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
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryInformationProcess(ProcessHandle, ProcessInformationClass, ProcessInformation,
                                     ProcessInformationLength, ReturnLength);
}
