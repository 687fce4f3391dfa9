// The providers of the machine: the services named in ProviderOrder (HKLM
// System\CurrentControlSet\Control\NetworkProvider\Order), each with its NetworkProvider key
// under the service (ProviderPath, Name). A provider whose library does not load, or lacks
// NPGetCaps, is left out; the rest keep their order. Each process of the machine loads its
// own, as each Windows process has its router.
#include <platform/usermode.h>

#include <map>
#include <mutex>

#include "mprp.h"

namespace {

// Builds each process's provider list once and runs the walks over it. MprProviders looks up the
// calling process under the lock and, on a miss, has MprpOrder split the registry's order and
// MprpLoad fill an MPR_PROVIDER for each service. MprProvidersFor hands out pointers into that
// stored list, and MprRoute calls back for each and ranks the errors with MprpWeight. The pointers
// hold because a stored list is neither changed nor removed.
constexpr WCHAR MprpOrderKey[] = u"System\\CurrentControlSet\\Control\\NetworkProvider\\Order";
constexpr WCHAR MprpServicesKey[] = u"System\\CurrentControlSet\\Services\\";

// By process sequence number, which no other process of the host has had.
std::mutex MprpProvidersLock;
std::map<ULONGLONG, std::vector<MPR_PROVIDER>> MprpProviders;

// A REG_SZ value in full; empty when there is none.
std::u16string MprpReadText(LPCWSTR KeyPath, LPCWSTR Value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return u"";
    DWORD type = 0, size = 0;
    std::u16string text;
    if (RegQueryValueExW(key, Value, NULL, &type, NULL, &size) == ERROR_SUCCESS && type == REG_SZ) {
        // The size is in bytes and may or may not count a terminator; the extra unit terminates
        // the buffer either way. "gone" stored with its terminator is 10 bytes, so 5 + 1 = 6
        // units, and c_str() then cuts at the first null.
        std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, Value, NULL, &type, (LPBYTE)buffer.data(), &size) == ERROR_SUCCESS) {
            text = buffer.c_str();
        }
    }
    RegCloseKey(key);
    return text;
}

std::vector<std::u16string> MprpOrder() {
    std::u16string order = MprpReadText(MprpOrderKey, u"ProviderOrder");
    std::vector<std::u16string> names;
    // With "nokey, gone" the comma at 5 gives "nokey" and start 6; then no comma is found, end is
    // 11, " gone" is trimmed to "gone", and start 12 ends the loop. Blank entries are skipped, so
    // an empty order gives no names.
    for (SIZE_T start = 0; start <= order.size();) {
        SIZE_T end = order.find(u',', start);
        if (end == order.npos) end = order.size();
        std::u16string name = order.substr(start, end - start);
        SIZE_T first = name.find_first_not_of(u" \t"), last = name.find_last_not_of(u" \t");
        if (first != name.npos) names.push_back(name.substr(first, last - first + 1));
        start = end + 1;
    }
    return names;
}

template <typename T>
T MprpBind(HMODULE Module, LPCSTR Name) {
    return (T)GetProcAddress(Module, Name);
}

