// The private volume codes' handlers, each group in a file of its own, and what the
// dispatcher in vexofsctl.cpp hands them: the request with its open, decoded, checked against
// the code's sizes and, unless the code says otherwise, the volume held exclusively.
#pragma once

#include "vexofsctl.h"
#include "vexoprocs.h"

typedef struct _VOLUME_CODE_REQUEST {
    PIRP_CONTEXT IrpContext;
    PIRP Irp;
    ULONG Code;
    PVCB Vcb;
    PCCB Ccb;       // the handle's
    PVOID Buffer;   // the system buffer: the input, then the output over it
    ULONG InputLength;
    ULONG OutputLength;
    ULONG_PTR Information;
} VOLUME_CODE_REQUEST, *PVOLUME_CODE_REQUEST;

typedef NTSTATUS (*VOLUME_CODE_ROUTINE)(PVOLUME_CODE_REQUEST Request);

// The process rules (vexorules.cpp). The serving process's codes run once the dispatcher
// found the rules on and the sender serving the volume.
NTSTATUS FsSetServingProcessCode(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsQueryProcessRestrictions(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsAddProcessName(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsRemoveProcessName(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsAddProcessId(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsRemoveProcessId(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsCountProcessIds(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsCountProcessNames(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsGetProcessName(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsGetProcessId(PVOLUME_CODE_REQUEST Request);

// The open-file snapshot on the volume handle (vexoopen.cpp).
NTSTATUS FsSnapshotOpenFiles(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsGetOpenFilesSummary(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsGetNextOpenFile(PVOLUME_CODE_REQUEST Request);

// The backing directory (backattach.cpp).
NTSTATUS FsAttachBackingDirectory(PVOLUME_CODE_REQUEST Request);
NTSTATUS FsDetachBackingDirectory(PVOLUME_CODE_REQUEST Request);
