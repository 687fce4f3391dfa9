// The driver support library's helpers: the Service Control Manager, tokens and privileges,
// WOW64 redirection, file versions, texts and GUIDs, and the native routines of ntdll bound
// by name. Each returns a BOOL (unless said otherwise) and leaves the Windows error as the
// last error, kept across its own clean-up.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>

// Keeps the last error of a failure across the clean-up that follows it.
class DS_KEEP_ERROR {
public:
    DS_KEEP_ERROR() : Error_(GetLastError()) {}
    ~DS_KEEP_ERROR() { SetLastError(Error_); }

private:
    DWORD Error_;
};

// Services: keys under HKLM\SYSTEM\CurrentControlSet\Services.

// A missing service is success with *Exists FALSE; Status, when given, gets its status.
BOOL DsQueryService(LPCWSTR ServiceName, PBOOL Exists, LPSERVICE_STATUS Status);
// ERROR_SERVICE_ALREADY_RUNNING is success; a start pending is polled up to 10 times every
// 500 ms.
BOOL DsStartService(LPCWSTR ServiceName);
// Asks PrepareForStop (when given) first; its FALSE fails the stop. Does not wait for the
// stopped state.
typedef BOOL (*DS_PREPARE_FOR_STOP)(LPCWSTR ServiceName);
BOOL DsStopService(LPCWSTR ServiceName, DS_PREPARE_FOR_STOP PrepareForStop);
BOOL DsDeleteService(LPCWSTR ServiceName);
// The configured image path as a Win32 path, in a new LocalAlloc block (LocalFree).
BOOL DsGetServiceImagePath(LPCWSTR ServiceName, LPWSTR* ImagePath);
// The folder of the service's ImagePath; an image in or below System32 gives the System32
// folder. *Length: the buffer's characters in, the folder's out (with the NUL when short:
// ERROR_INSUFFICIENT_BUFFER).
BOOL DsResolveServiceImagePath(LPCWSTR ServiceName, LPWSTR Folder, PDWORD Length);
// The first service named BaseName or BaseName-<digits> whose image folder holds ModulePath
// at a path boundary (a folder of System32 stands for the Windows folder); its name into
// Name (at least 60 characters). None: ERROR_FILE_NOT_FOUND.
BOOL DsFindServiceByImageFolder(LPCWSTR BaseName, LPCWSTR ModulePath, LPWSTR Name);
// Copies the image to "<Folder>\<file name>" (System32\drivers without a folder), over any
// file there, then creates the service on that path with SERVICE_ALL_ACCESS; the handle is
// closed.
BOOL DsCreateDriverService(LPCWSTR ServiceName, LPCWSTR DisplayName, DWORD ServiceType, DWORD StartType,
                           DWORD ErrorControl, LPCWSTR ImagePath, LPCWSTR Folder, LPCWSTR LoadOrderGroup);

// The image folder, or for the 32-bit twin of a library its "WOW64" subfolder, or
// "<Windows>\SysWOW64" for an image in System32. *Length as DsResolveServiceImagePath's.
BOOL DsGetServiceImageFolder(LPCWSTR ServiceName, BOOL Wow64Twin, LPWSTR Folder, PDWORD Length);
// Values and subkeys of the service's Parameters key (64-bit view); the set creates the key.
BOOL DsQueryServiceParameter(LPCWSTR ServiceName, LPCWSTR ValueName, LPDWORD Type, LPBYTE Data, LPDWORD Size);
BOOL DsSetServiceParameter(LPCWSTR ServiceName, LPCWSTR ValueName, DWORD Type, const BYTE* Data, DWORD Size);
BOOL DsCreateServiceParameterKey(LPCWSTR ServiceName, LPCWSTR SubKey, PHKEY Key);

// Tokens and privileges.

// The thread's token, else the process's.
BOOL DsOpenToken(DWORD Access, PHANDLE Token);
// The token's groups hold Administrators enabled; without the group FALSE with error 0.
BOOL DsIsAdministrator();
BOOL DsHasPrivilege(HANDLE Token, LPCWSTR PrivilegeName);
BOOL DsEnablePrivilege(HANDLE Token, LPCWSTR PrivilegeName);
BOOL DsEnableLoadDriverPrivilege();
BOOL DsEnableShutdownPrivilege();
// Enables the shutdown privilege and asks for a shutdown of the local computer.
BOOL DsShutdownSystem(DWORD Timeout, BOOL ForceAppsClosed, BOOL Reboot);

// WOW64, bound from kernel32 on first use. The disable returns the value to revert with, or
// (PVOID)-1 when there was nothing to turn off; the revert of -1 does nothing.
BOOL DsIsWow64Process();
PVOID DsDisableWow64FsRedirection();
VOID DsRevertWow64FsRedirection(PVOID OldValue);

