// Change notification. Each open that asks for changes of a directory has one record on the
// volume's notify list, made by its first request and kept until its cleanup. A change that
// the record watches (its filter, the directory itself or, with a watch tree, anything
// below) completes its waiting request with one FILE_NOTIFY_INFORMATION; with no request
// waiting, changes are kept in a buffer the size of the last request's, and the next request
// takes them at once. Changes that do not fit, or a record that ignores the buffer, make the
// next request complete with STATUS_NOTIFY_ENUM_DIR: look again.
//
// Everything is under the volume's notify mutex, and requests are completed after it is
// released; waiting requests are queued as fsrtlp.h says, so a cancel needs no mutex.
#include "fsrtlp.h"

#include <vector>

struct _REAL_NOTIFY_SYNC {
    FAST_MUTEX Mutex;
};

namespace {

constexpr ULONG FSRTLP_TAG_NOTIFY_SYNC = TORV_POOL_TAG('F', 's', 'N', 's');
constexpr ULONG FSRTLP_TAG_NOTIFY = TORV_POOL_TAG('F', 's', 'N', 'o');
constexpr ULONG FSRTLP_TAG_NOTIFY_BUFFER = TORV_POOL_TAG('F', 's', 'N', 'b');

struct FSRTLP_NOTIFY {
    LIST_ENTRY Links;  // in the volume's notify list
    PVOID FsContext;
    PVOID StreamId;  // the directory its first request's file object opened (FsContext)
    PSTRING FullDirectoryName;  // the file system's, valid until the cleanup
    BOOLEAN WatchTree;
    BOOLEAN IgnoreBuffer;
    BOOLEAN Overflow;  // changes were lost since the last request
    BOOLEAN DeletePending;
    ULONG CompletionFilter;
    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback;
    PSECURITY_SUBJECT_CONTEXT SubjectContext;
    LIST_ENTRY Irps;  // waiting requests, by Tail.Overlay.ListEntry
    ULONG LastRequestLength;
    PUCHAR Buffer;  // LastRequestLength bytes when allocated
    ULONG BufferLength;
    ULONG DataLength;
    ULONG LastRecord;  // offset of the last record in the buffer
};

// A request to complete once the mutex is released.
struct FSRTLP_COMPLETION {
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
};

std::u16string FsRtlpText(const STRING* String) {
    if (!String || !String->Buffer) return {};
    return std::u16string((const char16_t*)String->Buffer, String->Length / sizeof(WCHAR));
}

FSRTLP_NOTIFY* FsRtlpFindNotify(PLIST_ENTRY NotifyList, PVOID FsContext) {
    for (PLIST_ENTRY entry = NotifyList->Flink; entry != NotifyList; entry = entry->Flink) {
        FSRTLP_NOTIFY* notify = CONTAINING_RECORD(entry, FSRTLP_NOTIFY, Links);
        if (notify->FsContext == FsContext) return notify;
    }
    return NULL;
}

VOID FsRtlpCompleteAll(const std::vector<FSRTLP_COMPLETION>& Completions) {
    for (const FSRTLP_COMPLETION& completion : Completions)
        FsRtlpCompleteRequest(completion.Irp, completion.Status, completion.Information);
}

// Places the records where the requester reads them: through the request's MDL, straight
// into a kernel caller's buffer, or into a system buffer that the I/O manager copies back
// to a user caller's in its own context. FALSE when there is no memory for that.
BOOLEAN FsRtlpPlaceRecords(PIRP Irp, const UCHAR* Records, ULONG Length) {
    PVOID target;
    if (Irp->MdlAddress) {
        target = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    } else if (Irp->RequestorMode == KernelMode) {
        target = Irp->UserBuffer;
    } else {
        target = ExAllocatePoolWithTag(NonPagedPoolNx, Length, FSRTLP_TAG_NOTIFY_BUFFER);
        if (target) {
            Irp->AssociatedIrp.SystemBuffer = target;
            Irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
        }
    }
    if (!target) return FALSE;
    RtlCopyMemory(target, Records, Length);
    return TRUE;
}

// The request's answer for the records given: them, or "look again" when they do not fit.
FSRTLP_COMPLETION FsRtlpAnswer(PIRP Irp, const UCHAR* Records, ULONG Length) {
    ULONG room = IoGetCurrentIrpStackLocation(Irp)->Parameters.NotifyDirectory.Length;
    if (Length == 0 || Length > room || !FsRtlpPlaceRecords(Irp, Records, Length))
        return {Irp, STATUS_NOTIFY_ENUM_DIR, 0};
    return {Irp, STATUS_SUCCESS, Length};
}

ULONG FsRtlpRecordLength(const std::u16string& Name) {
    return (ULONG)(FIELD_OFFSET(FILE_NOTIFY_INFORMATION, FileName) + Name.size() * sizeof(WCHAR));
}

VOID FsRtlpWriteRecord(PUCHAR At, ULONG Action, const std::u16string& Name) {
    auto record = (PFILE_NOTIFY_INFORMATION)At;
    record->NextEntryOffset = 0;
    record->Action = Action;
    record->FileNameLength = (ULONG)(Name.size() * sizeof(WCHAR));
    RtlCopyMemory(record->FileName, Name.data(), record->FileNameLength);
}

VOID FsRtlpDropBuffer(FSRTLP_NOTIFY* Notify) {
    if (Notify->Buffer) ExFreePoolWithTag(Notify->Buffer, FSRTLP_TAG_NOTIFY_BUFFER);
    Notify->Buffer = NULL;
    Notify->BufferLength = Notify->DataLength = Notify->LastRecord = 0;
}

// Keeps the change for the next request; a change that does not fit loses them all.
VOID FsRtlpBufferChange(FSRTLP_NOTIFY* Notify, ULONG Action, const std::u16string& Name) {
    if (Notify->IgnoreBuffer || Notify->Overflow) {
        Notify->Overflow = TRUE;
        return;
    }
    ULONG offset = (Notify->DataLength + 3) & ~3u;
    ULONG length = FsRtlpRecordLength(Name);
    if (!Notify->Buffer && Notify->LastRequestLength) {
        Notify->Buffer =
            (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, Notify->LastRequestLength, FSRTLP_TAG_NOTIFY_BUFFER);
        Notify->BufferLength = Notify->Buffer ? Notify->LastRequestLength : 0;
    }
    if (!Notify->Buffer || offset + length > Notify->BufferLength) {
        FsRtlpDropBuffer(Notify);
        Notify->Overflow = TRUE;
        return;
    }
    if (Notify->DataLength) ((PFILE_NOTIFY_INFORMATION)(Notify->Buffer + Notify->LastRecord))->NextEntryOffset = offset - Notify->LastRecord;
    FsRtlpWriteRecord(Notify->Buffer + offset, Action, Name);
    Notify->LastRecord = offset;
    Notify->DataLength = offset + length;
}

// The first waiting request, taken out of the queue; NULL when none waits.
PIRP FsRtlpTakeWaiting(FSRTLP_NOTIFY* Notify) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = NULL;
    if (!IsListEmpty(&Notify->Irps)) {
        irp = CONTAINING_RECORD(Notify->Irps.Flink, IRP, Tail.Overlay.ListEntry);
        FsRtlpTakeQueuedLocked(&irp->Tail.Overlay.ListEntry, irp);
    }
    IoReleaseCancelSpinLock(irql);
    return irp;
}

