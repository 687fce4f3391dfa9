// Request kinds 1 and 17: the opens the create path announces to the serving process, and a
// file's path by its id.
#include "filereq.h"

NTSTATUS FsSendCreateRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG CreateOptions,
                             PACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG ShareAccess,
                             ULONG FileAttributes, const ULONGLONG* AllocationSize, PACCESS_TOKEN Token,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS FsSendOpenVolumeRequest(PVCB Vcb, PCCB Ccb, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                                 PACCESS_TOKEN Token) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS FsSendGetFileNameByIdRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PACCESS_TOKEN Token, ULONGLONG FileId,
                                      PWSTR NameBuffer, PUSHORT NameLength) {
    *NameLength = 0;
    return STATUS_NOT_IMPLEMENTED;
}
