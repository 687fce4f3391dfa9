// The bus device: its count of requests in flight, its creation, attachment above the driver
// package's Plug and Play bus, detachment and deletion, the dispatch of its requests and its
// control codes, and the creation and destruction of storages. Its Plug and Play, power and
// system control requests are buspnp's.
#include <vexoprocs.h>

#include "busfdo.h"
#include "eventlog.h"
#include "storlibp.h"
#include "mountpts.h"

namespace {

PBusFdoExtension ExtensionOf(PDEVICE_OBJECT BusDevice) { return (PBusFdoExtension)BusDevice->DeviceExtension; }

// Prefix followed by the text of the bus GUID. As the GUID is fixed, the device name and the link
// name are the same for every bus device, so a second one cannot be created under that name while
// the first still exists. The buffer is the caller's, freed by FreeName.
NTSTATUS FormatBusName(PCWSTR Prefix, PUNICODE_STRING Name) {
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, Prefix);
    return FormatGuidString(&FsStorLibBusGuid, &prefix, NULL, STORLIB_POOL_TAG, Name);
}

// Clearing the whole string makes a second call harmless, and the null buffer is what tells
// DestroyDevice that there is no link to delete.
VOID FreeName(PUNICODE_STRING Name) {
    if (Name->Buffer != NULL) ExFreePoolWithTag(Name->Buffer, STORLIB_POOL_TAG);
    RtlZeroMemory(Name, sizeof(*Name));
}

// Under the bus's mutex.
VOID CountOperation(PBusFdoExtension Bus) {
    // Only the step from 0 to 1 clears the event, and BusLeaveOperation sets it on the step back
    // to 0. With both under the mutex, the event is signalled exactly while no operation is
    // counted.
    if (Bus->OperationsInProgress++ == 0) KeClearEvent(&Bus->OperationsDone);
}

NTSTATUS InitializeExtension(PDEVICE_OBJECT Device, BOOLEAN Attaching) {
    PBusFdoExtension bus = ExtensionOf(Device);
    // The zeroes matter to a creation that fails halfway: DestroyDevice and Detach go by
    // LowerDevice, PhysicalDevice and LinkName.Buffer being null for what was not made yet.
    RtlZeroMemory(bus, sizeof(*bus));
    bus->NodeTypeCode = STORLIB_NTC_BUS_FDO_EXTENSION;
    bus->NodeByteSize = sizeof(*bus);
    bus->Self = Device;
    ExInitializeFastMutex(&bus->Mutex);
    InitializeListHead(&bus->StorageList);
    // Signalled from the start, since no operation is counted yet: a wait on an idle bus returns
    // at once.
    KeInitializeEvent(&bus->OperationsDone, NotificationEvent, TRUE);
    BusFdoInitializeIoCount(bus);
    bus->PreviousPnpState = BUS_STATE_NOT_STARTED;
    // Unattached, nothing below starts it; attached, Plug and Play does.
    bus->PnpState = Attaching ? BUS_STATE_NOT_STARTED : BUS_STATE_STARTED;
    bus->SystemPowerState = PowerSystemWorking;
    // The last step may fail with the rest of the extension already set up; CreateDevice then
    // calls DestroyDevice, so BusFdoFreeDeviceNumberMap also runs for a device whose map was not
    // made.
    return BusFdoCreateDeviceNumberMap(bus);
}

// Above the top of the physical device's stack; none below is STATUS_NO_SUCH_DEVICE. Both
// devices stay referenced while the bus is attached: the bus driver below may delete its
// device before it hears of the removal.
NTSTATUS AttachBelow(PDEVICE_OBJECT Device, PDEVICE_OBJECT PhysicalDevice) {
    PBusFdoExtension bus = ExtensionOf(Device);
    PDEVICE_OBJECT lower = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (StorLibData.AttachDeviceToDeviceStackSafe != NULL) {
        status = StorLibData.AttachDeviceToDeviceStackSafe(Device, PhysicalDevice, &lower);
    } else {
        lower = IoAttachDeviceToDeviceStack(Device, PhysicalDevice);
    }
    // The plain attach routine reports failure only by a null result and leaves the status at
    // success, so both ways of attaching meet in this test.
    if (NT_SUCCESS(status) && lower == NULL) status = STATUS_NO_SUCH_DEVICE;
    if (!NT_SUCCESS(status)) {
        StorLibTrace(1, "StorLib:\tIoAttachDeviceToDeviceStack(Safe) failed: 0x%x\n", status);
        return status;
    }
    // From here the two references belong to the extension; ForgetLowerDevice and
    // ForgetPhysicalDevice give them back. A failed attachment returned before this point and left
    // both pointers null.
    ObReferenceObject(lower);
    ObReferenceObject(PhysicalDevice);
    bus->LowerDevice = lower;
    bus->PhysicalDevice = PhysicalDevice;
    return STATUS_SUCCESS;
}

