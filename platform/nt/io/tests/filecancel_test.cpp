// Requests that wait in the file system for as long as nothing happens (a change
// notification, a lock whose range is held) end with STATUS_CANCELLED, their IRP cancelled
// through the file system and completed, when their program gives up on them: by
// NtCancelIoFile, by the end of the thread that sent them, and by the end of its process.
#include "cfiletest.h"

#include <atomic>
#include <memory>

namespace {

enum CANCEL_KIND { CancelNotify, CancelLock };

const char* KindName(CANCEL_KIND Kind) { return Kind == CancelNotify ? "notification" : "waiting lock"; }

// The request of the kind on a handle of its own, which waits: on a synchronous handle the
// call returns when the request ends; an overlapped one returns STATUS_PENDING.
struct WAITING_REQUEST {
    HANDLE File = NULL;
    CFileCall Call;
    UserBuffer<UCHAR> Buffer{256};

    NTSTATUS Start(CANCEL_KIND Kind, BOOLEAN Overlapped, HANDLE Event) {
        Call->IoStatus.Status = STATUS_PENDING;
        ULONG options = Overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT;
        if (Kind == CancelNotify) {
            File = CFileOpenDirectory(u"watched", Overlapped);
            return NtNotifyChangeDirectoryFile(File, Event, NULL, NULL, Call.IoStatus(), Buffer, 256,
                                               FILE_NOTIFY_CHANGE_NAME, TRUE);
        }
        CFILE_OPEN open;
        open.Options = options | FILE_NON_DIRECTORY_FILE;
        EXPECT_EQ(CFileOpen(u"locked.dat", open, &File), STATUS_SUCCESS);
        Call->Offset.QuadPart = 0;
        Call->Length.QuadPart = 10;
        return NtLockFile(File, Event, NULL, NULL, Call.IoStatus(), &Call->Offset, &Call->Length, 0, FALSE, TRUE);
    }
    ~WAITING_REQUEST() {
        if (File) NtClose(File);
    }
};

// What a waiting request of the kind waits for: the directory, and the range held by another
// handle of the calling program (closed by the caller).
HANDLE PrepareWait(CANCEL_KIND Kind) {
    if (Kind == CancelNotify) {
        NtClose(CFileOpenDirectory(u"watched"));
        return NULL;
    }
    HANDLE holder;
    EXPECT_EQ(CFileOpen(u"locked.dat", {}, &holder), STATUS_SUCCESS);
    CFileCall call;
    call->Length.QuadPart = 10;
    EXPECT_EQ(NtLockFile(holder, NULL, NULL, NULL, call.IoStatus(), &call->Offset, &call->Length, 0, TRUE, TRUE),
              STATUS_SUCCESS);
    return holder;
}

VOID Pause() {
    LARGE_INTEGER delay;
    delay.QuadPart = -20 * 10000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Runs the waiting request on a new thread of the process; the status its call returned.
struct WAITING_THREAD {
    PETHREAD Thread = NULL;
    std::atomic<NTSTATUS> Returned{STATUS_PENDING};

    VOID Start(PEPROCESS Process, CANCEL_KIND Kind) {
        ASSERT_EQ(PlatStartThreadInProcess(Process,
                                           [this, Kind] {
                                               WAITING_REQUEST request;
                                               Returned = request.Start(Kind, FALSE, NULL);
                                           },
                                           &Thread),
                  STATUS_SUCCESS);
        // A loaded machine may start the thread late: its request must be under way before
        // the test ends the thread or its process.
        while (!PlatThreadHasRequests(Thread) && Returned == STATUS_PENDING) Pause();
        Pause();
        EXPECT_EQ(Returned, STATUS_PENDING) << KindName(Kind) << " is waiting";
    }
    NTSTATUS Join() {
        KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Thread);
        return Returned;
    }
};

}  // namespace

using FileCancelTest = CFileTest;

TEST_F(FileCancelTest, NtCancelIoFileEndsAnOverlappedRequestThroughTheFileSystem) {
    RunAsUser([&] {
        for (CANCEL_KIND kind : {CancelNotify, CancelLock}) {
            HANDLE holder = PrepareWait(kind);
            HANDLE event = CFileCreateEvent();
            WAITING_REQUEST request;
            ASSERT_EQ(request.Start(kind, TRUE, event), STATUS_PENDING) << KindName(kind);
            CFileCall cancel;
            EXPECT_EQ(NtCancelIoFile(request.File, cancel.IoStatus()), STATUS_SUCCESS);
            EXPECT_EQ(request.Call->IoStatus.Status, STATUS_CANCELLED) << KindName(kind);
            EXPECT_TRUE(CFileSignalled(event)) << KindName(kind);
            NtClose(event);
            if (holder) NtClose(holder);
        }
    });
}

TEST_F(FileCancelTest, AProgramBlockedInARequestEndsWhenItsThreadIsEnded) {
    RunAsUser([&] {
        for (CANCEL_KIND kind : {CancelNotify, CancelLock}) {
            HANDLE holder = PrepareWait(kind);
            WAITING_THREAD waiting;
            waiting.Start(PsGetCurrentProcess(), kind);
            PlatTerminateThread(waiting.Thread);
            EXPECT_EQ(waiting.Join(), STATUS_CANCELLED) << KindName(kind);
            if (holder) NtClose(holder);
        }
    });
}

TEST_F(FileCancelTest, AnOverlappedRequestIsCancelledWhenTheThreadThatSentItEnds) {
    RunAsUser([&] {
        for (CANCEL_KIND kind : {CancelNotify, CancelLock}) {
            HANDLE holder = PrepareWait(kind);
            auto request = std::make_unique<WAITING_REQUEST>();
            PETHREAD sender;
            ASSERT_EQ(PlatStartThreadInProcess(
                          PsGetCurrentProcess(),
                          [&] { EXPECT_EQ(request->Start(kind, TRUE, NULL), STATUS_PENDING) << KindName(kind); },
                          &sender),
                      STATUS_SUCCESS);
            KeWaitForSingleObject(sender, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(sender);
            EXPECT_EQ(request->Call->IoStatus.Status, STATUS_CANCELLED) << KindName(kind);
            if (holder) NtClose(holder);
        }
    });
}

TEST_F(FileCancelTest, AProgramBlockedInARequestEndsWithItsProcess) {
    for (CANCEL_KIND kind : {CancelNotify, CancelLock}) {
        HANDLE holder = NULL;
        PEPROCESS owner = CreateProcess();
        PEPROCESS program = CreateProcess();
        WAITING_THREAD waiting;
        PlatRunInProcess(owner, [&] { holder = PrepareWait(kind); });
        waiting.Start(program, kind);
        PlatTerminateProcess(program, STATUS_SUCCESS);
        EXPECT_EQ(waiting.Join(), STATUS_CANCELLED) << KindName(kind);
        if (holder) PlatRunInProcess(owner, [&] { NtClose(holder); });
    }
}
