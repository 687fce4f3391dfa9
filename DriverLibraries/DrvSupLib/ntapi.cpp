// The native routines of "ntdll.dll" bound by name, all together on the first use of any
// wrapper. Each wrapper calls its routine with the caller's arguments, or answers an explicit
// failure when the routine could not be bound.
#include <atomic>

#include "dsp.h"

namespace {

// A failure status, so a caller testing with NT_SUCCESS takes the error path. The wrappers that
// return something other than an NTSTATUS choose their own answer.
constexpr NTSTATUS DspMissingStatus = STATUS_UNSUCCESSFUL;

// Position is the only link between a name and its enumerator below. Two names swapped here would
// still compile, and each wrapper would then call the other's routine through the wrong signature.
const char* const DspNtApiNames[] = {
    "RtlInitUnicodeString", "RtlInitAnsiString", "RtlAnsiStringToUnicodeString", "RtlUnicodeStringToAnsiString",
    "RtlFreeUnicodeString", "RtlCompareUnicodeString", "NtCreateFile", "NtOpenFile", "NtCreateDirectoryObject",
    "NtClose", "NtWriteFile", "NtReadFile", "NtOpenSymbolicLinkObject", "NtQuerySymbolicLinkObject",
    "NtQueryVolumeInformationFile", "NtQueryInformationFile", "NtSetInformationFile", "NtQueryDirectoryFile",
    "NtQueryObject", "RtlTimeFieldsToTime", "RtlTimeToTimeFields", "NtQuerySystemTime", "RtlInitializeBitMap",
    "RtlClearAllBits", "RtlFindClearBits", "RtlFindClearBitsAndSet", "RtlClearBits", "RtlNtStatusToDosError"};
// The enumerators index both the name table and the pointer table. DspNtClose is 9, for example,
// and "NtClose" is entry 9 of the names. A new routine goes at the same place in both lists,
// before DspNtApiCount.
enum DSP_NT_API {
    DspRtlInitUnicodeString,
    DspRtlInitAnsiString,
    DspRtlAnsiStringToUnicodeString,
    DspRtlUnicodeStringToAnsiString,
    DspRtlFreeUnicodeString,
    DspRtlCompareUnicodeString,
    DspNtCreateFile,
    DspNtOpenFile,
    DspNtCreateDirectoryObject,
    DspNtClose,
    DspNtWriteFile,
    DspNtReadFile,
    DspNtOpenSymbolicLinkObject,
    DspNtQuerySymbolicLinkObject,
    DspNtQueryVolumeInformationFile,
    DspNtQueryInformationFile,
    DspNtSetInformationFile,
    DspNtQueryDirectoryFile,
    DspNtQueryObject,
    DspRtlTimeFieldsToTime,
    DspRtlTimeToTimeFields,
    DspNtQuerySystemTime,
    DspRtlInitializeBitMap,
    DspRtlClearAllBits,
    DspRtlFindClearBits,
    DspRtlFindClearBitsAndSet,
    DspRtlClearBits,
    DspRtlNtStatusToDosError,
    DspNtApiCount,
};
// Catches a routine added to one list alone. It compares lengths only, so the order remains the
// editor's to keep.
static_assert(sizeof(DspNtApiNames) / sizeof(DspNtApiNames[0]) == DspNtApiCount);

// Threads that bind at once store the same values. A wrapper binds again while its own
// routine is missing.
std::atomic<FARPROC> DspNtApi[DspNtApiCount];

// The acquire load pairs with the release store in DsResolveNtApi. Once a pointer is there, this
// costs one check and no binding.
template <typename T>
T DspRoutine(DSP_NT_API Index) {
    if (!DspNtApi[Index].load(std::memory_order_acquire)) {
        // Must be declared before the binding and stay alive across it: DsResolveNtApi can change
        // the thread's last error, for instance to ERROR_PROC_NOT_FOUND because of some other
        // routine than the one wanted.
        DS_KEEP_ERROR keep;
        DsResolveNtApi();
    }
    // Read again after the binding, and still null if ntdll lacks the routine. The cast checks
    // nothing, so ROUTINE must be the true signature of the routine at Index.
    return (T)DspNtApi[Index].load(std::memory_order_acquire);
}

// Calls the routine with the caller's arguments, or answers Missing when it cannot be bound.
template <typename ROUTINE, typename RESULT, typename... ARGS>
RESULT DspCall(DSP_NT_API Index, RESULT Missing, ARGS... Args) {
    // ROUTINE is named by the wrapper, while RESULT is deduced from Missing. That is why the
    // wrappers cast Missing to the type they return.
    ROUTINE routine = DspRoutine<ROUTINE>(Index);
    return routine ? routine(Args...) : Missing;
}

// For routines that return nothing. If the routine is missing the call does nothing and output
// arguments keep their old contents, with no sign of it to the caller.
template <typename ROUTINE, typename... ARGS>
VOID DspCallVoid(DSP_NT_API Index, ARGS... Args) {
    ROUTINE routine = DspRoutine<ROUTINE>(Index);
    if (routine) routine(Args...);
}

}  // namespace