// Apart from ForgetLowerDevice because BusDetachFdo drops the two at different times: this one at
// once, which makes CreateStorage refuse storages for Plug and Play, the lower device only after
// the requests passed down have finished.
VOID ForgetPhysicalDevice(PBusFdoExtension Bus) {
    if (Bus->PhysicalDevice != NULL) ObDereferenceObject(Bus->PhysicalDevice);
    Bus->PhysicalDevice = NULL;
}

// The pointer is nulled with the reference, as a null LowerDevice is how the rest of the code
// knows that the bus is unattached.
VOID ForgetLowerDevice(PBusFdoExtension Bus) {
    if (Bus->LowerDevice != NULL) ObDereferenceObject(Bus->LowerDevice);
    Bus->LowerDevice = NULL;
}

VOID Detach(PBusFdoExtension Bus) {
    // IoDetachDevice takes the device below, not the bus device, and must come before the
    // reference that keeps that device is dropped.
    if (Bus->LowerDevice != NULL) IoDetachDevice(Bus->LowerDevice);
    ForgetPhysicalDevice(Bus);
    ForgetLowerDevice(Bus);
}

// What the creation made of the device, in reverse order.
VOID DestroyDevice(PDEVICE_OBJECT Device) {
    PBusFdoExtension bus = ExtensionOf(Device);
    Detach(bus);
    // A name still held here is taken to mean that the link exists. That is why CreateDevice frees
    // the name itself when the link could not be made.
    if (bus->LinkName.Buffer != NULL) IoDeleteSymbolicLink(&bus->LinkName);
    FreeName(&bus->LinkName);
    BusFdoFreeDeviceNumberMap(bus);
    // The extension goes with the device, so this comes last and nobody may use the bus pointer
    // afterwards.
    IoDeleteDevice(Device);
}

// On failure everything made so far is undone, but the output may still hold the address of the
// deleted device: it is to be read only after success. On success the device still carries
// DO_DEVICE_INITIALIZING, which BusFDOCreate clears once the device is published.
NTSTATUS CreateDevice(PUNICODE_STRING DeviceName, PDEVICE_OBJECT PhysicalDevice, PDEVICE_OBJECT* Device) {
    NTSTATUS status = IoCreateDevice(StorLibData.DriverObject, sizeof(BusFdoExtension), DeviceName,
                                     FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE, Device);
    if (!NT_SUCCESS(status)) {
        StorLibTrace(1, "StorLib:\tIoCreateDevice failed: 0x%x\n", status);
        return status;
    }
    (*Device)->Flags |= DO_POWER_PAGABLE;
    // A physical device decides the first state: with one the bus begins as not started, without
    // one it is started and can take storages at once.
    status = InitializeExtension(*Device, PhysicalDevice != NULL);
    if (NT_SUCCESS(status)) status = FormatBusName(u"\\??\\", &ExtensionOf(*Device)->LinkName);
    if (!NT_SUCCESS(status)) {
        DestroyDevice(*Device);
        return status;
    }
    status = IoCreateSymbolicLink(&ExtensionOf(*Device)->LinkName, DeviceName);
    if (!NT_SUCCESS(status)) {
        StorLibTrace(1, "StorLib:\tIoCreateSymbolicLink failed: 0x%x\n", status);
        FreeName(&ExtensionOf(*Device)->LinkName);  // no link to delete
        DestroyDevice(*Device);
        return status;
    }
    if (PhysicalDevice == NULL) return STATUS_SUCCESS;
    // Attached last, when extension, number map and link are ready, because the device is part of
    // a Plug and Play stack from this call on.
    status = AttachBelow(*Device, PhysicalDevice);
    if (!NT_SUCCESS(status)) DestroyDevice(*Device);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The count goes from its resting value of 1 to 2, which clears StopEvent, and the decrement
    // after completion sets it again, so a detach waits for an open under way.
    BusFdoIoIncrement(DeviceObject);
    NTSTATUS status = ExtensionOf(DeviceObject)->PnpState == BUS_STATE_DELETED
                          ? StorLibCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0)
                          : StorLibCompleteIrp(Irp, STATUS_SUCCESS, FILE_OPENED);
    BusFdoIoDecrement(DeviceObject);
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Cleanup comes when the last handle to the file object closes. A mount completed earlier has
    // had its record taken off by CompleteMount, so it is not closed a second time here.
    PVOID record = TakeBusHandleRecord(IoGetCurrentIrpStackLocation(Irp)->FileObject, TRUE);
    if (record != NULL) BusHandleRecordClosed(record);
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// Every length rule of the control codes is exact.
BOOLEAN HasLengths(PIO_STACK_LOCATION Stack, ULONG Input, ULONG Output) {
    // For example, a destroy request takes sizeof(StorageId) bytes in and 0 out; a larger buffer
    // is refused just like a smaller one. The handlers can then use the system buffer at the
    // stated size without testing it again.
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength != Output) {
        StorLibTrace(1, "StorLib:\tOutput parameter is incorrect.\n");
        return FALSE;
    }
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != Input) {
        StorLibTrace(1, "StorLib:\tInput parameter is incorrect.\n");
        return FALSE;
    }
    return TRUE;
}

