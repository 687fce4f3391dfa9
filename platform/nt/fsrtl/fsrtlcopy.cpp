// Fast I/O through the cache for file systems that cache their files: a copy between the
// caller's buffer and the cached pages under the file's main resource, on the caller's thread.
// FALSE sends the caller to the request path, which is always right; so the copies answer
// FALSE whenever the file system itself must act: a file object not cached, a header that
// forbids fast I/O or a lock check that refuses it, a range the largest offset cannot hold, a
// write that would move the end of file or leave a gap below it that nothing made valid, a
// resource or page the caller may not wait for, and any failure the cache raises.
#include <ntos.h>

namespace {

// Held for the whole copy, inside a critical region; Taken is FALSE when the caller may not
// wait and the resource is busy.
class FSRTLP_HOLD {
public:
    FSRTLP_HOLD(PERESOURCE Resource, BOOLEAN Exclusive, BOOLEAN Wait) : Resource_(Resource) {
        KeEnterCriticalRegion();
        Taken = Exclusive ? ExAcquireResourceExclusiveLite(Resource, Wait) : ExAcquireResourceSharedLite(Resource, Wait);
    }
    ~FSRTLP_HOLD() {
        if (Taken) ExReleaseResourceLite(Resource_);
        KeLeaveCriticalRegion();
    }
    FSRTLP_HOLD(const FSRTLP_HOLD&) = delete;
    FSRTLP_HOLD& operator=(const FSRTLP_HOLD&) = delete;
    BOOLEAN Taken;

private:
    PERESOURCE Resource_;
};

// Page-ins under the copy know that fast I/O is their top level, unless something is already.
class FSRTLP_FAST_TOP_LEVEL {
public:
    FSRTLP_FAST_TOP_LEVEL() : Set_(IoGetTopLevelIrp() == NULL) {
        if (Set_) IoSetTopLevelIrp((PIRP)FSRTL_FAST_IO_TOP_LEVEL_IRP);
    }
    ~FSRTLP_FAST_TOP_LEVEL() {
        if (Set_) IoSetTopLevelIrp(NULL);
    }
    FSRTLP_FAST_TOP_LEVEL(const FSRTLP_FAST_TOP_LEVEL&) = delete;
    FSRTLP_FAST_TOP_LEVEL& operator=(const FSRTLP_FAST_TOP_LEVEL&) = delete;

private:
    BOOLEAN Set_;
};

// [Offset, Offset + Length) within what a file may hold; an offset of all ones (the end of
// file) and every other negative one are the file system's to read.
BOOLEAN FsRtlpRangeFits(PLARGE_INTEGER FileOffset, ULONG Length) {
    return FileOffset->QuadPart >= 0 && FileOffset->QuadPart <= MAXLONGLONG - (LONGLONG)Length;
}

// A questionable header asks the file system (through the top of the file's device stack)
// whether the transfer passes its locks.
BOOLEAN FsRtlpFastIoPasses(PFSRTL_COMMON_FCB_HEADER Header, PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset,
                           ULONG Length, BOOLEAN Wait, ULONG LockKey, BOOLEAN Read, PIO_STATUS_BLOCK IoStatus) {
    if (Header->IsFastIoPossible == FastIoIsPossible) return TRUE;
    if (Header->IsFastIoPossible != FastIoIsQuestionable) return FALSE;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);
    PFAST_IO_DISPATCH table = device->DriverObject->FastIoDispatch;
    if (!table || table->SizeOfFastIoDispatch <= FIELD_OFFSET(FAST_IO_DISPATCH, FastIoCheckIfPossible) ||
        !table->FastIoCheckIfPossible)
        return FALSE;
    return table->FastIoCheckIfPossible(FileObject, FileOffset, Length, Wait, LockKey, Read, IoStatus, device);
}

// Read again under the main resource: a purge that takes the stream's cache maps holds it
// exclusive.
BOOLEAN FsRtlpIsCached(PFILE_OBJECT FileObject) { return FileObject->PrivateCacheMap != NULL; }

