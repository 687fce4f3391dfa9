/*
 * Runs a loop on a thread of the given process that waits for a request event, takes the request
 * from the control page, writes the answer back there and signals completion. The constructor
 * builds everything the loop reads before it starts the thread. Test threads steer the loop
 * through the mode and the hold flag, and read its counters, under one mutex, while a condition
 * variable wakes whichever side is waiting. Stop ends the loop and waits for the thread.
 */
#include "cache_server.h"

#include <platform/program.h>
#include <windows.h>

#include <chrono>

CACHE_SERVER::CACHE_SERVER(PEPROCESS Process, ULONGLONG RegionSize) : process_(Process), regionSize_(RegionSize) {
    used_.assign((size_t)(RegionSize / PAGE_SIZE), FALSE);
    // Runs inside the process, because the addresses and event handles made here are valid only
    // there.
    PlatRunInProcess(Process, [&] {
        region_ = (PUCHAR)VirtualAlloc(NULL, (SIZE_T)RegionSize, MEM_RESERVE, PAGE_NOACCESS);
        descriptor_ = (UserCacheDescriptor*)VirtualAlloc(NULL, PAGE_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        PVOID control = VirtualAlloc(NULL, PAGE_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        stop_ = CreateEventW(NULL, TRUE, FALSE, NULL);
        // Auto-reset, so one signal ends one wait; the stop event above is manual-reset and stays
        // signaled.
        descriptor_->RequestEvent = (ULONG_PTR)CreateEventW(NULL, FALSE, FALSE, NULL);
        descriptor_->CompletionEvent = (ULONG_PTR)CreateEventW(NULL, FALSE, FALSE, NULL);
        descriptor_->RegionSize = RegionSize;
        descriptor_->ControlPage = (ULONG_PTR)control;
    });
    PlatStartThreadInProcess(Process, [this] { Serve(); }, &thread_);
}

CACHE_SERVER::~CACHE_SERVER() { Stop(); }

VOID CACHE_SERVER::Stop() {
    if (thread_ == NULL) return;
    // A thread held in Serve waits on the condition variable and would not notice the stop event,
    // so the hold has to end first.
    Hold(FALSE);
    // An ended process took the thread along.
    LARGE_INTEGER now = {.QuadPart = 0};
    // A zero timeout only polls whether the process has ended.
    if (KeWaitForSingleObject(process_, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS)
        PlatRunInProcess(process_, [&] { SetEvent(stop_); });
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread_);
    thread_ = NULL;
}

VOID CACHE_SERVER::SetMode(MODE Mode) {
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = Mode;
}

VOID CACHE_SERVER::Hold(BOOLEAN Hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = Hold;
    changed_.notify_all();
}

BOOLEAN CACHE_SERVER::WaitUntilHeld(ULONG Milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(Milliseconds), [&] { return holding_; });
}

BOOLEAN CACHE_SERVER::IsCommitted(PVOID Address) {
    std::lock_guard<std::mutex> guard(lock_);
    PUCHAR at = (PUCHAR)Address;
    if (at < region_ || at >= region_ + regionSize_) return FALSE;
    return used_[(size_t)(at - region_) / PAGE_SIZE];
}

ULONG CACHE_SERVER::Commits() {
    std::lock_guard<std::mutex> guard(lock_);
    return commits_;
}

ULONG CACHE_SERVER::Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

ULONG CACHE_SERVER::Releases() {
    std::lock_guard<std::mutex> guard(lock_);
    return releases_;
}

// A free run of the asked pages from just after the last commit, committed read-write.
VOID CACHE_SERVER::Answer(UserCacheControlPage* Page) {
    // Rounds up to whole pages: with 4096-byte pages, a size of 4097 takes two.
    ULONG pages = (ULONG)((Page->Size + PAGE_SIZE - 1) / PAGE_SIZE), count = (ULONG)used_.size();
    if (Page->Request == USER_CACHE_REQUEST_RELEASE) {
        // Decommitting keeps the address range reserved, so a later request can commit the same
        // pages again.
        VirtualFree((PVOID)(ULONG_PTR)Page->Address, Page->Size, MEM_DECOMMIT);
        std::lock_guard<std::mutex> guard(lock_);
        ULONG first = (ULONG)(((PUCHAR)(ULONG_PTR)Page->Address - region_) / PAGE_SIZE);
        for (ULONG i = 0; i < pages; i++) used_[first + i] = FALSE;
        releases_++;
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Zero is the answer for no memory, and it stays when no run is free or the commit fails.
    Page->Address = 0;
    if (mode_ == NoMemory) return;
    for (ULONG tried = 0; tried < count; tried++) {
        ULONG first = (next_ + tried) % count;
        // A run may not wrap past the region's end: with 8 pages, a run of 2 cannot start at page
        // 7.
        if (first + pages > count) continue;
        BOOLEAN free = TRUE;
        for (ULONG i = 0; i < pages && free; i++) free = !used_[first + i];
        if (!free) continue;
        PVOID address = VirtualAlloc(region_ + (SIZE_T)first * PAGE_SIZE, Page->Size, MEM_COMMIT, PAGE_READWRITE);
        if (address == NULL) return;
        for (ULONG i = 0; i < pages; i++) used_[first + i] = TRUE;
        next_ = (first + pages) % count;
        commits_++;
        Page->Address = (ULONG_PTR)address;
        return;
    }
}

VOID CACHE_SERVER::Serve() {
    // The stop event comes first, so it wins when both are signaled, and only index 1, a request,
    // keeps the loop going.
    HANDLE waits[] = {stop_, (HANDLE)(ULONG_PTR)descriptor_->RequestEvent};
    HANDLE completion = (HANDLE)(ULONG_PTR)descriptor_->CompletionEvent;
    UserCacheControlPage* page = (UserCacheControlPage*)(ULONG_PTR)descriptor_->ControlPage;
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            requests_++;
            holding_ = hold_;
            changed_.notify_all();
            changed_.wait(guard, [&] { return !hold_; });
            holding_ = FALSE;
            if (mode_ == Silent) continue;
        }
        // Called after the guard's scope has ended, since Answer locks the same non-recursive
        // mutex.
        Answer(page);
        SetEvent(completion);
    }
}
