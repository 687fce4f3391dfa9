// The service control manager's handles: the manager and its services opened with the rights
// their default security grants the caller (Administrators and LocalSystem everything, other
// users connecting, enumerating and querying), services created and marked for deletion.
// The database itself is the machine's (platform/services.h), so the services the machine
// starts at boot and those a program manages here are one set.
#include <platform/services.h>

#include <mutex>
#include <unordered_set>

#include "advp.h"

namespace {

// Hands out handles to the service manager and to services, and checks them on later calls. An
// open or create call validates its arguments, has AdvpGrant settle the rights, asks the machine's
// database for the service and wraps the result in an ADVP_SC_OBJECT recorded in AdvpScHandles.
// Later calls pass the handle through AdvpScObject, which tests it against that set and against
// the rights fixed when it was opened. A service handle stands for one reference on its service,
// given back in CloseServiceHandle.
constexpr SIZE_T AdvpMaxServiceName = 256;

// These masks cap what a caller who is not an administrator can be granted.
// SC_MANAGER_CREATE_SERVICE, SERVICE_START, SERVICE_STOP and DELETE are absent, so asking such a
// caller's handle for one of them fails at open time.
constexpr ACCESS_MASK AdvpManagerUserRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr ACCESS_MASK AdvpServiceUserRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                              SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                              SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// GenericAll doubles as the ceiling for administrators in AdvpGrant, so a right missing from it
// can be granted to no one.
const GENERIC_MAPPING AdvpManagerMapping = {
    STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
    STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
const GENERIC_MAPPING AdvpServiceMapping = {
    STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
        SERVICE_ENUMERATE_DEPENDENTS,
    STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG,
    STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS};

// The handles given out and not yet closed: a stale or foreign handle is refused, never read.
std::mutex AdvpScHandlesLock;
std::unordered_set<ADVP_SC_OBJECT*> AdvpScHandles;

// Generic bits are replaced by the specific rights of the object type, and other bits,
// MAXIMUM_ALLOWED among them, pass through unchanged. The result can then be compared bit by bit
// with the specific rights allowed.
ACCESS_MASK AdvpMapGeneric(ACCESS_MASK Access, const GENERIC_MAPPING& Mapping) {
    ACCESS_MASK mapped = Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (Access & GENERIC_READ) mapped |= Mapping.GenericRead;
    if (Access & GENERIC_WRITE) mapped |= Mapping.GenericWrite;
    if (Access & GENERIC_EXECUTE) mapped |= Mapping.GenericExecute;
    if (Access & GENERIC_ALL) mapped |= Mapping.GenericAll;
    return mapped;
}

// The rights the default security grants the caller out of those asked for; FALSE (access
// denied) when one asked for is not granted. MAXIMUM_ALLOWED asks for all that may be granted.
BOOL AdvpGrant(ACCESS_MASK Desired, const GENERIC_MAPPING& Mapping, ACCESS_MASK UserRights, ACCESS_MASK* Granted) {
    ACCESS_MASK allowed = AdvpCallerIsAdministrator() ? Mapping.GenericAll : UserRights;
    // For an ordinary user, GENERIC_READ on the manager maps to rights that are all in
    // AdvpManagerUserRights and is granted. GENERIC_WRITE brings in SC_MANAGER_CREATE_SERVICE and
    // is refused as a whole; rights are not trimmed to what is allowed.
    ACCESS_MASK asked = AdvpMapGeneric(Desired, Mapping);
    *Granted = asked & MAXIMUM_ALLOWED ? allowed | (asked & ~MAXIMUM_ALLOWED) : asked;
    // Rights named beside MAXIMUM_ALLOWED are still tested here, so that flag does not hide a
    // request for something not allowed.
    if ((*Granted & ~allowed) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// The object belongs to the handle set from here until CloseServiceHandle removes and deletes it.
// The handle value is the object's own address.
SC_HANDLE AdvpNewScHandle(ADVP_SC_KIND Kind, ACCESS_MASK Granted, const std::u16string& Name) {
    ADVP_SC_OBJECT* object = new ADVP_SC_OBJECT{Kind, Granted, Name};
    std::lock_guard<std::mutex> guard(AdvpScHandlesLock);
    AdvpScHandles.insert(object);
    return (SC_HANDLE)object;
}

BOOLEAN AdvpIsLocalMachine(LPCWSTR MachineName) { return !MachineName || !*MachineName; }

// A name the service database can hold: not empty, at most 256 characters, no slashes.
BOOL AdvpCheckServiceName(LPCWSTR Name) {
    // NULL is treated as an empty name and refused with it. A name of 256 characters passes and
    // one of 257 fails.
    std::u16string_view name = Name ? Name : u"";
    if (name.empty() || name.size() > AdvpMaxServiceName || name.find_first_of(u"\\/") != name.npos) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN AdvpIsDriverType(DWORD Type) { return Type == SERVICE_KERNEL_DRIVER || Type == SERVICE_FILE_SYSTEM_DRIVER; }

}  // namespace

// Turns a handle into its object, or sets the last error and returns NULL. A handle of the wrong
// kind counts as invalid, while a handle of the right kind must hold every bit of Rights. The
// object stays owned by the handle set, so callers must not delete it.
ADVP_SC_OBJECT* AdvpScObject(SC_HANDLE Handle, ADVP_SC_KIND Kind, ACCESS_MASK Rights) {
    ADVP_SC_OBJECT* object = (ADVP_SC_OBJECT*)Handle;
    {
        std::lock_guard<std::mutex> guard(AdvpScHandlesLock);
        // Membership is tested first, so Kind is read only through a pointer known to be in the
        // set. Swapping the two tests would read memory at whatever address the caller passed.
        if (!AdvpScHandles.count(object) || object->Kind != Kind) object = NULL;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    if ((object->Granted & Rights) != Rights) {
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    return object;
}

// Gives general object statuses their service meaning. It returns FALSE for these cases, so that a
// caller can fail with its result in one statement.
BOOL AdvpSetLastScmError(NTSTATUS Status) {
    switch (Status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    case STATUS_OBJECT_NAME_COLLISION:
        SetLastError(ERROR_SERVICE_EXISTS);
        return FALSE;
    case STATUS_DELETE_PENDING:
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    return AdvpSetLastNtError(Status);
}

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (!AdvpFaultCheck("OpenSCManagerW")) return NULL;
    if (!AdvpIsLocalMachine(lpMachineName)) {
        SetLastError(ERROR_BAD_NETPATH);
        return NULL;
    }
    if (lpDatabaseName && std::u16string_view(lpDatabaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return NULL;
    }
    ACCESS_MASK granted;
    // The connect right is added to whatever was asked for, so even a request for no rights gives
    // a handle that OpenServiceW accepts.
    if (!AdvpGrant(dwDesiredAccess | SC_MANAGER_CONNECT, AdvpManagerMapping, AdvpManagerUserRights, &granted)) {
        return NULL;
    }
    return AdvpNewScHandle(AdvpScManager, granted, {});
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!AdvpFaultCheck("OpenServiceW")) return NULL;
    if (!AdvpScObject(hSCManager, AdvpScManager, SC_MANAGER_CONNECT) || !AdvpCheckServiceName(lpServiceName)) {
        return NULL;
    }
    ACCESS_MASK granted;
    if (!AdvpGrant(dwDesiredAccess, AdvpServiceMapping, AdvpServiceUserRights, &granted)) return NULL;
    // The reference is taken only after the name and rights have passed, so those failures have
    // nothing to undo. CloseServiceHandle releases it.
    NTSTATUS status = MachineReferenceService(lpServiceName);
    if (!NT_SUCCESS(status)) {
        AdvpSetLastScmError(status);
        return NULL;
    }
    return AdvpNewScHandle(AdvpScService, granted, lpServiceName);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
    if (!AdvpFaultCheck("CreateServiceW")) return NULL;
    if (!AdvpScObject(hSCManager, AdvpScManager, SC_MANAGER_CREATE_SERVICE) ||
        !AdvpCheckServiceName(lpServiceName)) {
        return NULL;
    }
    // Only the two driver types are accepted, and a tag, dependencies or an account name is
    // refused rather than ignored. The values are unsigned, so one upper bound covers the range:
    // start types 0 to 4 pass and 5 fails.
    if (!AdvpIsDriverType(dwServiceType) || dwStartType > SERVICE_DISABLED ||
        dwErrorControl > SERVICE_ERROR_CRITICAL || !lpBinaryPathName || !*lpBinaryPathName || lpdwTagId ||
        (lpDependencies && *lpDependencies) || (lpServiceStartName && *lpServiceStartName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    ACCESS_MASK granted;
    // Rights are settled before the service is created, so a refused request leaves no new service
    // in the database.
    if (!AdvpGrant(dwDesiredAccess, AdvpServiceMapping, AdvpServiceUserRights, &granted)) return NULL;
    MACHINE_SERVICE_CONFIG config;
    config.Type = dwServiceType;
    config.Start = dwStartType;
    config.ErrorControl = dwErrorControl;
    config.ImagePath = lpBinaryPathName;
    // An empty group or display name leaves the field unset, the same as NULL. An unset display
    // name later reads back as the service name.
    if (lpLoadOrderGroup && *lpLoadOrderGroup) config.Group = lpLoadOrderGroup;
    if (lpDisplayName && *lpDisplayName) config.DisplayName = lpDisplayName;
    NTSTATUS status = MachineCreateService(lpServiceName, config);
    if (!NT_SUCCESS(status)) {
        AdvpSetLastScmError(status);
        return NULL;
    }
    // No separate reference is taken here, yet closing the handle drops one, so this relies on
    // MachineCreateService leaving one held for the creator.
    return AdvpNewScHandle(AdvpScService, granted, lpServiceName);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    ADVP_SC_OBJECT* object = (ADVP_SC_OBJECT*)hSCObject;
    {
        std::lock_guard<std::mutex> guard(AdvpScHandlesLock);
        // Erasing under the lock decides which caller owns the object from here on. A second close
        // of the same handle finds nothing to erase and fails without touching the object.
        if (!AdvpScHandles.erase(object)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // Manager handles hold no reference, so only service handles give one back. This must come
    // before the delete, because the name is read from the object.
    if (object->Kind == AdvpScService) MachineDereferenceService(object->Name);
    delete object;
    return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
    if (!AdvpFaultCheck("DeleteService")) return FALSE;
    ADVP_SC_OBJECT* service = AdvpScObject(hService, AdvpScService, DELETE);
    if (!service) return FALSE;
    // The service is only marked, and this handle remains open; the caller still has to close it.
    NTSTATUS status = MachineMarkServiceForDeletion(service->Name);
    return NT_SUCCESS(status) ? TRUE : AdvpSetLastScmError(status);
}
