// The filter devices' fast I/O: every call goes to the same routine of the driver below
// when that driver's table is long enough to hold it and sets it, and is refused (FALSE)
// otherwise, so that the caller takes the IRP path. The section, modified-write and
// cache-flush callbacks are not offered: those calls go to the file system itself.
#include "vexoprocs.h"

namespace {

// One table serves the driver: FilterBuildFastIoTable hands out its address and FilterStart keeps
// that in FsData.FilterFastIoDispatch, so it needs static storage that outlives the call.
FAST_IO_DISPATCH FilterFastIoTable;

// The lower device's routine at the table offset, or none.
PVOID LowerRoutine(PDEVICE_OBJECT FilterDevice, ULONG Offset, PDEVICE_OBJECT* Lower) {
    *Lower = ((PFILTER_DEVICE_EXTENSION)FilterDevice->DeviceExtension)->LowerDevice;
    // LowerDevice is NULL until the filter is attached and again after FilterTakeOff. The call is
    // then refused, and since the wrappers test the routine first, they never pass the NULL device
    // on.
    if (!*Lower) return NULL;
    // The table hangs off the lower device's driver object and is looked up on each call, so
    // nothing has to be refreshed when the filter is attached to another device. A driver without
    // fast I/O has NULL here.
    PFAST_IO_DISPATCH table = (*Lower)->DriverObject->FastIoDispatch;
    // The declared size is the limit: an entry beyond it is not part of the lower driver's
    // structure and must not be read. With 8-byte pointers FastIoCheckIfPossible lies at offset 8
    // and FastIoRead at 16, so a table of 16 bytes passes 8 + 8 for the first and fails 16 + 8 for
    // the second.
    if (!table || table->SizeOfFastIoDispatch < Offset + sizeof(PVOID)) return NULL;
    PVOID routine;
    // The offset is known only at run time and the entries have different function types, so the
    // pointer is copied as bytes. An entry that is present but unset comes back as NULL, and
    // callers treat it like one that is missing.
    RtlCopyMemory(&routine, (PUCHAR)table + Offset, sizeof(routine));
    return routine;
}

// The macro takes DeviceObject and lower from the function that uses it, so both names must exist
// there. It sets lower as a side effect and therefore has to run before the call that passes lower
// on. The cast is unchecked: the type must be the one that belongs to the named table field, or
// the call goes out with the wrong arguments.
#define LOWER(Routine, Type) ((Type*)LowerRoutine(DeviceObject, FIELD_OFFSET(FAST_IO_DISPATCH, Routine), &lower))

BOOLEAN CheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                        ULONG LockKey, BOOLEAN CheckForReadOperation, PIO_STATUS_BLOCK IoStatus,
                        PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoCheckIfPossible, FAST_IO_CHECK_IF_POSSIBLE);
    // The lower driver gets its own device, not DeviceObject, because it would take the filter's
    // extension for one of its own. The && calls nothing when there is no routine, and IoStatus
    // then stays as the caller left it.
    return routine && routine(FileObject, FileOffset, Length, Wait, LockKey, CheckForReadOperation, IoStatus, lower);
}

// A FALSE from below is returned unchanged. The read then arrives as an IRP, which
// FilterDeviceDispatch passes to the same lower device.
BOOLEAN Read(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
             PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoRead, FAST_IO_READ);
    return routine && routine(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, lower);
}

BOOLEAN Write(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
              PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoWrite, FAST_IO_WRITE);
    return routine && routine(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, lower);
}

// TRUE says only that the query was answered. The outcome is in IoStatus and may be a failure, so
// the wrapper returns the lower routine's result without reading it.
BOOLEAN QueryBasicInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_BASIC_INFORMATION Buffer,
                       PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoQueryBasicInfo, FAST_IO_QUERY_BASIC_INFO);
    return routine && routine(FileObject, Wait, Buffer, IoStatus, lower);
}

BOOLEAN QueryStandardInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_STANDARD_INFORMATION Buffer,
                          PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoQueryStandardInfo, FAST_IO_QUERY_STANDARD_INFO);
    return routine && routine(FileObject, Wait, Buffer, IoStatus, lower);
}