// The reply goes into the same system buffer that brought the input, so the caller must be done
// with the request before this call. It also completes the request: the IRP may not be touched
// afterwards.
NTSTATUS ReplyId(PIRP Irp, ULONG Value) {
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = Value;
    return StorLibCompleteIrp(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

BOOLEAN IsValidSectorSize(ULONG SectorSize) {
    // Multiples of 512 up to 4096 pass: 512, 1536 and 4096 do, 256 and 4608 do not. Zero needs a
    // test of its own because 0 % 512 is 0.
    return SectorSize != 0 && SectorSize <= 4096 && SectorSize % 512 == 0;
}

// Expects the type without STORLIB_DEVICE_TYPE_PNP, which CreateCountedStorage strips first.
BOOLEAN IsValidDeviceType(ULONG DeviceType) {
    return DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM ||
           DeviceType == FILE_DEVICE_VIRTUAL_DISK || DeviceType == FILE_DEVICE_TAPE;
}

// These are the bit values of the system's FILE_REMOVABLE_MEDIA, FILE_READ_ONLY_DEVICE,
// FILE_FLOPPY_DISKETTE and FILE_WRITE_ONCE_MEDIA, which is why CreateNumberedStorage can test the
// same mask with FILE_REMOVABLE_MEDIA. Changing them here alone would break that.
constexpr USHORT CharacteristicRemovable = 0x1, CharacteristicReadOnly = 0x2, CharacteristicFloppy = 0x4,
                 CharacteristicWriteOnce = 0x8;

// Read-only and write-once exclude each other, and a floppy must be a disk. So 0xA fails for each
// type, while 0x6, a read-only floppy, passes for FILE_DEVICE_DISK and fails for
// FILE_DEVICE_CD_ROM.
BOOLEAN AreValidCharacteristics(ULONG DeviceType, USHORT Characteristics) {
    if ((Characteristics & CharacteristicReadOnly) && (Characteristics & CharacteristicWriteOnce)) return FALSE;
    return !(Characteristics & CharacteristicFloppy) || DeviceType == FILE_DEVICE_DISK;
}

// Steps 8 on: the number, the storage device, the number's record once the device exists,
// the storage list. What a step made is undone when a later one fails.
NTSTATUS CreateNumberedStorage(PDEVICE_OBJECT BusDevice, const StorLibCreateStorageRequest* Request, ULONG DeviceType,
                               USHORT Characteristics, BOOLEAN PnpStorage, const GUID* UniqueId, PULONG Id) {
    STORAGE_ID_CLAIM claim;
    BOOLEAN keepsIdentity;
    // The claim holds the number from here on; each failure before the storage is listed must give
    // it back with BusReleaseStorageId.
    NTSTATUS status = BusAllocateStorageId(BusDevice, UniqueId, &claim, &keepsIdentity);
    if (!NT_SUCCESS(status)) {
        LOG_REFUSAL(status, __LINE__, NULL);
        return status;
    }
    PDEVICE_OBJECT storage;
    // Request + 1 is the address just behind the fixed part of the request, where the creation
    // data begins.
    status = StoragePDOCreate(BusDevice, claim.Number, DeviceType, PnpStorage, Characteristics, Request->Options,
                              UniqueId, keepsIdentity, Request->SectorSize, 1, (PVOID)(Request + 1),
                              Request->CreationDataLength, &storage);
    if (!NT_SUCCESS(status)) {
        LOG_REFUSAL(status, __LINE__, "%d, %d, %d, %d, %d", DeviceType, PnpStorage, Characteristics, Request->Options,
                    Request->SectorSize);
        BusReleaseStorageId(BusDevice, claim.Number);
        return status;
    }
    status = BusRecordStorageId(&claim);
    if (!NT_SUCCESS(status)) {
        // The device goes before its number is released, so that no other creation is given the
        // number while a device still carries it.
        PdoDelete(storage);
        BusReleaseStorageId(BusDevice, claim.Number);
        return status;
    }
    // Once listed, a destroy by its id may delete it at any time: the creation keeps it.
    ObReferenceObject(storage);
    // Listing changes how a failure is undone: before it PdoDelete and the release of the number,
    // after it PdoDestroy.
    BusInsertStorage(storage);
    StorLibTrace(3, "StorLib:\tPDO Created: StorageId = %u DeviceObject = 0x%p\n", claim.Number, storage);
    *Id = claim.Number;
    // A fixed one for Plug and Play is announced once its first mount completes.
    if (!PnpStorage || (Characteristics & FILE_REMOVABLE_MEDIA)) status = BusAnnounceStorage(storage);
    if (!NT_SUCCESS(status)) {
        // STATUS_RETRY comes up from PdoClearPartmgrAttributes, which has just cleared the bits
        // that kept the volume offline. It asks the creator to try again and is no refusal, so it
        // is returned without a log entry.
        if (status != STATUS_RETRY) LOG_REFUSAL(status, __LINE__, NULL);
        PdoDestroy(storage);
    }
    // Given up only here, because PdoDestroy above still works on the storage.
    ObDereferenceObject(storage);
    return status;
}

// Steps 6 on of a creation, with the operation counted.
NTSTATUS CreateCountedStorage(PDEVICE_OBJECT BusDevice, const StorLibCreateStorageRequest* Request,
                              BOOLEAN PnpStorage, const GUID* UniqueId, PULONG Id) {
    // The flag for Plug and Play travels inside the device type of the request; it is taken out
    // here and goes on as PnpStorage.
    ULONG deviceType = Request->DeviceType & ~(ULONG)STORLIB_DEVICE_TYPE_PNP;
    if (!IsValidDeviceType(deviceType)) return STATUS_INVALID_PARAMETER_1;
    // Bits above the low four are dropped, not refused: 0x13 is treated as 0x3, a removable
    // read-only storage.
    USHORT characteristics = Request->Characteristics & 0xF;
    if (!AreValidCharacteristics(deviceType, characteristics)) return STATUS_INVALID_PARAMETER_2;
    return CreateNumberedStorage(BusDevice, Request, deviceType, characteristics, PnpStorage, UniqueId, Id);
}

NTSTATUS CreateStorage(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    StorLibTrace(3, "StorLib: BusFdoCreateStorage\n");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const StorLibCreateStorageRequest* request = (const StorLibCreateStorageRequest*)Irp->AssociatedIrp.SystemBuffer;
    // The first test must come first, as the third reads fields of the request. The total has to
    // match exactly: with 10 bytes of creation data and 6 trailing ones, the input is the fixed
    // part plus 16.
    if (inputLength < sizeof(*request) || stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(StorageId) ||
        inputLength != sizeof(*request) + request->CreationDataLength + request->TrailingLength) {
        StorLibTrace(1, "StorLib:\tParameters are incorrect.\n");
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (!IsValidSectorSize(request->SectorSize)) return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    // Storages for Plug and Play need the bus attached above the Plug and Play bus.
    BOOLEAN pnpStorage = (request->DeviceType & STORLIB_DEVICE_TYPE_PNP) != 0;
    if (pnpStorage && ExtensionOf(BusDevice)->PhysicalDevice == NULL) {
        return StorLibCompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    }
    // A zero GUID means that the request names no identity, and goes on as a null pointer. Any
    // other is used in place in the system buffer, so it lasts only until the reply is written.
    const GUID* uniqueId = IsZeroGuid(&request->UniqueId) ? NULL : &request->UniqueId;

    PBusFdoExtension bus = ExtensionOf(BusDevice);
    // The state is tested and the operation counted under one hold of the mutex. BusDeleteFdo
    // therefore either sees the operation and refuses, or has already marked the bus deleted and
    // the creation is refused here.
    ExAcquireFastMutex(&bus->Mutex);
    BOOLEAN started = bus->PnpState == BUS_STATE_STARTED;
    if (started) CountOperation(bus);
    ExReleaseFastMutex(&bus->Mutex);
    if (!started) {
        LOG_REFUSAL(STATUS_INVALID_DEVICE_STATE, __LINE__, NULL);
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }

    ULONG id = 0;
    NTSTATUS status = CreateCountedStorage(BusDevice, request, pnpStorage, uniqueId, &id);
    // Left before the request completes, so a requester who has its answer no longer finds its own
    // creation counted against a deletion or detachment of the bus.
    BusLeaveOperation(BusDevice);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    return ReplyId(Irp, id);
}

// Only the storage's creator, LocalSystem or an Administrator may destroy it.
NTSTATUS DestroyStorage(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    StorLibTrace(3, "StorLib: BusFdoDestroyStorage\n");
    if (!HasLengths(IoGetCurrentIrpStackLocation(Irp), sizeof(StorageId), 0)) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The storage comes back referenced. The reference carries it through the rights check and
    // PdoDestroy, even if another request destroys it meanwhile, and is dropped below.
    PDEVICE_OBJECT storage = BusFindStorageById(BusDevice, *(StorageId*)Irp->AssociatedIrp.SystemBuffer);
    if (storage == NULL) return StorLibCompleteIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status = PdoMayChange(storage, Irp) ? PdoDestroy(storage) : STATUS_ACCESS_DENIED;
    ObDereferenceObject(storage);
    return StorLibCompleteIrp(Irp, status, 0);
}

// A snapshot: storages may come and go as soon as the mutex is released.
ULONG ReadStorageCount(PBusFdoExtension Bus) {
    ExAcquireFastMutex(&Bus->Mutex);
    ULONG count = Bus->StorageCount;
    ExReleaseFastMutex(&Bus->Mutex);
    return count;
}

NTSTATUS GetStoragesCount(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    if (!HasLengths(IoGetCurrentIrpStackLocation(Irp), 0, sizeof(ULONG))) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    return ReplyId(Irp, ReadStorageCount(ExtensionOf(BusDevice)));
}

NTSTATUS GetStorageIdByIndex(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    if (!HasLengths(IoGetCurrentIrpStackLocation(Irp), sizeof(ULONG), sizeof(StorageId))) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The id is fetched into a local because the index sits in the buffer that ReplyId overwrites.
    // An index for which the bus has no storage ends in STATUS_ARRAY_BOUNDS_EXCEEDED.
    StorageId id;
    if (!BusStorageIdByIndex(BusDevice, *(PULONG)Irp->AssociatedIrp.SystemBuffer, &id)) {
        return StorLibCompleteIrp(Irp, STATUS_ARRAY_BOUNDS_EXCEEDED, 0);
    }
    return ReplyId(Irp, id);
}

// SYNCHRONIZE, READ_CONTROL, FILE_READ_ATTRIBUTES and FILE_EXECUTE.
constexpr ACCESS_MASK OpenDeviceAccess = 0x001200A0;

// Only this bus's storages are opened, by the global link names that the bus made for them;
// the open follows the bus's own storage name, never a link of the caller's session. It is
// checked against the caller's own rights: the driver's handle gives the caller nothing the
// caller could not open itself.
NTSTATUS OpenDevice(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const StorLibOpenDeviceRequest* request = (const StorLibOpenDeviceRequest*)Irp->AssociatedIrp.SystemBuffer;
    // The access mask is checked by what it has beyond the allowed bits: a request may ask for
    // fewer rights, but a single other bit, such as FILE_WRITE_DATA, refuses it.
    if (inputLength < sizeof(*request) || inputLength != sizeof(*request) + request->NameLength ||
        (request->DesiredAccess & ~OpenDeviceAccess) != 0 ||
        stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(ULONG)) {
        StorLibTrace(1, "StorLib:\tParameters are incorrect.\n");
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    UNICODE_STRING linkName;
    // The name is used in place behind the fixed part of the request. It is counted in bytes and
    // need not end in a null, so it must not be handled as a C string.
    linkName.Buffer = (PWSTR)((PUCHAR)request + sizeof(*request));
    linkName.Length = linkName.MaximumLength = request->NameLength;
    UNICODE_STRING name;
    // On success the name is a buffer of its own, which has to be freed whether the open succeeds
    // or not.
    NTSTATUS status = BusStorageNameOfLink(BusDevice, &linkName, &name);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    OBJECT_ATTRIBUTES attributes;
    // Calls from kernel mode skip access checks unless OBJ_FORCE_ACCESS_CHECK is given. Without
    // OBJ_KERNEL_HANDLE the handle is made in the table of the current process, so this must run
    // in the requester's context for the handle to be of use to it.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_FORCE_ACCESS_CHECK, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    // FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE among the requested rights; a request that
    // leaves it out fails in this call.
    status = ZwOpenFile(&handle, request->DesiredAccess, &attributes, &ioStatus, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) return StorLibCompleteIrp(Irp, status, 0);
    // Windows handle values fit in 32 bits, so the cut to a ULONG loses nothing and the reply has
    // the same size for 32-bit and 64-bit requesters.
    return ReplyId(Irp, (ULONG)(ULONG_PTR)handle);
}

// The record is taken off the handle only when it is a pending mount.
NTSTATUS CompleteMount(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (!HasLengths(stack, 0, 0)) return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    // A record of another kind stays on the handle for the cleanup. Once taken, a pending mount is
    // out of reach of the cleanup and of a second completion, which ends in
    // STATUS_INVALID_PARAMETER.
    PVOID record = TakeBusHandleRecordOfKind(stack->FileObject, STORLIB_NTC_PENDING_MOUNT_RECORD);
    if (record == NULL) {
        LOG_REFUSAL(STATUS_INVALID_PARAMETER, __LINE__, NULL);
        return StorLibCompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    return StorLibCompleteIrp(Irp, PdoCompleteMount(record), 0);
}

}  // namespace

// The count rests at 1, the bus's own share, so StopEvent starts set and RemoveEvent clear. Two
// requests at once take it 1, 2, 3, 2, 1: StopEvent is cleared at the first 2 and set at the last
// 1.
VOID BusFdoInitializeIoCount(PBusFdoExtension Extension) {
    Extension->IoCount.Count = 1;
    KeInitializeEvent(&Extension->IoCount.StopEvent, SynchronizationEvent, TRUE);
    KeInitializeEvent(&Extension->IoCount.RemoveEvent, SynchronizationEvent, FALSE);
}

VOID BusFdoIoIncrement(PDEVICE_OBJECT BusDevice) {
    PBUS_IO_COUNT ioCount = &((PBusFdoExtension)BusDevice->DeviceExtension)->IoCount;
    if (InterlockedIncrement(&ioCount->Count) == 2) KeClearEvent(&ioCount->StopEvent);
}

VOID BusFdoIoDecrement(PDEVICE_OBJECT BusDevice) {
    PBUS_IO_COUNT ioCount = &((PBusFdoExtension)BusDevice->DeviceExtension)->IoCount;
    LONG count = InterlockedDecrement(&ioCount->Count);
    if (count == 1) KeSetEvent(&ioCount->StopEvent, IO_NO_INCREMENT, FALSE);
    // Reached only when the bus's own share has been given up as well, so RemoveEvent means that
    // the last request is over and removal has begun.
    if (count == 0) KeSetEvent(&ioCount->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// Counts without looking at PnpState, unlike CreateStorage. Each call needs one BusLeaveOperation,
// else the bus can be neither deleted nor detached.
VOID BusEnterOperation(PDEVICE_OBJECT BusDevice) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    ExAcquireFastMutex(&bus->Mutex);
    CountOperation(bus);
    ExReleaseFastMutex(&bus->Mutex);
}

VOID BusLeaveOperation(PDEVICE_OBJECT BusDevice) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    ExAcquireFastMutex(&bus->Mutex);
    // Set before the mutex is released. Set afterwards, it could follow the clearing by an
    // operation that has just begun, and the event would stay signalled with that operation still
    // running.
    if (--bus->OperationsInProgress == 0) KeSetEvent(&bus->OperationsDone, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&bus->Mutex);
}

// The reference keeps the event while no mutex is held.
VOID BusWaitForOperations() {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    PDEVICE_OBJECT device = StorLibData.BusDevice;
    if (device != NULL) ObReferenceObject(device);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    if (device == NULL) return;
    // The return means only that the count was zero at some moment; a new operation may have begun
    // since, so BusDeleteFdo tests the count again under the mutex.
    KeWaitForSingleObject(&ExtensionOf(device)->OperationsDone, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(device);
}

NTSTATUS BusFDOCreate(PDEVICE_OBJECT PhysicalDevice) {
    StorLibTrace(3, "StorLib: BusFDOCreate\n");
    UNICODE_STRING deviceName = {};
    NTSTATUS status = FormatBusName(u"\\Device\\", &deviceName);
    if (!NT_SUCCESS(status)) return status;

    PDEVICE_OBJECT device = NULL;
    status = CreateDevice(&deviceName, PhysicalDevice, &device);
    if (NT_SUCCESS(status)) {
        // The device is complete before it is published here, so others find either no bus or a
        // finished one. One that loses to an existing bus or to the unload was not published and
        // is simply destroyed.
        ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
        if (StorLibData.BusDevice != NULL) {
            StorLibTrace(1, "StorLib:\tBus FDO already exists!\n");
            status = STATUS_OBJECT_NAME_COLLISION;
        } else if (StorLibData.Unloading) {
            status = STATUS_DELETE_PENDING;
        } else {
            StorLibData.BusDevice = device;
        }
        ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
        if (NT_SUCCESS(status)) {
            // IoCreateDevice sets this flag, and outside DriverEntry a driver must clear it
            // itself; while it is set, the I/O manager lets nobody open or attach to the device.
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        } else {
            DestroyDevice(device);
        }
    }
    FreeName(&deviceName);
    return status;
}

// No bus device counts as success, so a repeated call does no harm. An unload is refused while the
// bus is attached; any deletion is refused while storages or operations remain.
NTSTATUS BusDeleteFdo(BOOLEAN ForUnload) {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    PDEVICE_OBJECT device = StorLibData.BusDevice;
    if (device == NULL) {
        ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
        return STATUS_SUCCESS;
    }
    PBusFdoExtension bus = ExtensionOf(device);
    if (ForUnload && bus->LowerDevice != NULL) {
        ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The library's mutex is taken before the bus's, the same order as in the attach, detach and
    // count routines; taking them the other way round could deadlock.
    ExAcquireFastMutex(&bus->Mutex);
    // Both counts are needed: a creation is counted as an operation before its storage is in the
    // list.
    BOOLEAN idle = bus->StorageCount == 0 && bus->OperationsInProgress == 0;
    if (idle) {
        // Marking and unpublishing happen in one locked step, so a request that still reaches the
        // device finds it deleted, and a new search finds none.
        bus->PnpState = BUS_STATE_DELETED;
        StorLibData.BusDevice = NULL;
    }
    ExReleaseFastMutex(&bus->Mutex);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    if (!idle) return STATUS_INVALID_DEVICE_STATE;
    DestroyDevice(device);
    return STATUS_SUCCESS;
}

NTSTATUS BusAttachFdo(PDEVICE_OBJECT PhysicalDevice) {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    PDEVICE_OBJECT device = StorLibData.BusDevice;
    if (device == NULL || ExtensionOf(device)->LowerDevice != NULL) {
        ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PBusFdoExtension bus = ExtensionOf(device);
    ExAcquireFastMutex(&bus->Mutex);
    // Set before the attachment, under the bus's mutex: a creation waits at that mutex and sees
    // only the final state.
    bus->PnpState = bus->PreviousPnpState = BUS_STATE_NOT_STARTED;
    NTSTATUS status = AttachBelow(device, PhysicalDevice);
    // Unattached, the bus serves plain storages as before.
    if (!NT_SUCCESS(status)) bus->PnpState = BUS_STATE_STARTED;
    // The bus was in service already, so it goes on as started at once, with PreviousPnpState left
    // at not started.
    if (NT_SUCCESS(status)) BusFdoMarkStarted(bus);
    ExReleaseFastMutex(&bus->Mutex);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    return status;
}

// Requests passed down still run below: the detach waits for them before it forgets the
// device below.
NTSTATUS BusDetachFdo() {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    PDEVICE_OBJECT device = StorLibData.BusDevice;
    if (device == NULL) {
        ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PBusFdoExtension bus = ExtensionOf(device);
    ExAcquireFastMutex(&bus->Mutex);
    // LowerDevice is the sign of an attachment. Storages or counted operations refuse the
    // detachment and leave the bus unchanged.
    BOOLEAN detach = bus->LowerDevice != NULL && bus->PnpState != BUS_STATE_DELETED && bus->StorageCount == 0 &&
                     bus->OperationsInProgress == 0;
    PDEVICE_OBJECT lower = bus->LowerDevice;
    if (detach) {
        // From here no new request arrives from the stack, but LowerDevice stays set for those
        // already being passed down.
        IoDetachDevice(lower);
        ForgetPhysicalDevice(bus);
    }
    ExReleaseFastMutex(&bus->Mutex);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    if (!detach) return STATUS_INVALID_DEVICE_STATE;
    // Waited for after both mutexes are released, so that a request in flight can still take them
    // to finish.
    KeWaitForSingleObject(&bus->IoCount.StopEvent, Executive, KernelMode, FALSE, NULL);
    KeSetEvent(&bus->IoCount.StopEvent, IO_NO_INCREMENT, FALSE);  // auto-reset: nothing is in flight still
    ForgetLowerDevice(bus);
    bus->PreviousPnpState = BUS_STATE_NOT_STARTED;
    bus->PnpState = BUS_STATE_STARTED;
    return STATUS_SUCCESS;
}

// A library that is being unloaded makes no new bus device; one that has begun replacing the
// device holds the unload until the new one exists.
VOID BusFdoRemoved(PDEVICE_OBJECT BusDevice) {
    PBusFdoExtension bus = ExtensionOf(BusDevice);
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    ExAcquireFastMutex(&bus->Mutex);
    Detach(bus);
    ExReleaseFastMutex(&bus->Mutex);
    // A device that is no longer the published one, or a library being unloaded, gets no
    // successor. The test and the count of replacements share one hold of the mutex, so an unload
    // cannot slip in between.
    BOOLEAN replace = StorLibData.BusDevice == BusDevice && !StorLibData.Unloading;
    if (replace && StorLibData.BusReplacements++ == 0) KeClearEvent(&StorLibData.BusReplaced);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    if (!replace) return;
    BOOLEAN deleted = NT_SUCCESS(BusDeleteFdo(FALSE));
    // Called with no mutex held, after the old bus was deleted, if it could be, and before a new
    // one exists.
    if (StorLibData.Callbacks.BusRemoved != NULL) StorLibData.Callbacks.BusRemoved();
    if (deleted) {
        BusFDOCreate(NULL);
    } else {
        // Storages or operations kept the device from being deleted, so the same one goes on as an
        // unattached bus, with its count and events back at their starting values. Only this
        // branch may use the bus pointer: after a deletion it is gone.
        BusFdoInitializeIoCount(bus);
        bus->PreviousPnpState = BUS_STATE_NOT_STARTED;
        bus->PnpState = BUS_STATE_STARTED;
    }
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    if (--StorLibData.BusReplacements == 0) KeSetEvent(&StorLibData.BusReplaced, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
}

BOOLEAN BusFdoIsAttached() {
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    BOOLEAN attached = StorLibData.BusDevice != NULL && ExtensionOf(StorLibData.BusDevice)->LowerDevice != NULL;
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    return attached;
}

// Saves the current state as the previous one before setting the new one: from not started, the
// pair becomes not started and started. The caller guards the state; BusAttachFdo does so with the
// bus's mutex.
VOID BusFdoMarkStarted(PBusFdoExtension Bus) {
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(Bus->Self, DevicePowerState, state);
    Bus->DevicePowerState = PowerDeviceD0;
    Bus->PreviousPnpState = Bus->PnpState;
    Bus->PnpState = BUS_STATE_STARTED;
}

// Each handler completes the request itself, so the status is only passed on and the IRP must not
// be used after the call.
NTSTATUS BusFdoDispatchDeviceIoctl(PDEVICE_OBJECT BusDevice, PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_STORLIB_CREATE_STORAGE:
        return CreateStorage(BusDevice, Irp);
    case IOCTL_STORLIB_DESTROY_STORAGE:
        return DestroyStorage(BusDevice, Irp);
    case IOCTL_STORLIB_GET_STORAGES_COUNT:
        return GetStoragesCount(BusDevice, Irp);
    case IOCTL_STORLIB_GET_STORAGE_ID_BY_INDEX:
        return GetStorageIdByIndex(BusDevice, Irp);
    case IOCTL_STORLIB_OPEN_DEVICE:
        return OpenDevice(BusDevice, Irp);
    case IOCTL_STORLIB_COMPLETE_MOUNT:
        return CompleteMount(Irp);
    default:
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS BusFdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A record of the bus's node type that this source did not make is no bus device.
    if (ExtensionOf(DeviceObject)->NodeByteSize != sizeof(BusFdoExtension)) {
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        // Nothing to release here: the handle's record already went at cleanup, which comes before
        // the close.
        return StorLibCompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
        return DispatchCleanup(DeviceObject, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return BusFdoDispatchDeviceIoctl(DeviceObject, Irp);
    case IRP_MJ_POWER:
        return BusFdoDispatchPower(DeviceObject, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return BusFdoDispatchSystemControl(DeviceObject, Irp);
    case IRP_MJ_PNP:
        return BusFdoDispatchPnp(DeviceObject, Irp);
    default:
        return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS StorLibCreateBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) { return BusFDOCreate(PhysicalDeviceObject); }

BOOLEAN StorLibIsBusAttached() { return BusFdoIsAttached(); }

NTSTATUS StorLibAttachBusFdo(PDEVICE_OBJECT PhysicalDeviceObject) { return BusAttachFdo(PhysicalDeviceObject); }

ULONG StorLibCountStorages() {
    // Held across the whole read, because BusDeleteFdo needs it to unpublish the device: the
    // extension cannot go away while its count is read. Without a bus the answer is 0.
    ExAcquireFastMutex(&StorLibData.BusDeviceMutex);
    ULONG count = 0;
    if (StorLibData.BusDevice != NULL) {
        PBusFdoExtension bus = ExtensionOf(StorLibData.BusDevice);
        ExAcquireFastMutex(&bus->Mutex);
        count = bus->StorageCount;
        ExReleaseFastMutex(&bus->Mutex);
    }
    ExReleaseFastMutex(&StorLibData.BusDeviceMutex);
    return count;
}
