// The pool's dispatcher: every request goes by its kind to one handler, whose last error is
// the reply status; a kind the driver does not send is answered with success and nothing
// done.
#include "handlers.h"

namespace {

// Handlers return nothing; their status travels in the thread's last error.
typedef VOID (*PREQUEST_HANDLER)(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

// NULL for an unknown kind lets the dispatcher answer it without calling anything. A new kind
// needs a case here and a handler of the same signature.
PREQUEST_HANDLER RequestHandler(USHORT Kind) {
    switch (Kind) {
    case UMCB_REQ_CREATE_FILE: return HandleCreateRequest;
    case UMCB_REQ_CLOSE_FILE: return HandleCloseRequest;
    case UMCB_REQ_GET_VOLUME_SIZE: return QueryVolumeSize;
    case UMCB_REQ_GET_VOLUME_LABEL: return HandleVolumeLabelRequest;
    case UMCB_REQ_ENUMERATE_DIRECTORY: return HandleEnumerateDirectoryRequest;
    case UMCB_REQ_READ_FILE: return HandleReadRequest;
    case UMCB_REQ_WRITE_FILE: return HandleWriteRequest;
    case UMCB_REQ_GET_FILE_INFO: return HandleFileInfoRequest;
    case UMCB_REQ_SET_FILE_ATTRIBUTES: return HandleSetBasicInfoRequest;
    case UMCB_REQ_SET_FILE_SIZES: return HandleSetFileSizesRequest;
    case UMCB_REQ_RENAME_OR_MOVE: return HandleRenameRequest;
    case UMCB_REQ_CAN_DELETE_FILE: return HandleCanDeleteRequest;
    case UMCB_REQ_SET_VOLUME_LABEL: return HandleSetVolumeLabelRequest;
    case UMCB_REQ_ENUMERATE_NAMED_STREAMS: return HandleNamedStreamsRequest;
    case UMCB_REQ_GET_SECURITY: return HandleQuerySecurityRequest;
    case UMCB_REQ_SET_SECURITY: return HandleSetSecurityRequest;
    case UMCB_REQ_GET_FILE_NAME_BY_ID: return HandleNameByFileIdRequest;
    case UMCB_REQ_FLUSH_FILE: return HandleFlushRequest;
    case UMCB_REQ_CLEANUP_FILE: return HandleCleanupRequest;
    case UMCB_REQ_SET_VALID_DATA_LENGTH: return HandleValidDataLengthRequest;
    case UMCB_REQ_ENUMERATE_HARD_LINKS: return HandleHardLinksRequest;
    case UMCB_REQ_CREATE_HARD_LINK: return HandleCreateHardLinkRequest;
    case UMCB_REQ_FSCTL: return HandleFsctlRequest;
    case UMCB_REQ_QUERY_QUOTAS: return HandleQueryQuotaRequest;
    case UMCB_REQ_SET_QUOTAS: return HandleSetQuotaRequest;
    case UMCB_REQ_SET_FS_CONTROL_INFO: return HandleSetFsControlRequest;
    case UMCB_REQ_QUERY_FS_CONTROL_INFO: return HandleQueryFsControlRequest;
    default: return NULL;
    }
}

}  // namespace

DWORD RequestDispatcher(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
    // Stored before the handler is called, so the handler finds the pool in the mount context.
    mount->Pool = Pool;
    PREQUEST_HANDLER handler = RequestHandler(Request->Kind);
    if (!handler) return NO_ERROR;
    // The last error belongs to the thread and may be left over from earlier work. Without this, a
    // handler that succeeds and sets nothing would reply with an old error.
    SetLastError(NO_ERROR);
    handler(mount, Request);
    // Read directly after the handler, since other Windows calls may change the value. For the
    // same reason a handler has to free its buffers before it sets its status.
    return GetLastError();
}
