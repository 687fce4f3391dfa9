// NtQueryAttributesFile and NtQueryFullAttributesFile: a file's basic or network-open
// information by name. The kernel opens the name for reading attributes with the caller's
// rights checked, queries the open, closes it, and hands the caller only the record; no handle
// of the caller's is made.
#include "iop.h"

namespace {

// Without FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE, both files and directories open.
// FILE_OPEN_REPARSE_POINT makes the open stop at a link, so the answer describes the link and not
// its target.
constexpr ULONG IopAttributeOpenOptions = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;

NTSTATUS IopOpenForAttributes(KPROCESSOR_MODE Mode, POBJECT_ATTRIBUTES ObjectAttributes, HANDLE* Handle) {
    OB_CAPTURED_ATTRIBUTES captured;
    NTSTATUS status = ObpCaptureObjectAttributes(Mode, ObjectAttributes, &captured);
    if (!NT_SUCCESS(status)) return status;
    HANDLE root;
    // The open below runs in kernel mode, so it needs a root handle valid there. A non-null root
    // belongs to this function and is closed whether or not the open succeeds.
    status = IopKernelRootHandle(captured.Attributes->RootDirectory, Mode, &root);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    // Of the caller's flags only OBJ_CASE_INSENSITIVE is kept. OBJ_FORCE_ACCESS_CHECK matters for
    // a user caller: without it an open made from kernel mode would skip the access check.
    ULONG flags = (captured.Attributes->Attributes & OBJ_CASE_INSENSITIVE) | OBJ_KERNEL_HANDLE |
                  (Mode == UserMode ? OBJ_FORCE_ACCESS_CHECK : 0);
    InitializeObjectAttributes(&attributes, captured.Attributes->ObjectName, flags, root, NULL);
    IO_STATUS_BLOCK ioStatus;
    {
        KI_KERNEL_MODE_CALL kernel;
        // Full sharing keeps this short open from conflicting with other openers over share modes.
        // SYNCHRONIZE is required by FILE_SYNCHRONOUS_IO_NONALERT.
        status = IopCreateFile(Handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                               IopAttributeOpenOptions | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0, 0, NULL);
    }
    if (root) ZwClose(root);
    return status;
}

// Length must be the size of the record that Class yields and must fit the union below. Record is
// written only after the open and the query have both succeeded.
NTSTATUS IopQueryAttributes(POBJECT_ATTRIBUTES ObjectAttributes, FILE_INFORMATION_CLASS Class, PVOID Record,
                            ULONG Length) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    if (mode == UserMode) {
        // A bad user pointer fails here, before any file is opened.
        NTSTATUS probed = ExGuarded([&] { ProbeForWrite(Record, Length, sizeof(ULONG)); });
        if (!NT_SUCCESS(probed)) return probed;
    }
    HANDLE handle;
    NTSTATUS status = IopOpenForAttributes(mode, ObjectAttributes, &handle);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT file;
    // The handle is a kernel handle, so it is looked up as KernelMode. No access is asked for,
    // since the open already checked it.
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL);
    union {
        FILE_BASIC_INFORMATION Basic;
        FILE_NETWORK_OPEN_INFORMATION NetworkOpen;
    } answer = {};
    // A failure here or in the query falls through, so the handle is closed on every path.
    if (NT_SUCCESS(status)) {
        ULONG returned;
        status = IoQueryFileInformation(file, Class, Length, &answer, &returned);
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    // The earlier probe does not keep the memory valid: the program may have unmapped it during
    // the query, so the copy is guarded too and a fault becomes the returned status.
    return ExGuarded([&] { RtlCopyMemory(Record, &answer, Length); });
}

}  // namespace

NTSTATUS NtQueryAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes, PFILE_BASIC_INFORMATION FileInformation) {
    return IopQueryAttributes(ObjectAttributes, FileBasicInformation, FileInformation, sizeof(FILE_BASIC_INFORMATION));
}

NTSTATUS
NtQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes, PFILE_NETWORK_OPEN_INFORMATION FileInformation) {
    return IopQueryAttributes(ObjectAttributes, FileNetworkOpenInformation, FileInformation,
                              sizeof(FILE_NETWORK_OPEN_INFORMATION));
}

NTSTATUS ZwQueryAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes, PFILE_BASIC_INFORMATION FileInformation) {
    // With kernel as previous mode, the Nt routine skips the probe and does not force the access
    // check.
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryAttributesFile(ObjectAttributes, FileInformation);
}

NTSTATUS
ZwQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes, PFILE_NETWORK_OPEN_INFORMATION FileInformation) {
    KI_KERNEL_MODE_CALL kernel;
    return NtQueryFullAttributesFile(ObjectAttributes, FileInformation);
}
