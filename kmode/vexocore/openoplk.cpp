// The oplock steps that came with later Windows versions: Windows 7 gave files oplock keys,
// atomic oplocks for opens requiring one and handle-caching breaks at a sharing violation;
// Windows 8 gave directories the same, and the oplock of a file's directory that changes
// below it break. FsRtlCheckOplockEx and FsRtlOplockBreakH are looked up at start: without
// them the step is skipped, as on the Windows that lacks them.
#include "createp.h"

namespace {

typedef NTSTATUS (*CHECK_OPLOCK_EX)(POPLOCK, PIRP, ULONG, PVOID, POPLOCK_WAIT_COMPLETE_ROUTINE, POPLOCK_FS_PREPOST_IRP);
typedef NTSTATUS (*OPLOCK_BREAK_H)(POPLOCK, PIRP, ULONG, PVOID, POPLOCK_WAIT_COMPLETE_ROUTINE, POPLOCK_FS_PREPOST_IRP);

BOOLEAN IsDirectory(PFCB Fcb) { return NodeType(Fcb) == VEXO_NTC_DCB || NodeType(Fcb) == VEXO_NTC_ROOT_DCB; }

}  // namespace

BOOLEAN FsHasOplockSteps(PFCB Fcb) { return IsDirectory(Fcb) ? FsIsWindowsAtLeast(6, 2) : FsIsWindowsAtLeast(6, 1); }

NTSTATUS FsCheckOplockFlags(PIRP_CONTEXT IrpContext, POPLOCK Oplock, PIRP Irp, ULONG Flags) {
    CHECK_OPLOCK_EX check = (CHECK_OPLOCK_EX)FsOptionalRoutines[OptFsRtlCheckOplockEx];
    if (check == NULL) return STATUS_SUCCESS;
    if (IrpContext == NULL) return check(Oplock, Irp, Flags, NULL, NULL, NULL);
    return check(Oplock, Irp, Flags, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
}

NTSTATUS FsCheckParentOplock(PIRP Irp, PLINK_OBJECT ParentLink, ULONG Flags) {
    // A named stream's parent is its file, whose own oplock is no directory's.
    if (ParentLink == NULL || !IsDirectory(ParentLink->Fcb) || !FsIsWindowsAtLeast(6, 2)) return STATUS_SUCCESS;
    return FsCheckOplockFlags(NULL, &ParentLink->Fcb->Oplock, Irp, OPLOCK_FLAG_PARENT_OBJECT | Flags);
}

NTSTATUS FsCheckOpenOplockKey(PFS_CREATE_PARAMETERS Create, PFCB Fcb) {
    if (!FsHasOplockSteps(Fcb)) return STATUS_SUCCESS;
    return FsCheckOplockFlags(NULL, &Fcb->Oplock, Create->Irp, OPLOCK_FLAG_OPLOCK_KEY_CHECK_ONLY);
}

NTSTATUS FsBreakHandleOplocks(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PFCB Fcb, NTSTATUS ShareStatus) {
    if (ShareStatus != STATUS_SHARING_VIOLATION || !FsHasOplockSteps(Fcb) ||
        (Create->CreateOptions & FILE_COMPLETE_IF_OPLOCKED))
        return ShareStatus;
    OPLOCK_BREAK_H breakH = (OPLOCK_BREAK_H)FsOptionalRoutines[OptFsRtlOplockBreakH];
    if (breakH == NULL) return ShareStatus;
    NTSTATUS status = breakH(&Fcb->Oplock, Create->Irp, 0, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
    if (status == STATUS_PENDING) {
        Create->OplockTookIrp = TRUE;
        return status;
    }
    // The holders of handle caching kept nothing that stood in the way: the violation stands.
    return NT_SUCCESS(status) ? ShareStatus : status;
}

NTSTATUS FsCheckOplockForOpen(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PFCB Fcb, ULONG OpenCount) {
    NTSTATUS status = STATUS_SUCCESS;
    if (Fcb->HandleCount != 0) {
        status = FsRtlCheckOplock(&Fcb->Oplock, Create->Irp, IrpContext, FsOplockComplete, FsOplockPrePostIrp);
        if (status == STATUS_PENDING) {
            Create->OplockTookIrp = TRUE;
            return status;
        }
    }
    if (NT_SUCCESS(status)) {
        NTSTATUS reserved = FsReserveOplock(Create, Fcb, OpenCount);
        if (!NT_SUCCESS(reserved)) status = reserved;
    }
    return status;
}

NTSTATUS FsReserveOplock(PFS_CREATE_PARAMETERS Create, PFCB Fcb, ULONG OpenCount) {
    if (!Create->OpenRequiringOplock || !FsHasOplockSteps(Fcb)) return STATUS_SUCCESS;
    NTSTATUS status = FsRtlOplockFsctrl(&Fcb->Oplock, Create->Irp, OpenCount);
    if (NT_SUCCESS(status)) Create->OplockReserved = TRUE;
    return status;
}

VOID FsBackOutOplock(PFS_CREATE_PARAMETERS Create, PFCB Fcb, NTSTATUS Status) {
    if (!Create->OplockReserved || Status == STATUS_CANNOT_BREAK_OPLOCK ||
        Create->Irp->IoStatus.Status == STATUS_CANNOT_BREAK_OPLOCK)
        return;
    Create->OplockReserved = FALSE;
    FsCheckOplockFlags(NULL, &Fcb->Oplock, Create->Irp, OPLOCK_FLAG_BACK_OUT_ATOMIC_OPLOCK);
}
