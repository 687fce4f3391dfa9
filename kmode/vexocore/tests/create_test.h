// The create tests' fixture: a mounted volume whose serving thread answers raw records from a
// small tree of names kept by the test (kind 8 for a name's information, kind 1 for opens
// and creations, which it logs, and kind 17 for a name by id), and programs' and kernel
// code's opens through the I/O manager, each kept until the test drops it.
#pragma once

#include <umcbfile.h>

#include <map>
#include <string>
#include <vector>

#include "volmount_test.h"

// What the serving thread has of a name.
struct SERVED_FILE {
    ULONG Attributes = FILE_ATTRIBUTE_NORMAL;
    ULONGLONG FileId = 0;
    std::u16string TrueName;  // answered as the stored name when not empty
    std::u16string Path;      // as served (set by the fixture)
};

// A kind-1 request as the serving thread saw it.
struct CREATE_SEEN {
    USHORT SubKind;
    std::u16string Path;
    ULONG Options;
    ULONG DesiredAccess;
    USHORT ShareAccess;
    USHORT Disposition;
    USHORT Attributes;
};

std::u16string TextOf(SERVING_THREAD* Serving, ULONG Index);

struct VOLUME_STATE {
    ULONG DirectOpens;
    ULONG OpenFiles;
    ULONG ReadOnlyOpens;
    BOOLEAN Locked;
    ULONG Handles;  // handle records of volume opens
};
BOOLEAN operator==(const VOLUME_STATE& A, const VOLUME_STATE& B);
VOLUME_STATE StateOf(PVCB Vcb);

class CreateTest : public VolumeMountTest {
protected:
    // The mount flags of the volume the fixture mounts.
    virtual ULONG MountFlags() const { return 0; }
    // The volume's request time-out in machine milliseconds, 0 for none.
    virtual ULONG RequestTimeoutMs() const { return 0; }
    // Whether a program's opens are for synchronous I/O (a request of an asynchronous one
    // may stay pending while its caller goes on).
    virtual BOOLEAN SynchronousOpens() const { return TRUE; }
    void SetUp() override;
    void TearDown() override;

    // The program's open of the volume's name with Suffix, on a thread of its own, or kernel
    // code's without a program (a kernel-mode call, on a thread of a process of its own, so
    // its close is not delayed as a system thread's is).
    OPEN_ANSWER Open(PEPROCESS Program, ACCESS_MASK Access, ULONG Share, ULONG Disposition = FILE_OPEN,
                     ULONG Options = 0, const std::u16string& Suffix = u"", ULONG Attributes = 0);
    // The handle closed, as its program or kernel code closes it.
    VOID Drop(PEPROCESS Program, HANDLE Handle);
    // The program's open of Name relative to its handle Related, kept as Open keeps it.
    NTSTATUS OpenRelative(PEPROCESS Program, HANDLE Related, const std::u16string& Name, ULONG Options = 0);
    // The program's open by file id relative to its open of the volume, kept as Open keeps it.
    NTSTATUS OpenById(PEPROCESS Program, HANDLE Volume, ULONGLONG FileId, ULONG Disposition);
    // Attempt runs with the Nth call of Routine failing, N = 1, 2, ... until it makes that
    // many calls no more; each attempt that fails is checked by Failed, each that succeeds
    // (a thread of the serving process took the failure) dropped.
    VOID FailEachCall(const char* Routine, std::function<NTSTATUS()> Attempt, std::function<void(ULONG Nth)> Failed);
    VOID DropAll();
    PFILE_OBJECT FileObjectOf(PEPROCESS Program, HANDLE Handle);
    PCCB CcbOf(PEPROCESS Program, HANDLE Handle) { return (PCCB)FileObjectOf(Program, Handle)->FsContext2; }

    // The tree: paths from the root ("\dir\file"), compared without case.
    VOID Serve(const std::u16string& Path, const SERVED_FILE& File);
    BOOLEAN IsServed(const std::u16string& Path);
    // Requests the serving thread took since the test began, by kind.
    ULONG Requests(USHORT Kind);
    std::vector<CREATE_SEEN> Creates();
    // The next kind-1 request answers this Windows error, once.
    VOID FailNextCreate(ULONG Error);
    // Runs on the serving thread while it holds the next kind-1 request, once.
    VOID DuringNextCreate(std::function<void(SERVING_THREAD*)> Action);

    // The record that Path names in the name tree, or none.
    PLINK_OBJECT LinkOf(const std::u16string& Path);

    BUS_STORAGE* storage_ = nullptr;
    PVCB vcb_ = nullptr;
    PEPROCESS user_ = nullptr;
    PEPROCESS kernelCaller_ = nullptr;
    std::u16string link_;  // of storage_, made before any fault is injected
    std::vector<std::pair<PEPROCESS, HANDLE>> opens_;

    BOOLEAN Answer(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply);

private:
    BOOLEAN AnswerInformation(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply);
    BOOLEAN AnswerCreate(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply);
    BOOLEAN AnswerNameById(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply);

    // Under storage_->Lock.
    std::map<std::u16string, SERVED_FILE> tree_;
    std::map<USHORT, ULONG> requests_;
    std::vector<CREATE_SEEN> creates_;
    ULONG failNextCreate_ = 0;
    std::function<void(SERVING_THREAD*)> duringNextCreate_;
    ULONG nextContext_ = 0x1000;
};
