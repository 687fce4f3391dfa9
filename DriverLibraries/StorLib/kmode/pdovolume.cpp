// The file system volume on a storage: the device the storage name leads to (the storage
// itself for a plain storage, the partition above it once a Plug and Play storage's name is
// pointed at its volume), kept referenced until the media is unmounted, the storage is deleted
// or the name is pointed elsewhere; and the look-up of the volume mounted on that device or
// on one attached above it. The storage's mutex is never held across the open of the name nor
// together with the VPB spin lock.
#include "storlibp.h"
#include "storpdo.h"

namespace {

PStoragePdoExtension ExtensionOf(PDEVICE_OBJECT Device) { return (PStoragePdoExtension)Device->DeviceExtension; }

// The device an open of the name reaches, referenced. Asking for no access opens the device
// itself, so nothing is mounted for the look-up.
NTSTATUS OpenNameTarget(PUNICODE_STRING Name, PDEVICE_OBJECT* Device) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status =
        ZwOpenFile(&handle, 0, &attributes, &ioStatus, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL);
    if (NT_SUCCESS(status)) {
        *Device = file->DeviceObject;
        ObReferenceObject(*Device);
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    return status;
}

// Under the VPB spin lock: the first device from Device up its attached chain whose VPB holds
// a mounted volume, or none.
PDEVICE_OBJECT FindMountedDevice(PDEVICE_OBJECT Device) {
    for (PDEVICE_OBJECT device = Device; device != NULL; device = device->AttachedDevice) {
        if (device->Vpb != NULL && (device->Vpb->Flags & VPB_MOUNTED)) return device;
    }
    return NULL;
}

// The device the storage name leads to, referenced, with the media mounted; no name is no
// volume.
NTSTATUS TakeVolumeDevice(PDEVICE_OBJECT Device, PDEVICE_OBJECT* Target) {
    PStoragePdoExtension pdo = ExtensionOf(Device);
    if (!PdoIsMediaMounted(pdo)) return STATUS_VOLUME_DISMOUNTED;
    NTSTATUS status = PdoGetVolumeDevice(pdo, Target);
    return status == STATUS_INVALID_DEVICE_STATE ? STATUS_VOLUME_DISMOUNTED : status;
}

}  // namespace

NTSTATUS PdoCopyStorageName(PStoragePdoExtension Pdo, PUNICODE_STRING Name) {
    *Name = {};
    ExAcquireFastMutex(&Pdo->Mutex);
    NTSTATUS status = Pdo->StorageName.Length == 0
                          ? STATUS_INVALID_DEVICE_STATE
                          : DuplicateUnicodeString(FALSE, PagedPool, STORLIB_POOL_TAG, &Pdo->StorageName, Name);
    ExReleaseFastMutex(&Pdo->Mutex);
    return status;
}

NTSTATUS PdoGetVolumeDevice(PStoragePdoExtension Pdo, PDEVICE_OBJECT* Device) {
    *Device = NULL;
    ExAcquireFastMutex(&Pdo->Mutex);
    PDEVICE_OBJECT cached = Pdo->VolumeDevice;
    if (cached != NULL) ObReferenceObject(cached);
    ULONG drops = Pdo->VolumeDeviceDrops;
    ExReleaseFastMutex(&Pdo->Mutex);
    if (cached != NULL) {
        *Device = cached;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    NTSTATUS status = PdoCopyStorageName(Pdo, &name);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT target;
    status = OpenNameTarget(&name, &target);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) return status;
    // Kept only with the media mounted, which the unmount clears before its drop, and when no
    // drop came meanwhile (the name pointed elsewhere): otherwise it is this caller's alone.
    ExAcquireFastMutex(&Pdo->Mutex);
    BOOLEAN keep = Pdo->VolumeDevice == NULL && Pdo->VolumeDeviceDrops == drops && (Pdo->OptionsB & PDO_B_MOUNTED);
    if (keep) {
        ObReferenceObject(target);
        Pdo->VolumeDevice = target;
    }
    ExReleaseFastMutex(&Pdo->Mutex);
    *Device = target;
    return STATUS_SUCCESS;
}

VOID PdoDropVolumeDevice(PStoragePdoExtension Pdo) {
    ExAcquireFastMutex(&Pdo->Mutex);
    PDEVICE_OBJECT device = Pdo->VolumeDevice;
    Pdo->VolumeDevice = NULL;
    Pdo->VolumeDeviceDrops++;
    ExReleaseFastMutex(&Pdo->Mutex);
    if (device != NULL) ObDereferenceObject(device);
}

NTSTATUS PdoGetMountedVolume(PDEVICE_OBJECT Device, BOOLEAN AllowLocked, PDEVICE_OBJECT* Volume,
                             PBOOLEAN VerifyRequired) {
    *Volume = NULL;
    if (VerifyRequired != NULL) *VerifyRequired = FALSE;
    PDEVICE_OBJECT target;
    NTSTATUS status = TakeVolumeDevice(Device, &target);
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PDEVICE_OBJECT mounted = FindMountedDevice(target);
    if (mounted == NULL) {
        status = STATUS_VOLUME_DISMOUNTED;
    } else if (!AllowLocked && (mounted->Vpb->Flags & VPB_LOCKED)) {
        status = STATUS_ACCESS_DENIED;
    } else {
        *Volume = mounted->Vpb->DeviceObject;
        ObReferenceObject(*Volume);
        if (VerifyRequired != NULL) *VerifyRequired = (mounted->Flags & DO_VERIFY_VOLUME) != 0;
    }
    IoReleaseVpbSpinLock(irql);
    ObDereferenceObject(target);
    return status;
}

BOOLEAN PdoIsVolumeMounted(PDEVICE_OBJECT Device, PBOOLEAN VerifyRequired) {
    PDEVICE_OBJECT volume;
    if (!NT_SUCCESS(PdoGetMountedVolume(Device, TRUE, &volume, VerifyRequired))) return FALSE;
    ObDereferenceObject(volume);
    return TRUE;
}

VOID PdoMarkVolumeForVerify(PDEVICE_OBJECT Device) {
    PDEVICE_OBJECT target;
    if (!NT_SUCCESS(TakeVolumeDevice(Device, &target))) return;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PDEVICE_OBJECT mounted = FindMountedDevice(target);
    if (mounted != NULL) mounted->Flags |= DO_VERIFY_VOLUME;
    IoReleaseVpbSpinLock(irql);
    ObDereferenceObject(target);
}
