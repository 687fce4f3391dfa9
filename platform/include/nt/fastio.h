// Fast I/O: the table of routines a file system (or a filter above one) offers for calls
// that bypass IRPs, and the information records those calls fill.
#pragma once

#include "ex.h"
#include "io.h"


// Defines the call signatures and the dispatch table through which a file operation can be tried
// directly, without building an IRP. Most signatures return BOOLEAN: FALSE means the fast path did
// not handle the call and the caller must fall back to an IRP, while TRUE leaves the outcome, even
// a failure, in IoStatus where one is passed. The acquire and release routines instead bracket
// work done on a file and must be paired. Compressed transfers also carry the variable-length
// record declared first, which describes how the data is cut into chunks.
typedef struct _COMPRESSED_DATA_INFO {
    USHORT CompressionFormatAndEngine;
    // The shifts are base-two logarithms of byte sizes: 16 stands for a 64 KB unit, 12 for a 4 KB
    // chunk.
    UCHAR CompressionUnitShift;
    UCHAR ChunkShift;
    UCHAR ClusterShift;
    UCHAR Reserved;
    USHORT NumberOfChunks;
    // Really NumberOfChunks entries long. The array starts at offset 8, so a record for 16 chunks
    // takes 8 + 16 * 4 = 72 bytes, not sizeof.
    ULONG CompressedChunkSizes[1];
} COMPRESSED_DATA_INFO, *PCOMPRESSED_DATA_INFO;

// Asks only whether a read or write of this range could go the fast way; CheckForReadOperation
// selects which, and no data buffer is passed.
typedef BOOLEAN FAST_IO_CHECK_IF_POSSIBLE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                          BOOLEAN Wait, ULONG LockKey, BOOLEAN CheckForReadOperation,
                                          PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
