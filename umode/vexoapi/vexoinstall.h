// The install part of the function layer: the product's driver package put on the machine from
// its cabinet, and taken off again, through the driver support library. Each routine returns a
// BOOL and leaves the Windows error as the last error; failures are logged first.
#pragma once

#include <windows.h>

// InstallModules: the package libraries an installation adds beside the driver.
#define VEXO_MODULE_NETWORK_PROVIDER 0x10000
#define VEXO_MODULE_MOUNT_NOTIFIER 0x20000

// RebootFlags: what needs a restart, by package file.
#define VEXO_REBOOT_BUS 0x1
#define VEXO_REBOOT_DRIVER 0x2
#define VEXO_REBOOT_NETWORK_PROVIDER VEXO_MODULE_NETWORK_PROVIDER
#define VEXO_REBOOT_MOUNT_NOTIFIER VEXO_MODULE_MOUNT_NOTIFIER

// Codes of the driver's control device, sent without buffers.
#define FSCTL_VEXO_PREPARE_UNLOAD 0x92000
#define FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION 0x92008

// Administrators only. The bus INF (PnpBus), the driver and the modules asked for, from the
// cabinet into InstallFolder (NULL: the system's folders). With PnpBus the driver is told once
// to register for the bus's device interface; a driver that cannot be told needs a restart.
BOOL VexoApiInstall(LPCWSTR CabinetPath, LPCSTR ProductId, LPCWSTR InstallFolder, BOOL PnpBus, BOOL ExtraFlag,
                    DWORD InstallModules, PDWORD RebootFlags);
// Administrators only. Every package file of the product goes, libraries first.
BOOL VexoApiUninstall(LPCWSTR CabinetPath, LPCSTR ProductId, LPCWSTR InstallFolder, PDWORD RebootFlags);

// The driver service's control device asked to prepare for unloading; FALSE keeps it running.
BOOL PrepareDriverStop(LPCWSTR ServiceName);
// "\\.\" and the name; a buffer under the name's length plus 5 gives ERROR_MORE_DATA with
// *Needed that length.
BOOL MakeDevicePath(LPCWSTR DeviceName, LPWSTR Buffer, DWORD Length, PDWORD Needed);
// The same steps for a product instance name already formed, in the calling process: what a
// 64-bit process does, and the 64-bit installation program for a 32-bit one.
BOOL VexoApiInstallInstance(LPCWSTR CabinetPath, LPCSTR InstanceName, LPCWSTR InstallFolder, BOOL PnpBus,
                            BOOL ExtraFlag, DWORD InstallModules, PDWORD RebootFlags);
BOOL VexoApiUninstallInstance(LPCWSTR CabinetPath, LPCSTR InstanceName, LPCWSTR InstallFolder, PDWORD RebootFlags);

// The record the package's 64-bit installation program reads from its standard input, whole,
// little-endian: this header, then the cabinet path (UTF-16 with its NUL), the install folder
// (UTF-16 with its NUL) when there is one, and the product instance name (narrow with its NUL);
// a record without an install folder ends with two more zero bytes. The lengths are in bytes,
// each NUL included.
struct WOW64_HELPER_REQUEST {
    USHORT Operation;  // WOW64_HELPER_INSTALL or WOW64_HELPER_UNINSTALL
    USHORT CabinetPathLength;
    USHORT InstallFolderLength;  // 0: no install folder
    USHORT InstanceNameLength;
    USHORT PnpBus;
    USHORT ExtraFlag;
    DWORD InstallModules;
};
static_assert(sizeof(WOW64_HELPER_REQUEST) == 16, "the header keeps its 16 bytes");
#define WOW64_HELPER_UNINSTALL 0
#define WOW64_HELPER_INSTALL 1
#define WOW64_HELPER_PROGRAM u"wow64sup.exe"

// The installation handed to the package's 64-bit installation program from a 32-bit process
// on a 64-bit Windows: the cabinet extracted into a new folder of the temporary path that only
// Administrators and LocalSystem reach, its wow64sup.exe started there with pipes for its
// standard handles, the request written whole, the 4-byte RebootFlags read back and the exit
// code taken as the result (0, or the Windows error). A program that ends without its 4 bytes
// fails with its exit code, or ERROR_BROKEN_PIPE when that is 0; a path too long for the
// record's lengths is ERROR_FILENAME_EXCED_RANGE.
BOOL RunWow64Helper(BOOL Install, LPCWSTR CabinetPath, LPCSTR ProductInstanceName, LPCWSTR InstallFolder,
                    BOOL PnpBus, BOOL ExtraFlag, DWORD InstallModules, PDWORD RebootFlags);
