// The function drivers the machine knows by device id, as Windows finds them through the INF
// of a child's ids: a child's hardware ids are matched first, then its compatible ids, each
// list in its own order.
#include "pnpp.h"

#include <algorithm>

namespace {

// Keeps a table from device id to driver object and picks a driver for a child's id lists.
// Registration, lookup and removal each take PnpLock themselves, while PnpDriverForIdLocked
// expects it to be held. An entry owns one reference on its driver, taken on registration and
// dropped once the entry has left the table; a successful lookup gives its caller a further one to
// drop.
std::vector<PNP_FUNCTION_DRIVER> PnpFunctionDrivers;  // under PnpLock

// The entries of a multi-string without its terminating empty one.
std::vector<std::u16string> PnpSplitIds(const std::u16string& Ids) {
    // "A\0B\0", four characters, gives A and B: after B the start is 4, the size, and the loop
    // ends.
    std::vector<std::u16string> ids;
    for (size_t start = 0; start < Ids.size();) {
        size_t end = Ids.find(u'\0', start);
        if (end == std::u16string::npos) end = Ids.size();
        ids.push_back(Ids.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

// The comparison ignores case. The pointer comes back unreferenced, so it is good only while
// PnpLock keeps the entry in the table.
PDRIVER_OBJECT PnpDriverForIdLocked(const std::u16string& Id) {
    for (const PNP_FUNCTION_DRIVER& entry : PnpFunctionDrivers) {
        UNICODE_STRING a = {(USHORT)(entry.Id.size() * sizeof(WCHAR)), (USHORT)(entry.Id.size() * sizeof(WCHAR)),
                            (PWCH)entry.Id.data()};
        UNICODE_STRING b = {(USHORT)(Id.size() * sizeof(WCHAR)), (USHORT)(Id.size() * sizeof(WCHAR)), (PWCH)Id.data()};
        if (RtlEqualUnicodeString(&a, &b, TRUE)) return entry.Driver;
    }
    return NULL;
}

}  // namespace

NTSTATUS PlatPnpRegisterFunctionDriver(const std::u16string& Id, PDRIVER_OBJECT Driver) {
    if (Driver->DriverExtension == NULL || Driver->DriverExtension->AddDevice == NULL) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(PnpLock);
    if (PnpDriverForIdLocked(Id) != NULL) return STATUS_OBJECT_NAME_COLLISION;
    ObReferenceObject(Driver);
    PnpFunctionDrivers.push_back({Id, Driver});
    return STATUS_SUCCESS;
}

VOID PlatPnpUnregisterFunctionDriver(PDRIVER_OBJECT Driver) {
    std::vector<PNP_FUNCTION_DRIVER> gone;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        // Registration keeps ids unique, so the reordering that partition does cannot change a
        // lookup.
        auto kept = std::partition(PnpFunctionDrivers.begin(), PnpFunctionDrivers.end(),
                                   [&](const PNP_FUNCTION_DRIVER& entry) { return entry.Driver != Driver; });
        gone.assign(kept, PnpFunctionDrivers.end());
        PnpFunctionDrivers.erase(kept, PnpFunctionDrivers.end());
    }
    // Dropped outside PnpLock, so nothing that a last dereference sets off runs under it.
    for (const PNP_FUNCTION_DRIVER& entry : gone) ObDereferenceObject(entry.Driver);
}

PDRIVER_OBJECT PnpFunctionDriverFor(const std::u16string& HardwareIds, const std::u16string& CompatibleIds) {
    std::lock_guard<std::mutex> guard(PnpLock);
    for (const std::u16string* list : {&HardwareIds, &CompatibleIds}) {
        for (const std::u16string& id : PnpSplitIds(*list)) {
            PDRIVER_OBJECT driver = PnpDriverForIdLocked(id);
            if (driver == NULL) continue;
            // Referenced before the lock goes, or an unregistration could drop the last reference
            // first.
            ObReferenceObject(driver);
            return driver;
        }
    }
    return NULL;
}

VOID PnpForgetFunctionDrivers() {
    std::vector<PNP_FUNCTION_DRIVER> gone;
    {
        std::lock_guard<std::mutex> guard(PnpLock);
        gone.swap(PnpFunctionDrivers);
    }
    for (const PNP_FUNCTION_DRIVER& entry : gone) ObDereferenceObject(entry.Driver);
}
