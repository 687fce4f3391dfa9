// The platform's own cost of file work on C:, and the same work on M:, the memory drive served
// by a process of the machine through the driver, as ratios of one run: create, write, read
// back and close a small file (4 KiB), and read a 16 MiB file sequentially in 64 KiB chunks,
// on one thread and on eight at once.
// The POSIX references on the root's C folder run first, then C:, then M:; each Win32 figure
// carries "x_posix", its time per iteration over the POSIX reference's, and each M: figure
// "x_c", its time over the same work's on C:. "idle_pct" is the machine's idle share during
// the run, from /proc/stat: the machine is shared, so read the ratios beside it. The Win32
// loops run on a thread of an emulated program, their buffers in its heap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <ntos.h>
#include <platform/program.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "benchdrive.h"
#include "benchloop.h"

namespace {

constexpr DWORD SmallFileBytes = 4 * 1024;
constexpr DWORD ChunkBytes = 64 * 1024;
constexpr DWORD LargeFileBytes = 16 * 1024 * 1024;

constexpr ULONG DriveRequestTimeoutMs = 30000;

std::string Root;
PEPROCESS Program = NULL;
// The reference times by the work's name: POSIX on the root's folder, Win32 on C:.
std::map<std::string, double> PosixNanoseconds;
std::map<std::string, double> DriveCNanoseconds;

enum BENCH_PLACE { OnHost, OnC, OnDrive };

// Times a loop and reports its idle share; the references are kept by name, and a figure is
// reported against those of the places before it. Run on several threads, each times its own
// loop, the first keeps the reference and the ratios are the threads' average.
template <typename BODY>
VOID MeasureLoop(benchmark::State& State, const std::string& Work, BENCH_PLACE Place, BODY Body) {
    double nanoseconds = BenchTimeLoop(State, Body);
    if (!nanoseconds) return;
    if (Place == OnHost && State.thread_index() == 0) PosixNanoseconds[Work] = nanoseconds;
    if (Place == OnC && State.thread_index() == 0) DriveCNanoseconds[Work] = nanoseconds;
    auto ratio = [&](const std::map<std::string, double>& References) {
        return benchmark::Counter(nanoseconds / References.at(Work), benchmark::Counter::kAvgThreads);
    };
    if (Place != OnHost && PosixNanoseconds.count(Work)) State.counters["x_posix"] = ratio(PosixNanoseconds);
    if (Place == OnDrive && DriveCNanoseconds.count(Work)) State.counters["x_c"] = ratio(DriveCNanoseconds);
    State.SetBytesProcessed((int64_t)State.iterations() * (Work == "small" ? 2 * SmallFileBytes : ChunkBytes));
}

std::string HostPath(const char* Name) { return Root + "/C/bench/" + Name; }

VOID BM_PosixSmallFile(benchmark::State& State) {
    std::string path = HostPath("small-posix");
    std::string data(SmallFileBytes, 's'), back(SmallFileBytes, 0);
    MeasureLoop(State, "small", OnHost, [&] {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool done = write(fd, data.data(), data.size()) == (ssize_t)data.size() && lseek(fd, 0, SEEK_SET) == 0 &&
                    read(fd, back.data(), back.size()) == (ssize_t)back.size();
        close(fd);
        return done;
    });
}

VOID Win32SmallFile(benchmark::State& State, BENCH_PLACE Place, PCWSTR Path) {
    PlatRunInProcess(Program, [&] {
        auto data = (char*)HeapAlloc(GetProcessHeap(), 0, SmallFileBytes);
        auto back = (char*)HeapAlloc(GetProcessHeap(), 0, SmallFileBytes);
        memset(data, 's', SmallFileBytes);
        MeasureLoop(State, "small", Place, [&] {
            HANDLE file = CreateFileW(Path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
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

VOID BM_Win32SmallFile(benchmark::State& State) { Win32SmallFile(State, OnC, u"C:\\bench\\small-win32"); }
VOID BM_DriveSmallFile(benchmark::State& State) { Win32SmallFile(State, OnDrive, u"M:\\small-win32"); }

VOID BM_PosixSequentialRead(benchmark::State& State) {
    int fd = open(HostPath("large").c_str(), O_RDONLY | O_CLOEXEC);
    std::string chunk(ChunkBytes, 0);
    off_t offset = 0;
    MeasureLoop(State, "sequential", OnHost, [&] {
        if (offset >= LargeFileBytes) offset = 0;
        ssize_t got = pread(fd, chunk.data(), ChunkBytes, offset);
        offset += ChunkBytes;
        return got == ChunkBytes;
    });
    close(fd);
}

// Each thread of the run reads the file from its start on, through a handle of its own:
// "sequential" on one thread, "shared" on eight at once, where what their reads share (the
// file's blocks, their locks) shows.
VOID Win32SequentialRead(benchmark::State& State, BENCH_PLACE Place, PCWSTR Path) {
    PlatRunInProcess(Program, [&] {
        HANDLE file = CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        auto chunk = (char*)HeapAlloc(GetProcessHeap(), 0, ChunkBytes);
        DWORD offset = 0;
        MeasureLoop(State, State.threads() == 1 ? "sequential" : "shared", Place, [&] {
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

VOID BM_Win32SequentialRead(benchmark::State& State) { Win32SequentialRead(State, OnC, u"C:\\bench\\large"); }
VOID BM_DriveSequentialRead(benchmark::State& State) { Win32SequentialRead(State, OnDrive, u"M:\\large"); }

BENCHMARK(BM_PosixSmallFile)->UseRealTime();
BENCHMARK(BM_Win32SmallFile)->UseRealTime();
BENCHMARK(BM_DriveSmallFile)->UseRealTime();
BENCHMARK(BM_PosixSequentialRead)->UseRealTime();
BENCHMARK(BM_Win32SequentialRead)->UseRealTime();
BENCHMARK(BM_DriveSequentialRead)->UseRealTime();
BENCHMARK(BM_Win32SequentialRead)->Name("BM_Win32SharedSequentialRead")->UseRealTime()->Threads(8);
BENCHMARK(BM_DriveSequentialRead)->Name("BM_DriveSharedSequentialRead")->UseRealTime()->Threads(8);

BOOLEAN PrepareFiles() {
    std::filesystem::create_directories(Root + "/C/bench");
    std::ofstream large(HostPath("large"), std::ios::binary);
    std::string chunk(ChunkBytes, 'L');
    for (DWORD written = 0; written < LargeFileBytes; written += ChunkBytes) large.write(chunk.data(), ChunkBytes);
    return large.good();
}

// The large file on M:, written by the program.
BOOLEAN PrepareDriveFile() { return BenchWriteFile(Program, u"M:\\large", LargeFileBytes, 'L'); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    return BenchRunWithDrive("fileio_bench", DriveRequestTimeoutMs, &Root, &Program, PrepareFiles, PrepareDriveFile);
}
