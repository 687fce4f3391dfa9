// The redirector's devices: the control device "\Device\<service>NrIoctl" with its link and
// the redirector device (named "\Device\<service>Nr" before Windows 6.0, when the UNC
// provider opens it by that name; unnamed later, when the name goes to the registration),
// their routing by major function, the names they share, and the opens of either device
// itself.
#include <ntstrsafe.h>

#include "eventlog.h"
#include "nrsup.h"

// Creates and tears down the redirector's two devices and routes requests sent to them. NrDispatch
// first checks the device's extension, then counts the request in NrGuard, and DispatchRequest
// either answers it here or hands it to the forwarding code. What decides is the file object:
// opens of a device itself carry an NrFileRecord marked by the address of NrData, while files on a
// volume carry that volume's own context. A stop first turns new requests away and waits for the
// counted ones, and only then frees the extension's tables, the devices and the names.
NR_DATA NrData;

namespace {

// Requests in the redirector's dispatch, so that the stop frees nothing under one; kept apart
// from NrData, which the stop clears, since handles of the devices outlive it.
struct NR_GUARD {
    volatile LONG Active;
    volatile LONG Stopping;
    // A notification event, so it stays signaled once set. Late requests that are turned away can
    // set it again without harm.
    KEVENT Idle;
} NrGuard;

VOID LeaveRequest();

// The count goes up before the flag is read. In the opposite order a stop could set the flag and
// read a count of 0 between the two steps, and this request would run on while its data is freed.
// A FALSE return has already taken the count back, so the caller must not call LeaveRequest then.
BOOLEAN EnterRequest() {
    InterlockedIncrement(&NrGuard.Active);
    if (InterlockedCompareExchange(&NrGuard.Stopping, 0, 0) == 0) return TRUE;
    LeaveRequest();
    return FALSE;
}

// Only the request that brings the count to 0 during a stop wakes the waiter. With two requests
// active, the first leaves a count of 1 and sets nothing, and the second reaches 0 and sets Idle.
VOID LeaveRequest() {
    if (InterlockedDecrement(&NrGuard.Active) == 0 && InterlockedCompareExchange(&NrGuard.Stopping, 0, 0) != 0) {
        KeSetEvent(&NrGuard.Idle, IO_NO_INCREMENT, FALSE);
    }
}

// The flag is set before the count is read, the mirror of EnterRequest: a request either sees the
// flag or is seen in the count. With a count of 0 the wait is skipped, since there may be no
// request left to set the event.
VOID WaitForRequests() {
    InterlockedExchange(&NrGuard.Stopping, 1);
    if (InterlockedCompareExchange(&NrGuard.Active, 0, 0) != 0) {
        KeWaitForSingleObject(&NrGuard.Idle, Executive, KernelMode, FALSE, NULL);
    }
}

// Clearing the string makes a second call, or a call for a name that was never built, do nothing.
VOID FreeName(PUNICODE_STRING Name) {
    if (Name->Buffer != NULL) ExFreePoolWithTag(Name->Buffer, STORLIB_POOL_TAG);
    RtlZeroMemory(Name, sizeof(*Name));
}

// Joins prefix, service name and suffix into one paged buffer that FreeName releases. For a
// service "Foo", "\Device\" (16 bytes), "Foo" (6) and "Nr" (4) give a Length of 26 in a 28-byte
// buffer. NrData.ServiceName must be set beforehand, and Name is left untouched on failure.
NTSTATUS BuildName(PCWSTR Prefix, PCWSTR Suffix, PUNICODE_STRING Name) {
    UNICODE_STRING prefix, suffix;
    RtlInitUnicodeString(&prefix, Prefix);
    RtlInitUnicodeString(&suffix, Suffix);
    UNICODE_STRING parts[] = {prefix, NrData.ServiceName, suffix};
    ULONG length = prefix.Length + NrData.ServiceName.Length + suffix.Length;
    // Both lengths of a UNICODE_STRING are USHORTs, so the sum is kept in a ULONG and checked,
    // with room for the NUL, before it is narrowed.
    if (length + sizeof(WCHAR) > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), STORLIB_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG offset = 0;
    for (const UNICODE_STRING& part : parts) {
        RtlCopyMemory((PUCHAR)buffer + offset, part.Buffer, part.Length);
        offset += part.Length;
    }
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;
    *Name = {(USHORT)length, (USHORT)(length + sizeof(WCHAR)), buffer};
    return STATUS_SUCCESS;
}

// Takes over Slots, which NrDeleteDevices frees through extension->Storages. The array may be
// paged because a fast mutex holder runs at APC_LEVEL, where page faults are still allowed.
VOID InitializeExtension(PDEVICE_OBJECT Device, PDEVICE_OBJECT* Slots) {
    PNrDeviceExtension extension = (PNrDeviceExtension)Device->DeviceExtension;
    RtlZeroMemory(extension, sizeof(*extension));
    extension->NodeTypeCode = NR_NTC_DEVICE_EXTENSION;
    // NrIsRedirectorDeviceKind compares this size with those of the two extension types, so it
    // must stay the exact size of the structure.
    extension->NodeByteSize = sizeof(*extension);
    ExInitializeFastMutex(&extension->Mutex);
    RtlZeroMemory(Slots, NR_STORAGE_SLOTS * sizeof(PDEVICE_OBJECT));
    extension->Storages = Slots;
    extension->ServerTable.NodeTypeCode = NR_NTC_SERVER_TABLE;
    extension->ServerTable.NodeByteSize = sizeof(extension->ServerTable);
    InitializeListHead(&extension->ServerTable.Servers);
}

// The start's failure is logged by the driver's start-up, which undoes it.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT DriverObject) {
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(NrControlExtension), &NrData.IoctlName,
                                     FILE_DEVICE_NETWORK_FILE_SYSTEM, 0, FALSE, &StorLibData.NrControlDevice);
    if (!NT_SUCCESS(status)) return status;
    auto extension = (NrControlExtension*)StorLibData.NrControlDevice->DeviceExtension;
    extension->NodeTypeCode = NR_NTC_DEVICE_EXTENSION;
    extension->NodeByteSize = sizeof(*extension);
    status = IoCreateSymbolicLink(&NrData.IoctlLinkName, &NrData.IoctlName);
    // The device is undone here and its pointer cleared, so that NrDeleteDevices, which goes by
    // that pointer, does not try to delete a link that was never made.
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(StorLibData.NrControlDevice);
        StorLibData.NrControlDevice = NULL;
    }
    return status;
}

