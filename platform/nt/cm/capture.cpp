// Caller buffers of the key services. A UserMode caller's pointers are probed before use and
// a fault while copying fails the call instead of the machine; names and object attributes
// are captured by the object manager.
#include "cmp.h"

// Moves data across the boundary to callers' buffers: input bytes are copied into vectors, and
// ULONGs, handles and records are copied out. Each access to caller memory runs inside ExGuarded,
// with the probe in the same guarded block as the copy. A reply is gathered in a CM_RECORD, and
// CmpReturnRecord then decides how much of it the caller gets.
NTSTATUS CmpCaptureBytes(KPROCESSOR_MODE Mode, PCVOID Data, ULONG Length, std::vector<UCHAR>* Captured) {
    Captured->clear();
    if (Length == 0) return STATUS_SUCCESS;
    return ExGuarded([&] {
        if (Mode == UserMode) ProbeForRead(Data, Length, 1);
        const UCHAR* bytes = (const UCHAR*)Data;
        Captured->assign(bytes, bytes + Length);
    });
}

NTSTATUS CmpWriteUlong(KPROCESSOR_MODE Mode, PULONG Target, ULONG Value) {
    if (!Target) return STATUS_SUCCESS;
    return ExGuarded([&] {
        if (Mode == UserMode) ProbeForWrite(Target, sizeof(ULONG), sizeof(ULONG));
        *Target = Value;
    });
}

NTSTATUS CmpWriteHandle(KPROCESSOR_MODE Mode, PHANDLE Target, HANDLE Value) {
    return ExGuarded([&] {
        if (Mode == UserMode) ProbeForWrite(Target, sizeof(HANDLE), sizeof(ULONG));
        *Target = Value;
    });
}

ULONG CM_RECORD::Append(const VOID* Data, SIZE_T Length) {
    ULONG offset = (ULONG)Bytes.size();
    Bytes.insert(Bytes.end(), (const UCHAR*)Data, (const UCHAR*)Data + Length);
    return offset;
}

// Pads with zero bytes up to the next multiple: 13 bytes aligned to 4 become 16. Alignment must
// not be zero.
VOID CM_RECORD::Align(ULONG Alignment) {
    while (Bytes.size() % Alignment) Bytes.push_back(0);
}

NTSTATUS CmpReturnRecord(KPROCESSOR_MODE Mode, const CM_RECORD& Record, PVOID Buffer, ULONG Length,
                         PULONG ResultLength) {
    ULONG needed = (ULONG)Record.Bytes.size();
    NTSTATUS result = STATUS_SUCCESS;
    ULONG copied = needed;
    // With a fixed part of 16 and 40 bytes needed, a Length of 12 copies nothing, 16 to 39 copies
    // 16 bytes, and 40 copies all.
    if (Length < Record.FixedLength) {
        result = STATUS_BUFFER_TOO_SMALL;
        copied = 0;
    } else if (Length < needed) {
        result = STATUS_BUFFER_OVERFLOW;
        copied = Record.FixedLength;
    }
    NTSTATUS status = ExGuarded([&] {
        if (Mode == UserMode && copied) ProbeForWrite(Buffer, Length, sizeof(ULONG));
        if (copied) RtlCopyMemory(Buffer, Record.Bytes.data(), copied);
    });
    if (!NT_SUCCESS(status)) return status;
    // Written for short buffers too, so the caller learns what size to retry with.
    status = CmpWriteUlong(Mode, ResultLength, needed);
    return NT_SUCCESS(status) ? result : status;
}
