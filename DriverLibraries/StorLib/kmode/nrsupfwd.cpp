// Every later request on a file the redirector opened goes to the volume that holds it: with
// the same IRP when it has stack locations enough, else, and for the name queries and the
// listings whose answers are fixed up, with a new IRP whose completion completes the caller's.
// A name the volume returns gets the "\server\share" prefix back.
#include "nrsup.h"

namespace {

// Passes requests to the volume found in the file's stream context and corrects some answers on
// their way back. NrForwardIrp calls the volume's dispatch routine with the caller's IRP, or has
// ForwardWithNewIrp send a copy and return pending. ForwardCompleted then moves the result into
// the caller's IRP, lets FixUpAnswer adjust it and completes it. Both IRPs share one system
// buffer, so the prefix goes in where the volume wrote the name.
constexpr ULONG AllInformationNameOffset = FIELD_OFFSET(FILE_ALL_INFORMATION, NameInformation);
// NrInsertNamePrefix adds this offset to reach the name inside FILE_ALL_INFORMATION; for
// FileNameInformation the name structure starts at 0.
static_assert(AllInformationNameOffset == 96);

BOOLEAN IsNameQuery(PIO_STACK_LOCATION Stack) {
    if (Stack->MajorFunction != IRP_MJ_QUERY_INFORMATION) return FALSE;
    FILE_INFORMATION_CLASS type = Stack->Parameters.QueryFile.FileInformationClass;
    return type == FileAllInformation || type == FileNameInformation;
}

BOOLEAN IsListing(PIO_STACK_LOCATION Stack) {
    return Stack->MajorFunction == IRP_MJ_DIRECTORY_CONTROL && Stack->MinorFunction == IRP_MN_QUERY_DIRECTORY;
}

struct NR_FORWARD {
    PIRP Original;
    PFILE_OBJECT FileObject;
};

// Takes the caller's IRP with the volume's status already in it; the request is read from that
// IRP's own stack location.
VOID FixUpAnswer(PIRP Irp, PFILE_OBJECT FileObject) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (IsNameQuery(stack)) {
        PNrStreamContext context = NrStreamContextOf(FileObject);
        if (context == NULL) {
            Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            Irp->IoStatus.Information = 0;
            return;
        }
        Irp->IoStatus.Status = NrInsertNamePrefix(&context->Prefix, stack->Parameters.QueryFile.FileInformationClass,
                                                  Irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length,
                                                  Irp->IoStatus.Status, &Irp->IoStatus.Information);
        return;
    }
    // The root of a share lists nothing rather than nothing of a pattern.
    PUNICODE_STRING pattern = stack->Parameters.QueryDirectory.FileName;
    // Applies only to a scan that starts afresh without a pattern. With a pattern such as "*.txt",
    // STATUS_NO_SUCH_FILE is passed on as it is.
    if (IsListing(stack) && (stack->Flags & SL_RESTART_SCAN) && (pattern == NULL || pattern->Length == 0) &&
        Irp->IoStatus.Status == STATUS_NO_SUCH_FILE) {
        Irp->IoStatus.Status = STATUS_NO_MORE_FILES;
    }
}

NTSTATUS ForwardCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto forward = (NR_FORWARD*)Context;
    PIRP original = forward->Original;
    original->IoStatus = Irp->IoStatus;
    Irp->MdlAddress = NULL;  // the caller's
    IoFreeIrp(Irp);
    // Must come before IoCompleteRequest, after which neither the caller's IRP nor its file object
    // may be touched.
    FixUpAnswer(original, forward->FileObject);
    ExFreePoolWithTag(forward, STORLIB_POOL_TAG);
    IoCompleteRequest(original, IO_NO_INCREMENT);
    // The copy is already freed, so the I/O manager must not go on completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardWithNewIrp(PDEVICE_OBJECT Volume, PIRP Irp) {
    auto forward = (NR_FORWARD*)ExAllocatePoolWithTag(StorLibData.NonPagedPoolType, sizeof(NR_FORWARD),
                                                      STORLIB_POOL_TAG);
    PIRP irp = forward != NULL ? IoAllocateIrp(Volume->StackSize, FALSE) : NULL;
    if (irp == NULL) {
        if (forward != NULL) ExFreePoolWithTag(forward, STORLIB_POOL_TAG);
        return StorLibCompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    forward->Original = Irp;
    forward->FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NrCopyIrp(Irp, irp);
    // NrCopyIrp leaves the MDL out. Here the copy borrows the caller's, and ForwardCompleted
    // detaches it before freeing the copy.
    irp->MdlAddress = Irp->MdlAddress;
    IoSetCompletionRoutine(irp, ForwardCompleted, forward, TRUE, TRUE, TRUE);
    // Marked before the call, because ForwardCompleted may complete the caller's IRP before
    // IoCallDriver returns. For the same reason the volume's return value is not used: the answer
    // is STATUS_PENDING in either case.
    IoMarkIrpPending(Irp);
    IoCallDriver(Volume, irp);
    return STATUS_PENDING;
}

}  // namespace