// The slot array is allocated before the device, so nothing can fail once the device exists.
// NrExtension therefore never leads the teardown to an extension without its array.
NTSTATUS CreateRedirectorDevice(PDRIVER_OBJECT DriverObject) {
    auto slots = (PDEVICE_OBJECT*)ExAllocatePoolWithTag(PagedPool, NR_STORAGE_SLOTS * sizeof(PDEVICE_OBJECT),
                                                        STORLIB_POOL_TAG);
    if (slots == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PUNICODE_STRING name = StorLibData.MajorVersion < 6 ? &NrData.DeviceName : NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(NrDeviceExtension), name, FILE_DEVICE_NETWORK_FILE_SYSTEM,
                                     FILE_REMOTE_DEVICE, FALSE, &StorLibData.NrDevice);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(slots, STORLIB_POOL_TAG);
        return status;
    }
    // The I/O manager allocates requests for this device with at least this many stack locations.
    StorLibData.NrDevice->StackSize = 8;
    InitializeExtension(StorLibData.NrDevice, slots);
    return STATUS_SUCCESS;
}

VOID FreeNames() {
    FreeName(&NrData.DeviceName);
    FreeName(&NrData.IoctlName);
    FreeName(&NrData.IoctlLinkName);
}

// Opens of either device without a name get a record of their own.
NTSTATUS OpenDevice(PIRP Irp, PFILE_OBJECT FileObject) {
    auto record = (PNrFileRecord)ExAllocatePoolWithTag(StorLibData.NonPagedPoolType, sizeof(NrFileRecord),
                                                       NR_FILE_RECORD_TAG);
    if (record == NULL) {
        EVENTLOG_WRITE(STATUS_INSUFFICIENT_RESOURCES, __LINE__, NULL);
        return StorLibCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    RtlZeroMemory(record, sizeof(*record));
    record->Header.NodeTypeCode = NR_NTC_FILE_RECORD;
    record->Header.NodeByteSize = sizeof(*record);
    ExInitializeFastMutex(&record->HeaderMutex);
    FsRtlSetupAdvancedHeader(&record->Header, &record->HeaderMutex);
    // An ERESOURCE must live in nonpaged memory and be deleted before its memory is freed, which
    // is why the record comes from nonpaged pool and is released through NrFreeFileRecord.
    ExInitializeResourceLite(&record->Resource);
    record->Header.Resource = &record->Resource;
    record->Header.PagingIoResource = &record->Resource;
    // Version is filled in by FsRtlSetupAdvancedHeader, so this test has to follow that call.
    // NrFreeFileRecord makes the same test, which keeps setting up and tearing down the oplock
    // paired.
    if (record->Header.Version >= FSRTL_FCB_HEADER_V2) FsRtlInitializeOplock(&record->Oplock);
    ExInitializeFastMutex(&record->ListingMutex);
    FileObject->FsContext = record;
    FileObject->FsContext2 = &NrData;  // tells the record from a volume's stream
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// An open with no name and no related file is an open of the device itself. Any other open is
// refused on the control device, which has no namespace, and goes to NrCreate on the redirector
// device.
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file == NULL || (DeviceObject != StorLibData.NrDevice && DeviceObject != StorLibData.NrControlDevice)) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (file->FileName.Length == 0 && file->RelatedFileObject == NULL) return OpenDevice(Irp, file);
    if (DeviceObject == StorLibData.NrControlDevice) {
        EVENTLOG_WRITE(STATUS_ACCESS_DENIED, __LINE__, "%wZ", &file->FileName);
        return StorLibCompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
    }
    return NrCreate(DeviceObject, Irp);
}

