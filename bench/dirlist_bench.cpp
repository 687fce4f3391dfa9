// A whole listing of a directory of 10,000 files through FindFirstFileW and FindNextFileW on
// C: and on M:, the memory drive served by a process of the machine through the driver, each
// with the standard buffer and with FIND_FIRST_EX_LARGE_FETCH, as ratios of one run. Each M:
// figure carries "x_c", its time per listing over the same listing's on C:, and
// "entries_per_request", the entries the listing handed out over the kind-5 requests the
// serving process got for it (the driver locks the lister's buffer once for each request it
// sends). "idle_pct" is the machine's idle share during the run, from /proc/stat: the machine
// is shared, so read the ratios beside it. The listings run on a thread of an emulated
// program, the find data in its heap.
#include <benchmark/benchmark.h>
#include <ntos.h>
#include <platform/fault.h>
#include <platform/program.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "benchdrive.h"
#include "cputimes.h"

namespace {

constexpr int FileCount = 10000;
constexpr ULONG Listed = FileCount + 2;  // with "." and ".."
constexpr ULONG DriveRequestTimeoutMs = 30000;

std::string Root;
PEPROCESS Program = NULL;
// The time of a listing on C: by its FindFirstFileExW flags.
std::map<DWORD, double> ListingOnCNanoseconds;

using BENCH_CLOCK = std::chrono::steady_clock;

// "file-00042.dat": the names made on both drives.
std::u16string FileName(int Index) {
    std::string digits = std::to_string(Index);
    std::string name = "file-" + std::string(5 - digits.size(), '0') + digits + ".dat";
    return std::u16string(name.begin(), name.end());
}

// The entries one listing hands out; 0 when its first call fails.
ULONG ListOnce(PCWSTR Search, DWORD Flags, LPWIN32_FIND_DATAW Data) {
    HANDLE find = FindFirstFileExW(Search, FindExInfoStandard, Data, FindExSearchNameMatch, NULL, Flags);
    if (find == INVALID_HANDLE_VALUE) return 0;
    ULONG entries = 0;
    do {
        entries++;
    } while (FindNextFileW(find, Data));
    FindClose(find);
    return entries;
}

VOID MeasureListing(benchmark::State& State, PCWSTR Search, BOOLEAN OnDrive) {
    DWORD flags = (DWORD)State.range(0);
    PlatRunInProcess(Program, [&] {
        auto data = (LPWIN32_FIND_DATAW)HeapAlloc(GetProcessHeap(), 0, sizeof(WIN32_FIND_DATAW));
        PETHREAD lister = PsGetCurrentThread();
        std::atomic<ULONG> requests{0};
        if (OnDrive) {
            PlatFaultInjectAction("IoAllocateMdl", 0, [&] {
                if (PsGetCurrentThread() == lister) requests++;
            });
        }
        ULONGLONG entries = 0;
        CPU_TIMES cpu = ReadCpuTimes();
        auto start = BENCH_CLOCK::now();
        for (auto _ : State) {
            ULONG listed = ListOnce(Search, flags, data);
            if (listed != Listed) {
                State.SkipWithError("the listing did not give every file once");
                break;
            }
            entries += listed;
        }
        double nanoseconds = std::chrono::duration<double, std::nano>(BENCH_CLOCK::now() - start).count() /
                             (double)State.iterations();
        PlatFaultClear("IoAllocateMdl");
        HeapFree(GetProcessHeap(), 0, data);
        State.counters["idle_pct"] = IdlePercent(cpu, ReadCpuTimes());
        State.SetItemsProcessed((int64_t)entries);
        if (!OnDrive) {
            ListingOnCNanoseconds[flags] = nanoseconds;
            return;
        }
        if (requests) State.counters["entries_per_request"] = (double)entries / (double)requests;
        if (ListingOnCNanoseconds.count(flags)) State.counters["x_c"] = nanoseconds / ListingOnCNanoseconds[flags];
    });
}

VOID BM_ListingOnC(benchmark::State& State) { MeasureListing(State, u"C:\\list\\*", FALSE); }
VOID BM_ListingOnDrive(benchmark::State& State) { MeasureListing(State, u"M:\\list\\*", TRUE); }

// The argument is FindFirstFileExW's flags: the standard buffer, then the large fetch.
BENCHMARK(BM_ListingOnC)->Arg(0)->Arg(FIND_FIRST_EX_LARGE_FETCH)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingOnDrive)->Arg(0)->Arg(FIND_FIRST_EX_LARGE_FETCH)->UseRealTime()->Unit(benchmark::kMillisecond);

// C:'s files straight into the root's folder, before the machine boots.
BOOLEAN PrepareFilesOnC() {
    std::filesystem::path list = std::filesystem::path(Root) / "C" / "list";
    std::filesystem::create_directories(list);
    for (int i = 0; i < FileCount; i++) {
        std::u16string name = FileName(i);
        std::ofstream file(list / std::string(name.begin(), name.end()));
        if (!file) return FALSE;
    }
    return TRUE;
}

// M:'s files, made by the program.
BOOLEAN PrepareFilesOnDrive() {
    BOOLEAN done = FALSE;
    PlatRunInProcess(Program, [&] {
        if (!CreateDirectoryW(u"M:\\list", NULL)) return;
        for (int i = 0; i < FileCount; i++) {
            std::u16string path = u"M:\\list\\" + FileName(i);
            HANDLE file = CreateFileW((LPCWSTR)path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
            if (file == INVALID_HANDLE_VALUE) return;
            CloseHandle(file);
        }
        done = TRUE;
    });
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    return BenchRunWithDrive("dirlist_bench", DriveRequestTimeoutMs, &Root, &Program, PrepareFilesOnC, PrepareFilesOnDrive);
}
