// Attributes, information and times of files, by name or by handle, through the information
// classes of the file system.
#include "basep.h"

namespace {

// The attributes a caller may set; FILE_ATTRIBUTE_NORMAL goes with them so that a set of
// none is a change, not "leave as they are".
constexpr DWORD BaseSettableAttributes = 0x000031a7;

// Opens a name for its attributes: a directory or a file, a reparse point itself.
NTSTATUS BaseOpenForAttributes(LPCWSTR Path, ACCESS_MASK Access, PHANDLE Handle) {
    // Sharing everything keeps this open from refusing others their access, and backup intent
    // without FILE_NON_DIRECTORY_FILE is what admits directories.
    return BaseOpenDosPath(Path, Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, Handle);
}

// One row pairs a Win32 information class with its native class and says in which directions it
// may be used.
struct BASE_BY_HANDLE_CLASS {
    FILE_INFO_BY_HANDLE_CLASS Win32;
    FILE_INFORMATION_CLASS Nt;
    BOOLEAN Query;
    BOOLEAN Set;
};

// A class with no row is refused for both query and set. The two directory classes share one
// native class, so the caller's Win32 class still has to tell a restart from a continuation.
constexpr BASE_BY_HANDLE_CLASS BaseByHandleClasses[] = {
    {FileBasicInfo, FileBasicInformation, TRUE, TRUE},
    {FileStandardInfo, FileStandardInformation, TRUE, FALSE},
    {FileNameInfo, FileNameInformation, TRUE, FALSE},
    {FileRenameInfo, FileRenameInformation, FALSE, TRUE},
    {FileDispositionInfo, FileDispositionInformation, FALSE, TRUE},
    {FileAllocationInfo, FileAllocationInformation, FALSE, TRUE},
    {FileEndOfFileInfo, FileEndOfFileInformation, FALSE, TRUE},
    {FileStreamInfo, FileStreamInformation, TRUE, FALSE},
    {FileAttributeTagInfo, FileAttributeTagInformation, TRUE, FALSE},
    {FileIdBothDirectoryInfo, FileIdBothDirectoryInformation, TRUE, FALSE},
    {FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInformation, TRUE, FALSE},
};

// Returns a pointer into the constant table, or NULL for a class it does not list.
const BASE_BY_HANDLE_CLASS* BaseByHandleClassOf(FILE_INFO_BY_HANDLE_CLASS Class) {
    for (const BASE_BY_HANDLE_CLASS& entry : BaseByHandleClasses) {
        if (entry.Win32 == Class) return &entry;
    }
    return NULL;
}

// A query by name: the record and the name's attributes, in process memory.
template <typename RECORD>
struct BASE_NAMED_QUERY {
    RECORD Record;
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
};

// Converts the path, runs the given service on the name without opening a handle here, and copies
// the record out only on success, so Answer->Record is not filled in when an error is returned.
template <typename RECORD>
NTSTATUS BaseQueryByName(LPCWSTR Path, BASE_NAMED_QUERY<RECORD>* Answer,
                         NTSTATUS (*Service)(POBJECT_ATTRIBUTES, RECORD*)) {
    USER_U16STRING path;
    NTSTATUS status = BaseDosPathToNtPath(Path, &path);
    if (!NT_SUCCESS(status)) return status;
    // UNICODE_STRING lengths are 16 bits wide and MaximumLength also counts the NUL. The limit is
    // 65533 bytes, so the longest path let through is 32766 units: Length 65532, MaximumLength
    // 65534.
    if (path.size() * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    BASE_USER_RECORD<BASE_NAMED_QUERY<RECORD>> query;
    if (!query) return STATUS_NO_MEMORY;
    // Points into path, which therefore has to live until the service returns.
    query->Name.Buffer = (PWCH)path.c_str();
    query->Name.Length = (USHORT)(path.size() * sizeof(WCHAR));
    query->Name.MaximumLength = (USHORT)(query->Name.Length + sizeof(WCHAR));
    InitializeObjectAttributes(&query->Attributes, &query->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    status = Service(&query->Attributes, &query->Record);
    if (NT_SUCCESS(status)) Answer->Record = query->Record;
    return status;
}

// A listing by handle: the next entries of the open directory, from its start on a restart.
NTSTATUS BaseQueryDirectoryByHandle(HANDLE File, PVOID Buffer, DWORD Size, BOOLEAN Restart) {
    // One allocation holds the status block and, right behind it, a listing area as large as the
    // caller's buffer.
    BASE_USER_RECORD<UCHAR> records(sizeof(IO_STATUS_BLOCK) + Size);
    if (!records) return STATUS_NO_MEMORY;
    auto ioStatus = (PIO_STATUS_BLOCK)records.get();
    PVOID listing = records.get() + sizeof(IO_STATUS_BLOCK);
    NTSTATUS status = NtQueryDirectoryFile(File, NULL, NULL, NULL, ioStatus, listing, Size,
                                           FileIdBothDirectoryInformation, FALSE, NULL, Restart);
    // Entries are linked by offsets relative to their own position, so the listing stays valid
    // when copied to another address.
    if (!NT_ERROR(status)) memcpy(Buffer, listing, Size);
    return status;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    BASE_NAMED_QUERY<FILE_BASIC_INFORMATION> query;
    NTSTATUS status = BaseQueryByName(lpFileName, &query, NtQueryAttributesFile);
    // Failure is told by INVALID_FILE_ATTRIBUTES, with the reason in the last error.
    if (!NT_SUCCESS(status)) {
        BaseSetLastNtError(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    return query.Record.FileAttributes;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
    // The standard level is the only one whose layout is filled in below.
    if (fInfoLevelId != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BASE_NAMED_QUERY<FILE_NETWORK_OPEN_INFORMATION> query;
    NTSTATUS status = BaseQueryByName(lpFileName, &query, NtQueryFullAttributesFile);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    const FILE_NETWORK_OPEN_INFORMATION& open = query.Record;
    auto data = (LPWIN32_FILE_ATTRIBUTE_DATA)lpFileInformation;
    data->dwFileAttributes = open.FileAttributes;
    data->ftCreationTime = BaseFileTimeOf(open.CreationTime);
    data->ftLastAccessTime = BaseFileTimeOf(open.LastAccessTime);
    data->ftLastWriteTime = BaseFileTimeOf(open.LastWriteTime);
    // The 64-bit size is split in two: 5 GiB is 0x140000000, giving high 1 and low 0x40000000.
    data->nFileSizeHigh = (DWORD)open.EndOfFile.HighPart;
    data->nFileSizeLow = open.EndOfFile.LowPart;
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    HANDLE handle;
    NTSTATUS status = BaseOpenForAttributes(lpFileName, FILE_WRITE_ATTRIBUTES, &handle);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // Zero times in the record mean no change, so only the attributes are altered.
    FILE_BASIC_INFORMATION basic = {};
    // Bits outside the mask are dropped without an error: read-only with directory, 0x11, becomes
    // 0x01, and with FILE_ATTRIBUTE_NORMAL added 0x81 is sent.
    basic.FileAttributes = (dwFileAttributes & BaseSettableAttributes) | FILE_ATTRIBUTE_NORMAL;
    status = BaseSetFile(handle, &basic, sizeof(basic), FileBasicInformation);
    NtClose(handle);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

// One query of FileAllInformation with no room for the name: the overflow it answers is
// expected, as is a volume label that does not fit.
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    FILE_ALL_INFORMATION all;
    FILE_FS_VOLUME_INFORMATION volume;
    // The fixed parts come before the name in this structure, so they are complete even when the
    // name overflows.
    NTSTATUS status = BaseQueryFile(hFile, &all, sizeof(all), FileAllInformation);
    // NT_ERROR lets warnings such as STATUS_BUFFER_OVERFLOW pass, while NT_SUCCESS would reject
    // them and make the usual answer a failure. The same test is needed after the volume query.
    if (!NT_ERROR(status)) status = BaseQueryVolume(hFile, &volume, sizeof(volume), FileFsVolumeInformation);
    if (NT_ERROR(status)) return BaseSetLastNtError(status);
    const FILE_BASIC_INFORMATION& basic = all.BasicInformation;
    const FILE_STANDARD_INFORMATION& standard = all.StandardInformation;
    const FILE_INTERNAL_INFORMATION& internal = all.InternalInformation;
    lpFileInformation->dwFileAttributes = basic.FileAttributes;
    lpFileInformation->ftCreationTime = BaseFileTimeOf(basic.CreationTime);
    lpFileInformation->ftLastAccessTime = BaseFileTimeOf(basic.LastAccessTime);
    lpFileInformation->ftLastWriteTime = BaseFileTimeOf(basic.LastWriteTime);
    lpFileInformation->dwVolumeSerialNumber = volume.VolumeSerialNumber;
    lpFileInformation->nFileSizeHigh = (DWORD)standard.EndOfFile.HighPart;
    lpFileInformation->nFileSizeLow = standard.EndOfFile.LowPart;
    lpFileInformation->nNumberOfLinks = standard.NumberOfLinks;
    // The index is the file system's id for the file; together with the volume serial number it
    // lets a caller tell whether two handles are open on the same file.
    lpFileInformation->nFileIndexHigh = (DWORD)internal.IndexNumber.HighPart;
    lpFileInformation->nFileIndexLow = internal.IndexNumber.LowPart;
    return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                  LPVOID lpFileInformation, DWORD dwBufferSize) {
    const BASE_BY_HANDLE_CLASS* entry = BaseByHandleClassOf(FileInformationClass);
    // A class that can only be set, such as FileRenameInfo, is refused here before the handle is
    // used.
    if (!entry || !entry->Query) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Directory classes need a listing call, which keeps its position with the open handle:
    // repeated calls walk on through the entries, and the restart class begins again.
    NTSTATUS status =
        entry->Nt == FileIdBothDirectoryInformation
            ? BaseQueryDirectoryByHandle(hFile, lpFileInformation, dwBufferSize,
                                         FileInformationClass == FileIdBothDirectoryRestartInfo)
            : BaseQueryFile(hFile, lpFileInformation, dwBufferSize, entry->Nt);
    // Warnings count as failures here, unlike in GetFileInformationByHandle. The end of a listing
    // therefore comes back as FALSE with ERROR_NO_MORE_FILES, which is how a caller's loop stops.
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize) {
    const BASE_BY_HANDLE_CLASS* entry = BaseByHandleClassOf(FileInformationClass);
    // A class that can only be queried, such as FileStandardInfo, is refused here.
    if (!entry || !entry->Set) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's buffer is handed on as it is, which relies on the Win32 and native records of a
    // settable class having the same layout.
    NTSTATUS status = BaseSetFile(hFile, lpFileInformation, dwBufferSize, entry->Nt);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
    FILE_BASIC_INFORMATION basic;
    NTSTATUS status = BaseQueryFile(hFile, &basic, sizeof(basic), FileBasicInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // Each time is optional; a NULL pointer skips it.
    if (lpCreationTime) *lpCreationTime = BaseFileTimeOf(basic.CreationTime);
    if (lpLastAccessTime) *lpLastAccessTime = BaseFileTimeOf(basic.LastAccessTime);
    if (lpLastWriteTime) *lpLastWriteTime = BaseFileTimeOf(basic.LastWriteTime);
    return TRUE;
}

// A time not given is left as it is (zero in the record).
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
    // The attributes stay zero as well, which the file system takes as no change, so setting times
    // does not disturb them.
    FILE_BASIC_INFORMATION basic = {};
    if (lpCreationTime) basic.CreationTime = BaseTimeOf(*lpCreationTime);
    if (lpLastAccessTime) basic.LastAccessTime = BaseTimeOf(*lpLastAccessTime);
    if (lpLastWriteTime) basic.LastWriteTime = BaseTimeOf(*lpLastWriteTime);
    NTSTATUS status = BaseSetFile(hFile, &basic, sizeof(basic), FileBasicInformation);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}
