// The volume's backing directory, attached and detached by the serving side's control codes:
// below it every name of the volume has its real counterpart, opened as that name is opened.
// The dispatcher holds the volume exclusively; the sender's handle is taken with the access the
// attach asks for, checked against the sender, so a handle that may only read the directory
// cannot give the volume a writable one.
#include "vexofsctlp.h"

namespace {

BOOLEAN IsAttached(PVCB Vcb) { return (Vcb->VcbOptions & VCB_OPTION_BACKING_DIRECTORY) != 0; }

// One trailing backslash goes, so that the names built below the directory have one between.
VOID DropTrailingBackslash(PUNICODE_STRING Name) {
    if (Name->Length < 2 * sizeof(WCHAR) || Name->Buffer[Name->Length / sizeof(WCHAR) - 1] != u'\\') return;
    Name->Length -= sizeof(WCHAR);
    Name->Buffer[Name->Length / sizeof(WCHAR)] = 0;
}

// Every file opened through the backing directory loses its names, so that its next open
// finds what is there once the directory is gone.
VOID PurgeBackedFiles(PIRP_CONTEXT IrpContext, PVCB Vcb) {
    for (PLIST_ENTRY entry = Vcb->FcbList.Flink; entry != &Vcb->FcbList; entry = entry->Flink) {
        PFCB fcb = CONTAINING_RECORD(entry, FCB, FcbLinks);
        if (fcb->FcbState & FCB_STATE_BACKING_FILE) FsPurgeLinks(IrpContext, fcb, NULL);
    }
}

}  // namespace

NTSTATUS FsAttachBackingDirectory(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    if (IsAttached(vcb)) return STATUS_INVALID_DEVICE_STATE;
    PVEXO_BACKING_DIRECTORY input = (PVEXO_BACKING_DIRECTORY)Request->Buffer;
    BOOLEAN readOnly = (input->Flags & VEXO_BACKING_DIRECTORY_READ_ONLY) != 0;
    ACCESS_MASK access = readOnly ? FILE_GENERIC_READ : FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    PFILE_OBJECT fileObject;
    HANDLE handle;
    UNICODE_STRING name;
    NTSTATUS status = BackingFileReferenceHandle((HANDLE)(ULONG_PTR)input->Handle, access, FILE_ATTRIBUTE_DIRECTORY,
                                                 &fileObject, &handle, &name);
    if (!NT_SUCCESS(status)) return status;
    ObDereferenceObject(fileObject);
    DropTrailingBackslash(&name);
    vcb->BackingDirectoryHandle = handle;
    vcb->BackingDirectoryName = name;
    vcb->BackingDirectoryFlags = readOnly ? BACKING_ROUTING_READ_ONLY : 0;
    vcb->VcbOptions |= VCB_OPTION_BACKING_DIRECTORY;
    return STATUS_SUCCESS;
}

NTSTATUS FsDetachBackingDirectory(PVOLUME_CODE_REQUEST Request) {
    PVCB vcb = Request->Vcb;
    if (!IsAttached(vcb)) return STATUS_INVALID_DEVICE_STATE;
    if (*(PULONG)Request->Buffer != 0) PurgeBackedFiles(Request->IrpContext, vcb);
    FsReleaseBackingDirectory(vcb);
    return STATUS_SUCCESS;
}

VOID FsReleaseBackingDirectory(PVCB Vcb) {
    if (!IsAttached(Vcb)) return;
    ZwClose(Vcb->BackingDirectoryHandle);
    Vcb->BackingDirectoryHandle = NULL;
    FreeCountedStringBuffer(&Vcb->BackingDirectoryName);
    Vcb->BackingDirectoryFlags = 0;
    Vcb->VcbOptions &= ~VCB_OPTION_BACKING_DIRECTORY;
}
