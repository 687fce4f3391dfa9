// The data requests' tests: a read or write sent through the I/O manager from a system
// thread of its own, waited for there while the test serves it.
#pragma once

#include "filereq_test.h"

class TRANSFER {
public:
    // Send sends the request and waits for it.
    explicit TRANSFER(std::function<VOID(SENT_IRP*)> Send) {
        body_ = [this, Send] { Send(&sent_); };
        thread_ = StartThread(&body_);
    }
    ~TRANSFER() {
        if (thread_) ::Join(thread_);
    }
    IO_STATUS_BLOCK Join() {
        ::Join(thread_);
        thread_ = nullptr;
        return sent_.IoStatus;
    }

private:
    std::function<void()> body_;
    SENT_IRP sent_ = {};
    PETHREAD thread_ = nullptr;
};
