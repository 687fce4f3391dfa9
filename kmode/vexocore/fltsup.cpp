// Filter support on other file systems and the serving-thread registry. The filter devices
// and the registry's entries come with filter support; the start-up, the first storage and
// the channels' serving threads already call their entries in their places.
#include "vexoprocs.h"

namespace {

LIST_ENTRY ThreadList;  // THREAD_LIST_ENTRY, one per serving process
KSPIN_LOCK ThreadListLock;

}  // namespace

// Stands for a mini-filter registration that this system does not make: it succeeds, and
// there is nothing for FilterUnregister to undo.
NTSTATUS FilterRegister(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PCWSTR FilterName) {
    return STATUS_SUCCESS;
}

VOID FilterUnregister() {}

// Started once, by the first storage. The filter devices it attaches come with filter
// support; until then there is nothing to attach.
NTSTATUS FilterStart() { return STATUS_SUCCESS; }

// Filter devices cannot be taken off the file systems they watch: once filter support has
// started, the driver stays loaded.
NTSTATUS FilterStop() { return STATUS_NOT_SUPPORTED; }

VOID FilterUnload() {}

NTSTATUS FilterDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return FsCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
}

NTSTATUS ThreadListInitialize() {
    InitializeListHead(&ThreadList);
    KeInitializeSpinLock(&ThreadListLock);
    return STATUS_SUCCESS;
}

VOID ThreadListUninitialize() {}

// Only the filter devices' opens ask who is registered; until they exist the registry keeps
// no entries.
NTSTATUS ThreadListAdd(HANDLE ProcessId, HANDLE ThreadId, ULONG Flag) { return STATUS_SUCCESS; }

VOID ThreadListRemove(HANDLE ProcessId, HANDLE ThreadId) {}
