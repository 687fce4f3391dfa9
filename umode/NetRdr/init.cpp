// The library's load: it binds itself to the driver service whose image folder holds it and
// takes that service's bus GUID for the storage bus client. The load itself never fails: a
// library found elsewhere (the temporary folder of an installation) serves DllInstall alone.
#include <drvsup.h>
#include <evtlog.h>

#include "netrdrp.h"

HMODULE NetRdrModule;

BOOL NetRdrGetModulePath(std::u16string* Path) {
    for (DWORD chars = 512;; chars *= 2) {
        std::u16string buffer(chars, u'\0');
        DWORD length = GetModuleFileNameW(NetRdrModule, buffer.data(), chars);
        if (length == 0) return FALSE;
        if (length >= chars) continue;
        buffer.resize(length);
        *Path = std::move(buffer);
        return TRUE;
    }
}

BOOL NetRdrInit(HMODULE Module) {
    NetRdrModule = Module;
    StorLibNrSetProviderName(NETRDR_PROVIDER_NAME);
    std::u16string path;
    WCHAR service[STORLIB_NR_PREFIX_CHARS];
    if (!NetRdrGetModulePath(&path) || !DsFindServiceByImageFolder(NETRDR_DRIVER_BASE_NAME, path.c_str(), service)) {
        return FALSE;
    }
    memcpy(StorLibNrPrefix, service, sizeof(service));
    WCHAR text[40] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    if (!DsQueryServiceParameter(service, u"StorLibBusGuid", &type, (LPBYTE)text, &size)) return FALSE;
    GUID guid;
    if (type != REG_SZ || !DsStringToGuid(text, &guid)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    StorLibBusGuid = guid;
    return TRUE;
}

NETRDR_EXPORT BOOL DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
    if (Reason == DLL_PROCESS_ATTACH && !NetRdrInit((HMODULE)Instance)) {
        EvtLogWrite(EVENTLOG_WARNING_TYPE, __DATE__, __FILE__, __LINE__, EvtLogFormat(u"%d", GetLastError()), TRUE);
    }
    return TRUE;
}
