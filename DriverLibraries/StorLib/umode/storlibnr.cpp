// The redirector's control device as the network part reaches it: its names, a listing begun
// with the server or "\\", and one entry at a time; the remote names it lists, and the network
// resources a provider answers with for them.
#include "storlibnr.h"

#include <string.h>

#include <mutex>
#include <string>

#include "storlibup.h"

WCHAR StorLibNrPrefix[STORLIB_NR_PREFIX_CHARS];

namespace {

// The longest prefix, 59 characters, still fits: "\\.\" and "NrIoctl" add 11, which makes 71 with
// the NUL.
constexpr SIZE_T StorLibpNrNameChars = 80;  // with the NUL
// 4 bytes of head, 510 of name (255 characters) and 2 for the NUL.
constexpr DWORD StorLibpNrEntryBytes = 516;

// The name getters return pointers into these arrays, so a caller neither frees them nor needs a
// copy to keep them.
struct STORLIBP_NR_NAMES {
    std::mutex Lock;
    WCHAR Device[StorLibpNrNameChars];
    WCHAR IoctlDevice[StorLibpNrNameChars];
};
STORLIBP_NR_NAMES StorLibpNrNames;

// Set once while the provider loads, read by every later call.
WCHAR StorLibpNrProviderName[STORLIB_NR_PROVIDER_CHARS];

// The entry of 0x142004: flags, the name's length in bytes, the name and its NUL.
struct STORLIBP_NR_ENTRY {
    USHORT Flags;
    USHORT NameLength;
};

// Counts the NUL, so 79 characters is the longest name; a longer one leaves Target as it was.
BOOL StorLibpNrPlace(const std::u16string& Name, LPWSTR Target) {
    if (Name.size() + 1 > StorLibpNrNameChars) return StorLibpFail(ERROR_BUFFER_OVERFLOW);
    memcpy(Target, Name.c_str(), (Name.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// Name is the address of one of the static arrays, which StorLibNrInitNames fills before it is
// returned. Whatever made the forming fail, the caller sees ERROR_INVALID_STATE.
LPCWSTR StorLibpNrName(LPCWSTR Name) {
    if (!StorLibNrPrefix[0] || !StorLibNrInitNames()) {
        SetLastError(ERROR_INVALID_STATE);
        return NULL;
    }
    return Name;
}

// "\\server" and "\\server\share[\...]": the server and the share (empty for none).
BOOL StorLibpNrParse(std::u16string_view Remote, std::u16string* Server, std::u16string* Share) {
    if (Remote.size() < 4 || Remote[0] != u'\\' || Remote[1] != u'\\') return FALSE;
    std::u16string_view rest = Remote.substr(2);
    // For "\\srv\docs\a" the rest is "srv\docs\a" and slash is 3, giving server "srv" and share
    // "docs". With no backslash slash is npos, and substr then takes the whole rest as the server.
    SIZE_T slash = rest.find(u'\\');
    *Server = rest.substr(0, slash);
    if (Server->empty()) return FALSE;
    Share->clear();
    if (slash == rest.npos) return TRUE;
    std::u16string_view share = rest.substr(slash + 1);
    *Share = share.substr(0, share.find(u'\\'));
    // A backslash after the server demands a share, so "\\srv\" is refused.
    return !Share->empty();
}

BOOL StorLibpNrCopyPart(const std::u16string& Part, LPWSTR Target) {
    if (Part.size() >= STORLIB_NR_NAME_CHARS) return FALSE;
    memcpy(Target, Part.c_str(), (Part.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// NULL takes no bytes but an empty text takes 2 for its NUL; the sizes in
// StorLibNrBuildNetResource rest on this difference.
DWORD StorLibpNrTextBytes(LPCWSTR Text) {
    return Text ? (DWORD)((std::char_traits<char16_t>::length(Text) + 1) * sizeof(WCHAR)) : 0;
}

// The text placed below *Top; NULL for none.
LPWSTR StorLibpNrPlaceText(LPCWSTR Text, PBYTE* Top) {
    // Does no room check of its own: the caller must have made sure that the bytes fit below *Top.
    if (!Text) return NULL;
    DWORD bytes = StorLibpNrTextBytes(Text);
    *Top -= bytes;
    memcpy(*Top, Text, bytes);
    return (LPWSTR)*Top;
}

}  // namespace

BOOL StorLibNrInitNames() {
    if (!StorLibNrPrefix[0]) return StorLibpFail(ERROR_INVALID_STATE);
    std::u16string prefix = StorLibNrPrefix;
    // The names are formed again on every call, since each getter comes through here, and the lock
    // keeps two threads from writing the arrays at once.
    std::lock_guard<std::mutex> guard(StorLibpNrNames.Lock);
    return StorLibpNrPlace(u"\\Device\\" + prefix + u"Nr", StorLibpNrNames.Device) &&
           StorLibpNrPlace(u"\\\\.\\" + prefix + u"NrIoctl", StorLibpNrNames.IoctlDevice);
}

LPCWSTR StorLibNrGetDeviceName() { return StorLibpNrName(StorLibpNrNames.Device); }

LPCWSTR StorLibNrGetIoctlDeviceName() { return StorLibpNrName(StorLibpNrNames.IoctlDevice); }

// On success the open handle is the listing itself: StorLibNrNextEntry sends no input, so the
// handle is all that tells one listing from another. It therefore can't be closed after one
// request as the bus requests do.
HANDLE StorLibNrBeginEnum(LPCWSTR Name) {
    LPCWSTR device = StorLibNrGetIoctlDeviceName();
    if (!device) return INVALID_HANDLE_VALUE;
    HANDLE control = CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (control == INVALID_HANDLE_VALUE) {
        STORLIBP_LOG_ERROR();
        return INVALID_HANDLE_VALUE;
    }
    // Sent without its NUL: "\\srv" is 5 characters, 10 bytes. Name must not be NULL.
    DWORD bytes = (DWORD)(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR));
    if (StorLibpControl(control, IOCTL_NR_BEGIN_ENUM, Name, bytes, NULL, 0, NULL)) return control;
    STORLIBP_LOG_ERROR();
    DS_KEEP_ERROR keep;
    CloseHandle(control);
    return INVALID_HANDLE_VALUE;
}

BOOL StorLibNrNextEntry(HANDLE Enum, PULONG Flags, LPWSTR Name, PULONG NameLength) {
    STORLIBP_BUFFER entry;
    if (!entry.Resize(StorLibpNrEntryBytes)) return FALSE;
    // Not logged, because the normal end of a listing also arrives here as a failed request.
    if (!StorLibpControl(Enum, IOCTL_NR_NEXT_ENTRY, NULL, 0, entry.Data(), entry.Size(), NULL)) return FALSE;
    const STORLIBP_NR_ENTRY* head = (const STORLIBP_NR_ENTRY*)entry.Data();
    ULONG needed = head->NameLength + sizeof(WCHAR);
    // At most 510 bytes of name fit in the entry; a larger length would make the copy below read
    // past the buffer.
    if (head->NameLength > StorLibpNrEntryBytes - sizeof(*head) - sizeof(WCHAR)) {
        return STORLIBP_FAIL_LOGGED(ERROR_INTERNAL_ERROR);
    }
    ULONG capacity = *NameLength;
    *NameLength = needed;
    // *NameLength already holds the size needed, for example 10 for "docs" (8 bytes and the NUL),
    // while Name and Flags are untouched.
    if (capacity < needed) return StorLibpFail(ERROR_MORE_DATA);
    memcpy(Name, head + 1, head->NameLength);
    Name[head->NameLength / sizeof(WCHAR)] = 0;
    ULONG flags = 0;
    if (head->Flags & 0x4) flags |= STORLIB_NR_ENTRY_CONNECTABLE;
    if (head->Flags & 0x8) flags |= STORLIB_NR_ENTRY_HIDDEN;
    if (Flags) *Flags = flags;
    return TRUE;
}

BOOL StorLibNrCheckRemoteName(LPCWSTR RemoteName, PULONG EntryFlags) {
    std::u16string server, share;
    if (!RemoteName || !StorLibpNrParse(RemoteName, &server, &share)) return StorLibpFail(ERROR_INVALID_DATA);
    // A server is looked up in the list of servers, a share in the list of its server:
    // "\\srv\docs" lists "\\srv" and searches for "docs".
    std::u16string listing = share.empty() ? std::u16string(u"\\\\") : u"\\\\" + server;
    std::u16string_view wanted = share.empty() ? server : share;
    HANDLE enumeration = StorLibNrBeginEnum(listing.c_str());
    if (enumeration == INVALID_HANDLE_VALUE) return FALSE;
    // 258 characters, more than the 256 an entry can need, so ERROR_MORE_DATA can't come up in the
    // loop.
    WCHAR name[StorLibpNrEntryBytes / sizeof(WCHAR)];
    BOOL found = FALSE;
    for (;;) {
        // Set again on every round, because StorLibNrNextEntry overwrites length with the size of
        // the name it found.
        ULONG flags = 0, length = sizeof(name);
        if (!StorLibNrNextEntry(enumeration, &flags, name, &length)) break;
        if (!StorLibpSameText(name, wanted)) continue;
        if (EntryFlags) *EntryFlags = flags;
        found = TRUE;
        break;
    }
    CloseHandle(enumeration);
    // The error is set after CloseHandle so that closing can't replace it.
    return found || StorLibpFail(ERROR_FILE_NOT_FOUND);
}

BOOL StorLibNrParseRemoteName(LPCWSTR RemoteName, LPWSTR Server, LPWSTR Share) {
    std::u16string server, share;
    if (!RemoteName || !StorLibpNrParse(RemoteName, &server, &share)) return StorLibpFail(ERROR_INVALID_DATA);
    // Both targets must hold STORLIB_NR_NAME_CHARS characters. Server may already be written when
    // the share turns out too long.
    if (!StorLibpNrCopyPart(server, Server) || !StorLibpNrCopyPart(share, Share)) return StorLibpFail(ERROR_MORE_DATA);
    return TRUE;
}

BOOL StorLibNrSetProviderName(LPCWSTR Name) {
    SIZE_T length = Name ? std::char_traits<char16_t>::length(Name) : 0;
    // A refused name leaves the earlier one in place.
    if (!length || length >= STORLIB_NR_PROVIDER_CHARS) return StorLibpFail(ERROR_INVALID_PARAMETER);
    memcpy(StorLibpNrProviderName, Name, (length + 1) * sizeof(WCHAR));
    return TRUE;
}

LPCWSTR StorLibNrGetProviderName() { return StorLibpNrProviderName; }

// Meant for filling one buffer from both ends: the resources grow up from its start while their
// texts grow down from its end through *Top. The pointers in the resource lead into that buffer,
// so it must live as long as the resource is used.
BOOL StorLibNrBuildNetResource(STORLIB_NR_RESOURCE_KIND Kind, DWORD Scope, LPCWSTR LocalName, LPCWSTR RemoteName,
                               LPNETRESOURCEW Resource, PBYTE* Top, PDWORD Needed) {
    // An empty local name counts as none: it takes no bytes and lpLocalName stays NULL.
    if (LocalName && !*LocalName) LocalName = NULL;
    LPCWSTR provider = StorLibpNrProviderName;
    // Local name "X:" (6 bytes), remote name "\\srv\docs" (22), the empty comment (2) and a
    // provider name of 4 characters (10) make 40 bytes.
    DWORD texts = StorLibpNrTextBytes(LocalName) + StorLibpNrTextBytes(RemoteName) + StorLibpNrTextBytes(u"") +
                  StorLibpNrTextBytes(provider);
    *Needed = sizeof(NETRESOURCEW) + texts;
    // The texts go between the end of this resource and the top; the top may sit below the
    // resource's own end when the array has already filled the buffer.
    PBYTE floor = (PBYTE)(Resource + 1);
    // The order of the two tests matters: with *Top below floor the difference is negative, and
    // the cast would turn it into a huge size that passes.
    if (*Top < floor || (SIZE_T)(*Top - floor) < texts) return StorLibpFail(ERROR_MORE_DATA);
    NETRESOURCEW resource = {};
    resource.dwScope = Scope;
    // Only a share sets dwType; the other kinds keep 0, which is RESOURCETYPE_ANY.
    switch (Kind) {
    case StorLibNrProviderResource:
        resource.dwDisplayType = RESOURCEDISPLAYTYPE_NETWORK;
        resource.dwUsage = RESOURCEUSAGE_CONTAINER;
        break;
    case StorLibNrServerResource:
        resource.dwDisplayType = RESOURCEDISPLAYTYPE_SERVER;
        resource.dwUsage = RESOURCEUSAGE_CONTAINER;
        break;
    case StorLibNrShareResource:
        resource.dwType = RESOURCETYPE_DISK;
        resource.dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
        resource.dwUsage = RESOURCEUSAGE_CONNECTABLE | RESOURCEUSAGE_NOLOCALDEVICE;
        break;
    }
    // Each call moves *Top down, so the provider name lies highest and the local name lowest. The
    // texts placed here must match those summed above, or they would run into the resource.
    resource.lpProvider = StorLibpNrPlaceText(provider, Top);
    resource.lpComment = StorLibpNrPlaceText(u"", Top);
    resource.lpRemoteName = StorLibpNrPlaceText(RemoteName, Top);
    resource.lpLocalName = StorLibpNrPlaceText(LocalName, Top);
    *Resource = resource;
    return TRUE;
}
