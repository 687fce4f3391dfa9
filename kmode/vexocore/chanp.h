// The request channel module's internals: its state and the routines its files share.
//
// Lock order: a channel's lock (exclusive, in a critical region) is taken before a view
// pool's fast mutex; the module's channel list and view pool list have fast mutexes of their
// own, taken with no channel lock held. No wait for a request or for a timer's work happens
// under a channel lock.
//
// The lock guards lists and states only: a serving thread probes and copies a request's data
// with it left, and one exchange takes it once when a request waits: the answer is copied
// before, the next request after. A sender that wakes a waiting thread serves it the
// request under its own hold, so the woken thread does not take the lock at all. A serving
// thread's exchange word (below) keeps its current request and views from others meanwhile.
// A cancellation that meets a copying request fails and is retried like one that meets
// running timer work; a time-out is deferred to the copying thread.
#pragma once

#include "channel.h"
#include "vexoprocs.h"

//
// Module state (channel.cpp).
//
typedef NTSTATUS (*PUMCB_OPEN_THREAD_TOKEN_EX)(HANDLE, ACCESS_MASK, BOOLEAN, ULONG, PHANDLE);
typedef NTSTATUS (*PUMCB_OPEN_PROCESS_TOKEN_EX)(HANDLE, ACCESS_MASK, ULONG, PHANDLE);
typedef NTSTATUS (*PUMCB_OPEN_THREAD_TOKEN)(HANDLE, ACCESS_MASK, BOOLEAN, PHANDLE);
typedef NTSTATUS (*PUMCB_OPEN_PROCESS_TOKEN)(HANDLE, ACCESS_MASK, PHANDLE);
typedef HANDLE (*PUMCB_GET_PROCESS_ID)(PEPROCESS);
typedef HANDLE (*PUMCB_GET_THREAD_ID)(PETHREAD);

#define UMCB_DEVICE_NAME_CHARACTERS 70

typedef struct _UMCB_MODULE {
    BOOLEAN Started;
    LIST_ENTRY ChannelList;  // every channel until it has let go of all it holds
    FAST_MUTEX ChannelListMutex;
    KEVENT NoChannelsEvent;  // notification; signalled while the list is empty
    WCHAR DeviceNameBuffer[UMCB_DEVICE_NAME_CHARACTERS];
    UNICODE_STRING DeviceName;
    PDEVICE_OBJECT Device;
    POOL_TYPE NonPagedPoolType;
    ULONG MajorVersion;
    ULONG MinorVersion;
    PUMCB_OPEN_THREAD_TOKEN_EX OpenThreadTokenEx;
    PUMCB_OPEN_PROCESS_TOKEN_EX OpenProcessTokenEx;
    PUMCB_OPEN_THREAD_TOKEN OpenThreadToken;
    PUMCB_OPEN_PROCESS_TOKEN OpenProcessToken;
    PUMCB_GET_PROCESS_ID GetProcessId;
    PUMCB_GET_THREAD_ID GetThreadId;
    PAGED_LOOKASIDE_LIST RequestLookaside;
    NPAGED_LOOKASIDE_LIST RequestNonPagedLookaside;
    PAGED_LOOKASIDE_LIST QueueLookaside;
    NPAGED_LOOKASIDE_LIST QueueEventLookaside;
    LIST_ENTRY ViewPoolList;
    FAST_MUTEX ViewPoolListMutex;
    PAGED_LOOKASIDE_LIST ViewLookaside;
} UMCB_MODULE;

extern UMCB_MODULE UmcbData;

//
// The channel lock (chcreate.cpp). Leaving it lets go of the requests freed under it, then
// finishes the carriers completed under it.
//
VOID ChannelLock(PUMCB_CHANNEL Channel);
VOID ChannelUnlock(PUMCB_CHANNEL Channel);
// The same within a serving thread's exchange call, whose handle keeps the channel and with
// it the module until the call returns: the senders hear of their requests first, and the
// requests' memory and their originators' references go after, off the senders' way.
VOID ChannelUnlockInCall(PUMCB_CHANNEL Channel);

