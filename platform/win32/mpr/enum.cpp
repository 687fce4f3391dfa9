// Enumeration through the providers. The top of the global network lists the providers
// themselves as containers; a container of a provider, and any other scope, is the walk of
// the providers the resource names, one after the other, each with its own enumeration
// handle. The router's handle is a record of that walk, trusted only while it is open: a
// handle closed or never given is refused without being read. The resource's parent and
// information go to the named providers until one answers.
#include <string.h>

#include <mutex>
#include <set>

#include "mprp.h"

namespace {

struct MPRP_ENUM {
    // The top of the global network: the providers, from this one on.
    BOOL ListsProviders = FALSE;
    SIZE_T NextProvider = 0;
    // Otherwise: the providers' handles, walked in order.
    std::vector<std::pair<const MPR_PROVIDER*, HANDLE>> Walks;
    SIZE_T Current = 0;
};

std::mutex MprpEnumsLock;
std::set<MPRP_ENUM*> MprpEnums;  // the open handles

MPRP_ENUM* MprpEnumOf(HANDLE Enum) {
    std::lock_guard<std::mutex> guard(MprpEnumsLock);
    auto found = MprpEnums.find((MPRP_ENUM*)Enum);
    return found == MprpEnums.end() ? NULL : *found;
}

DWORD MprpOpened(MPRP_ENUM* Context, LPHANDLE Enum) {
    std::lock_guard<std::mutex> guard(MprpEnumsLock);
    MprpEnums.insert(Context);
    *Enum = (HANDLE)Context;
    return ERROR_SUCCESS;
}

BOOL MprpEnumerates(const MPR_PROVIDER& Provider, DWORD Scope) {
    if (!Provider.OpenEnum || !Provider.EnumResource || !Provider.CloseEnum) return FALSE;
    DWORD wanted = Scope == RESOURCE_GLOBALNET ? WNNC_ENUM_GLOBAL
                   : Scope == RESOURCE_CONTEXT ? WNNC_ENUM_CONTEXT
                                               : WNNC_ENUM_LOCAL;
    return (Provider.EnumerationCaps & wanted) != 0;
}

DWORD MprpCopyText(const std::u16string& Text, PBYTE* Top, PBYTE Floor, LPWSTR* Field) {
    SIZE_T bytes = (Text.size() + 1) * sizeof(WCHAR);
    if ((SIZE_T)(*Top - Floor) < bytes) return ERROR_MORE_DATA;
    *Top -= bytes;
    memcpy(*Top, Text.c_str(), bytes);
    *Field = (LPWSTR)*Top;
    return ERROR_SUCCESS;
}

// The providers as the global network's containers, as many as fit.
DWORD MprpEnumProviders(MPRP_ENUM* Context, LPDWORD Count, LPVOID Buffer, LPDWORD BufferSize) {
    const std::vector<MPR_PROVIDER>& providers = MprProviders();
    if (Context->NextProvider >= providers.size()) return ERROR_NO_MORE_ITEMS;
    auto resources = (LPNETRESOURCEW)Buffer;
    PBYTE top = Buffer ? (PBYTE)Buffer + (*BufferSize & ~(DWORD)1) : NULL;
    DWORD returned = 0;
    while (returned < *Count && Context->NextProvider < providers.size()) {
        const MPR_PROVIDER& provider = providers[Context->NextProvider];
        DWORD needed = (DWORD)(sizeof(NETRESOURCEW) + (provider.Name.size() + 1) * sizeof(WCHAR));
        PBYTE floor = (PBYTE)(resources + returned + 1);
        NETRESOURCEW resource = {};
        resource.dwScope = RESOURCE_GLOBALNET;
        resource.dwDisplayType = RESOURCEDISPLAYTYPE_NETWORK;
        resource.dwUsage = RESOURCEUSAGE_CONTAINER;
        if (!Buffer || top < floor || MprpCopyText(provider.Name, &top, floor, &resource.lpProvider)) {
            if (returned) break;
            *BufferSize = needed;
            return ERROR_MORE_DATA;
        }
        resources[returned++] = resource;
        Context->NextProvider++;
    }
    *Count = returned;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD WNetOpenEnumW(DWORD Scope, DWORD Type, DWORD Usage, LPNETRESOURCEW NetResource, LPHANDLE Enum) {
    if (!Enum) return ERROR_INVALID_PARAMETER;
    auto context = new (std::nothrow) MPRP_ENUM;
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    if (Scope == RESOURCE_GLOBALNET && !NetResource) {
        context->ListsProviders = TRUE;
        return MprpOpened(context, Enum);
    }
    DWORD error = ERROR_NO_NETWORK;
    for (const MPR_PROVIDER* provider : MprProvidersFor(NetResource ? NetResource->lpProvider : NULL)) {
        if (!MprpEnumerates(*provider, Scope)) continue;
        HANDLE handle = NULL;
        error = provider->OpenEnum(Scope, Type, Usage, NetResource, &handle);
        if (error == ERROR_SUCCESS) context->Walks.push_back({provider, handle});
        // A container belongs to one provider: the first that opens it lists it.
        if (error == ERROR_SUCCESS && Scope == RESOURCE_GLOBALNET) break;
    }
    if (context->Walks.empty()) {
        delete context;
        return error;
    }
    return MprpOpened(context, Enum);
}

extern "C" DWORD WNetEnumResourceW(HANDLE Enum, LPDWORD Count, LPVOID Buffer, LPDWORD BufferSize) {
    MPRP_ENUM* context = MprpEnumOf(Enum);
    if (!context) return ERROR_INVALID_HANDLE;
    if (!Count || !BufferSize) return ERROR_INVALID_PARAMETER;
    if (context->ListsProviders) return MprpEnumProviders(context, Count, Buffer, BufferSize);
    while (context->Current < context->Walks.size()) {
        auto [provider, handle] = context->Walks[context->Current];
        DWORD count = *Count;
        DWORD error = provider->EnumResource(handle, &count, Buffer, BufferSize);
        if (error != ERROR_NO_MORE_ITEMS) {
            if (error == ERROR_SUCCESS) *Count = count;
            return error;
        }
        context->Current++;
    }
    return ERROR_NO_MORE_ITEMS;
}

extern "C" DWORD WNetCloseEnum(HANDLE Enum) {
    {
        std::lock_guard<std::mutex> guard(MprpEnumsLock);
        if (!MprpEnums.erase((MPRP_ENUM*)Enum)) return ERROR_INVALID_HANDLE;
    }
    auto context = (MPRP_ENUM*)Enum;
    for (auto& [provider, handle] : context->Walks) provider->CloseEnum(handle);
    delete context;
    return ERROR_SUCCESS;
}

extern "C" DWORD WNetGetResourceParentW(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize) {
    if (!NetResource || !BufferSize) return ERROR_INVALID_PARAMETER;
    return MprRoute(
        MprProvidersFor(NetResource->lpProvider),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            *Asked = (Provider.DialogCaps & WNNC_DLG_GETRESOURCEPARENT) && Provider.GetResourceParent;
            return *Asked ? Provider.GetResourceParent(NetResource, Buffer, BufferSize) : ERROR_NOT_SUPPORTED;
        },
        ERROR_BAD_NET_NAME);
}

extern "C" DWORD WNetGetResourceInformationW(LPNETRESOURCEW NetResource, LPVOID Buffer, LPDWORD BufferSize,
                                             LPWSTR* System) {
    if (!NetResource || !BufferSize) return ERROR_INVALID_PARAMETER;
    return MprRoute(
        MprProvidersFor(NetResource->lpProvider),
        [&](const MPR_PROVIDER& Provider, BOOL* Asked) -> DWORD {
            *Asked = (Provider.DialogCaps & WNNC_DLG_GETRESOURCEINFORMATION) && Provider.GetResourceInformation;
            return *Asked ? Provider.GetResourceInformation(NetResource, Buffer, BufferSize, System)
                          : ERROR_NOT_SUPPORTED;
        },
        ERROR_BAD_NET_NAME);
}
