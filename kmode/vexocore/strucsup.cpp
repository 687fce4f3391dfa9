// Allocation of the core's records from their lookaside lists, the sizing of those lists by
// the system's memory size, the name helpers used on links, paths, backing names and
// registry values, and the life of a volume record from its mount values. The file records,
// links and handle records are made and deleted in recsup.cpp.
#include <storlib.h>

#include "channel.h"
#include "vexoprocs.h"

#define BugCheckFileId VEXO_BUG_CHECK_STRUCSUP

namespace {

// Mount flags that each set one volume flag or option.
struct MOUNT_FLAG_MAP {
    ULONG MountFlag;
    ULONG VolumeBit;
};

const MOUNT_FLAG_MAP MountStateFlags[] = {
    {0x00000001, VCB_STATE_FLAG_BYPASS_CACHE}, {0x00000002, VCB_STATE_FLAG_MOUNT_0002},
    {0x00000004, VCB_STATE_FLAG_MOUNT_0004},   {0x00000010, VCB_STATE_FLAG_MOUNT_0010},
    {0x00000020, VCB_STATE_FLAG_MOUNT_0020},   {0x00000040, VCB_STATE_FLAG_MOUNT_0040},
    {0x00000080, VCB_STATE_FLAG_MOUNT_0080},   {0x00000100, VCB_STATE_FLAG_MOUNT_0100},
    {0x00000200, VCB_STATE_FLAG_CLEANUP_REQUESTS}, {0x00000400, VCB_STATE_FLAG_MOUNT_0400},
};

const MOUNT_FLAG_MAP MountOptions[] = {
    {0x00000800, 0x0004}, {0x00001000, 0x0010}, {0x00002000, 0x0020}, {0x00004000, 0x0008},
    {0x00008000, 0x0040}, {0x00010000, 0x0080}, {0x00080000, 0x0200}, {0x00400000, 0x2000},
};

constexpr ULONG MOUNT_FLAG_SERVING_PROCESS_RULES = 0x00000008;
constexpr ULONG MOUNT_FLAG_CHANGE_TIMES = 0x00020000;
constexpr ULONG MOUNT_FLAG_NO_SIZE_REPORTS = 0x00800000;

constexpr ULONG VCB_OPTION_ALWAYS = 0x0400;

const WCHAR DefaultFileSystemName[] = u"FAT32";

VOID RaiseIfFailed(NTSTATUS Status) {
    if (!NT_SUCCESS(Status)) ExRaiseStatus(Status);
}

VOID SetFileSystemName(PVCB Vcb, const STORAGE_IDENTITY& Identity) {
    if (Identity.FileSystemNameLength == 0) {
        RtlCopyMemory(Vcb->FileSystemName, DefaultFileSystemName, sizeof(DefaultFileSystemName) - sizeof(WCHAR));
        Vcb->FileSystemNameLength = sizeof(DefaultFileSystemName) - sizeof(WCHAR);
    } else {
        RtlCopyMemory(Vcb->FileSystemName, Identity.FileSystemName, Identity.FileSystemNameLength);
        Vcb->FileSystemNameLength = Identity.FileSystemNameLength;
    }
    UNICODE_STRING name = {Vcb->FileSystemNameLength, Vcb->FileSystemNameLength, Vcb->FileSystemName};
    UNICODE_STRING ntfs = RTL_CONSTANT_STRING(u"NTFS");
    if ((Identity.MountFlags & MOUNT_FLAG_CHANGE_TIMES) || RtlEqualUnicodeString(&name, &ntfs, TRUE)) {
        Vcb->VcbState |= VCB_STATE_FLAG_CHANGE_TIMES;
    } else {
        Vcb->VcbState &= ~VCB_STATE_FLAG_CHANGE_TIMES;
    }
}

VOID ApplyIdentity(PVCB Vcb, const STORAGE_IDENTITY& Identity) {
    ULONG flags = Identity.MountFlags;
    for (const MOUNT_FLAG_MAP& map : MountStateFlags) {
        if (flags & map.MountFlag) Vcb->VcbState |= map.VolumeBit;
    }
    for (const MOUNT_FLAG_MAP& map : MountOptions) {
        if (flags & map.MountFlag) Vcb->VcbOptions |= map.VolumeBit;
    }
    Vcb->VcbOptions |= VCB_OPTION_ALWAYS;
    if (!(flags & MOUNT_FLAG_NO_SIZE_REPORTS)) Vcb->VcbOptions |= VCB_OPTION_SIZE_REPORTS;
    SetFileSystemName(Vcb, Identity);
    if (flags & MOUNT_FLAG_SERVING_PROCESS_RULES) {
        Vcb->ServingProcessId = Identity.ProcessId;
        Vcb->VcbState |= VCB_STATE_FLAG_PROCESS_RULES;
    }
    Vcb->MaxNameLength = Identity.MaxNameLength;
    Vcb->MaxPathLength = Identity.MaxPathLength;
}

// The storage's core context, referenced through the storage bus.
VOID ReferenceStorageContext(PVCB Vcb) {
    PDEVICE_OBJECT pdo;
    RaiseIfFailed(StorLibQueryStoragePdo(Vcb->StorageDevice, &pdo));
    Vcb->StorageContext = (PSTORAGE_CONTEXT)StorLibReferenceStorage(pdo);
    ObDereferenceObject(pdo);
    if (Vcb->StorageContext == NULL) ExRaiseStatus(STATUS_NO_SUCH_DEVICE);
}

// The volume's own stream file, a volume-file open on the real device. The VPB reference
// it holds is the volume's residual one; its close gives both back, and the close context
// pushed for it first is the one a delayed close of it takes.
VOID CreateStreamFile(PVCB Vcb) {
    RaiseIfFailed(PreallocateCloseContext());
    PFILE_OBJECT streamFile;
    try {
        streamFile = IoCreateStreamFileObject(NULL, Vcb->RealDevice);
    } catch (const NT_RAISED_STATUS&) {
        ExFreePoolWithTag(TakeCloseContext(), VEXO_POOL_TAG);
        throw;
    }
    Vcb->StreamFileObject = streamFile;
    FsSetFileObject(streamFile, VolumeStreamFile, Vcb, NULL);
    Vcb->StreamFileReferences = 1;
    Vcb->StreamFileResidualReferences = 1;
    streamFile->SectionObjectPointer = NULL;
    streamFile->ReadAccess = streamFile->WriteAccess = streamFile->DeleteAccess = FALSE;
}

// Every step of the initialisation that can fail.
VOID InitializeVcbParts(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    CreateStreamFile(Vcb);
    FsRtlNotifyInitializeSync((PNOTIFY_SYNC*)&Vcb->NotifySync);
    Vcb->SwapVpb = (PVPB)ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), VEXO_POOL_TAG);
    if (Vcb->SwapVpb == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(Vcb->SwapVpb, sizeof(VPB));

    ReferenceStorageContext(Vcb);
    Vcb->VcbState |= VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
    STORAGE_IDENTITY identity;
    RaiseIfFailed(StorageGetIdentity(Vcb->StorageContext, &identity));
    ApplyIdentity(Vcb, identity);
    RaiseIfFailed(FsCaptureStorageOwner(Vcb, identity.ProcessId));
    RaiseIfFailed(FsInitProcessRules(Vcb));

    Vcb->NameBuffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, Vcb->MaxNameLength, VEXO_POOL_TAG);
    if (Vcb->NameBuffer == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    RaiseIfFailed(StorageReferenceOwner(Vcb->StorageDevice, &Vcb->Channel));
    Vcb->DefaultQueue = ChannelAllocateQueue();
    if (Vcb->DefaultQueue == NULL) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);

    RaiseIfFailed(FsStartDereferenceThread(Vcb));
    RaiseIfFailed(FsStartPostingWorker(Vcb));
    RaiseIfFailed(FsStartFlushWorker(Vcb));

    ExInitializeFastMutex(&Vcb->VolumeFileHeaderMutex);
    Vcb->VolumeFileHeader.FastMutex = &Vcb->VolumeFileHeaderMutex;
    InitializeListHead(&Vcb->VolumeFileHeader.FilterContexts);
    FsCreateBlockCacheVolume(Vcb);
    if (IrpContext != NULL) IrpContext->Vcb = Vcb;
}

