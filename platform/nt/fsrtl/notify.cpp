// Change notification, as far as file systems report changes: no change-notify request is
// ever queued on a volume's list yet, so a report only leaves its record for tests.
#include <ntos.h>

#include <mutex>
#include <utility>

// Creates and frees the sync object a file system passes with its reports, and appends each report
// to one global list that a take empties. The list has its own lock, so reports made with
// different sync objects can share it.
struct _REAL_NOTIFY_SYNC {
    FAST_MUTEX Mutex;
};

namespace {

constexpr ULONG FSRTLP_TAG_NOTIFY_SYNC = TORV_POOL_TAG('F', 's', 'N', 's');

std::mutex FsRtlpChangeReportLock;
std::vector<FSRTLP_CHANGE_REPORT> FsRtlpChangeReports;

// Length counts bytes of UTF-16 text, so 6 gives three characters; a null string or buffer gives
// empty text.
std::u16string FsRtlpText(PSTRING String) {
    if (!String || !String->Buffer) return {};
    return std::u16string((const char16_t*)String->Buffer, String->Length / sizeof(WCHAR));
}

}  // namespace

VOID FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync) {
    *NotifySync = NULL;
    PNOTIFY_SYNC sync = (PNOTIFY_SYNC)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*sync), FSRTLP_TAG_NOTIFY_SYNC);
    // Raises instead of returning a status; *NotifySync is already NULL by then.
    if (!sync) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    ExInitializeFastMutex(&sync->Mutex);
    *NotifySync = sync;
}

VOID FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync) {
    if (*NotifySync) ExFreePoolWithTag(*NotifySync, FSRTLP_TAG_NOTIFY_SYNC);
    *NotifySync = NULL;
}

VOID FsRtlNotifyFullReportChange(PNOTIFY_SYNC NotifySync, PLIST_ENTRY NotifyList, PSTRING FullTargetName,
                                 USHORT TargetNameOffset, PSTRING StreamName, PSTRING NormalizedParentName,
                                 ULONG FilterMatch, ULONG Action, PVOID TargetContext) {
    // The record gets its own copies of the names, made before the lock is taken to keep the hold
    // short.
    FSRTLP_CHANGE_REPORT report = {NotifyList,  FsRtlpText(FullTargetName), TargetNameOffset,
                                   FsRtlpText(StreamName), FilterMatch, Action};
    std::lock_guard<std::mutex> guard(FsRtlpChangeReportLock);
    FsRtlpChangeReports.push_back(std::move(report));
}

std::vector<FSRTLP_CHANGE_REPORT> FsRtlpTakeChangeReports() {
    std::lock_guard<std::mutex> guard(FsRtlpChangeReportLock);
    // Swapping under the lock hands each report to exactly one take.
    return std::exchange(FsRtlpChangeReports, {});
}
