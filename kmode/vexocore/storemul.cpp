// Storage emulation: the file system core behind the storage bus's virtual disks. At start
// it hands the storage bus library the table of the core's callbacks and starts it; per
// storage it keeps a context, and the serving process's mount of the storage's media gives
// the storage its request channel.
#include <ntstrsafe.h>
#include <stormount.h>
#include <storlib.h>

#include "channel.h"
#include "eventlog.h"
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_STOREMUL

namespace {

// Event-log line numbers of the failure points.
constexpr ULONG LINE_FILTER_START = 793;
constexpr ULONG LINE_CONTEXT_ALLOCATION = 806;
constexpr ULONG LINE_MOUNT_BLOCK_LENGTH = 902;
constexpr ULONG LINE_NAME_LIMIT = 911;
constexpr ULONG LINE_PATH_LIMIT = 918;
constexpr ULONG LINE_SECTOR_SIZE = 927;
constexpr ULONG LINE_FILE_SYSTEM_NAME = 934;
constexpr ULONG LINE_OUTPUT_LENGTH = 946;
constexpr ULONG LINE_TERMINATION_EVENT_NAME = 953;
constexpr ULONG LINE_CHANNEL_CREATE = 968;

constexpr LONGLONG FilterStartPoll = -3000000LL;  // 300 ms
constexpr LONGLONG MountPoll = -5000000LL;        // 0.5 s
constexpr ULONG MountPollCount = 10;
constexpr ULONG SizeRequestTimeoutMs = 10000;

constexpr USHORT MinLengthLimit = 2;
constexpr USHORT MaxLengthLimit = 65534;

// Partition types by file system name.
constexpr UCHAR PartitionTypeNtfs = 0x07;
constexpr UCHAR PartitionTypeFat32Lba = 0x0C;
constexpr UCHAR PartitionTypeFat32 = 0x0B;

const WCHAR TerminationEventPrefix[] = u"\\BaseNamedObjects\\";
const WCHAR TerminationEventSuffix[] = u"TerminationEvent";
constexpr ULONG StorageIdDigits = 10;

VOID Sleep(LONGLONG Relative100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = Relative100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Filter support starts with the first storage. The thread that finds it neither started
// nor starting starts it, outside the global resource; the others look again every 300 ms.
// A failed start leaves it to the next storage to try again.
NTSTATUS StartFilterSupportOnce() {
    for (;;) {
        FsAcquireGlobalExclusive();
        LONG flags = FsData.StateFlags;
        BOOLEAN mine = (flags & (GLOBAL_STATE_FILTER_STARTED | GLOBAL_STATE_FILTER_STARTING)) == 0;
        if (mine) InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_FILTER_STARTING);
        FsReleaseGlobal();
        if (flags & GLOBAL_STATE_FILTER_STARTED) return STATUS_SUCCESS;
        if (mine) break;
        Sleep(FilterStartPoll);
    }
    NTSTATUS status = FilterStart();
    FsAcquireGlobalExclusive();
    if (NT_SUCCESS(status)) InterlockedOr(&FsData.StateFlags, GLOBAL_STATE_FILTER_STARTED);
    InterlockedAnd(&FsData.StateFlags, ~GLOBAL_STATE_FILTER_STARTING);
    FsReleaseGlobal();
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, LINE_FILTER_START, NULL);
    return status;
}

PSTORAGE_CONTEXT CheckedContext(PVOID Context) {
    FsVerifyNodeType(Context, VEXO_NTC_STORAGE_CONTEXT);
    return (PSTORAGE_CONTEXT)Context;
}

// The media's channel, referenced, or none.
PUMCB_CHANNEL ReferenceChannel(PSTORAGE_CONTEXT Context) {
    ExAcquireFastMutex(&Context->Mutex);
    PUMCB_CHANNEL channel = Context->Channel;
    if (channel) ChannelAddRef(channel);
    ExReleaseFastMutex(&Context->Mutex);
    return channel;
}

// The storage forgets its media's channel; the caller closes it, with no lock held.
PUMCB_CHANNEL TakeChannel(PSTORAGE_CONTEXT Context) {
    ExAcquireFastMutex(&Context->Mutex);
    PUMCB_CHANNEL channel = Context->Channel;
    Context->Channel = NULL;
    ExReleaseFastMutex(&Context->Mutex);
    return channel;
}

//
// Mounting the media.
//

NTSTATUS RefuseMountBlock(ULONG Line, LONG Value) {
    EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, Line, "%d", Value);
    return STATUS_INVALID_PARAMETER;
}

BOOLEAN IsLengthLimitInRange(USHORT Limit) { return Limit >= MinLengthLimit && Limit <= MaxLengthLimit; }

