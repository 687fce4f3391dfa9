// The request channel's cost against the machine's bare thread hand-offs, as ratios measured
// in the same run. The references come first: a bare futex ping-pong between two threads
// whose waiter spins before it sleeps, the same ping-pong with a waiter that sleeps at once,
// the platform's own event hand-off, and memcpy of the payload sizes. Then the channel: one
// request per round trip sent by each sender thread, taken and answered by the serving
// threads of an emulated process (bare exchange loops, or the user-mode worker pool with a
// dispatcher that answers at once), and completed back to its sender. Each request is timed
// as the file system's are, by its channel's default time-out (a mount's), so each sets and
// cancels a kernel timer.
//
// Every channel figure is printed as a ratio: "x_spin", the round trip's time per sender
// over one spinning hand-off round trip; "rt_per_spin", the round trips all senders finish
// in the time of one spinning hand-off (throughput); "x_memcpy", a payload's round trip over
// memcpy of its bytes there and back. "idle_pct" is the machine's idle share during the run,
// from /proc/stat: the machine is shared, so read the ratios beside it. "cpus" and
// "cpu_x_spin" are the process's CPU time over the loop (see LOOP_CLOCK). "p50_ns" is the
// median of the loop's single iterations and "p50_x_spin" its ratio to the spinning
// hand-off's: a mean holds the stretches a thread lost to other programs on a shared
// machine, the median what one round trip costs. "sleeps" is the host sleeps (voluntary
// context switches of the whole process) per iteration of all threads: a hand-off that
// reaches a sleeping thread costs a host wake-up, far dearer than one caught by a watcher.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_harness.h"
#include "benchroot.h"
#include "cputimes.h"
#include "serveloop.h"
#include "workerpool.h"

namespace {

constexpr ULONG SmallRequestBytes = 64;
constexpr ULONG KiB = 1024;
constexpr ULONG MountTimeoutMs = 30000;  // the samples' mounts'

double SpinningHandOffNanoseconds = 0;
double SpinningHandOffMedianNanoseconds = 0;
std::map<int64_t, double> MemcpyNanoseconds;  // by payload bytes, there and back

using BENCH_CLOCK = std::chrono::steady_clock;

double NanosecondsPerIteration(BENCH_CLOCK::time_point Start, benchmark::State& State) {
    auto elapsed = BENCH_CLOCK::now() - Start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / (double)State.iterations();
}

// The host sleeps of the whole process so far: its threads' voluntary context switches.
double ProcessSleeps() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_nvcsw;
}

// The host CPU time of the whole process so far, every thread of the machine included.
double ProcessCpuNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

// One measured loop of a benchmark thread: its time per iteration, the idle share, and the
// process's CPU time over the loop: "cpus" busy on average, and "cpu_x_spin", the CPU time
// one iteration of all threads together costs over one spinning hand-off round trip. Beside
// the processors the run may use, they show whether a throughput is bounded by the CPU the
// round trips cost (spinning included) or by their waits.
struct LOOP_CLOCK {
    BENCH_CLOCK::time_point Start = BENCH_CLOCK::now();
    CPU_TIMES Cpu = ReadCpuTimes();
    double ProcessCpu = ProcessCpuNanoseconds();
    double Sleeps = ProcessSleeps();
    // Time-stamp counter ticks of each iteration marked, as many as were set aside room for.
    std::vector<ULONGLONG> Iterations;
    ULONGLONG StartTicks = __rdtsc();
    ULONGLONG LastMark = StartTicks;

    // Ends an iteration (a loop that marks none reports no median).
    VOID Mark() {
        ULONGLONG now = __rdtsc();
        if (Iterations.capacity() == 0) Iterations.reserve(1 << 18);
        if (Iterations.size() < Iterations.capacity()) Iterations.push_back(now - LastMark);
        LastMark = now;
    }

