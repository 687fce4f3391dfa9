// The file system behind C: driven as the I/O manager drives it: a machine whose system
// disk is mounted, and opens of the test's own that send each request kind as an IRP to the
// volume device, from the calling (system) thread. Every request names its file object, so
// the end-to-end tests move to the Nt calls by replacing TEST_OPEN's bodies.
#pragma once

#include "../../fsrtl/tests/fsrtltest.h"

#include <functional>

#include <memory>
#include <string>
#include <vector>

struct TEST_CREATE {
    ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
    ULONG Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG Disposition = FILE_OPEN_IF;
    ULONG Options = 0;
    ULONG Attributes = 0;
    UCHAR Flags = 0;  // SL_OPEN_TARGET_DIRECTORY
    PSECURITY_DESCRIPTOR Descriptor = NULL;  // the creator's, as the object attributes carry it
};

// One file object of the test. Its handle is cleaned up and the object closed when it goes.
class TEST_OPEN {
public:
    explicit TEST_OPEN(PDEVICE_OBJECT Volume);
    ~TEST_OPEN();
    TEST_OPEN(const TEST_OPEN&) = delete;
    TEST_OPEN& operator=(const TEST_OPEN&) = delete;

    NTSTATUS Create(const std::u16string& Name, const TEST_CREATE& Args = {}, TEST_OPEN* Related = NULL);
    // The handle's cleanup and the object's close; Close does both.
    NTSTATUS Cleanup();
    NTSTATUS CloseObject();
    VOID Close();
    BOOLEAN IsOpen() const { return opened_; }

    // Offset -1 appends (FILE_WRITE_TO_END_OF_FILE).
    NTSTATUS Write(LONGLONG Offset, const std::string& Data);
    NTSTATUS Read(LONGLONG Offset, ULONG Length, std::string* Data);
    NTSTATUS Query(FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length);
    // The file's name from the volume's root (FileNameInformation).
    std::u16string QueryName();
    template <typename RECORD>
    RECORD QueryRecord(FILE_INFORMATION_CLASS Class) {
        RECORD record = {};
        EXPECT_EQ(Query(Class, &record, sizeof(record)), STATUS_SUCCESS);
        return record;
    }
    NTSTATUS Set(FILE_INFORMATION_CLASS Class, const void* Buffer, ULONG Length, PFILE_OBJECT Target = NULL,
                 BOOLEAN Replace = FALSE);
    NTSTATUS SetEndOfFile(LONGLONG Size);
    NTSTATUS SetDelete(BOOLEAN Delete);
    // As the I/O manager renames (or links) to a full name: the target directory is opened
    // with SL_OPEN_TARGET_DIRECTORY and named in the request.
    NTSTATUS Rename(const std::u16string& NewName, BOOLEAN Replace, BOOLEAN Link = FALSE);
    // One directory query into a buffer of the length; the names it returned.
    NTSTATUS List(FILE_INFORMATION_CLASS Class, ULONG Length, const std::u16string* Pattern, UCHAR Flags,
                  std::vector<UCHAR>* Out);
    NTSTATUS QueryVolume(FS_INFORMATION_CLASS Class, PVOID Buffer, ULONG Length);
    NTSTATUS SetVolume(FS_INFORMATION_CLASS Class, const void* Buffer, ULONG Length);
    NTSTATUS Flush();
    NTSTATUS QuerySecurity(SECURITY_INFORMATION Information, std::vector<UCHAR>* Descriptor, ULONG Length = 1024);
    NTSTATUS SetSecurity(SECURITY_INFORMATION Information, PSECURITY_DESCRIPTOR Descriptor);
    // A file system control request of buffered transfer.
    NTSTATUS FsControl(ULONG Code, const void* Input, ULONG InputLength, PVOID Output = NULL, ULONG OutputLength = 0);
    // The reparse data a create answered with STATUS_REPARSE.
    const std::vector<UCHAR>& ReparseData() const { return reparse_; }

    // Requests that may wait: sent, and handed back to the caller to wait for.
    std::unique_ptr<FSTEST_IRP> StartNotify(ULONG Filter, BOOLEAN WatchTree, ULONG Length);
    std::unique_ptr<FSTEST_IRP> StartLock(LONGLONG Offset, LONGLONG Length, BOOLEAN Exclusive, BOOLEAN FailImmediately);
    NTSTATUS Unlock(LONGLONG Offset, LONGLONG Length);
    std::unique_ptr<FSTEST_IRP> StartFsControl(ULONG Code);
    // What a notification request returned: (action, name) pairs.
    static std::vector<std::pair<ULONG, std::u16string>> Changes(FSTEST_IRP* Irp);

    PFILE_OBJECT FileObject() { return fileObject_.get(); }
    ULONG_PTR Information() const { return information_; }

private:
    NTSTATUS Send(UCHAR Major, UCHAR Minor, const std::function<void(FSTEST_IRP*)>& Setup);
    std::unique_ptr<FSTEST_IRP> Start(UCHAR Major, UCHAR Minor, const std::function<void(FSTEST_IRP*)>& Setup);

    PDEVICE_OBJECT volume_;
    std::unique_ptr<FILE_OBJECT> fileObject_;
    std::u16string name_;
    BOOLEAN opened_ = FALSE;
    BOOLEAN cleanedUp_ = FALSE;
    ULONG_PTR information_ = 0;
    std::vector<UCHAR> reparse_;
    std::vector<std::unique_ptr<LARGE_INTEGER>> lengths_;     // lock lengths, kept until the IRPs end
    std::vector<std::unique_ptr<std::vector<UCHAR>>> buffers_;  // buffers of waiting requests
};

class HostFsTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Shuts the machine down and boots it again, with the volume mounted anew.
    void RebootMachine();
    // Runs the body on a system thread, as the I/O manager's callers run.
    void Run(std::function<void()> Body) { RunAsSystemThread(std::move(Body)); }
    std::string HostPath(const std::string& Relative) const { return root_ + "/C/" + Relative; }
    // Bodies racing on threads of their own, each a system thread.
    void Race(const std::vector<std::function<void()>>& Bodies);
    // A file of the given contents, or a directory, made through the file system.
    void MakeFile(const std::u16string& Name, const std::string& Data = "");
    void MakeDirectory(const std::u16string& Name);

    PDEVICE_OBJECT volume_ = NULL;

private:
    void Mount();
};

// The named device, referenced (kernel mode).
PVOID TestReferenceByName(const char16_t* Name);

// The names of a listing's records of the class.
std::vector<std::u16string> TestListedNames(FILE_INFORMATION_CLASS Class, const std::vector<UCHAR>& Buffer);