// The stack location is copied whole, completion routine included, so IoSetCompletionRoutine has
// to come after this call or its setting is overwritten.
VOID NrCopyIrp(PIRP Irp, PIRP Copy) {
    Copy->Flags = Irp->Flags;
    Copy->RequestorMode = Irp->RequestorMode;
    Copy->IoStatus = Irp->IoStatus;
    Copy->UserIosb = Irp->UserIosb;
    Copy->UserBuffer = Irp->UserBuffer;
    Copy->AssociatedIrp.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    Copy->Tail.Overlay.Thread = Irp->Tail.Overlay.Thread;
    *IoGetNextIrpStackLocation(Copy) = *IoGetCurrentIrpStackLocation(Irp);
}

NTSTATUS NrSignalEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    // Keeps the I/O manager off the IRP, since the waiting thread still reads its status and frees
    // it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NrForwardIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PNrStreamContext context = NrStreamContextOf(stack->FileObject);
    if (context == NULL) return StorLibCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PDEVICE_OBJECT volume = context->Volume;
    // The direct call below bypasses IoCallDriver, which would otherwise set this field.
    stack->DeviceObject = volume;
    // The volume reuses the current stack location, so that one counts too: with a StackSize of 8,
    // CurrentLocation 8 is enough and 7 needs a new IRP. The direct path sets no completion
    // routine, so answers to be fixed up cannot take it.
    if (Irp->CurrentLocation >= volume->StackSize && !IsNameQuery(stack) && !IsListing(stack)) {
        return volume->DriverObject->MajorFunction[stack->MajorFunction](volume, Irp);
    }
    return ForwardWithNewIrp(volume, Irp);
}

NTSTATUS NrInsertNamePrefix(PCUNICODE_STRING Prefix, FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG BufferLength,
                            NTSTATUS Status, PULONG_PTR Information) {
    if (Status != STATUS_SUCCESS && Status != STATUS_BUFFER_OVERFLOW) return Status;
    ULONG base = Class == FileAllInformation ? AllInformationNameOffset : 0;
    // Without room for the length field there is no name to extend; the check also keeps room
    // below from wrapping around.
    if (BufferLength < base + sizeof(ULONG)) return Status;
    auto name = (PFILE_NAME_INFORMATION)((PUCHAR)Buffer + base);
    ULONG nameLength = name->FileNameLength;
    if (Prefix->Length + nameLength > MAXUSHORT) {
        *Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Bytes left for characters after the length field. With a 24-byte FileNameInformation buffer,
    // a 16-byte prefix and a 12-byte name, room is 20, copied 16 and moved 4.
    ULONG room = BufferLength - base - sizeof(ULONG);
    ULONG copied = Prefix->Length < room ? Prefix->Length : room;
    ULONG moved = nameLength < room - copied ? nameLength : room - copied;
    // The name moves up first, since copying the prefix would overwrite its start; the ranges may
    // overlap, hence RtlMoveMemory.
    RtlMoveMemory((PUCHAR)name->FileName + copied, name->FileName, moved);
    RtlCopyMemory(name->FileName, Prefix->Buffer, copied);
    // The full length is reported even when the name is cut: 28 in the example, against a room of
    // 20, so the result is STATUS_BUFFER_OVERFLOW.
    name->FileNameLength = nameLength + Prefix->Length;
    *Information = base + sizeof(ULONG) + copied + moved;
    return room < name->FileNameLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
