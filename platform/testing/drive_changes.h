// The drive changes the machine's top-level windows hear: a broadcast receiver that records
// each WM_DEVICECHANGE volume arrival and removal (checking the record as Windows builds it:
// its size, a volume, DBTF_NET, one drive in the unit mask), optionally only those one process
// broadcasts, until it is destroyed.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

struct DRIVE_CHANGE {
    WCHAR Letter;
    BOOLEAN Arrival;
    bool operator==(const DRIVE_CHANGE& Other) const = default;
};

class DriveChangeRecorder {
public:
    DriveChangeRecorder();
    ~DriveChangeRecorder();
    DriveChangeRecorder(const DriveChangeRecorder&) = delete;
    DriveChangeRecorder& operator=(const DriveChangeRecorder&) = delete;

    // From now on only the broadcasts of the process of that id count; 0: every process's.
    void OnlyFrom(ULONG ProcessId) { processId_ = ProcessId; }
    // The changes recorded so far, once at least Count have come (or after 30 s of the host),
    // taken away.
    std::vector<DRIVE_CHANGE> Take(SIZE_T Count = 0);

private:
    static LRESULT Receive(PVOID Context, UINT Message, WPARAM Event, LPARAM Record);

    std::atomic<ULONG> processId_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DRIVE_CHANGE> changes_;
    PVOID receiver_ = nullptr;
};
