// What the provider tells of a resource without connecting it: its capabilities, the parent
// of a server or share, a share's own resource, the names it shows in enumeration, and the
// directory type (every directory is a plain one).
#include <drvsup.h>

#include "netrdrp.h"

namespace {

// Share is empty when the remote name stops at the server, as in "\\srv"; the entry points below
// tell a server from a share by Share[0].
struct NETRDRP_REMOTE {
    WCHAR Server[STORLIB_NR_NAME_CHARS];
    WCHAR Share[STORLIB_NR_NAME_CHARS];
};

// The resource is this provider's and its remote name parses.
BOOL NetRdrpParseResource(LPNETRESOURCEW NetResource, NETRDRP_REMOTE* Remote) {
    return NetResource && NetRdrIsOurProvider(NetResource->lpProvider) &&
           StorLibNrParseRemoteName(NetResource->lpRemoteName, Remote->Server, Remote->Share);
}

// One resource at the front of the buffer, its texts at its end.
DWORD NetRdrpAnswerResource(STORLIB_NR_RESOURCE_KIND Kind, DWORD Scope, LPCWSTR RemoteName, LPVOID Buffer,
                            LPDWORD BufferSize, DWORD Reserved) {
    NETRESOURCEW measured;
    // The texts are laid downwards from top, which leaves Reserved bytes above them for the caller
    // and is rounded down to an even offset for WCHARs: size 301 with 22 reserved gives 278. If
    // there is no buffer, or it is smaller than Reserved, the resource goes to measured and the
    // caller's memory stays untouched.
    PBYTE top = Buffer && *BufferSize >= Reserved ? (PBYTE)Buffer + ((*BufferSize - Reserved) & ~(DWORD)1) : NULL;
    DWORD needed = 0;
    if (StorLibNrBuildNetResource(Kind, Scope, NULL, RemoteName, top ? (LPNETRESOURCEW)Buffer : &measured, &top,
                                  &needed)) {
        return ERROR_SUCCESS;
    }
    // The builder knows nothing of the reserved bytes, so they are added back; otherwise a retry
    // with the reported size would be short again.
    return NetRdrMoreData(BufferSize, needed + Reserved);
}

}  // namespace

BOOL NetRdrIsOurProvider(LPCWSTR Provider) {
    if (!Provider) return TRUE;
    std::u16string_view ours = StorLibNrGetProviderName(), given = Provider;
    // Equal lengths are required first, so a longer name that merely begins with ours does not
    // match.
    return given.size() == ours.size() && DsCompareNames(Provider, ours.data(), ours.size()) == 0;
}

NETRDR_EXPORT DWORD NPGetCaps(DWORD Index) {
    switch (Index) {
    case WNNC_SPEC_VERSION:
        return WNNC_SPEC_VERSION51;
    case WNNC_NET_TYPE:
        return 0x1100000;
    case WNNC_DRIVER_VERSION:
        return 0x10000;
    case WNNC_CONNECTION:
        // These bits and those of WNNC_DIALOG and WNNC_ENUMERATION tell the router which entry
        // points it may call, so a bit and its export must change together.
        return WNNC_CON_ADDCONNECTION | WNNC_CON_CANCELCONNECTION | WNNC_CON_GETCONNECTIONS |
               WNNC_CON_ADDCONNECTION3 | WNNC_CON_GETPERFORMANCE;
    case WNNC_DIALOG:
        return WNNC_DLG_FORMATNETWORKNAME | WNNC_DLG_GETRESOURCEPARENT | WNNC_DLG_GETRESOURCEINFORMATION;
    case WNNC_ENUMERATION:
        return WNNC_ENUM_GLOBAL | WNNC_ENUM_LOCAL;
    case WNNC_START:
        return WNNC_START_DONE;
    default:
        return 0;
    }
}

NETRDR_EXPORT DWORD NPGetResourceParent(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize) {
    NETRDRP_REMOTE remote;
    if (!BufferSize) return ERROR_INVALID_PARAMETER;
    if (!NetRdrpParseResource(NetResource, &remote)) return ERROR_BAD_NET_NAME;
    // A server's parent is the provider itself, which has no remote name. Both answers come from
    // parsing alone, without asking whether the server or share exists.
    if (!remote.Share[0]) return NetRdrpAnswerResource(StorLibNrProviderResource, 0, NULL, Buffer, BufferSize, 0);
    std::u16string server = u"\\\\" + std::u16string(remote.Server);
    return NetRdrpAnswerResource(StorLibNrServerResource, RESOURCE_GLOBALNET, server.c_str(), Buffer, BufferSize, 0);
}

NETRDR_EXPORT DWORD NPGetResourceInformation(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize,
                                             LPWSTR* System) {
    NETRDRP_REMOTE remote;
    if (!BufferSize) return ERROR_INVALID_PARAMETER;
    if (!NetRdrpParseResource(NetResource, &remote) || !remote.Share[0] ||
        !StorLibNrCheckRemoteName(NetResource->lpRemoteName, NULL)) {
        return ERROR_BAD_NET_NAME;
    }
    std::u16string share = u"\\\\" + std::u16string(remote.Server) + u"\\" + remote.Share;
    // The cut relies on the rebuilt share being as long as the start of the name it was parsed
    // from. "\\srv\docs\dir\a.txt" has a share of 10 characters and leaves "\dir\a.txt", so
    // restBytes is (10 + 1) * 2 = 22 with the NUL.
    std::u16string rest = std::u16string(NetResource->lpRemoteName).substr(share.size());
    DWORD restBytes = rest.empty() ? 0 : (DWORD)((rest.size() + 1) * sizeof(WCHAR));
    DWORD error = NetRdrpAnswerResource(StorLibNrShareResource, 0, share.c_str(), Buffer, BufferSize, restBytes);
    if (error) return error;
    // The rest of the path lies at the buffer's end, above the resource's texts.
    LPWSTR system = NULL;
    if (restBytes) {
        // This must stay the same expression as top in NetRdrpAnswerResource: the texts end
        // exactly where the rest begins, and a different rounding would make them overlap.
        system = (LPWSTR)((PBYTE)Buffer + ((*BufferSize - restBytes) & ~(DWORD)1));
        memcpy(system, rest.c_str(), restBytes);
    }
    if (System) *System = system;
    return ERROR_SUCCESS;
}

NETRDR_EXPORT DWORD NPFormatNetworkName(LPWSTR RemoteName, LPWSTR FormattedName, LPDWORD Length, DWORD Flags,
                                        DWORD AverageCharsPerLine) {
    if (!RemoteName || !Length) return ERROR_INVALID_PARAMETER;
    std::u16string text = RemoteName;
    NETRDRP_REMOTE remote;
    // A name that does not parse is shown whole, as is any name asked for without WNFMT_INENUM.
    if ((Flags & WNFMT_INENUM) && StorLibNrParseRemoteName(RemoteName, remote.Server, remote.Share)) {
        text = remote.Share[0] ? remote.Share : remote.Server;
    }
    // Length counts characters with the NUL, not bytes as the BufferSize of the other calls does:
    // "docs" needs 5.
    DWORD needed = (DWORD)text.size() + 1;
    if (!FormattedName || *Length < needed) return NetRdrMoreData(Length, needed);
    memcpy(FormattedName, text.c_str(), needed * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

NETRDR_EXPORT DWORD NPGetDirectoryType(LPWSTR Name, PINT Type, BOOL Flush) {
    // Name is not looked at, so a path that does not exist gets the same answer.
    if (Type) *Type = 0;
    return ERROR_SUCCESS;
}
