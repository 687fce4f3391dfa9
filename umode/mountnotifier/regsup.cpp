// Registry writes the library repeats: strings stored with their NUL, a key made with its
// default value, new GUID texts, and Windows errors as HRESULTs.
#include "kxmntntf.h"

LSTATUS KxSetString(HKEY Key, LPCWSTR Value, const std::u16string& Text) {
    return RegSetValueExW(Key, Value, 0, REG_SZ, (const BYTE*)Text.c_str(), (DWORD)((Text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS KxCreateKeyWithDefault(HKEY Root, const std::u16string& Path, REGSAM View, const std::u16string& Default,
                               PHKEY Key) {
    HKEY key;
    LSTATUS error = RegCreateKeyExW(Root, Path.c_str(), 0, NULL, 0, KEY_READ | KEY_WRITE | View, NULL, &key, NULL);
    if (error != ERROR_SUCCESS) return error;
    error = KxSetString(key, NULL, Default);
    if (error != ERROR_SUCCESS || !Key) {
        RegCloseKey(key);
        return error;
    }
    *Key = key;
    return ERROR_SUCCESS;
}

BOOL KxNewGuidText(std::u16string* Text) {
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) return FALSE;
    WCHAR text[39];
    StringFromGUID2(guid, text, RTL_NUMBER_OF(text));
    *Text = text;
    return TRUE;
}

HRESULT KxHresultOfError(DWORD Error) { return HRESULT_FROM_WIN32(Error); }
