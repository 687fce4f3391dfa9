// The walk of a name below the root or a related file, and the choice of the routine that
// opens or creates what it reaches.
#include "createp.h"

// Opens below the root come with the walk; until then they are refused as not built.
FS_OPEN_RESULT FsOpenByName(PIRP_CONTEXT IrpContext, PFS_CREATE_PARAMETERS Create, PVCB Vcb, PFCB StartFcb,
                            PLINK_OBJECT StartLink, PUNICODE_STRING Name) {
    return FsOpenResult(STATUS_NOT_IMPLEMENTED, 0);
}