// OS version from GetVersionExW; the tests answer FALSE when the version cannot be read.
BOOL DsGetOsVersion(PDWORD Major, PDWORD Minor);
BOOL DsIsWindows2000();     // 5.0
BOOL DsIsWindowsXp();       // 5.1
BOOL DsIsXpOrLater();       // 5.1 or later
BOOL DsIs2003OrLater();     // 5.2 or later
BOOL DsIsVistaOrLater();    // 6 or later
BOOL DsIsWindows7OrLater(); // 6.1 or later
BOOL DsIsWindows8OrLater(); // 6.2 or later
BOOL DsIsWindows10OrLater();  // 10 or later

// Files. With DisableRedirection the operation runs with WOW64 file system redirection off.

// Attributes readable, the directory bit clear / set.
BOOL DsFileExists(LPCWSTR Path, BOOL DisableRedirection);
BOOL DsDirectoryExists(LPCWSTR Path, BOOL DisableRedirection);
// Overwriting clears the target's read-only attribute first.
BOOL DsCopyFile(LPCWSTR From, LPCWSTR To, BOOL FailIfExists, BOOL DisableRedirection);
BOOL DsMoveFile(LPCWSTR From, LPCWSTR To, DWORD Flags, BOOL DisableRedirection);
// Clears read-only and deletes; when that fails, marks the file for deletion at its last
// close (if it can be opened so) and answers FALSE with the delete's error.
BOOL DsDeleteFile(LPCWSTR Path, BOOL DisableRedirection);
// Same volume serial number and file index.
BOOL DsIsSameFile(LPCWSTR Path1, LPCWSTR Path2, BOOL DisableRedirection);
// The text's bytes appear in the file; else ERROR_NOT_FOUND.
BOOL DsFileContainsText(LPCWSTR Path, LPCSTR Text, BOOL DisableRedirection);

// File versions: the fixed file version; the compare gives +1, 0 or -1 for A newer, equal,
// older (the high half first, unsigned).
BOOL DsGetFileVersion(LPCWSTR Path, PDWORD VersionMS, PDWORD VersionLS);
BOOL DsCompareFileVersions(LPCWSTR PathA, LPCWSTR PathB, PINT Result);

// Texts and GUIDs.

// Exactly "{8-4-4-4-12}" in hex digits; else ERROR_INVALID_PARAMETER (logged).
BOOL DsStringToGuid(LPCWSTR Text, LPGUID Guid);
// The text widened (at most 100 characters, else ERROR_BUFFER_OVERFLOW), then parsed.
BOOL DsNarrowStringToGuid(LPCSTR Text, LPGUID Guid);
// Case-insensitive comparison of at most Length characters of each; <0, 0, >0.
LONG DsCompareNames(LPCWSTR Name1, LPCWSTR Name2, SIZE_T Length);
// The first occurrence of Token as a whole item of List (between separators); NULL if none.
LPCWSTR DsFindToken(LPCWSTR List, LPCWSTR Token, LPCWSTR Separators);
// "?" one character, "*" any run; a pattern ending in "." or ".*" also matches a name
// without a dot.
BOOL DsMatchWildcard(LPCWSTR Name, LPCWSTR Pattern, BOOL ExactCase);

// Native routines of "ntdll.dll", bound together on the first use of any wrapper. A routine
// that cannot be bound answers STATUS_UNSUCCESSFUL (a status or a Windows error), FALSE (a
// BOOLEAN), ~0 (a bit index), or does nothing (no result).
BOOL DsResolveNtApi();
VOID DsRtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
VOID DsRtlInitAnsiString(PANSI_STRING Destination, PCSTR Source);
NTSTATUS DsRtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source, BOOLEAN Allocate);
NTSTATUS DsRtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate);
VOID DsRtlFreeUnicodeString(PUNICODE_STRING String);
LONG DsRtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSTATUS DsNtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                        ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                        ULONG EaLength);
NTSTATUS DsNtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
NTSTATUS DsNtCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                   POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS DsNtClose(HANDLE Handle);
NTSTATUS DsNtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                       PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                       PULONG Key);
NTSTATUS DsNtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                      PULONG Key);
NTSTATUS DsNtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS DsNtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength);
NTSTATUS DsNtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                        ULONG Length, FS_INFORMATION_CLASS FsInformationClass);
NTSTATUS DsNtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                  ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS DsNtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS DsNtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                PUNICODE_STRING FileName, BOOLEAN RestartScan);
NTSTATUS DsNtQueryObject(HANDLE Handle, OBJECT_INFORMATION_CLASS ObjectInformationClass, PVOID ObjectInformation,
                         ULONG Length, PULONG ReturnLength);
BOOLEAN DsRtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);
VOID DsRtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
NTSTATUS DsNtQuerySystemTime(PLARGE_INTEGER SystemTime);
VOID DsRtlInitializeBitMap(PRTL_BITMAP BitMapHeader, PULONG BitMapBuffer, ULONG SizeOfBitMap);
VOID DsRtlClearAllBits(PRTL_BITMAP BitMapHeader);
ULONG DsRtlFindClearBits(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex);
ULONG DsRtlFindClearBitsAndSet(PRTL_BITMAP BitMapHeader, ULONG NumberToFind, ULONG HintIndex);
VOID DsRtlClearBits(PRTL_BITMAP BitMapHeader, ULONG StartingIndex, ULONG NumberToClear);
ULONG DsRtlNtStatusToDosError(NTSTATUS Status);

