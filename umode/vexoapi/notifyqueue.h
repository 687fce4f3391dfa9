// The process-wide notice queue: routines posted from any thread run one after another, the
// oldest first, on a thread of the queue's own that exists only while items wait. The lock is
// held for the list alone, never while a routine runs.
#pragma once

#include <windows.h>

typedef VOID (*NOTIFY_QUEUE_ROUTINE)(PVOID Argument);

// TRUE when the routine is queued; FALSE with the last error when no item or no thread could
// be had, and then nothing was queued.
BOOL NotifyQueuePost(NOTIFY_QUEUE_ROUTINE Routine, PVOID Argument);
