// The product records on a driver service key: a Guid-<product> value for each product
// installed on the service, and InstallationCounter for installations under the default
// product. Opened in the 64-bit view.
#include "dsinstp.h"

namespace {

// Compared with a length that leaves out the terminating null: a key name of 59 characters is
// still looked at, one of 60 is passed over.
constexpr SIZE_T DspMaxServiceName = 59;

std::u16string DspServiceKey(LPCWSTR ServiceName) { return std::u16string(DS_REGKEY_SERVICES_ROOT u"\\") + ServiceName; }

// Callers pass only the rights they need, as the 64-bit view is added here. On success the caller
// owns Key and must close it.
BOOL DspOpenServiceKey(LPCWSTR ServiceName, REGSAM Access, PHKEY Key) {
    LSTATUS error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, DspServiceKey(ServiceName).c_str(), 0, Access | KEY_WOW64_64KEY, Key);
    return error == ERROR_SUCCESS ? TRUE : DspFail(error);
}

std::vector<std::u16string> DspValueNames(HKEY Key) {
    std::vector<std::u16string> names;
    WCHAR name[256];
    for (DWORD index = 0;; index++) {
        // RegEnumValueW overwrites length with the name's own length, so it is reset on each turn;
        // otherwise a short name would shrink the buffer offered for the next one.
        DWORD length = 256;
        if (RegEnumValueW(Key, index, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

BOOLEAN DspIsGuidValue(const std::u16string& Name) { return DspStartsWith(Name, DS_REGVALUE_GUID_PREFIX); }

// The service holds a Guid value that the test accepts.
template <typename Test>
BOOL DspAnyGuidValue(LPCWSTR ServiceName, Test Accept) {
    HKEY key;
    if (!DspOpenServiceKey(ServiceName, KEY_QUERY_VALUE, &key)) return FALSE;
    BOOL found = FALSE;
    // The prefix is tested first, so Accept sees Guid values alone and InstallationCounter can't
    // count as a product.
    for (const std::u16string& name : DspValueNames(key)) found |= DspIsGuidValue(name) && Accept(name);
    RegCloseKey(key);
    // A service without a matching value gives the same error as a service key that doesn't exist.
    return found ? TRUE : DspFail(ERROR_FILE_NOT_FOUND);
}

// A count of 0 is stored as no value at all. Deleting a value that is already absent counts as
// success, so writing 0 twice works.
BOOL DspWriteCounter(LPCWSTR ServiceName, DWORD Count) {
    HKEY key;
    if (!DspOpenServiceKey(ServiceName, KEY_SET_VALUE, &key)) return FALSE;
    LSTATUS error = Count ? RegSetValueExW(key, u"InstallationCounter", 0, REG_DWORD, (const BYTE*)&Count, sizeof(Count))
                          : RegDeleteValueW(key, u"InstallationCounter");
    RegCloseKey(key);
    if (error == ERROR_FILE_NOT_FOUND && !Count) error = ERROR_SUCCESS;
    return error == ERROR_SUCCESS ? TRUE : DspFail(error);
}

}  // namespace

std::u16string DspProductValueName(LPCSTR ProductInstanceName) {
    std::u16string name = DS_REGVALUE_GUID_PREFIX u"-";
    // The cast widens each byte unsigned: 0xE9 becomes U+00E9, where a signed char would give
    // U+FFE9. The name must not be NULL here.
    for (LPCSTR c = ProductInstanceName; *c; c++) name.push_back((unsigned char)*c);
    return name;
}

BOOLEAN DspIsDefaultProduct(LPCSTR ProductInstanceName) {
    std::string_view name = ProductInstanceName ? ProductInstanceName : "";
    std::string_view guid = DS_DEFAULT_PRODUCT_GUID;
    // Keeps the iterator arithmetic below inside the string. A NULL name was turned into an empty
    // one and ends here with FALSE.
    if (name.size() < guid.size()) return FALSE;
    std::u16string tail(name.end() - guid.size(), name.end());
    // What precedes the GUID must be exactly "torv6-", compared byte for byte: "TORV6-" or
    // "xtorv6-" before the right GUID gives FALSE.
    return DspSameText(tail, u"" DS_DEFAULT_PRODUCT_GUID) && name.substr(0, name.size() - guid.size()) == "torv6-";
}

BOOL DsFindServiceByProductGuid(LPCWSTR Prefix, LPCSTR ProductInstanceName, DWORD Index, LPWSTR Name,
                                DWORD NameLength, PDWORD Needed) {
    HKEY services;
    LSTATUS error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, DS_REGKEY_SERVICES_ROOT, 0,
                                  KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY, &services);
    if (error != ERROR_SUCCESS) return DspFail(error);
    WCHAR service[256];
    DWORD found = 0;
    for (DWORD index = 0;; index++) {
        DWORD length = 256;
        if (RegEnumKeyExW(services, index, service, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
        if (length > DspMaxServiceName || (Prefix && !DspStartsWith(service, Prefix))) continue;
        if (!DsHasProductGuidValue(service, ProductInstanceName, FALSE)) continue;
        // Index counts matches from 0, not keys. With Index 1 the first match compares 0 and is
        // passed over, the second compares 1 and is returned.
        if (found++ != Index) continue;
        RegCloseKey(services);
        if (Needed) *Needed = length + 1;
        // For "torv6" length is 5 and Needed 6, so a buffer of 5 fails and one of 6 succeeds. A
        // NULL Name fails likewise, after Needed was set, which serves to ask for the size.
        if (!Name || NameLength <= length) return DspFail(ERROR_MORE_DATA);
        memcpy(Name, service, (length + 1) * sizeof(WCHAR));
        return TRUE;
    }
    RegCloseKey(services);
    return DspFail(ERROR_FILE_NOT_FOUND);
}

BOOL DsHasProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName, BOOL AnotherThanThis) {
    // With no product given, one Guid value of whatever product is enough and AnotherThanThis
    // plays no part.
    if (!ProductInstanceName) return DspAnyGuidValue(ServiceName, [](const std::u16string&) { return TRUE; });
    std::u16string own = DspProductValueName(ProductInstanceName);
    return DspAnyGuidValue(ServiceName, [&](const std::u16string& Name) {
        // The inequality works as an exclusive or: FALSE accepts the product's own value, TRUE
        // accepts the values of others. If Guid-A is the only value, asking for A gives TRUE and
        // asking for another than A gives FALSE.
        return DspSameText(Name, own) != (AnotherThanThis != FALSE);
    });
}

BOOL DsSetProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName) {
    HKEY key;
    if (!DspOpenServiceKey(ServiceName, KEY_SET_VALUE, &key)) return FALSE;
    // The lookups here test the value's name alone, so the data carries no meaning to them.
    DWORD one = 1;
    LSTATUS error = RegSetValueExW(key, DspProductValueName(ProductInstanceName).c_str(), 0, REG_DWORD,
                                   (const BYTE*)&one, sizeof(one));
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? TRUE : DspFail(error);
}

BOOL DsDeleteProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName) {
    HKEY key;
    if (!DspOpenServiceKey(ServiceName, KEY_SET_VALUE, &key)) return FALSE;
    // Unlike the counter, a value that is already absent is reported as a failure.
    LSTATUS error = RegDeleteValueW(key, DspProductValueName(ProductInstanceName).c_str());
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? TRUE : DspFail(error);
}

BOOL DsGetInstallationCounter(LPCWSTR ServiceName, PDWORD Count) {
    *Count = 0;
    HKEY key;
    if (!DspOpenServiceKey(ServiceName, KEY_QUERY_VALUE, &key)) return FALSE;
    DWORD type = REG_NONE, value = 0, size = sizeof(value);
    LSTATUS error = RegQueryValueExW(key, u"InstallationCounter", NULL, &type, (LPBYTE)&value, &size);
    RegCloseKey(key);
    // An absent value, another type or another size leaves the count at 0 and still returns TRUE;
    // FALSE means that the service key could not be opened.
    if (error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value)) *Count = value;
    return TRUE;
}

BOOL DsIncrementInstallationCounter(LPCWSTR ServiceName) {
    DWORD count;
    if (!DsGetInstallationCounter(ServiceName, &count)) return FALSE;
    // Wrapping from MAXDWORD to 0 would make DspWriteCounter delete the value, so the increment is
    // refused instead.
    return count == MAXDWORD ? DspFail(ERROR_ARITHMETIC_OVERFLOW) : DspWriteCounter(ServiceName, count + 1);
}

BOOL DsDecrementInstallationCounter(LPCWSTR ServiceName) {
    DWORD count;
    if (!DsGetInstallationCounter(ServiceName, &count)) return FALSE;
    // Going from 1 to 0 removes the value, and a count of 0 stays 0 and succeeds.
    return DspWriteCounter(ServiceName, count ? count - 1 : 0);
}
