/*
 * Builds a volume by hand around the driver linked into the test, sends it requests and records
 * how they end. SetUp starts the driver and fills a VCB in the volume device's extension; the
 * record and file object helpers then hang files on that VCB and keep what they allocate for
 * TearDown. A sent IRP carries pointers into its SENT_IRP, which RecordCompletion and the I/O
 * manager fill in. A small second driver answers as a disk from settings the test can change
 * between requests. TearDown takes one of two routes, depending on whether MountVolumeRecord put
 * the volume in the driver's list.
 */
#include "volume_test.h"

#include <umcbfile.h>

#include <ntddcdrm.h>
#include <ntdddisk.h>
#include <ntstrsafe.h>

namespace {

const std::u16string DiskServiceName = u"VolTestDisk";

// The check is counted and its code noted before the outcome is chosen, so a check that is made to
// fail shows up in Checks and LastCode too.
NTSTATUS CheckDiskMedia(VERIFY_DISK* Disk, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Disk->Checks++;
    Disk->LastCode = stack->Parameters.DeviceIoControl.IoControlCode;
    if (!NT_SUCCESS(Disk->Status)) return Disk->Status;
    // Success without data: Information stays at the 0 that DiskDispatch stored, so a caller with
    // a 2-byte buffer, say, gets STATUS_SUCCESS and no change count.
    if (Disk->ShortAnswer || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return STATUS_SUCCESS;
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = Disk->ChangeCount;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// A storage device answers with itself, referenced for the asker.
NTSTATUS AnswerAsStorage(VERIFY_DISK* Disk, PIRP Irp) {
    if (!Disk->AnswersAsStorage) return STATUS_INVALID_DEVICE_REQUEST;
    // The reference passes to whoever sent the query, who has to drop it.
    ObReferenceObject(Disk->Device);
    *(PDEVICE_OBJECT*)Irp->AssociatedIrp.SystemBuffer = Disk->Device;
    Irp->IoStatus.Information = sizeof(PDEVICE_OBJECT);
    return STATUS_SUCCESS;
}

// A disk with a sector size tells its geometry.
NTSTATUS AnswerGeometry(VERIFY_DISK* Disk, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Zero, the default, stands for a disk without geometry, so a test has to set BytesPerSector
    // before this query succeeds.
    if (Disk->BytesPerSector == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(DISK_GEOMETRY)) return STATUS_BUFFER_TOO_SMALL;
    // Fields other than the sector size go out as zero.
    DISK_GEOMETRY geometry = {};
    geometry.BytesPerSector = Disk->BytesPerSector;
    *(PDISK_GEOMETRY)Irp->AssociatedIrp.SystemBuffer = geometry;
    Irp->IoStatus.Information = sizeof(geometry);
    return STATUS_SUCCESS;
}

// One dispatch routine serves all the disks: the device extension holds just a pointer to the
// VERIFY_DISK, stored there by CreateDisk, so a setting changed by the test takes effect with the
// next request.
NTSTATUS DiskDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    VERIFY_DISK* disk = *(VERIFY_DISK**)Device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Cleared first, so the paths that return no data report a length of 0; the answering helpers
    // raise it when they write something.
    Irp->IoStatus.Information = 0;
    // Stands for major functions and control codes that are not handled below.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MJ_SHUTDOWN:
        disk->Shutdowns++;
        status = STATUS_SUCCESS;
        break;
    case IRP_MJ_DEVICE_CONTROL: {
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_DISK_CHECK_VERIFY || code == IOCTL_CDROM_CHECK_VERIFY) status = CheckDiskMedia(disk, Irp);
        if (code == IOCTL_STORLIB_QUERY_STORAGE_PDO) status = AnswerAsStorage(disk, Irp);
        if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY) status = AnswerGeometry(disk, Irp);
        break;
    }
    }
    Irp->IoStatus.Status = status;
    // The IRP may be freed once it is completed, so the return value comes from the local status
    // and not from the IRP.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID DiskUnload(PDRIVER_OBJECT DriverObject) {}

NTSTATUS DiskDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Fills the whole table, so unsupported requests also reach DiskDispatch and are completed
    // there with its default status.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = DiskDispatch;
    DriverObject->DriverUnload = DiskUnload;
    return STATUS_SUCCESS;
}

