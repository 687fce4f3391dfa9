// The host's side of the memory drive: the driver torv6 registered for the product
// "MemDrive" on the booted machine, as an installation leaves it, and the drive served as M:
// by the calling thread's process.
#pragma once

#include <ntos.h>

#include <string>

#include <memdrivefs.h>

inline constexpr char MemDriveProduct[] = "MemDrive";

// The product recorded on the driver's service key (kernel mode).
NTSTATUS MemDriveRecordProduct();
// Unless the service exists: DriverImage copied into the machine's drivers folder, the
// service made and the product recorded, and the driver started. *Registered tells whether
// it was made now.
NTSTATUS MemDriveRegisterDriver(const std::string& DriverImage, BOOLEAN* Registered);

// In the serving process: binds to the product's driver, creates the drive's storage, mounts
// its media and adds M:. The error of the step that failed, or NO_ERROR.
DWORD MemDriveServe(MemDriveFileSystem& Drive, ULONG RequestTimeoutMs);
// Unmounts the media and deletes the storage; the pool's workers have left the drive then.
DWORD MemDriveUnserve(MemDriveFileSystem& Drive);
