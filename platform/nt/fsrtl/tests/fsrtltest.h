// Requests as a file system receives them, for driving the run-time library's packages from
// the tests: an IRP from IoAllocateIrp whose one stack location is the file system's, sent by
// a requester whose completion routine keeps the IRP and signals its completion.
#pragma once

#include <machine_test.h>
#include <ntos.h>

#include <functional>
#include <vector>

class FSTEST_IRP {
public:
    // The requester is the calling thread (its process owns byte-range locks). A request as a
    // file system has received it, its stack location the current one.
    FSTEST_IRP(UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject);
    // A request for Device as a caller above it sends one: its stack location is the next one,
    // and Call sends it.
    FSTEST_IRP(PDEVICE_OBJECT Device, UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject);
    ~FSTEST_IRP();
    FSTEST_IRP(const FSTEST_IRP&) = delete;
    FSTEST_IRP& operator=(const FSTEST_IRP&) = delete;

    PIRP Irp() const { return Irp_; }
    PIO_STACK_LOCATION Stack() const { return Stack_; }
    NTSTATUS Call() { return IoCallDriver(Device_, Irp_); }
    BOOLEAN Completed() { return KeReadStateEvent(&Done_) != 0; }
    // Waits at most the host milliseconds for the completion.
    BOOLEAN WaitCompleted(ULONG HostMs = 10000);
    NTSTATUS Status() const { return Status_; }
    ULONG_PTR Information() const { return Information_; }

private:
    static NTSTATUS OnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    VOID Prepare(UCHAR MajorFunction, UCHAR MinorFunction, PFILE_OBJECT FileObject);

    PDEVICE_OBJECT Device_ = NULL;
    PIRP Irp_;
    PIO_STACK_LOCATION Stack_;
    KEVENT Done_;
    NTSTATUS Status_ = STATUS_PENDING;
    ULONG_PTR Information_ = 0;
};

// A file object of the test's own, as a file system's create would have made it.
inline FILE_OBJECT FsTestFileObject() {
    FILE_OBJECT fileObject = {};
    fileObject.Type = IO_TYPE_FILE;
    fileObject.Size = sizeof(FILE_OBJECT);
    return fileObject;
}

// A counted string over the text, which must outlive it.
inline UNICODE_STRING FsTestString(const std::u16string& Text) {
    UNICODE_STRING string;
    string.Buffer = (PWCH)Text.data();
    string.Length = string.MaximumLength = (USHORT)(Text.size() * sizeof(WCHAR));
    return string;
}

// Runs the bodies at once, each on a thread of its own that Run (the fixture's
// RunAsSystemThread) makes a system thread, and waits for them all.
void FsTestRace(const std::function<void(std::function<void()>)>& Run, const std::vector<std::function<void()>>& Bodies);
