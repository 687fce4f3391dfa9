// NtQueryEaFile and NtSetEaFile: the extended attributes of a file, routed to its file system
// as IRP_MJ_QUERY_EA and IRP_MJ_SET_EA with the buffer laid out as its device asks. The I/O
// manager checks the handle's access (FILE_READ_EA, FILE_WRITE_EA) and the lists the caller
// hands it (the names asked for, the attributes to set) before the driver sees them.
#include "iop.h"

namespace {

// Length callback for IopCheckChainedList over the names asked for: the fixed part, the name and
// its NUL. With the name at offset 5, a four-character name gives 5 + 4 + 1 = 10.
ULONG IopGetEaLength(const UCHAR* Record, ULONG Room) {
    constexpr ULONG fixed = FIELD_OFFSET(FILE_GET_EA_INFORMATION, EaName);
    // An entry without room for even one byte of name gets length 0, and its header fields are not
    // read.
    if (Room <= fixed) return 0;
    auto entry = (const FILE_GET_EA_INFORMATION*)Record;
    return fixed + entry->EaNameLength + 1;
}

// The same callback for full attributes, which also counts the value behind the name's NUL. With
// the name at offset 8, a four-character name and a ten-byte value give 8 + 4 + 1 + 10 = 23. The
// lengths are 8 and 16 bits wide, so the sum cannot overflow a ULONG.
ULONG IopFullEaLength(const UCHAR* Record, ULONG Room) {
    constexpr ULONG fixed = FIELD_OFFSET(FILE_FULL_EA_INFORMATION, EaName);
    if (Room <= fixed) return 0;
    auto entry = (const FILE_FULL_EA_INFORMATION*)Record;
    ULONG length = fixed + entry->EaNameLength + 1 + entry->EaValueLength;
    // The order matters: once the length is known to fit in Room, the byte at EaNameLength lies
    // inside the entry and can be read to check for the NUL.
    if (length > Room || entry->EaName[entry->EaNameLength] != '\0') return 0;
    return length;
}

NTSTATUS IopSendEaRequest(IOP_FILE_SERVICE* Service, PIRP Irp, UCHAR MajorFunction, PVOID Buffer, ULONG Length,
                          PIO_STATUS_BLOCK IoStatusBlock) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(Service->File);
    // The transfer buffer is built by direction: a query fills the caller's buffer as a read does,
    // while a set takes data from it as a write does.
    NTSTATUS status = IopBuildTransferBuffer(Irp, device, MajorFunction == IRP_MJ_QUERY_EA ? IRP_MJ_READ : IRP_MJ_WRITE,
                                             Buffer, Length, Service->Mode, PsGetCurrentProcess());
    if (!NT_SUCCESS(status)) {
        // The IRP was never sent, so it is freed here, its buffers first because they are found
        // through it. The file reference in Service stays with the caller on both paths.
        IopFreeIrpBuffers(Irp);
        IoFreeIrp(Irp);
        return status;
    }
    return IopSendServiceIrp(Service, Irp, IoStatusBlock, TRUE);
}

}  // namespace

// The status block of a refused list names the offset of its first bad entry.
NTSTATUS IopRefuseEaList(PIO_STATUS_BLOCK IoStatusBlock, ULONG ErrorOffset) {
    // The write is guarded because the block may be the caller's memory. If it faults, the caller
    // gets the fault's status instead of the list error.
    NTSTATUS written = ExGuarded([&] { *IoStatusBlock = {{STATUS_EA_LIST_INCONSISTENT}, ErrorOffset}; });
    return NT_SUCCESS(written) ? STATUS_EA_LIST_INCONSISTENT : written;
}

NTSTATUS IoCheckEaBufferValidity(PFILE_FULL_EA_INFORMATION EaBuffer, ULONG EaLength, PULONG ErrorOffset) {
    return IopCheckChainedList((const UCHAR*)EaBuffer, EaLength, IopFullEaLength, ErrorOffset)
               ? STATUS_SUCCESS
               : STATUS_EA_LIST_INCONSISTENT;
}

