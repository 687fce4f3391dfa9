// Opens of a mounted volume itself, as programs and kernel code make them through the I/O
// manager: which dispositions and options open it, the exclusive open that locks the volume
// and who may make it, sharing against the opens that stand, and every allocation failing in
// turn.
#include "volmount_test.h"

namespace {

struct OPEN_ANSWER {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    HANDLE Handle = NULL;
};

// NtCreateFile of a name as a program makes it, on its own copies of the arguments.
OPEN_ANSWER CreateByName(const std::u16string& Path, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                         ULONG Options) {
    UserBuffer<WCHAR> name = UserString(Path);
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, NULL, NULL);
    UserBuffer<IO_STATUS_BLOCK> iosb;
    UserBuffer<HANDLE> handle;
    OPEN_ANSWER answer;
    answer.Status = NtCreateFile(handle, Access | SYNCHRONIZE, &attributes, iosb, NULL, 0, Share, Disposition,
                                 Options | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    answer.Information = iosb->Information;
    answer.Handle = *handle;
    return answer;
}

// The same open as kernel code makes it: the serving process hears nothing of it.
OPEN_ANSWER KernelCreateByName(const std::u16string& Path, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                               ULONG Options) {
    UNICODE_STRING name = {(USHORT)(Path.size() * sizeof(WCHAR)), (USHORT)(Path.size() * sizeof(WCHAR)),
                           (PWSTR)Path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK iosb = {};
    OPEN_ANSWER answer;
    answer.Status = ZwCreateFile(&answer.Handle, Access | SYNCHRONIZE, &attributes, &iosb, NULL, 0, Share, Disposition,
                                 Options | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    answer.Information = iosb.Information;
    return answer;
}

struct VOLUME_STATE {
    ULONG DirectOpens;
    ULONG OpenFiles;
    ULONG ReadOnlyOpens;
    BOOLEAN Locked;
    ULONG Handles;  // handle records of volume opens
};

VOLUME_STATE StateOf(PVCB Vcb) {
    ULONG handles = 0;
    for (PLIST_ENTRY entry = Vcb->VolumeCcbList.Flink; entry != &Vcb->VolumeCcbList; entry = entry->Flink) handles++;
    return {Vcb->DirectOpenCount, Vcb->OpenFileCount, Vcb->ReadOnlyOpenCount,
            (BOOLEAN)((Vcb->VcbState & VCB_STATE_FLAG_LOCKED) != 0), handles};
}

BOOLEAN operator==(const VOLUME_STATE& A, const VOLUME_STATE& B) {
    return A.DirectOpens == B.DirectOpens && A.OpenFiles == B.OpenFiles && A.ReadOnlyOpens == B.ReadOnlyOpens &&
           A.Locked == B.Locked && A.Handles == B.Handles;
}

class VolumeOpenTest : public VolumeMountTest {
protected:
    void SetUp() override {
        VolumeMountTest::SetUp();
        storage_ = CreateBusStorage();
        vcb_ = Mount(storage_);
        ASSERT_NE(vcb_, nullptr);
        user_ = CreateProcess({.ImageName = u"user.exe"});
        link_ = StorageLink(*storage_);
    }

    void TearDown() override {
        for (auto& open : opens_) Drop(open.first, open.second);
        opens_.clear();
        VolumeMountTest::TearDown();
    }

    // The program's open of the storage, on a thread of its own, or kernel code's without a
    // program; an open that succeeds is kept until the test drops it.
    OPEN_ANSWER Open(PEPROCESS Program, ACCESS_MASK Access, ULONG Share, ULONG Disposition = FILE_OPEN,
                     ULONG Options = 0, const std::u16string& Suffix = u"") {
        OPEN_ANSWER answer;
        std::u16string path = link_ + Suffix;
        if (Program == nullptr) {
            RunAsSystemThread([&] { answer = KernelCreateByName(path, Access, Share, Disposition, Options); });
        } else {
            PROGRAM_CALL call(Program, [&] {
                answer = CreateByName(path, Access, Share, Disposition, Options);
                return answer.Status;
            });
            EXPECT_NE(call.Wait(), STATUS_TIMEOUT);
        }
        if (NT_SUCCESS(answer.Status)) opens_.push_back({Program, answer.Handle});
        return answer;
    }

    // What the cleanup and close of the handle will undo, done by hand for now, and the
    // handle closed.
    VOID Drop(PEPROCESS Program, HANDLE Handle) {
        PFILE_OBJECT fileObject = nullptr;
        InProcess(Program, [&] {
            ASSERT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                      STATUS_SUCCESS);
        });
        RunAsSystemThread([&] {
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
            PCCB ccb = (PCCB)fileObject->FsContext2;
            if (vcb_->LockOwner == fileObject) FsClearVolumeLockState(vcb_);
            if (!fileObject->WriteAccess && !fileObject->DeleteAccess) vcb_->ReadOnlyOpenCount--;
            IoRemoveShareAccess(fileObject, &vcb_->ShareAccess);
            vcb_->DirectOpenCount--;
            vcb_->OpenFileCount--;
            RemoveEntryList(&ccb->CcbLinks);
            FsSetFileObject(fileObject, UnopenedFileObject, NULL, NULL);
            FsDeleteCcb(NULL, ccb);
            ExReleaseResourceLite(&vcb_->Resource);
            KeLeaveCriticalRegion();
            ObDereferenceObject(fileObject);
        });
        InProcess(Program, [&] { EXPECT_EQ(Program ? NtClose(Handle) : ZwClose(Handle), STATUS_SUCCESS); });
    }

    // A program's thread, or a system thread for a kernel handle (no program).
    VOID InProcess(PEPROCESS Program, std::function<void()> Body) {
        if (Program != nullptr) {
            PlatRunInProcess(Program, Body);
        } else {
            RunAsSystemThread(Body);
        }
    }

    VOID DropAll() {
        for (auto& open : opens_) Drop(open.first, open.second);
        opens_.clear();
    }

    PCCB CcbOf(PEPROCESS Program, HANDLE Handle) {
        PCCB ccb = nullptr;
        PlatRunInProcess(Program, [&] {
            PFILE_OBJECT fileObject;
            ASSERT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                      STATUS_SUCCESS);
            ccb = (PCCB)fileObject->FsContext2;
            ObDereferenceObject(fileObject);
        });
        return ccb;
    }

    BUS_STORAGE* storage_ = nullptr;
    PVCB vcb_ = nullptr;
    PEPROCESS user_ = nullptr;
    std::u16string link_;  // of storage_, made before any fault is injected
    std::vector<std::pair<PEPROCESS, HANDLE>> opens_;
};

struct DISPOSITION_CASE {
    const char* Name;
    ULONG Disposition;
    ULONG Options;
    const char16_t* Suffix;
    NTSTATUS Status;
};

// Only an open of what is there opens the volume; it is no directory and no target.
TEST_F(VolumeOpenTest, DispositionsAndOptions) {
    const DISPOSITION_CASE cases[] = {
        {"Open", FILE_OPEN, 0, u"", STATUS_SUCCESS},
        {"OpenIf", FILE_OPEN_IF, 0, u"", STATUS_SUCCESS},
        {"Create", FILE_CREATE, 0, u"", STATUS_ACCESS_DENIED},
        {"Supersede", FILE_SUPERSEDE, 0, u"", STATUS_ACCESS_DENIED},
        {"Overwrite", FILE_OVERWRITE, 0, u"", STATUS_ACCESS_DENIED},
        {"OverwriteIf", FILE_OVERWRITE_IF, 0, u"", STATUS_ACCESS_DENIED},
        {"AsDirectory", FILE_OPEN, FILE_DIRECTORY_FILE, u"", STATUS_NOT_A_DIRECTORY},
        {"DirectoryAndFile", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, u"", STATUS_INVALID_PARAMETER},
        {"DefaultStreamOfNothing", FILE_OPEN, 0, u"\\::$DATA", STATUS_OBJECT_NAME_INVALID},
        {"ThreeBackslashes", FILE_OPEN, 0, u"\\\\\\", STATUS_OBJECT_NAME_INVALID},
        {"Wildcard", FILE_OPEN, 0, u"\\*", STATUS_OBJECT_NAME_INVALID},
    };
    VOLUME_STATE before = StateOf(vcb_);
    for (const DISPOSITION_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        ULONG requests = storage_->Creates;
        OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, each.Disposition,
                                  each.Options, each.Suffix);
        EXPECT_EQ(answer.Status, each.Status);
        EXPECT_EQ(storage_->Creates, requests) << "a kernel open is not announced";
        if (!NT_SUCCESS(each.Status)) {
            EXPECT_TRUE(StateOf(vcb_) == before);
            continue;
        }
        EXPECT_EQ(answer.Information, (ULONG_PTR)FILE_OPENED);
        EXPECT_EQ(StateOf(vcb_).DirectOpens, 1u);
        DropAll();
        EXPECT_TRUE(StateOf(vcb_) == before);
    }
}

