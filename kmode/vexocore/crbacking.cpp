// The walk of a create's name through the volume's backing directory: every component that
// exists there gets its record in memory with its backing name, so that the create's own walk
// finds it and the open goes to the backing file.
#include "createp.h"

namespace {

BOOLEAN IsDirectoryRecord(PFCB Fcb) { return NodeType(Fcb) != VEXO_NTC_FCB; }

// The component's record under the directory: one in memory that agrees with the backing
// directory, another name of a file with the same id, or a new one (Made).
NTSTATUS RecordOf(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Component,
                  const UMCB_FILE_INFORMATION* Info, BOOLEAN CaseSensitive, PLINK_OBJECT* Child, PBOOLEAN Made) {
    BOOLEAN directory = (Info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    *Made = FALSE;
    PLINK_OBJECT child = FsFindChildByName(IrpContext, DirectoryLink, Component, CaseSensitive);
    if (child != NULL) {
        PFCB fcb = child->Fcb;
        if (IsDirectoryRecord(fcb) != directory) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!directory && !(fcb->FcbState & FCB_STATE_BACKING_FILE)) return STATUS_OBJECT_NAME_NOT_FOUND;
        *Child = child;
        return STATUS_SUCCESS;
    }
    // Only a file joins a file record of the same id; anything else gets a record of its own.
    PFCB same = !directory && Info->FileId != 0 ? FsFindFcbById(IrpContext, Vcb, Info->FileId) : NULL;
    if (same != NULL && NodeType(same) == VEXO_NTC_FCB) {
        if (!(same->FcbState & FCB_STATE_BACKING_FILE)) return STATUS_OBJECT_NAME_NOT_FOUND;
        child = FsCreateLink(IrpContext, same, DirectoryLink, Component);
        FsInsertNameLink(IrpContext, DirectoryLink, child);
        *Child = child;
        return STATUS_SUCCESS;
    }
    PFCB fcb = directory ? FsCreateDcb(IrpContext, Vcb, DirectoryLink, Component, Info)
                         : FsCreateFcb(IrpContext, Vcb, NULL, DirectoryLink, Component, Info);
    *Child = FirstLinkOf(fcb, DirectoryLink);
    *Made = TRUE;
    return STATUS_SUCCESS;
}

// The backing name: the backing directory's path and the link's full name below the root.
NTSTATUS GiveBackingName(PVCB Vcb, PLINK_OBJECT Link) {
    PFCB fcb = Link->Fcb;
    if (fcb->FcbState & FCB_STATE_BACKING_NAME_BUILT) return STATUS_SUCCESS;
    UNICODE_STRING below = Link->FullName;
    below.Buffer++;
    below.Length -= sizeof(WCHAR);
    below.MaximumLength = below.Length;
    ULONG flags = Vcb->BackingDirectoryFlags | (IsDirectoryRecord(fcb) ? BACKING_ROUTING_SERVER_PARTS : 0);
    NTSTATUS status = FsBuildName(fcb, &Vcb->BackingDirectoryName, &below, flags);
    if (NT_SUCCESS(status)) fcb->FcbState |= FCB_STATE_BACKING_NAME_BUILT;
    return status;
}

}  // namespace

NTSTATUS FsWalkBackingDirectory(PIRP_CONTEXT IrpContext, PVCB Vcb, PLINK_OBJECT StartLink, PCUNICODE_STRING Name,
                                BOOLEAN CaseSensitive, PLINK_OBJECT* Reached) {
    PLINK_OBJECT link = StartLink;
    UNICODE_STRING rest = *Name;
    while (rest.Length != 0) {
        UNICODE_STRING component;
        NTSTATUS status = FsParseNameComponent(Vcb, link->Fcb, &rest, &component);
        if (!NT_SUCCESS(status)) return status;
        UMCB_FILE_INFORMATION info;
        USHORT trueLength = Vcb->MaxNameLength;
        status = BackingDirectoryLookup(Vcb, link, &component, &info, Vcb->NameBuffer, &trueLength);
        if (!NT_SUCCESS(status)) return status;
        NameCacheRemove(link, &component, TRUE);
        if (trueLength != 0) {
            component = {trueLength, trueLength, Vcb->NameBuffer};
            NameCacheRemove(link, &component, TRUE);
        }
        PLINK_OBJECT child;
        BOOLEAN made;
        status = RecordOf(IrpContext, Vcb, link, &component, &info, CaseSensitive, &child, &made);
        if (!NT_SUCCESS(status)) return status;
        status = GiveBackingName(Vcb, child);
        if (!NT_SUCCESS(status)) {
            if (made) {
                PFCB fcb = child->Fcb;
                FsDeleteLink(IrpContext, child);
                FsDeleteFcb(IrpContext, fcb);
            }
            return status;
        }
        link = child;
    }
    *Reached = link;
    return STATUS_SUCCESS;
}
