// The cache tests' file system, "cctest": files over host memory behind \Device\CcTest,
// cached as a disk file system caches them (cached reads and writes through the cache, the
// cache's paging requests served from the file's bytes), recording every request it gets,
// and the lazy-write and read-ahead callbacks among them. A test may fail paging requests
// and refuse the lazy writer's acquire.
#pragma once

#include <machine_test.h>
#include <ntos.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Callbacks and events recorded beside the requests.
#define CCTEST_ACQUIRE_LAZY 0xE0
#define CCTEST_RELEASE_LAZY 0xE1
#define CCTEST_ACQUIRE_AHEAD 0xE2
#define CCTEST_RELEASE_AHEAD 0xE3
#define CCTEST_COPY_REFUSED 0xE4  // a cached copy that could not wait answered FALSE
#define CCTEST_DEFERRED 0xE5      // a deferred write was posted (Offset: its context)

struct CCTEST_REQUEST {
    UCHAR MajorFunction;
    ULONG Flags;
    LONGLONG Offset;
    ULONG Length;
    PETHREAD Thread;
    PIRP Irp;
    PIRP TopLevel;  // the thread's top-level IRP when the request came
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN HasMdl;
    BOOLEAN InLazyWrite;  // between the file's lazy-write callbacks
    BOOLEAN InReadAhead;  // between its read-ahead callbacks
    BOOLEAN AdvanceOnly;  // an end-of-file information request's flag
    PFILE_OBJECT FileObject;
    std::u16string Name;
};

struct CCTEST_FCB {
    FSRTL_ADVANCED_FCB_HEADER Header;
    ERESOURCE Resource;
    FAST_MUTEX HeaderMutex;
    SECTION_OBJECT_POINTERS SectionObjects;
    std::u16string Name;
    std::mutex DiskLock;
    std::vector<UCHAR> Disk;  // the file's bytes on the "disk"
    std::atomic<BOOLEAN> InLazyWrite{FALSE};
    std::atomic<BOOLEAN> InReadAhead{FALSE};
};

struct CCTEST_STATE {
    std::mutex Lock;
    std::vector<CCTEST_REQUEST> Requests;
    std::map<std::u16string, CCTEST_FCB*> Files;
    // Asked before a paging request is served: any other answer than success fails it.
    std::function<NTSTATUS(const CCTEST_REQUEST&)> PagingFault;
    std::atomic<LONG> LazyRefusals{0};  // AcquireForLazyWrite answers FALSE this many times
    std::atomic<LONG> Creates{0};
    std::atomic<LONG> Closes{0};
};
extern CCTEST_STATE CcTestState;

NTSTATUS CcTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID CcTestRecord(CCTEST_REQUEST Request);
// Frees the file system's files (its unload does; a test whose machine ends under it too).
VOID CcTestForgetFiles();

class CcTest : public MachineTest {
protected:
    MACHINE_BOOT_OPTIONS BootOptions() const override {
        MACHINE_BOOT_OPTIONS options;
        options.ClockScale = 20;  // a lazy-writer scan every 50 ms of host time
        return options;
    }
    void SetUp() override;
    void TearDown() override;

    // A file the file system holds already; ValidData below its size leaves the rest
    // undefined on the disk.
    CCTEST_FCB* MakeFile(const std::u16string& Name, const std::vector<UCHAR>& Data, LONGLONG ValidData = -1);
    CCTEST_FCB* Fcb(const std::u16string& Name);
    // A kernel handle of \Device\CcTest\<Name>, opened for synchronous I/O with the options.
    HANDLE Open(const std::u16string& Name, ULONG Options = 0);
    PFILE_OBJECT FileObjectOf(HANDLE Handle);  // referenced
    NTSTATUS Read(HANDLE Handle, LONGLONG Offset, ULONG Length, std::vector<UCHAR>* Data);
    NTSTATUS Write(HANDLE Handle, LONGLONG Offset, const std::vector<UCHAR>& Data);
    NTSTATUS SetEndOfFile(HANDLE Handle, LONGLONG Size);
    std::vector<UCHAR> Disk(CCTEST_FCB* Fcb);
    // The requests recorded so far of the kind (paging ones only with Paging; of the file
    // only with a Name).
    std::vector<CCTEST_REQUEST> Requests(UCHAR MajorFunction, BOOLEAN Paging = FALSE, const std::u16string& Name = {});
    void ForgetRequests();
    // Enough lazy-writer scans end that a range dirty before the call has been through a
    // whole one.
    void WaitForLazyWrites();

    PDRIVER_OBJECT driver_ = NULL;
};

// Bytes of a pattern that tells offsets apart.
std::vector<UCHAR> CcTestPattern(SIZE_T Length, UCHAR Seed);