    // The median iteration, in nanoseconds by the steady clock's span over the counter's.
    double MedianNanoseconds(double Elapsed) {
        ULONGLONG ticks = __rdtsc() - StartTicks;
        if (Iterations.empty() || ticks == 0) return 0;
        auto middle = Iterations.begin() + Iterations.size() / 2;
        std::nth_element(Iterations.begin(), middle, Iterations.end());
        return (double)*middle * Elapsed / (double)ticks;
    }

    double Finish(benchmark::State& State) {
        double nanoseconds = NanosecondsPerIteration(Start, State);
        double elapsed = nanoseconds * (double)State.iterations();
        Median = MedianNanoseconds(elapsed);
        double cpu = ProcessCpuNanoseconds() - ProcessCpu;
        // Averaged over the threads of a multi-threaded benchmark, each of which sets them.
        auto average = benchmark::Counter::kAvgThreads;
        State.counters["idle_pct"] = benchmark::Counter(IdlePercent(Cpu, ReadCpuTimes()), average);
        if (elapsed > 0) State.counters["cpus"] = benchmark::Counter(cpu / elapsed, average);
        // Each thread measured its own iterations over the same stretch: the process's CPU
        // time is shared by all threads' iterations.
        double iterations = (double)State.iterations() * State.threads();
        if (iterations > 0) State.counters["sleeps"] = benchmark::Counter((ProcessSleeps() - Sleeps) / iterations, average);
        if (SpinningHandOffNanoseconds > 0 && iterations > 0)
            State.counters["cpu_x_spin"] = benchmark::Counter(cpu / iterations / SpinningHandOffNanoseconds, average);
        if (Median > 0) {
            State.counters["p50_ns"] = benchmark::Counter(Median, average);
            if (SpinningHandOffMedianNanoseconds > 0)
                State.counters["p50_x_spin"] = benchmark::Counter(Median / SpinningHandOffMedianNanoseconds, average);
        }
        return nanoseconds;
    }
    double Median = 0;  // of the marked iterations, once finished
};

// Ratios of one sender's loop to the spinning hand-off: its latency (averaged over the
// senders) and its share of the throughput (summed over them).
VOID ReportRoundTrips(benchmark::State& State, double Nanoseconds) {
    if (SpinningHandOffNanoseconds <= 0) return;
    State.counters["x_spin"] = benchmark::Counter(Nanoseconds / SpinningHandOffNanoseconds, benchmark::Counter::kAvgThreads);
    State.counters["rt_per_spin"] = SpinningHandOffNanoseconds / Nanoseconds;
    State.counters["krt_per_s"] = 1e6 / Nanoseconds;
}

// The bare references: two threads passing a turn through futex words. A waiter that
// spins watches its word for up to 20 us first (as the platform's waits do); one that
// sleeps goes to the futex at once, and every hand-off is a host wake-up.
enum : ULONG { FutexIdle, FutexSleeping, FutexSignalled };

struct FUTEX_TURN {
    std::atomic<ULONG> Word{FutexIdle};

    VOID Wait(BOOLEAN Spin) {
        if (Spin) {
            auto end = BENCH_CLOCK::now() + std::chrono::microseconds(20);
            do {
                if (Word.load(std::memory_order_acquire) == FutexSignalled) break;
                __builtin_ia32_pause();
            } while (BENCH_CLOCK::now() < end);
        }
        for (;;) {
            ULONG state = FutexIdle;
            if (Word.compare_exchange_strong(state, FutexSleeping) || state == FutexSleeping) {
                syscall(SYS_futex, &Word, FUTEX_WAIT_PRIVATE, FutexSleeping, NULL, NULL, 0);
                continue;
            }
            break;  // signalled
        }
        Word.store(FutexIdle, std::memory_order_relaxed);
    }
    VOID Signal() {
        if (Word.exchange(FutexSignalled, std::memory_order_release) == FutexSleeping)
            syscall(SYS_futex, &Word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    }
};

VOID FutexPingPong(benchmark::State& State, BOOLEAN Spin) {
    FUTEX_TURN ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.Wait(Spin);
            if (stop) return;
            pong.Signal();
        }
    });
    LOOP_CLOCK clock;
    for (auto _ : State) {
        ping.Signal();
        pong.Wait(Spin);
        clock.Mark();
    }
    if (Spin) SpinningHandOffMedianNanoseconds = 0;  // the median of this run is the reference
    double nanoseconds = clock.Finish(State);
    if (Spin) SpinningHandOffNanoseconds = nanoseconds;
    if (Spin) SpinningHandOffMedianNanoseconds = clock.Median;
    if (SpinningHandOffNanoseconds > 0) State.counters["x_spin"] = nanoseconds / SpinningHandOffNanoseconds;
    stop = true;
    ping.Signal();
    partner.join();
}

