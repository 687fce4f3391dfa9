// The storage's mount-point control codes: add a drive letter or folder through the Mount
// Point Manager, add and delete a link, count and list them. They run on the control thread,
// the requestor admitted already. The logon session a request names as its own is the
// requestor's; a link for another session is made only for LocalSystem or an
// Administrator, and a folder becomes a mount point only when the requestor may write it.
#include "eventlog.h"
#include "mountpts.h"
#include "storlibp.h"

namespace {

// PdoMountPointIoctl picks a handler by code, and the handler returns a status and leaves its
// reply in the system buffer with its size in IoStatus.Information; the request is then completed
// in that one place. Names are used where they lie in the system buffer, so a handler must be done
// with them before it writes a reply. Adding and deleting a link share ReadPointRequest, which
// validates the record and its name. PdoCheckFolderAccess stands apart: it must run earlier, on
// the requestor's thread, before the request is queued.
ULONG InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// A kernel request is privileged by its mode alone. A user request whose process cannot be found
// is treated as unprivileged.
BOOLEAN IsPrivilegedRequestor(PIRP Irp) {
    if (Irp->RequestorMode == KernelMode) return TRUE;
    PEPROCESS process = IoGetRequestorProcess(Irp);
    return process != NULL && PdoIsLocalSystemOrAdministrator(process);
}

// The name is a view into the system buffer, not a copy: it has no terminating NUL and lasts only
// as long as the request. Length is cut to 16 bits, so callers must first refuse anything over
// MAXUSHORT.
UNICODE_STRING RequestName(PIRP Irp, ULONG Offset, ULONG Length) {
    UNICODE_STRING name;
    name.Buffer = (PWSTR)((PUCHAR)Irp->AssociatedIrp.SystemBuffer + Offset);
    name.Length = name.MaximumLength = (USHORT)Length;
    return name;
}

NTSTATUS AddManagerPoint(PDEVICE_OBJECT Device, PIRP Irp) {
    if (InputLength(Irp) > MAXUSHORT || InputLength(Irp) % sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING path = RequestName(Irp, 0, InputLength(Irp));
    LUID requestor;
    GetRequestorLogonId(Irp, &requestor);
    // A zero logon id means that no session was found for the requestor, and it is passed on as
    // NULL.
    return AddMountManagerPoint(Device, &path, IsZeroLuid(&requestor) ? NULL : &requestor);
}

// The request record: at least the header, the name inside the input.
BOOLEAN ReadPointRequest(PIRP Irp, BOOLEAN ExactLength, StorLibMountPointRequest* Request, PUNICODE_STRING Name) {
    ULONG input = InputLength(Irp);
    // The header must be wholly present before it is copied. The caller may then alter its copy
    // without touching the buffer.
    if (input < sizeof(*Request)) return FALSE;
    *Request = *(const StorLibMountPointRequest*)Irp->AssociatedIrp.SystemBuffer;
    if (Request->NameLength > MAXUSHORT || Request->NameLength % sizeof(WCHAR)) return FALSE;
    // NameLength is capped above, so this sum cannot wrap. A name of three characters has
    // NameLength 6 and needs the header plus 6 bytes; adding a link wants exactly that much input,
    // while deleting one accepts more.
    ULONG needed = sizeof(*Request) + Request->NameLength;
    if (ExactLength ? input != needed : input < needed) return FALSE;
    *Name = RequestName(Irp, sizeof(*Request), Request->NameLength);
    return TRUE;
}

NTSTATUS AddLink(PDEVICE_OBJECT Device, PIRP Irp) {
    StorLibMountPointRequest request;
    UNICODE_STRING name;
    // Both logon ids must be nonzero even from user mode, where the caller's id is replaced
    // further down. Protected links cannot be made through this code.
    if (!ReadPointRequest(Irp, TRUE, &request, &name) || (request.Flags & LINK_PROTECTED) ||
        IsZeroLuid(&request.CallerLogonId) || IsZeroLuid(&request.TargetLogonId)) {
        EVENTLOG_WRITE(STATUS_INVALID_PARAMETER, __LINE__, NULL);
        return STATUS_INVALID_PARAMETER;
    }
    LUID requestor;
    GetRequestorLogonId(Irp, &requestor);
    // A user-mode caller cannot choose whose session it speaks for. Only a kernel caller's own
    // value is kept.
    if (Irp->RequestorMode == UserMode) request.CallerLogonId = requestor;
    // The comparison uses the corrected caller id, so it must stay below the replacement. For a
    // per-session link, privilege matters only when the target session differs from the caller's.
    if ((request.Flags & LINK_PER_SESSION) && !SameLuid(&request.TargetLogonId, &request.CallerLogonId) &&
        !IsPrivilegedRequestor(Irp)) {
        return STATUS_ACCESS_DENIED;
    }
    return AddSymLinkMountPoint(Device, &name, NULL, &request.TargetLogonId, &request.CallerLogonId, request.Flags);
}

NTSTATUS DeleteLink(PDEVICE_OBJECT Device, PIRP Irp) {
    StorLibMountPointRequest request;
    UNICODE_STRING name;
    if (!ReadPointRequest(Irp, FALSE, &request, &name)) return STATUS_INVALID_PARAMETER;
    LUID requestor;
    GetRequestorLogonId(Irp, &requestor);
    if (Irp->RequestorMode == UserMode) request.CallerLogonId = requestor;
    ULONG flags = 0;
    NTSTATUS status = RemoveMountPointByName(Device, &name, &request.TargetLogonId, &request.CallerLogonId,
                                             (request.Flags & LINK_PER_SESSION) != 0, FALSE, &flags);
    // The link's flags are an optional reply: with any other output size the deletion still
    // succeeds and returns no data. They overwrite the request, which is why they are written only
    // after the name has been used.
    if (NT_SUCCESS(status) && OutputLength(Irp) == sizeof(ULONG)) {
        *(PULONG)Irp->AssociatedIrp.SystemBuffer = flags;
        Irp->IoStatus.Information = sizeof(ULONG);
    }
    return status;
}

NTSTATUS CountLinks(PDEVICE_OBJECT Device, PIRP Irp) {
    if (OutputLength(Irp) < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    // An input of exactly one LUID limits the count to that session's view; any other size passes
    // NULL. The id stays in the system buffer, so counting must finish before the result is stored
    // there.
    const LUID* logonId = InputLength(Irp) == sizeof(LUID) ? (const LUID*)Irp->AssociatedIrp.SystemBuffer : NULL;
    ULONG count = CountVisibleMountPoints(Device, logonId);
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = count;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS GetLink(PDEVICE_OBJECT Device, PIRP Irp) {
    // The 12 input bytes are an 8-byte LUID followed by a 4-byte index. Both are copied to locals
    // because the reply is built over them.
    if (InputLength(Irp) != 12 || OutputLength(Irp) < sizeof(STORLIB_SYMLINK_INFORMATION)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    LUID logonId = *(const LUID*)buffer;
    ULONG index = *(const ULONG*)(buffer + sizeof(LUID));
    PLinkRecord record = FindMountPointByIndex(Device, index, IsZeroLuid(&logonId) ? NULL : &logonId, FALSE);
    // A caller can list the links by raising the index from 0 until this status comes back.
    if (record == NULL) return STATUS_ARRAY_BOUNDS_EXCEEDED;
    auto info = (STORLIB_SYMLINK_INFORMATION*)buffer;
    RtlZeroMemory(info, sizeof(*info));
    info->Flags = record->Flags;
    info->NameLength = record->Name.Length;
    info->LogonId = record->LogonId;
    Irp->IoStatus.Information = sizeof(*info);
    // The subtraction cannot wrap, since the output was checked to hold the fixed part. When the
    // name does not fit, the caller still receives the fixed part, with NameLength telling how
    // much more room to bring.
    if (OutputLength(Irp) - sizeof(*info) < record->Name.Length) return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(info + 1, record->Name.Buffer, record->Name.Length);
    Irp->IoStatus.Information += record->Name.Length;
    return STATUS_SUCCESS;
}

}  // namespace

// Before a folder is queued for the control thread, whose handles pass every check, the
// requestor must be able to open it for writing itself, by the name the control thread uses.
NTSTATUS PdoCheckFolderAccess(PIRP Irp) {
    // Malformed lengths pass here because AddManagerPoint refuses them later. A kernel requestor
    // needs no folder check.
    if (Irp->RequestorMode == KernelMode || InputLength(Irp) > MAXUSHORT || InputLength(Irp) % sizeof(WCHAR)) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING path = RequestName(Irp, 0, InputLength(Irp));
    WCHAR letter;
    if (NormalizeMountManagerPath(&path, &letter) || path.Length == 0) return STATUS_SUCCESS;
    UNICODE_STRING parts[] = {RTL_CONSTANT_STRING(u"\\GLOBAL??\\"), path}, name;
    NTSTATUS status = JoinNames(&name, RTL_NUMBER_OF(parts), parts);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    // A Zw call from kernel mode normally skips access checks, and OBJ_FORCE_ACCESS_CHECK brings
    // them back for the requestor's token. OBJ_KERNEL_HANDLE keeps the handle out of the
    // requestor's reach.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
                               NULL, NULL);
    HANDLE folder;
    IO_STATUS_BLOCK ioStatus;
    // FILE_OPEN accepts only a folder that exists, and FILE_OPEN_REPARSE_POINT opens the folder
    // itself rather than what it may already lead to. The open is only a test, so the handle is
    // closed at once.
    status = ZwCreateFile(&folder, FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &attributes, &ioStatus,
                          NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (NT_SUCCESS(status)) ZwClose(folder);
    return status;
}

NTSTATUS PdoMountPointIoctl(PDEVICE_OBJECT Device, PIRP Irp, ULONG Code) {
    // Handlers set Information only when they return data, so it must start at zero.
    Irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (Code) {
    case IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT:
        status = AddManagerPoint(Device, Irp);
        break;
    case IOCTL_STORLIB_ADD_MOUNT_POINT:
        status = AddLink(Device, Irp);
        break;
    case IOCTL_STORLIB_DELETE_MOUNT_POINT:
        status = DeleteLink(Device, Irp);
        break;
    case IOCTL_STORLIB_GET_MOUNT_POINT_COUNT:
        status = CountLinks(Device, Irp);
        break;
    default:
        status = GetLink(Device, Irp);
        break;
    }
    // NT_ERROR is false for the warning STATUS_BUFFER_OVERFLOW, so GetLink's partial reply keeps
    // its size. Testing NT_SUCCESS here would drop it.
    return StorLibCompleteIrp(Irp, status, NT_ERROR(status) ? 0 : Irp->IoStatus.Information);
}
