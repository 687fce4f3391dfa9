// What the run-time library's packages share: their waiting requests. A package links a
// waiting request's record into its queue only under the cancel spin lock, so that a cancel
// routine (which runs under that lock) can take its request out without the package's own
// lock, and no request is both granted and cancelled.
#pragma once

#include <ntos.h>

// Sets the cancel routine and links the entry. FALSE when the request was cancelled
// already: nothing is linked and the caller completes it with STATUS_CANCELLED.
BOOLEAN FsRtlpQueueCancelable(PLIST_ENTRY Queue, PLIST_ENTRY Entry, PIRP Irp, PDRIVER_CANCEL CancelRoutine);
// Takes a linked entry out and clears its request's cancel routine; the cancel spin lock is
// held by the caller.
VOID FsRtlpTakeQueuedLocked(PLIST_ENTRY Entry, PIRP Irp);
// A cancel routine's first step: unlinks the entry and releases the cancel spin lock.
VOID FsRtlpUnlinkCancelled(PLIST_ENTRY Entry, PIRP Irp);
