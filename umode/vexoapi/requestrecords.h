// The records that the optional requests name, as the trampolines behind their slots need
// them: a file with one of its own handles, or a handle that carries its info object.
#pragma once

#include "handlers.h"

// The file record at +0x08 and a handle record of that file at HandleOffset.
inline DWORD RequestFileAndHandle(const UMCB_REQUEST_RECORD* Request, ULONG HandleOffset, PFILE_RECORD* File,
                                  PHANDLE_RECORD* Handle) {
    *File = FileRecordFromContext(Request->FileContext);
    *Handle = HandleRecordFromContext(RequestField<ULONGLONG>(Request, HandleOffset));
    if (!*File || !*Handle || (*Handle)->File != *File) return ERROR_FILE_INVALID;
    return NO_ERROR;
}

// A handle record whose slot holds a handle's info object; a volume handle has none in this
// design, and the quota slots work on the handle's info.
inline PHANDLE_RECORD RequestOpenHandle(ULONGLONG Context) {
    PHANDLE_RECORD handle = HandleRecordFromContext(Context);
    return handle && handle->HandleSlot ? handle : NULL;
}

// A context of 0 names no handle; any other value must be a handle record.
inline DWORD RequestOptionalHandle(ULONGLONG Context, PHANDLE_RECORD* Handle) {
    *Handle = Context ? HandleRecordFromContext(Context) : NULL;
    return Context && !*Handle ? ERROR_FILE_INVALID : NO_ERROR;
}

// A parameter's buffer and length, or none when the driver sent fewer parameters.
inline ULONG RequestParameterLength(const UMCB_REQUEST_RECORD* Request, ULONG Index) {
    return Request->ParameterCount > Index ? Request->Parameters[Index].Length : 0;
}

inline PUCHAR RequestParameterData(const UMCB_REQUEST_RECORD* Request, ULONG Index) {
    return Request->ParameterCount > Index ? (PUCHAR)RequestParameterBuffer(Request, Index) : NULL;
}