VOID FsRtlpTakeAllWaiting(FSRTLP_NOTIFY* Notify, NTSTATUS Status, std::vector<FSRTLP_COMPLETION>* Completions) {
    for (PIRP irp; (irp = FsRtlpTakeWaiting(Notify)) != NULL;) Completions->push_back({irp, Status, 0});
}

VOID FsRtlpDeliverChange(FSRTLP_NOTIFY* Notify, ULONG Action, const std::u16string& Name,
                         std::vector<FSRTLP_COMPLETION>* Completions) {
    if (Notify->DataLength == 0 && !Notify->Overflow) {
        if (PIRP irp = FsRtlpTakeWaiting(Notify)) {
            if (Notify->IgnoreBuffer) {
                Completions->push_back({irp, STATUS_NOTIFY_ENUM_DIR, 0});
                return;
            }
            std::vector<UCHAR> record(FsRtlpRecordLength(Name));
            FsRtlpWriteRecord(record.data(), Action, Name);
            Completions->push_back(FsRtlpAnswer(irp, record.data(), (ULONG)record.size()));
            return;
        }
    }
    FsRtlpBufferChange(Notify, Action, Name);
}

// The directory a change happened in, without its last backslash (the root keeps its own).
std::u16string FsRtlpParentOf(const std::u16string& FullName, USHORT TargetNameOffset, PSTRING NormalizedParentName) {
    if (NormalizedParentName) return FsRtlpText(NormalizedParentName);
    std::u16string parent = FullName.substr(0, TargetNameOffset / sizeof(WCHAR));
    if (parent.size() > 1 && parent.back() == u'\\') parent.pop_back();
    return parent;
}

