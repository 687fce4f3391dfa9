// The library's COM registration: the handler under every file's and every folder's context
// menu handlers, and its class with this module as its in-process server. Registering first
// removes the class key's tree; unregistering removes the keys the registration made and
// leaves their parents.
#include <string.h>

#include "ctxmenu.h"

namespace {

constexpr WCHAR CtxpClassKey[] = u"CLSID\\{44C16A17-EC72-4AD9-A32E-9D6F0FB64087}";
constexpr WCHAR CtxpClassText[] = u"{44C16A17-EC72-4AD9-A32E-9D6F0FB64087}";
constexpr LPCWSTR CtxpHandlerKeys[] = {
    u"*\\ShellEx\\ContextMenuHandlers\\SkarvelDriveCtxMenuExt",
    u"Directory\\ShellEx\\ContextMenuHandlers\\SkarvelDriveCtxMenuExt",
};

LSTATUS CtxpSetText(HKEY Key, LPCWSTR Name, const std::u16string& Text) {
    return RegSetValueExW(Key, Name, 0, REG_SZ, (const BYTE*)Text.c_str(), (DWORD)((Text.size() + 1) * sizeof(WCHAR)));
}

// Creates the key under HKEY_CLASSES_ROOT with its default text and, when given, one value.
LSTATUS CtxpWriteKey(const std::u16string& Path, const std::u16string& Default, LPCWSTR Name = NULL,
                     LPCWSTR Text = NULL) {
    HKEY key;
    LSTATUS error = RegCreateKeyExW(HKEY_CLASSES_ROOT, Path.c_str(), 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL,
                                    &key, NULL);
    if (error != ERROR_SUCCESS) return error;
    error = CtxpSetText(key, NULL, Default);
    if (error == ERROR_SUCCESS && Name) error = CtxpSetText(key, Name, Text);
    RegCloseKey(key);
    return error;
}

// This module's path, or FALSE.
BOOL CtxpModulePath(std::u16string* Path) {
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(CtxModule, path, RTL_NUMBER_OF(path));
    if (length == 0 || length >= RTL_NUMBER_OF(path)) return FALSE;
    Path->assign(path, length);
    return TRUE;
}

HRESULT CtxpRegister() {
    std::u16string module;
    if (!CtxpModulePath(&module)) return HRESULT_FROM_WIN32(GetLastError());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, CtxpClassKey);
    LSTATUS error = CtxpWriteKey(CtxpClassKey, u"SkarvelDriveCtxMenuExt Class");
    if (error == ERROR_SUCCESS) {
        error = CtxpWriteKey(std::u16string(CtxpClassKey) + u"\\InprocServer32", module, u"ThreadingModel", u"Apartment");
    }
    for (LPCWSTR handler : CtxpHandlerKeys) {
        if (error == ERROR_SUCCESS) error = CtxpWriteKey(handler, CtxpClassText);
    }
    return HRESULT_FROM_WIN32(error);
}

// What is gone already counts as removed.
HRESULT CtxpUnregister() {
    LSTATUS first = ERROR_SUCCESS;
    for (LPCWSTR key : {CtxpHandlerKeys[0], CtxpHandlerKeys[1], (LPCWSTR)CtxpClassKey}) {
        LSTATUS error = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && first == ERROR_SUCCESS) first = error;
    }
    return HRESULT_FROM_WIN32(first);
}

}  // namespace

extern "C" HRESULT DllRegisterServer() { return CtxpRegister(); }
extern "C" HRESULT DllUnregisterServer() { return CtxpUnregister(); }