// Numbers completions across threads. It is not set back between tests, so compare two
// CompletionOrder values with each other and not with a fixed number.
std::atomic<ULONG> CompletionCounter;

// Runs before the I/O manager finishes the IRP, the last moment at which its flags and MDL can
// still be read. Returning STATUS_SUCCESS lets completion go on; STATUS_MORE_PROCESSING_REQUIRED
// would stop it, and Done would not be signalled.
NTSTATUS RecordCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    SENT_IRP* sent = (SENT_IRP*)Context;
    // Kept without a reference, so it is good for comparing with another thread pointer, not for
    // use as an object.
    sent->CompletingThread = PsGetCurrentThread();
    sent->CompletionOrder = ++CompletionCounter;
    sent->Flags = Irp->Flags;
    sent->MdlLockedAtCompletion = Irp->MdlAddress != NULL && (Irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
    return STATUS_SUCCESS;
}

// PrepareDriverUnload is called with the driver's global resource held exclusively. The status is
// checked after the release, so a failed expectation does not leave the resource held.
VOID StopLinkedDriver() {
    NTSTATUS status = STATUS_PENDING;
    ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
    status = PrepareDriverUnload();
    ExReleaseResourceLite(&FsData.Resource);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

}  // namespace

void VolumeTest::PrepareRoot() { RegisterDriverService(u"torv6", TORV6_IMAGE, 3); }

void VolumeTest::SetUp() {
    MachineTest::SetUp();
    PDRIVER_OBJECT driver = NULL;
    ASSERT_EQ(MachineStartLinkedDriver(u"torv6", DriverEntry, &driver), STATUS_SUCCESS);
    // Set as soon as the driver runs: an ASSERT in the block below leaves just that block, and
    // TearDown must still stop the driver and delete the devices that were made.
    started_ = TRUE;
    RunAsSystemThread([&] {
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_DISK, 0, FALSE, &realDevice_), STATUS_SUCCESS);
        // The extension is the VCB itself, so the VCB lives exactly as long as the volume device's
        // memory.
        ASSERT_EQ(IoCreateDevice(driver, sizeof(VCB), NULL, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume_),
                  STATUS_SUCCESS);
        // The I/O manager clears this flag just for devices made in DriverEntry; for one made
        // later the creator has to.
        volume_->Flags &= ~DO_DEVICE_INITIALIZING;
        vcb_ = (PVCB)volume_->DeviceExtension;
        RtlZeroMemory(vcb_, sizeof(VCB));
        vcb_->VolumeFileHeader.NodeTypeCode = VEXO_NTC_VCB;
        vcb_->VolumeFileHeader.NodeByteSize = sizeof(VCB);
        ExInitializeResourceLite(&vcb_->Resource);
        InitializeListHead(&vcb_->DirNotifyList);
        InitializeListHead(&vcb_->FcbList);
        InitializeListHead(&vcb_->LinkList);
        InitializeListHead(&vcb_->DelayedCloseList);
        NameCacheInitializeVolume(vcb_);
        vcb_->VcbCondition = VcbGood;
        vcb_->VcbState = VCB_STATE_FLAG_MOUNTED;
        // This VPB is a member of the fixture, not the one the I/O manager gave the real device.
        // MountVolumeRecord switches the VCB to the latter.
        vpb_.Type = IO_TYPE_VPB;
        vpb_.Size = sizeof(VPB);
        vpb_.DeviceObject = volume_;
        vpb_.RealDevice = realDevice_;
        vcb_->Vpb = &vpb_;
        vcb_->RealDevice = realDevice_;
        vcb_->VolumeDeviceObject = volume_;
        // The workers are handed the VCB, so they start once its resource, lists and device
        // pointers are in place.
        ASSERT_EQ(FsStartPostingWorker(vcb_), STATUS_SUCCESS);
        ASSERT_EQ(FsStartFlushWorker(vcb_), STATUS_SUCCESS);
    });
}

