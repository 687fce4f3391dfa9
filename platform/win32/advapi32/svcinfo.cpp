// A service's configuration read and changed, and the list of services: records whose
// strings follow them in the caller's buffer, with the size needed when it is too small.
#include <platform/services.h>

#include <string.h>

#include "advp.h"

namespace {

// Reports and changes service configurations and lists services. Both reports use one scheme:
// AdvpTextBytes measures each string with its NUL, the total is compared with the caller's buffer,
// and AdvpPlaceText copies the strings and returns the pointers stored in the records. Measuring
// and placing must therefore cover the same strings. A configuration is written whole or not at
// all, while the service list may be returned in parts through a resume index.
SIZE_T AdvpTextBytes(const std::u16string& Text) { return (Text.size() + 1) * sizeof(WCHAR); }

// Copies the text with its NUL to Cursor and returns where it went.
LPWSTR AdvpPlaceText(PBYTE* Cursor, const std::u16string& Text) {
    LPWSTR placed = (LPWSTR)*Cursor;
    // The cursor moves on by exactly the bytes copied, so calls in a row pack strings without
    // gaps. There is no bounds check here; callers must have compared the full size with the
    // buffer beforehand.
    memcpy(placed, Text.c_str(), AdvpTextBytes(Text));
    *Cursor += AdvpTextBytes(Text);
    return placed;
}

// A service without a display name of its own shows its service name.
std::u16string AdvpDisplayName(const std::u16string& Name, const MACHINE_SERVICE_CONFIG& Config) {
    return Config.DisplayName.value_or(Name);
}

// Type may hold the no-change marker instead of a real type, and that is ruled out before its bits
// are tested against the mask.
BOOLEAN AdvpListed(const MACHINE_SERVICE_CONFIG& Config, DWORD Types) {
    return Config.Type != MACHINE_SERVICE_NO_CHANGE && (Config.Type & Types) != 0;
}

// The strings are held by value, so an entry stays complete after the machine's data it was read
// from has changed.
struct ADVP_LISTED_SERVICE {
    std::u16string Name;
    std::u16string DisplayName;
    SERVICE_STATUS Status;
};

std::vector<ADVP_LISTED_SERVICE> AdvpListServices(DWORD Types, DWORD States) {
    std::vector<ADVP_LISTED_SERVICE> listed;
    for (const std::u16string& name : MachineServiceNames()) {
        MACHINE_SERVICE_CONFIG config;
        // A service whose configuration cannot be read, for instance because it went away after
        // the names were collected, is skipped and does not fail the whole listing.
        if (!NT_SUCCESS(MachineReadServiceConfig(name, &config)) || !AdvpListed(config, Types)) continue;
        BOOLEAN stoppable;
        BOOLEAN running = MachineServiceRunning(name, &stoppable);
        // A service is in exactly one of the two states, so a request for both lets every service
        // through.
        if (!(States & (running ? SERVICE_ACTIVE : SERVICE_INACTIVE))) continue;
        SERVICE_STATUS status{};
        status.dwServiceType = config.Type;
        status.dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
        status.dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP : 0;
        listed.push_back({name, AdvpDisplayName(name, config), status});
    }
    return listed;
}

// The size of one entry is its fixed record plus both strings. On a 64-bit build the record has 48
// bytes, so a service named "abc" and shown as "abc" takes 48 + 8 + 8 = 64.
SIZE_T AdvpEntryBytes(const ADVP_LISTED_SERVICE& Service) {
    return sizeof(ENUM_SERVICE_STATUSW) + AdvpTextBytes(Service.Name) + AdvpTextBytes(Service.DisplayName);
}

}  // namespace

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, SERVICE_QUERY_CONFIG);
    if (!service) return FALSE;
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MACHINE_SERVICE_CONFIG config;
    NTSTATUS status = MachineReadServiceConfig(service->Name, &config);
    if (!NT_SUCCESS(status)) return AdvpSetLastScmError(status);
    // A missing path or group becomes an empty string, so the caller gets a pointer to a NUL and
    // not a NULL pointer.
    std::u16string imagePath = config.ImagePath.value_or(u""), group = config.Group.value_or(u"");
    std::u16string displayName = AdvpDisplayName(service->Name, config);
    // No dependencies: the empty list is its closing NUL; a driver has no start name.
    SIZE_T needed = sizeof(QUERY_SERVICE_CONFIGW) + AdvpTextBytes(imagePath) + AdvpTextBytes(group) +
                    2 * sizeof(WCHAR) + sizeof(WCHAR) + AdvpTextBytes(displayName);
    *pcbBytesNeeded = (DWORD)needed;
    // Nothing is written to the buffer unless everything fits. The needed size is stored before
    // this test, so the caller can allocate that much and try again.
    if (!lpServiceConfig || cbBufSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The strings start right behind the fixed record and follow in the order of the calls below.
    PBYTE cursor = (PBYTE)(lpServiceConfig + 1);
    lpServiceConfig->dwServiceType = config.Type;
    lpServiceConfig->dwStartType = config.Start;
    lpServiceConfig->dwErrorControl = config.ErrorControl;
    lpServiceConfig->dwTagId = 0;
    lpServiceConfig->lpBinaryPathName = AdvpPlaceText(&cursor, imagePath);
    lpServiceConfig->lpLoadOrderGroup = AdvpPlaceText(&cursor, group);
    // A string holding one NUL is copied with its own terminator, which gives the two WCHARs
    // counted for the dependency list above. An empty string here would place only one.
    lpServiceConfig->lpDependencies = AdvpPlaceText(&cursor, std::u16string(1, u'\0'));
    lpServiceConfig->lpServiceStartName = AdvpPlaceText(&cursor, u"");
    lpServiceConfig->lpDisplayName = AdvpPlaceText(&cursor, displayName);
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                          LPCWSTR lpDisplayName) {
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    // SERVICE_NO_CHANGE is the largest DWORD, so it would fail the range tests below and has to be
    // accepted separately for each of the three numbers.
    BOOLEAN typeOk = dwServiceType == SERVICE_NO_CHANGE || dwServiceType == SERVICE_KERNEL_DRIVER ||
                     dwServiceType == SERVICE_FILE_SYSTEM_DRIVER;
    BOOLEAN startOk = dwStartType == SERVICE_NO_CHANGE || dwStartType <= SERVICE_DISABLED;
    BOOLEAN errorOk = dwErrorControl == SERVICE_NO_CHANGE || dwErrorControl <= SERVICE_ERROR_CRITICAL;
    if (!typeOk || !startOk || !errorOk || lpdwTagId || (lpDependencies && *lpDependencies) ||
        (lpServiceStartName && *lpServiceStartName) || (lpBinaryPathName && !*lpBinaryPathName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MACHINE_SERVICE_CONFIG config;
    // The no-change markers are passed on as they are, and it is left to
    // MachineChangeServiceConfig to keep the old values.
    config.Type = dwServiceType;
    config.Start = dwStartType;
    config.ErrorControl = dwErrorControl;
    // A NULL argument leaves its field unset. An empty group or display name is passed on as an
    // empty string, unlike in CreateServiceW, where it counts as not given; an empty path was
    // refused above.
    if (lpBinaryPathName) config.ImagePath = lpBinaryPathName;
    if (lpLoadOrderGroup) config.Group = lpLoadOrderGroup;
    if (lpDisplayName) config.DisplayName = lpDisplayName;
    NTSTATUS status = MachineChangeServiceConfig(service->Name, config);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastScmError(status);
}

// Entries from the resume point on, as many as fit, their strings packed from the buffer's
// end; ERROR_MORE_DATA with the bytes the rest needs when not all fit.
BOOL EnumServicesStatusW(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                         LPENUM_SERVICE_STATUSW lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                         LPDWORD lpServicesReturned, LPDWORD lpResumeHandle) {
    if (!AdvpScObject(hSCManager, AdvpScManager, SC_MANAGER_ENUMERATE_SERVICE)) return FALSE;
    // Both masks must have at least one bit and no unknown bits. The resume handle is optional,
    // but the two counts are written on every listing and so must be given.
    if (!dwServiceType || (dwServiceType & ~SERVICE_TYPE_ALL) || !dwServiceState ||
        (dwServiceState & ~SERVICE_STATE_ALL) || !pcbBytesNeeded || !lpServicesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<ADVP_LISTED_SERVICE> listed = AdvpListServices(dwServiceType, dwServiceState);
    // The resume handle is an index into the list as filtered by this call, so a continued listing
    // should pass the same type and state as the call before.
    SIZE_T index = lpResumeHandle ? *lpResumeHandle : 0, used = 0;
    DWORD returned = 0;
    PBYTE end = (PBYTE)lpServices + cbBufSize;
    // Records grow up from the start of the buffer while strings grow down from its end. Counting
    // both in used keeps them from meeting. With entries of 64 bytes and a buffer of 100, the
    // first fits and the second would need 128, so the loop ends with index 1.
    for (; index < listed.size() && lpServices && used + AdvpEntryBytes(listed[index]) <= cbBufSize; index++) {
        const ADVP_LISTED_SERVICE& service = listed[index];
        used += AdvpEntryBytes(service);
        end -= AdvpTextBytes(service.Name) + AdvpTextBytes(service.DisplayName);
        // The cursor is a copy, because placing the strings moves it forward while end must stay
        // at the lowest byte used for the next entry.
        PBYTE cursor = end;
        lpServices[returned].lpServiceName = AdvpPlaceText(&cursor, service.Name);
        lpServices[returned].lpDisplayName = AdvpPlaceText(&cursor, service.DisplayName);
        lpServices[returned].ServiceStatus = service.Status;
        returned++;
    }
    *lpServicesReturned = returned;
    if (lpResumeHandle) *lpResumeHandle = (DWORD)index;
    // Only the entries not returned are counted, so this is the size for the next call and not for
    // the whole list. In the example above it is 64. It is zero when the listing is complete, and
    // that is what decides success.
    SIZE_T rest = 0;
    for (SIZE_T i = index; i < listed.size(); i++) rest += AdvpEntryBytes(listed[i]);
    *pcbBytesNeeded = (DWORD)rest;
    if (rest) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}
