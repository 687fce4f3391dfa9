// The small records the bus keeps per storage: its icon record and data record, its owner,
// and the list of the processes allowed to use it. A sized read never hands the driver a
// buffer of less than 4 bytes, so the needed size always comes back.
#include <string.h>

#include "storlibup.h"

namespace {

BOOL StorLibpSizedRead(StorageId Id, DWORD Code, PVOID Buffer, PULONG Length) {
    ULONG capacity = *Length;
    ULONG local = 0;
    PVOID target = capacity < sizeof(ULONG) ? &local : Buffer;
    DWORD size = capacity < sizeof(ULONG) ? sizeof(ULONG) : capacity;
    DWORD returned = 0;
    if (StorLibpStorageRequest(Id, Code, NULL, 0, target, size, &returned)) {
        if (target == Buffer) {
            *Length = returned;
            return TRUE;
        }
        *Length = returned < sizeof(ULONG) ? sizeof(ULONG) : returned;
        return StorLibpFail(ERROR_MORE_DATA);
    }
    // The driver's ERROR_MORE_DATA carries the needed size in 4 bytes.
    if (GetLastError() == ERROR_MORE_DATA && returned == sizeof(ULONG)) {
        ULONG needed;
        memcpy(&needed, target, sizeof(needed));
        *Length = needed;
        return FALSE;
    }
    STORLIBP_LOG_ERROR();
    *Length = 0;
    return FALSE;
}

BOOL StorLibpSimpleRequest(StorageId Id, DWORD Code, const VOID* Input, DWORD InputLength, PVOID Output,
                           DWORD OutputLength) {
    if (StorLibpStorageRequest(Id, Code, Input, InputLength, Output, OutputLength, NULL)) return TRUE;
    STORLIBP_LOG_ERROR();
    return FALSE;
}

// An image name as the driver keeps it: a name that holds a backslash is the NT name of that
// file; no NUL either way.
BOOL StorLibpChangeProcessList(StorageId Id, DWORD Code, LPCWSTR ImageName) {
    if (!ImageName || !*ImageName) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    std::u16string name = ImageName;
    if (name.find(u'\\') != name.npos) {
        ULONG length = 0;
        StorLibGetNtFileName(ImageName, NULL, &length);
        if (GetLastError() != ERROR_MORE_DATA) return STORLIBP_FAIL_LOGGED(GetLastError());
        STORLIBP_BUFFER ntName;
        if (!ntName.Resize(length) || !StorLibGetNtFileName(ImageName, (LPWSTR)ntName.Data(), &length)) {
            STORLIBP_LOG_ERROR();
            return FALSE;
        }
        name = (LPCWSTR)ntName.Data();
    }
    return StorLibpSimpleRequest(Id, Code, name.data(), (DWORD)(name.size() * sizeof(WCHAR)), NULL, 0);
}

}  // namespace

BOOL StorLibSetStorageIcon(StorageId Id, const VOID* Record, ULONG Length) {
    return StorLibpSimpleRequest(Id, IOCTL_STORLIB_SET_ICON_RECORD, Record, Record ? Length : 0, NULL, 0);
}

BOOL StorLibGetStorageIcon(StorageId Id, PVOID Record, PULONG Length) {
    return StorLibpSizedRead(Id, IOCTL_STORLIB_GET_ICON_RECORD, Record, Length);
}

BOOL StorLibSetStorageData(StorageId Id, const VOID* Data, ULONG Length) {
    return StorLibpSimpleRequest(Id, IOCTL_STORLIB_SET_DATA_RECORD, Data, Data ? Length : 0, NULL, 0);
}

BOOL StorLibGetStorageData(StorageId Id, PVOID Data, PULONG Length) {
    return StorLibpSizedRead(Id, IOCTL_STORLIB_GET_DATA_RECORD, Data, Length);
}

BOOL StorLibSetStorageOwner(StorageId Id, ULONG Owner) {
    return StorLibpSimpleRequest(Id, IOCTL_STORLIB_SET_OWNER, &Owner, sizeof(Owner), NULL, 0);
}

BOOL StorLibQueryStorageOwner(StorageId Id, PULONG Owner) {
    ULONG owner = 0;
    if (!StorLibpSimpleRequest(Id, IOCTL_STORLIB_SET_OWNER, NULL, 0, &owner, sizeof(owner))) return FALSE;
    *Owner = owner;
    return TRUE;
}

BOOL StorLibAddProcess(StorageId Id, LPCWSTR ImageName) {
    return StorLibpChangeProcessList(Id, IOCTL_STORLIB_ADD_PROCESS, ImageName);
}

BOOL StorLibRemoveProcess(StorageId Id, LPCWSTR ImageName) {
    return StorLibpChangeProcessList(Id, IOCTL_STORLIB_REMOVE_PROCESS, ImageName);
}

BOOL StorLibGetProcessCount(StorageId Id, PULONG Count) {
    ULONG count = 0;
    if (!StorLibpSimpleRequest(Id, IOCTL_STORLIB_GET_PROCESS_COUNT, NULL, 0, &count, sizeof(count))) return FALSE;
    *Count = count;
    return TRUE;
}

BOOL StorLibEnumProcesses(StorageId Id, PVOID Buffer, PULONG Length) {
    return StorLibpSizedRead(Id, IOCTL_STORLIB_ENUM_PROCESSES, Buffer, Length);
}

BOOL StorLibClearProcessList(StorageId Id) {
    return StorLibpSimpleRequest(Id, IOCTL_STORLIB_CLEAR_PROCESS_LIST, NULL, 0, NULL, 0);
}

BOOL StorLibIsCallerAllowed(StorageId Id) {
    return StorLibpSimpleRequest(Id, IOCTL_STORLIB_IS_CALLER_ALLOWED, NULL, 0, NULL, 0);
}
