// A driver service's Parameters key: values read and written, subkeys created, in the 64-bit
// view of the registry.
#include "dsp.h"

namespace {

// Works on the Parameters key of a driver service: each call builds the path from the service's
// name and an optional subkey, opens or creates the key there, and turns the registry's status
// into a BOOL with the last error set. A query opens an existing key only, while setting a value
// creates the key when it is absent. Both close the key again; the subkey call hands its open key
// to the caller, who has to close it.
constexpr std::u16string_view DspServicesRoot = u"SYSTEM\\CurrentControlSet\\Services\\";

// "<root><service>\Parameters[\<subkey>]", or FALSE (ERROR_INVALID_NAME) when the service's
// name does not fit with the root into 260 characters.
BOOL DspParametersPath(LPCWSTR Service, LPCWSTR SubKey, std::u16string* Path) {
    std::u16string_view service = Service ? Service : u"";
    // The root has 34 characters, so a service name of up to 225 passes; "\Parameters" and the
    // subkey are not counted in the limit.
    if (service.empty() || DspServicesRoot.size() + service.size() >= DspMaxPath) return DspFail(ERROR_INVALID_NAME);
    *Path = std::u16string(DspServicesRoot) + std::u16string(service) + u"\\Parameters";
    if (SubKey && *SubKey) *Path += std::u16string(u"\\") + SubKey;
    return TRUE;
}

BOOL DspOpenParameters(LPCWSTR Service, LPCWSTR SubKey, BOOLEAN Create, PHKEY Key) {
    std::u16string path;
    if (!DspParametersPath(Service, SubKey, &path)) return FALSE;
    LSTATUS error =
        Create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0,
                                 KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_64KEY, NULL, Key, NULL)
               : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, Key);
    return error == ERROR_SUCCESS ? TRUE : DspFail(error);
}

// Registry functions return their error instead of setting the last error. Callers pass the
// operation itself as Error, so it is evaluated before the key is closed here.
BOOL DspCloseKey(HKEY Key, LSTATUS Error) {
    RegCloseKey(Key);
    return Error == ERROR_SUCCESS ? TRUE : DspFail(Error);
}

}  // namespace

BOOL DsQueryServiceParameter(LPCWSTR ServiceName, LPCWSTR ValueName, LPDWORD Type, LPBYTE Data, LPDWORD Size) {
    HKEY key;
    if (!DspOpenParameters(ServiceName, NULL, FALSE, &key)) return FALSE;
    return DspCloseKey(key, RegQueryValueExW(key, ValueName, NULL, Type, Data, Size));
}

BOOL DsSetServiceParameter(LPCWSTR ServiceName, LPCWSTR ValueName, DWORD Type, const BYTE* Data, DWORD Size) {
    HKEY key;
    if (!DspOpenParameters(ServiceName, NULL, TRUE, &key)) return FALSE;
    return DspCloseKey(key, RegSetValueExW(key, ValueName, 0, Type, Data, Size));
}

BOOL DsCreateServiceParameterKey(LPCWSTR ServiceName, LPCWSTR SubKey, PHKEY Key) {
    // DspParametersPath leaves an empty subkey out, so without this test the caller would get the
    // Parameters key itself.
    if (!SubKey || !*SubKey) return DspFail(ERROR_INVALID_PARAMETER);
    return DspOpenParameters(ServiceName, SubKey, TRUE, Key);
}
