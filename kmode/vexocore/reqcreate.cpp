// Request kind 1: every open the core grants on a volume is announced to the serving process,
// which answers with its contexts for the file and the handle (sub-kind 2), or for a handle
// of the volume itself (sub-kind 1).
//
// The sender's parameter and result records live on its stack, and the carrier holds them
// only until the request times out while the serving process has it. From then on the
// request lives by itself with its carrier, the sender's open reference and the handle's two
// preallocated notices: a late answer is handed back to the serving process with a cleanup
// and a close notice, and a late failure only lets them go. Every callback runs under the
// channel lock, so the time-out and an answer never meet; none waits, and none touches the
// sender's stack once the records are detached. An answer's second step, which takes a file
// over or undoes the answer, waits with the lock left: the channel holds the time-out off
// until it has run.
#include "filereq.h"

#define BugCheckFileId VEXO_BUG_CHECK_REQCREATE

namespace {

// The create request's options word keeps the disposition in its high byte.
constexpr ULONG CreateOptionsMask = 0x00FFFFFF;

struct CREATE_PARAMETERS {
    ULONG FileContext;
    ULONG CreateOptions;
    ULONG DesiredAccess;
    USHORT ShareAccess;
    USHORT CreateDisposition;
    USHORT FileAttributes;
    ULONGLONG AllocationSize;  // 0 unless it grows the file
    PWSTR Name;                // the link's full name, none for the volume
    USHORT NameLength;         // bytes, with the NUL
    PSECURITY_DESCRIPTOR SecurityDescriptor;  // self-relative, or none
    ULONG SecurityDescriptorLength;
    BOOLEAN SendOriginator;  // the volume asks for the opener's ids
    UMCB_ORIGINATOR_IDS Originator;
};

struct CREATE_RESULT {
    ULONG FileContext;
    ULONG HandleContext;
    PFILE_OBJECT BackingFileObject;  // referenced
    HANDLE BackingFileHandle;        // kernel handle
    UNICODE_STRING BackingFileName;  // paged
    ULONG RoutingFlags;
    NTSTATUS Status;
    BOOLEAN Cancelled;  // timed out while the serving process held it
    BOOLEAN UndoSent;   // the handle's notices are used or gone
};

// The carrier's driver words.
struct CARRIER_RECORDS {
    CREATE_PARAMETERS* Parameters;  // none once the request timed out
    CREATE_RESULT* Result;          // none once the request timed out
    PVOID Holder;                   // the FCB or VCB the request holds an open reference on
    PLINK_OBJECT Link;              // the FCB's link of that reference; none for the volume
};
static_assert(sizeof(CARRIER_RECORDS) <= sizeof(((PIRP)0)->Tail.Overlay.DriverContext), "the records fit");

// The handle's preallocated notices, in the carrier's location until the undo or the end
// of an abandoned request takes them.
struct CARRIER_NOTICES {
    PIRP CleanupCarrier;  // none unless the volume wants cleanup notices
    PUMCB_REQUEST CleanupRequest;
    PIRP CloseCarrier;
    PUMCB_REQUEST CloseRequest;
};

// The answer's parts the driver keeps: the low 32 bits of each context.
struct CREATE_ANSWER {
    ULONG FileContext;
    ULONG HandleContext;
    ULONG ReplyFlags;
};

CARRIER_RECORDS* Records(PIRP Carrier) { return (CARRIER_RECORDS*)Carrier->Tail.Overlay.DriverContext; }

CARRIER_NOTICES* Notices(PIRP Carrier) {
    return (CARRIER_NOTICES*)&IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others;
}

UCHAR SubKind(PIRP Carrier) { return IoGetCurrentIrpStackLocation(Carrier)->MinorFunction; }

// FsCreateCancel marks the carrier when the sender stops waiting.
BOOLEAN SenderGaveUp(PIRP Carrier) { return Carrier->IoStatus.Status == STATUS_RETRY; }

VOID FreeNotice(PIRP* Carrier, PUMCB_REQUEST* Request) {
    if (*Request != NULL) ChannelFreeRequest(*Request);
    if (*Carrier != NULL) IoFreeIrp(*Carrier);
    *Request = NULL;
    *Carrier = NULL;
}

// No lock of the volume may be taken under the channel lock: the dereference thread drops
// the request's reference instead.
VOID DropReferenceLater(PIRP Carrier) { FsDereferenceLink(Records(Carrier)->Holder, Records(Carrier)->Link, FALSE); }

// What a request whose sender gave up still holds, when no answer is to be undone.
VOID ReleaseAbandoned(PIRP Carrier) {
    CARRIER_NOTICES* notices = Notices(Carrier);
    DropReferenceLater(Carrier);
    FreeNotice(&notices->CleanupCarrier, &notices->CleanupRequest);
    FreeNotice(&notices->CloseCarrier, &notices->CloseRequest);
}

// A notice at the head of the answered request's queue, before everything else of the file.
NTSTATUS QueueNotice(PIRP Carrier, PUMCB_REQUEST Request, PVOID Context, PUMCB_PREPARE_ROUTINE Prepare,
                     PUMCB_REPLY_ROUTINE Reply, PUMCB_ERROR_ROUTINE Error) {
    PUMCB_WAIT_BLOCK queue = (PUMCB_WAIT_BLOCK)IoGetTopLevelIrp();
    NTSTATUS status = ChannelQueueRequest(Request, Carrier, Context, NULL, NULL, NULL, ChannelGetTopLevelRequest(),
                                          queue, TRUE, FALSE, UMCB_MODE_TIMED_IN_SERVICE, Prepare, Reply, Error, NULL);
    if (status != STATUS_PENDING) IoFreeIrp(Carrier);  // the queueing freed the request
    return status;
}

// Hands the answer's contexts back: a close notice and, ahead of it, a cleanup notice, on
// the handle's preallocated carriers. A file with a backing file gets only the notices its
// routing flags keep. The close notice carries the open reference of a request whose sender
// gave up, and its answer drops it.
VOID Undo(PIRP Carrier, const CREATE_ANSWER& Answer) {
    CARRIER_RECORDS* records = Records(Carrier);
    CARRIER_NOTICES notices = *Notices(Carrier);
    *Notices(Carrier) = {};
    BOOLEAN gaveUp = SenderGaveUp(Carrier);
    BOOLEAN volume = SubKind(Carrier) == UMCB_SUBKIND_VOLUME;
    if (records->Result != NULL) records->Result->UndoSent = TRUE;
    if (Answer.ReplyFlags & UMCB_CREATE_BACKING_HANDLE) {
        if (!(Answer.ReplyFlags & BACKING_ROUTING_CLEANUP_NOTICE))
            FreeNotice(&notices.CleanupCarrier, &notices.CleanupRequest);
        if (!(Answer.ReplyFlags & BACKING_ROUTING_CLOSE_NOTICE))
            FreeNotice(&notices.CloseCarrier, &notices.CloseRequest);
    }

    BOOLEAN referenceCarried = FALSE;
    if (notices.CloseCarrier != NULL) {
        LARGE_INTEGER* size = Carrier->Overlay.AllocationSize.QuadPart != 0 ? &Carrier->Overlay.AllocationSize : NULL;
        PVOID holder = !gaveUp ? NULL : volume ? records->Holder : records->Link;
        FsFillCloseRequest(notices.CloseCarrier, volume, 0, Answer.FileContext, Answer.HandleContext, size, 0, 0, NULL);
        NTSTATUS status = QueueNotice(notices.CloseCarrier, notices.CloseRequest, holder, FsClosePrepare,
                                      FsCloseReply, FsCloseError);
        referenceCarried = status == STATUS_PENDING && gaveUp;
        if (status != STATUS_PENDING) FreeNotice(&notices.CleanupCarrier, &notices.CleanupRequest);
    }
    // Also when no close notice could carry it: the reference is never left behind.
    if (gaveUp && !referenceCarried) DropReferenceLater(Carrier);
    if (notices.CleanupCarrier == NULL) return;
    FsFillCleanupRequest(notices.CleanupCarrier, volume, Answer.FileContext, Answer.HandleContext);
    QueueNotice(notices.CleanupCarrier, notices.CleanupRequest, NULL, FsCleanupPrepare, FsCleanupReply,
                FsCleanupError);
}

VOID AddParameter(PUMCB_DRIVER_RECORD Record, ULONG Slot, ULONG Length, PVOID Buffer) {
    Record->Parameters[Slot] = {UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 0, Length, Buffer};
    if (Record->ParameterCount < Slot + 1) Record->ParameterCount = Slot + 1;
}

// A request handed out again after its sender gave up (its serving thread could not take
// it) has no records left to send: it ends as a late failure would.
NTSTATUS FsCreatePrepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
    const CREATE_PARAMETERS* parameters = Records(Carrier)->Parameters;
    if (parameters == NULL) {
        ReleaseAbandoned(Carrier);
        FsCompleteRequest(NULL, Carrier, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    UMCB_CREATE_FILE_REQUEST fields = {};
    fields.Kind = UMCB_REQ_CREATE_FILE;
    fields.SubKind = SubKind(Carrier);
    fields.FileContext = FsWireContext(parameters->FileContext);
    fields.CreateOptions = parameters->CreateOptions;
    fields.DesiredAccess = parameters->DesiredAccess;
    fields.ShareAccess = parameters->ShareAccess;
    fields.CreateDisposition = parameters->CreateDisposition;
    fields.FileAttributes = parameters->FileAttributes;
    fields.AllocationSize = parameters->AllocationSize;
    static_assert(offsetof(UMCB_DRIVER_RECORD, Parameters) == sizeof(fields), "the fields are the record's");
    RtlCopyMemory(Record, &fields, sizeof(fields));

    PVOID originator = parameters->SendOriginator ? (PVOID)&parameters->Originator : NULL;
    if (fields.SubKind == UMCB_SUBKIND_VOLUME) {
        if (originator)
            AddParameter(Record, UMCB_CREATE_VOLUME_SLOT_ORIGINATOR, sizeof(UMCB_ORIGINATOR_IDS), originator);
        return STATUS_SUCCESS;
    }
    AddParameter(Record, UMCB_CREATE_SLOT_NAME, parameters->NameLength, parameters->Name);
    if (parameters->SecurityDescriptor) {
        AddParameter(Record, UMCB_CREATE_SLOT_SECURITY, parameters->SecurityDescriptorLength,
                     parameters->SecurityDescriptor);
    }
    if (originator) AddParameter(Record, UMCB_CREATE_SLOT_ORIGINATOR, sizeof(UMCB_ORIGINATOR_IDS), originator);
    return STATUS_SUCCESS;
}

// The serving process's backing file, opened again as the serving thread (whose reply this
// is) with the access the open needs: reading only for a read-only backing file.
NTSTATUS TakeOverBackingFile(PIRP Carrier, const UMCB_CREATE_FILE_REPLY& Reply, CREATE_RESULT* Result) {
    BOOLEAN readOnly = (Reply.ReplyFlags & BACKING_ROUTING_READ_ONLY) != 0;
    if (readOnly && (Records(Carrier)->Parameters->CreateOptions & FILE_DELETE_ON_CLOSE)) return STATUS_CANNOT_DELETE;
    PFCB fcb = (PFCB)Records(Carrier)->Holder;
    ULONG attributes = NodeType(fcb) == VEXO_NTC_FCB ? 0 : FILE_ATTRIBUTE_DIRECTORY;
    return BackingFileReferenceHandle((HANDLE)(ULONG_PTR)Reply.BackingFileHandle,
                                      readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, attributes,
                                      &Result->BackingFileObject, &Result->BackingFileHandle,
                                      &Result->BackingFileName);
}

// A successful answer: its contexts, and the file it hands over, go to the sender that still
// waits; one it no longer waits for, or whose file cannot be taken over, is undone.
VOID TakeAnswer(PIRP Carrier, PUMCB_DRIVER_RECORD Record) {
    CREATE_RESULT* result = Records(Carrier)->Result;
    BOOLEAN gaveUp = SenderGaveUp(Carrier);
    BOOLEAN volume = SubKind(Carrier) == UMCB_SUBKIND_VOLUME;
    // The channel let through only the sub-kind the request had.
    UMCB_CREATE_FILE_REPLY reply;
    RtlCopyMemory(&reply, Record, sizeof(reply));
    CREATE_ANSWER answer = {volume ? 0 : (ULONG)reply.FileContext, (ULONG)reply.HandleContext,
                            volume ? 0 : reply.ReplyFlags};
    NTSTATUS taken = STATUS_SUCCESS;
    if (!gaveUp && (answer.ReplyFlags & UMCB_CREATE_BACKING_HANDLE)) {
        taken = TakeOverBackingFile(Carrier, reply, result);
        result->RoutingFlags = answer.ReplyFlags & UMCB_CREATE_ROUTING_MASK;
    }
    if (!gaveUp) {
        result->FileContext = answer.FileContext;
        result->HandleContext = answer.HandleContext;
        result->Status = taken;
    }
    if (gaveUp || !NT_SUCCESS(taken)) Undo(Carrier, answer);
}

// A take-over opens the file again, on whichever volume it lies, and an undo queues notices:
// both wait for other channels or this one, so they run with the channel lock left.
BOOLEAN TakesWithLockLeft(PIRP Carrier, PUMCB_DRIVER_RECORD Record) {
    if (SenderGaveUp(Carrier)) return TRUE;
    if (SubKind(Carrier) == UMCB_SUBKIND_VOLUME) return FALSE;
    UMCB_CREATE_FILE_REPLY reply;
    RtlCopyMemory(&reply, Record, sizeof(reply));
    return (reply.ReplyFlags & UMCB_CREATE_BACKING_HANDLE) != 0;
}

// On the serving thread, inside its exchange call: under the channel lock, and for a
// successful answer that takes a file over or is undone, once more with it left.
NTSTATUS FsCreateReply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
    BOOLEAN gaveUp = SenderGaveUp(Carrier);
    if (Status == UMCB_SECOND_STEP) {
        TakeAnswer(Carrier, Record);
    } else if (NT_SUCCESS(Status)) {
        if (TakesWithLockLeft(Carrier, Record)) return UMCB_SECOND_STEP;
        TakeAnswer(Carrier, Record);
    } else {
        // A success of another sub-kind than the request's is refused, but the serving
        // process opened something under the contexts it gave: they go back as for an
        // answer undone.
        BOOLEAN volume = SubKind(Carrier) == UMCB_SUBKIND_VOLUME;
        BOOLEAN otherSubKind = Status == STATUS_INVALID_USER_BUFFER && Record->SubKind != SubKind(Carrier);
        if (gaveUp && !otherSubKind) ReleaseAbandoned(Carrier);
        if (!gaveUp) Records(Carrier)->Result->Status = Status;
        if (otherSubKind) Undo(Carrier, {volume ? 0 : (ULONG)Record->FileContext, (ULONG)Record->HandleContext, 0});
    }
    if (!gaveUp) KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    FsCompleteRequest(NULL, Carrier, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

VOID FsCreateError(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) {
    if (SenderGaveUp(Carrier)) {
        ReleaseAbandoned(Carrier);
    } else {
        Records(Carrier)->Result->Status = Status;
        Carrier->IoStatus.Status = Status;
        KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    }
    FsCompleteRequest(NULL, Carrier, Status);
}

// Once, when the request times out while the serving process holds it: the sender returns,
// and the request keeps its carrier for whatever the serving process still answers.
VOID FsCreateCancel(PIRP Carrier, PVOID Context, PULONG State, PBOOLEAN Keep) {
    CREATE_RESULT* result = Records(Carrier)->Result;
    Records(Carrier)->Parameters = NULL;
    Records(Carrier)->Result = NULL;
    result->Cancelled = TRUE;
    result->UndoSent = TRUE;
    result->Status = STATUS_RETRY;
    Carrier->IoStatus.Status = STATUS_RETRY;
    *Keep = TRUE;
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
}

// The descriptor as it travels: self-relative, in a copy of the sender's when it had to be
// made so. Without the conversion routine the descriptor goes as it is.
NTSTATUS CaptureDescriptor(PSECURITY_DESCRIPTOR Descriptor, CREATE_PARAMETERS* Parameters, PVOID* Copy) {
    *Copy = NULL;
    Parameters->SecurityDescriptor = Descriptor;
    if (Descriptor == NULL) return STATUS_SUCCESS;
    auto toSelfRelative = (decltype(&RtlAbsoluteToSelfRelativeSD))FsOptionalRoutines[OptRtlAbsoluteToSelfRelativeSD];
    ULONG length = 0;
    NTSTATUS status = toSelfRelative ? toSelfRelative(Descriptor, NULL, &length) : STATUS_BAD_DESCRIPTOR_FORMAT;
    if (status == STATUS_BAD_DESCRIPTOR_FORMAT) {
        Parameters->SecurityDescriptorLength = RtlLengthSecurityDescriptor(Descriptor);
        return STATUS_SUCCESS;
    }
    if (status != STATUS_BUFFER_TOO_SMALL) return status;
    *Copy = ExAllocatePoolWithTag(PagedPool, length, VEXO_POOL_TAG);
    if (*Copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    status = toSelfRelative(Descriptor, *Copy, &length);
    if (!NT_SUCCESS(status)) return status;
    Parameters->SecurityDescriptor = *Copy;
    Parameters->SecurityDescriptorLength = RtlLengthSecurityDescriptor(*Copy);
    return STATUS_SUCCESS;
}

VOID FreeDescriptorCopy(PVOID Copy) {
    if (Copy != NULL) ExFreePoolWithTag(Copy, VEXO_POOL_TAG);
}

UMCB_ORIGINATOR_IDS OriginatorIds(PETHREAD Thread) {
    return {(ULONG)(ULONG_PTR)PsGetProcessId(PsGetThreadProcess(Thread)), (ULONG)(ULONG_PTR)PsGetThreadId(Thread)};
}

// What both senders share: the carrier, the open reference of the request on Holder, the
// handle's notices, the queueing and the wait. Afterwards the reference is the sender's to
// drop, unless the request outlived the wait; the CCB loses the notices the request took.
struct CREATE_SEND {
    PVCB Vcb;
    PCCB Ccb;
    PVOID Holder;
    PLINK_OBJECT Link;
    PUMCB_WAIT_BLOCK Queue;
    UCHAR SubKind;
    LONGLONG UndoSize;
    PETHREAD Thread;
    PACCESS_TOKEN Token;
};

NTSTATUS SendCreate(const CREATE_SEND& Send, CREATE_PARAMETERS* Parameters, CREATE_RESULT* Result) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP carrier = ChannelAllocateRequestIrp(NULL, NULL, NULL);
    if (carrier == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(carrier);
    location->MajorFunction = 0;
    location->MinorFunction = Send.SubKind;
    *Records(carrier) = {Parameters, Result, Send.Holder, Send.Link};
    BOOLEAN cleanupNotices = (Send.Vcb->VcbState & VCB_STATE_FLAG_CLEANUP_REQUESTS) != 0;
    CARRIER_NOTICES notices = {cleanupNotices ? Send.Ccb->CleanupIrp : NULL,
                               cleanupNotices ? Send.Ccb->CleanupRequest : NULL, Send.Ccb->CloseIrp,
                               Send.Ccb->CloseRequest};
    *Notices(carrier) = notices;
    carrier->Overlay.AllocationSize.QuadPart = Send.UndoSize;
    *Result = {};
    FsIncrementOpenCounts(Send.Holder, Send.Link);

    NTSTATUS status = ChannelQueueRequest(NULL, carrier, &done, PsGetThreadProcess(Send.Thread), Send.Thread,
                                          Send.Token, Send.Vcb->Channel, Send.Queue, FALSE, FALSE, UMCB_MODE_TIMED,
                                          FsCreatePrepare, FsCreateReply, FsCreateError, FsCreateCancel);
    if (status != STATUS_PENDING) {
        IoFreeIrp(carrier);
        FsDereferenceLink(Send.Holder, Send.Link, TRUE);
        return status;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    if (!Result->Cancelled) FsDereferenceLink(Send.Holder, Send.Link, TRUE);
    // The notices the request took now belong to it, or were used.
    if (Result->Cancelled || Result->UndoSent) {
        if (notices.CleanupCarrier != NULL) {
            Send.Ccb->CleanupIrp = NULL;
            Send.Ccb->CleanupRequest = NULL;
        }
        Send.Ccb->CloseIrp = NULL;
        Send.Ccb->CloseRequest = NULL;
    }
    return Result->Status;
}

// The answer's backing file becomes the FCB's, unless it has one already; then the
// information the volume takes from backing files.
NTSTATUS TakeBackingFile(PFCB Fcb, CREATE_RESULT* Result) {
    if (Fcb->FcbState & FCB_STATE_BACKING_FILE) {
        ZwClose(Result->BackingFileHandle);
        ObDereferenceObject(Result->BackingFileObject);
        FreeCountedStringBuffer(&Result->BackingFileName);
    } else {
        Fcb->BackingFileHandle = Result->BackingFileHandle;
        Fcb->BackingFileObject = Result->BackingFileObject;
        Fcb->BackingFileName = Result->BackingFileName;
        Fcb->BackingRoutingFlags = Result->RoutingFlags;
        Fcb->FcbState |= FCB_STATE_BACKING_FILE;
    }
    if (!(Fcb->Vcb->VcbOptions & VCB_OPTION_BACKING_FILE_INFORMATION)) return STATUS_SUCCESS;
    return BackingFileRefreshInformation(Fcb);
}

}  // namespace

NTSTATUS FsSendCreateRequest(PIRP_CONTEXT IrpContext, PVCB Vcb, PFCB Fcb, PCCB Ccb, ULONG CreateOptions,
                             PACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG ShareAccess,
                             ULONG FileAttributes, const ULONGLONG* AllocationSize, PACCESS_TOKEN Token,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    FsVerifyNodeType(Vcb, VEXO_NTC_VCB);
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    if (!FsIsFcbNodeType(NodeType(Fcb))) FsBugCheck(Fcb, NodeType(Fcb), 0);
    PLINK_OBJECT link = Ccb->Link;
    CREATE_PARAMETERS parameters = {};
    PVOID descriptorCopy;
    NTSTATUS status = CaptureDescriptor(SecurityDescriptor, &parameters, &descriptorCopy);
    if (!NT_SUCCESS(status)) {
        FreeDescriptorCopy(descriptorCopy);
        return status;
    }
    parameters.FileContext = (ULONG)Fcb->FileContext;
    parameters.CreateOptions = CreateOptions & CreateOptionsMask;
    parameters.DesiredAccess = *DesiredAccess;
    parameters.ShareAccess = (USHORT)ShareAccess;
    parameters.CreateDisposition = (USHORT)CreateDisposition;
    parameters.FileAttributes = (USHORT)FileAttributes;
    LONGLONG current = Fcb->Header.AllocationSize.QuadPart;
    if (AllocationSize != NULL && (LONGLONG)*AllocationSize > current) parameters.AllocationSize = *AllocationSize;
    parameters.Name = link->FullName.Buffer;
    parameters.NameLength = link->FullName.Length + sizeof(WCHAR);
    parameters.SendOriginator = (Vcb->VcbOptions & VCB_OPTION_ORIGINATOR_IDS) != 0;
    if (parameters.SendOriginator) parameters.Originator = OriginatorIds(IrpContext->OriginatingThread);

    // The close notice of an undo tells the serving process the size the file had.
    LONGLONG fileSize = Fcb->Header.FileSize.QuadPart;
    BOOLEAN grows = NodeType(Fcb) == VEXO_NTC_FCB && (LONGLONG)parameters.AllocationSize > fileSize;
    CREATE_SEND send = {Vcb, Ccb, Fcb, link, Fcb->Queue, UMCB_SUBKIND_FILE, grows ? fileSize : 0,
                        IrpContext->OriginatingThread, Token};
    CREATE_RESULT result;
    status = SendCreate(send, &parameters, &result);
    FreeDescriptorCopy(descriptorCopy);
    if (!NT_SUCCESS(status)) return status;

    Fcb->FileContext = result.FileContext;
    Ccb->HandleContext = result.HandleContext;
    Ccb->Flags |= CCB_FLAG_SERVER_OPENED;
    if (result.BackingFileObject != NULL) status = TakeBackingFile(Fcb, &result);
    Fcb->UserOpenCount++;
    return status;
}

NTSTATUS FsSendOpenVolumeRequest(PVCB Vcb, PCCB Ccb, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                                 PACCESS_TOKEN Token) {
    FsVerifyNodeType(Vcb, VEXO_NTC_VCB);
    FsVerifyNodeType(Ccb, VEXO_NTC_CCB);
    CREATE_PARAMETERS parameters = {};
    parameters.DesiredAccess = DesiredAccess;
    parameters.ShareAccess = (USHORT)ShareAccess;
    parameters.SendOriginator = (Vcb->VcbOptions & VCB_OPTION_ORIGINATOR_IDS) != 0;
    // The handle record names its opener, also for a create that runs posted.
    if (parameters.SendOriginator) parameters.Originator = OriginatorIds(Ccb->Thread);
    CREATE_SEND send = {Vcb, Ccb, Vcb, NULL, Vcb->DefaultQueue, UMCB_SUBKIND_VOLUME, 0, Ccb->Thread, Token};
    CREATE_RESULT result;
    NTSTATUS status = SendCreate(send, &parameters, &result);
    if (!NT_SUCCESS(status)) return status;
    if (result.HandleContext == 0) return STATUS_UNSUCCESSFUL;
    Ccb->HandleContext = result.HandleContext;
    return STATUS_SUCCESS;
}