NTSTATUS NtQueryEaFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                       BOOLEAN ReturnSingleEntry, PVOID EaList, ULONG EaListLength, PULONG EaIndex,
                       BOOLEAN RestartScan) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    ULONG index = 0;
    // A kernel caller skips the probes, but its read of EaIndex is still guarded. The index is
    // read once into a local, and only that value is used afterwards.
    NTSTATUS status = ExGuarded([&] {
        if (mode == UserMode) {
            ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG));
            ProbeForWrite(Buffer, Length, sizeof(ULONG));
            if (EaIndex) ProbeForRead(EaIndex, sizeof(ULONG), sizeof(ULONG));
        }
        if (EaIndex) index = *EaIndex;
    });
    if (!NT_SUCCESS(status)) return status;
    PUCHAR list;
    // A missing list is captured with length 0, whatever EaListLength says.
    status = IopCaptureBuffer(mode, EaList, EaList ? EaListLength : 0, &list);
    if (!NT_SUCCESS(status)) return status;
    ULONG errorOffset;
    // The check runs on the captured copy, so the caller cannot change the list between the check
    // and its use. Without a list there is nothing to check.
    if (list && !IopCheckChainedList(list, EaListLength, IopGetEaLength, &errorOffset)) {
        ExFreePoolWithTag(list, IOP_TAG_CAPTURE);
        return IopRefuseEaList(IoStatusBlock, errorOffset);
    }
    IOP_FILE_SERVICE service;
    PIRP irp;
    status = IopStartServiceRequest(FileHandle, NULL, FILE_READ_EA, IRP_MJ_QUERY_EA, 0, &service, &irp);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.QueryEa.Length = Length;
        // The driver gets the kernel copy. This function keeps ownership and frees it below,
        // whether or not the request could be started.
        next->Parameters.QueryEa.EaList = list;
        next->Parameters.QueryEa.EaListLength = list ? EaListLength : 0;
        next->Parameters.QueryEa.EaIndex = index;
        if (RestartScan) next->Flags |= SL_RESTART_SCAN;
        if (ReturnSingleEntry) next->Flags |= SL_RETURN_SINGLE_ENTRY;
        // The flag tells an index of 0 that the caller gave apart from no index at all, which also
        // leaves 0 in the parameter.
        if (EaIndex) next->Flags |= SL_INDEX_SPECIFIED;
        status = IopSendEaRequest(&service, irp, IRP_MJ_QUERY_EA, Buffer, Length, IoStatusBlock);
        IopDereferenceServiceFile(&service);
    }
    if (list) ExFreePoolWithTag(list, IOP_TAG_CAPTURE);
    return status;
}

// The attributes are checked on a kernel copy before the driver sees the caller's buffer.
NTSTATUS NtSetEaFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length) {
    KPROCESSOR_MODE mode = KeGetPreviousMode();
    NTSTATUS status = IopProbeIoStatus(mode, IoStatusBlock);
    if (!NT_SUCCESS(status)) return status;
    PUCHAR copy;
    status = IopCaptureBuffer(mode, Buffer, Length, &copy);
    if (!NT_SUCCESS(status)) return status;
    ULONG errorOffset = 0;
    status = IoCheckEaBufferValidity((PFILE_FULL_EA_INFORMATION)copy, Length, &errorOffset);
    // The copy serves only the check, so it is freed before the result is looked at and neither
    // path can leak it.
    if (copy) ExFreePoolWithTag(copy, IOP_TAG_CAPTURE);
    if (!NT_SUCCESS(status)) return IopRefuseEaList(IoStatusBlock, errorOffset);
    IOP_FILE_SERVICE service;
    PIRP irp;
    status = IopStartServiceRequest(FileHandle, NULL, FILE_WRITE_EA, IRP_MJ_SET_EA, 0, &service, &irp);
    if (!NT_SUCCESS(status)) return status;
    IoGetNextIrpStackLocation(irp)->Parameters.SetEa.Length = Length;
    status = IopSendEaRequest(&service, irp, IRP_MJ_SET_EA, Buffer, Length, IoStatusBlock);
    IopDereferenceServiceFile(&service);
    return status;
}
