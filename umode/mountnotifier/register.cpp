// The registration for one driver installation: DllInstall finds the driver service of the
// product, keeps two class ids and the registration's version in its Parameters key, registers
// the delayed shell service object that makes Explorer load the library at logon, writes the
// COM registration of the module and of the overlay class, and has the 32-bit system's
// regsvr32 run the same on the 32-bit build. The registration scripts are tables of keys
// written in the 64-bit view with the values DllInstall found.
#include <drvsup.h>
#include <evtlog.h>
#include <shellapi.h>

#include <utility>
#include <vector>

#include "kxmntntf.h"

namespace {

constexpr DWORD KxpRegistrationVersion = 1;
const HRESULT KxpRestartNeeded = HRESULT_FROM_WIN32(ERROR_SUCCESS_REBOOT_REQUIRED);
constexpr WCHAR KxpNotifierName[] = u"Kexmoor Mount Notification";
constexpr WCHAR KxpDelayLoadKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad";
constexpr WCHAR KxpExplorerKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\";
// A GUID text in the registry: 38 characters, kept without a NUL.
constexpr DWORD KxpGuidChars = 38;

typedef BOOL (*KXP_SHELL_EXECUTE)(LPSHELLEXECUTEINFOW);

// What the registration writes: the module, its service and the class ids. DllInstall sets
// them; a registration on its own takes them from what the load found.
struct KXP_REPLACEMENTS {
    BOOL Set = FALSE;
    std::u16string ModulePath;
    std::u16string ServiceName;
    std::u16string ServiceClsid;
    BOOL OverlaySet = FALSE;
    std::u16string IconClsid;
    std::u16string IconOverlay;
};
KXP_REPLACEMENTS KxpReplacements;

// A key of a script. A ForceRemove key is deleted with its tree before it is written and at
// removal; a NoRemove key stays and loses only the script's values; any other key goes at
// removal.
enum KXP_KEY_KIND { KxpPlainKey, KxpForceRemoveKey, KxpNoRemoveKey };
struct KXP_SCRIPT_KEY {
    HKEY Root;
    std::u16string Path;
    KXP_KEY_KIND Kind;
    BOOL HasDefault;
    std::u16string Default;
    std::vector<std::pair<std::u16string, std::u16string>> Values;
};
typedef std::vector<KXP_SCRIPT_KEY> KXP_SCRIPT;

HRESULT KxpLogged(LPCSTR SourcePath, DWORD Line, DWORD Error) {
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, SourcePath, Line, EvtLogFormat(u"%d", Error), TRUE);
    return KxHresultOfError(Error);
}
#define KXP_LOGGED_ERROR() KxpLogged(__FILE__, __LINE__, GetLastError())

// The module's script: the shell service object class and its Explorer registrations.
KXP_SCRIPT KxpModuleScript(const KXP_REPLACEMENTS& R) {
    std::u16string clsidKey = u"CLSID\\" + R.ServiceClsid, explorer = KxpExplorerKey;
    return {
        {HKEY_CLASSES_ROOT, clsidKey, KxpForceRemoveKey, TRUE, KxpNotifierName, {}},
        {HKEY_CLASSES_ROOT, clsidKey + u"\\Programmable", KxpForceRemoveKey, FALSE, {}, {}},
        {HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", KxpPlainKey, TRUE, R.ModulePath,
         {{u"ThreadingModel", u"Apartment"}}},
        {HKEY_LOCAL_MACHINE, explorer + u"ShellServiceObjects\\" + R.ServiceClsid, KxpForceRemoveKey, FALSE, {},
         {{u"AutoStart", u""}}},
        {HKEY_LOCAL_MACHINE, explorer + u"SharedTaskScheduler", KxpNoRemoveKey, FALSE, {},
         {{R.ServiceClsid, KxpNotifierName}}},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
         KxpNoRemoveKey, FALSE, {}, {{R.ServiceClsid, KxpNotifierName}}},
    };
}

