// The native routines of "ntdll.dll" bound by name, all together on the first use of any
// wrapper. Each wrapper calls its routine with the caller's arguments, or answers an explicit
// failure when the routine could not be bound.
#include <atomic>

#include "dsp.h"

namespace {

constexpr NTSTATUS DspMissingStatus = STATUS_UNSUCCESSFUL;

const char* const DspNtApiNames[] = {
    "RtlInitUnicodeString", "RtlInitAnsiString", "RtlAnsiStringToUnicodeString", "RtlUnicodeStringToAnsiString",
    "RtlFreeUnicodeString", "RtlCompareUnicodeString", "NtCreateFile", "NtOpenFile", "NtCreateDirectoryObject",
    "NtClose", "NtWriteFile", "NtReadFile", "NtOpenSymbolicLinkObject", "NtQuerySymbolicLinkObject",
    "NtQueryVolumeInformationFile", "NtQueryInformationFile", "NtSetInformationFile", "NtQueryDirectoryFile",
    "NtQueryObject", "RtlTimeFieldsToTime", "RtlTimeToTimeFields", "NtQuerySystemTime", "RtlInitializeBitMap",
    "RtlClearAllBits", "RtlFindClearBits", "RtlFindClearBitsAndSet", "RtlClearBits", "RtlNtStatusToDosError"};
enum DSP_NT_API {
    DspRtlInitUnicodeString = 0,
    DspRtlCompareUnicodeString = 5,
    DspNtCreateFile = 6,
    DspNtClose = 9,
    DspNtWriteFile = 10,
    DspNtReadFile = 11,
    DspNtQuerySystemTime = 21,
    DspRtlNtStatusToDosError = 27,
    DspNtApiCount = 28,
};
static_assert(sizeof(DspNtApiNames) / sizeof(DspNtApiNames[0]) == DspNtApiCount);

// Threads that bind at once store the same values. A wrapper binds again while its own
// routine is missing.
std::atomic<FARPROC> DspNtApi[DspNtApiCount];

template <typename T>
T DspRoutine(DSP_NT_API Index) {
    if (!DspNtApi[Index].load(std::memory_order_acquire)) {
        DSP_KEEP_ERROR keep;
        DsResolveNtApi();
    }
    return (T)DspNtApi[Index].load(std::memory_order_acquire);
}

}  // namespace

// TRUE when every routine was bound; FALSE with ERROR_PROC_NOT_FOUND (or the load's error)
// when one was not, the others bound all the same.
BOOL DsResolveNtApi() {
    HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
    if (!ntdll) return FALSE;
    BOOL all = TRUE;
    for (UINT i = 0; i < DspNtApiCount; i++) {
        FARPROC routine = GetProcAddress(ntdll, DspNtApiNames[i]);
        DspNtApi[i].store(routine, std::memory_order_release);
        all = all && routine;
    }
    FreeLibrary(ntdll);  // every image links ntdll: it stays
    return all ? TRUE : DspFail(ERROR_PROC_NOT_FOUND);
}

VOID DsRtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    auto routine = DspRoutine<decltype(&RtlInitUnicodeString)>(DspRtlInitUnicodeString);
    if (routine) routine(Destination, Source);
}

// Without the routine no order can be given: the strings count as different (-1).
LONG DsRtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    typedef LONG (*COMPARE)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
    COMPARE routine = DspRoutine<COMPARE>(DspRtlCompareUnicodeString);
    return routine ? routine(String1, String2, CaseInSensitive) : -1;
}

NTSTATUS DsNtClose(HANDLE Handle) {
    auto routine = DspRoutine<decltype(&NtClose)>(DspNtClose);
    return routine ? routine(Handle) : DspMissingStatus;
}

NTSTATUS DsNtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                        ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                        ULONG EaLength) {
    auto routine = DspRoutine<decltype(&NtCreateFile)>(DspNtCreateFile);
    if (!routine) return DspMissingStatus;
    return routine(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                   ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
}

NTSTATUS DsNtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                      PULONG Key) {
    auto routine = DspRoutine<decltype(&NtReadFile)>(DspNtReadFile);
    if (!routine) return DspMissingStatus;
    return routine(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

NTSTATUS DsNtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                       PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                       PULONG Key) {
    auto routine = DspRoutine<decltype(&NtWriteFile)>(DspNtWriteFile);
    if (!routine) return DspMissingStatus;
    return routine(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

NTSTATUS DsNtQuerySystemTime(PLARGE_INTEGER SystemTime) {
    auto routine = DspRoutine<decltype(&NtQuerySystemTime)>(DspNtQuerySystemTime);
    return routine ? routine(SystemTime) : DspMissingStatus;
}

ULONG DsRtlNtStatusToDosError(NTSTATUS Status) {
    auto routine = DspRoutine<decltype(&RtlNtStatusToDosError)>(DspRtlNtStatusToDosError);
    return routine ? routine(Status) : (ULONG)DspMissingStatus;
}
