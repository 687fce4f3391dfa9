// Machine internals: the booted root, its lock, the service records, registry helpers.
#pragma once

#include <ntos.h>
#include <platform/machine.h>

#include <string>
#include <vector>

#define MIP_SERVICES_PATH u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"

// Root layout.
std::string MipHivePath(const std::string& Root);
std::string MipEventLogPath(const std::string& Root);
std::string MipLockPath(const std::string& Root);
std::string MipConfigPath(const std::string& Root);  // machine.conf: what makes a folder a root

// Configuration settings as the file has them: "version" (10.0.19041), "architecture"
// (x86, x64), "size" (small, medium, large).
BOOLEAN MipParseSetting(const std::string& Key, const std::string& Value, MACHINE_CONFIG* Config);
const char* MipSystemSizeName(MM_SYSTEMSIZE Size);

// The root's lock file (flock): held from boot to shutdown, so a second process cannot boot
// the same root.
NTSTATUS MipAcquireRootLock(const std::string& Root);
VOID MipReleaseRootLock();
// The same lock, waited for, while a root is being laid out: of two processes creating one
// root, the second finds the first one's machine. Returns the lock's descriptor, or -1.
int MipLockRootForCreation(const std::string& Root);
VOID MipUnlockRootForCreation(int Fd);

// Services. The drivers still loaded at shutdown, by name and by image (DriverStart);
// MipDropLoadedDrivers deletes their objects when the I/O system is about to stop (their
// images go with the objects' last references); MipDropServices forgets the records once the
// executive has stopped.
std::vector<std::u16string> MipLoadedDrivers();
std::vector<PVOID> MipLoadedDriverImages();
VOID MipDropLoadedDrivers();
// Or, while threads are held in them, keeps them for the rest of the host process.
VOID MipKeepLoadedDrivers();
VOID MipDropServices();

// Service keys (svcconfig.cpp): created or opened with full access (Disposition says which),
// the configuration written (what the config leaves unchanged is not), the mark for
// deletion read and set, the key deleted with its subkeys.
NTSTATUS MipCreateServiceKey(const std::u16string& Name, PHANDLE Key, PULONG Disposition);
NTSTATUS MipWriteServiceConfig(HANDLE Key, const MACHINE_SERVICE_CONFIG& Config);
BOOLEAN MipServiceMarked(const std::u16string& Name);
NTSTATUS MipMarkServiceKey(const std::u16string& Name);
NTSTATUS MipDeleteServiceKey(const std::u16string& Name);

// Text.
std::string MipNarrow(const std::u16string& Text);
std::u16string MipWiden(const std::string& Text);

// The registry as the machine reads it: kernel handles, closed by the caller with ZwClose.
NTSTATUS MipOpenKey(const std::u16string& Path, ACCESS_MASK DesiredAccess, PHANDLE Key);
NTSTATUS MipQueryDword(HANDLE Key, const char16_t* Name, ULONG* Value);
NTSTATUS MipQueryString(HANDLE Key, const char16_t* Name, std::u16string* Value);
std::vector<std::u16string> MipSubKeyNames(HANDLE Key);
// The services named by the devices the Enum tree records under ROOT, each once.
std::vector<std::u16string> MipRootDeviceServices();
// Deletes an open key with all its subkeys (the handle stays to be closed).
NTSTATUS MipDeleteKeyTree(HANDLE Key);
// Services\EventLog\System and ...\Application, made when missing.
NTSTATUS MipCreateEventLogKeys();

// Image loading: the file an ImagePath names ("C:\\..."), and its DriverEntry.
std::u16string MipImageDosPath(const std::u16string& ServiceName, const std::u16string& ImagePath);
// An image and its entry point by name: STATUS_OBJECT_NAME_NOT_FOUND without the file,
// STATUS_INVALID_IMAGE_FORMAT for a file that does not load, STATUS_PROCEDURE_NOT_FOUND
// without the entry.
NTSTATUS MipOpenImage(const std::string& HostPath, const char* EntryName, PVOID* Image, PVOID* Entry);
// ImageName is the Windows name the load-image notify routines see. The image (an
// MM_SYSTEM_IMAGE) goes to the driver object, which unloads it.
NTSTATUS MipLoadDriverImage(const std::u16string& ServiceName, const std::u16string& ImagePath,
                            const std::u16string& ImageName, PVOID* Image, PDRIVER_INITIALIZE* DriverEntry);
// The running driver's image file, held as the image's: not written nor deleted while loaded.
VOID MipHoldDriverImageFile(PDRIVER_OBJECT Driver, const std::u16string& ServiceName, const std::u16string& ImagePath);

// A new boot starts with no shutdown asked for and no message box shown.
VOID MipForgetShutdownRequest();
VOID MipForgetMessageBoxes();