// The overlay class's script.
KXP_SCRIPT KxpOverlayScript(const KXP_REPLACEMENTS& R) {
    std::u16string clsidKey = u"CLSID\\" + R.IconClsid;
    return {
        {HKEY_CLASSES_ROOT, clsidKey, KxpForceRemoveKey, TRUE, u"KxMntNtfOverlayIcon Class", {}},
        {HKEY_CLASSES_ROOT, clsidKey + u"\\Programmable", KxpPlainKey, FALSE, {}, {}},
        {HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", KxpPlainKey, TRUE, R.ModulePath,
         {{u"ThreadingModel", u"Apartment"}}},
        {HKEY_LOCAL_MACHINE, std::u16string(KXMNTNTF_OVERLAY_IDENTIFIERS_KEY) + u"\\" + R.IconOverlay,
         KxpForceRemoveKey, TRUE, R.IconClsid, {}},
    };
}

KXP_SCRIPT KxpDelayLoadScript(const KXP_REPLACEMENTS& R) {
    return {{HKEY_LOCAL_MACHINE, KxpDelayLoadKey, KxpNoRemoveKey, FALSE, {},
             {{u"QuillonMountNotificator-" + R.ServiceName, R.ServiceClsid}}}};
}

HRESULT KxpWriteScript(const KXP_SCRIPT& Script) {
    for (const KXP_SCRIPT_KEY& entry : Script) {
        if (entry.Kind == KxpForceRemoveKey) RegDeleteTreeW(entry.Root, entry.Path.c_str());
        HKEY key;
        LSTATUS error = RegCreateKeyExW(entry.Root, entry.Path.c_str(), 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL,
                                        &key, NULL);
        if (error != ERROR_SUCCESS) return KxHresultOfError(error);
        if (entry.HasDefault) error = KxSetString(key, NULL, entry.Default);
        for (const auto& [name, text] : entry.Values) {
            if (error == ERROR_SUCCESS) error = KxSetString(key, name.c_str(), text);
        }
        RegCloseKey(key);
        if (error != ERROR_SUCCESS) return KxHresultOfError(error);
    }
    return S_OK;
}

// Removes the script's keys, the deepest first; what is gone already counts as removed.
HRESULT KxpRemoveScript(const KXP_SCRIPT& Script) {
    LSTATUS first = ERROR_SUCCESS;
    for (auto entry = Script.rbegin(); entry != Script.rend(); entry++) {
        LSTATUS error = ERROR_SUCCESS;
        if (entry->Kind != KxpNoRemoveKey) {
            error = RegDeleteTreeW(entry->Root, entry->Path.c_str());
        } else {
            HKEY key;
            error = RegOpenKeyExW(entry->Root, entry->Path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
            if (error == ERROR_SUCCESS) {
                for (const auto& value : entry->Values) {
                    LSTATUS deleted = RegDeleteValueW(key, value.first.c_str());
                    if (deleted != ERROR_SUCCESS) error = deleted;
                }
                RegCloseKey(key);
            }
        }
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && first == ERROR_SUCCESS) first = error;
    }
    return KxHresultOfError(first);
}

// A GUID text of the service's Parameters; FALSE when it cannot be read.
BOOL KxpReadClassId(const std::u16string& Service, LPCWSTR Value, std::u16string* Text) {
    WCHAR text[KxpGuidChars + 1] = {};
    DWORD type = 0, size = KxpGuidChars * sizeof(WCHAR);
    if (!DsQueryServiceParameter(Service.c_str(), Value, &type, (LPBYTE)text, &size) || type != REG_SZ) return FALSE;
    *Text = text;
    return !Text->empty();
}

// The class id kept in the service's Parameters, made and written the first time.
BOOL KxpKeepClassId(const std::u16string& Service, LPCWSTR Value, std::u16string* Text) {
    if (KxpReadClassId(Service, Value, Text)) return TRUE;
    return KxNewGuidText(Text) && DsSetServiceParameter(Service.c_str(), Value, REG_SZ, (const BYTE*)Text->c_str(),
                                                        KxpGuidChars * sizeof(WCHAR));
}

VOID KxpSetOverlayReplacements(KXP_REPLACEMENTS* R) {
    R->IconOverlay = KXMNTNTF_OVERLAY_NAME + R->ServiceName;
    R->OverlaySet = TRUE;
}