BOOLEAN FsRtlpIsBelow(const std::u16string& Parent, const std::u16string& Directory) {
    if (Directory == u"\\") return !Parent.empty() && Parent[0] == u'\\';
    return Parent.size() > Directory.size() && Parent.compare(0, Directory.size(), Directory) == 0 &&
           Parent[Directory.size()] == u'\\';
}

// The name the record of the notification reports, relative to its directory; FALSE when
// the notification does not watch the change.
BOOLEAN FsRtlpReportedName(FSRTLP_NOTIFY* Notify, const std::u16string& FullName, USHORT TargetNameOffset,
                           const std::u16string& Parent, PVOID TargetContext, std::u16string* Name) {
    std::u16string directory = FsRtlpText(Notify->FullDirectoryName);
    if (Parent == directory) {
        *Name = FullName.substr(TargetNameOffset / sizeof(WCHAR));
        return TRUE;
    }
    if (!Notify->WatchTree || !FsRtlpIsBelow(Parent, directory)) return FALSE;
    if (Notify->TraverseCallback &&
        !Notify->TraverseCallback(Notify->FsContext, TargetContext, Notify->SubjectContext))
        return FALSE;
    *Name = FullName.substr(directory == u"\\" ? 1 : directory.size() + 1);
    return TRUE;
}

VOID FsRtlpFreeNotify(FSRTLP_NOTIFY* Notify) {
    FsRtlpDropBuffer(Notify);
    if (Notify->SubjectContext) {
        SeReleaseSubjectContext(Notify->SubjectContext);
        ExFreePool(Notify->SubjectContext);
    }
    ExFreePoolWithTag(Notify, FSRTLP_TAG_NOTIFY);
}

VOID FsRtlpCancelNotify(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FsRtlpUnlinkCancelled(&Irp->Tail.Overlay.ListEntry, Irp);
    FsRtlpCompleteRequest(Irp, STATUS_CANCELLED, 0);
}

FSRTLP_NOTIFY* FsRtlpCreateNotify(PVOID FsContext, PIRP NotifyIrp, PSTRING FullDirectoryName, BOOLEAN WatchTree,
                                  BOOLEAN IgnoreBuffer, ULONG CompletionFilter,
                                  PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                  PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    auto notify = (FSRTLP_NOTIFY*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FSRTLP_NOTIFY), FSRTLP_TAG_NOTIFY);
    if (!notify) return NULL;
    *notify = {};
    notify->FsContext = FsContext;
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(NotifyIrp)->FileObject;
    notify->StreamId = fileObject ? fileObject->FsContext : NULL;
    notify->FullDirectoryName = FullDirectoryName;
    notify->WatchTree = WatchTree;
    notify->IgnoreBuffer = IgnoreBuffer;
    notify->CompletionFilter = CompletionFilter;
    notify->TraverseCallback = TraverseCallback;
    notify->SubjectContext = SubjectContext;
    InitializeListHead(&notify->Irps);
    return notify;
}

// A request of a known notification: the changes kept for it at once, else it waits.
VOID FsRtlpTakeRequest(FSRTLP_NOTIFY* Notify, PIRP NotifyIrp, std::vector<FSRTLP_COMPLETION>* Completions) {
    Notify->LastRequestLength = IoGetCurrentIrpStackLocation(NotifyIrp)->Parameters.NotifyDirectory.Length;
    if (Notify->DeletePending) {
        Completions->push_back({NotifyIrp, STATUS_DELETE_PENDING, 0});
        return;
    }
    if (Notify->Overflow) {
        Notify->Overflow = FALSE;
        Completions->push_back({NotifyIrp, STATUS_NOTIFY_ENUM_DIR, 0});
        return;
    }
    if (Notify->DataLength) {
        Completions->push_back(FsRtlpAnswer(NotifyIrp, Notify->Buffer, Notify->DataLength));
        FsRtlpDropBuffer(Notify);
        return;
    }
    if (!FsRtlpQueueCancelable(&Notify->Irps, &NotifyIrp->Tail.Overlay.ListEntry, NotifyIrp, FsRtlpCancelNotify))
        Completions->push_back({NotifyIrp, STATUS_CANCELLED, 0});
}

}  // namespace

VOID FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync) {
    *NotifySync = NULL;
    PNOTIFY_SYNC sync = (PNOTIFY_SYNC)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*sync), FSRTLP_TAG_NOTIFY_SYNC);
    if (!sync) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    ExInitializeFastMutex(&sync->Mutex);
    *NotifySync = sync;
}

