// Reading a storage's mount points: their count, one by index with its flags, logon id and
// name (never written past the caller's buffer), the views of a session, of a logon id and of
// every session, and the network link of a letter.
#include <string.h>

#include "storlibup.h"

namespace {

// Input of the query for one mount point: 8 bytes of LUID and 4 of index, with no padding, which
// the assert below holds fixed because the driver reads these raw bytes.
struct STORLIBP_MOUNT_POINT_QUERY {
    LUID LogonId;
    ULONG Index;
};
static_assert(sizeof(STORLIBP_MOUNT_POINT_QUERY) == 12);

// The kernel's link flags in the API's layout.
ULONG StorLibpApiFlagsOf(ULONG LinkFlags) {
    ULONG flags;
    if (LinkFlags & STORLIB_LINK_NETWORK) {
        flags = STORLIB_MP_NETWORK;
    } else if (LinkFlags & (STORLIB_LINK_MOUNT_MANAGER | STORLIB_LINK_REPARSE_POINT)) {
        flags = STORLIB_MP_MOUNT_MANAGER;
    } else {
        flags = STORLIB_MP_SYMLINK;
    }
    if (LinkFlags & STORLIB_LINK_PER_SESSION) flags |= STORLIB_MP_LOCAL;
    // Undoes the shift by which StorLibAddNetworkMountPoint stores its options: options 3 are kept
    // in the link as 0xC, and 0xC >> 2 gives 3 again. The mask drops the other link flags.
    flags |= (LinkFlags >> 2) & STORLIB_MP_NETWORK_OPTIONS;
    return flags;
}

}  // namespace

// Without a semicolon find gives npos and the whole name comes back, so "X:" and "X:;srv;data"
// both yield "X:". The result is a view into Name and lives no longer than it.
std::u16string_view StorLibpLetterPart(std::u16string_view Name) { return Name.substr(0, Name.find(u';')); }

BOOL StorLibGetMountPointCount(StorageId Id, const LUID* LogonId, PULONG Count) {
    ULONG count = 0;
    // Without a logon id the request carries no input at all, not a zeroed LUID.
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_GET_MOUNT_POINT_COUNT, LogonId, LogonId ? sizeof(LUID) : 0,
                                &count, sizeof(count), NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    *Count = count;
    return TRUE;
}

BOOL StorLibGetSessionMountPointCount(StorageId Id, PULONG Count) {
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return FALSE;
    return StorLibGetMountPointCount(Id, &logonId, Count);
}

// NameLength is in bytes both ways: the room in Name on entry, the room needed with the NUL on
// return. It becomes 0 if the request fails for a reason other than a short buffer. LinkFlags and
// LinkLogonId are optional and are written only on success.
BOOL StorLibGetSymLinkInformation(StorageId Id, ULONG Index, const LUID* LogonId, PULONG LinkFlags,
                                  PLUID LinkLogonId, PULONG NameLength, LPWSTR Name) {
    STORLIBP_MOUNT_POINT_QUERY query = {};
    if (LogonId) query.LogonId = *LogonId;
    query.Index = Index;
    ULONG capacity = *NameLength;
    STORLIBP_BUFFER answer;
    // A capacity of 0 or 1 still gets two bytes for name text behind the header.
    if (!answer.Resize(sizeof(STORLIB_SYMLINK_INFORMATION) + capacity + (capacity < 2 ? 2 : 0))) return FALSE;
    BOOL done = StorLibpStorageRequest(Id, IOCTL_STORLIB_GET_MOUNT_POINT, &query, sizeof(query), answer.Data(),
                                       answer.Size(), NULL);
    const STORLIB_SYMLINK_INFORMATION* information = (const STORLIB_SYMLINK_INFORMATION*)answer.Data();
    // ERROR_MORE_DATA is let through because the header is still read then: its NameLength tells
    // the caller what size to come back with.
    if (!done && GetLastError() != ERROR_MORE_DATA) {
        STORLIBP_LOG_ERROR();
        *NameLength = 0;
        return FALSE;
    }
    // The driver's length leaves out the NUL: a name of 4 characters is 8 bytes, so 10 are needed.
    ULONG needed = information->NameLength + sizeof(WCHAR);
    *NameLength = needed;
    // The name and its NUL must fit the caller's buffer as it is.
    if (!done || needed > capacity) return StorLibpFail(ERROR_MORE_DATA);
    memcpy(Name, answer.Data() + sizeof(*information), information->NameLength);
    Name[information->NameLength / sizeof(WCHAR)] = 0;
    if (LinkFlags) *LinkFlags = information->Flags;
    if (LinkLogonId) *LinkLogonId = information->LogonId;
    return TRUE;
}

BOOL StorLibGetMountPointByLogonId(StorageId Id, ULONG Index, const LUID* LogonId, PBOOL Local, PBOOL Network,
                                   PLUID LinkLogonId, LPWSTR Name, PULONG NameLength) {
    ULONG flags = 0;
    if (!StorLibGetSymLinkInformation(Id, Index, LogonId, &flags, LinkLogonId, NameLength, Name)) return FALSE;
    if (Local) *Local = (flags & STORLIB_LINK_PER_SESSION) != 0;
    if (Network) *Network = (flags & STORLIB_LINK_NETWORK) != 0;
    return TRUE;
}