VOID RegisterShellServiceObject(KXP_REPLACEMENTS* R, BOOL Install) {
    HKEY mappings;
    if (!DsCreateServiceParameterKey(R->ServiceName.c_str(), u"DriveIconMappings", &mappings)) return;
    RegCloseKey(mappings);
    if (!Install) {
        if (!KxpReadClassId(R->ServiceName, u"IconCLSID", &R->IconClsid) ||
            !KxpReadClassId(R->ServiceName, u"ServiceCLSID", &R->ServiceClsid)) {
            return;
        }
        KxpRemoveScript(KxpDelayLoadScript(*R));
        KxpSetOverlayReplacements(R);
        return;
    }
    DWORD version = KxpRegistrationVersion;
    if (!KxpKeepClassId(R->ServiceName, u"IconCLSID", &R->IconClsid) ||
        !KxpKeepClassId(R->ServiceName, u"ServiceCLSID", &R->ServiceClsid) ||
        !DsSetServiceParameter(R->ServiceName.c_str(), u"Version", REG_DWORD, (const BYTE*)&version, sizeof(version))) {
        return;
    }
    KxpWriteScript(KxpDelayLoadScript(*R));
    KxpSetOverlayReplacements(R);
}

DWORD QueryInstalledVersion(const std::u16string& Service) {
    std::u16string clsid;
    if (!KxpReadClassId(Service, u"ServiceCLSID", &clsid)) return 0;
    DWORD version = 0, type = 0, size = sizeof(version);
    if (!DsQueryServiceParameter(Service.c_str(), u"Version", &type, (LPBYTE)&version, &size) || type != REG_DWORD) {
        return 0;
    }
    return version;
}

// The image folder of the driver service that holds the product.
BOOL FindDriverFolderByInstance(LPCWSTR Product, std::u16string* Folder) {
    char narrow[200];
    if (!WideCharToMultiByte(CP_UTF8, 0, Product, -1, narrow, sizeof(narrow), NULL, NULL)) return FALSE;
    WCHAR service[KXMNTNTF_SERVICE_NAME_CHARS];
    DWORD needed = 0;
    if (!DsFindServiceByProductGuid(KXMNTNTF_DRIVER_BASE_NAME, narrow, 0, service, RTL_NUMBER_OF(service), &needed)) {
        return FALSE;
    }
    for (DWORD chars = 512;;) {
        std::u16string buffer(chars, u'\0');
        DWORD length = chars;
        if (DsGetServiceImageFolder(service, FALSE, buffer.data(), &length)) {
            buffer.resize(length);
            *Folder = buffer;
            return TRUE;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= chars) return FALSE;
        chars = length + 17;
    }
}

// Runs "<32-bit system folder>\regsvr32.exe" with the command line through the shell and
// waits for it; the program's own answer is not read.
BOOL RunWow64Regsvr32(const std::u16string& CommandLine) {
    WCHAR folder[MAX_PATH];
    UINT length = GetSystemWow64DirectoryW(folder, RTL_NUMBER_OF(folder));
    if (length == 0 || length >= RTL_NUMBER_OF(folder)) return FALSE;
    std::u16string program = std::u16string(folder) + u"\\regsvr32.exe";
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (!shell) return FALSE;
    auto execute = (KXP_SHELL_EXECUTE)GetProcAddress(shell, "ShellExecuteExW");
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = DsIsVistaOrLater() ? u"runas" : NULL;
    info.lpFile = program.c_str();
    info.lpParameters = CommandLine.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL started = execute && execute(&info);
    if (started && info.hProcess) {
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
    }
    DS_KEEP_ERROR keep;
    FreeLibrary(shell);
    return started;
}

