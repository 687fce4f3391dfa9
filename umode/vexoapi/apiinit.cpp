// Binding the API to the installed driver: the product's instance name, its driver service
// and the storage bus GUID the service keeps, held for the process.
#include <drvsup.h>

#include <cstring>

#include "vexoapi.h"
#include "vexolog.h"

namespace {

constexpr char ProductPrefix[] = "torv6-";
constexpr SIZE_T MaxProductNameLength = VEXO_PRODUCT_ID_SIZE - sizeof(ProductPrefix);  // 193
constexpr DWORD BusGuidValueSize = 78;  // bytes: a braced GUID and its NUL

// Written by the initialising thread before any storage exists.
WCHAR ServiceName[VEXO_SERVICE_NAME_LENGTH];

BOOL FindDriverService(LPCSTR ProductId, LPWSTR Name) {
    DWORD needed = 0;
    if (DsFindServiceByProductGuid(u"torv6", ProductId, 0, Name, VEXO_SERVICE_NAME_LENGTH, &needed)) return TRUE;
    DWORD error = GetLastError();
    return VEXO_FAIL(error == ERROR_FILE_NOT_FOUND ? ERROR_FS_DRIVER_REQUIRED : error);
}

BOOL ReadBusGuid(LPCWSTR Service, GUID* Guid) {
    WCHAR text[BusGuidValueSize / sizeof(WCHAR) + 1] = {};
    DWORD type = 0;
    DWORD size = BusGuidValueSize;
    if (!DsQueryServiceParameter(Service, u"StorLibBusGuid", &type, (LPBYTE)text, &size))
        return VEXO_FAIL(GetLastError());
    if (type != REG_SZ || !DsStringToGuid(text, Guid)) return VEXO_FAIL(ERROR_INVALID_DATA);
    return TRUE;
}

}  // namespace

BOOL VexoApiMakeProductId(LPCSTR ProductName, LPSTR Buffer) {
    SIZE_T length = strlen(ProductName);
    if (length > MaxProductNameLength) return VEXO_FAIL(ERROR_INVALID_PARAMETER);
    memcpy(Buffer, ProductPrefix, sizeof(ProductPrefix) - 1);
    memcpy(Buffer + sizeof(ProductPrefix) - 1, ProductName, length + 1);
    return TRUE;
}

BOOL VexoApiInitialize(LPCSTR ProductName) {
    CHAR productId[VEXO_PRODUCT_ID_SIZE];
    if (!VexoApiMakeProductId(ProductName, productId)) return FALSE;
    WCHAR service[VEXO_SERVICE_NAME_LENGTH] = {};
    if (!FindDriverService(productId, service)) return FALSE;
    GUID busGuid;
    if (!ReadBusGuid(service, &busGuid)) return FALSE;
    StorLibBusGuid = busGuid;
    memcpy(ServiceName, service, sizeof(ServiceName));
    return TRUE;
}

LPCWSTR VexoApiServiceName() { return ServiceName; }
