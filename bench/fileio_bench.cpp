// The platform's own cost of file work on C:, as ratios to the same work done with POSIX calls
// on the root's C folder in the same run: create, write, read back and close a small file
// (4 KiB), and read a 16 MiB file sequentially in 64 KiB chunks. The POSIX references run
// first; each Win32 figure carries "x_posix", its time per iteration over the reference's.
// "idle_pct" is the machine's idle share during the run, from /proc/stat: the machine is
// shared, so read the ratios beside it. The Win32 loops run on a thread of an emulated
// program, their buffers in its heap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <platform/verifier.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "benchroot.h"
#include "cputimes.h"

namespace {

constexpr DWORD SmallFileBytes = 4 * 1024;
constexpr DWORD ChunkBytes = 64 * 1024;
constexpr DWORD LargeFileBytes = 16 * 1024 * 1024;

std::string Root;
PEPROCESS Program = NULL;
std::map<std::string, double> PosixNanoseconds;  // by the work's name

using BENCH_CLOCK = std::chrono::steady_clock;

// Times a loop and reports its idle share; the POSIX reference is kept by name, a Win32
// figure is reported against it.
template <typename BODY>
VOID MeasureLoop(benchmark::State& State, const std::string& Work, BOOLEAN Posix, BODY Body) {
    CPU_TIMES cpu = ReadCpuTimes();
    auto start = BENCH_CLOCK::now();
    for (auto _ : State) {
        if (!Body()) {
            State.SkipWithError("the file work failed");
            return;
        }
    }
    double nanoseconds = std::chrono::duration<double, std::nano>(BENCH_CLOCK::now() - start).count() /
                         (double)State.iterations();
    State.counters["idle_pct"] = IdlePercent(cpu, ReadCpuTimes());
    if (Posix) {
        PosixNanoseconds[Work] = nanoseconds;
    } else if (PosixNanoseconds.count(Work)) {
        State.counters["x_posix"] = nanoseconds / PosixNanoseconds[Work];
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (Work == "small" ? 2 * SmallFileBytes : ChunkBytes));
}

std::string HostPath(const char* Name) { return Root + "/C/bench/" + Name; }

VOID BM_PosixSmallFile(benchmark::State& State) {
    std::string path = HostPath("small-posix");
    std::string data(SmallFileBytes, 's'), back(SmallFileBytes, 0);
    MeasureLoop(State, "small", TRUE, [&] {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool done = write(fd, data.data(), data.size()) == (ssize_t)data.size() && lseek(fd, 0, SEEK_SET) == 0 &&
                    read(fd, back.data(), back.size()) == (ssize_t)back.size();
        close(fd);
        return done;
    });
}

VOID BM_Win32SmallFile(benchmark::State& State) {
    PlatRunInProcess(Program, [&] {
        auto data = (char*)HeapAlloc(GetProcessHeap(), 0, SmallFileBytes);
        auto back = (char*)HeapAlloc(GetProcessHeap(), 0, SmallFileBytes);
        memset(data, 's', SmallFileBytes);
        MeasureLoop(State, "small", FALSE, [&] {
            HANDLE file = CreateFileW(u"C:\\bench\\small-win32", GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                      0, NULL);
            if (file == INVALID_HANDLE_VALUE) return false;
            DWORD written = 0, read = 0;
            bool done = WriteFile(file, data, SmallFileBytes, &written, NULL) && written == SmallFileBytes &&
                        SetFilePointer(file, 0, NULL, FILE_BEGIN) == 0 &&
                        ReadFile(file, back, SmallFileBytes, &read, NULL) && read == SmallFileBytes;
            CloseHandle(file);
            return done;
        });
        HeapFree(GetProcessHeap(), 0, data);
        HeapFree(GetProcessHeap(), 0, back);
    });
}

VOID BM_PosixSequentialRead(benchmark::State& State) {
    int fd = open(HostPath("large").c_str(), O_RDONLY | O_CLOEXEC);
    std::string chunk(ChunkBytes, 0);
    off_t offset = 0;
    MeasureLoop(State, "sequential", TRUE, [&] {
        if (offset >= LargeFileBytes) offset = 0;
        ssize_t got = pread(fd, chunk.data(), ChunkBytes, offset);
        offset += ChunkBytes;
        return got == ChunkBytes;
    });
    close(fd);
}

VOID BM_Win32SequentialRead(benchmark::State& State) {
    PlatRunInProcess(Program, [&] {
        HANDLE file = CreateFileW(u"C:\\bench\\large", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        auto chunk = (char*)HeapAlloc(GetProcessHeap(), 0, ChunkBytes);
        DWORD offset = 0;
        MeasureLoop(State, "sequential", FALSE, [&] {
            if (offset >= LargeFileBytes) {
                offset = 0;
                if (SetFilePointer(file, 0, NULL, FILE_BEGIN) != 0) return false;
            }
            DWORD read = 0;
            offset += ChunkBytes;
            return ReadFile(file, chunk, ChunkBytes, &read, NULL) && read == ChunkBytes;
        });
        HeapFree(GetProcessHeap(), 0, chunk);
        CloseHandle(file);
    });
}

BENCHMARK(BM_PosixSmallFile)->UseRealTime();
BENCHMARK(BM_Win32SmallFile)->UseRealTime();
BENCHMARK(BM_PosixSequentialRead)->UseRealTime();
BENCHMARK(BM_Win32SequentialRead)->UseRealTime();

BOOLEAN PrepareFiles() {
    std::filesystem::create_directories(Root + "/C/bench");
    std::ofstream large(HostPath("large"), std::ios::binary);
    std::string chunk(ChunkBytes, 'L');
    for (DWORD written = 0; written < LargeFileBytes; written += ChunkBytes) large.write(chunk.data(), ChunkBytes);
    return large.good();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Root = BenchTemporaryRoot("fileio-bench");
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    if (Root.empty() || !NT_SUCCESS(MachineCreateRoot(Root, {})) || !PrepareFiles() ||
        !NT_SUCCESS(MachineBoot(Root, options)) || !NT_SUCCESS(PlatCreateProcess({}, &Program))) {
        fprintf(stderr, "fileio_bench: no machine could be booted in %s\n", Root.c_str());
        return 1;
    }
    // The figures are the file path's, not those of the verifier's records of every IRP.
    PlatVerifierStopTrackingIrps();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PlatTerminateProcess(Program, STATUS_SUCCESS);
    ObDereferenceObject(Program);
    for (const std::string& finding : MachineShutdown()) fprintf(stderr, "fileio_bench: %s\n", finding.c_str());
    std::filesystem::remove_all(Root);
    return 0;
}