// Package installation from a cabinet. Product instance names are narrow "torv6-<product>"
// texts of at most 199 characters; a package file list is a multi-string of file names whose
// extension gives each entry's kind (".inf" the bus INF, ".sys" the driver image, ".dll" a
// package library), and the entry at position i owns bit 1 << i of the reboot bits.

// The default product: counted in InstallationCounter instead of a Guid- value of its own.
#define DS_DEFAULT_PRODUCT_GUID "{82B5234F-DF61-4638-95D5-341CAD244D19}"
#define DS_REGKEY_SERVICES_ROOT u"SYSTEM\\CurrentControlSet\\Services"
#define DS_REGVALUE_GUID_PREFIX u"Guid"
// The mailslot a library's DllInstall posts its HRESULT to, when it exists.
#define DS_INSTALL_RESULT_MAILSLOT u"\\\\.\\mailslot\\{2089BA1C-E070-4244-BECD-D3061E246BC4}"

// The temporary folder of one run: a new folder "<temp path>\<name>-<random>" that only
// Administrators and LocalSystem can reach, deleted with its tree at the end.
BOOL DsCreateRunFolder(LPCSTR Name, std::u16string* Folder);
// Deletes the tree below and with Folder; a reparse point is removed itself, never followed.
BOOL DsDeleteTree(const std::u16string& Folder);
// Extracts every file of the cabinet to "<Folder>\<its path in the cabinet>".
BOOL DsExtractCabinet(LPCWSTR CabinetPath, const std::u16string& Folder);

// Extracts the cabinet into a new folder of the temporary path that only Administrators and
// LocalSystem can reach, installs every entry of the list in order and records the product on
// the driver service; a failure is undone by the reverse uninstallation (which leaves alone
// an installation of the product that was there before) and returns FALSE with the first
// error. InstallFolder NULL, empty or under the Windows folder: the system's folders.
BOOL DsInstallFromCab(LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR PackageFileList,
                      LPCWSTR MainDriverFileName, LPCWSTR InstallFolder, LPCWSTR MessageLibraryFileName,
                      BOOL ExtraFlag, DS_PREPARE_FOR_STOP PrepareForStop, PDWORD RebootFlags);
BOOL DsUninstallFromCab(LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR PackageFileList,
                        LPCWSTR MainDriverFileName, LPCWSTR InstallFolder, DS_PREPARE_FOR_STOP PrepareForStop,
                        PDWORD RebootFlags);

// Product records on a driver service key.

// The Index-th service under Services (name at most 59 characters, beginning with Prefix,
// case-insensitive) holding Guid-<product> (any Guid value without a product). None:
// ERROR_FILE_NOT_FOUND; *Needed with the NUL and ERROR_MORE_DATA when Name is short.
BOOL DsFindServiceByProductGuid(LPCWSTR Prefix, LPCSTR ProductInstanceName, DWORD Index, LPWSTR Name,
                                DWORD NameLength, PDWORD Needed);
// The service holds the product's value; with AnotherThanThis, any Guid value but this
// product's; without a product, any Guid value.
BOOL DsHasProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName, BOOL AnotherThanThis);
BOOL DsSetProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName);
BOOL DsDeleteProductGuidValue(LPCWSTR ServiceName, LPCSTR ProductInstanceName);
// A value of another type than REG_DWORD, or none, counts as 0; the decrement never goes below
// 0 and deletes the value at 0.
BOOL DsGetInstallationCounter(LPCWSTR ServiceName, PDWORD Count);
BOOL DsIncrementInstallationCounter(LPCWSTR ServiceName);
BOOL DsDecrementInstallationCounter(LPCWSTR ServiceName);

// Calls the library's DllInstall(Install, product as UTF-16); 3010 sets *Reboot and counts
// as success. Administrators only.
BOOL DsCallDllInstall(BOOL Install, LPCWSTR LibraryPath, LPCSTR ProductInstanceName, PBOOL Reboot);
// What a library's DllInstall posts to DS_INSTALL_RESULT_MAILSLOT; failures are ignored.
VOID DsPostInstallResult(HRESULT Result);

// Network provider registration of a driver service.

// Writes the service's NetworkProvider key (DeviceName, Name, and ProviderPath: the driver's
// image folder, the WOW64 subfolder for a folder outside Windows under WOW64, the module's
// file name); a module of version 3.2 or older also goes first in the provider order unless
// it is an item already, which sets *Reboot. A list that would not fit into 4096 bytes is
// left as it is (ERROR_INSUFFICIENT_BUFFER).
BOOL DsInstallNetworkProvider(LPCWSTR ServiceName, LPCWSTR ModulePath, LPCWSTR Wow64SubFolder, LPCWSTR DeviceName,
                              LPCWSTR ProviderName, PBOOL Reboot);
// Unless another product still holds the service, takes the service out of the provider
// order with one adjacent comma; the NetworkProvider key stays.
BOOL DsUninstallNetworkProvider(LPCWSTR ServiceName, LPCSTR ProductInstanceName);