// Frees the record at close rather than at cleanup, because requests can still arrive on a file
// object after its last handle is closed. A file object without a record is simply completed.
NTSTATUS DispatchClose(PIRP Irp, PFILE_OBJECT FileObject) {
    if (NrIsFileRecord(FileObject)) {
        NrFreeFileRecord((PNrFileRecord)FileObject->FsContext);
        FileObject->FsContext = NULL;
    }
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// Reached only for files that carry a volume's context. The device information is answered here so
// that the file shows as a remote disk; the volume behind it would describe its own device. Every
// other class is forwarded.
NTSTATUS QueryVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.QueryVolume.FsInformationClass != FileFsDeviceInformation) {
        return NrForwardIrp(DeviceObject, Irp);
    }
    if (stack->Parameters.QueryVolume.Length < sizeof(FILE_FS_DEVICE_INFORMATION)) {
        return StorLibCompleteIrp(Irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    auto info = (PFILE_FS_DEVICE_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
    info->DeviceType = FILE_DEVICE_DISK;
    info->Characteristics = FILE_REMOTE_DEVICE;
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(*info));
}

}  // namespace

NTSTATUS NrCreateDevices(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
    // Zeroed names and a FALSE ContextsReady let NrDeleteDevices run after a failure at any later
    // step, since it frees only what it finds set.
    RtlZeroMemory(&NrData, sizeof(NrData));
    NrGuard.Active = 0;
    NrGuard.Stopping = 0;
    KeInitializeEvent(&NrGuard.Idle, NotificationEvent, FALSE);
    // Has to come before the BuildName calls, which read ServiceName. They copy its characters, so
    // the built names do not depend on the registry path's buffer.
    LastNameComponent(RegistryPath, &NrData.ServiceName);
    ExInitializePagedLookasideList(&NrData.Contexts, NULL, NULL, 0, sizeof(NrStreamContext), STORLIB_POOL_TAG, 0);
    NrData.ContextsReady = TRUE;
    NTSTATUS status = BuildName(u"\\Device\\", u"Nr", &NrData.DeviceName);
    if (NT_SUCCESS(status)) status = BuildName(u"\\Device\\", u"NrIoctl", &NrData.IoctlName);
    if (NT_SUCCESS(status)) status = BuildName(u"\\??\\", u"NrIoctl", &NrData.IoctlLinkName);
    if (NT_SUCCESS(status)) status = CreateControlDevice(DriverObject);
    if (NT_SUCCESS(status)) status = CreateRedirectorDevice(DriverObject);
    if (!NT_SUCCESS(status)) {
        NrDeleteDevices();
        return status;
    }
    // IoCreateDevice sets this flag, and the I/O manager refuses opens while it is set. Clearing
    // it last keeps requests away until both devices are complete.
    StorLibData.NrControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    StorLibData.NrDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Also undoes a partly failed start, and clears each pointer as it goes, so parts that were never
// made are skipped. The wait must stay first, because requests in progress use the extension, the
// slots and the lookaside list freed below.
VOID NrDeleteDevices() {
    WaitForRequests();
    PNrDeviceExtension extension = NrExtension();
    if (extension != NULL) {
        if (extension->OrderSet) NrUpdateProviderOrder(FALSE);
        // Stopping is already set here, so a cleanup or close that this causes on the devices is
        // answered by DispatchAfterStop and cannot wait on the stop itself.
        if (extension->Registered) NrDeregister();
        // Network mount points have gone with their storages; nothing is left to free.
        NrFreeServerTable(extension);
        ExFreePoolWithTag(extension->Storages, STORLIB_POOL_TAG);
        IoDeleteDevice(StorLibData.NrDevice);
        StorLibData.NrDevice = NULL;
    }
    if (StorLibData.NrControlDevice != NULL) {
        IoDeleteSymbolicLink(&NrData.IoctlLinkName);
        IoDeleteDevice(StorLibData.NrControlDevice);
        StorLibData.NrControlDevice = NULL;
    }
    FreeNames();
    if (NrData.ContextsReady) ExDeletePagedLookasideList(&NrData.Contexts);
    // Only the contents are cleared. File records are recognized by the address of NrData, so
    // those still open can be freed at their close.
    RtlZeroMemory(&NrData, sizeof(NrData));
}

// Reads the flag under the extension's mutex, so the caller must not already hold it, as fast
// mutexes are not recursive. Without a redirector device the answer is FALSE.
BOOLEAN NrIsRegistered() {
    PNrDeviceExtension extension = NrExtension();
    if (extension == NULL) return FALSE;
    ExAcquireFastMutex(&extension->Mutex);
    BOOLEAN registered = extension->Registered;
    ExReleaseFastMutex(&extension->Mutex);
    return registered;
}

NTSTATUS NrFormatLinkTarget(PCUNICODE_STRING Drive, const LUID* LogonId, PCUNICODE_STRING Server,
                            PCUNICODE_STRING Share, PUNICODE_STRING Target) {
    RtlZeroMemory(Target, sizeof(*Target));
    // The 20 extra characters are the format's fixed part: four separators ("\", ";", "\", "\")
    // and two 8-digit halves of the logon id. An id of 0:3e7 is written as "00000000000003e7".
    ULONG length = NrData.DeviceName.Length + Drive->Length + Server->Length + Share->Length + 20 * sizeof(WCHAR);
    if (length + sizeof(WCHAR) > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), STORLIB_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = RtlStringCbPrintfW(buffer, length + sizeof(WCHAR), u"%wZ\\;%wZ%08x%08x\\%wZ\\%wZ",
                                         &NrData.DeviceName, Drive, (ULONG)LogonId->HighPart, LogonId->LowPart, Server,
                                         Share);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, STORLIB_POOL_TAG);
        return status;
    }
    RtlInitUnicodeString(Target, buffer);
    Target->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Compares the last four characters of the driver's name without regard to case.