// A kernel open is not announced, and nothing is told at its cleanup and close either.
TEST_F(VolumeOpenTest, AKernelOpenIsNotAnnounced) {
    ULONG requests = storage_->Creates;
    std::u16string link = StorageLink(*storage_);
    RunAsSystemThread([&] {
        UNICODE_STRING name = {(USHORT)(link.size() * sizeof(WCHAR)), (USHORT)(link.size() * sizeof(WCHAR)),
                               (PWSTR)link.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        HANDLE handle;
        ASSERT_EQ(ZwCreateFile(&handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &iosb, NULL, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0),
                  STATUS_SUCCESS);
        PFILE_OBJECT fileObject;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                  STATUS_SUCCESS);
        PCCB ccb = (PCCB)fileObject->FsContext2;
        EXPECT_TRUE(ccb->CleanupSent && ccb->CloseSent);
        EXPECT_TRUE(ccb->Flags & CCB_FLAG_MANAGE_VOLUME);
        EXPECT_TRUE(fileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING);
        ObDereferenceObject(fileObject);
        opens_.push_back({nullptr, handle});
    });
    EXPECT_EQ(storage_->Creates, requests);
}

struct EXCLUSIVE_CASE {
    const char* Name;
    ULONG StandingShare;  // of a standing open, 0 for none
    ACCESS_MASK StandingAccess;
    ULONG Share;  // of the exclusive open
    NTSTATUS Status;
};

