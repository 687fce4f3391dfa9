/*
 * Drives a request channel through its device calls, with threads of a serving process taking the
 * place of its workers. Each SERVING_THREAD runs a command loop inside that process: the test
 * queues closures, the loop runs them one by one, and results come back through fields guarded by
 * one lock and one condition variable. ChannelTest boots the machine, creates the process and
 * channel, and at teardown closes both and waits for the driver's channel list to empty.
 * CreateChannel has to come before a serving thread, which needs the process and the channel
 * handle.
 */
#include "channel_test.h"

#include <chrono>
#include <thread>

NTSTATUS UmcbControl(HANDLE Handle, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                     ULONG_PTR* Information) {
    // Zeroed so that Information reads 0 if the call fails before filling the block.
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status =
        NtDeviceIoControlFile(Handle, NULL, NULL, NULL, &ioStatus, Code, Input, InputLength, Output, OutputLength);
    if (Information) *Information = ioStatus.Information;
    return status;
}

NTSTATUS UmcbAttach(HANDLE ChannelHandle, PHANDLE ThreadHandle) {
    // The driver returns a 32-bit handle, widened here without sign extension.
    ULONG handle = 0;
    NTSTATUS status = UmcbControl(ChannelHandle, UMCB_IOCTL_ATTACH_THREAD, NULL, 0, &handle, sizeof(handle));
    *ThreadHandle = (HANDLE)(ULONG_PTR)handle;
    return status;
}

NTSTATUS UmcbSetMaxWaitingThreads(HANDLE ChannelHandle, ULONG Limit) {
    return UmcbControl(ChannelHandle, UMCB_IOCTL_SET_MAX_WAITING_THREADS, &Limit, sizeof(Limit), NULL, 0);
}

PVOID UmcbAllocateUserMemory(SIZE_T Size, ULONG Protect) {
    PVOID base = NULL;
    // The call takes the size in and out, so it gets a copy.
    SIZE_T size = Size;
    NTSTATUS status = NtAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT, Protect);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return NT_SUCCESS(status) ? base : nullptr;
}

VOID UmcbFreeUserMemory(PVOID Base) {
    // MEM_RELEASE requires a zero size and frees the whole reservation.
    SIZE_T size = 0;
    NtFreeVirtualMemory(NtCurrentProcess(), &Base, &size, MEM_RELEASE);
}

// Interrupt time counts 100 ns units, so 25,000,000 becomes 2500 ms.
LONGLONG MachineMilliseconds() { return (LONGLONG)(KeQueryInterruptTime() / 10000); }

SERVING_THREAD::SERVING_THREAD(PEPROCESS Process, HANDLE ChannelHandle, ULONG DataSize)
    : DataSize(DataSize), ChannelHandle_(ChannelHandle) {
    NTSTATUS status = PlatStartThreadInProcess(
        Process, [this] { Main(); }, &Thread);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) {
        AttachStatus_ = status;
        return;
    }
    // STATUS_PENDING means Main has not attached yet. After this wait Block, Data and ThreadHandle
    // are set, even if the attach itself failed.
    std::unique_lock<std::mutex> guard(Lock_);
    Changed_.wait(guard, [this] { return AttachStatus_ != STATUS_PENDING; });
}

SERVING_THREAD::~SERVING_THREAD() {
    if (!Thread) return;
    BOOLEAN inCall;
    {
        std::lock_guard<std::mutex> guard(Lock_);
        Exit_ = TRUE;
        inCall = InCall_;
    }
    Changed_.notify_all();
    // A call still waiting in the driver ends with its thread.
    if (inCall) PlatTerminateThread(Thread);
    // The thread uses this object's members, so they must outlive it.
    KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Thread);
}

VOID SERVING_THREAD::Main() {
    Block = (PUMCB_EXCHANGE_BLOCK)UmcbAllocateUserMemory(sizeof(UMCB_EXCHANGE_BLOCK));
    Data = DataSize ? (PUCHAR)UmcbAllocateUserMemory(DataSize) : nullptr;
    Block->DataBufferSize = DataSize;
    // The block carries a 32-bit address, so the buffer must lie low enough to survive the cast.
    Block->DataBufferAddress = (ULONG)(ULONG_PTR)Data;
    NTSTATUS status = UmcbAttach(ChannelHandle_, &ThreadHandle);
    {
        std::lock_guard<std::mutex> guard(Lock_);
        AttachStatus_ = status;
    }
    Changed_.notify_all();
    for (;;) {
        std::function<VOID()> command;
        {
            std::unique_lock<std::mutex> guard(Lock_);
            Changed_.wait(guard, [this] { return !Commands_.empty() || Exit_; });
            // Exit_ counts only once the queue is empty: with two commands pending, both run
            // before the loop ends.
            if (Commands_.empty()) break;
            command = std::move(Commands_.front());
            Commands_.pop_front();
        }
        // Runs with the lock released, because the commands take Lock_ themselves.
        command();
    }
    if (Data) UmcbFreeUserMemory(Data);
    UmcbFreeUserMemory(Block);
}