// "\FileSystem\Ntfs" has 16 characters, so the tail starts at index 12 and matches. The length
// check keeps the tail from starting before the buffer.
BOOLEAN IsNtfsVolume(PDEVICE_OBJECT VolumeDevice) {
    PCUNICODE_STRING name = &VolumeDevice->DriverObject->DriverName;
    if (name->Length < 4 * sizeof(WCHAR)) return FALSE;
    UNICODE_STRING tail = {4 * sizeof(WCHAR), 4 * sizeof(WCHAR),
                           name->Buffer + name->Length / sizeof(WCHAR) - 4};
    UNICODE_STRING ntfs = RTL_CONSTANT_STRING(u"ntfs");
    return RtlEqualUnicodeString(&tail, &ntfs, TRUE);
}

// FsContext2 is compared before the record is read, because on a redirected file FsContext points
// at another driver's structure. The type and size are checked only after that.
BOOLEAN NrIsFileRecord(PFILE_OBJECT FileObject) {
    auto record = (PNrFileRecord)FileObject->FsContext;
    return record != NULL && FileObject->FsContext2 == &NrData &&
           (USHORT)record->Header.NodeTypeCode == NR_NTC_FILE_RECORD && record->Header.NodeByteSize == sizeof(*record);
}

VOID NrFreeFileRecord(PNrFileRecord Record) {
    if (Record->Header.Version >= FSRTL_FCB_HEADER_V2) FsRtlUninitializeOplock(&Record->Oplock);
    ExDeleteResourceLite(&Record->Resource);
    if (Record->Listing != NULL) NrFreeListing(Record->Listing);
    ExFreePoolWithTag(Record, NR_FILE_RECORD_TAG);
}

