// What the library learns at load: its own path, the driver service whose image folder holds
// it, and the notifier GUIDs that service keeps in its Parameters key (the mailslot's, and the
// storage bus's, which the storage bus client takes).
#include <drvsup.h>

#include "kxmntntf.h"

HMODULE KxModule;
WCHAR KxDriverService[KXMNTNTF_SERVICE_NAME_CHARS];
GUID KxMailslotGuid;
BOOL KxMailslotGuidKnown;

namespace {

// The value as a GUID text: FALSE with ERROR_FILE_NOT_FOUND when it cannot be read,
// ERROR_INVALID_DATA when it is no GUID text.
BOOL KxpReadGuidParameter(LPCWSTR Value, GUID* Guid) {
    WCHAR text[40] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    if (!DsQueryServiceParameter(KxDriverService, Value, &type, (LPBYTE)text, &size) || type != REG_SZ) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!DsStringToGuid(text, Guid)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL KxGetModulePath(std::u16string* Path) {
    // The buffer doubles from 1024 bytes while the path does not fit.
    for (DWORD chars = 512;; chars *= 2) {
        std::u16string buffer(chars, u'\0');
        DWORD length = GetModuleFileNameW(KxModule, buffer.data(), chars);
        if (length == 0) return FALSE;
        if (length < chars) {
            buffer.resize(length);
            *Path = buffer;
            return TRUE;
        }
    }
}

BOOL LoadNotifierGuids() {
    std::u16string path;
    if (!KxGetModulePath(&path)) return FALSE;
    if (!DsFindServiceByImageFolder(KXMNTNTF_DRIVER_BASE_NAME, path.c_str(), KxDriverService)) return FALSE;
    GUID guid;
    if (KxpReadGuidParameter(u"MntNtfMailslotGuid", &guid)) {
        KxMailslotGuid = guid;
        KxMailslotGuidKnown = TRUE;
    } else if (GetLastError() == ERROR_INVALID_DATA) {
        return FALSE;
    }
    if (KxpReadGuidParameter(u"StorLibBusGuid", &guid)) {
        StorLibBusGuid = guid;
        return TRUE;
    }
    return GetLastError() != ERROR_INVALID_DATA;
}
