// advapi32 internals shared by its files.
#pragma once

#include <platform/userheap.h>
#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

// A key named relative to a predefined key or an open key, as the kernel is asked for it.
struct ADVP_KEY_NAME {
    HANDLE Root;          // NULL: Path is a full NT path
    std::u16string Path;  // the view applied
    SIZE_T KnownLength;   // the leading part of Path that names a key that always exists
    REGSAM View;          // the view bits asked for, or those of the key it is named below
    USER_U16STRING Asked;  // the part of Path the kernel is asked for, in the process's memory
    UNICODE_STRING Name;
    OBJECT_ATTRIBUTES Attributes;
};
// The name of SubKey (NULL or empty: the key itself) below Parent in the view Access asks
// for; ERROR_INVALID_HANDLE for a predefined key this machine does not have.
LSTATUS AdvpResolveKey(HKEY Parent, LPCWSTR SubKey, REGSAM Access, ADVP_KEY_NAME* Name);
// Points Name's attributes at the first Length characters of its path.
POBJECT_ATTRIBUTES AdvpKeyAttributes(ADVP_KEY_NAME* Name, SIZE_T Length);

// Keys this library opened keep their full NT path and view bits, so that names below them
// see the view.
VOID AdvpRememberKey(HKEY Key, const ADVP_KEY_NAME& Name);
VOID AdvpForgetKey(HKEY Key);

// A handle to an open key or predefined key for a value operation; a predefined key is
// opened for the call and closed after it.
class ADVP_OPEN_KEY {
public:
    ADVP_OPEN_KEY(HKEY Key, ACCESS_MASK Access);
    ~ADVP_OPEN_KEY();
    ADVP_OPEN_KEY(const ADVP_OPEN_KEY&) = delete;
    ADVP_OPEN_KEY& operator=(const ADVP_OPEN_KEY&) = delete;
    LSTATUS Error() const { return Error_; }
    HANDLE Handle() const { return Handle_; }

private:
    HANDLE Handle_ = NULL;
    BOOLEAN Owned_ = FALSE;
    LSTATUS Error_ = ERROR_SUCCESS;
};
BOOLEAN AdvpIsPredefinedKey(HKEY Key);

// The names of the subkeys of an open key.
std::vector<std::u16string> AdvpSubKeyNames(HANDLE Key);

// A test may make an advapi32 routine fail by name (platform/fault.h): FALSE, with the
// injected status's error as the last error, when it does.
BOOL AdvpFaultCheck(PCSTR Routine);
// The same for a registry function: the error it is to return, or ERROR_SUCCESS.
LSTATUS AdvpFaultError(PCSTR Routine);
BOOL AdvpSetLastNtError(NTSTATUS Status);

// Event logs: "Application", "System", ... under HKLM\SYSTEM\CurrentControlSet\Services\EventLog.
// The log a source writes to: the one whose key has the source's subkey, else Application.
std::u16string AdvpLogOfSource(const std::u16string& SourceName);
// The log a reader opens: the log of that name, else the log of that source.
std::u16string AdvpLogToRead(const std::u16string& Name);

// The service control manager (scm.cpp). A handle is the manager's or one service's, with
// the rights granted at its opening.
enum ADVP_SC_KIND { AdvpScManager, AdvpScService };
struct ADVP_SC_OBJECT {
    ADVP_SC_KIND Kind;
    ACCESS_MASK Granted;
    std::u16string Name;  // a service's
};
// The live object of a handle of that kind holding the rights asked for: else NULL, with
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED as the last error.
ADVP_SC_OBJECT* AdvpScObject(SC_HANDLE Handle, ADVP_SC_KIND Kind, ACCESS_MASK Rights);
// The Win32 error of a status of the service database, set as the last error.
BOOL AdvpSetLastScmError(NTSTATUS Status);
// The caller's effective token holds the Administrators group enabled or is LocalSystem's.
BOOLEAN AdvpCallerIsAdministrator();
