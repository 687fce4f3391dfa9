// A driver service's network provider registration: its NetworkProvider key (the redirector
// device, the provider name, the library's path beside the driver) and its item in the
// machine's provider order, which only a library of version 3.2 or older puts there itself
// (a later driver's redirector does that when it starts). The order is one REG_SZ list of
// service names separated by commas; an item is a whole name between commas, blanks around it
// not counting.
#include "dsinstp.h"

namespace {

constexpr WCHAR DspOrderKey[] = u"System\\CurrentControlSet\\Control\\NetworkProvider\\Order";
constexpr WCHAR DspOrderValue[] = u"ProviderOrder";
// The order is read into at most this many bytes, NUL included.
constexpr DWORD DspOrderBytes = 4096;
constexpr DWORD DspSelfOrderingVersion = 0x30002;

REGSAM DspProviderView() { return DsIsWindows2000() ? 0 : KEY_WOW64_64KEY; }

BOOL DspSetText(HKEY Key, LPCWSTR Name, std::u16string_view Text) {
    std::u16string text(Text);
    LSTATUS error =
        RegSetValueExW(Key, Name, 0, REG_SZ, (const BYTE*)text.c_str(), (DWORD)((text.size() + 1) * sizeof(WCHAR)));
    return error == ERROR_SUCCESS || DspFail(error);
}

// "<folder>[\<WOW64 subfolder>]\<module's file name>": the library's place beside the driver.
BOOL DspProviderPath(LPCWSTR Service, LPCWSTR ModulePath, LPCWSTR Wow64SubFolder, std::u16string* Path) {
    WCHAR folder[DspMaxPath];
    DWORD length = DspMaxPath;
    if (!DsResolveServiceImagePath(Service, folder, &length)) return FALSE;
    *Path = folder;
    std::u16string windows = DspWindowsFolder();
    BOOLEAN inWindows = DspStartsWith(*Path, windows) && (Path->size() == windows.size() || (*Path)[windows.size()] == u'\\');
    if (!inWindows && Wow64SubFolder && *Wow64SubFolder && DsIsWow64Process()) *Path += u"\\" + std::u16string(Wow64SubFolder);
    std::u16string_view module = ModulePath;
    SIZE_T slash = module.find_last_of(u'\\');
    *Path += u"\\" + std::u16string(slash == module.npos ? module : module.substr(slash + 1));
    return TRUE;
}

BOOL DspWriteProviderKey(LPCWSTR Service, LPCWSTR DeviceName, LPCWSTR ProviderName, const std::u16string& Path) {
    std::u16string keyPath = std::u16string(DS_REGKEY_SERVICES_ROOT) + u"\\" + Service + u"\\NetworkProvider";
    HKEY key;
    LSTATUS error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, NULL, 0, KEY_SET_VALUE | DspProviderView(),
                                    NULL, &key, NULL);
    if (error != ERROR_SUCCESS) return DspFail(error);
    BOOL done = DspSetText(key, u"DeviceName", DeviceName) && DspSetText(key, u"Name", ProviderName) &&
                DspSetText(key, u"ProviderPath", Path);
    DS_KEEP_ERROR keep;
    RegCloseKey(key);
    return done;
}

// The order's text (empty when there is none yet), with its key open for changes; a list
// longer than the bytes it is read into is ERROR_MORE_DATA and stays as it is.
BOOL DspReadOrder(PHKEY Key, std::u16string* Order) {
    LSTATUS error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, DspOrderKey, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, NULL,
                                    Key, NULL);
    if (error != ERROR_SUCCESS) return DspFail(error);
    DSP_HEAP_BUFFER text(DspOrderBytes + sizeof(WCHAR));
    DWORD type = 0, size = DspOrderBytes;
    error = text.Data() ? RegQueryValueExW(*Key, DspOrderValue, NULL, &type, text.Data(), &size) : ERROR_NOT_ENOUGH_MEMORY;
    Order->clear();
    if (error == ERROR_SUCCESS && type == REG_SZ) Order->assign((LPCWSTR)text.Data());
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return TRUE;
    RegCloseKey(*Key);
    return DspFail(error);
}