// The stream file's close runs here, or later from the volume's delayed closes, closed now;
// a stream file whose VPB does not lead to the volume yet closes elsewhere, and its close
// context is given back here.
VOID ReleaseStreamFile(PVCB Vcb) {
    ObDereferenceObject(Vcb->StreamFileObject);
    FsFspClose(Vcb);
    if (Vcb->StreamFileObject == NULL) return;
    Vcb->StreamFileObject = NULL;
    PCLOSE_CONTEXT context = TakeCloseContext();
    if (context != NULL) ExFreePoolWithTag(context, VEXO_POOL_TAG);
}

// Undoes whatever the initialisation did, in reverse; used by a failed initialisation and by
// the deletion.
VOID ReleaseVcbParts(PVCB Vcb) {
    FsDeleteBlockCacheVolume(Vcb);
    if (Vcb->StreamFileObject != NULL) ReleaseStreamFile(Vcb);
    FsStopFlushWorker(Vcb);
    if (Vcb->PostingWorker != NULL) FsStopPostingWorker(Vcb);
    FsStopDereferenceThread(Vcb);
    if (Vcb->DefaultQueue != NULL) ChannelFreeQueue(Vcb->DefaultQueue);
    if (Vcb->Channel != NULL) ChannelDereference(Vcb->Channel);
    FsFreeProcessRules(Vcb);
    FsReleaseBackingDirectory(Vcb);
    if (Vcb->NameBuffer != NULL) ExFreePoolWithTag(Vcb->NameBuffer, VEXO_POOL_TAG);
    if (Vcb->StorageOwnerSid != NULL) ExFreePoolWithTag(Vcb->StorageOwnerSid, VEXO_POOL_TAG);
    if (Vcb->StorageContext != NULL) StorLibDereferenceStorage(Vcb->StorageContext->StorageDevice);
    if (Vcb->SwapVpb != NULL) ExFreePoolWithTag(Vcb->SwapVpb, VEXO_POOL_TAG);
    // A swapped-out VPB is the volume's now.
    if (Vcb->VcbState & VCB_STATE_FLAG_VPB_SWAPPED) ExFreePool(Vcb->Vpb);
    FsRtlNotifyUninitializeSync((PNOTIFY_SYNC*)&Vcb->NotifySync);
    ObDereferenceObject(Vcb->StorageDevice);

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    RemoveEntryList(&Vcb->VcbLinks);
    ExReleaseResourceLite(&FsData.Resource);
    ExDeleteResourceLite(&Vcb->Resource);
    RtlZeroMemory(Vcb, sizeof(VCB));
}