BOOL MprpLoad(const std::u16string& Service, MPR_PROVIDER* Provider) {
    std::u16string key = MprpServicesKey + Service + u"\\NetworkProvider";
    std::u16string path = MprpReadText(key.c_str(), u"ProviderPath");
    if (path.empty()) return FALSE;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return FALSE;
    auto getCaps = MprpBind<PF_NPGetCaps>(module, "NPGetCaps");
    if (!getCaps) {
        FreeLibrary(module);
        return FALSE;
    }
    Provider->Name = MprpReadText(key.c_str(), u"Name");
    // The library stays loaded, as the entry points bound below are addresses inside it.
    Provider->Module = module;
    Provider->ConnectionCaps = getCaps(WNNC_CONNECTION);
    Provider->EnumerationCaps = getCaps(WNNC_ENUMERATION);
    Provider->DialogCaps = getCaps(WNNC_DIALOG);
    // An export the library lacks is bound as NULL, so callers must test a pointer before calling
    // through it.
    Provider->GetConnection = MprpBind<PF_NPGetConnection>(module, "NPGetConnection");
    Provider->AddConnection = MprpBind<PF_NPAddConnection>(module, "NPAddConnection");
    Provider->AddConnection3 = MprpBind<PF_NPAddConnection3>(module, "NPAddConnection3");
    Provider->CancelConnection = MprpBind<PF_NPCancelConnection>(module, "NPCancelConnection");
    Provider->OpenEnum = MprpBind<PF_NPOpenEnum>(module, "NPOpenEnum");
    Provider->EnumResource = MprpBind<PF_NPEnumResource>(module, "NPEnumResource");
    Provider->CloseEnum = MprpBind<PF_NPCloseEnum>(module, "NPCloseEnum");
    Provider->GetResourceParent = MprpBind<PF_NPGetResourceParent>(module, "NPGetResourceParent");
    Provider->GetResourceInformation = MprpBind<PF_NPGetResourceInformation>(module, "NPGetResourceInformation");
    Provider->GetUniversalName = MprpBind<PF_NPGetUniversalName>(module, "NPGetUniversalName");
    return TRUE;
}

// How much an error tells, for the answer of a walk no provider took.
int MprpWeight(DWORD Error) {
    switch (Error) {
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_PROVIDER:
        return 1;
    case ERROR_NOT_CONNECTED:
    case ERROR_BAD_NET_NAME:
        return 2;
    // ERROR_SUCCESS lands here too: 3 marks an answer that ends the walk in MprRoute.
    default:
        return 3;
    }
}

}  // namespace

const std::vector<MPR_PROVIDER>& MprProviders() {
    std::lock_guard<std::mutex> guard(MprpProvidersLock);
    ULONGLONG process = MachineUserCurrentProcessSequence();
    auto found = MprpProviders.find(process);
    if (found != MprpProviders.end()) return found->second;
    std::vector<MPR_PROVIDER> providers;
    for (const std::u16string& service : MprpOrder()) {
        MPR_PROVIDER provider = {};
        if (MprpLoad(service, &provider)) providers.push_back(provider);
    }
    // An empty list is stored as well, so it is not built again. Map entries stay in place when
    // other processes add theirs, so the reference remains valid after the lock is released.
    return MprpProviders.emplace(process, std::move(providers)).first->second;
}

std::vector<const MPR_PROVIDER*> MprProvidersFor(LPCWSTR Provider) {
    std::vector<const MPR_PROVIDER*> chosen;
    for (const MPR_PROVIDER& provider : MprProviders()) {
        // A name that matches no provider gives an empty list, for which MprRoute returns
        // Otherwise.
        if (!Provider || !*Provider || provider.Name == Provider) chosen.push_back(&provider);
    }
    return chosen;
}

DWORD MprRoute(const std::vector<const MPR_PROVIDER*>& Providers,
               const std::function<DWORD(const MPR_PROVIDER&, BOOL* Asked)>& Call, DWORD Otherwise) {
    DWORD answer = Otherwise;
    BOOL anyAsked = FALSE;
    for (const MPR_PROVIDER* provider : Providers) {
        BOOL asked = FALSE;
        DWORD error = Call(*provider, &asked);
        if (!asked) continue;
        if (MprpWeight(error) == 3) return error;
        // The first answer replaces Otherwise whatever the weights, since ERROR_NO_NETWORK weighs
        // 3 and could not be outranked. After that a heavier error wins: ERROR_NOT_SUPPORTED (1)
        // then ERROR_NOT_CONNECTED (2) leaves the latter, and a tie keeps the earlier.
        if (!anyAsked || MprpWeight(error) > MprpWeight(answer)) answer = error;
        anyAsked = TRUE;
    }
    return answer;
}
