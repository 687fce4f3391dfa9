// The driver's start linked into the test, and a volume of it built by hand as a mount
// would build it: a volume device with its VCB and posting worker on a device of its own,
// files with their resources, and file objects that name them. Requests reach the volume
// through the I/O manager and the driver's router.
#pragma once

#include <ntos.h>
#include <platform/fault.h>

#include <machine_test.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <storlib.h>

#include "vexoprocs.h"

// A request the test sent: how its dispatch answered, and how and where it completed. The
// I/O manager fills the status block, signals Done and frees the IRP.
struct SENT_IRP {
    PIRP Irp;
    NTSTATUS Returned;
    IO_STATUS_BLOCK IoStatus;
    KEVENT Done;
    PETHREAD CompletingThread;
    ULONG CompletionOrder;
    ULONG Flags;  // IRP_* flags at completion
    BOOLEAN MdlLockedAtCompletion;
};

// A kernel-mode IRP of the current thread whose completion is recorded in Sent.
PIRP AllocateRecordedIrp(SENT_IRP* Sent, CCHAR StackSize);

// A named disk of the test's disk driver: it can be opened, and it answers the media check
// (and, when asked to, the storage bus's query for its storage device) as the test sets it, and
// counts the shutdown requests it hears.
struct VERIFY_DISK {
    PDEVICE_OBJECT Device = nullptr;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG ChangeCount = 0;
    BOOLEAN ShortAnswer = FALSE;  // succeeds without the change count
    BOOLEAN AnswersAsStorage = FALSE;  // to the storage bus's query, with itself
    ULONG BytesPerSector = 0;          // the geometry it answers; none without
    ULONG Checks = 0;
    ULONG LastCode = 0;
    ULONG Shutdowns = 0;  // IRP_MJ_SHUTDOWN requests
};

class VolumeTest : public MachineTest {
protected:
    void PrepareRoot() override;
    void SetUp() override;
    void TearDown() override;

    // A record of the volume: the root (made when missing), or a file or directory of the
    // size under a name of its own in the root.
    PFCB CreateFcb(NODE_TYPE_CODE NodeType = VEXO_NTC_FCB, LONGLONG FileSize = 100);
    // A file object that names Record (an FCB or the VCB), with a handle record or without.
    PFILE_OBJECT CreateFileObject(PVOID Record, BOOLEAN WithCcb = TRUE, ULONG Flags = 0);

    // A read of the file object, sent from the calling thread; it may still be pending.
    // Flags are IRP flags (IRP_NOCACHE, IRP_PAGING_IO, IRP_SYNCHRONOUS_API).
    VOID SendRead(SENT_IRP* Sent, PFILE_OBJECT FileObject, LONGLONG Offset, ULONG Length, PVOID Buffer,
                  ULONG Flags = 0, UCHAR MinorFunction = IRP_MN_NORMAL);
    // The same for a flush (no buffer) and a write.
    VOID SendFlush(SENT_IRP* Sent, PFILE_OBJECT FileObject);
    VOID SendWrite(SENT_IRP* Sent, PFILE_OBJECT FileObject, LONGLONG Offset, ULONG Length, PVOID Buffer,
                   ULONG Flags = 0);
    // Whether another thread could take the resource exclusively now (no request left it held).
    BOOLEAN ResourceFree(PERESOURCE Resource);
    // An IRP for a device and file object that is not sent: its current location is set up
    // as the device's dispatch would see it, and its completion is recorded in Sent.
    static PIRP BuildIrp(SENT_IRP* Sent, PDEVICE_OBJECT Device, UCHAR MajorFunction, PFILE_OBJECT FileObject,
                         UCHAR MinorFunction = 0);
    // Waits for the request's completion and answers its status.
    static NTSTATUS WaitFor(SENT_IRP* Sent);

    // Makes the volume what a mount leaves: on the real device's own VPB (mounted, with a
    // spare), in the driver's volume list, referencing its device, with its dereference
    // thread. The volume is then deleted as the driver deletes volumes, at teardown unless a
    // test's request deleted it (VolumeDeleted).
    VOID MountVolumeRecord(PDEVICE_OBJECT RealDevice = nullptr);
    // "\Device\VolumeTestDisk<n>", deleted at teardown.
    VERIFY_DISK* CreateDisk(DEVICE_TYPE Type = FILE_DEVICE_DISK);
    BOOLEAN VolumeDeleted() const;
    // A file, directory (VEXO_NTC_DCB) or root record made by the driver's creators, reached
    // through its new link under Parent (none for the root).
    PLINK_OBJECT AddRecord(PLINK_OBJECT Parent, PCWSTR Name, NODE_TYPE_CODE NodeType = VEXO_NTC_FCB,
                           LONGLONG FileSize = 0);

    PDEVICE_OBJECT volume_ = nullptr;
    PDEVICE_OBJECT realDevice_ = nullptr;  // the device the volume lives on
    PVCB vcb_ = nullptr;
    VPB vpb_ = {};

    // The record at Path ("\\dir\\name"), made with its missing directories; the answer is its
    // link. AddName gives the record another name at Path.
    PLINK_OBJECT AddPath(const std::u16string& Path, NODE_TYPE_CODE NodeType = VEXO_NTC_FCB, LONGLONG FileSize = 0);
    PLINK_OBJECT AddName(PFCB Fcb, const std::u16string& Path);
    // Deletes the volume's records as its deletion would; nothing when none is left.
    VOID DeleteRecords();

private:
    // The link of the directory that holds Path's last component, which Name gets.
    PLINK_OBJECT AddParents(const std::u16string& Path, std::u16string* Name);


    ULONG recordNames_ = 0;
    std::vector<PCCB> ccbs_;
    std::vector<PFILE_OBJECT> fileObjects_;
    BOOLEAN started_ = FALSE;
    BOOLEAN volumeRecordMounted_ = FALSE;
    PDRIVER_OBJECT diskDriver_ = nullptr;
    std::deque<std::unique_ptr<VERIFY_DISK>> disks_;
};

// A system thread running Body, returned referenced; Join waits for it and drops it.
PETHREAD StartThread(std::function<void()>* Body);
VOID Join(PETHREAD Thread);

// Holds resources exclusively on a thread of its own until released.
struct RESOURCE_HOLDER {
    std::vector<PERESOURCE> Resources;
    KEVENT Held;
    KEVENT Release;
    std::function<void()> Body;
    PETHREAD Thread;

    explicit RESOURCE_HOLDER(std::vector<PERESOURCE> ToHold) : Resources(std::move(ToHold)) {
        KeInitializeEvent(&Held, NotificationEvent, FALSE);
        KeInitializeEvent(&Release, NotificationEvent, FALSE);
        Body = [this] {
            KeEnterCriticalRegion();
            for (PERESOURCE resource : Resources) ExAcquireResourceExclusiveLite(resource, TRUE);
            KeSetEvent(&Held, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&Release, Executive, KernelMode, FALSE, NULL);
            for (PERESOURCE resource : Resources) ExReleaseResourceLite(resource);
            KeLeaveCriticalRegion();
        };
        Thread = StartThread(&Body);
        KeWaitForSingleObject(&Held, Executive, KernelMode, FALSE, NULL);
    }

    void LetGo() {
        KeSetEvent(&Release, IO_NO_INCREMENT, FALSE);
        Join(Thread);
    }
};

// Runs a routine that may raise; returns the raised status, or STATUS_SUCCESS.
template <typename BODY>
NTSTATUS CatchRaised(BODY Body) {
    try {
        Body();
        return STATUS_SUCCESS;
    } catch (const NT_RAISED_STATUS& raised) {
        return raised.Status;
    }
}