// The 32-bit build's DllInstall through regsvr32. A product name with a double quote could
// end its quoted argument and add others, so it is refused.
BOOL RegisterWow64Module(BOOL Install, const std::u16string& Path, LPCWSTR Product, PBOOL Reboot) {
    *Reboot = FALSE;
    if (!DsIsAdministrator()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::u16string product = Product;
    if (product.find(u'"') != std::u16string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string line = Install ? u"/n /s " : u"/n /s /u ";
    line += u"/i:\"" + product + u"\" \"" + Path + u"\"";
    return RunWow64Regsvr32(line);
}

// "<package folder>\i386\torvMntNtf6.dll" beside the architecture folder of this build.
std::u16string KxpTwinPath(std::u16string Path) {
    for (int component = 0; component < 2; component++) {
        SIZE_T slash = Path.find_last_of(u'\\');
        Path.resize(slash == std::u16string::npos ? 0 : slash);
    }
    return Path + u"\\i386\\" KXMNTNTF_MODULE_NAME;
}

// The replacements of DllInstall, else those of the service the load found.
BOOL KxpCurrentReplacements(KXP_REPLACEMENTS* R) {
    if (KxpReplacements.Set) {
        *R = KxpReplacements;
        return TRUE;
    }
    R->ServiceName = KxDriverService;
    if (R->ServiceName.empty() || !KxGetModulePath(&R->ModulePath) ||
        !KxpReadClassId(R->ServiceName, u"ServiceCLSID", &R->ServiceClsid)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (KxpReadClassId(R->ServiceName, u"IconCLSID", &R->IconClsid)) KxpSetOverlayReplacements(R);
    return TRUE;
}

HRESULT KxpRegister(const KXP_REPLACEMENTS& R) {
    HRESULT result = KxpWriteScript(KxpModuleScript(R));
    if (FAILED(result)) return result;
    return R.OverlaySet ? KxpWriteScript(KxpOverlayScript(R)) : E_FAIL;
}

HRESULT KxpUnregister(const KXP_REPLACEMENTS& R) {
    HRESULT result = KxpRemoveScript(KxpModuleScript(R));
    HRESULT overlay = R.OverlaySet ? KxpRemoveScript(KxpOverlayScript(R)) : E_FAIL;
    RemoveAllOverlayIdentifiers();
    DeleteEmptyDriveIconMappings();
    return FAILED(result) ? result : overlay;
}

HRESULT KxpInstall(BOOL Install, LPCWSTR Product) {
    std::u16string own, folder;
    if (!KxGetModulePath(&own) || !FindDriverFolderByInstance(Product, &folder)) return KXP_LOGGED_ERROR();
    BOOL reboot;
    RegisterWow64Module(Install, KxpTwinPath(own), Product, &reboot);
    KXP_REPLACEMENTS replacements;
    replacements.Set = TRUE;
    replacements.ModulePath = folder + u"\\" KXMNTNTF_MODULE_NAME;
    WCHAR service[KXMNTNTF_SERVICE_NAME_CHARS];
    if (!DsFindServiceByImageFolder(KXMNTNTF_DRIVER_BASE_NAME, replacements.ModulePath.c_str(), service)) {
        return KXP_LOGGED_ERROR();
    }
    replacements.ServiceName = service;
    DWORD version = QueryInstalledVersion(replacements.ServiceName);
    RegisterShellServiceObject(&replacements, Install);
    KxpReplacements = replacements;
    if (!Install) {
        KxpUnregister(replacements);
        return S_OK;
    }
    HRESULT registered = KxpRegister(replacements);
    if (FAILED(registered)) return KxpLogged(__FILE__, __LINE__, (DWORD)registered);
    return version < KxpRegistrationVersion ? KxpRestartNeeded : S_OK;
}

}  // namespace

extern "C" HRESULT DllInstall(BOOL Install, LPCWSTR CommandLine) {
    HRESULT result = CommandLine ? KxpInstall(Install, CommandLine) : E_INVALIDARG;
    DsPostInstallResult(result);
    return result;
}

extern "C" HRESULT DllRegisterServer() {
    KXP_REPLACEMENTS replacements;
    if (!KxpCurrentReplacements(&replacements)) return KXP_LOGGED_ERROR();
    return KxpRegister(replacements);
}

extern "C" HRESULT DllUnregisterServer() {
    KXP_REPLACEMENTS replacements;
    if (!KxpCurrentReplacements(&replacements)) return KXP_LOGGED_ERROR();
    return KxpUnregister(replacements);
}