VOID FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync) {
    if (*NotifySync) ExFreePoolWithTag(*NotifySync, FSRTLP_TAG_NOTIFY_SYNC);
    *NotifySync = NULL;
}

VOID FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext,
                                    PSTRING FullDirectoryName, BOOLEAN WatchTree, BOOLEAN IgnoreBuffer,
                                    ULONG CompletionFilter, PIRP NotifyIrp,
                                    PCHECK_FOR_TRAVERSE_ACCESS TraverseCallback,
                                    PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    std::vector<FSRTLP_COMPLETION> completions;
    // The file system answers STATUS_PENDING for the request whatever happens to it here.
    if (NotifyIrp) IoMarkIrpPending(NotifyIrp);
    ExAcquireFastMutex(&NotifySync->Mutex);
    FSRTLP_NOTIFY* notify = FsRtlpFindNotify(NotifyList, FsContext);
    if (!NotifyIrp) {
        // The directory is deleted: every watch of it ends, each handle's, known by the
        // directory its file object opened, or by the context itself.
        for (PLIST_ENTRY entry = NotifyList->Flink; entry != NotifyList; entry = entry->Flink) {
            FSRTLP_NOTIFY* each = CONTAINING_RECORD(entry, FSRTLP_NOTIFY, Links);
            if (each->FsContext != FsContext && each->StreamId != FsContext) continue;
            each->DeletePending = TRUE;
            FsRtlpTakeAllWaiting(each, STATUS_DELETE_PENDING, &completions);
        }
    } else {
        if (!notify) {
            notify = FsRtlpCreateNotify(FsContext, NotifyIrp, FullDirectoryName, WatchTree, IgnoreBuffer,
                                        CompletionFilter, TraverseCallback, SubjectContext);
            if (notify) InsertTailList(NotifyList, &notify->Links);
        }
        if (notify) {
            FsRtlpTakeRequest(notify, NotifyIrp, &completions);
        } else {
            completions.push_back({NotifyIrp, STATUS_INSUFFICIENT_RESOURCES, 0});
        }
    }
    ExReleaseFastMutex(&NotifySync->Mutex);
    FsRtlpCompleteAll(completions);
}

VOID FsRtlNotifyFilterReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PSTRING FullTargetName,
                                   USHORT TargetNameOffset, PSTRING StreamName, PSTRING NormalizedParentName,
                                   ULONG FilterMatch, ULONG Action, PVOID TargetContext, PVOID FilterContext) {
    std::u16string fullName = FsRtlpText(FullTargetName);
    std::u16string parent = FsRtlpParentOf(fullName, TargetNameOffset, NormalizedParentName);
    std::u16string stream = FsRtlpText(StreamName);
    std::vector<FSRTLP_COMPLETION> completions;
    ExAcquireFastMutex(&NotifySync->Mutex);
    for (PLIST_ENTRY entry = NotifyList->Flink; entry != NotifyList; entry = entry->Flink) {
        FSRTLP_NOTIFY* notify = CONTAINING_RECORD(entry, FSRTLP_NOTIFY, Links);
        if (!(notify->CompletionFilter & FilterMatch) || notify->DeletePending) continue;
        std::u16string name;
        if (!FsRtlpReportedName(notify, fullName, TargetNameOffset, parent, TargetContext, &name)) continue;
        if (!stream.empty()) name += u":" + stream;
        FsRtlpDeliverChange(notify, Action, name, &completions);
    }
    ExReleaseFastMutex(&NotifySync->Mutex);
    FsRtlpCompleteAll(completions);
}

VOID FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PSTRING FullTargetName,
                                 USHORT TargetNameOffset, PSTRING StreamName, PSTRING NormalizedParentName,
                                 ULONG FilterMatch, ULONG Action, PVOID TargetContext) {
    FsRtlNotifyFilterReportChange(NotifySync, NotifyList, FullTargetName, TargetNameOffset, StreamName,
                                  NormalizedParentName, FilterMatch, Action, TargetContext, NULL);
}

VOID FsRtlNotifyCleanup(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PVOID FsContext) {
    std::vector<FSRTLP_COMPLETION> completions;
    ExAcquireFastMutex(&NotifySync->Mutex);
    FSRTLP_NOTIFY* notify = FsRtlpFindNotify(NotifyList, FsContext);
    if (notify) {
        RemoveEntryList(&notify->Links);
        FsRtlpTakeAllWaiting(notify, STATUS_NOTIFY_CLEANUP, &completions);
        FsRtlpFreeNotify(notify);
    }
    ExReleaseFastMutex(&NotifySync->Mutex);
    FsRtlpCompleteAll(completions);
}
