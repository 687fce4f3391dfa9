// The pool's dispatcher: every request goes by its kind to one handler, whose last error is
// the reply status.
#include "handlers.h"

namespace {

typedef VOID (*PREQUEST_HANDLER)(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request);

PREQUEST_HANDLER RequestHandler(USHORT Kind) {
    switch (Kind) {
    case UMCB_REQ_CREATE_FILE: return HandleCreateRequest;
    case UMCB_REQ_CLOSE_FILE: return HandleCloseRequest;
    case UMCB_REQ_GET_VOLUME_SIZE: return QueryVolumeSize;
    case UMCB_REQ_GET_VOLUME_LABEL: return HandleVolumeLabelRequest;
    case UMCB_REQ_READ_FILE: return HandleReadRequest;
    case UMCB_REQ_WRITE_FILE: return HandleWriteRequest;
    case UMCB_REQ_GET_FILE_INFO: return HandleFileInfoRequest;
    case UMCB_REQ_SET_FILE_ATTRIBUTES: return HandleSetBasicInfoRequest;
    case UMCB_REQ_SET_FILE_SIZES: return HandleSetFileSizesRequest;
    case UMCB_REQ_RENAME_OR_MOVE: return HandleRenameRequest;
    case UMCB_REQ_CAN_DELETE_FILE: return HandleCanDeleteRequest;
    case UMCB_REQ_SET_VOLUME_LABEL: return HandleSetVolumeLabelRequest;
    case UMCB_REQ_FLUSH_FILE: return HandleFlushRequest;
    case UMCB_REQ_CLEANUP_FILE: return HandleCleanupRequest;
    case UMCB_REQ_SET_VALID_DATA_LENGTH: return HandleValidDataLengthRequest;
    default: return NULL;
    }
}

// Kinds whose handlers come with the directory listing and the remaining file requests: until
// then the driver is told they cannot be served rather than given an empty success.
BOOLEAN RequestKindNotServed(USHORT Kind) {
    return Kind == UMCB_REQ_ENUMERATE_DIRECTORY ||
           (Kind >= UMCB_REQ_ENUMERATE_NAMED_STREAMS && Kind <= UMCB_REQ_GET_FILE_NAME_BY_ID) ||
           (Kind >= UMCB_REQ_ENUMERATE_HARD_LINKS && Kind <= UMCB_REQ_QUERY_FS_CONTROL_INFO);
}

}  // namespace

DWORD RequestDispatcher(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
    PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
    mount->Pool = Pool;
    if (RequestKindNotServed(Request->Kind)) return ERROR_INVALID_FUNCTION;
    PREQUEST_HANDLER handler = RequestHandler(Request->Kind);
    if (!handler) return NO_ERROR;
    SetLastError(NO_ERROR);
    handler(mount, Request);
    return GetLastError();
}
