// The request channel's cost against the machine's bare thread hand-off. Each channel round
// trip is one small request (64 bytes each way) sent by the benchmark thread, taken and
// answered by a serving thread of an emulated process (bare exchange loops, or the user-mode
// worker pool with a dispatcher that answers at once), and completed back to the sender; the
// hand-off is two threads signalling each other through synchronization events. The channel
// benchmarks report their time per round trip as a multiple of one hand-off round trip.
#include <benchmark/benchmark.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_harness.h"
#include "workerpool.h"

namespace {

constexpr ULONG SmallRequestBytes = 64;

double HandOffNanoseconds = 0;

double NanosecondsPerIteration(std::chrono::steady_clock::time_point Start, benchmark::State& State) {
    auto elapsed = std::chrono::steady_clock::now() - Start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / (double)State.iterations();
}

VOID BM_EventHandOff(benchmark::State& State) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, NULL);
            if (stop) return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, NULL);
    }
    HandOffNanoseconds = NanosecondsPerIteration(start, State);
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    partner.join();
}

// Answers every request at once, until the channel closes.
VOID ServeForever(HANDLE ChannelHandle) {
    PVOID memory = NULL;
    SIZE_T size = PAGE_SIZE;
    NtAllocateVirtualMemory(NtCurrentProcess(), &memory, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    auto block = (PUMCB_EXCHANGE_BLOCK)memory;
    block->DataBufferSize = PAGE_SIZE - sizeof(*block);
    block->DataBufferAddress = (ULONG)(ULONG_PTR)(block + 1);
    ULONG thread = 0;
    IO_STATUS_BLOCK ioStatus;
    if (NT_SUCCESS(NtDeviceIoControlFile(ChannelHandle, NULL, NULL, NULL, &ioStatus, UMCB_IOCTL_ATTACH_THREAD, NULL, 0,
                                         &thread, sizeof(thread)))) {
        while (NT_SUCCESS(NtDeviceIoControlFile((HANDLE)(ULONG_PTR)thread, NULL, NULL, NULL, &ioStatus,
                                                UMCB_IOCTL_EXCHANGE, block, sizeof(*block), NULL, 0))) {
            block->ReplyStatus = 0;
        }
        NtClose((HANDLE)(ULONG_PTR)thread);
    }
    NtFreeVirtualMemory(NtCurrentProcess(), &memory, &size, MEM_RELEASE);
}

// A serving process with its channel and serving threads, for the length of one benchmark.
struct SERVED_CHANNEL {
    PEPROCESS Process = NULL;
    PUMCB_CHANNEL Channel = NULL;
    HANDLE Handle = NULL;
    std::vector<PETHREAD> Threads;

    explicit SERVED_CHANNEL(ULONG ServingThreads) {
        PlatCreateProcess({}, &Process);
        ChannelHarnessCreate(Process, 0, NULL, &Channel, &Handle);
        for (ULONG i = 0; i < ServingThreads; i++) {
            PETHREAD thread;
            HANDLE handle = Handle;
            if (NT_SUCCESS(PlatStartThreadInProcess(
                    Process, [handle] { ServeForever(handle); }, &thread)))
                Threads.push_back(thread);
        }
    }
    ~SERVED_CHANNEL() {
        ChannelClose(Channel, TRUE);
        for (PETHREAD thread : Threads) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        PlatTerminateProcess(Process, STATUS_SUCCESS);
        ObDereferenceObject(Process);
    }
};


DWORD AnswerAtOnce(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) { return ERROR_SUCCESS; }

struct POOL_STATE {
    std::mutex Lock;
    std::vector<PETHREAD> Workers;
    std::atomic<bool> Ended{false};
};

// Each worker's thread is kept so that the teardown can wait until every worker has closed
// its handles, after the last one destroyed the pool.
DWORD RecordWorker(PWORKER_POOL Pool, PVOID UserData) {
    auto state = (POOL_STATE*)UserData;
    PETHREAD thread = PsGetCurrentThread();
    ObReferenceObject(thread);
    std::lock_guard<std::mutex> guard(state->Lock);
    state->Workers.push_back(thread);
    return 0;
}

VOID DestroyOnLastWorker(PWORKER_POOL Pool, PVOID UserData) {
    WorkerPoolDestroy(Pool);
    ((POOL_STATE*)UserData)->Ended = true;
}

// A serving process whose worker pool (of a fixed size) serves the channel.
struct POOLED_CHANNEL {
    PEPROCESS Process = NULL;
    PUMCB_CHANNEL Channel = NULL;
    HANDLE Handle = NULL;
    POOL_STATE State;

    explicit POOLED_CHANNEL(DWORD Workers) {
        PlatCreateProcess({}, &Process);
        ChannelHarnessCreate(Process, 0, NULL, &Channel, &Handle);
        PlatRunInProcess(Process, [&] {
            PWORKER_POOL pool = WorkerPoolCreate(Workers, Workers);
            if (pool) WorkerPoolStart(pool, Handle, &State, AnswerAtOnce, DestroyOnLastWorker, RecordWorker, NULL);
        });
    }
    ~POOLED_CHANNEL() {
        ChannelClose(Channel, TRUE);
        std::lock_guard<std::mutex> guard(State.Lock);
        for (PETHREAD thread : State.Workers) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(thread);
        }
        PlatTerminateProcess(Process, STATUS_SUCCESS);
        ObDereferenceObject(Process);
    }
};

template <typename SERVING>
VOID RoundTrips(benchmark::State& State, SERVING& Serving) {
    UCHAR payload[SmallRequestBytes] = {};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        CHANNEL_HARNESS_REQUEST request;
        request.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 1, SmallRequestBytes, payload);
        request.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 2, SmallRequestBytes);
        request.Send(Serving.Channel);
        if (!NT_SUCCESS(request.Wait())) State.SkipWithError("a round trip failed");
    }
    double nanoseconds = NanosecondsPerIteration(start, State);
    if (HandOffNanoseconds > 0) State.counters["hand_offs"] = nanoseconds / HandOffNanoseconds;
}

VOID BM_ChannelRoundTrip(benchmark::State& State) {
    SERVED_CHANNEL served((ULONG)State.range(0));
    RoundTrips(State, served);
}

VOID BM_PoolRoundTrip(benchmark::State& State) {
    POOLED_CHANNEL pooled((DWORD)State.range(0));
    RoundTrips(State, pooled);
}

BENCHMARK(BM_EventHandOff)->UseRealTime();
BENCHMARK(BM_ChannelRoundTrip)->ArgName("serving_threads")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->ArgName("pool_workers")->Arg(1)->Arg(4)->UseRealTime();

std::string TemporaryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "channel-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = TemporaryRoot();
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    if (root.empty() || !NT_SUCCESS(MachineCreateRoot(root, {})) || !NT_SUCCESS(MachineBoot(root, options)) ||
        !NT_SUCCESS(ChannelHarnessStart())) {
        fprintf(stderr, "channel_bench: no machine could be booted in %s\n", root.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& finding : MachineShutdown()) fprintf(stderr, "channel_bench: %s\n", finding.c_str());
    std::filesystem::remove_all(root);
    return 0;
}