void VolumeTest::TearDown() {
    if (started_) {
        RunAsSystemThread([&] {
            // A mounted volume may already have been deleted by a test's request; deleting it
            // again would touch freed memory.
            if (volumeRecordMounted_ && !VolumeDeleted()) {
                FsDeleteVcb(NULL, vcb_);
                IoDeleteDevice(volume_);
            }
            // The VCB went with its device. Clearing both pointers makes the steps below skip the
            // work that belongs to a volume that was not mounted.
            if (volumeRecordMounted_) vcb_ = nullptr, volume_ = nullptr;
            // Comes after the mounted volume's deletion, because that volume may live on one of
            // these disks.
            for (const std::unique_ptr<VERIFY_DISK>& disk : disks_) IoDeleteDevice(disk->Device);
            // On the unmounted route the workers stop before the records, the resource and the
            // device they could use are taken away.
            if (vcb_ != nullptr && vcb_->PostingWorker != nullptr) FsStopPostingWorker(vcb_);
            if (vcb_ != nullptr) FsStopFlushWorker(vcb_);
            for (PFILE_OBJECT fileObject : fileObjects_) delete fileObject;
            for (PCCB ccb : ccbs_) FsFreeCcb(ccb);
            if (!volumeRecordMounted_ && vcb_ != nullptr) DeleteRecords();
            // The resource lies in the device extension, so it has to be deleted before the
            // device.
            if (vcb_ != nullptr) ExDeleteResourceLite(&vcb_->Resource);
            if (volume_ != nullptr) IoDeleteDevice(volume_);
            if (realDevice_ != nullptr) IoDeleteDevice(realDevice_);
            // Last of the kernel work: the driver is prepared for unload after its devices are
            // gone, and its service is stopped after that.
            StopLinkedDriver();
        });
        EXPECT_EQ(MachineStopService(u"torv6"), STATUS_SUCCESS);
        // The disk driver is started by the first CreateDisk, so many tests have none to stop.
        if (diskDriver_) {
            EXPECT_EQ(MachineStopService(DiskServiceName), STATUS_SUCCESS);
        }
    }
    MachineTest::TearDown();
}

VOID VolumeTest::MountVolumeRecord(PDEVICE_OBJECT RealDevice) {
    if (RealDevice == nullptr) RealDevice = realDevice_;
    RunAsSystemThread([&] {
        // IoCreateDevice gives a VPB to mass storage types such as FILE_DEVICE_DISK; a device of a
        // type without one fails the assertion.
        PVPB vpb = RealDevice->Vpb;
        ASSERT_NE(vpb, nullptr);
        vpb->DeviceObject = volume_;
        vpb->RealDevice = RealDevice;
        vpb->Flags = VPB_MOUNTED;
        vcb_->Vpb = vpb;
        vcb_->RealDevice = RealDevice;
        vcb_->SwapVpb = (PVPB)ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), VEXO_POOL_TAG);
        ASSERT_NE(vcb_->SwapVpb, nullptr);
        // This reference belongs to the StorageDevice pointer set next.
        ObReferenceObject(RealDevice);
        vcb_->StorageDevice = RealDevice;
        InitializeListHead(&vcb_->VolumeCcbList);
        FsRtlNotifyInitializeSync((PNOTIFY_SYNC*)&vcb_->NotifySync);
        // VcbQueue is shared by the whole driver, so the insertion is made under the global
        // resource.
        ExAcquireResourceExclusiveLite(&FsData.Resource, TRUE);
        InsertTailList(&FsData.VcbQueue, &vcb_->VcbLinks);
        ExReleaseResourceLite(&FsData.Resource);
        ASSERT_EQ(FsStartDereferenceThread(vcb_), STATUS_SUCCESS);
    });
    // From here on TearDown deletes the volume through FsDeleteVcb instead of taking it apart step
    // by step.
    volumeRecordMounted_ = TRUE;
}

VERIFY_DISK* VolumeTest::CreateDisk(DEVICE_TYPE Type) {
    if (diskDriver_ == nullptr) {
        EXPECT_EQ(MachineStartLinkedDriver(DiskServiceName, DiskDriverEntry, &diskDriver_), STATUS_SUCCESS);
    }
    // The disk is held through a unique_ptr, so the address returned here and stored in the device
    // stays good when more disks are added.
    disks_.push_back(std::make_unique<VERIFY_DISK>());
    VERIFY_DISK* disk = disks_.back().get();
    RunAsSystemThread([&] {
        WCHAR buffer[64];
        UNICODE_STRING name = {0, sizeof(buffer), buffer};
        // The new disk is already in the list, so numbering starts at 1: the first is
        // VolumeTestDisk1.
        RtlUnicodeStringPrintf(&name, u"\\Device\\VolumeTestDisk%u", (ULONG)disks_.size());
        ASSERT_EQ(IoCreateDevice(diskDriver_, sizeof(VERIFY_DISK*), &name, Type, 0, FALSE, &disk->Device),
                  STATUS_SUCCESS);
        *(VERIFY_DISK**)disk->Device->DeviceExtension = disk;
        disk->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    });
    return disk;
}