// Checks the block in the order the refusals are numbered; resolves a sector size of 0 to the
// device's. A device without a sector size takes no mount: nothing divides by zero later.
NTSTATUS CheckMountBlock(PDEVICE_OBJECT StorageDevice, const STORAGE_MOUNT_PARAMETERS* Block, ULONG Length,
                         USHORT OutputLength, PULONG SectorSize) {
    if (Length != sizeof(STORAGE_MOUNT_PARAMETERS)) return RefuseMountBlock(LINE_MOUNT_BLOCK_LENGTH, (LONG)Length);
    if (!IsLengthLimitInRange(Block->MaxNameLength)) return RefuseMountBlock(LINE_NAME_LIMIT, Block->MaxNameLength);
    if (!IsLengthLimitInRange(Block->MaxPathLength)) return RefuseMountBlock(LINE_PATH_LIMIT, Block->MaxPathLength);
    ULONG deviceSectorSize = StorageDevice->SectorSize;
    ULONG sectorSize = Block->SectorSize != 0 ? Block->SectorSize : deviceSectorSize;
    if (sectorSize == 0 || deviceSectorSize == 0 || sectorSize % deviceSectorSize != 0)
        return RefuseMountBlock(LINE_SECTOR_SIZE, (LONG)sectorSize);
    USHORT nameLength = Block->FileSystemNameLength;
    if (nameLength % sizeof(WCHAR) != 0 || nameLength > STORAGE_MAX_FILE_SYSTEM_NAME_BYTES)
        return RefuseMountBlock(LINE_FILE_SYSTEM_NAME, nameLength);
    if (OutputLength != sizeof(STORAGE_MOUNT_ANSWER) && OutputLength != 2 * sizeof(STORAGE_MOUNT_ANSWER))
        return RefuseMountBlock(LINE_OUTPUT_LENGTH, OutputLength);
    *SectorSize = sectorSize;
    return STATUS_SUCCESS;
}

// "\BaseNamedObjects\<service>TerminationEvent<storage id>", paged.
NTSTATUS BuildTerminationEventName(ULONG StorageId, PUNICODE_STRING Name) {
    SIZE_T bytes = sizeof(TerminationEventPrefix) + FsServiceName.Length + sizeof(TerminationEventSuffix) +
                   StorageIdDigits * sizeof(WCHAR);
    RtlZeroMemory(Name, sizeof(*Name));
    if (bytes > MAXUSHORT) return STATUS_NAME_TOO_LONG;
    Name->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, VEXO_POOL_TAG);
    if (!Name->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    Name->MaximumLength = (USHORT)bytes;
    NTSTATUS status = RtlUnicodeStringPrintf(Name, u"%s%wZ%s%u", TerminationEventPrefix, &FsServiceName,
                                             TerminationEventSuffix, StorageId);
    if (!NT_SUCCESS(status)) FreeCountedStringBuffer(Name);
    return status;
}

// The serving threads that attach to the channel are known to the filter's opens by the
// mount's flag. A thread that cannot be registered opens files as any other thread does.
VOID StorageThreadAttached(PVOID Context, HANDLE ProcessId, HANDLE ThreadId) {
    ThreadListAdd(ProcessId, ThreadId, (ULONG)(ULONG_PTR)Context);
}

VOID StorageThreadDetached(PVOID Context, HANDLE ProcessId, HANDLE ThreadId) {
    ThreadListRemove(ProcessId, ThreadId);
}

BOOLEAN IsMediaChannel(PSTORAGE_CONTEXT Context, PUMCB_CHANNEL Channel) {
    ExAcquireFastMutex(&Context->Mutex);
    BOOLEAN current = Context->Channel == Channel;
    ExReleaseFastMutex(&Context->Mutex);
    return current;
}

// The serving process closed the channel: the volume goes, then the media. The bus's
// dismount answers an open handle of the volume, which keeps it referenced until the media
// is unmounted. A storage torn down meanwhile has nothing left to unmount. The notice comes
// from a work item: by then the media it served may be unmounted already, and mounted again
// on a new channel, which is not this notice's to unmount.
VOID StorageChannelClosed(PUMCB_CHANNEL Channel, PVOID Context) {
    PDEVICE_OBJECT storageDevice = (PDEVICE_OBJECT)Context;
    PVOID storage = StorLibReferenceStorage(storageDevice);
    if (storage == NULL) return;
    if (IsMediaChannel(CheckedContext(storage), Channel)) {
        HANDLE volume = NULL;
        if (!NT_SUCCESS(StorLibDismountStorageVolume(storageDevice, &volume))) volume = NULL;
        StorLibUnmountStorage(storageDevice);
        if (volume) ZwClose(volume);
    }
    StorLibDereferenceStorage(storageDevice);
}

