// DllInstall: registers the library as the network provider of the driver service that holds
// the product, or takes that registration's provider order item away again. The library is
// called from an installation's temporary folder, so it finds the service by the product, not
// by its own place.
#include <drvsup.h>
#include <evtlog.h>

#include "netrdrp.h"

namespace {

// The subfolder of a driver folder outside Windows where a WOW64 process finds its libraries.
constexpr WCHAR NetRdrpWow64SubFolder[] = u"{DA0D5F3C-BF60-4503-9F6F-206EEB46D6E9}";
constexpr int NetRdrpProductBytes = 200;
constexpr SIZE_T NetRdrpDeviceNameChars = 80;  // with the NUL

HRESULT NetRdrpLogged(DWORD Line, HRESULT Result) {
    EvtLogWrite(EVENTLOG_ERROR_TYPE, __DATE__, __FILE__, Line, EvtLogFormat(u"%d", Result), TRUE);
    return Result;
}
#define NETRDRP_FAILED(Result) NetRdrpLogged(__LINE__, Result)

HRESULT NetRdrpInstall(BOOL Install, LPCWSTR ProductInstanceName) {
    char product[NetRdrpProductBytes];
    if (!ProductInstanceName ||
        !WideCharToMultiByte(CP_UTF8, 0, ProductInstanceName, -1, product, sizeof(product), NULL, NULL)) {
        return NETRDRP_FAILED(HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR));
    }
    WCHAR service[STORLIB_NR_PREFIX_CHARS];
    DWORD needed = 0;
    if (!DsFindServiceByProductGuid(NETRDR_DRIVER_BASE_NAME, product, 0, service, STORLIB_NR_PREFIX_CHARS, &needed)) {
        return NETRDRP_FAILED(HRESULT_FROM_WIN32(GetLastError()));
    }
    if (!Install) {
        DsUninstallNetworkProvider(service, product);
        return S_OK;
    }
    std::u16string path, device = u"\\Device\\" + std::u16string(service) + u"Nr";
    if (!NetRdrGetModulePath(&path) || device.size() >= NetRdrpDeviceNameChars) {
        return NETRDRP_FAILED(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    }
    BOOL reboot = FALSE;
    if (!DsInstallNetworkProvider(service, path.c_str(), NetRdrpWow64SubFolder, device.c_str(), NETRDR_PROVIDER_NAME,
                                  &reboot)) {
        return NETRDRP_FAILED(HRESULT_FROM_WIN32(GetLastError()));
    }
    return reboot ? HRESULT_FROM_WIN32(ERROR_SUCCESS_REBOOT_REQUIRED) : S_OK;
}

}  // namespace

NETRDR_EXPORT HRESULT DllInstall(BOOL Install, LPCWSTR ProductInstanceName) {
    HRESULT result = NetRdrpInstall(Install, ProductInstanceName);
    DsPostInstallResult(result);
    return result;
}
