// File requests to the serving process: reads (kind 6, read.cpp), writes (kind 7,
// write.cpp) and flush notices (kind 18, flush.cpp); the common send that every sender of the core uses
// and the status reply (reqsend.cpp); file information and the emptiness of a directory,
// kind 8 (reqinfo.cpp); changes to a file, kinds 9 to 12, 20 and 22 (reqchange.cpp); named
// streams, kind 14 (reqstream.cpp); the list of a file's hard links, kind 21 (reqlink.cpp);
// control codes passed through, kind 23 (reqfsctl.cpp).
//
// Each sender waits without a time limit and returns the answer's status to its caller,
// which decides; only the channel's time-outs end a wait.
#pragma once

#include <umcbfile.h>

#include "channel.h"
#include "vexoprocs.h"

// A carrier with an event holding Arguments (FsRequestArguments gives them back to the
// callbacks), sent for the originating thread of the context and its process unless others
// are given, on the volume's channel, timed; the core's error callback completes the
// carrier. Queue none is the channel's default queue.
NTSTATUS FsSendCommonRequest(PIRP_CONTEXT IrpContext, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                             PVCB Vcb, PUMCB_WAIT_BLOCK Queue, BOOLEAN Concurrent, PVOID Arguments,
                             PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply);
PVOID FsRequestArguments(PIRP Carrier);
// The caller's own request as the carrier, the context's event as the wait, timed, for the
// context's originating thread; the reply leaves its answer in Irp->IoStatus and signals the
// event. Raises when the request could not be queued.
VOID FsSendCallersRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PUMCB_WAIT_BLOCK Queue,
                          PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply);
// As the common send for the context's originating thread, on a queue of the request's own:
// a cancellation of Irp (the caller's request, which the sender holds) fails the request with
// STATUS_CANCELLED, whether the serving process holds it yet or not.
NTSTATUS FsSendCancellableRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, BOOLEAN Concurrent, PVOID Arguments,
                                  PUMCB_PREPARE_ROUTINE Prepare, PUMCB_REPLY_ROUTINE Reply);
// Completes the carrier with the reply status.
NTSTATUS FsStatusReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record);

// A file or handle context as it travels: its 32 bits sign-extended.
inline ULONGLONG FsWireContext(ULONGLONG Context) { return (ULONGLONG)(LONGLONG)(LONG)(ULONG)Context; }

// The notices' carriers (kinds 2 and 19): the location keeps the notice's major code, its
// sub-kind as minor code and the two contexts; the record's first fields come from there.
VOID FsFillNoticeCarrier(PIRP Carrier, UCHAR MajorFunction, BOOLEAN Volume, ULONGLONG FileContext,
                         ULONGLONG HandleContext);
VOID FsPrepareNoticeRecord(PIRP Carrier, USHORT Kind, PUMCB_DRIVER_RECORD Record);

// The driver's id for a file that the serving process gives id 0 (the counter's next value).
ULONGLONG FsNextFileId();

// The file Name in the directory of DirectoryLink. The lengths hold the name buffers'
// capacities in bytes and come back as the returned names' lengths; a buffer may be none.
// Info comes back adjusted to the volume's rules; a missing file answers
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS FsSendGetFileInfoRequest(PIRP_CONTEXT IrpContext, PEPROCESS Process, PETHREAD Thread, PACCESS_TOKEN Token,
                                  PLINK_OBJECT DirectoryLink, PCUNICODE_STRING Name, PUMCB_FILE_INFORMATION Info,
                                  PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName,
                                  PUSHORT StoredNameLength);
// STATUS_SUCCESS when the directory opened through Ccb is empty, STATUS_DIRECTORY_NOT_EMPTY
// when it has children, else the failure the request met (STATUS_RETRY for a time-out).
NTSTATUS FsSendDirectoryEmptyQuery(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb);

NTSTATUS FsSendSetBasicInfoRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb,
                                   const FILE_BASIC_INFORMATION* BasicInfo);
// A size not given stays as it is; Ccb may be none.
NTSTATUS FsSendSetFileSizesRequest(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb, const LARGE_INTEGER* EndOfFile,
                                   const LARGE_INTEGER* AllocationSize);
NTSTATUS FsSendRenameRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PCUNICODE_STRING NewPath);
// A failure forbids the delete.
NTSTATUS FsSendDeleteRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb);
// Ccb may be none.
NTSTATUS FsSendSetValidDataLengthRequest(PIRP_CONTEXT IrpContext, PFCB Fcb, PCCB Ccb, LONGLONG ValidDataLength);

// FileStreamInformation for the query Irp, in a context that may wait: completes Irp and the
// context and answers STATUS_PENDING, or raises.
NTSTATUS FsSendNamedStreamsRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PFCB Fcb, PCCB Ccb);

// Fills Buffer with the file's FILE_LINKS_INFORMATION; Information is its length.
NTSTATUS FsSendHardLinksRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PVOID Buffer, ULONG Length,
                                PULONG Information);
NTSTATUS FsSendCreateLinkRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, PCUNICODE_STRING NewPath);

// Kinds 6 and 7: the record of a transfer of Length bytes at Offset through Buffer.
VOID FsPrepareTransferRecord(PUMCB_DRIVER_RECORD Record, USHORT Kind, USHORT Direction, ULONGLONG FileContext,
                             ULONGLONG HandleContext, LONGLONG Offset, ULONG Length, PVOID Buffer);
// One read of the file's data, for Thread (the current thread when none) and its process;
// Ccb may be none. Any length the serving process answers but Length fails the read with
// STATUS_UNSUCCESSFUL. It is also the block cache's read-back, as it stands.
NTSTATUS FsSendReadRequest(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, PETHREAD Thread);
// One write of the file's data. Waiting, it answers the reply's status, STATUS_UNSUCCESSFUL
// when fewer or more bytes were written than Length; not waiting, it answers once the request
// is queued, and the request then owns Buffer (paged pool, tag 'Vexo') and tells a failure
// with the lost-write popup.
NTSTATUS FsSendWriteRequest(PFCB Fcb, PCCB Ccb, PVOID Buffer, PLARGE_INTEGER Offset, ULONG Length, BOOLEAN Wait,
                            PETHREAD Thread);
// STATUS_LOST_WRITEBEHIND_DATA for the file, named by Path or by its first open name.
VOID FsRaiseLostWritePopup(PFCB Fcb, PCUNICODE_STRING Path);
// Kind 18 for the file, or with none for the volume on its default queue.
NTSTATUS FsSendFlushRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb);

// Kind 23: Code with the caller's Input and Output buffers (kernel addresses, or none with
// length 0) for the serving process, on the file of Fcb (none for the volume) through Ccb;
// Irp's cancellation ends it. On success or STATUS_BUFFER_OVERFLOW Information is the
// output's answered length, which never exceeds OutputLength.
NTSTATUS FsSendFsctlRequest(PIRP_CONTEXT IrpContext, PIRP Irp, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG Code, PVOID Input,
                            ULONG InputLength, PVOID Output, ULONG OutputLength, PULONG_PTR Information);