VOID BM_SpinningHandOff(benchmark::State& State) { FutexPingPong(State, TRUE); }
VOID BM_SleepingHandOff(benchmark::State& State) { FutexPingPong(State, FALSE); }

// The platform's hand-off: two threads signalling each other through synchronization events.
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
    LOOP_CLOCK clock;
    for (auto _ : State) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, NULL);
        clock.Mark();
    }
    double nanoseconds = clock.Finish(State);
    if (SpinningHandOffNanoseconds > 0) State.counters["x_spin"] = nanoseconds / SpinningHandOffNanoseconds;
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    partner.join();
}

// The serial cost of a signal and a wait that need no hand-off: each thread sets its own
// synchronization event and takes it back at once. With more threads, what the signals and
// waits of different objects share (a lock, its cache line) shows as a cost per pair that
// grows with the threads; "ns_per_pair" is the thread's CPU time over the pairs it made.
VOID BM_EventSetAndTake(benchmark::State& State) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LOOP_CLOCK clock;
    struct timespec cpuStart;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    for (auto _ : State) {
        KeSetEvent(&event, 0, FALSE);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    double nanoseconds = clock.Finish(State);
    struct timespec cpuEnd;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    double cpu = (double)(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e9 + (double)(cpuEnd.tv_nsec - cpuStart.tv_nsec);
    auto average = benchmark::Counter::kAvgThreads;
    State.counters["ns_per_pair"] = benchmark::Counter(cpu / (double)State.iterations(), average);
    if (SpinningHandOffNanoseconds > 0)
        State.counters["x_spin"] = benchmark::Counter(nanoseconds / SpinningHandOffNanoseconds, average);
}

// The payload's bytes copied there and back, as a payload round trip moves them.
VOID BM_Memcpy(benchmark::State& State) {
    size_t bytes = (size_t)State.range(0);
    std::vector<UCHAR> there(bytes, 1), back(bytes);
    LOOP_CLOCK clock;
    for (auto _ : State) {
        memcpy(back.data(), there.data(), bytes);
        benchmark::ClobberMemory();
        memcpy(there.data(), back.data(), bytes);
        benchmark::ClobberMemory();
    }
    MemcpyNanoseconds[State.range(0)] = clock.Finish(State);
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)bytes * 2);
}

// Answers every request at once, until the channel closes.
VOID ServeForever(HANDLE ChannelHandle) {
    BenchServeChannel(ChannelHandle, [](PUMCB_EXCHANGE_BLOCK) {});
}

// A serving process with its channel and serving threads, for the length of one benchmark.
struct SERVED_CHANNEL {
    PEPROCESS Process = NULL;
    PUMCB_CHANNEL Channel = NULL;
    HANDLE Handle = NULL;
    std::vector<PETHREAD> Threads;

