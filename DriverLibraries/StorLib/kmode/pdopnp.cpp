// A storage's Plug and Play, power and system control requests. A storage reported to Plug
// and Play is a child of the bus: Windows asks it for its ids, texts, capabilities, relations
// and bus information, loads the disk class driver above it by its compatible id, starts it
// and removes it; a storage the bus no longer reports is deleted by its removal. Plug and Play
// requests run one per device at a time, so the states change without the storage's mutex.
#include <ntstrsafe.h>

#include "busfdo.h"
#include "storlibp.h"
#include "storpdo.h"
#include "tracename.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

// The device id and the hardware ids are one multi-string entry.
const WCHAR StorageDeviceId[] = u"{41D33169-5A81-4b4e-8571-3BE1B64F905B}\\Kexmoor\0";
// The written null and the one the compiler adds close the multi-string: seven letters and two
// nulls make 9 characters, 18 bytes. PdoQueryId copies by sizeof, so both nulls travel with the
// text; a copy by string length would lose them.
const WCHAR StorageCompatibleIds[] = u"GenDisk\0";
// {1378E71B-AB4D-4348-AF26-CBA56B12969E}
const GUID StorageBusTypeGuid = {0x1378E71B, 0xAB4D, 0x4348, {0xAF, 0x26, 0xCB, 0xA5, 0x6B, 0x12, 0x96, 0x9E}};
// Keeps the instance ids of removable storages apart from those of fixed ones, as long as storage
// ids stay below 65536: id 3 gives 3 when fixed and 65539 when removable.
constexpr ULONG RemovableInstanceOffset = 65536;
constexpr ULONG UserRemovalPolicyExpectSurpriseRemoval = 3;

// Only one earlier state is remembered. A query request moves to a pending state through here, and
// its cancel goes back by RestoreStateFrom; a second change in between would overwrite the state
// to return to.
VOID SetState(PStoragePdoExtension Pdo, ULONG State) {
    Pdo->PreviousPnpState = Pdo->PnpState;
    Pdo->PnpState = State;
}

// A cancel may follow a query that was refused and so never changed the state. For example, a
// refused query-remove leaves a started storage started, and its cancel then finds no pending
// state and changes nothing.
VOID RestoreStateFrom(PStoragePdoExtension Pdo, ULONG Pending) {
    if (Pdo->PnpState == Pending) Pdo->PnpState = Pdo->PreviousPnpState;
}

// A copy of a text in paged pool for the Plug and Play manager to free.
PWSTR PagedCopy(const WCHAR* Text, SIZE_T Bytes) {
    // Bytes has to count the terminators, since nothing is added here. A NULL result is left for
    // AnswerText to report.
    PWSTR copy = (PWSTR)ExAllocatePoolWithTag(PagedPool, Bytes, STORLIB_POOL_TAG);
    if (copy != NULL) RtlCopyMemory(copy, Text, Bytes);
    return copy;
}

// Turns a failed allocation into a status, so callers can pass a fresh copy without testing it. On
// success the text belongs to the request, and the caller must not free it.
NTSTATUS AnswerText(PIRP Irp, PWSTR Text) {
    if (Text == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->IoStatus.Information = (ULONG_PTR)Text;
    return STATUS_SUCCESS;
}

// Takes the storage's fast mutex, which cannot be taken twice by one thread: neither this nor
// PdoInstanceNumber, which calls it, may be called with that mutex held.
BOOLEAN IsRemovable(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN removable = (Pdo->OptionsB & PDO_B_REMOVABLE) != 0;
    ExReleaseFastMutex(&Pdo->Mutex);
    return removable;
}

// The device id is read up to its first null and the hardware ids up to the double null, so one
// text serves both questions. An id type not listed keeps the status the request came with.
NTSTATUS PdoQueryId(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
        return AnswerText(Irp, PagedCopy(StorageDeviceId, sizeof(StorageDeviceId)));
    case BusQueryCompatibleIDs:
        return AnswerText(Irp, PagedCopy(StorageCompatibleIds, sizeof(StorageCompatibleIds)));
    case BusQueryInstanceID: {
        // Room for ten digits and the null. The format's 4 is a minimum width, not a limit:
        // storage 7 becomes "0007" when fixed and "65543" when removable.
        constexpr SIZE_T characters = 11;
        PWSTR text = (PWSTR)ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), STORLIB_POOL_TAG);
        if (text == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlStringCchPrintfW(text, characters, u"%04d", PdoInstanceNumber(pdo));
        StorLibTrace(3, "StorLib\tInstanceID: %ws\n", text);
        return AnswerText(Irp, text);
    }
    default:
        return Irp->IoStatus.Status;
    }
}