// The header of a cached file whose range fits, or NULL.
PFSRTL_COMMON_FCB_HEADER FsRtlpCopyHeader(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length) {
    auto header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
    if (!FsRtlpRangeFits(FileOffset, Length) || header == NULL || !FsRtlpIsCached(FileObject)) return NULL;
    return header;
}

}  // namespace

BOOLEAN FsRtlCopyRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                      PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    if (Length == 0) {
        *IoStatus = {STATUS_SUCCESS, 0};
        return TRUE;
    }
    PFSRTL_COMMON_FCB_HEADER header = FsRtlpCopyHeader(FileObject, FileOffset, Length);
    if (header == NULL) return FALSE;
    FSRTLP_HOLD hold(header->Resource, FALSE, Wait);
    if (!hold.Taken || header->IsFastIoPossible == FastIoIsNotPossible || !FsRtlpIsCached(FileObject)) return FALSE;
    LONGLONG fileSize = header->FileSize.QuadPart;
    if (FileOffset->QuadPart >= fileSize) {
        *IoStatus = {STATUS_END_OF_FILE, 0};
        return TRUE;
    }
    ULONG length = FileOffset->QuadPart + Length > fileSize ? (ULONG)(fileSize - FileOffset->QuadPart) : Length;
    if (!FsRtlpFastIoPasses(header, FileObject, FileOffset, length, Wait, LockKey, TRUE, IoStatus)) return FALSE;
    FSRTLP_FAST_TOP_LEVEL topLevel;
    BOOLEAN copied = FALSE;
    NTSTATUS raised = ExGuarded([&] { copied = CcCopyRead(FileObject, FileOffset, length, Wait, Buffer, IoStatus); });
    if (!NT_SUCCESS(raised) || !copied) return FALSE;
    FileObject->Flags |= FO_FILE_FAST_IO_READ;
    FileObject->CurrentByteOffset.QuadPart = FileOffset->QuadPart + (LONGLONG)IoStatus->Information;
    return TRUE;
}

// A write that moves valid data holds the main resource exclusive, as the file system's own
// cached writes do; the sizes it reads are checked again once it holds it.
BOOLEAN FsRtlCopyWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait, ULONG LockKey,
                       PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject) {
    if (Length == 0) {
        *IoStatus = {STATUS_SUCCESS, 0};
        return TRUE;
    }
    PFSRTL_COMMON_FCB_HEADER header = FsRtlpCopyHeader(FileObject, FileOffset, Length);
    if (header == NULL || !CcCanIWrite(FileObject, Length, Wait, FALSE)) return FALSE;
    LONGLONG start = FileOffset->QuadPart, end = start + (LONGLONG)Length;
    BOOLEAN extendsValidData = end > header->ValidDataLength.QuadPart;
    FSRTLP_HOLD hold(header->Resource, extendsValidData, Wait);
    if (!hold.Taken || header->IsFastIoPossible == FastIoIsNotPossible || !FsRtlpIsCached(FileObject)) return FALSE;
    if (end > header->FileSize.QuadPart || start > header->ValidDataLength.QuadPart) return FALSE;
    if (!extendsValidData && end > header->ValidDataLength.QuadPart) return FALSE;
    if (!FsRtlpFastIoPasses(header, FileObject, FileOffset, Length, Wait, LockKey, FALSE, IoStatus)) return FALSE;
    FSRTLP_FAST_TOP_LEVEL topLevel;
    BOOLEAN copied = FALSE;
    NTSTATUS raised = ExGuarded([&] { copied = CcCopyWrite(FileObject, FileOffset, Length, Wait, Buffer); });
    if (!NT_SUCCESS(raised) || !copied) return FALSE;
    if (end > header->ValidDataLength.QuadPart) header->ValidDataLength.QuadPart = end;
    FileObject->Flags |= FO_FILE_MODIFIED;
    FileObject->CurrentByteOffset.QuadPart = end;
    *IoStatus = {STATUS_SUCCESS, Length};
    return TRUE;
}