    explicit SERVED_CHANNEL(ULONG ServingThreads) {
        PlatCreateProcess({}, &Process);
        ChannelHarnessCreate(Process, MountTimeoutMs, NULL, &Channel, &Handle);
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

// As a handler that takes a name's buffer from the process heap for each request.
DWORD AnswerWithHeapBlock(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
    PVOID name = HeapAlloc(GetProcessHeap(), 0, (MAX_PATH + 1) * sizeof(WCHAR));
    if (!name) return ERROR_NOT_ENOUGH_MEMORY;
    HeapFree(GetProcessHeap(), 0, name);
    return ERROR_SUCCESS;
}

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

// A serving process whose worker pool serves the channel: Workers of them, or the pool's
// own default size when 0.
struct POOLED_CHANNEL {
    PEPROCESS Process = NULL;
    PUMCB_CHANNEL Channel = NULL;
    HANDLE Handle = NULL;
    POOL_STATE State;

    explicit POOLED_CHANNEL(DWORD Workers, PWORKER_DISPATCH_ROUTINE Dispatch = AnswerAtOnce) {
        PlatCreateProcess({}, &Process);
        ChannelHarnessCreate(Process, MountTimeoutMs, NULL, &Channel, &Handle);
        PlatRunInProcess(Process, [&] {
            PWORKER_POOL pool = WorkerPoolCreate(Workers, Workers);
            if (pool) WorkerPoolStart(pool, Handle, &State, Dispatch, DestroyOnLastWorker, RecordWorker, NULL);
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

struct HEAP_POOLED_CHANNEL : POOLED_CHANNEL {
    explicit HEAP_POOLED_CHANNEL(DWORD Workers) : POOLED_CHANNEL(Workers, AnswerWithHeapBlock) {}
};

// The serving side shared by a benchmark's sender threads: the first thread makes it
// before the threads start together and ends it after they all stopped.
template <typename SERVING>
struct SHARED_SERVING {
    static inline std::unique_ptr<SERVING> Current;

    SHARED_SERVING(benchmark::State& State, int64_t Size) : First(State.thread_index() == 0) {
        if (First) Current = std::make_unique<SERVING>(Size);
    }
    ~SHARED_SERVING() {
        if (First) Current.reset();
    }
    BOOLEAN First;
};

// One request as the file system core's common send makes one, none of the test harness's
// bookkeeping in its way (its lock around the request's owner, its counts of callbacks, a
// pool buffer for each parameter): a carrier completed to an event of the sender's, whose
// arguments hold the record the prepare callback hands out, parameters at the sender's own
// buffers, and the originator the sending thread.
struct BENCH_REQUEST {
    UMCB_DRIVER_RECORD Record = {};
    KEVENT Done;
    PIRP Carrier = NULL;
    BOOLEAN Queued = FALSE;  // the channel completes the carrier

    BENCH_REQUEST() { KeInitializeEvent(&Done, NotificationEvent, FALSE); }
    BENCH_REQUEST(const BENCH_REQUEST&) = delete;
    BENCH_REQUEST& operator=(const BENCH_REQUEST&) = delete;
    ~BENCH_REQUEST() {
        if (Queued) Wait();
        if (Carrier) IoFreeIrp(Carrier);
    }

    VOID AddParameter(USHORT Direction, USHORT Tag, ULONG Length, PVOID Buffer) {
        Record.Parameters[Record.ParameterCount++] = {Direction, Tag, Length, Buffer};
    }

    static VOID Complete(PIRP Carrier, NTSTATUS Status) {
        Carrier->IoStatus.Status = Status;
        Carrier->IoStatus.Information = 0;
        IoCompleteRequest(Carrier, IO_NO_INCREMENT);
    }
    static NTSTATUS Prepare(PIRP Carrier, PVOID Context, PULONG State, PUMCB_DRIVER_RECORD Record) {
        *Record = ((BENCH_REQUEST*)IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others.Argument1)->Record;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Reply(PIRP Carrier, PVOID Context, PULONG State, NTSTATUS Status, PUMCB_DRIVER_RECORD Record) {
        Complete(Carrier, Status);
        return STATUS_SUCCESS;
    }
    static VOID Error(PIRP Carrier, PVOID Context, ULONG State, NTSTATUS Status) { Complete(Carrier, Status); }

    // FALSE when it could not be queued.
    BOOLEAN Send(PUMCB_CHANNEL Channel) {
        Carrier = ChannelAllocateRequestIrp(&Done, NULL, NULL);
        if (!Carrier) return FALSE;
        IoGetCurrentIrpStackLocation(Carrier)->Parameters.Others.Argument1 = this;
        Queued = ChannelSendRequest(NULL, Carrier, NULL, PsGetCurrentProcess(), PsGetCurrentThread(), NULL, Channel,
                                    NULL, TRUE, UMCB_MODE_TIMED, Prepare, Reply, Error) == STATUS_PENDING;
        return Queued;
    }
    // The carrier's final status.
    NTSTATUS Wait() {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
        return Carrier->IoStatus.Status;
    }
};

// A small request's buffers: a record's worth of data there and as much back.
struct SMALL_BUFFERS {
    UCHAR There[SmallRequestBytes] = {};
    UCHAR Back[SmallRequestBytes] = {};

    VOID AddTo(BENCH_REQUEST& Request) {
        Request.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 1, SmallRequestBytes, There);
        Request.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 2, SmallRequestBytes, Back);
    }
};

// One small request after another from this sender thread, on the shared serving side
// (there once the threads have started together).
template <typename SERVING>
VOID SmallRoundTrips(benchmark::State& State) {
    SMALL_BUFFERS buffers;
    PUMCB_CHANNEL channel = NULL;
    LOOP_CLOCK clock;
    for (auto _ : State) {
        if (!channel) channel = SHARED_SERVING<SERVING>::Current->Channel;
        BENCH_REQUEST request;
        buffers.AddTo(request);
        if (!request.Send(channel) || !NT_SUCCESS(request.Wait())) State.SkipWithError("a round trip failed");
        clock.Mark();
    }
    ReportRoundTrips(State, clock.Finish(State));
}

// Serving threads by senders: the scaling matrix.
VOID BM_ChannelRoundTrip(benchmark::State& State) {
    SHARED_SERVING<SERVED_CHANNEL> serving(State, State.range(0));
    SmallRoundTrips<SERVED_CHANNEL>(State);
}

// Pool workers (0: the pool's default size) by senders.
VOID BM_PoolRoundTrip(benchmark::State& State) {
    SHARED_SERVING<POOLED_CHANNEL> serving(State, State.range(0));
    SmallRoundTrips<POOLED_CHANNEL>(State);
}

// The same with a heap block taken and given back for each request.
VOID BM_PoolHeapRoundTrip(benchmark::State& State) {
    SHARED_SERVING<HEAP_POOLED_CHANNEL> serving(State, State.range(0));
    SmallRoundTrips<HEAP_POOLED_CHANNEL>(State);
}

// The round trip's own work with no hand-off in it: one thread of the serving process sends
// the next request before its exchange answers the last one and takes the next at once, so
// it never waits and nothing spins. "cpu_ns" is the thread's CPU time per round trip: beside
// the other rows it tells the work of the two sides from what their hand-offs cost, and a
// loaded machine moves it far less than a time of two threads.
VOID BM_ChannelSerialRoundTrip(benchmark::State& State) {
    PEPROCESS process = NULL;
    PUMCB_CHANNEL channel = NULL;
    HANDLE handle = NULL;
    PlatCreateProcess({}, &process);
    ChannelHarnessCreate(process, MountTimeoutMs, NULL, &channel, &handle);
    PlatRunInProcess(process, [&] {
        PUMCB_EXCHANGE_BLOCK block = BenchAllocateExchangeBlock();
        HANDLE thread = block ? BenchAttachThread(handle) : NULL;
        SMALL_BUFFERS buffers;
        BOOLEAN sent = TRUE;
        auto send = [&] {
            auto request = std::make_unique<BENCH_REQUEST>();
            buffers.AddTo(*request);
            sent = request->Send(channel) && sent;
            return request;
        };
        std::unique_ptr<BENCH_REQUEST> last = send();
        if (!thread || !NT_SUCCESS(BenchExchange(thread, block))) {
            State.SkipWithError("no serving thread");
        } else {
            struct timespec cpuStart, cpuEnd;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
            LOOP_CLOCK clock;
            for (auto _ : State) {
                std::unique_ptr<BENCH_REQUEST> next = send();
                block->ReplyStatus = 0;
                if (!sent || !NT_SUCCESS(BenchExchange(thread, block)) || !NT_SUCCESS(last->Wait()))
                    State.SkipWithError("a round trip failed");
                last = std::move(next);
                clock.Mark();
            }
            ReportRoundTrips(State, clock.Finish(State));
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
            double cpu = (double)(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e9 + (double)(cpuEnd.tv_nsec - cpuStart.tv_nsec);
            if (State.iterations()) State.counters["cpu_ns"] = cpu / (double)State.iterations();
        }
        ChannelClose(channel, TRUE);  // the request in service ends cancelled
        last.reset();
        if (thread) NtClose(thread);
        if (block) BenchFreeExchangeBlock(block);
    });
    // The process's end closes the channel handle.
    PlatTerminateProcess(process, STATUS_SUCCESS);
    ObDereferenceObject(process);
}

// One serving thread and one sender; the payload's bytes go to the serving process and as
// many come back, from and into the same kernel buffers every time.
VOID BM_ChannelPayload(benchmark::State& State) {
    ULONG bytes = (ULONG)State.range(0);
    SERVED_CHANNEL served(1);
    auto there = std::make_unique<UCHAR[]>(bytes + 1);
    auto back = std::make_unique<UCHAR[]>(bytes + 1);
    memset(there.get(), 1, bytes);
    LOOP_CLOCK clock;
    for (auto _ : State) {
        BENCH_REQUEST request;
        if (bytes) {
            request.AddParameter(UMCB_PARAMETER_SUPPLIED_BY_DRIVER, 1, bytes, there.get());
            request.AddParameter(UMCB_PARAMETER_FILLED_BY_SERVER, 2, bytes, back.get());
        }
        if (!request.Send(served.Channel) || !NT_SUCCESS(request.Wait())) State.SkipWithError("a round trip failed");
        clock.Mark();
    }
    double nanoseconds = clock.Finish(State);
    ReportRoundTrips(State, nanoseconds);
    auto memcpyTime = MemcpyNanoseconds.find(State.range(0));
    if (memcpyTime != MemcpyNanoseconds.end() && memcpyTime->second > 0)
        State.counters["x_memcpy"] = nanoseconds / memcpyTime->second;
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)bytes * 2);
}

const std::vector<int64_t> Payloads = {0, 4 * KiB, 64 * KiB, 1024 * KiB};

BENCHMARK(BM_SpinningHandOff)->UseRealTime();
BENCHMARK(BM_SleepingHandOff)->UseRealTime();
BENCHMARK(BM_EventHandOff)->UseRealTime();
BENCHMARK(BM_EventSetAndTake)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Memcpy)->ArgName("bytes")->ArgsProduct({Payloads})->UseRealTime();
BENCHMARK(BM_ChannelSerialRoundTrip)->UseRealTime();
BENCHMARK(BM_ChannelRoundTrip)
    ->ArgName("serving_threads")
    ->ArgsProduct({{1, 2, 4, 8}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->ArgName("pool_workers")->ArgsProduct({{1, 0}})->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolHeapRoundTrip)->ArgName("pool_workers")->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ChannelPayload)->ArgName("bytes")->ArgsProduct({Payloads})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = BenchTemporaryRoot("channel-bench");
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    if (root.empty() || !NT_SUCCESS(MachineCreateRoot(root, {})) || !NT_SUCCESS(MachineBoot(root, options)) ||
        !NT_SUCCESS(ChannelHarnessStart())) {
        fprintf(stderr, "channel_bench: no machine could be booted in %s\n", root.c_str());
        return 1;
    }
    // The figures are the system's, not those of the verifier's records of every IRP.
    PlatVerifierStopTrackingIrps();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& finding : MachineShutdown()) fprintf(stderr, "channel_bench: %s\n", finding.c_str());
    std::filesystem::remove_all(root);
    return 0;
}