NTSTATUS PdoQueryDeviceText(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        StorLibTrace(3, "StorLib:\tDeviceTextLocationInformation: Unknown\n");
        return Irp->IoStatus.Status;
    }
    if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription) return Irp->IoStatus.Status;
    // A description already in the request is kept: replacing the pointer would leak the text it
    // refers to.
    if (Irp->IoStatus.Information != 0) return STATUS_SUCCESS;
    // The text built below takes 15 characters and a null, well within this size.
    constexpr SIZE_T characters = 34;
    PWSTR text = (PWSTR)ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), STORLIB_POOL_TAG);
    if (text == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlStringCchPrintfW(text, characters, u"%ws %ws", u"StorLib", u"Kexmoor");
    StorLibTrace(3, "StorLib:\tDeviceTextDescription :%ws\n", text);
    return AnswerText(Irp, text);
}

// The power states follow the bus's stack, working at D0.
NTSTATUS PdoQueryCapabilities(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    // Checked before anything is written, because the fields below are filled in on the assumption
    // that the caller's structure has this layout and at least this length.
    if (capabilities->Version != 1 || capabilities->Size < 64) return STATUS_UNSUCCESSFUL;
    // The question goes to the top of the bus's stack, so that each driver in it can have its say.
    // The call returns a referenced device, which is released as soon as the local copy is filled,
    // on failure too.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo->BusDevice);
    DEVICE_CAPABILITIES parent;
    NTSTATUS status = QueryDeviceCapabilities(top, &parent);
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) return status;

    RtlCopyMemory(capabilities->DeviceState, parent.DeviceState, sizeof(parent.DeviceState));
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    const DEVICE_POWER_STATE sleeping[] = {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3};
    // Sleeping states S1 to S3 become D1 to D3, except where the bus stays at D0. If the bus gives
    // D0, D3, D3, the storage reports D0, D2, D3. The entries for hibernation and shutdown stay as
    // copied from the bus.
    for (ULONG i = 0; i < 3; i++) {
        SYSTEM_POWER_STATE state = (SYSTEM_POWER_STATE)(PowerSystemSleeping1 + i);
        if (capabilities->DeviceState[state] != PowerDeviceD0) capabilities->DeviceState[state] = sleeping[i];
    }
    capabilities->DeviceWake = PowerDeviceD1;
    capabilities->D1Latency = capabilities->D2Latency = capabilities->D3Latency = 0;
    capabilities->DeviceD1 = capabilities->DeviceD2 = TRUE;
    capabilities->WakeFromD0 = capabilities->WakeFromD1 = capabilities->WakeFromD2 = capabilities->WakeFromD3 = TRUE;
    capabilities->SilentInstall = TRUE;
    capabilities->LockSupported = capabilities->DockDevice = capabilities->UniqueID = FALSE;
    capabilities->RawDeviceOK = capabilities->HardwareDisabled = capabilities->NoDisplayInUI = FALSE;
    // The three answers come from one hold of the mutex, so they describe the same moment. Note
    // that the last is inverted: the option being set takes surprise removal away.
    ExAcquireFastMutex(&pdo->Mutex);
    capabilities->EjectSupported = (pdo->OptionsC & PDO_C_EJECTABLE) != 0;
    capabilities->Removable = (pdo->OptionsB & PDO_B_REMOVABLE) != 0;
    capabilities->SurpriseRemovalOK = (pdo->OptionsB & PDO_B_OPTION0) == 0;
    ExReleaseFastMutex(&pdo->Mutex);
    // The plain id, without the offset that PdoInstanceNumber adds for removable storages.
    capabilities->Address = pdo->Id;
    capabilities->UINumber = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

NTSTATUS PdoQueryDeviceRelations(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type) {
    case TargetDeviceRelation: {
        PDEVICE_RELATIONS relations =
            (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), STORLIB_POOL_TAG);
        if (relations == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        // The Plug and Play manager drops one reference for each device in the list and frees the
        // list itself. Without this reference the device's count would fall too low. The structure
        // already has room for one device, so its plain size is enough.
        ObReferenceObject(Device);
        relations->Count = 1;
        relations->Objects[0] = Device;
        Irp->IoStatus.Information = (ULONG_PTR)relations;
        return STATUS_SUCCESS;
    }
    // Sets the flag that QueryRemove tests, so a query-remove coming after this question is
    // accepted the first time. No relations are returned, and the request's status stays as it
    // was.
    case EjectionRelations:
        ExAcquireFastMutex(&pdo->Mutex);
        pdo->OptionsB |= PDO_B_REMOVAL_ALLOWED;
        ExReleaseFastMutex(&pdo->Mutex);
        return Irp->IoStatus.Status;
    default:
        return Irp->IoStatus.Status;
    }
}