// TRUE when every routine was bound; FALSE with ERROR_PROC_NOT_FOUND (or the load's error)
// when one was not, the others bound all the same.
BOOL DsResolveNtApi() {
    HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
    // Leaves before the table is touched, so pointers bound earlier stay usable and the last error
    // is the one LoadLibraryW set.
    if (!ntdll) return FALSE;
    BOOL all = TRUE;
    for (UINT i = 0; i < DspNtApiCount; i++) {
        FARPROC routine = GetProcAddress(ntdll, DspNtApiNames[i]);
        // A null is stored too and the loop goes on, so one missing name doesn't keep the later
        // ones from being bound. Binding again merely rewrites the table.
        DspNtApi[i].store(routine, std::memory_order_release);
        all = all && routine;
    }
    FreeLibrary(ntdll);  // every image links ntdll: it stays
    return all ? TRUE : DspFail(ERROR_PROC_NOT_FOUND);
}


// The routine points Destination at Source and copies no text, so Source must outlive Destination
// and must not be freed through it.
VOID DsRtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    DspCallVoid<VOID (*)(PUNICODE_STRING, PCWSTR)>(DspRtlInitUnicodeString, Destination, Source);
}

// As with the Unicode form, Destination only refers to the caller's text.
VOID DsRtlInitAnsiString(PANSI_STRING Destination, PCSTR Source) {
    DspCallVoid<VOID (*)(PANSI_STRING, PCSTR)>(DspRtlInitAnsiString, Destination, Source);
}

// With Allocate TRUE the routine allocates Destination's buffer, which the caller gives back with
// DsRtlFreeUnicodeString. With FALSE the caller provides the buffer and its MaximumLength
// beforehand.
NTSTATUS DsRtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source, BOOLEAN Allocate) {
    typedef NTSTATUS (*CONVERT)(PUNICODE_STRING, PCANSI_STRING, BOOLEAN);
    return DspCall<CONVERT>(DspRtlAnsiStringToUnicodeString, DspMissingStatus, Destination, Source, Allocate);
}

NTSTATUS DsRtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate) {
    typedef NTSTATUS (*CONVERT)(PANSI_STRING, PCUNICODE_STRING, BOOLEAN);
    return DspCall<CONVERT>(DspRtlUnicodeStringToAnsiString, DspMissingStatus, Destination, Source, Allocate);
}

// Meant for strings whose buffer the conversion above allocated. One set up by
// DsRtlInitUnicodeString points at the caller's own text and must not come here.
VOID DsRtlFreeUnicodeString(PUNICODE_STRING String) {
    DspCallVoid<VOID (*)(PUNICODE_STRING)>(DspRtlFreeUnicodeString, String);
}

// Without the routine no order can be given: the strings count as different (-1).
LONG DsRtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // The -1 comes back whichever way round the strings are given, so without the routine it can't
    // serve to sort. It was chosen over 0, which would call them equal.
    typedef LONG (*COMPARE)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
    return DspCall<COMPARE>(DspRtlCompareUnicodeString, (LONG)-1, String1, String2, CaseInSensitive);
}

