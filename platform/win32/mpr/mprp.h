// The router's internals: the providers of the machine's provider order, loaded once, and the
// entry points each exports.
#pragma once

#include <npapi.h>

#include <functional>
#include <string>
#include <vector>

struct MPR_PROVIDER {
    std::u16string Name;  // the NetworkProvider key's Name
    HMODULE Module;
    DWORD ConnectionCaps;   // NPGetCaps(WNNC_CONNECTION)
    DWORD EnumerationCaps;  // NPGetCaps(WNNC_ENUMERATION)
    DWORD DialogCaps;       // NPGetCaps(WNNC_DIALOG)
    PF_NPGetConnection GetConnection;
    PF_NPAddConnection AddConnection;
    PF_NPAddConnection3 AddConnection3;
    PF_NPCancelConnection CancelConnection;
    PF_NPOpenEnum OpenEnum;
    PF_NPEnumResource EnumResource;
    PF_NPCloseEnum CloseEnum;
    PF_NPGetResourceParent GetResourceParent;
    PF_NPGetResourceInformation GetResourceInformation;
    PF_NPGetUniversalName GetUniversalName;
};

// The providers in the order of ProviderOrder, those that could be loaded; read and loaded at
// the calling process's first call and kept for the life of the process, as the router keeps
// them.
const std::vector<MPR_PROVIDER>& MprProviders();
// The providers a resource's lpProvider names (all of them when it names none).
std::vector<const MPR_PROVIDER*> MprProvidersFor(LPCWSTR Provider);

// Asks each provider in turn: an answer other than the ones that mean "not mine" (not
// connected, bad net name, not supported, bad provider) ends the walk. With no provider that
// answered, the most telling error of the walk, or Otherwise when no provider was asked.
DWORD MprRoute(const std::vector<const MPR_PROVIDER*>& Providers,
               const std::function<DWORD(const MPR_PROVIDER&, BOOL* Asked)>& Call, DWORD Otherwise);