// The block is handed over with the request, and whoever asked frees it.
NTSTATUS PdoQueryBusInformation(PIRP Irp) {
    PPNP_BUS_INFORMATION information =
        (PPNP_BUS_INFORMATION)ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), STORLIB_POOL_TAG);
    if (information == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    information->BusTypeGuid = StorageBusTypeGuid;
    information->LegacyBusType = PNPBus;
    information->BusNumber = 0;
    Irp->IoStatus.Information = (ULONG_PTR)information;
    return STATUS_SUCCESS;
}

// The disk class driver reads the policy from the device's hardware key.
NTSTATUS PdoSetUserRemovalPolicy(PDEVICE_OBJECT Device, ULONG Policy) {
    HANDLE deviceKey;
    // The right to create a subkey is all that is needed here, as the value is written through the
    // second handle.
    NTSTATUS status = IoOpenDeviceRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_CREATE_SUB_KEY, &deviceKey);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Classpnp");
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle stays out of the handle table of whichever process this thread happens to
    // run in.
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, deviceKey, NULL);
    HANDLE classKey;
    // Opens the key when it already exists, so this works on later starts as well. The parent
    // handle is closed before the result is tested, which covers both outcomes.
    status = ZwCreateKey(&classKey, KEY_SET_VALUE, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    ZwClose(deviceKey);
    if (!NT_SUCCESS(status)) return status;
    RtlInitUnicodeString(&name, u"UserRemovalPolicy");
    status = ZwSetValueKey(classKey, &name, 0, REG_DWORD, &Policy, sizeof(Policy));
    ZwClose(classKey);
    return status;
}

// A storage the bus no longer reports goes (its bus outlives it: Plug and Play removes the
// children before their bus); one it still reports stays, not started.
NTSTATUS Remove(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    // The owner is dropped by force, because this request need not run in the owner's process, and
    // before the deletion, while the extension is still there to read. Nothing here touches the
    // extension after the deletion. With neither flag set, the request succeeds and changes
    // nothing.
    if (pdo->BusFlags & PDO_BUS_MISSING) {
        SetState(pdo, BUS_STATE_DELETED);
        PdoSetOwner(Device, FALSE, TRUE);
        BusDeleteMissingStorage(Device);
    } else if (pdo->BusFlags & PDO_BUS_ANNOUNCED) {
        SetState(pdo, BUS_STATE_NOT_STARTED);
    }
    return STATUS_SUCCESS;
}

// A query-remove is accepted once the storage allows removal; the first refusal allows it.
NTSTATUS QueryRemove(PStoragePdoExtension Pdo) {
    // Test and set share one hold of the mutex. The first query fails with the state unchanged,
    // and the second moves to remove-pending. PdoPrepareRemoval sets the flag beforehand, so a
    // removal the storage prepared itself is not refused. No handler here clears it, so the
    // permission outlasts a cancelled removal.
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN allowed = (Pdo->OptionsB & PDO_B_REMOVAL_ALLOWED) != 0;
    Pdo->OptionsB |= PDO_B_REMOVAL_ALLOWED;
    ExReleaseFastMutex(&Pdo->Mutex);
    if (!allowed) return STATUS_UNSUCCESSFUL;
    SetState(Pdo, BUS_STATE_REMOVE_PENDING);
    return STATUS_SUCCESS;
}

NTSTATUS Eject(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    ExAcquireFastMutex(&pdo->Mutex);
    BOOLEAN ejectable = (pdo->OptionsC & PDO_C_EJECTABLE) != 0;
    ExReleaseFastMutex(&pdo->Mutex);
    if (!ejectable) return STATUS_ACCESS_DENIED;
    // The teardown may sleep between its attempts, 100, 200, 400 and 800 ms over five tries, and
    // may wait for a deletion that Plug and Play carries out, so it must not run inside this
    // request. Success therefore means only that it is queued; its own result does not reach the
    // caller.
    return PdoQueueTeardown(Device, CriticalWorkQueue) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS Start(PDEVICE_OBJECT Device) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    pdo->DevicePowerState = PowerDeviceD0;
    SetState(pdo, BUS_STATE_STARTED);
    // Set after the state, so that a thread woken by the event finds the storage started.
    KeSetEvent(&pdo->StartedEvent, IO_NO_INCREMENT, FALSE);
    // The result is ignored on purpose: a storage whose policy cannot be written still starts.
    PdoSetUserRemovalPolicy(Device, UserRemovalPolicyExpectSurpriseRemoval);
    return STATUS_SUCCESS;
}