// Head, a backslash when asked for, and Tail, NUL-terminated in new paged pool;
// STATUS_DATA_OVERRUN past the longest name a counted string holds.
NTSTATUS JoinNames(PCUNICODE_STRING Head, BOOLEAN Separate, PCUNICODE_STRING Tail, PUNICODE_STRING Joined) {
    RtlZeroMemory(Joined, sizeof(*Joined));
    ULONG separator = Separate ? sizeof(WCHAR) : 0;
    ULONG length = (ULONG)Head->Length + separator + Tail->Length;
    if (length + sizeof(WCHAR) > FS_MAX_FULL_NAME_BYTES) return STATUS_DATA_OVERRUN;

    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), VEXO_POOL_TAG);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR cursor = (PUCHAR)buffer;
    RtlCopyMemory(cursor, Head->Buffer, Head->Length);
    cursor += Head->Length;
    if (separator != 0) {
        *(PWCHAR)cursor = u'\\';
        cursor += separator;
    }
    RtlCopyMemory(cursor, Tail->Buffer, Tail->Length);
    buffer[length / sizeof(WCHAR)] = UNICODE_NULL;

    Joined->Buffer = buffer;
    Joined->Length = (USHORT)length;
    Joined->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

FS_SYSTEM_SIZING FsQuerySystemSizing() {
    switch (MmQuerySystemSize()) {
    case MmSmallSystem:
        return {4, 16};
    case MmMediumSystem:
        return {8, 64};
    default:
        return {16, 256};
    }
}

