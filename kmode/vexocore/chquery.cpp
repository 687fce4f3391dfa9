// What a serving thread may learn about the originators of the requests it serves: process
// and thread id, image name, and a handle of the token. A thread or process other than the
// originator of a request in service on the caller's channel is never answered.
#include <array>

#include "chanp.h"

namespace {

constexpr ACCESS_MASK UmcbTokenAccess = TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_QUERY_SOURCE;

// The originator of a request, referenced while it is answered outside the channel lock.
struct ORIGINATOR {
    PEPROCESS Process = NULL;
    PETHREAD Thread = NULL;
    PACCESS_TOKEN Token = NULL;

    // The thread's own token is wanted without the one its request captured.
    VOID Take(PUMCB_REQUEST Request, BOOLEAN WithToken) {
        Process = Request->Process;
        Thread = Request->Thread;
        Token = WithToken ? Request->Token : NULL;
        for (PVOID object : std::array<PVOID, 3>{(PVOID)Process, (PVOID)Thread, (PVOID)Token}) {
            if (object) ObReferenceObject(object);
        }
    }
    ~ORIGINATOR() {
        for (PVOID object : std::array<PVOID, 3>{(PVOID)Process, (PVOID)Thread, (PVOID)Token}) {
            if (object) ObDereferenceObject(object);
        }
    }
};

HANDLE OriginatorProcessId(PEPROCESS Process) {
    // Windows 2000 lacks the export; the object then answers for itself.
    return UmcbData.GetProcessId ? UmcbData.GetProcessId(Process) : PsGetProcessId(Process);
}

NTSTATUS OpenThreadToken(HANDLE Thread, PHANDLE Token) {
    if (UmcbData.OpenThreadTokenEx) return UmcbData.OpenThreadTokenEx(Thread, UmcbTokenAccess, TRUE, 0, Token);
    if (UmcbData.OpenThreadToken) return UmcbData.OpenThreadToken(Thread, UmcbTokenAccess, TRUE, Token);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS OpenProcessToken(HANDLE Process, PHANDLE Token) {
    if (UmcbData.OpenProcessTokenEx) return UmcbData.OpenProcessTokenEx(Process, UmcbTokenAccess, 0, Token);
    if (UmcbData.OpenProcessToken) return UmcbData.OpenProcessToken(Process, UmcbTokenAccess, Token);
    return STATUS_NOT_IMPLEMENTED;
}

// Opens the object as a kernel handle and a token through it as a handle of the current
// (serving) process.
template <typename Open>
NTSTATUS OpenTokenThrough(PVOID Object, POBJECT_TYPE Type, ACCESS_MASK Access, Open OpenToken, PHANDLE Token) {
    HANDLE handle;
    NTSTATUS status = ObOpenObjectByPointer(Object, OBJ_KERNEL_HANDLE, NULL, Access, Type, KernelMode, &handle);
    if (!NT_SUCCESS(status)) return status;
    status = OpenToken(handle, Token);
    ZwClose(handle);
    return status;
}

// The token the sender captured, else the thread's own, else its process's primary token.
NTSTATUS OpenOriginatorToken(const ORIGINATOR& Originator, PHANDLE Token) {
    if (Originator.Token)
        return ObOpenObjectByPointer(Originator.Token, 0, NULL, UmcbTokenAccess, SeTokenObjectType, KernelMode, Token);
    NTSTATUS status =
        OpenTokenThrough(Originator.Thread, PsThreadType, THREAD_QUERY_INFORMATION, OpenThreadToken, Token);
    if (status != STATUS_NO_TOKEN) return status;
    return OpenTokenThrough(Originator.Process, PsProcessType, PROCESS_QUERY_INFORMATION, OpenProcessToken, Token);
}

// The image name without NUL; a buffer too short gets the length needed in its first word.
NTSTATUS ReturnImageName(PEPROCESS Process, PIRP Irp, ULONG OutputLength) {
    UNICODE_STRING name;
    NTSTATUS status = GetProcessImageName(OriginatorProcessId(Process), Process, &name);
    if (!NT_SUCCESS(status)) return status;
    PVOID output = Irp->AssociatedIrp.SystemBuffer;
    if (name.Length > OutputLength) {
        *(PULONG)output = name.Length;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        RtlCopyMemory(output, name.Buffer, name.Length);
        Irp->IoStatus.Information = name.Length;
    }
    FreeCountedStringBuffer(&name);
    return status;
}

NTSTATUS ReturnUlong(PIRP Irp, ULONG Value) {
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = Value;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnToken(const ORIGINATOR& Originator, PIRP Irp) {
    HANDLE token;
    NTSTATUS status = OpenOriginatorToken(Originator, &token);
    return NT_SUCCESS(status) ? ReturnUlong(Irp, (ULONG)(ULONG_PTR)token) : status;
}

BOOLEAN HasValidLengths(ULONG Code, ULONG InputLength, ULONG OutputLength) {
    switch (Code) {
    case UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME:
        return OutputLength >= sizeof(ULONG);
    case UMCB_IOCTL_GET_THREAD_TOKEN:
        return InputLength == sizeof(ULONG) && OutputLength == sizeof(ULONG);
    case UMCB_IOCTL_GET_PROCESS_IMAGE_NAME:
        return InputLength == sizeof(ULONG) && OutputLength >= sizeof(ULONG);
    default:
        return OutputLength == sizeof(ULONG);
    }
}

// The originator of a request in service on the thread's channel whose thread (or process)
// has the id; STATUS_ACCESS_DENIED when none has.
NTSTATUS FindInServiceOriginator(PUMCB_THREAD_CONTEXT Thread, ULONG Id, BOOLEAN ByThread, ORIGINATOR* Originator) {
    PUMCB_CHANNEL channel = Thread->Channel;
    NTSTATUS status = STATUS_ACCESS_DENIED;
    ChannelLock(channel);
    if (channel->Closing || ChannelIsCleanedUp(Thread)) status = STATUS_CANCELLED;
    for (PLIST_ENTRY entry = channel->InServiceList.Flink;
         status == STATUS_ACCESS_DENIED && entry != &channel->InServiceList; entry = entry->Flink) {
        PUMCB_REQUEST request = CONTAINING_RECORD(entry, UMCB_PENDING_REQUEST, ChannelLinks);
        HANDLE id = ByThread ? PsGetThreadId(request->Thread) : OriginatorProcessId(request->Process);
        if ((ULONG)(ULONG_PTR)id != Id) continue;
        Originator->Take(request, FALSE);
        status = STATUS_SUCCESS;
    }
    ChannelUnlock(channel);
    return status;
}

}  // namespace

NTSTATUS ChannelQueryOriginator(PUMCB_THREAD_CONTEXT Thread, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (!HasValidLengths(code, stack->Parameters.DeviceIoControl.InputBufferLength, outputLength))
        return STATUS_INVALID_PARAMETER;
    if (code == UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID && !UmcbData.GetThreadId) return STATUS_NOT_IMPLEMENTED;
    ORIGINATOR originator;
    PUMCB_CHANNEL channel = Thread->Channel;
    ChannelLock(channel);
    BOOLEAN serving = !channel->Closing && !ChannelIsCleanedUp(Thread) && Thread->CurrentRequest;
    if (serving) originator.Take(Thread->CurrentRequest, TRUE);
    ChannelUnlock(channel);
    if (!serving) return STATUS_CANCELLED;
    switch (code) {
    case UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME:
        return ReturnImageName(originator.Process, Irp, outputLength);
    case UMCB_IOCTL_GET_ORIGINATOR_TOKEN:
        return ReturnToken(originator, Irp);
    case UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID:
        return ReturnUlong(Irp, (ULONG)(ULONG_PTR)OriginatorProcessId(originator.Process));
    default:
        return ReturnUlong(Irp, (ULONG)(ULONG_PTR)UmcbData.GetThreadId(originator.Thread));
    }
}

NTSTATUS ChannelQueryThreadToken(PUMCB_THREAD_CONTEXT Thread, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (!HasValidLengths(UMCB_IOCTL_GET_THREAD_TOKEN, stack->Parameters.DeviceIoControl.InputBufferLength,
                         stack->Parameters.DeviceIoControl.OutputBufferLength))
        return STATUS_INVALID_PARAMETER;
    ORIGINATOR originator;
    NTSTATUS status = FindInServiceOriginator(Thread, *(PULONG)Irp->AssociatedIrp.SystemBuffer, TRUE, &originator);
    if (!NT_SUCCESS(status)) return status;
    return ReturnToken(originator, Irp);
}

NTSTATUS ChannelQueryProcessImageName(PUMCB_THREAD_CONTEXT Thread, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (!HasValidLengths(UMCB_IOCTL_GET_PROCESS_IMAGE_NAME, stack->Parameters.DeviceIoControl.InputBufferLength,
                         outputLength))
        return STATUS_INVALID_PARAMETER;
    ORIGINATOR originator;
    NTSTATUS status = FindInServiceOriginator(Thread, *(PULONG)Irp->AssociatedIrp.SystemBuffer, FALSE, &originator);
    if (!NT_SUCCESS(status)) return status;
    return ReturnImageName(originator.Process, Irp, outputLength);
}
