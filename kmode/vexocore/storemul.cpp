// Storage emulation: the file system core behind the storage bus's virtual disks. At start
// it hands the storage bus library the table of the core's callbacks and starts it; the
// slots are filled as the emulation's entries are built, and an empty slot is never called.
#include <storlib.h>

#include "vexoprocs.h"

NTSTATUS StorageRegisterCallbacks(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    StorLibCallbacks callbacks = {};
    return StorLibDriverEntry(DriverObject, RegistryPath, &callbacks);
}