// The type is taken from the header's declaration. The operand of decltype is not evaluated, so
// naming NtCreateFile there calls nothing. If the routine is missing, FileHandle and IoStatusBlock
// are left unwritten, so the status must be checked before either is read.
NTSTATUS DsNtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                        ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                        ULONG EaLength) {
    return DspCall<decltype(&NtCreateFile)>(DspNtCreateFile, DspMissingStatus, FileHandle, DesiredAccess,
                                            ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                                            ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
}

NTSTATUS DsNtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return DspCall<decltype(&NtOpenFile)>(DspNtOpenFile, DspMissingStatus, FileHandle, DesiredAccess, ObjectAttributes,
                                          IoStatusBlock, ShareAccess, OpenOptions);
}

NTSTATUS DsNtCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                   POBJECT_ATTRIBUTES ObjectAttributes) {
    // The signature is spelled out here. It must agree with the routine's real one, since the cast
    // in DspRoutine would hide a mismatch.
    typedef NTSTATUS (*CREATE)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
    return DspCall<CREATE>(DspNtCreateDirectoryObject, DspMissingStatus, DirectoryHandle, DesiredAccess,
                           ObjectAttributes);
}

// If the routine is missing the handle stays open and the failure status is the only sign of it.
NTSTATUS DsNtClose(HANDLE Handle) { return DspCall<decltype(&NtClose)>(DspNtClose, DspMissingStatus, Handle); }

// The routine's status is passed on unchanged, STATUS_PENDING included. In that case Buffer and
// IoStatusBlock must stay valid until the write completes.
NTSTATUS DsNtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                       PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                       PULONG Key) {
    return DspCall<decltype(&NtWriteFile)>(DspNtWriteFile, DspMissingStatus, FileHandle, Event, ApcRoutine,
                                           ApcContext, IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

// Reading at the end of a file comes back as the routine's own STATUS_END_OF_FILE, which differs
// from the status given for a missing routine.
NTSTATUS DsNtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                      PULONG Key) {
    return DspCall<decltype(&NtReadFile)>(DspNtReadFile, DspMissingStatus, FileHandle, Event, ApcRoutine, ApcContext,
                                          IoStatusBlock, Buffer, Length, ByteOffset, Key);
}

// A handle obtained here is the caller's to close, with DsNtClose.
NTSTATUS DsNtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes) {
    return DspCall<decltype(&NtOpenSymbolicLinkObject)>(DspNtOpenSymbolicLinkObject, DspMissingStatus, LinkHandle,
                                                        DesiredAccess, ObjectAttributes);
}

// The caller provides LinkTarget's buffer. Its Length counts bytes and the text need not end in a
// null, so it is to be read by length.
NTSTATUS DsNtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    return DspCall<decltype(&NtQuerySymbolicLinkObject)>(DspNtQuerySymbolicLinkObject, DspMissingStatus, LinkHandle,
                                                         LinkTarget, ReturnedLength);
}

NTSTATUS DsNtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                        ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    return DspCall<decltype(&NtQueryVolumeInformationFile)>(DspNtQueryVolumeInformationFile, DspMissingStatus,
                                                            FileHandle, IoStatusBlock, FsInformation, Length,
                                                            FsInformationClass);
}

NTSTATUS DsNtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                  ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return DspCall<decltype(&NtQueryInformationFile)>(DspNtQueryInformationFile, DspMissingStatus, FileHandle,
                                                      IoStatusBlock, FileInformation, Length, FileInformationClass);
}

// FileInformation is input here, unlike in the query above, and its layout and Length must fit
// FileInformationClass.
NTSTATUS DsNtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return DspCall<decltype(&NtSetInformationFile)>(DspNtSetInformationFile, DspMissingStatus, FileHandle,
                                                    IoStatusBlock, FileInformation, Length, FileInformationClass);
}