PCCB FsAllocateCcb() {
    PCCB ccb = (PCCB)ExAllocateFromNPagedLookasideList(&FsCcbLookasideList);
    if (ccb == NULL) return NULL;
    RtlZeroMemory(ccb, sizeof(CCB));
    ccb->NodeTypeCode = VEXO_NTC_CCB;
    ccb->NodeByteSize = sizeof(CCB);
    return ccb;
}

VOID FsFreeCcb(PCCB Ccb) {
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    ExFreeToNPagedLookasideList(&FsCcbLookasideList, Ccb);
}

PFCB FsAllocateFcb() {
    PFCB fcb = (PFCB)ExAllocateFromPagedLookasideList(&FsFcbLookasideList);
    if (fcb == NULL) return NULL;
    PNONPAGED_FCB nonPaged = (PNONPAGED_FCB)ExAllocateFromNPagedLookasideList(&FsNonPagedFcbLookasideList);
    if (nonPaged == NULL) {
        ExFreeToPagedLookasideList(&FsFcbLookasideList, fcb);
        return NULL;
    }
    RtlZeroMemory(fcb, sizeof(FCB));
    RtlZeroMemory(nonPaged, sizeof(NONPAGED_FCB));
    // The creator sets the node type (file, directory or root) and the rest of the header.
    fcb->Header.NodeByteSize = sizeof(FCB);
    fcb->NonPaged = nonPaged;
    return fcb;
}

VOID FsFreeFcb(PFCB Fcb) {
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    ExFreeToNPagedLookasideList(&FsNonPagedFcbLookasideList, Fcb->NonPaged);
    ExFreeToPagedLookasideList(&FsFcbLookasideList, Fcb);
}

PLINK_OBJECT FsAllocateLink() {
    PLINK_OBJECT link = (PLINK_OBJECT)ExAllocateFromPagedLookasideList(&FsLinkLookasideList);
    if (link == NULL) return NULL;
    RtlZeroMemory(link, sizeof(LINK_OBJECT));
    link->NodeTypeCode = VEXO_NTC_LINK_OBJECT;
    link->NodeByteSize = sizeof(LINK_OBJECT);
    return link;
}

VOID FsFreeLink(PLINK_OBJECT Link) {
    FsVerifyNodeType(Link, VEXO_NTC_LINK_OBJECT);
    ExFreeToPagedLookasideList(&FsLinkLookasideList, Link);
}

NTSTATUS FsCopyCountedString(PCUNICODE_STRING Source, BOOLEAN NulTerminate, PUNICODE_STRING Destination) {
    return DuplicateUnicodeString(NulTerminate, PagedPool, VEXO_POOL_TAG, Source, Destination);
}

NTSTATUS FsBuildFullName(PLINK_OBJECT ParentLink, PCUNICODE_STRING Name, PUNICODE_STRING FullName) {
    RtlZeroMemory(FullName, sizeof(*FullName));
    // The root's full name is its name as given.
    if (ParentLink == NULL) return FsCopyCountedString(Name, TRUE, FullName);

    // A backslash between the parent and the name, unless the parent is the root (its name
    // already ends in one) or the name is a stream's (it begins with a colon).
    BOOLEAN isStream = Name->Length != 0 && Name->Buffer[0] == u':';
    return JoinNames(&ParentLink->FullName, ParentLink->ParentLink != NULL && !isStream, Name, FullName);
}

