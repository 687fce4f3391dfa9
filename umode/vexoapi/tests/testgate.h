// A gate for test threads, real threads on host locks: those that pass it while it is closed
// wait there until it opens, and the test sees them arrive.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Threads that pass a closed gate wait there until it opens; the test sees them arrive.
class TEST_GATE {
public:
    VOID Close() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = FALSE;
    }
    VOID Open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = TRUE;
        }
        changed_.notify_all();
    }
    VOID Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        arrivals_++;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    BOOLEAN WaitArrivals(int Count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return arrivals_ >= Count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    BOOLEAN open_ = TRUE;
    int arrivals_ = 0;
};
