// The memory drive served as M: for a benchmark: the driver registered from TORV6_IMAGE, and a
// serving process of the machine that mounts the drive and serves it until StopDrive; and a
// whole run of a benchmark program around it.
#pragma once

#include <benchmark/benchmark.h>
#include <ntos.h>
#include <platform/machine.h>
#include <platform/program.h>
#include <platform/verifier.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <memhost.h>

#include "benchroot.h"

struct BENCH_DRIVE {
    PEPROCESS Server = NULL;
    PETHREAD Serving = NULL;
    std::atomic<DWORD> Served{ERROR_IO_PENDING};
    std::atomic<bool> Stop{false};
    VOID (*Configure)(MemDriveFileSystem& Drive) = NULL;  // the drive's options, before it is served
};

// Returns once M: is served, or its serving failed (Drive->Served tells the error).
inline BOOLEAN ServeDrive(BENCH_DRIVE* Drive, ULONG RequestTimeoutMs) {
    BOOLEAN registered;
    if (!NT_SUCCESS(MemDriveRegisterDriver(TORV6_IMAGE, &registered))) return FALSE;
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = u"MemDrive.exe";
    options.Administrator = TRUE;
    if (!NT_SUCCESS(PlatCreateProcess(options, &Drive->Server))) return FALSE;
    NTSTATUS status = PlatStartThreadInProcess(
        Drive->Server,
        [Drive, RequestTimeoutMs] {
            MemDriveFileSystem drive;
            if (Drive->Configure) Drive->Configure(drive);
            Drive->Served = MemDriveServe(drive, RequestTimeoutMs);
            while (Drive->Served == NO_ERROR && !Drive->Stop) Sleep(10);
            MemDriveUnserve(drive);
        },
        &Drive->Serving);
    if (!NT_SUCCESS(status)) return FALSE;
    while (Drive->Served == ERROR_IO_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Drive->Served == NO_ERROR;
}

// Unmounts M: and ends the serving process.
inline VOID StopDrive(BENCH_DRIVE* Drive) {
    Drive->Stop = true;
    if (Drive->Serving) {
        KeWaitForSingleObject(Drive->Serving, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Drive->Serving);
    }
    if (Drive->Server) {
        PlatTerminateProcess(Drive->Server, STATUS_SUCCESS);
        ObDereferenceObject(Drive->Server);
    }
}

// A file of Bytes bytes of Fill written by Program at Path (in 64 KiB writes, from its heap).
inline BOOLEAN BenchWriteFile(PEPROCESS Program, PCWSTR Path, DWORD Bytes, char Fill) {
    constexpr DWORD ChunkBytes = 64 * 1024;
    BOOLEAN done = FALSE;
    PlatRunInProcess(Program, [&] {
        HANDLE file = CreateFileW(Path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) return;
        auto chunk = (char*)HeapAlloc(GetProcessHeap(), 0, ChunkBytes);
        done = chunk != NULL;
        if (done) memset(chunk, Fill, ChunkBytes);
        for (DWORD written = 0; done && written < Bytes; written += ChunkBytes) {
            DWORD count = 0, size = Bytes - written < ChunkBytes ? Bytes - written : ChunkBytes;
            done = WriteFile(file, chunk, size, &count, NULL) && count == size;
        }
        HeapFree(GetProcessHeap(), 0, chunk);
        CloseHandle(file);
    });
    return done;
}

// A run: a fresh root in *Root (PrepareRoot fills it before the machine boots), the machine
// booted, *Program created, M: served and filled by PrepareDrive, the benchmarks run, then all
// of it taken down and the root removed. main's exit code.
inline int BenchRunWithDrive(const char* Name, ULONG RequestTimeoutMs, std::string* Root, PEPROCESS* Program,
                             BOOLEAN (*PrepareRoot)(), BOOLEAN (*PrepareDrive)()) {
    *Root = BenchTemporaryRoot(Name);
    MACHINE_BOOT_OPTIONS options;
    options.StartServices = FALSE;
    if (Root->empty() || !NT_SUCCESS(MachineCreateRoot(*Root, {})) || !PrepareRoot() ||
        !NT_SUCCESS(MachineBoot(*Root, options)) || !NT_SUCCESS(PlatCreateProcess({}, Program))) {
        fprintf(stderr, "%s: no machine could be booted in %s\n", Name, Root->c_str());
        if (!Root->empty()) std::filesystem::remove_all(*Root);
        return 1;
    }
    BENCH_DRIVE drive;
    int exitCode = 0;
    if (!ServeDrive(&drive, RequestTimeoutMs) || !PrepareDrive()) {
        fprintf(stderr, "%s: M: could not be served and filled (error %u)\n", Name, (unsigned)drive.Served.load());
        exitCode = 1;
    } else {
        // The figures are the system's, not those of the verifier's records of every IRP.
        PlatVerifierStopTrackingIrps();
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    StopDrive(&drive);
    PlatTerminateProcess(*Program, STATUS_SUCCESS);
    ObDereferenceObject(*Program);
    for (const std::string& finding : MachineShutdown()) fprintf(stderr, "%s: %s\n", Name, finding.c_str());
    std::filesystem::remove_all(*Root);
    return exitCode;
}
