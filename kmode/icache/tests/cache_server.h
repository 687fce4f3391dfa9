// A serving process's cache memory thread as tests play it: a region reserved in the
// process, the descriptor, its two events and its control page in the process's own memory,
// and a thread of the process that commits pages of the region (VirtualAlloc) and releases
// them (VirtualFree) when the driver asks, then sets the completion event. A test can make it
// stop answering, hold an answer until let go, or answer that it has no memory.
#pragma once

#include <ntos.h>

#include <usercache.h>

#include <condition_variable>
#include <mutex>
#include <vector>

class CACHE_SERVER {
public:
    enum MODE { Answers, Silent, NoMemory };

    // Sets up in Process and starts its thread; the thread ends with Stop or the process.
    CACHE_SERVER(PEPROCESS Process, ULONGLONG RegionSize);
    ~CACHE_SERVER();
    CACHE_SERVER(const CACHE_SERVER&) = delete;
    CACHE_SERVER& operator=(const CACHE_SERVER&) = delete;

    // The descriptor's address in the process, as its FSCTL input carries it.
    UserCacheDescriptor* Descriptor() const { return descriptor_; }
    VOID SetMode(MODE Mode);
    // While held, a request is taken but its answer waits until the hold ends.
    VOID Hold(BOOLEAN Hold);
    // Waits (host time) until the thread holds a request; FALSE when none came in time.
    BOOLEAN WaitUntilHeld(ULONG Milliseconds = 60000);
    // Whether the address lies in a page the thread committed and has not released.
    BOOLEAN IsCommitted(PVOID Address);
    ULONG Commits();
    ULONG Releases();
    // Every request the thread took, answered or not.
    ULONG Requests();
    VOID Stop();

private:
    VOID Serve();
    VOID Answer(UserCacheControlPage* Page);

    PEPROCESS process_;
    PETHREAD thread_ = NULL;
    PUCHAR region_ = NULL;
    ULONGLONG regionSize_;
    UserCacheDescriptor* descriptor_ = NULL;
    HANDLE stop_ = NULL;
    std::mutex lock_;
    std::condition_variable changed_;
    MODE mode_ = Answers;
    BOOLEAN hold_ = FALSE;
    BOOLEAN holding_ = FALSE;
    std::vector<BOOLEAN> used_;  // per page of the region
    ULONG next_ = 0;             // the page the next search starts at
    ULONG commits_ = 0;
    ULONG releases_ = 0;
    ULONG requests_ = 0;
};