VOID SERVING_THREAD::Post(std::function<VOID()> Command) {
    {
        std::lock_guard<std::mutex> guard(Lock_);
        Commands_.push_back(std::move(Command));
    }
    Changed_.notify_all();
}

VOID SERVING_THREAD::StartExchange(std::function<VOID()> Before) {
    {
        std::lock_guard<std::mutex> guard(Lock_);
        // Set before posting, so a WaitCall that follows at once cannot return the previous call's
        // status.
        InCall_ = TRUE;
        CallStatus_ = STATUS_PENDING;
    }
    // Before is captured by copy because StartExchange returns before the command runs.
    Post([this, Before] {
        if (Before) Before();
        NTSTATUS status = UmcbControl(ThreadHandle, UMCB_IOCTL_EXCHANGE, Block, sizeof(*Block), NULL, 0);
        {
            std::lock_guard<std::mutex> guard(Lock_);
            CallStatus_ = status;
            InCall_ = FALSE;
        }
        Changed_.notify_all();
    });
}

// A time-out leaves the call running, so it can be waited for again. With no call ever started,
// this returns STATUS_PENDING at once.
NTSTATUS SERVING_THREAD::WaitCall(ULONG HostMs) {
    std::unique_lock<std::mutex> guard(Lock_);
    if (!Changed_.wait_for(guard, std::chrono::milliseconds(HostMs), [this] { return !InCall_; }))
        return STATUS_TIMEOUT;
    return CallStatus_;
}

VOID SERVING_THREAD::Run(std::function<VOID(HANDLE ThreadHandle)> Action) {
    BOOLEAN done = FALSE;
    // Capturing locals by reference works because Run stays until done is set. Called from the
    // serving thread itself, it would wait forever.
    Post([&] {
        Action(ThreadHandle);
        {
            std::lock_guard<std::mutex> guard(Lock_);
            done = TRUE;
        }
        Changed_.notify_all();
    });
    std::unique_lock<std::mutex> guard(Lock_);
    Changed_.wait(guard, [&] { return done; });
}

VOID SERVING_THREAD::CloseThreadHandle() {
    // Closed on the serving thread because the handle belongs to that process.
    Run([](HANDLE Handle) { EXPECT_EQ(NtClose(Handle), STATUS_SUCCESS); });
    ThreadHandle = NULL;
}

void ChannelTest::SetUp() {
    MachineTest::SetUp();
    ASSERT_EQ(ChannelHarnessStart(), STATUS_SUCCESS);
}

void ChannelTest::TearDown() {
    if (MachineIsBooted()) {
        CloseChannel();
        EXPECT_TRUE(WaitForNoChannels()) << "a channel outlived its handles";
    }
    MachineTest::TearDown();
}

VOID ChannelTest::CreateChannel(ULONG DefaultTimeoutMs, PCWSTR TerminationEventName,
                                const PLAT_PROCESS_OPTIONS& Options) {
    server_ = CreateProcess(Options);
    // A failed assertion leaves only this function; the calling test carries on.
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(ChannelHarnessCreate(server_, DefaultTimeoutMs, TerminationEventName, &channel_, &channelHandle_),
              STATUS_SUCCESS);
}

VOID ChannelTest::CloseChannel() {
    if (channel_) {
        EXPECT_EQ(ChannelClose(channel_, TRUE), STATUS_SUCCESS);
    }
    // Cleared so that TearDown does not close the channel again after a test has done so.
    channel_ = nullptr;
    // The serving process's end closes the channel handle and every thread handle.
    if (server_) PlatTerminateProcess(server_, STATUS_SUCCESS);
    channelHandle_ = NULL;
}

BOOLEAN ChannelTest::WaitForNoChannels(ULONG HostMs) {
    // Polls, since a channel may leave the list some time after its last handle closes.
    return Eventually(
        [] {
            ExAcquireFastMutex(&UmcbData.ChannelListMutex);
            BOOLEAN empty = IsListEmpty(&UmcbData.ChannelList);
            ExReleaseFastMutex(&UmcbData.ChannelListMutex);
            return empty;
        },
        HostMs);
}
