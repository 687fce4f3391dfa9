// Paging requests: what the memory manager sends a file system to fill a section's pages
// or to write them back. Each is IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO in
// kernel mode, with an MDL on the pages, to the device the file object's requests go to, and
// is waited for on the sending thread.
#include "mmp.h"

namespace {

struct MMP_PAGING_WAIT {
    KEVENT Event;
    IO_STATUS_BLOCK IoStatus;
};

// The request is the memory manager's own: it takes it back from the completion.
NTSTATUS MmpPagingIoDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto* wait = (MMP_PAGING_WAIT*)Context;
    wait->IoStatus = Irp->IoStatus;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PIRP MmpBuildPagingIrp(PDEVICE_OBJECT Device, PFILE_OBJECT FileObject, UCHAR MajorFunction, ULONGLONG Offset,
                       PUCHAR Memory, ULONG Length, PMDL Mdl) {
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    if (!irp) return NULL;
    irp->Flags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
    irp->RequestorMode = KernelMode;
    irp->MdlAddress = Mdl;
    irp->UserBuffer = Memory;
    irp->Tail.Overlay.OriginalFileObject = FileObject;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->FileObject = FileObject;
    stack->Parameters.Read.Length = Length;
    stack->Parameters.Read.ByteOffset.QuadPart = (LONGLONG)Offset;
    return irp;
}

}  // namespace

NTSTATUS MmpCallAndWait(PDEVICE_OBJECT Device, PIRP Irp, PIO_STATUS_BLOCK IoStatus) {
    MMP_PAGING_WAIT wait = {};
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IoSetCompletionRoutine(Irp, MmpPagingIoDone, &wait, TRUE, TRUE, TRUE);
    IoCallDriver(Device, Irp);  // the completion runs whatever the answer
    KeWaitForSingleObject(&wait.Event, Executive, KernelMode, FALSE, NULL);
    *IoStatus = wait.IoStatus;
    return IoStatus->Status;
}

NTSTATUS MmpPagingIo(MM_DATA_SECTION* Section, UCHAR MajorFunction, ULONGLONG Offset, PUCHAR Memory, ULONG Length,
                     PIO_STATUS_BLOCK IoStatus) {
    *IoStatus = {};
    PMDL mdl = IoAllocateMdl(Memory, Length, FALSE, FALSE, NULL);
    if (!mdl) return IoStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    if (MajorFunction == IRP_MJ_READ) mdl->MdlFlags |= MDL_IO_PAGE_READ;
    PFILE_OBJECT fileObject = Section->FileObject;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(fileObject);
    PIRP irp = MmpBuildPagingIrp(device, fileObject, MajorFunction, Offset, Memory, Length, mdl);
    if (!irp) {
        IoFreeMdl(mdl);
        return IoStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    MmpCallAndWait(device, irp, IoStatus);
    irp->MdlAddress = NULL;
    IoFreeIrp(irp);
    IoFreeMdl(mdl);
    if (NT_SUCCESS(IoStatus->Status) && MajorFunction == IRP_MJ_READ && IoStatus->Information < Length)
        RtlZeroMemory(Memory + IoStatus->Information, Length - IoStatus->Information);
    return IoStatus->Status;
}