// As the volume's deletion takes its records.
VOID VolumeTest::DeleteRecords() {
    if (vcb_ == nullptr) return;
    // Order matters: first the links below the root, then the root's own links, then its FCB,
    // which the links refer to.
    FsDeleteLinkSubtree(NULL, vcb_);
    PFCB root = vcb_->RootDcb;
    if (root == NULL) return;
    while (!IsListEmpty(&root->LinkList))
        FsDeleteLink(NULL, CONTAINING_RECORD(root->LinkList.Flink, LINK_OBJECT, FcbLinks));
    FsDeleteFcb(NULL, root);
}

// A deleted volume has left the driver's list, and its device is gone.
BOOLEAN VolumeTest::VolumeDeleted() const {
    // Compares addresses without reading the VCB, so it can be asked after the VCB's memory is
    // gone. A volume that was not put in the list also counts as deleted, which is why TearDown
    // looks at volumeRecordMounted_ first.
    for (PLIST_ENTRY entry = FsData.VcbQueue.Flink; entry != &FsData.VcbQueue; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, VCB, VcbLinks) == vcb_) return FALSE;
    }
    return TRUE;
}

PLINK_OBJECT VolumeTest::AddRecord(PLINK_OBJECT Parent, PCWSTR Name, NODE_TYPE_CODE NodeType, LONGLONG FileSize) {
    PFCB fcb = NULL;
    // The creators report failure by raising, so the call is wrapped; after a raise fcb is still
    // NULL and the caller gets NULL along with a failed expectation.
    NTSTATUS status = CatchRaised([&] {
        // Without a parent the root is made, and Name, NodeType and FileSize are ignored.
        if (Parent == NULL) {
            fcb = FsCreateRootDcb(NULL, vcb_);
            return;
        }
        UMCB_FILE_INFORMATION info = {};
        info.EndOfFile = info.AllocationSize = FileSize;
        info.NumberOfLinks = 1;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        fcb = NodeType == VEXO_NTC_DCB ? FsCreateDcb(NULL, vcb_, Parent, &name, &info)
                                       : FsCreateFcb(NULL, vcb_, NULL, Parent, &name, &info);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (fcb == NULL) return NULL;
    // Blink is the tail of the record's list of links; CONTAINING_RECORD steps back from the
    // embedded list entry to the LINK_OBJECT around it.
    return CONTAINING_RECORD(fcb->LinkList.Blink, LINK_OBJECT, FcbLinks);
}

// Walks Path from the root and makes the directories it does not find. For "\dir\sub\name" the
// search finds backslashes at 4 and 8, giving "dir" and "sub", and start ends at 9, so Name gets
// "name". For "\name" the loop does not run and the root is returned.
PLINK_OBJECT VolumeTest::AddParents(const std::u16string& Path, std::u16string* Name) {
    if (vcb_->RootDcb == NULL) AddRecord(NULL, u"\\");
    PLINK_OBJECT directory = CONTAINING_RECORD(vcb_->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
    // Skips the leading backslash, which Path must have: "ab" would lose its first letter.
    size_t start = 1;
    for (size_t end; (end = Path.find(u'\\', start)) != std::u16string::npos; start = end + 1) {
        std::u16string component = Path.substr(start, end - start);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, (PCWSTR)component.c_str());
        PLINK_OBJECT child = FsFindChildLink(directory->Fcb, &name, FALSE);
        directory = child != NULL ? child : AddRecord(directory, (PCWSTR)component.c_str(), VEXO_NTC_DCB);
    }
    *Name = Path.substr(start);
    return directory;
}

// The last component is not looked up first, so a second call with the same path asks the driver
// for another record of that name.
PLINK_OBJECT VolumeTest::AddPath(const std::u16string& Path, NODE_TYPE_CODE NodeType, LONGLONG FileSize) {
    std::u16string name;
    PLINK_OBJECT directory = AddParents(Path, &name);
    return AddRecord(directory, (PCWSTR)name.c_str(), NodeType, FileSize);
}

PLINK_OBJECT VolumeTest::AddName(PFCB Fcb, const std::u16string& Path) {
    std::u16string name;
    PLINK_OBJECT directory = AddParents(Path, &name);
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, (PCWSTR)name.c_str());
    PLINK_OBJECT link = NULL;
    EXPECT_EQ(CatchRaised([&] { link = FsCreateLink(NULL, Fcb, directory, &counted); }), STATUS_SUCCESS);
    // Creating the link ties it to the record; this separate step enters it among the directory's
    // names.
    if (link != NULL) FsInsertNameLink(NULL, directory, link);
    return link;
}

PFCB VolumeTest::CreateFcb(NODE_TYPE_CODE NodeType, LONGLONG FileSize) {
    if (vcb_->RootDcb == NULL) AddRecord(NULL, u"\\");
    if (NodeType == VEXO_NTC_ROOT_DCB) return vcb_->RootDcb;
    PLINK_OBJECT root = CONTAINING_RECORD(vcb_->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
    // The first letter changes fastest: count 0 gives "recordaa", 1 gives "recordba" and 26 gives
    // "recordab". The names stay within a to z for the first 676 records.
    std::u16string name = u"record" + std::u16string(1, (char16_t)(u'a' + recordNames_ % 26)) +
                          std::u16string(1, (char16_t)(u'a' + recordNames_ / 26));
    recordNames_++;
    return AddRecord(root, (PCWSTR)name.c_str(), NodeType, FileSize)->Fcb;
}

// The fixture owns the file object and its CCB and frees both in TearDown, so a test must not
// delete them. The object names realDevice_ even when the volume was mounted on another disk.
PFILE_OBJECT VolumeTest::CreateFileObject(PVOID Record, BOOLEAN WithCcb, ULONG Flags) {
    PFILE_OBJECT fileObject = new FILE_OBJECT{};
    fileObject->Type = IO_TYPE_FILE;
    fileObject->Size = sizeof(FILE_OBJECT);
    fileObject->DeviceObject = realDevice_;
    fileObject->Flags = Flags;
    PCCB ccb = NULL;
    if (WithCcb) {
        ccb = FsAllocateCcb();
        ccbs_.push_back(ccb);
    }
    // The kind of open follows from the record and the CCB: with a CCB it is a user's open of the
    // volume or file, without one the driver's internal open.
    TYPE_OF_OPEN type = NodeType(Record) == VEXO_NTC_VCB ? (WithCcb ? UserVolumeOpen : VolumeOpen)
                                                        : (WithCcb ? UserFileOpen : FileStreamFile);
    FsSetFileObject(fileObject, type, Record, ccb);
    fileObjects_.push_back(fileObject);
    return fileObject;
}

// A thread IRP whose completion the I/O manager finishes for the test.
PIRP AllocateRecordedIrp(SENT_IRP* Sent, CCHAR StackSize) {
    // Sent must stay alive until completion, because the IRP points at its event and status block.
    // It can be used again after that, as its event and status are reset here.
    KeInitializeEvent(&Sent->Done, NotificationEvent, FALSE);
    Sent->IoStatus = {};
    Sent->CompletingThread = NULL;
    PIRP irp = IoAllocateIrp(StackSize, FALSE);
    if (irp == NULL) return NULL;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->UserIosb = &Sent->IoStatus;
    irp->UserEvent = &Sent->Done;
    // The three TRUE values ask for the routine on success, error and cancel alike. It is stored
    // in the next stack location, so callers must not clear that location afterwards.
    IoSetCompletionRoutine(irp, RecordCompletion, Sent, TRUE, TRUE, TRUE);
    Sent->Irp = irp;
    return irp;
}

// Reads and writes share their parameters' place in the location.
static VOID SendTransfer(PDEVICE_OBJECT Volume, UCHAR MajorFunction, SENT_IRP* Sent, PFILE_OBJECT FileObject,
                         LONGLONG Offset, ULONG Length, PVOID Buffer, ULONG Flags, UCHAR MinorFunction) {
    PIRP irp = AllocateRecordedIrp(Sent, Volume->StackSize);
    ASSERT_NE(irp, nullptr);
    // The caller's address goes in as it is, with no system buffer or MDL prepared.
    irp->UserBuffer = Buffer;
    irp->Flags = Flags;
    // Fields are set one by one to keep the completion routine already stored in this location.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->MinorFunction = MinorFunction;
    stack->FileObject = FileObject;
    stack->Parameters.Read.Length = Length;
    stack->Parameters.Read.ByteOffset.QuadPart = Offset;
    // The IRP may be freed by the time this returns, so just Sent is touched. Returned can be
    // STATUS_PENDING; the final status is then in IoStatus, which WaitFor reads.
    Sent->Returned = IoCallDriver(Volume, irp);
}

VOID VolumeTest::SendRead(SENT_IRP* Sent, PFILE_OBJECT FileObject, LONGLONG Offset, ULONG Length, PVOID Buffer,
                          ULONG Flags, UCHAR MinorFunction) {
    SendTransfer(volume_, IRP_MJ_READ, Sent, FileObject, Offset, Length, Buffer, Flags, MinorFunction);
}

VOID VolumeTest::SendFlush(SENT_IRP* Sent, PFILE_OBJECT FileObject) {
    SendTransfer(volume_, IRP_MJ_FLUSH_BUFFERS, Sent, FileObject, 0, 0, NULL, IRP_SYNCHRONOUS_API, IRP_MN_NORMAL);
}

VOID VolumeTest::SendWrite(SENT_IRP* Sent, PFILE_OBJECT FileObject, LONGLONG Offset, ULONG Length, PVOID Buffer,
                           ULONG Flags) {
    SendTransfer(volume_, IRP_MJ_WRITE, Sent, FileObject, Offset, Length, Buffer, Flags, IRP_MN_NORMAL);
}

PIRP VolumeTest::BuildIrp(SENT_IRP* Sent, PDEVICE_OBJECT Device, UCHAR MajorFunction, PFILE_OBJECT FileObject,
                          UCHAR MinorFunction) {
    PIRP irp = AllocateRecordedIrp(Sent, 1);
    EXPECT_NE(irp, nullptr);
    // Does the step down that IoCallDriver would do: with one location the current index goes from
    // 2 to 1. The completion routine set in that location stays in force, and no location is left
    // for a lower driver.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->MinorFunction = MinorFunction;
    stack->DeviceObject = Device;
    stack->FileObject = FileObject;
    return irp;
}

// The attempt is made on another thread because a resource can be taken again by the thread that
// owns it, so asking on the caller's thread could hide a lock it still holds.
BOOLEAN VolumeTest::ResourceFree(PERESOURCE Resource) {
    BOOLEAN free = FALSE;
    RunAsSystemThread([&] {
        KeEnterCriticalRegion();
        // FALSE means do not wait: a resource held elsewhere, shared or exclusive, gives FALSE at
        // once instead of blocking the test.
        free = ExAcquireResourceExclusiveLite(Resource, FALSE);
        if (free) ExReleaseResourceLite(Resource);
        KeLeaveCriticalRegion();
    });
    return free;
}

// Done is a notification event and stays signalled, so a wait that starts after completion, or a
// second one, passes at once.
NTSTATUS VolumeTest::WaitFor(SENT_IRP* Sent) {
    KeWaitForSingleObject(&Sent->Done, Executive, KernelMode, FALSE, NULL);
    return Sent->IoStatus.Status;
}

// Body is passed by address and not copied, so it must live until the thread has ended. When the
// thread can't be created the result is NULL, which must not go to Join.
PETHREAD StartThread(std::function<void()>* Body) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                           [](PVOID Context) { (*(std::function<void()>*)Context)(); }, Body);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return NULL;
    PVOID thread = NULL;
    // Trades the handle for a reference, which keeps the thread object valid after the handle is
    // closed and the thread has ended.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    return (PETHREAD)thread;
}

// A thread object is signalled when its thread ends. The reference from StartThread is dropped
// here, so join a thread once and do not use the pointer afterwards.
VOID Join(PETHREAD Thread) {
    KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Thread);
}