// Sleeps for a time of the machine clock, with no lock held.
VOID ChannelSleep(LONGLONG Relative100ns);
#define UMCB_RETRY_INTERVAL (-1000000LL)  // 100 ms: timer work still running
#define UMCB_WAKER_INTERVAL (-10LL)       // 1 us: a waker is setting an event

//
// A serving thread's exchange word (UMCB_THREAD_CONTEXT.ExchangeState, chcopy.cpp). Its call
// sets Copying without the lock when it begins and clears it once the answer is read; it
// sets it again under the lock for the next request and clears it without the lock when no
// lock holder asked for it meanwhile. A lock holder that fails or expires the thread's
// current request holds the word first, so that no copy begins under it.
//
#define UMCB_EXCHANGE_IN_CALL 0x1     // an exchange call runs: the views are its to give back
#define UMCB_EXCHANGE_CLEANED_UP 0x2  // the thread's handle is cleaned up
#define UMCB_EXCHANGE_COPYING 0x4     // the call copies its current request's data, lock left
#define UMCB_EXCHANGE_WANTED 0x8      // a lock holder left work to the copying call
#define UMCB_EXCHANGE_HELD 0x10       // a lock holder changes the current request

BOOLEAN ChannelIsCleanedUp(PUMCB_THREAD_CONTEXT Thread);
// Without the lock: the call begins, copying. STATUS_INVALID_DEVICE_STATE while another
// call runs, STATUS_CANCELLED once the handle is cleaned up.
NTSTATUS ChannelBeginCall(PUMCB_THREAD_CONTEXT Thread);
// The call copies again (with the lock held), or stops copying (with it held or left; what
// a lock holder left is in the request's TimeoutDeferred).
VOID ChannelCopyAgain(PUMCB_THREAD_CONTEXT Thread);
// Without the lock, by a thread woken with a request handed over: the call copies again once
// no lock holder holds the word.
VOID ChannelCopyHandedOver(PUMCB_THREAD_CONTEXT Thread);
VOID ChannelStopCopying(PUMCB_THREAD_CONTEXT Thread);
// Without the lock: the copying call ends, unless a lock holder left it work (FALSE: it takes
// the lock, stops copying and ends with ChannelEndCall).
BOOLEAN ChannelEndCopyingCall(PUMCB_THREAD_CONTEXT Thread);
VOID ChannelEndCall(PUMCB_THREAD_CONTEXT Thread);
// The handle's cleanup, with the lock held: the views go now unless a call runs.
VOID ChannelCleanUpThread(PUMCB_THREAD_CONTEXT Thread);
// With the lock held, before a request in service is failed or expired: FALSE while its
// serving thread copies its data (the request is left alone then; Want also leaves work to
// that thread). Otherwise no copy begins until ChannelUnholdRequest; Held tells the thread.
BOOLEAN ChannelHoldRequest(PUMCB_REQUEST Request, BOOLEAN Want, PUMCB_THREAD_CONTEXT* Held);
VOID ChannelUnholdRequest(PUMCB_THREAD_CONTEXT Held);

//
// Closing (chclose.cpp).
//
// With the lock held; may leave and retake it while timer work runs. Without Force a
// channel that still has requests is refused with STATUS_ACCESS_DENIED.
NTSTATUS ChannelShutdown(PUMCB_CHANNEL Channel, BOOLEAN Force);
VOID ChannelCleanup(PFILE_OBJECT FileObject);
VOID ChannelCloseFile(PFILE_OBJECT FileObject);