BOOL StorLibGetSessionMountPoint(StorageId Id, ULONG Index, PBOOL Local, LPWSTR Name, PULONG NameLength) {
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return FALSE;
    return StorLibGetMountPointByLogonId(Id, Index, &logonId, Local, NULL, NULL, Name, NameLength);
}

// LogonId is only an output here, the link's own logon id; the query itself goes out with a zero
// LUID.
BOOL StorLibGetMountPoint(StorageId Id, ULONG Index, PULONG Flags, PLUID LogonId, LPWSTR Name,
                          PULONG NameLength) {
    ULONG flags = 0;
    if (!StorLibGetSymLinkInformation(Id, Index, NULL, &flags, LogonId, NameLength, Name)) return FALSE;
    if (Flags) *Flags = StorLibpApiFlagsOf(flags);
    return TRUE;
}

// Returns TRUE both when the visitor stops the walk and when the links run out, so a caller must
// note a match in its own variables. FALSE means a read failed, perhaps after some links were
// already visited.
BOOL StorLibpForEachMountPoint(StorageId Id, const LUID* LogonId, const STORLIBP_MOUNT_POINT_VISITOR& Visitor) {
    ULONG count;
    if (!StorLibGetMountPointCount(Id, LogonId, &count)) return FALSE;
    STORLIBP_BUFFER name;
    if (!name.Resize(510)) return FALSE;
    for (ULONG index = 0; index < count; index++) {
        // Set anew for each link, since the call overwrites it with the size of the name; the
        // buffer may have grown for an earlier link.
        ULONG length = name.Size();
        ULONG flags = 0;
        LUID linkLogonId = {};
        BOOL read = StorLibGetSymLinkInformation(Id, index, LogonId, &flags, &linkLogonId, &length,
                                                 (LPWSTR)name.Data());
        if (!read && GetLastError() == ERROR_MORE_DATA) {
            // The failed call left the needed size in length, so one retry with that much room is
            // made.
            if (!name.Resize(length)) return FALSE;
            read = StorLibGetSymLinkInformation(Id, index, LogonId, &flags, &linkLogonId, &length,
                                                (LPWSTR)name.Data());
        }
        if (!read) return FALSE;
        // length counts bytes with the NUL: 10 bytes are 5 characters, so the view has 4. It
        // points into the shared buffer, which the next link overwrites.
        if (Visitor(flags, linkLogonId, std::u16string_view((LPCWSTR)name.Data(), length / sizeof(WCHAR) - 1))) {
            return TRUE;
        }
    }
    return TRUE;
}

// Only the letter part of Name is compared, and only with network links whose per-session flag
// agrees with Local. On success the caller owns FullName and frees it with LocalFree.
BOOL StorLibFindMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, const LUID* LogonId, LPWSTR* FullName,
                           PULONG LinkFlags) {
    std::u16string_view letterPart = StorLibpLetterPart(Name);
    std::u16string found;
    ULONG foundFlags = 0;
    BOOL walked = StorLibpForEachMountPoint(Id, LogonId, [&](ULONG Flags, const LUID&, std::u16string_view Link) {
        if (!(Flags & STORLIB_LINK_NETWORK)) return FALSE;
        if (((Flags & STORLIB_LINK_PER_SESSION) != 0) != (Local != FALSE)) return FALSE;
        if (!StorLibpSameText(StorLibpLetterPart(Link), letterPart)) return FALSE;
        // Copied, because Link is gone once the walk's buffer is.
        found = Link;
        foundFlags = Flags;
        return TRUE;
    });
    if (!walked) return FALSE;
    if (found.empty()) return StorLibpFail(ERROR_FILE_NOT_FOUND);
    LPWSTR copy = (LPWSTR)LocalAlloc(LMEM_FIXED, (found.size() + 1) * sizeof(WCHAR));
    if (!copy) return FALSE;
    memcpy(copy, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    *FullName = copy;
    if (LinkFlags) *LinkFlags = foundFlags;
    return TRUE;
}

// Fills Letters from the front and returns how many were set, with no NUL behind them. The walk's
// result is not looked at, so a failed read just ends the list early. A letter that two links
// carry is listed twice.
ULONG StorLibpSessionDriveLetters(StorageId Id, WCHAR Letters[26]) {
    DS_KEEP_ERROR keep;
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return 0;
    ULONG count = 0;
    StorLibpForEachMountPoint(Id, &logonId, [&](ULONG, const LUID&, std::u16string_view Link) {
        WCHAR letter = StorLibpDriveLetterOf(StorLibpLetterPart(Link));
        if (letter) Letters[count++] = letter;
        // Stopping at 26 keeps the next write inside the array.
        return count == 26;
    });
    return count;
}