VOID ReleaseStorageDevice(PVOID Context) { ObDereferenceObject(Context); }

VOID StoreMount(PSTORAGE_CONTEXT Context, PUMCB_CHANNEL Channel, const STORAGE_MOUNT_PARAMETERS* Block,
                ULONG SectorSize) {
    ExAcquireFastMutex(&Context->Mutex);
    Context->Channel = Channel;
    PSTORAGE_IDENTITY identity = &Context->Identity;
    identity->ProcessId = PsGetCurrentProcessId();
    identity->MountFlags = Block->MountFlags;
    identity->MaxNameLength = Block->MaxNameLength;
    identity->MaxPathLength = Block->MaxPathLength;
    identity->SectorSize = SectorSize;
    identity->FileSystemNameLength = Block->FileSystemNameLength;
    RtlZeroMemory(identity->FileSystemName, sizeof(identity->FileSystemName));
    RtlCopyMemory(identity->FileSystemName, Block->FileSystemName, Block->FileSystemNameLength);
    ExReleaseFastMutex(&Context->Mutex);
}

}  // namespace

NTSTATUS StorageRegisterCallbacks(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    StorLibCallbacks callbacks = {};
    callbacks.CreateContext = StorageCreateContext;
    callbacks.FreeContext = StorageFreeContext;
    callbacks.MountMedia = StorageMount;
    callbacks.WaitReady = StorageWaitReady;
    callbacks.UnmountMedia = StorageUnmount;
    callbacks.GetSize = StorageGetSize;
    callbacks.VerifySectors = StorageVerifyUnsupported;
    callbacks.ReadSectors = StorageRead;
    callbacks.WriteSectors = StorageWrite;
    return StorLibDriverEntry(DriverObject, RegistryPath, &callbacks);
}

