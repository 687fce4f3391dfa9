// Host memory that no process was given, as a test hands it to the system to see it refused:
// a buffer on the stack of a host thread that is no thread of the machine.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class HostThreadStack {
public:
    explicit HostThreadStack(unsigned char Fill = 0);
    ~HostThreadStack();
    HostThreadStack(const HostThreadStack&) = delete;
    HostThreadStack& operator=(const HostThreadStack&) = delete;

    static constexpr unsigned long Size = 4096;
    unsigned char* Buffer() const { return buffer_; }

private:
    void Main(unsigned char Fill);

    std::mutex lock_;
    std::condition_variable changed_;
    unsigned char* buffer_ = nullptr;
    bool end_ = false;
    std::thread thread_;
};
