// The request channel's tests: a machine with the channel module started, a serving process
// with its channel, and serving threads of that process that the test drives call by call
// through the channel device, as the user-mode worker pool does.
#pragma once

#include <ntos.h>

#include <machine_test.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "chanp.h"
#include "channel_harness.h"

// Win32 errors a test's serving process answers with.
constexpr ULONG ErrorFileNotFound = 2;
constexpr ULONG ErrorAccessDenied = 5;
constexpr ULONG ErrorFileExists = 80;

// User-mode calls of a serving thread.
NTSTATUS UmcbControl(HANDLE Handle, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                     ULONG_PTR* Information = nullptr);
NTSTATUS UmcbAttach(HANDLE ChannelHandle, PHANDLE ThreadHandle);
NTSTATUS UmcbSetMaxWaitingThreads(HANDLE ChannelHandle, ULONG Limit);

// Memory of the current process below 2 GiB (NtAllocateVirtualMemory), committed.
PVOID UmcbAllocateUserMemory(SIZE_T Size, ULONG Protect = PAGE_READWRITE);
VOID UmcbFreeUserMemory(PVOID Base);

inline PUCHAR UmcbAddress(ULONG Address) { return (PUCHAR)(ULONG_PTR)Address; }

// The machine's clock in milliseconds since boot.
LONGLONG MachineMilliseconds();

// A thread of the serving process that attaches to the channel and makes each exchange call
// when the test says so. The test reads and edits the exchange block and the data buffer
// between calls (they are plain memory of the process); calls on the thread return their
// status through WaitCall.
class SERVING_THREAD {
public:
    SERVING_THREAD(PEPROCESS Process, HANDLE ChannelHandle, ULONG DataSize = 4096);
    ~SERVING_THREAD();
    SERVING_THREAD(const SERVING_THREAD&) = delete;
    SERVING_THREAD& operator=(const SERVING_THREAD&) = delete;

    NTSTATUS AttachStatus() const { return AttachStatus_; }

    // Answers the request it holds (the block as the test left it) and takes the next: the
    // call runs on the thread, after Before when given; WaitCall gives its status.
    VOID StartExchange(std::function<VOID()> Before = nullptr);
    // STATUS_TIMEOUT while the call has not returned within the host milliseconds.
    NTSTATUS WaitCall(ULONG HostMs = 10000);
    NTSTATUS Exchange() {
        StartExchange();
        return WaitCall();
    }
    // Runs an action on the thread (with its thread handle) and waits for it.
    VOID Run(std::function<VOID(HANDLE ThreadHandle)> Action);
    VOID CloseThreadHandle();

    PUMCB_EXCHANGE_BLOCK Block = nullptr;
    PUCHAR Data = nullptr;
    ULONG DataSize = 0;
    UMCB_REQUEST_RECORD& Request() { return Block->Request; }
    PUCHAR ParameterData(ULONG Index) { return UmcbAddress(Block->Request.Parameters[Index].Address); }
    PETHREAD Thread = nullptr;
    HANDLE ThreadHandle = NULL;

private:
    VOID Main();
    VOID Post(std::function<VOID()> Command);

    HANDLE ChannelHandle_;
    NTSTATUS AttachStatus_ = STATUS_PENDING;
    std::mutex Lock_;
    std::condition_variable Changed_;
    std::deque<std::function<VOID()>> Commands_;
    BOOLEAN Busy_ = FALSE;
    BOOLEAN InCall_ = FALSE;
    BOOLEAN Exit_ = FALSE;
    NTSTATUS CallStatus_ = STATUS_PENDING;
};

class ChannelTest : public MachineTest {
protected:
    // 10 s of the machine in 100 ms
    MACHINE_BOOT_OPTIONS BootOptions() const override { return {.ClockScale = 100, .StartServices = FALSE}; }
    void SetUp() override;
    void TearDown() override;

    // A serving process and its channel (default time-out in ms, 0 for none).
    VOID CreateChannel(ULONG DefaultTimeoutMs = 0, PCWSTR TerminationEventName = nullptr,
                       const PLAT_PROCESS_OPTIONS& Options = {});
    // Drops the creator's reference (forcing the shutdown) and ends the serving process, which
    // closes the channel's handles.
    VOID CloseChannel();
    BOOLEAN WaitForNoChannels(ULONG HostMs = 5000);

    PEPROCESS server_ = nullptr;
    PUMCB_CHANNEL channel_ = nullptr;
    HANDLE channelHandle_ = NULL;
};