// An open that shares no writing locks the volume when nothing stands in its way: with read
// sharing, no writer; without it, no open at all.
TEST_F(VolumeOpenTest, AnExclusiveOpenLocksTheVolumeOnlyWhenNothingStandsInItsWay) {
    const EXCLUSIVE_CASE cases[] = {
        {"Alone", 0, 0, 0, STATUS_SUCCESS},
        {"AloneSharingRead", 0, 0, FILE_SHARE_READ, STATUS_SUCCESS},
        {"BesideAReader", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
        {"BesideAWriter", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_WRITE_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"NotSharingBesideAReader", FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_READ_DATA, 0, STATUS_SHARING_VIOLATION},
    };
    for (const EXCLUSIVE_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        if (each.StandingShare != 0) {
            ASSERT_EQ(Open(nullptr, each.StandingAccess, each.StandingShare).Status, STATUS_SUCCESS);
        }
        VOLUME_STATE before = StateOf(vcb_);
        OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, each.Share);
        EXPECT_EQ(answer.Status, each.Status);
        if (NT_SUCCESS(each.Status)) {
            EXPECT_TRUE(StateOf(vcb_).Locked);
            EXPECT_EQ(Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE).Status,
                      STATUS_ACCESS_DENIED)
                << "the lock holds every other open off";
        } else {
            EXPECT_TRUE(StateOf(vcb_) == before);
        }
        DropAll();
        EXPECT_FALSE(StateOf(vcb_).Locked);
    }
}