// Returns the status to complete with, while data goes into the request itself. Requests that are
// not handled return the status they arrived with, as Plug and Play expects of a driver at the
// bottom of the stack.
NTSTATUS Handle(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(Device);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryRemove(pdo);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(Device);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        RestoreStateFrom(pdo, BUS_STATE_REMOVE_PENDING);
        return STATUS_SUCCESS;
    case IRP_MN_STOP_DEVICE:
        SetState(pdo, BUS_STATE_STOPPED);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_STOP_DEVICE:
        SetState(pdo, BUS_STATE_STOP_PENDING);
        return STATUS_SUCCESS;
    case IRP_MN_CANCEL_STOP_DEVICE:
        RestoreStateFrom(pdo, BUS_STATE_STOP_PENDING);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        NTSTATUS status = PdoQueryDeviceRelations(Device, Irp);
        // Done after each relations query, whatever its type or result.
        PdoRequestMonitorPolls(Device);
        return status;
    }
    case IRP_MN_QUERY_CAPABILITIES:
        return PdoQueryCapabilities(Device, Irp);
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        // Success with no list tells Plug and Play that the storage needs no hardware resources.
        Irp->IoStatus.Information = 0;
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_DEVICE_TEXT:
        return PdoQueryDeviceText(Device, Irp);
    case IRP_MN_EJECT:
        return Eject(Device);
    case IRP_MN_QUERY_ID:
        return PdoQueryId(Device, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // Added to the bits already there, so flags set by others survive.
        Irp->IoStatus.Information |= PNP_DEVICE_NOT_DISABLEABLE;
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_BUS_INFORMATION:
        return PdoQueryBusInformation(Irp);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        // Refusing this keeps paging, hibernation and crash dump files off the storage.
        return STATUS_UNSUCCESSFUL;
    case IRP_MN_SURPRISE_REMOVAL:
        // Only the state changes here; the owner is dropped and the storage deleted when the
        // remove request arrives.
        SetState(pdo, BUS_STATE_SURPRISE_REMOVE_PENDING);
        return STATUS_SUCCESS;
    default:
        return Irp->IoStatus.Status;
    }
}

}  // namespace

ULONG PdoInstanceNumber(PStoragePdoExtension Pdo) { return Pdo->Id + (IsRemovable(Pdo) ? RemovableInstanceOffset : 0); }

// The request is completed with its answer and whatever information that answer left.
NTSTATUS StoragePdoDispatchPnP(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    StorLibTrace(3, "StorLib: StoragePdoDispatchPnP %s IRP:0x%p\n", StorLibPnpMinorName(minor), Irp);
    // A storage outside Plug and Play, or one the bus has not reported yet, is turned away before
    // any handler can change its state.
    if (!PdoIsPnp(pdo)) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (!(pdo->BusFlags & PDO_BUS_REPORTED)) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    ULONG_PTR information = Irp->IoStatus.Information;
    NTSTATUS status = Handle(Device, Irp);
    if (!NT_SUCCESS(status)) StorLibTrace(1, "StorLib:\tStatus = %s\n", StorLibStatusName(status));
    if (NT_SUCCESS(status)) information = Irp->IoStatus.Information;
    // Information may hold a pointer that the receiver uses and frees, so it goes out only with
    // success; a failure carries zero. The extension is not read after Handle, since a remove may
    // have deleted the storage.
    return StorLibCompleteIrp(Irp, status, NT_SUCCESS(status) ? information : 0);
}

NTSTATUS StorLibStoragePdoDispatchPower(PDEVICE_OBJECT Device, PIRP Irp) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    StorLibTrace(3, "StorLib: StorLibStoragePdoDispatchPower %s IRP:0x%p %s %s\n",
                 StorLibPowerMinorName(stack->MinorFunction), Irp, StorLibSystemPowerStateName(pdo->SystemPowerState),
                 StorLibDevicePowerStateName(pdo->DevicePowerState));
    // Power requests other than set and query end with the status they came with. The storage is
    // the bottom of its stack, so each is completed here and not passed down.
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == SystemPowerState) {
            pdo->SystemPowerState = stack->Parameters.Power.State;
        } else {
            POWER_STATE state;
            state.DeviceState = (DEVICE_POWER_STATE)stack->Parameters.Power.State;
            // The power manager is told of the device state as well as the extension; a system
            // state is only recorded.
            PoSetPowerState(Device, DevicePowerState, state);
            pdo->DevicePowerState = stack->Parameters.Power.State;
        }
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        // A query is accepted whatever state it proposes.
        status = STATUS_SUCCESS;
    }
    // Has to come before the completion, after which the request no longer belongs to this driver.
    PoStartNextPowerIrp(Irp);
    return StorLibCompleteIrp(Irp, status, Irp->IoStatus.Information);
}

NTSTATUS StoragePdoDispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!PdoIsPnp(ExtensionOf(Device))) return StorLibCompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    // The storage offers no data of its own, so the request ends here with its status and
    // information untouched.
    return StorLibCompleteIrp(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
}
