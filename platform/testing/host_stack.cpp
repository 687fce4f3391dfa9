/*
 * Parks a thread whose stack frame holds the filled buffer; constructor and destructor steer it
 * through one lock and condition.
 */
#include "host_stack.h"

#include <string.h>

// The thread uses the lock, condition and flags at once, so thread_ must stay the last member
// declared.
HostThreadStack::HostThreadStack(unsigned char Fill) : thread_([this, Fill] { Main(Fill); }) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return buffer_ != nullptr; });
}

HostThreadStack::~HostThreadStack() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        end_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// The buffer lives in this frame until the thread is told to end.
void HostThreadStack::Main(unsigned char Fill) {
    alignas(16) unsigned char buffer[Size];
    memset(buffer, Fill, sizeof(buffer));
    std::unique_lock<std::mutex> guard(lock_);
    buffer_ = buffer;
    changed_.notify_all();
    changed_.wait(guard, [this] { return end_; });
}