BOOL DspWriteOrder(HKEY Key, const std::u16string& Order) {
    if ((Order.size() + 1) * sizeof(WCHAR) > DspOrderBytes) return DspFail(ERROR_INSUFFICIENT_BUFFER);
    return DspSetText(Key, DspOrderValue, Order);
}

struct DSP_ORDER_ITEM {
    SIZE_T Start;
    SIZE_T End;  // the comma after it, or the end of the list
};

// The first item of the list that is the service, as a range of the list.
BOOL DspFindOrderItem(const std::u16string& Order, std::u16string_view Service, DSP_ORDER_ITEM* Item) {
    for (SIZE_T start = 0; start <= Order.size();) {
        SIZE_T end = Order.find(u',', start);
        if (end == Order.npos) end = Order.size();
        std::u16string_view item(Order.data() + start, end - start);
        SIZE_T first = item.find_first_not_of(u" \t"), last = item.find_last_not_of(u" \t");
        if (first != item.npos && DspSameText(item.substr(first, last - first + 1), Service)) {
            *Item = {start, end};
            return TRUE;
        }
        start = end + 1;
    }
    return FALSE;
}

}  // namespace

BOOL DsInstallNetworkProvider(LPCWSTR ServiceName, LPCWSTR ModulePath, LPCWSTR Wow64SubFolder, LPCWSTR DeviceName,
                              LPCWSTR ProviderName, PBOOL Reboot) {
    *Reboot = FALSE;
    BOOL exists = FALSE;
    if (!DsQueryService(ServiceName, &exists, NULL) || !exists) {
        if (!exists) SetLastError(ERROR_FILE_NOT_FOUND);
        DSP_LOG_FAILURE();
        return FALSE;
    }
    std::u16string path;
    DWORD versionMs = 0, versionLs = 0;
    if (!DspProviderPath(ServiceName, ModulePath, Wow64SubFolder, &path) ||
        !DspWriteProviderKey(ServiceName, DeviceName, ProviderName, path) ||
        !DsGetFileVersion(ModulePath, &versionMs, &versionLs)) {
        DSP_LOG_FAILURE();
        return FALSE;
    }
    if (versionMs > DspSelfOrderingVersion) return TRUE;
    HKEY key;
    std::u16string order;
    if (!DspReadOrder(&key, &order)) {
        DSP_LOG_FAILURE();
        return FALSE;
    }
    DSP_ORDER_ITEM item;
    BOOL done = TRUE;
    if (!DspFindOrderItem(order, ServiceName, &item)) {
        done = DspWriteOrder(key, order.empty() ? std::u16string(ServiceName) : ServiceName + (u"," + order));
        *Reboot = done;
    }
    if (!done) DSP_LOG_FAILURE();
    DS_KEEP_ERROR keep;
    RegCloseKey(key);
    return done;
}

BOOL DsUninstallNetworkProvider(LPCWSTR ServiceName, LPCSTR ProductInstanceName) {
    if (DsHasProductGuidValue(ServiceName, ProductInstanceName, TRUE)) return TRUE;
    HKEY key;
    std::u16string order;
    if (!DspReadOrder(&key, &order)) {
        DSP_LOG_FAILURE();
        return FALSE;
    }
    BOOL changed = FALSE;
    DSP_ORDER_ITEM item;
    while (DspFindOrderItem(order, ServiceName, &item)) {
        // With the comma before it, or the one after it when it is first.
        if (item.Start > 0) {
            order.erase(item.Start - 1, item.End - item.Start + 1);
        } else {
            order.erase(0, item.End < order.size() ? item.End + 1 : item.End);
        }
        changed = TRUE;
    }
    BOOL done = !changed || DspWriteOrder(key, order);
    if (!done) DSP_LOG_FAILURE();
    DS_KEEP_ERROR keep;
    RegCloseKey(key);
    return done;
}
