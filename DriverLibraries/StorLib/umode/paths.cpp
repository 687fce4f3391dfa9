// Paths and identities: the NT form of a path, the NT name of a file, the caller's logon
// session, the computer's name, and the storage that a path lies on.
#include <drvsup.h>
#include <string.h>

#include "storlibup.h"

namespace {

// What NtCreateFile is handed, in one block of the process heap.
struct STORLIBP_OPEN {
    // Attributes points at this string, and the string at the text copied right behind the struct,
    // so the block must not be resized between filling it and the open.
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
    IO_STATUS_BLOCK IoStatus;
    HANDLE Handle;
};

constexpr ACCESS_MASK StorLibpPathAccess = 0x001200A0;

// Text need not end in a NUL. The caller owns the copy and frees it with LocalFree; Copy is
// untouched on failure.
BOOL StorLibpNewText(std::u16string_view Text, LPWSTR* Copy) {
    LPWSTR copy = (LPWSTR)LocalAlloc(LMEM_FIXED, (Text.size() + 1) * sizeof(WCHAR));
    if (!copy) return FALSE;
    memcpy(copy, Text.data(), Text.size() * sizeof(WCHAR));
    copy[Text.size()] = 0;
    *Copy = copy;
    return TRUE;
}

BOOL StorLibpOpenNtPath(LPCWSTR Path, PHANDLE Handle) {
    LPWSTR ntPath;
    if (!StorLibToNtPath(Path, &ntPath)) return FALSE;
    STORLIBP_BUFFER block;
    // Counts the NUL too, so that RtlInitUnicodeString finds the end of the copied text.
    SIZE_T nameBytes = (std::char_traits<char16_t>::length(ntPath) + 1) * sizeof(WCHAR);
    BOOL done = block.Resize(sizeof(STORLIBP_OPEN) + nameBytes);
    if (done) {
        STORLIBP_OPEN* open = (STORLIBP_OPEN*)block.Data();
        LPWSTR name = (LPWSTR)(open + 1);
        memcpy(name, ntPath, nameBytes);
        RtlInitUnicodeString(&open->Name, name);
        InitializeObjectAttributes(&open->Attributes, &open->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        // FILE_OPEN opens only what exists and creates nothing. The options ask for neither a
        // directory nor a file, so the path may be either.
        NTSTATUS status = NtCreateFile(&open->Handle, StorLibpPathAccess, &open->Attributes, &open->IoStatus, NULL, 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_NO_INTERMEDIATE_BUFFERING,
                                       NULL, 0);
        done = NT_SUCCESS(status) || StorLibpFail(RtlNtStatusToDosError(status));
        if (done) *Handle = open->Handle;
    }
    DS_KEEP_ERROR keep;
    LocalFree(ntPath);
    return done;
}

// "\\server\share" as the tail of a network link name: ";server;share".
BOOL StorLibpStorageOfUncPath(std::u16string_view Path, StorageId* Id) {
    // Dropping the first of the two backslashes leaves one as the leading separator: "\\srv\data"
    // becomes "\srv\data", then ";srv;data". That matches a link of any letter, such as
    // "X:;srv;data".
    std::u16string tail(Path.substr(1));
    for (WCHAR& c : tail) {
        if (c == u'\\') c = u';';
    }
    ULONG count;
    if (!StorLibGetStoragesCount(&count)) return FALSE;
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return FALSE;
    for (ULONG index = 0; index < count; index++) {
        StorageId id;
        // A storage that can no longer be read at its index is passed over instead of ending the
        // search.
        if (!StorLibGetStorageIdByIndex(index, &id)) continue;
        BOOL found = FALSE;
        // The walk returns TRUE with or without a match, so the answer is taken from found. A
        // storage whose links cannot be read counts as no match, and the first storage that
        // matches wins.
        StorLibpForEachMountPoint(id, &logonId, [&](ULONG, const LUID&, std::u16string_view Name) {
            found = StorLibpEndsWith(Name, tail);
            return found;
        });
        if (found) {
            *Id = id;
            return TRUE;
        }
    }
    return StorLibpFail(ERROR_FILE_NOT_FOUND);
}

BOOL StorLibpStorageOfHandle(HANDLE Handle, LPCWSTR Path, StorageId* Id) {
    GUID busGuid;
    if (!StorLibpControl(Handle, IOCTL_STORLIB_GET_BUS_GUID, NULL, 0, &busGuid, sizeof(busGuid), NULL)) {
        // Not a storage, such as the redirector's device of a network share.
        GUID none = {};
        // An all-zero StorLibBusGuid means that no bus has been set; the search by network name is
        // then not tried.
        if (!memcmp(&StorLibBusGuid, &none, sizeof(GUID))) return StorLibpFail(ERROR_FILE_NOT_FOUND);
        if (Path[0] != u'\\' && Path[1] != u'\\') return StorLibpFail(ERROR_FILE_NOT_FOUND);
        return StorLibpStorageOfUncPath(Path, Id);
    }
    GUID none = {};
    BOOL known = memcmp(&StorLibBusGuid, &none, sizeof(GUID)) != 0;
    // With a bus set, a storage of another bus is refused, since its number could equal that of
    // one of ours.
    if (known && memcmp(&StorLibBusGuid, &busGuid, sizeof(GUID))) return StorLibpFail(ERROR_FILE_NOT_FOUND);
    ULONG number = 0;
    if (!StorLibpControl(Handle, IOCTL_STORLIB_GET_STORAGE_ID, NULL, 0, &number, sizeof(number), NULL)) return FALSE;
    if (!known) {
        ULONG bus = 0;
        if (!StorLibpControl(Handle, IOCTL_STORLIB_GET_BUS_NUMBER, NULL, 0, &bus, sizeof(bus), NULL)) return FALSE;
        // Without a set bus the id carries the bus number in its upper 16 bits: storage 3 on bus 2
        // gives 0x20003. With a set bus the number stands alone.
        number |= bus << 16;
    }
    *Id = number;
    return TRUE;
}

}  // namespace

BOOL StorLibToNtPath(LPCWSTR Path, LPWSTR* NtPath) {
    if (!Path) return StorLibpFail(ERROR_INVALID_PARAMETER);
    std::u16string_view rest = Path;
    if (rest.size() >= 4 && rest[0] == u'\\' && rest[1] == u'\\' && (rest[2] == u'.' || rest[2] == u'?') &&
        rest[3] == u'\\') {
        rest.remove_prefix(4);
    }
    // Catches an empty path and a bare "\\.\" alike, before rest[0] is read.
    if (rest.empty()) return StorLibpFail(ERROR_INVALID_PARAMETER);
    if (rest[0] != u'\\') return StorLibpNewText(u"\\??\\" + std::u16string(rest), NtPath);
    if (rest.size() >= 2 && rest[1] == u'\\') return StorLibpNewText(u"\\Device\\Mup" + std::u16string(rest.substr(1)), NtPath);
    return StorLibpNewText(rest, NtPath);
}

// Length is in bytes: the room in Buffer on entry, the size needed with the NUL on return. If the
// file cannot be opened or queried, it keeps its old value.
BOOL StorLibGetNtFileName(LPCWSTR Path, LPWSTR Buffer, PULONG Length) {
    // Access 0 is enough to ask for the name and does not need the right to read the file.
    HANDLE file = CreateFileW(Path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                              NULL);
    if (file == INVALID_HANDLE_VALUE) {
        // Win32 does not find an NT path such as "\Device\...", so only this error leads to a
        // second try, with Path handed to NtOpenFile unchanged.
        if (GetLastError() != ERROR_PATH_NOT_FOUND) return FALSE;
        STORLIBP_BUFFER block;
        SIZE_T nameBytes = (std::char_traits<char16_t>::length(Path) + 1) * sizeof(WCHAR);
        if (!block.Resize(sizeof(STORLIBP_OPEN) + nameBytes)) return FALSE;
        STORLIBP_OPEN* open = (STORLIBP_OPEN*)block.Data();
        memcpy(open + 1, Path, nameBytes);
        RtlInitUnicodeString(&open->Name, (LPCWSTR)(open + 1));
        InitializeObjectAttributes(&open->Attributes, &open->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
        NTSTATUS status = NtOpenFile(&open->Handle, 0, &open->Attributes, &open->IoStatus,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE);
        if (!NT_SUCCESS(status)) return StorLibpFail(RtlNtStatusToDosError(status));
        file = open->Handle;
    }
    STORLIBP_BUFFER information;
    // Room for 1024 characters of name; a longer one fails in the query and is not tried again
    // with a larger buffer.
    BOOL done = information.Resize(sizeof(UNICODE_STRING) + 1024 * sizeof(WCHAR));
    if (done) {
        ULONG returned = 0;
        NTSTATUS status = DsNtQueryObject(file, ObjectNameInformation, information.Data(), information.Size(),
                                          &returned);
        done = NT_SUCCESS(status) || StorLibpFail(RtlNtStatusToDosError(status));
    }
    if (done) {
        // The object name information is the name's counted string, its text behind it.
        const UNICODE_STRING& name = *(const UNICODE_STRING*)information.Data();
        // name.Length is in bytes without the NUL: 20 characters give 40, so 42 are needed. A
        // shorter buffer is left unwritten.
        ULONG needed = name.Length + sizeof(WCHAR);
        if (*Length < needed) {
            done = StorLibpFail(ERROR_MORE_DATA);
        } else {
            memcpy(Buffer, name.Buffer, name.Length);
            Buffer[name.Length / sizeof(WCHAR)] = 0;
        }
        *Length = needed;
    }
    DS_KEEP_ERROR keep;
    CloseHandle(file);
    return done;
}

// The thread's token comes first, so a thread that impersonates a user gets that user's logon
// session, and with it that session's mount points.
BOOL StorLibGetLogonId(PLUID LogonId) {
    HANDLE token;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    STORLIBP_BUFFER statistics;
    DWORD size = sizeof(TOKEN_STATISTICS);
    BOOL done = statistics.Resize(size) &&
                GetTokenInformation(token, TokenStatistics, statistics.Data(), size, &size);
    if (done) *LogonId = ((PTOKEN_STATISTICS)statistics.Data())->AuthenticationId;
    if (!done) STORLIBP_LOG_ERROR();
    DS_KEEP_ERROR keep;
    CloseHandle(token);
    return done;
}

// On success GetComputerNameW sets length to the characters without the NUL, so the string is
// built from exactly those.
BOOL StorLibpComputerName(std::u16string* Name) {
    WCHAR name[33];  // at most 32 characters
    DWORD length = 33;
    if (!GetComputerNameW(name, &length)) return FALSE;
    *Name = std::u16string(name, length);
    return TRUE;
}

BOOL StorLibGetStorageForPath(LPCWSTR Path, StorageId* Id) {
    HANDLE handle;
    if (!StorLibpOpenNtPath(Path, &handle)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    // Path goes along with the handle because a network share is not recognized by its device,
    // only by the text of its path.
    BOOL done = StorLibpStorageOfHandle(handle, Path, Id);
    DS_KEEP_ERROR keep;
    CloseHandle(handle);
    return done;
}