//
// Device control (chdispatch.cpp, chattach.cpp, chquery.cpp, chexchange.cpp).
//
NTSTATUS ChannelAttachThread(PUMCB_CHANNEL Channel, PIRP Irp);
NTSTATUS ChannelSetMaxWaitingThreads(PUMCB_CHANNEL Channel, PIRP Irp);
NTSTATUS ChannelQueryOriginator(PUMCB_THREAD_CONTEXT Thread, PIRP Irp);
NTSTATUS ChannelQueryThreadToken(PUMCB_THREAD_CONTEXT Thread, PIRP Irp);
NTSTATUS ChannelQueryProcessImageName(PUMCB_THREAD_CONTEXT Thread, PIRP Irp);
// The exchange block is the caller's (METHOD_NEITHER), from an IRP or a fast I/O call.
NTSTATUS ChannelExchange(PUMCB_THREAD_CONTEXT Thread, PVOID InputBuffer, ULONG InputBufferLength,
                         KPROCESSOR_MODE RequestorMode);
NTSTATUS ChannelResetTimeout(PUMCB_THREAD_CONTEXT Thread, PIRP Irp);
// Under the lock: takes the serving thread that began to wait last from the idle list, if
// one waits, for ChannelWakeThread once the lock is left, so the woken thread does not run
// into the lock its waker still holds. A thread joins the idle list before it leaves the
// lock, so a request queued after an answer finds the thread that gave the answer, however
// soon its sender comes back.
PUMCB_THREAD_CONTEXT ChannelTakeIdleThread(PUMCB_CHANNEL Channel);
// Under the lock, by a sender that took Thread from the idle list: the next request that may
// go, which ChannelHandOver makes the thread's (none when the thread's handle is cleaned up,
// nothing may go or its timer fired: the thread then chooses for itself).
PUMCB_REQUEST ChannelChooseHandOver(PUMCB_THREAD_CONTEXT Thread);
// Under the lock: the request chosen becomes the thread's, prepared, and the thread writes
// it out once woken with the lock left. Returns another idle thread to wake when one more
// request may go.
PUMCB_THREAD_CONTEXT ChannelHandOver(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request);
// With the lock left: wakes the thread ChannelTakeIdleThread took (none: nothing).
VOID ChannelWakeThread(PUMCB_THREAD_CONTEXT Thread);

// Opens the channel device as an ordinary handle of the current process, and finds its file
// object (chcreate.cpp).
NTSTATUS ChannelOpenDevice(PHANDLE Handle, PFILE_OBJECT* FileObject);

//
// Requests and queues (chqueue.cpp), all with the channel lock held.
//
// Finishes the completion of carriers completed under the lock, with the lock left.
VOID ChannelFinishCarriers(PLIST_ENTRY Carriers);
// Lets go of the requests freed under the lock (UMCB_CHANNEL.FreedRequests), with it left.
VOID ChannelReleaseFreedRequests(PLIST_ENTRY Freed);
// Fails the request (its carrier, when it still has one) and frees it; its timer is disarmed.
VOID ChannelFailRequest(PUMCB_REQUEST Request, NTSTATUS Status);
// The next request a serving thread may take, or none.
PUMCB_REQUEST ChannelChooseRequest(PUMCB_CHANNEL Channel);
VOID ChannelMoveToInService(PUMCB_REQUEST Request);
// Back from in service to the head of the pending lists, as if it had never been handed out.
VOID ChannelMoveToPending(PUMCB_REQUEST Request);
// Fails (FALSE) when a request's timer work is still running or its data is being copied;
// the caller leaves the lock, sleeps and tries again.
BOOLEAN ChannelCancelQueue(PUMCB_WAIT_BLOCK Queue, NTSTATUS Status);
BOOLEAN ChannelCancelAll(PUMCB_CHANNEL Channel, NTSTATUS Status);
// The callbacks, each run with the top-level IRP set to the request's queue.
NTSTATUS ChannelCallPrepare(PUMCB_REQUEST Request, PUMCB_DRIVER_RECORD Record);
NTSTATUS ChannelCallReply(PUMCB_REQUEST Request, NTSTATUS Status, PUMCB_DRIVER_RECORD Record);
VOID ChannelCallError(PUMCB_REQUEST Request, NTSTATUS Status);
VOID ChannelCallTimeout(PUMCB_REQUEST Request, PBOOLEAN Keep);

