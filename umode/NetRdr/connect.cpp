// Connections: a drive letter connected to a listed share is a network mount point of the
// share's storage, local to the caller's logon session, whose link leads to the redirector
// device ("\Device\<service>Nr\;<drive><logon id>\<server>\<share>"). Reading a connection
// parses that link strictly: a link of any other form is no connection of this provider.
#include <drvsup.h>

#include "netrdrp.h"

namespace {

// Counts the terminator too, so the longest link name accepted is 259 characters.
constexpr SIZE_T NetRdrpLinkNameChars = 260;
constexpr ULONG NetRdrpTargetBytes = 520;
constexpr SIZE_T NetRdrpLogonIdDigits = 16;
// In bytes and without the terminator: 514 bytes allow 257 characters of mount name.
constexpr SIZE_T NetRdrpMountNameBytes = 514;

// What NtOpenSymbolicLinkObject and NtQuerySymbolicLinkObject are handed, in one block of the
// process heap.
struct NETRDRP_LINK_QUERY {
    // Name.Buffer points into NameText and Target.Buffer into TargetText, so the block must stay
    // allocated until the query has returned and the target has been copied out.
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
    UNICODE_STRING Target;
    HANDLE Handle;
    WCHAR NameText[NetRdrpLinkNameChars];
    WCHAR TargetText[NetRdrpTargetBytes / sizeof(WCHAR)];
};

// The target of the DOS device's symbolic link.
BOOL NetRdrpReadLink(const std::u16string& LinkName, std::u16string* Target) {
    // The copy below takes the terminator as well; 259 characters and their null just fill
    // NameText.
    if (LinkName.size() >= NetRdrpLinkNameChars) return FALSE;
    auto query = (NETRDRP_LINK_QUERY*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(NETRDRP_LINK_QUERY));
    if (!query) return FALSE;
    memcpy(query->NameText, LinkName.c_str(), (LinkName.size() + 1) * sizeof(WCHAR));
    DsRtlInitUnicodeString(&query->Name, query->NameText);
    InitializeObjectAttributes(&query->Attributes, &query->Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    BOOL done = NT_SUCCESS(DsNtOpenSymbolicLinkObject(&query->Handle, GENERIC_READ, &query->Attributes));
    if (done) {
        // Length starts at 0 and the query sets it to the bytes it wrote. A target that does not
        // fit in 520 bytes makes the query fail, so the link counts as unreadable rather than
        // being cut short.
        query->Target = {0, (USHORT)NetRdrpTargetBytes, query->TargetText};
        done = NT_SUCCESS(DsNtQuerySymbolicLinkObject(query->Handle, &query->Target, NULL));
        DsNtClose(query->Handle);
    }
    // The length comes from Target.Length, halved to characters, since a counted string need not
    // end in a null. This has to happen before the block is freed.
    if (done) Target->assign(query->TargetText, query->Target.Length / sizeof(WCHAR));
    HeapFree(GetProcessHeap(), 0, query);
    return done;
}

BOOLEAN NetRdrpIsHexDigit(WCHAR C) {
    return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}

// "<device>\;<drive><16 hex digits>\<server>\<share>": the server and the share, each
// non-empty; the drive non-empty.
BOOL NetRdrpParseTarget(std::u16string_view Target, std::u16string_view Device, std::u16string* Server,
                        std::u16string* Share) {
    // The size test comes first because the comparison is handed Device.size() characters of
    // Target. Equal lengths are refused as well, as nothing would follow the device name.
    if (Target.size() <= Device.size() || DsCompareNames(Target.data(), Device.data(), Device.size()) != 0) {
        return FALSE;
    }
    std::u16string_view rest = Target.substr(Device.size());
    if (rest.substr(0, 2) != u"\\;") return FALSE;
    rest.remove_prefix(2);
    SIZE_T slash = rest.find(u'\\');
    // The logon id is found by counting back from the backslash, so the drive may have any length
    // but zero. In "M:0000000000012345\srv\share" the backslash is at 18 and the digits start at
    // 2; a backslash at 16 would leave no drive.
    if (slash == rest.npos || slash <= NetRdrpLogonIdDigits) return FALSE;
    for (WCHAR c : rest.substr(slash - NetRdrpLogonIdDigits, NetRdrpLogonIdDigits)) {
        if (!NetRdrpIsHexDigit(c)) return FALSE;
    }
    rest.remove_prefix(slash + 1);
    slash = rest.find(u'\\');
    // Refuses an empty server, a missing share and an empty share, in that order.
    if (slash == 0 || slash == rest.npos || slash + 1 == rest.size()) return FALSE;
    std::u16string_view share = rest.substr(slash + 1);
    // A link that goes deeper than the share, as "\srv\share\dir" would, is no connection.
    if (share.find(u'\\') != share.npos) return FALSE;
    *Server = rest.substr(0, slash);
    *Share = share;
    return TRUE;
}

// A failed call may leave the last error at 0, which a caller would read as ERROR_SUCCESS;
// Otherwise takes its place.
DWORD NetRdrpLastError(DWORD Otherwise) {
    DWORD error = GetLastError();
    return error ? error : Otherwise;
}

}  // namespace

// "M:" is looked up as "\DosDevices\M:" and yields "\\srv\share". Every failure gives
// ERROR_NOT_CONNECTED and leaves RemoteName as it was. The null tests must stay ahead of the calls
// that build strings from LocalName and device.
DWORD NetRdrGetConnection(LPCWSTR LocalName, std::u16string* RemoteName) {
    LPCWSTR device = StorLibNrGetDeviceName();
    std::u16string target, server, share;
    if (!LocalName || !*LocalName || !device || !NetRdrpReadLink(u"\\DosDevices\\" + std::u16string(LocalName), &target) ||
        !NetRdrpParseTarget(target, device, &server, &share)) {
        return ERROR_NOT_CONNECTED;
    }
    *RemoteName = u"\\\\" + server + u"\\" + share;
    return ERROR_SUCCESS;
}

// Size must not be null; both callers test it first. Needed is in the caller's own unit:
// characters for NPGetConnection, bytes for NPGetUniversalName.
DWORD NetRdrMoreData(LPDWORD Size, DWORD Needed) {
    *Size = Needed;
    return ERROR_MORE_DATA;
}

NETRDR_EXPORT DWORD NPGetConnection(LPWSTR LocalName, LPWSTR RemoteName, LPDWORD BufferLength) {
    std::u16string remote;
    DWORD error = NetRdrGetConnection(LocalName, &remote);
    if (error) return error;
    // In characters with the terminator: "\\srv\share" needs 12.
    DWORD needed = (DWORD)remote.size() + 1;
    if (!BufferLength) return ERROR_INVALID_PARAMETER;
    if (!RemoteName || *BufferLength < needed) return NetRdrMoreData(BufferLength, needed);
    memcpy(RemoteName, remote.c_str(), needed * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

NETRDR_EXPORT DWORD NPAddConnection3(HWND Owner, LPNETRESOURCEW NetResource, LPWSTR Password, LPWSTR UserName,
                                     DWORD Flags) {
    ULONG entryFlags = 0;
    if (!NetResource || !StorLibNrCheckRemoteName(NetResource->lpRemoteName, &entryFlags)) return ERROR_BAD_NET_NAME;
    LPCWSTR local = NetResource->lpLocalName;
    // Without a local name there is nothing to mount, so a remote name that passed the check is
    // enough for success.
    if (!local || !*local) return ERROR_SUCCESS;
    std::u16string connected;
    // Only a link that NetRdrpParseTarget accepts stops the request here; a letter in use for
    // something else goes on to the mount call.
    if (NetRdrGetConnection(local, &connected) == ERROR_SUCCESS) return ERROR_ALREADY_ASSIGNED;
    StorageId id;
    if (!(entryFlags & STORLIB_NR_ENTRY_CONNECTABLE) || !StorLibGetStorageForPath(NetResource->lpRemoteName, &id)) {
        return ERROR_CANCELLED;
    }
    WCHAR server[STORLIB_NR_NAME_CHARS], share[STORLIB_NR_NAME_CHARS];
    if (!StorLibNrParseRemoteName(NetResource->lpRemoteName, server, share) || !share[0]) return ERROR_BAD_NET_NAME;
    // For M: and "\\srv\share" the mount name is "M:;srv;share", 24 bytes against the limit.
    std::u16string name = std::u16string(local) + u";" + server + u";" + share;
    if (name.size() * sizeof(WCHAR) > NetRdrpMountNameBytes) return ERROR_INSUFFICIENT_BUFFER;
    if (StorLibAddNetworkMountPoint(id, name.c_str(), TRUE, FALSE, NULL, STORLIB_NET_OPTION_1)) return ERROR_SUCCESS;
    return NetRdrpLastError(ERROR_CANCELLED);
}

NETRDR_EXPORT DWORD NPAddConnection(LPNETRESOURCEW NetResource, LPWSTR Password, LPWSTR UserName) {
    return NPAddConnection3(NULL, NetResource, Password, UserName, 0);
}

// A connected letter's storage is the storage of its share: the letter itself leads through
// the redirector to a file of the volume, which names no storage.
NETRDR_EXPORT DWORD NPCancelConnection(LPWSTR Name, BOOL Force) {
    StorageId id;
    std::u16string remote;
    if (!Name || NetRdrGetConnection(Name, &remote) != ERROR_SUCCESS) {
        // A name that is no connection but still leads to a storage is answered with success, and
        // nothing is removed.
        return Name && StorLibGetStorageForPath(Name, &id) ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
    }
    if (!StorLibGetStorageForPath(remote.c_str(), &id)) return ERROR_NOT_CONNECTED;
    ULONG entryFlags = 0;
    if (!StorLibNrCheckRemoteName(remote.c_str(), &entryFlags)) return NetRdrpLastError(ERROR_BAD_NET_NAME);
    // The same flag that NPAddConnection3 requires for mounting is required for removing.
    if (!(entryFlags & STORLIB_NR_ENTRY_CONNECTABLE)) return ERROR_ACCESS_DENIED;
    if (StorLibDeleteMountPoint(id, Name, TRUE, FALSE, NULL)) return ERROR_SUCCESS;
    return NetRdrpLastError(ERROR_NOT_CONNECTED);
}

NETRDR_EXPORT DWORD NPGetConnectionPerformance(LPCWSTR RemoteName, LPNETCONNECTINFOSTRUCT Info) {
    if (!Info) return ERROR_INVALID_PARAMETER;
    Info->dwFlags = WNCON_DYNAMIC;
    Info->dwSpeed = 1000;
    Info->dwDelay = 0;
    Info->dwOptDataSize = 512;
    return ERROR_SUCCESS;
}

NETRDR_EXPORT DWORD NPGetUniversalName(LPCWSTR LocalPath, DWORD InfoLevel, LPVOID Buffer, LPDWORD BufferSize) {
    if (!BufferSize) return ERROR_INVALID_PARAMETER;
    // The order keeps the read inside the string: an empty path is refused before its second
    // character is looked at.
    if (!LocalPath || LocalPath[0] == u'\\' || !LocalPath[0] || LocalPath[1] != u':') return ERROR_NOT_SUPPORTED;
    std::u16string_view path = LocalPath;
    std::u16string connection, local(path.substr(0, 2)), rest(path.substr(2));
    DWORD error = NetRdrGetConnection(local.c_str(), &connection);
    if (error) return error;
    // "M:\dir\a.txt" splits into "M:" and "\dir\a.txt", giving "\\srv\share\dir\a.txt"; for a bare
    // "M:" the rest is empty and the universal name is the connection itself.
    std::u16string universal = connection + rest;
    // Ordered as the fields of REMOTE_NAME_INFOW; UNIVERSAL_NAME_INFOW has only the first, so
    // count selects how many are used. The views borrow the strings above, which must not change
    // until the copy is done.
    std::u16string_view texts[] = {universal, connection, rest};
    SIZE_T count, head;
    if (InfoLevel == UNIVERSAL_NAME_INFO_LEVEL) {
        count = 1;
        head = sizeof(UNIVERSAL_NAME_INFOW);
    } else if (InfoLevel == REMOTE_NAME_INFO_LEVEL) {
        count = 3;
        head = sizeof(REMOTE_NAME_INFOW);
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD needed = (DWORD)head;
    // In bytes, a terminator for each name. For "M:\dir\a.txt" on "\\srv\share" with 8-byte
    // pointers, the remote level needs 24 + 44 + 24 + 22 = 114 and the universal level 8 + 44 =
    // 52.
    for (SIZE_T i = 0; i < count; i++) needed += (DWORD)((texts[i].size() + 1) * sizeof(WCHAR));
    if (!Buffer || *BufferSize < needed) return NetRdrMoreData(BufferSize, needed);
    // The names follow the record, in the order of its fields.
    LPWSTR* fields = (LPWSTR*)Buffer;
    PBYTE place = (PBYTE)Buffer + head;
    for (SIZE_T i = 0; i < count; i++) {
        // Both records consist of string pointers alone, which is what lets them be filled as an
        // array. The pointers lead into the caller's own buffer, so the names last as long as it
        // does.
        fields[i] = (LPWSTR)place;
        memcpy(place, texts[i].data(), texts[i].size() * sizeof(WCHAR));
        // The copy above leaves out the terminator, so it is written here; the next name starts
        // right after it.
        fields[i][texts[i].size()] = 0;
        place += (texts[i].size() + 1) * sizeof(WCHAR);
    }
    return ERROR_SUCCESS;
}
