// What the file routines share: NtCreateFile on an NT name and the information services,
// every record kernel32 hands the kernel built in the calling process's heap.
#include "basep.h"

namespace {

// Holds what NtCreateFile reads or writes through pointers, apart from the name's characters.
// Attributes points at Name in the same block, so the block must stay put and alive until the call
// returns.
struct BASE_OPEN_RECORDS {
    HANDLE Handle;
    IO_STATUS_BLOCK IoStatus;
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
};

// The record, its status block after it, in one block of process memory.
struct BASE_INFO_RECORDS {
    BASE_USER_RECORD<UCHAR> Memory;
    // The status block sits at offset 0 and the record right behind it. With a 16-byte status
    // block, a 24-byte record takes 40 bytes and starts at offset 16.
    explicit BASE_INFO_RECORDS(ULONG Length) : Memory(sizeof(IO_STATUS_BLOCK) + Length) {}
    PIO_STATUS_BLOCK IoStatus() const { return (PIO_STATUS_BLOCK)Memory.get(); }
    PVOID Record() const { return Memory.get() + sizeof(IO_STATUS_BLOCK); }
};

// File and volume services differ just in their class enumeration, so CLASS is deduced and one
// body serves both.
template <typename CLASS>
using BASE_INFO_SERVICE = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, CLASS);

// A query's record comes back for success and warnings alike (a name cut short).
template <typename CLASS>
NTSTATUS BaseQueryThrough(BASE_INFO_SERVICE<CLASS> Service, HANDLE File, PVOID Record, ULONG Length, CLASS Class,
                          ULONG_PTR* Information) {
    BASE_INFO_RECORDS records(Length);
    if (!records.Memory) return STATUS_NO_MEMORY;
    NTSTATUS status = Service(File, records.IoStatus(), records.Record(), Length, Class);
    // NT_ERROR rather than !NT_SUCCESS: a warning such as STATUS_BUFFER_OVERFLOW goes on to the
    // copy, while an error leaves Record and Information untouched.
    if (NT_ERROR(status)) return status;
    // Copies the full Length whatever the service filled in, so Record must have room for all of
    // it.
    memcpy(Record, records.Record(), Length);
    if (Information) *Information = records.IoStatus()->Information;
    return status;
}

template <typename CLASS>
NTSTATUS BaseSetThrough(BASE_INFO_SERVICE<CLASS> Service, HANDLE File, const VOID* Record, ULONG Length,
                        CLASS Class) {
    BASE_INFO_RECORDS records(Length);
    if (!records.Memory) return STATUS_NO_MEMORY;
    memcpy(records.Record(), Record, Length);
    return Service(File, records.IoStatus(), records.Record(), Length, Class);
}

}  // namespace

NTSTATUS BaseCreateNtFile(const USER_U16STRING& NtPath, const BASE_CREATE& Create, PHANDLE Handle,
                          ULONG_PTR* Information) {
    // UNICODE_STRING counts bytes in 16 bits. The longest name is 32766 characters: 65532 bytes,
    // or 65534 with its terminator; one more character is refused before the casts below could
    // truncate it.
    if (NtPath.size() * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    BASE_USER_RECORD<BASE_OPEN_RECORDS> records;
    if (!records) return STATUS_NO_MEMORY;
    // The characters are borrowed, not copied, so NtPath must stay unchanged until NtCreateFile
    // returns.
    records->Name.Buffer = (PWCH)NtPath.c_str();
    records->Name.Length = (USHORT)(NtPath.size() * sizeof(WCHAR));
    records->Name.MaximumLength = (USHORT)(records->Name.Length + sizeof(WCHAR));
    ULONG attributes = (Create.CaseSensitive ? 0 : OBJ_CASE_INSENSITIVE) | (Create.Inherit ? OBJ_INHERIT : 0);
    InitializeObjectAttributes(&records->Attributes, &records->Name, attributes, Create.Root,
                               Create.SecurityDescriptor);
    NTSTATUS status = NtCreateFile(&records->Handle, Create.Access, &records->Attributes, &records->IoStatus, NULL,
                                   Create.Attributes, Create.Share, Create.Disposition, Create.Options, NULL, 0);
    if (Information) *Information = records->IoStatus.Information;
    // The caller's handle is written on success alone; after a failure it keeps its old value.
    if (NT_SUCCESS(status)) *Handle = records->Handle;
    return status;
}

NTSTATUS BaseOpenDosPath(LPCWSTR DosPath, ACCESS_MASK Access, ULONG Share, ULONG Options, PHANDLE Handle) {
    USER_U16STRING path;
    NTSTATUS status = BaseDosPathToNtPath(DosPath, &path);
    if (!NT_SUCCESS(status)) return status;
    // FILE_OPEN never creates a missing file. Synchronous I/O requires SYNCHRONIZE access, so it
    // is added to whatever the caller asks for.
    return BaseCreateNtFile(path, {(ACCESS_MASK)(Access | SYNCHRONIZE), Share, FILE_OPEN, Options | FILE_SYNCHRONOUS_IO_NONALERT},
                            Handle, NULL);
}

// A warning is returned with the record filled, yet it fails a caller's NT_SUCCESS test; a caller
// wanting the truncated data must check for it.
NTSTATUS BaseQueryFile(HANDLE File, PVOID Record, ULONG Length, FILE_INFORMATION_CLASS Class,
                       ULONG_PTR* Information) {
    return BaseQueryThrough(NtQueryInformationFile, File, Record, Length, Class, Information);
}

NTSTATUS BaseSetFile(HANDLE File, const VOID* Record, ULONG Length, FILE_INFORMATION_CLASS Class) {
    return BaseSetThrough(NtSetInformationFile, File, Record, Length, Class);
}

NTSTATUS BaseQueryVolume(HANDLE File, PVOID Record, ULONG Length, FS_INFORMATION_CLASS Class,
                         ULONG_PTR* Information) {
    return BaseQueryThrough(NtQueryVolumeInformationFile, File, Record, Length, Class, Information);
}

NTSTATUS BaseSetVolume(HANDLE File, const VOID* Record, ULONG Length, FS_INFORMATION_CLASS Class) {
    return BaseSetThrough(NtSetVolumeInformationFile, File, Record, Length, Class);
}