NTSTATUS FsBuildName(PFCB Fcb, PCUNICODE_STRING Prefix, PCUNICODE_STRING Name, ULONG RoutingFlags) {
    BOOLEAN isStream = (Fcb->FcbState & FCB_STATE_NAMED_STREAM) != 0;
    UNICODE_STRING backingName;
    NTSTATUS status = JoinNames(Prefix, !isStream, Name, &backingName);
    if (!NT_SUCCESS(status)) return status;
    FreeCountedStringBuffer(&Fcb->BackingFileName);
    Fcb->BackingFileName = backingName;
    Fcb->FcbState |= FCB_STATE_BACKING_FILE;
    Fcb->BackingRoutingFlags = isStream ? RoutingFlags & ~BACKING_ROUTING_READ_ONLY : RoutingFlags;
    return STATUS_SUCCESS;
}

VOID FreeCountedStringBuffer(PUNICODE_STRING String) {
    if (String->Buffer != NULL) ExFreePool(String->Buffer);
    RtlZeroMemory(String, sizeof(*String));
}

VOID FsInitializeVcb(PIRP_CONTEXT IrpContext, PVCB Vcb, PDEVICE_OBJECT StorageDevice, PVPB Vpb,
                     PDEVICE_OBJECT VolumeDevice) {
    RtlZeroMemory(Vcb, sizeof(VCB));
    Vcb->VolumeFileHeader.NodeTypeCode = VEXO_NTC_VCB;
    Vcb->VolumeFileHeader.NodeByteSize = sizeof(VCB);
    InitializeListHead(&Vcb->LinkList);
    InitializeListHead(&Vcb->FcbList);
    InitializeListHead(&Vcb->VolumeCcbList);
    InitializeListHead(&Vcb->DirNotifyList);
    InitializeListHead(&Vcb->VolumeList);
    InitializeListHead(&Vcb->DelayedCloseList);
    NameCacheInitializeVolume(Vcb);

    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    InsertTailList(&FsData.VcbQueue, &Vcb->VcbLinks);
    ExReleaseResourceLite(&FsData.Resource);

    ObReferenceObject(StorageDevice);
    Vcb->StorageDevice = StorageDevice;
    Vcb->Vpb = Vpb;
    Vcb->RealDevice = Vpb->RealDevice;
    Vcb->VolumeDeviceObject = VolumeDevice;
    Vcb->BytesPerSector = VolumeDevice->SectorSize;
    Vcb->SectorSize = VolumeDevice->SectorSize;
    Vcb->VcbState = VCB_STATE_FLAG_MOUNTED;
    Vcb->VcbCondition = VcbGood;
    ExInitializeResourceLite(&Vcb->Resource);
    try {
        InitializeVcbParts(IrpContext, Vcb);
    } catch (const NT_RAISED_STATUS&) {
        ReleaseVcbParts(Vcb);
        throw;
    }
}

VOID FsDeleteVcb(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    FsVerifyNodeType(Vcb, VEXO_NTC_VCB);
    if (IrpContext != NULL && IrpContext->Vcb == Vcb) IrpContext->Vcb = NULL;
    // The volume's threads may be waiting for the resource the caller holds.
    if (ExIsResourceAcquiredExclusiveLite(&Vcb->Resource)) ExReleaseResourceLite(&Vcb->Resource);
    if (Vcb->OpenFileCount != 0) FsBugCheck(Vcb, Vcb->OpenFileCount, 0);
    // The worker takes files off its list under the volume resource, which is not held here.
    FsStopFlushWorker(Vcb);

    FsDeleteLinkSubtree(IrpContext, Vcb);
    PFCB root = Vcb->RootDcb;
    if (root != NULL) {
        while (!IsListEmpty(&root->LinkList))
            FsDeleteLink(IrpContext, CONTAINING_RECORD(root->LinkList.Flink, LINK_OBJECT, FcbLinks));
        FsDeleteFcb(IrpContext, root);
    }
    if (!IsListEmpty(&Vcb->LinkList) || !IsListEmpty(&Vcb->FcbList)) FsBugCheck(Vcb, Vcb->LinkCount, 0);
    ReleaseVcbParts(Vcb);
}

VOID DelayedCloseDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    IoQueueWorkItem(FsData.DelayedCloseWorkItem, DelayedCloseWorkItem, DelayedWorkQueue, NULL);
}