// Both extension types begin with the same two USHORTs, so either can be read through the smaller
// one. The device type is tested first, before the contents of an extension are looked at.
BOOLEAN NrIsRedirectorDeviceKind(PDEVICE_OBJECT DeviceObject) {
    auto extension = (const NrControlExtension*)DeviceObject->DeviceExtension;
    if (extension == NULL || DeviceObject->DeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) return FALSE;
    if (extension->NodeTypeCode != NR_NTC_DEVICE_EXTENSION) return FALSE;
    USHORT size = extension->NodeByteSize;
    return size == sizeof(NrControlExtension) || size == sizeof(NrDeviceExtension);
}

namespace {

NTSTATUS DispatchRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    // True when no volume stands behind the request: there is no file object, no context yet, or a
    // record made by OpenDevice. Such requests are answered here, as NrForwardIrp is for files on
    // a volume.
    BOOLEAN own = file == NULL || file->FsContext == NULL || NrIsFileRecord(file);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        return own ? DispatchClose(Irp, file) : NrForwardIrp(DeviceObject, Irp);
    case IRP_MJ_CLEANUP:
        return own ? StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0) : NrForwardIrp(DeviceObject, Irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
        if (own) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return QueryVolumeInformation(DeviceObject, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return NrDispatchDeviceIoctl(DeviceObject, Irp);
    default:
        return own ? StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0) : NrForwardIrp(DeviceObject, Irp);
    }
}

// Once the redirector is stopping, its devices' handles are only cleaned up and closed.
NTSTATUS DispatchAfterStop(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    if (stack->MajorFunction == IRP_MJ_CLOSE && file != NULL) return DispatchClose(Irp, file);
    if (stack->MajorFunction == IRP_MJ_CLEANUP) return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
    return StorLibCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
}

}  // namespace

// By the extension, not the library's pointers: handles of the devices outlive a stop, and
// their cleanups and closes still come here.
NTSTATUS NrDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!NrIsRedirectorDeviceKind(DeviceObject)) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // A refused request was already uncounted by EnterRequest, so this path returns without
    // LeaveRequest.
    if (!EnterRequest()) return DispatchAfterStop(Irp);
    NTSTATUS status = DispatchRequest(DeviceObject, Irp);
    // The request may already be completed and freed at this point, so only the saved status is
    // used from here on.
    LeaveRequest();
    return status;
}