// TRUE does not mean that the lock was granted: a conflict can be reported as TRUE with a failure
// in IoStatus. The filter keeps no record of locks, so range, process and key must reach the lower
// driver unchanged for the unlock calls to match them later.
BOOLEAN Lock(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length, PEPROCESS ProcessId,
             ULONG Key, BOOLEAN FailImmediately, BOOLEAN ExclusiveLock, PIO_STATUS_BLOCK IoStatus,
             PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoLock, FAST_IO_LOCK);
    return routine &&
           routine(FileObject, FileOffset, Length, ProcessId, Key, FailImmediately, ExclusiveLock, IoStatus, lower);
}

BOOLEAN UnlockSingle(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length, PEPROCESS ProcessId,
                     ULONG Key, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoUnlockSingle, FAST_IO_UNLOCK_SINGLE);
    return routine && routine(FileObject, FileOffset, Length, ProcessId, Key, IoStatus, lower);
}

BOOLEAN UnlockAll(PFILE_OBJECT FileObject, PEPROCESS ProcessId, PIO_STATUS_BLOCK IoStatus,
                  PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoUnlockAll, FAST_IO_UNLOCK_ALL);
    return routine && routine(FileObject, ProcessId, IoStatus, lower);
}

// Both pointers arrive untyped and go down as they came; nothing here looks behind them.
BOOLEAN UnlockAllByKey(PVOID FileObject, PVOID ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus,
                       PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoUnlockAllByKey, FAST_IO_UNLOCK_ALL_BY_KEY);
    return routine && routine(FileObject, ProcessId, Key, IoStatus, lower);
}

// The filter handles no control code of its own and touches neither buffer. A refused call comes
// back as an IRP, which the dispatch routine passes through as well.
BOOLEAN DeviceControl(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer, ULONG InputBufferLength,
                      PVOID OutputBuffer, ULONG OutputBufferLength, ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus,
                      PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoDeviceControl, FAST_IO_DEVICE_CONTROL);
    return routine && routine(FileObject, Wait, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength,
                              IoControlCode, IoStatus, lower);
}

// The device below is being deleted: the filter leaves it and goes.
VOID DetachDevice(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    // SourceDevice is the filter and TargetDevice the device under it. IoDetachDevice takes the
    // lower of the two, and it must run before the deletion so that the lower device no longer
    // points at the filter. LowerDevice needs no clearing, as the extension goes with the device.
    IoDetachDevice(TargetDevice);
    IoDeleteDevice(SourceDevice);
}

BOOLEAN QueryNetworkOpenInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_NETWORK_OPEN_INFORMATION Buffer,
                             PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoQueryNetworkOpenInfo, FAST_IO_QUERY_NETWORK_OPEN_INFO);
    return routine && routine(FileObject, Wait, Buffer, IoStatus, lower);
}

// On success the chain describes memory that the layers below hold until MdlReadComplete gives it
// back. The filter remembers nothing about it; the completing call looks up the lower device anew.
BOOLEAN MdlRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey, PMDL* MdlChain,
                PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(MdlRead, FAST_IO_MDL_READ);
    return routine && routine(FileObject, FileOffset, Length, LockKey, MdlChain, IoStatus, lower);
}

// There is no status block here, so the return value is the whole answer: after FALSE the chain
// has not been released and is still the caller's to complete.
BOOLEAN MdlReadComplete(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(MdlReadComplete, FAST_IO_MDL_READ_COMPLETE);
    return routine && routine(FileObject, MdlChain, lower);
}

// This only obtains the memory to write into. The written data is handed over by MdlWriteComplete,
// which needs the file offset again because the filter does not keep it.
BOOLEAN PrepareMdlWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey,
                        PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(PrepareMdlWrite, FAST_IO_PREPARE_MDL_WRITE);
    return routine && routine(FileObject, FileOffset, Length, LockKey, MdlChain, IoStatus, lower);
}

BOOLEAN MdlWriteComplete(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                         PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(MdlWriteComplete, FAST_IO_MDL_WRITE_COMPLETE);
    return routine && routine(FileObject, FileOffset, MdlChain, lower);
}