// The search position belongs to the handle: repeated calls continue the listing, and RestartScan
// TRUE begins it again.
NTSTATUS DsNtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                PUNICODE_STRING FileName, BOOLEAN RestartScan) {
    return DspCall<decltype(&NtQueryDirectoryFile)>(DspNtQueryDirectoryFile, DspMissingStatus, FileHandle, Event,
                                                    ApcRoutine, ApcContext, IoStatusBlock, FileInformation, Length,
                                                    FileInformationClass, ReturnSingleEntry, FileName, RestartScan);
}

// ReturnLength stays unwritten if the routine is missing, so a caller that sizes its buffer from
// it must look at the status first.
NTSTATUS DsNtQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                         ULONG Length, PULONG ReturnLength) {
    typedef NTSTATUS (*QUERY)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    return DspCall<QUERY>(DspNtQueryObject, DspMissingStatus, Handle, ObjectInformationClass, ObjectInformation,
                          Length, ReturnLength);
}

// A BOOLEAN: FALSE without the routine, never the status a caller would read as TRUE.
BOOLEAN DsRtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    typedef BOOLEAN (*CONVERT)(PTIME_FIELDS, PLARGE_INTEGER);
    // DspMissingStatus is 0xC0000001, and cut down to a BOOLEAN it would leave 0x01, which reads
    // as success. FALSE is passed for that reason.
    return DspCall<CONVERT>(DspRtlTimeFieldsToTime, (BOOLEAN)FALSE, TimeFields, Time);
}

// Gives no result to test: without the routine TimeFields keeps whatever it held.
VOID DsRtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    DspCallVoid<VOID (*)(PLARGE_INTEGER, PTIME_FIELDS)>(DspRtlTimeToTimeFields, Time, TimeFields);
}

NTSTATUS DsNtQuerySystemTime(PLARGE_INTEGER SystemTime) {
    return DspCall<decltype(&NtQuerySystemTime)>(DspNtQuerySystemTime, DspMissingStatus, SystemTime);
}

// SizeOfBitMap counts bits while the buffer is made of ULONGs, so 40 bits need two of them. The
// header only points at the caller's buffer and the bits are not cleared, which is what
// DsRtlClearAllBits is for.
VOID DsRtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap) {
    DspCallVoid<VOID (*)(PRTL_BITMAP, PULONG, ULONG)>(DspRtlInitializeBitMap, BitMapHeader, BitMapBuffer, SizeOfBitMap);
}

VOID DsRtlClearAllBits(PRTL_BITMAP BitMapHeader) {
    DspCallVoid<VOID (*)(PRTL_BITMAP)>(DspRtlClearAllBits, BitMapHeader);
}

// A bit index: ~0, the routines' own "no such run", without the routine.
ULONG DsRtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    // 0 could not stand for failure, being the index of the first bit.
    typedef ULONG (*FIND)(PRTL_BITMAP, ULONG, ULONG);
    return DspCall<FIND>(DspRtlFindClearBits, ~0u, BitMapHeader, NumberToFind, HintIndex);
}

// Finds the run and marks it as set in one call. When ~0 comes back nothing was marked, so that
// value must not be handed on to DsRtlClearBits.
ULONG DsRtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex) {
    typedef ULONG (*FIND)(PRTL_BITMAP, ULONG, ULONG);
    return DspCall<FIND>(DspRtlFindClearBitsAndSet, ~0u, BitMapHeader, NumberToFind, HintIndex);
}

// Gives back a run taken by DsRtlFindClearBitsAndSet, called with the index that was returned and
// the same number of bits.
VOID DsRtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear) {
    DspCallVoid<VOID (*)(PRTL_BITMAP, ULONG, ULONG)>(DspRtlClearBits, BitMapHeader, StartingIndex, NumberToClear);
}

ULONG DsRtlNtStatusToDosError(NTSTATUS Status) {
    // Without the routine the answer is 0xC0000001. It is no ordinary Win32 code, but it is not 0
    // either, so it can't pass for ERROR_SUCCESS.
    return DspCall<decltype(&RtlNtStatusToDosError)>(DspRtlNtStatusToDosError, (ULONG)DspMissingStatus, Status);
}