// The root opens only as the directory it is and is never deleted; its open asks the
// serving process even for kernel code, whose answer does not come yet, and names below it
// are refused as not built: both leave the volume as it was.
TEST_F(VolumeOpenTest, TheRootOpensOnlyAsADirectoryAndNamesBelowItAreNotBuiltYet) {
    const DISPOSITION_CASE cases[] = {
        {"AsFile", FILE_OPEN, FILE_NON_DIRECTORY_FILE, u"\\", STATUS_FILE_IS_A_DIRECTORY},
        {"DeleteOnClose", FILE_OPEN, FILE_DELETE_ON_CLOSE, u"\\", STATUS_CANNOT_DELETE},
        {"Create", FILE_CREATE, 0, u"\\", STATUS_ACCESS_DENIED},
        {"Open", FILE_OPEN, FILE_DIRECTORY_FILE, u"\\", STATUS_NOT_IMPLEMENTED},
        {"FileBelow", FILE_OPEN, 0, u"\\file", STATUS_NOT_IMPLEMENTED},
    };
    VOLUME_STATE before = StateOf(vcb_);
    for (const DISPOSITION_CASE& each : cases) {
        SCOPED_TRACE(each.Name);
        OPEN_ANSWER answer =
            Open(nullptr, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, each.Disposition, each.Options, each.Suffix);
        EXPECT_EQ(answer.Status, each.Status);
        EXPECT_TRUE(StateOf(vcb_) == before);
        EXPECT_EQ(vcb_->RootDcb->OpenCount, 0u);
        EXPECT_TRUE(IsListEmpty(&vcb_->RootDcb->CcbList));
    }
}

// A standard user who is not the storage's owner (here LocalSystem's) may not lock the
// volume: refused before anything of the open is made.
TEST_F(VolumeOpenTest, AStandardUserOfAnotherAccountCannotLockTheVolume) {
    storage_ = CreateBusStorage(MountBlock(), TRUE);
    vcb_ = Mount(storage_);
    ASSERT_NE(vcb_, nullptr);
    link_ = StorageLink(*storage_);
    VOLUME_STATE before = StateOf(vcb_);
    EXPECT_EQ(Open(user_, FILE_READ_DATA, 0).Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(StateOf(vcb_) == before);
    EXPECT_EQ(storage_->Creates, 0u);
}

// Each allocation of the open failing in turn fails the open and leaves the volume as it was;
// past the last one the open succeeds.
TEST_F(VolumeOpenTest, EveryAllocationFailingLeavesTheVolumeAsItWas) {
    const char* routines[] = {"ExAllocateFromNPagedLookasideList", "ExAllocatePoolWithTag", "IoAllocateIrp"};
    for (const char* routine : routines) {
        SCOPED_TRACE(routine);
        for (ULONG nth = 1;; nth++) {
            ASSERT_LT(nth, 40u);
            VOLUME_STATE before = StateOf(vcb_);
            ULONG calls = PlatFaultCallCount(routine);
            PlatFaultInject(routine, nth, STATUS_INSUFFICIENT_RESOURCES);
            OPEN_ANSWER answer = Open(nullptr, FILE_READ_DATA, 0);
            BOOLEAN reached = PlatFaultCallCount(routine) - calls >= nth;
            PlatFaultClear(routine);
            if (NT_SUCCESS(answer.Status)) {
                EXPECT_FALSE(reached) << "an open that lost an allocation succeeded";
                DropAll();
                break;
            }
            EXPECT_TRUE(StateOf(vcb_) == before) << nth;
            EXPECT_FALSE(storage_->Device->Vpb->Flags & VPB_LOCKED) << nth;
        }
    }
}

}  // namespace
