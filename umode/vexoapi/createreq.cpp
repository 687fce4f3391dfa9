// Opens and creates: the volume itself, or a file, new or already open. The answer hands the
// driver the file and handle records as the contexts of its file object.
#include "handlers.h"

namespace {

#define VEXO_CREATE_OPTION_FLAGS 0x10  // option bit: create options become attribute flags

// These are the NT create dispositions, accepted from 0 to 5. Of the values without a name here, 1
// and 3 open a file as it is, while 4 overwrites it and is counted with 0 and 5 in
// CreateTruncates.
#define VEXO_DISPOSITION_SUPERSEDE 0
#define VEXO_DISPOSITION_CREATE 2
#define VEXO_DISPOSITION_OVERWRITE_IF 5

#define VEXO_SD_DACL_PRESENT 0x4
#define VEXO_SD_SACL_PRESENT 0x10

// The request's fields of a file open.
struct CREATE_REQUEST {
    PFILE_RECORD File;  // already open, or NULL
    ULONG CreateOptions;
    ULONG DesiredAccess;
    USHORT ShareAccess;
    USHORT Disposition;
    ULONG FileAttributes;
    LONGLONG AllocationSize;
    PCWSTR Name;
    ULONG NameLength;  // bytes, without the NUL
    // Name and SecurityDescriptor point into the request's parameters, so they hold only while the
    // request does; the descriptor is NULL when none came.
    PVOID SecurityDescriptor;
    ULONG SecurityDescriptorLength;
};

// Each attribute bit lies above the low 16 bits, where the request's own attributes are, so the
// two can share one ULONG and CreateRecordAttributes can part them again with a mask.
const struct {
    ULONG Option;
    ULONG Attribute;
} CreateOptionFlags[] = {
    {0x2, 0x80000000},    {0x4, 0x08000000},    {0x800, 0x10000000},    {0x8, 0x20000000},
    {0x1000, 0x04000000}, {0x4000, 0x02000000}, {0x400000, 0x00100000}, {0x200000, 0x00200000},
};

// The result starts with the 16-bit attributes of the request; the mount's option decides whether
// the open flags are added. With it set, create options 0x1002 match the rows 0x2 and 0x1000 and
// add 0x84000000.
ULONG CreateAttributes(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request, ULONG CreateOptions) {
    ULONG attributes = RequestField<USHORT>(Request, 0x1C);
    if (!(Mount->Callbacks.Options & VEXO_CREATE_OPTION_FLAGS)) return attributes;
    for (const auto& flag : CreateOptionFlags) {
        if (CreateOptions & flag.Option) attributes |= flag.Attribute;
    }
    return attributes;
}

// The opener's process and thread ids: 8 bytes, when the driver sent them.
VOID CreateOpenerIds(const UMCB_REQUEST_RECORD* Request, ULONG Index, PHANDLE_RECORD Handle) {
    // The ids are optional: without them the handle record keeps what its allocation gave it. A
    // file open has them in parameter 2, after name and descriptor, a volume open in parameter 0.
    if (Request->ParameterCount <= Index || Request->Parameters[Index].Length < 2 * sizeof(ULONG)) return;
    const ULONG* ids = (const ULONG*)RequestParameterBuffer(Request, Index);
    Handle->ProcessId = ids[0];
    Handle->ThreadId = ids[1];
}

// The name counts its NUL; a name without one is not taken.
DWORD CreateReadRequest(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request, CREATE_REQUEST* Create) {
    *Create = {};
    // A nonzero context names a file that is already open, and this request adds a handle to it.
    // One that gives no record ends the request, and is not taken for a new file.
    if (Request->FileContext) {
        Create->File = FileRecordFromContext(Request->FileContext);
        if (!Create->File) return ERROR_FILE_INVALID;
    }
    // Only the low 24 bits are options; the disposition has a field of its own at 0x1A.
    Create->CreateOptions = RequestField<ULONG>(Request, 0x10) & 0xFFFFFF;
    Create->DesiredAccess = RequestField<ULONG>(Request, 0x14);
    Create->ShareAccess = RequestField<USHORT>(Request, 0x18);
    Create->Disposition = RequestField<USHORT>(Request, 0x1A);
    Create->FileAttributes = CreateAttributes(Mount, Request, Create->CreateOptions);
    Create->AllocationSize = RequestField<LONGLONG>(Request, 0x20);
    if (Create->Disposition > VEXO_DISPOSITION_OVERWRITE_IF) return ERROR_INVALID_PARAMETER;
    const UMCB_PARAMETER& name = Request->Parameters[0];
    // The count is tested before the length is read. A parameter of just the NUL passes and gives
    // an empty name with NameLength 0.
    if (Request->ParameterCount < 1 || name.Length < sizeof(WCHAR) || name.Length % sizeof(WCHAR))
        return ERROR_INVALID_PARAMETER;
    Create->Name = (PCWSTR)RequestParameterBuffer(Request, 0);
    Create->NameLength = name.Length - sizeof(WCHAR);
    // For a parameter of 10 bytes NameLength is 8 and the NUL must be at index 4. The open events
    // get the name as a pointer and a length without that NUL.
    if (Create->Name[Create->NameLength / sizeof(WCHAR)] != L'\0') return ERROR_INVALID_PARAMETER;
    if (Request->ParameterCount >= 2 && Request->Parameters[1].Length) {
        Create->SecurityDescriptor = RequestParameterBuffer(Request, 1);
        Create->SecurityDescriptorLength = Request->Parameters[1].Length;
    }
    return NO_ERROR;
}

// True for 0, 4 and 5, the dispositions that replace what a file holds; CreateReadRequest has
// already refused values above 5. CreateSetSizes and CreateSetTimes both rely on this one test.
BOOLEAN CreateTruncates(const CREATE_REQUEST* Create) {
    return Create->Disposition == VEXO_DISPOSITION_SUPERSEDE || Create->Disposition >= 4;
}

// Only disposition 2 goes to CreateFile. OpenFile gets all others, and with them the disposition
// and the number of opens before this one, since OpenCount is raised only after the event
// succeeds.
DWORD CreateCallOpen(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const CREATE_REQUEST* Create) {
    const VexoCallbackRecord& slots = Mount->Callbacks;
    if (Create->Disposition == VEXO_DISPOSITION_CREATE)
        return slots.CreateFile(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, Create->Name,
                                Create->NameLength, Create->DesiredAccess, Create->FileAttributes, Create->ShareAccess);
    return slots.OpenFile(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, File->OpenCount, Create->Name,
                          Create->NameLength, Create->DesiredAccess, Create->FileAttributes, Create->ShareAccess,
                          Create->Disposition);
}

// The event is called only when there is something to set. Disposition 1 with allocation size 0
// skips it; disposition 2 with 4096 passes the 4096 and a NULL end of file; disposition 5 passes
// an end of file of 0 whatever the allocation size.
DWORD CreateSetSizes(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const CREATE_REQUEST* Create) {
    const LONGLONG endOfFile = 0;
    if (!CreateTruncates(Create) && Create->AllocationSize == 0) return NO_ERROR;
    return Mount->Callbacks.SetFileSizes(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot,
                                         &Create->AllocationSize, CreateTruncates(Create) ? &endOfFile : NULL);
}

// What the descriptor holds, read from its self-relative header.
DWORD CreateSetSecurity(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const CREATE_REQUEST* Create) {
    // Without a SetFileSecurity event a descriptor that was sent is ignored and the open still
    // succeeds.
    if (!Create->SecurityDescriptor || !Mount->Callbacks.SetFileSecurity) return NO_ERROR;
    // The self-relative header is 20 bytes: revision, a filler byte and the control word in the
    // first four, then the offsets of owner, group, SACL and DACL.
    if (Create->SecurityDescriptorLength < 5 * sizeof(ULONG)) return ERROR_INVALID_SECURITY_DESCR;
    const UCHAR* header = (const UCHAR*)Create->SecurityDescriptor;
    USHORT control;
    ULONG owner, group;
    memcpy(&control, header + 2, sizeof(control));
    memcpy(&owner, header + 4, sizeof(owner));
    memcpy(&group, header + 8, sizeof(group));
    // Owner and group count as present when their offsets are not 0. The two ACLs go by their
    // control bits instead, because a present ACL may be a NULL one with offset 0. Control 0x8004
    // with both owner and group gives 0x7.
    ULONG information = (owner ? 0x1 : 0) | (group ? 0x2 : 0) | (control & VEXO_SD_DACL_PRESENT ? 0x4 : 0) |
                        (control & VEXO_SD_SACL_PRESENT ? 0x8 : 0);
    return Mount->Callbacks.SetFileSecurity(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, information,
                                            Create->SecurityDescriptor, Create->SecurityDescriptorLength);
}

// The file record keeps plain attributes: the normal attribute stands only alone, and the mask
// cuts off the open flags that CreateAttributes added, so 0x84000001 is kept as 0x1.
ULONG CreateRecordAttributes(ULONG Attributes) {
    if (Attributes == 0) return VEXO_ATTRIBUTE_NORMAL;
    if (Attributes != VEXO_ATTRIBUTE_NORMAL) Attributes &= ~VEXO_ATTRIBUTE_NORMAL;
    return Attributes & 0xFFFF;
}

DWORD CreateSetTimes(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const CREATE_REQUEST* Create) {
    if (!CreateTruncates(Create)) return NO_ERROR;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two halves make one 64-bit count of 100-nanosecond units. The event gets its address
    // twice, so both times it sets are equal.
    ULONGLONG time = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    return Mount->Callbacks.SetFileAttributes(&Mount->PublicContext, &File->FileSlot, &Handle->HandleSlot, NULL, &time,
                                              &time, NULL, File->FileAttributes);
}

// Sizes, security and times of a new open; the first failure ends it.
DWORD CreateApply(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PHANDLE_RECORD Handle, const CREATE_REQUEST* Create) {
    DWORD error = CreateSetSizes(Mount, File, Handle, Create);
    if (error == NO_ERROR) error = CreateSetSecurity(Mount, File, Handle, Create);
    if (error != NO_ERROR) return error;
    // This must come before CreateSetTimes, which sends the event the attributes from the file
    // record and not those of the request.
    File->FileAttributes = CreateRecordAttributes(Create->FileAttributes);
    return CreateSetTimes(Mount, File, Handle, Create);
}

// The file record goes only when no open is left on it, so a record shared with earlier opens
// survives a failed one. A caller that has raised OpenCount must lower it first.
VOID CreateDiscard(PFILE_RECORD File, PHANDLE_RECORD Handle) {
    HandleRecordFree(Handle);
    if (File->OpenCount == 0) FileRecordFree(File);
}

// The records enter the lists and the request's contexts only after the event and CreateApply have
// succeeded. A failure before that has just the counts to take back and the records to free.
DWORD CreateFileOpen(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    CREATE_REQUEST create;
    DWORD error = CreateReadRequest(Mount, Request, &create);
    if (error != NO_ERROR) return error;
    PFILE_RECORD file = create.File ? create.File : FileRecordAllocate(Mount);
    PHANDLE_RECORD handle = file ? HandleRecordAllocate(file) : NULL;
    if (!handle) {
        // Only a record allocated by this request is freed; one from the file context belongs to
        // its earlier opens.
        if (file && !create.File) FileRecordFree(file);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The flag marks the root, whose name is a single backslash. Directory listings read it to
    // leave out "." and "..".
    if (!create.File && create.NameLength == sizeof(WCHAR) && create.Name[0] == L'\\') file->Flags |= FILE_RECORD_ROOT;
    CreateOpenerIds(Request, 2, handle);

    error = CreateCallOpen(Mount, file, handle, &create);
    // The event refused the open, so there is no CloseFile to call, and the counts have not been
    // raised yet.
    if (error != NO_ERROR) {
        CreateDiscard(file, handle);
        return error;
    }
    file->HandlesNotCleanedUp++;
    file->OpenCount++;
    error = CreateApply(Mount, file, handle, &create);
    if (error != NO_ERROR) {
        // The open event succeeded, so it is paired with a close event. OpenCount still includes
        // this open here: a first open passed 0 to OpenFile and passes 1 now. The answer stays the
        // error of CreateApply.
        Mount->Callbacks.CloseFile(&Mount->PublicContext, &file->FileSlot, &handle->HandleSlot, file->OpenCount,
                                   create.Disposition == VEXO_DISPOSITION_CREATE);
        file->HandlesNotCleanedUp--;
        file->OpenCount--;
        CreateDiscard(file, handle);
        return error;
    }
    // A count of 1 means this is the file's first open, so its record enters the mount's files
    // once and later opens only add a handle.
    if (file->OpenCount == 1) MountInsertFile(Mount, file);
    VexoListInsertTail(&file->Handles, &handle->Links);
    Request->FileContext = (ULONGLONG)(ULONG_PTR)file;
    Request->HandleContext = (ULONGLONG)(ULONG_PTR)handle;
    memset(&Request->Specific, 0, 12);
    return NO_ERROR;
}

// A volume handle has no file record, hence the NULL; directory listings refuse a handle of this
// kind for that reason.
DWORD CreateVolumeOpen(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PHANDLE_RECORD handle = HandleRecordAllocate(NULL);
    if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
    CreateOpenerIds(Request, 0, handle);
    // The event is optional, and without it the volume opens for all callers. It sees the number
    // of volume handles open before this one.
    if (Mount->Callbacks.OpenVolume) {
        DWORD error =
            Mount->Callbacks.OpenVolume(&Mount->PublicContext, &handle->HandleSlot, Mount->OpenVolumeHandles,
                                        RequestField<ULONG>(Request, 0x14), RequestField<USHORT>(Request, 0x18));
        if (error != NO_ERROR) {
            HandleRecordFree(handle);
            return error;
        }
    }
    // Both counts and the list change under one hold of the mutex, so they agree for others that
    // take it.
    EnterCriticalSection(&Mount->Mutex);
    Mount->OpenVolumeHandles++;
    Mount->VolumeHandlesNotCleanedUp++;
    VexoListInsertTail(&Mount->VolumeHandles, &handle->Links);
    LeaveCriticalSection(&Mount->Mutex);
    Request->HandleContext = (ULONGLONG)(ULONG_PTR)handle;
    return NO_ERROR;
}

}  // namespace

// Each path sets the last error, success too, as the dispatcher reads the reply status from there.
VOID HandleCreateRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    switch (Request->SubKind) {
    case VEXO_SUBKIND_FILE: SetLastError(CreateFileOpen(Mount, Request)); return;
    case VEXO_SUBKIND_VOLUME: SetLastError(CreateVolumeOpen(Mount, Request)); return;
    default: SetLastError(ERROR_INVALID_FUNCTION);
    }
}