NTSTATUS StorageCreateContext(PDEVICE_OBJECT StorageDevice, ULONG StorageId, ULONG_PTR Unused1, ULONG_PTR Unused2,
                              ULONG_PTR Unused3, PVOID* Context) {
    *Context = NULL;
    NTSTATUS status = StartFilterSupportOnce();
    if (!NT_SUCCESS(status)) return status;

    PSTORAGE_CONTEXT context =
        (PSTORAGE_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(STORAGE_CONTEXT), VEXO_POOL_TAG);
    if (!context) {
        EVENTLOG_WRITE(STATUS_INSUFFICIENT_RESOURCES, LINE_CONTEXT_ALLOCATION, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context, sizeof(*context));
    context->NodeTypeCode = VEXO_NTC_STORAGE_CONTEXT;
    context->NodeByteSize = sizeof(*context);
    ExInitializeFastMutex(&context->Mutex);
    context->StorageDevice = StorageDevice;
    context->Removable = (StorageDevice->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
    context->StorageId = StorageId;
    // Windows from 6.0 on keeps writes out of the disk's synthetic areas.
    if (FsMajorVersion >= 6) StorLibSetStorageFlag(StorageDevice, TRUE);
    *Context = context;
    return STATUS_SUCCESS;
}

// A storage that goes with its media still mounted takes the channel with it.
VOID StorageFreeContext(PDEVICE_OBJECT StorageDevice, PVOID Context) {
    PSTORAGE_CONTEXT context = CheckedContext(Context);
    PUMCB_CHANNEL channel = TakeChannel(context);
    if (channel) ChannelClose(channel, TRUE);
    ExFreePoolWithTag(context, VEXO_POOL_TAG);
}

NTSTATUS StorageMount(PDEVICE_OBJECT StorageDevice, PVOID Context, ULONG_PTR Unused, PVOID MountBlock,
                      ULONG MountBlockLength, PVOID Output, PUSHORT OutputLength) {
    PSTORAGE_CONTEXT context = CheckedContext(Context);
    PSTORAGE_MOUNT_PARAMETERS block = (PSTORAGE_MOUNT_PARAMETERS)MountBlock;
    ULONG sectorSize;
    NTSTATUS status = CheckMountBlock(StorageDevice, block, MountBlockLength, *OutputLength, &sectorSize);
    if (!NT_SUCCESS(status)) return status;
    block->SectorSize = sectorSize;

    UNICODE_STRING eventName;
    status = BuildTerminationEventName(context->StorageId, &eventName);
    if (!NT_SUCCESS(status)) {
        EVENTLOG_WRITE(status, LINE_TERMINATION_EVENT_NAME, NULL);
        return status;
    }
    PUMCB_CHANNEL channel;
    HANDLE channelHandle;
    // The closed notice may run after the storage's teardown: its device stays until the
    // channel goes.
    ObReferenceObject(StorageDevice);
    status = ChannelCreate(block->RequestTimeout, StorageChannelClosed, StorageDevice, &eventName, &channel,
                           &channelHandle);
    FreeCountedStringBuffer(&eventName);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(StorageDevice);
        EVENTLOG_WRITE(status, LINE_CHANNEL_CREATE, NULL);
        return status;
    }
    ChannelSetClosedContextRelease(channel, ReleaseStorageDevice);
    ChannelSetThreadCallbacks(channel, StorageThreadAttached, StorageThreadDetached,
                              (PVOID)(ULONG_PTR)(block->MountFlags & STORAGE_MOUNT_FLAG_OWN_VOLUME_OPENS));

    StoreMount(context, channel, block, sectorSize);
    UNICODE_STRING fileSystemName;
    fileSystemName.Buffer = (PWSTR)block->FileSystemName;
    fileSystemName.Length = fileSystemName.MaximumLength = block->FileSystemNameLength;
    StorLibSetPartitionType(StorageDevice, StoragePartitionType(&fileSystemName));

    *(STORAGE_MOUNT_ANSWER*)Output = (STORAGE_MOUNT_ANSWER)(ULONG_PTR)channelHandle;
    *OutputLength = sizeof(STORAGE_MOUNT_ANSWER);
    return STATUS_SUCCESS;
}

VOID StorageWaitReady(PDEVICE_OBJECT StorageDevice, PVOID Context) {
    for (ULONG attempt = 0; attempt < MountPollCount; attempt++) {
        BOOLEAN verifyRequired = FALSE;
        if (StorLibIsVolumeMounted(StorageDevice, &verifyRequired) && !verifyRequired) return;
        StorLibTriggerMount(StorageDevice);
        Sleep(MountPoll);
    }
}

VOID StorageUnmount(PDEVICE_OBJECT StorageDevice, PVOID Context) {
    PUMCB_CHANNEL channel = TakeChannel(CheckedContext(Context));
    if (channel) ChannelClose(channel, TRUE);
}

NTSTATUS StorageGetSize(PDEVICE_OBJECT StorageDevice, PVOID Context, PULONGLONG SizeInSectors) {
    PUMCB_CHANNEL channel = ReferenceChannel(CheckedContext(Context));
    if (!channel) return STATUS_INVALID_DEVICE_STATE;
    ULONGLONG total, free;
    NTSTATUS status =
        StorageQueryVolumeSize(channel, NULL, SizeRequestTimeoutMs, StorageDevice->SectorSize, &total, &free);
    ChannelDereference(channel);
    if (NT_SUCCESS(status)) *SizeInSectors = total;
    return status;
}

// The device may be one above the storage, as the partition of a storage reported to Plug and
// Play: the storage below it answers.
NTSTATUS StorageReferenceOwner(PDEVICE_OBJECT StorageDevice, PUMCB_CHANNEL* Channel) {
    *Channel = NULL;
    PDEVICE_OBJECT pdo;
    if (!NT_SUCCESS(StorLibQueryStoragePdo(StorageDevice, &pdo))) return STATUS_INVALID_DEVICE_STATE;
    PVOID context = StorLibReferenceStorage(pdo);
    if (context) {
        *Channel = ReferenceChannel(CheckedContext(context));
        StorLibDereferenceStorage(pdo);
    }
    ObDereferenceObject(pdo);
    return *Channel ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS StorageGetIdentity(PSTORAGE_CONTEXT Context, PSTORAGE_IDENTITY Identity) {
    if (!Context) return STATUS_INVALID_DEVICE_STATE;
    CheckedContext(Context);
    ExAcquireFastMutex(&Context->Mutex);
    *Identity = Context->Identity;
    ExReleaseFastMutex(&Context->Mutex);
    return STATUS_SUCCESS;
}

UCHAR StoragePartitionType(PCUNICODE_STRING FileSystemName) {
    UNICODE_STRING ntfs = RTL_CONSTANT_STRING(u"NTFS");
    UNICODE_STRING fat = RTL_CONSTANT_STRING(u"FAT");
    if (RtlEqualUnicodeString(FileSystemName, &ntfs, TRUE)) return PartitionTypeNtfs;
    if (RtlPrefixUnicodeString(&fat, FileSystemName, TRUE)) return PartitionTypeFat32Lba;
    return PartitionTypeFat32;
}

// The storage bus library tears the storage down on a worker thread; without memory for the
// work item the storage stays, its volume gone already.
VOID StorageQueueTeardown(PDEVICE_OBJECT StorageDevice) { StorLibQueueStorageTeardown(StorageDevice); }
