// The I/O manager's test driver and fixture. The driver, "iotest", has a named device
// \Device\IoTest (linked as \DosDevices\IoTest) and an unnamed one; creates, cleanups and
// closes are counted, a few control codes are answered as their transfer method asks, and
// a test may take over the other requests with a handler.
#pragma once

#include <machine_test.h>
#include <ntos.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#define IOTEST_TYPE 0x8000
#define IOCTL_IOTEST_ECHO CTL_CODE(IOTEST_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_IOTEST_OVERFLOW CTL_CODE(IOTEST_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_IOTEST_FAIL CTL_CODE(IOTEST_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_IOTEST_NEITHER CTL_CODE(IOTEST_TYPE, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_IOTEST_OUT_DIRECT CTL_CODE(IOTEST_TYPE, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_IOTEST_READ CTL_CODE(IOTEST_TYPE, 0x805, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_IOTEST_WRITE CTL_CODE(IOTEST_TYPE, 0x806, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_IOTEST_READ_WRITE CTL_CODE(IOTEST_TYPE, 0x807, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define FSCTL_IOTEST_CODE CTL_CODE(IOTEST_TYPE, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct IOTEST_STATE {
    std::atomic<LONG> Creates{0};
    std::atomic<LONG> Cleanups{0};
    std::atomic<LONG> Closes{0};
    std::atomic<NTSTATUS> CreateStatus{STATUS_SUCCESS};
    std::mutex Lock;
    std::u16string LastFileName;  // of the last create
    PFILE_OBJECT LastCreateFileObject = NULL;
    PFILE_OBJECT LastRelatedFileObject = NULL;
    ACCESS_MASK LastDesiredAccess = 0;     // from the create's security context
    BOOLEAN LastCreateHadSubject = FALSE;  // its access state carried the caller's token
    ULONG LastCreateOptions = 0;           // disposition << 24 | options
    USHORT LastShareAccess = 0;
    KPROCESSOR_MODE LastRequestorMode = KernelMode;
    UCHAR LastCreateFlags = 0;  // the create's stack location flags
    ULONG LastRequestorProcessId = 0;
    UCHAR LastMinorFunction = 0;
    // Takes every request but create, cleanup and close when set.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> Handler;
    // Answers the creates (once they are recorded and counted) when set.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> CreateHandler;
};
extern IOTEST_STATE IoTestState;
extern PDEVICE_OBJECT IoTestNamedDevice;
extern PDEVICE_OBJECT IoTestUnnamedDevice;

// Completes a request with the status and information given, and returns the status.
NTSTATUS IoTestFinish(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

NTSTATUS IoTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// "\Device\IoTest" and the like, as a counted string over the literal.
inline UNICODE_STRING IoTestString(PCWSTR Text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

// Opens a name with NtCreateFile in the calling thread's previous mode.
NTSTATUS IoTestOpen(PCWSTR Name, ACCESS_MASK Access, ULONG Options, PHANDLE Handle);
// NtCreateFile as a program calls it, every argument in the program's own memory; the file
// shared for reading, writing and deleting.
NTSTATUS IoTestUserCreate(const std::u16string& Path, ACCESS_MASK Access, ULONG Options, ULONG Disposition,
                          PHANDLE Handle);

class IoTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs Body as a thread of an ordinary (non-administrator) program.
    void RunAsUser(std::function<void()> Body) { RunAsProgram({}, std::move(Body)); }

    PDRIVER_OBJECT driver_ = NULL;
};

// A test whose driver answers every request through Serve; the named device's flags, which
// such tests change, are put back afterwards.
class IoServingTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        if (HasFatalFailure()) return;
        flags_ = IoTestNamedDevice->Flags;
        IoTestState.Handler = [this](PDEVICE_OBJECT DeviceObject, PIRP Irp) { return Serve(DeviceObject, Irp); };
    }
    void TearDown() override {
        if (IoTestNamedDevice) IoTestNamedDevice->Flags = flags_;
        IoTest::TearDown();
    }
    virtual NTSTATUS Serve(PDEVICE_OBJECT DeviceObject, PIRP Irp) = 0;

    ULONG flags_ = 0;  // the named device's, as the test found them
};