//
// Timers (chtimeout.cpp), with the channel lock held.
//
// The modes whose requests are timed while they wait to be handed out, and while in service.
inline BOOLEAN ChannelIsTimedWhilePending(ULONG Mode) {
    return Mode == UMCB_MODE_TIMED || Mode == UMCB_MODE_TIMED_QUEUED;
}
inline BOOLEAN ChannelIsTimedInService(ULONG Mode) {
    return Mode == UMCB_MODE_TIMED || Mode == UMCB_MODE_TIMED_IN_SERVICE;
}
// Arms the request's timer by the rule: the shorter of its own and the channel's time-out.
VOID ChannelArmTimer(PUMCB_REQUEST Request);
// TRUE when no timer is armed any more (none was, or it was cancelled); FALSE when it fired
// and its time-out work is still to come.
BOOLEAN ChannelDisarmTimer(PUMCB_REQUEST Request);
KDEFERRED_ROUTINE ChannelTimeoutDpc;
// Waits, with the lock left, until the request's time-out work has run.
VOID ChannelWaitForTimeoutWork(PUMCB_CHANNEL Channel, PUMCB_REQUEST Request);
// What a time-out of its queue does to a request in service: for mode 0 or 3 it fails and
// forgets its carrier, or its time-out routine decides once.
VOID ChannelExpireInService(PUMCB_REQUEST Request);

//
// The serving thread's records (chreply.cpp): called by the thread's own exchange, with the
// channel lock left and the request marked as copying. A successful answer of another
// sub-kind is refused (STATUS_INVALID_USER_BUFFER), but its contexts are read into the record
// (ContextsRead), so that the reply callback can hand back what the serving process opened.
//
NTSTATUS ChannelReadReply(PUMCB_THREAD_CONTEXT Thread, const UMCB_EXCHANGE_BLOCK* Block, PBOOLEAN ContextsRead);
NTSTATUS ChannelWriteRequest(PUMCB_THREAD_CONTEXT Thread, PUMCB_REQUEST Request, const UMCB_EXCHANGE_BLOCK* Block,
                             PUMCB_EXCHANGE_BLOCK UserBlock, KPROCESSOR_MODE RequestorMode, BOOLEAN NoUserAddresses);
// Gives the thread's views back to their pool; a second call does nothing.
VOID ChannelReleaseThreadViews(PUMCB_THREAD_CONTEXT Thread);

//
// View pools (chviews.cpp).
//
NTSTATUS ViewPoolReference(PUMCB_VIEW_POOL* Pool);  // of the current process
VOID ViewPoolDereference(PUMCB_VIEW_POOL Pool);
NTSTATUS ViewPoolGetView(PUMCB_VIEW_POOL Pool, ULONG Length, PUMCB_SHARED_VIEW* View);
VOID ViewPoolReleaseView(PUMCB_VIEW_POOL Pool, PUMCB_SHARED_VIEW View);
ULONG ViewBaseAddress(PUMCB_SHARED_VIEW View);

//
// UMCB_VIEW_POOL and UMCB_SHARED_VIEW: the shared views of one serving process.
//
struct _UMCB_VIEW_POOL {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_VIEW_POOL
    NODE_BYTE_SIZE NodeByteSize;
    HANDLE ProcessId;
    HANDLE ProcessHandle;  // kernel handle
    PETHREAD Reaper;       // referenced
    KEVENT WakeEvent;
    BOOLEAN Stop;
    LIST_ENTRY PoolLinks;  // in the module's view pool list
    FAST_MUTEX Mutex;
    LONG ReferenceCount;     // one per channel
    LIST_ENTRY SizeList;     // free views by size, smallest first
    LIST_ENTRY ReleaseList;  // free views in release order
};

struct _UMCB_SHARED_VIEW {
    NODE_TYPE_CODE NodeTypeCode;  // VEXO_NTC_UMCB_SHARED_VIEW
    NODE_BYTE_SIZE NodeByteSize;
    LIST_ENTRY SizeLinks;
    LIST_ENTRY ReleaseLinks;
    PVOID Base;  // in the serving process, below 2 GiB
    SIZE_T Size;
    LONGLONG Expiry;  // system time of its last release plus one second
};
