// Enumeration: the global scope walks one listing of the redirector's control device (its
// servers, or the shares of one server); the connected scopes walk the network mount points
// of every storage for the caller's logon session. Each call fills the caller's buffer with
// resources from its front and their texts from its end. An entry read from the walk that does
// not fit stays in the context until a call takes it, so no entry is lost to a short buffer.
// A handle is trusted only while it is open: one closed or never given is refused unread.
#include <mutex>
#include <set>

#include "netrdrp.h"

namespace {

// Each call returns at most one entry for this many bytes of the caller's buffer.
constexpr DWORD NetRdrpBytesPerEntry = 192;
constexpr ULONG NetRdrpMountNameBytes = 1024;

struct NETRDRP_ENUM {
    DWORD Scope;
    HANDLE Listing = INVALID_HANDLE_VALUE;  // global scope
    BOOL ListsServers = FALSE;
    std::u16string Server;  // whose shares are listed
    ULONG StorageIndex = 0;  // connected scopes
    ULONG MountPointIndex = 0;
    // The entry read from the walk and not yet returned.
    BOOL Held = FALSE;
    STORLIB_NR_RESOURCE_KIND Kind = StorLibNrShareResource;
    std::u16string Local;
    std::u16string Remote;
};

std::mutex NetRdrpEnumsLock;
std::set<NETRDRP_ENUM*> NetRdrpEnums;  // the open handles

NETRDRP_ENUM* NetRdrpEnumOf(HANDLE Enum) {
    std::lock_guard<std::mutex> guard(NetRdrpEnumsLock);
    auto found = NetRdrpEnums.find((NETRDRP_ENUM*)Enum);
    return found == NetRdrpEnums.end() ? NULL : *found;
}

DWORD NetRdrpOpenGlobal(LPNETRESOURCEW NetResource, NETRDRP_ENUM* Context) {
    std::u16string name = NetResource && NetResource->lpRemoteName && *NetResource->lpRemoteName
                              ? NetResource->lpRemoteName
                              : u"\\\\";
    if (name.size() > 2 && name.back() == u'\\') name.pop_back();
    Context->ListsServers = name == u"\\\\";
    if (!Context->ListsServers) {
        WCHAR server[STORLIB_NR_NAME_CHARS], share[STORLIB_NR_NAME_CHARS];
        if (!StorLibNrParseRemoteName(name.c_str(), server, share)) {
            return GetLastError() == ERROR_MORE_DATA ? ERROR_MORE_DATA : ERROR_NOT_CONTAINER;
        }
        if (share[0]) return ERROR_NOT_CONTAINER;
        Context->Server = server;
    }
    Context->Listing = StorLibNrBeginEnum(Context->ListsServers ? u"\\\\" : (u"\\\\" + Context->Server).c_str());
    if (Context->Listing != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_NOT_CONTAINER : error;
}

// The next entry of the listing that enumeration shows.
DWORD NetRdrpNextListed(NETRDRP_ENUM* Context) {
    for (;;) {
        WCHAR name[STORLIB_NR_NAME_CHARS];
        ULONG flags = 0, length = sizeof(name);
        if (!StorLibNrNextEntry(Context->Listing, &flags, name, &length)) {
            DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? ERROR_NO_MORE_ITEMS : error;
        }
        if (flags & STORLIB_NR_ENTRY_HIDDEN) continue;
        Context->Local.clear();
        if (Context->ListsServers) {
            Context->Kind = StorLibNrServerResource;
            Context->Remote = u"\\\\" + std::u16string(name);
        } else {
            Context->Kind = StorLibNrShareResource;
            Context->Remote = u"\\\\" + Context->Server + u"\\" + name;
        }
        return ERROR_SUCCESS;
    }
}

// The next network mount point of the caller's session, storage after storage.
DWORD NetRdrpNextConnected(NETRDRP_ENUM* Context, const LUID& LogonId) {
    for (;;) {
        StorageId id;
        if (!StorLibGetStorageIdByIndex(Context->StorageIndex, &id)) return ERROR_NO_MORE_ITEMS;
        WCHAR name[NetRdrpMountNameBytes / sizeof(WCHAR)];
        ULONG length = sizeof(name);
        BOOL local = FALSE, network = FALSE;
        LUID linkLogonId;
        if (!StorLibGetMountPointByLogonId(id, Context->MountPointIndex, &LogonId, &local, &network, &linkLogonId, name,
                                           &length)) {
            if (GetLastError() == ERROR_MORE_DATA) {
                Context->MountPointIndex++;
                continue;
            }
            Context->StorageIndex++;
            Context->MountPointIndex = 0;
            continue;
        }
        Context->MountPointIndex++;
        STORLIB_NETWORK_LINK_NAME parts;
        // A link without a local name is a share the storage offers, no connection.
        if (!network || !StorLibSplitNetworkLinkName(name, &parts) || !parts.Letter[0] || !parts.Server[0] ||
            !parts.Share[0]) {
            continue;
        }
        Context->Kind = StorLibNrShareResource;
        Context->Local = parts.Letter;
        Context->Remote = u"\\\\" + std::u16string(parts.Server) + u"\\" + parts.Share;
        return ERROR_SUCCESS;
    }
}

DWORD NetRdrpHoldNext(NETRDRP_ENUM* Context, const LUID& LogonId) {
    if (Context->Held) return ERROR_SUCCESS;
    DWORD error = Context->Scope == RESOURCE_GLOBALNET ? NetRdrpNextListed(Context) : NetRdrpNextConnected(Context, LogonId);
    Context->Held = error == ERROR_SUCCESS;
    return error;
}

}  // namespace

NETRDR_EXPORT DWORD NPOpenEnum(DWORD Scope, DWORD Type, DWORD Usage, LPNETRESOURCEW NetResource, LPHANDLE Enum) {
    if (!Enum) return ERROR_INVALID_PARAMETER;
    if (Type == RESOURCETYPE_PRINT) return ERROR_NO_NETWORK;
    auto context = new (std::nothrow) NETRDRP_ENUM;
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    context->Scope = Scope;
    if (Scope == RESOURCE_GLOBALNET) {
        DWORD error = NetRdrpOpenGlobal(NetResource, context);
        if (error) {
            delete context;
            return error;
        }
    }
    std::lock_guard<std::mutex> guard(NetRdrpEnumsLock);
    NetRdrpEnums.insert(context);
    *Enum = (HANDLE)context;
    return ERROR_SUCCESS;
}

NETRDR_EXPORT DWORD NPEnumResource(HANDLE Enum, LPDWORD Count, LPVOID Buffer, LPDWORD BufferSize) {
    NETRDRP_ENUM* context = NetRdrpEnumOf(Enum);
    if (!context) return ERROR_INVALID_HANDLE;
    if (!Count || !BufferSize) return ERROR_INVALID_PARAMETER;
    if (*Count == 0) return ERROR_SUCCESS;
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return GetLastError();
    DWORD most = *BufferSize / NetRdrpBytesPerEntry;
    if (most == 0) most = 1;
    if (most > *Count) most = *Count;
    auto resources = (LPNETRESOURCEW)Buffer;
    PBYTE top = Buffer ? (PBYTE)Buffer + (*BufferSize & ~(DWORD)1) : NULL;
    DWORD returned = 0, error = ERROR_SUCCESS;
    while (returned < most) {
        error = NetRdrpHoldNext(context, logonId);
        if (error) break;
        // Without a buffer the resource is measured in one of its own, with no room for texts.
        NETRESOURCEW measured;
        DWORD needed = 0;
        LPCWSTR local = context->Local.empty() ? NULL : context->Local.c_str();
        if (!StorLibNrBuildNetResource(context->Kind, context->Scope, local, context->Remote.c_str(),
                                       Buffer ? &resources[returned] : &measured, &top, &needed)) {
            if (returned == 0) return NetRdrMoreData(BufferSize, needed);
            break;
        }
        context->Held = FALSE;
        returned++;
    }
    *Count = returned;
    if (returned) return ERROR_SUCCESS;
    return error;
}

NETRDR_EXPORT DWORD NPCloseEnum(HANDLE Enum) {
    {
        std::lock_guard<std::mutex> guard(NetRdrpEnumsLock);
        if (!NetRdrpEnums.erase((NETRDRP_ENUM*)Enum)) return ERROR_INVALID_HANDLE;
    }
    auto context = (NETRDRP_ENUM*)Enum;
    if (context->Listing != INVALID_HANDLE_VALUE) CloseHandle(context->Listing);
    delete context;
    return ERROR_SUCCESS;
}
