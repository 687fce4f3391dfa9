// Reads and writes. The data go straight between the driver's buffer and the events, in pieces
// no larger than the mount's chunk sizes; every full piece re-arms the request's timeout, so a
// long transfer that keeps making progress is not failed for its length.
#include <umcbfile.h>

#include "handlers.h"

namespace {

// The request's fields of a read or a write.
struct TRANSFER_REQUEST {
    PFILE_RECORD File;
    LONGLONG Offset;
    ULONG Length;
    PUCHAR Buffer;
};

// The data must lie within the driver's parameter.
DWORD TransferReadRequest(const UMCB_REQUEST_RECORD* Request, TRANSFER_REQUEST* Transfer) {
    *Transfer = {};
    Transfer->File = FileRecordFromContext(Request->FileContext);
    if (!Transfer->File) return ERROR_FILE_INVALID;
    UMCB_TRANSFER_REQUEST fields;
    memcpy(&fields, Request, sizeof(fields));
    Transfer->Offset = (LONGLONG)fields.Offset;
    Transfer->Length = fields.Length;
    if (Transfer->Length == 0) return NO_ERROR;
    if (Request->ParameterCount <= UMCB_TRANSFER_SLOT_DATA ||
        Request->Parameters[UMCB_TRANSFER_SLOT_DATA].Length < Transfer->Length)
        return ERROR_INVALID_PARAMETER;
    Transfer->Buffer = (PUCHAR)RequestParameterBuffer(Request, UMCB_TRANSFER_SLOT_DATA);
    return NO_ERROR;
}

// A chunk size of 0 or all ones leaves the request whole.
ULONG TransferChunk(ULONG ChunkSize, ULONG Remaining) {
    return ChunkSize == 0 || ChunkSize > Remaining ? Remaining : ChunkSize;
}

// Calls the slot chunk by chunk until the length is done or a chunk fails or comes back short;
// Total counts the full chunks only. A read re-arms the timeout after every full chunk with
// the mount's timeout, even 0, which takes the timer away; both re-arm before a next chunk
// when the mount has a timeout.
template <typename SLOT_CALL>
DWORD TransferChunks(PMOUNT_CONTEXT Mount, ULONG ChunkSize, ULONG Length, BOOLEAN ReArmEveryChunk, SLOT_CALL CallSlot,
                     PULONG Total) {
    *Total = 0;
    ULONG remaining = Length;
    while (remaining) {
        ULONG chunk = TransferChunk(ChunkSize, remaining);
        ULONG count = 0;
        DWORD error = CallSlot(*Total, chunk, &count);
        if (error != NO_ERROR) return error;
        if (count != chunk) return ERROR_GEN_FAILURE;
        if (ReArmEveryChunk) WorkerResetTimeout(Mount->Pool, Mount->RequestTimeout);
        *Total += count;
        remaining -= count;
        if (remaining && Mount->RequestTimeout) WorkerResetTimeout(Mount->Pool, Mount->RequestTimeout);
    }
    return NO_ERROR;
}

DWORD ReadRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    TRANSFER_REQUEST read;
    DWORD error = TransferReadRequest(Request, &read);
    if (error != NO_ERROR) return error;
    ULONG total = 0;
    error = TransferChunks(
        Mount, Mount->Callbacks.ReadChunkSize, read.Length, TRUE,
        [&](ULONG Done, ULONG Chunk, PULONG Count) {
            return Mount->Callbacks.ReadFile(&Mount->PublicContext, &read.File->FileSlot, read.Buffer + Done,
                                             read.Offset + Done, Chunk, Count);
        },
        &total);
    Request->Parameters[UMCB_TRANSFER_SLOT_DATA].Length = total;
    return error;
}

DWORD WriteRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    TRANSFER_REQUEST write;
    DWORD error = TransferReadRequest(Request, &write);
    if (error != NO_ERROR) return error;
    ULONG total = 0;
    error = TransferChunks(
        Mount, Mount->Callbacks.WriteChunkSize, write.Length, FALSE,
        [&](ULONG Done, ULONG Chunk, PULONG Count) {
            return Mount->Callbacks.WriteFile(&Mount->PublicContext, &write.File->FileSlot, write.Buffer + Done,
                                              write.Offset + Done, Chunk, Count);
        },
        &total);
    RequestSetField<ULONG>(Request, offsetof(UMCB_WRITE_FILE_REPLY, BytesWritten), total);
    return error;
}

}  // namespace

VOID HandleReadRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(ReadRequest(Mount, Request)); }

VOID HandleWriteRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(WriteRequest(Mount, Request));
}