// This entry lies late in the table, at offset 160 with 8-byte pointers, so a lower driver must
// declare at least 168 bytes for it to be used. One with a shorter table still gets its earlier
// entries called.
BOOLEAN ReadCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey,
                       PVOID Buffer, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                       PCOMPRESSED_DATA_INFO CompressedDataInfo, ULONG CompressedDataInfoLength,
                       PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoReadCompressed, FAST_IO_READ_COMPRESSED);
    return routine && routine(FileObject, FileOffset, Length, LockKey, Buffer, MdlChain, IoStatus,
                              CompressedDataInfo, CompressedDataInfoLength, lower);
}

BOOLEAN WriteCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey,
                        PVOID Buffer, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                        PCOMPRESSED_DATA_INFO CompressedDataInfo, ULONG CompressedDataInfoLength,
                        PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoWriteCompressed, FAST_IO_WRITE_COMPRESSED);
    return routine && routine(FileObject, FileOffset, Length, LockKey, Buffer, MdlChain, IoStatus,
                              CompressedDataInfo, CompressedDataInfoLength, lower);
}

BOOLEAN MdlReadCompleteCompressed(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(MdlReadCompleteCompressed, FAST_IO_MDL_READ_COMPLETE_COMPRESSED);
    return routine && routine(FileObject, MdlChain, lower);
}

BOOLEAN MdlWriteCompleteCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                   PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(MdlWriteCompleteCompressed, FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED);
    return routine && routine(FileObject, FileOffset, MdlChain, lower);
}

// There is no file object, since the query comes in place of an open. With 8-byte pointers the
// entry needs a lower table of at least 200 bytes.
BOOLEAN QueryOpen(PIRP Irp, PFILE_NETWORK_OPEN_INFORMATION NetworkInformation, PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT lower;
    auto routine = LOWER(FastIoQueryOpen, FAST_IO_QUERY_OPEN);
    return routine && routine(Irp, NetworkInformation, lower);
}

#undef LOWER

}  // namespace

// FilterStart calls this before it registers the change callback, so the table is complete before
// that callback can make filter devices. Calling it again would clear a table already in use.
PFAST_IO_DISPATCH FilterBuildFastIoTable() {
    FAST_IO_DISPATCH* table = &FilterFastIoTable;
    // Entries not set below must read as NULL, which tells a caller that the routine is not
    // offered, the same rule that LowerRoutine applies to the driver underneath.
    RtlZeroMemory(table, sizeof(*table));
    // The size covers the whole structure, including the entries left NULL. A smaller value would
    // hide the last ones, such as FastIoQueryOpen, from callers that check the length.
    table->SizeOfFastIoDispatch = sizeof(*table);
    table->FastIoCheckIfPossible = CheckIfPossible;
    table->FastIoRead = Read;
    table->FastIoWrite = Write;
    table->FastIoQueryBasicInfo = QueryBasicInfo;
    table->FastIoQueryStandardInfo = QueryStandardInfo;
    table->FastIoLock = Lock;
    table->FastIoUnlockSingle = UnlockSingle;
    table->FastIoUnlockAll = UnlockAll;
    table->FastIoUnlockAllByKey = UnlockAllByKey;
    table->FastIoDeviceControl = DeviceControl;
    // This is the one entry that is not forwarded: it acts on the filter device itself.
    table->FastIoDetachDevice = DetachDevice;
    table->FastIoQueryNetworkOpenInfo = QueryNetworkOpenInfo;
    table->MdlRead = MdlRead;
    table->MdlReadComplete = MdlReadComplete;
    table->PrepareMdlWrite = PrepareMdlWrite;
    table->MdlWriteComplete = MdlWriteComplete;
    table->FastIoReadCompressed = ReadCompressed;
    table->FastIoWriteCompressed = WriteCompressed;
    table->MdlReadCompleteCompressed = MdlReadCompleteCompressed;
    table->MdlWriteCompleteCompressed = MdlWriteCompleteCompressed;
    table->FastIoQueryOpen = QueryOpen;
    return table;
}