// Wait tells whether the routine may block. With FALSE, one that would have to block returns FALSE
// instead.
typedef BOOLEAN FAST_IO_READ(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                             ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef FAST_IO_READ FAST_IO_WRITE;
typedef BOOLEAN FAST_IO_QUERY_BASIC_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_BASIC_INFORMATION Buffer,
                                         PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_QUERY_STANDARD_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_STANDARD_INFORMATION Buffer,
                                            PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_LOCK(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                             PEPROCESS ProcessId, ULONG Key, BOOLEAN FailImmediately, BOOLEAN ExclusiveLock,
                             PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_UNLOCK_SINGLE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                                      PEPROCESS ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus,
                                      PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_UNLOCK_ALL(PFILE_OBJECT FileObject, PEPROCESS ProcessId, PIO_STATUS_BLOCK IoStatus,
                                   PDEVICE_OBJECT DeviceObject);
// FileObject and ProcessId are untyped here, unlike in the other lock signatures, so the compiler
// does not catch the two being swapped.
typedef BOOLEAN FAST_IO_UNLOCK_ALL_BY_KEY(PVOID FileObject, PVOID ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus,
                                          PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_DEVICE_CONTROL(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                       ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef VOID FAST_IO_ACQUIRE_FILE(PFILE_OBJECT FileObject);
typedef VOID FAST_IO_RELEASE_FILE(PFILE_OBJECT FileObject);
// The device below the filter is going: the filter detaches from it and goes too.
typedef VOID FAST_IO_DETACH_DEVICE(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
typedef BOOLEAN FAST_IO_QUERY_NETWORK_OPEN_INFO(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                                PFILE_NETWORK_OPEN_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                                                PDEVICE_OBJECT DeviceObject);
// Returns NTSTATUS, and hands back through ResourceToRelease the resource it took; that pointer
// must later be passed to the matching release routine.
typedef NTSTATUS FAST_IO_ACQUIRE_FOR_MOD_WRITE(PFILE_OBJECT FileObject, PLARGE_INTEGER EndingOffset,
                                               PERESOURCE* ResourceToRelease, PDEVICE_OBJECT DeviceObject);
// Returns an MDL chain describing the data in place of copying it. The chain stays in use until it
// is given to the matching complete routine.
typedef BOOLEAN FAST_IO_MDL_READ(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey,
                                 PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_MDL_READ_COMPLETE(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject);
typedef FAST_IO_MDL_READ FAST_IO_PREPARE_MDL_WRITE;
typedef BOOLEAN FAST_IO_MDL_WRITE_COMPLETE(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                           PDEVICE_OBJECT DeviceObject);
typedef BOOLEAN FAST_IO_READ_COMPRESSED(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                        ULONG LockKey, PVOID Buffer, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                                        PCOMPRESSED_DATA_INFO CompressedDataInfo, ULONG CompressedDataInfoLength,
                                        PDEVICE_OBJECT DeviceObject);
typedef FAST_IO_READ_COMPRESSED FAST_IO_WRITE_COMPRESSED;
typedef FAST_IO_MDL_READ_COMPLETE FAST_IO_MDL_READ_COMPLETE_COMPRESSED;
typedef FAST_IO_MDL_WRITE_COMPLETE FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED;
// Takes the IRP of an open instead of a file object, since the query is answered without a
// completed open.
typedef BOOLEAN FAST_IO_QUERY_OPEN(PIRP Irp, PFILE_NETWORK_OPEN_INFORMATION NetworkInformation,
                                   PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_RELEASE_FOR_MOD_WRITE(PFILE_OBJECT FileObject, PERESOURCE ResourceToRelease,
                                               PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_ACQUIRE_FOR_CCFLUSH(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS FAST_IO_RELEASE_FOR_CCFLUSH(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject);

// A caller uses a routine only when SizeOfFastIoDispatch covers it and it is set.
struct _FAST_IO_DISPATCH {
    // Size in bytes of the table as its provider built it. With 8-byte pointers the first routine
    // sits at offset 8, so a size of 112 covers up to FastIoDetachDevice (104 to 111) and excludes
    // FastIoQueryNetworkOpenInfo. Entries may therefore be added only at the end.
    ULONG SizeOfFastIoDispatch;
    FAST_IO_CHECK_IF_POSSIBLE* FastIoCheckIfPossible;
    FAST_IO_READ* FastIoRead;
    FAST_IO_WRITE* FastIoWrite;
    FAST_IO_QUERY_BASIC_INFO* FastIoQueryBasicInfo;
    FAST_IO_QUERY_STANDARD_INFO* FastIoQueryStandardInfo;
    FAST_IO_LOCK* FastIoLock;
    FAST_IO_UNLOCK_SINGLE* FastIoUnlockSingle;
    FAST_IO_UNLOCK_ALL* FastIoUnlockAll;
    FAST_IO_UNLOCK_ALL_BY_KEY* FastIoUnlockAllByKey;
    FAST_IO_DEVICE_CONTROL* FastIoDeviceControl;
    FAST_IO_ACQUIRE_FILE* AcquireFileForNtCreateSection;
    FAST_IO_RELEASE_FILE* ReleaseFileForNtCreateSection;
    FAST_IO_DETACH_DEVICE* FastIoDetachDevice;
    FAST_IO_QUERY_NETWORK_OPEN_INFO* FastIoQueryNetworkOpenInfo;
    FAST_IO_ACQUIRE_FOR_MOD_WRITE* AcquireForModWrite;
    FAST_IO_MDL_READ* MdlRead;
    FAST_IO_MDL_READ_COMPLETE* MdlReadComplete;
    FAST_IO_PREPARE_MDL_WRITE* PrepareMdlWrite;
    FAST_IO_MDL_WRITE_COMPLETE* MdlWriteComplete;
    FAST_IO_READ_COMPRESSED* FastIoReadCompressed;
    FAST_IO_WRITE_COMPRESSED* FastIoWriteCompressed;
    FAST_IO_MDL_READ_COMPLETE_COMPRESSED* MdlReadCompleteCompressed;
    FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED* MdlWriteCompleteCompressed;
    FAST_IO_QUERY_OPEN* FastIoQueryOpen;
    FAST_IO_RELEASE_FOR_MOD_WRITE* ReleaseForModWrite;
    FAST_IO_ACQUIRE_FOR_CCFLUSH* AcquireForCcFlush;
    FAST_IO_RELEASE_FOR_CCFLUSH* ReleaseForCcFlush;
};
