// The codes a program sends on a handle of the mounted volume with NtFsControlFile and
// buffers of its own. The private ones a mount sends: the external change notice that makes
// the volume forget what it knew of a file and tells the watchers, the metadata cache switch
// that frees the records nobody uses, the name cache switch, the block cache's state and its
// switches, the maximum file size and the permission to dismount; each refuses a wrong size, a wrong value
// and a handle of a file, and a request that finds the volume busy on an asynchronous handle
// is finished by the volume's worker. The standard ones: the state queries, compression and
// the change journal, and lock, unlock and dismount with the volume events a registrant on
// the volume hears.
#include <platform/fault.h>
#include <platform/program.h>
#include <user_buffer.h>

#include <mcache.h>
#include <umcbfile.h>
#include <vexofsctl.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "directory_watch.h"
#include "volmount_test.h"

namespace {

// What NtFsControlFile answered, and the output it left.
struct CODE_ANSWER {
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = ~(ULONG_PTR)0;
    std::vector<UCHAR> Output;
};

// One code sent from the program's own memory, Input's first InputLength bytes as input.
CODE_ANSWER SendFrom(PEPROCESS Program, HANDLE Handle, ULONG Code, const void* Input, ULONG InputLength,
                     ULONG OutputLength) {
    CODE_ANSWER answer;
    PlatRunInProcess(Program, [&] {
        UserBuffer<UCHAR> input(InputLength ? InputLength : 1);
        UserBuffer<UCHAR> output(OutputLength ? OutputLength : 1);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        if (InputLength) std::memcpy(input, Input, InputLength);
        answer.Status = NtFsControlFile(Handle, NULL, NULL, NULL, iosb, Code, InputLength ? (PVOID)input : NULL,
                                        InputLength, OutputLength ? (PVOID)output : NULL, OutputLength);
        answer.Information = iosb->Information;
        answer.Output.assign(output.get(), output.get() + OutputLength);
    });
    return answer;
}

class VolumeControlTest : public VolumeMountTest {
protected:
    void SetUp() override {
        VolumeMountTest::SetUp();
        storage_ = CreateBusStorage();
        vcb_ = Mount(storage_);
        ASSERT_NE(vcb_, nullptr);
        client_ = CreateProcess({.ImageName = u"client.exe"});  // a standard user's
        volume_ = OpenVolume(TRUE);
    }

    void TearDown() override {
        if (volume_.Object != nullptr) Close(volume_);
        if (serving_.Object != nullptr) Close(serving_, storage_->Server);
        VolumeMountTest::TearDown();
    }

    // A handle of the client on an open of the volume, or of the file when one is given.
    struct CLIENT_OPEN {
        PFILE_OBJECT Object = nullptr;
        HANDLE Handle = NULL;
        PLINK_OBJECT File = nullptr;
    };

    // As FILE_SYNCHRONOUS_IO_NONALERT opens it, unless Synchronous is FALSE.
    CLIENT_OPEN OpenVolume(BOOLEAN Synchronous, PEPROCESS Process = nullptr) {
        CLIENT_OPEN open;
        RunAsSystemThread([&] { open.Object = OpenVolumeHandle(vcb_, storage_->Device); });
        if (Synchronous) open.Object->Flags |= FO_SYNCHRONOUS_IO;
        open.Handle = GiveHandle(open.Object, Process);
        return open;
    }

    // An open of a file below the root, its record and name held as an open holds them.
    CLIENT_OPEN OpenFile(const WCHAR* Name) {
        CLIENT_OPEN open;
        RunAsSystemThread([&] {
            open.File = AddFile(Name);
            open.File->ReferenceCount++;
            open.File->Fcb->ReferenceCount++;
            open.Object = IoCreateStreamFileObject(NULL, storage_->Device);
            open.Object->Flags |= FO_SYNCHRONOUS_IO;
            PCCB ccb = FsCreateCcb(NULL, open.File, open.Object);
            FsSetFileObject(open.Object, UserFileOpen, open.File->Fcb, ccb);
        });
        open.Handle = GiveHandle(open.Object);
        return open;
    }

    VOID Close(CLIENT_OPEN& Open, PEPROCESS Process = nullptr) {
        PlatRunInProcess(Process ? Process : client_, [&] { EXPECT_EQ(NtClose(Open.Handle), STATUS_SUCCESS); });
        RunAsSystemThread([&] {
            if (Open.File == nullptr) {
                CloseVolumeHandle(vcb_, Open.Object);
                return;
            }
            PCCB ccb = (PCCB)Open.Object->FsContext2;
            FsSetFileObject(Open.Object, UnopenedFileObject, NULL, NULL);
            FsDeleteCcb(NULL, ccb);
            ObDereferenceObject(Open.Object);
            Open.File->ReferenceCount--;
            Open.File->Fcb->ReferenceCount--;
        });
        Open = {};
    }

    HANDLE GiveHandle(PFILE_OBJECT Object, PEPROCESS Process = nullptr) {
        HANDLE handle = NULL;
        PlatRunInProcess(Process ? Process : client_, [&] {
            EXPECT_EQ(ObOpenObjectByPointer(Object, 0, NULL, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
                                            IoFileObjectType,
                                            KernelMode, &handle),
                      STATUS_SUCCESS);
        });
        return handle;
    }

    // A record and name below the root, as a create leaves it once its open is gone (kernel
    // thread).
    PLINK_OBJECT AddFile(const WCHAR* Name, PLINK_OBJECT Parent = nullptr, BOOLEAN Directory = FALSE) {
        if (Parent == nullptr) Parent = CONTAINING_RECORD(vcb_->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
        UMCB_FILE_INFORMATION info = {};
        info.NumberOfLinks = 1;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        PFCB fcb = Directory ? FsCreateDcb(NULL, vcb_, Parent, &name, &info)
                             : FsCreateFcb(NULL, vcb_, NULL, Parent, &name, &info);
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
        return CONTAINING_RECORD(fcb->LinkList.Blink, LINK_OBJECT, FcbLinks);
    }

    CODE_ANSWER Send(const CLIENT_OPEN& Open, ULONG Code, const void* Input, ULONG InputLength,
                     ULONG OutputLength = 0) {
        return SendFrom(client_, Open.Handle, Code, Input, InputLength, OutputLength);
    }

    CODE_ANSWER SendValue(ULONG Code, ULONG Value) { return Send(volume_, Code, &Value, sizeof(Value)); }

    // An external change notice of Path from the serving process, or from the client when
    // asked; NameLength, when given, is the length the record claims, and Cut bytes are left
    // off the input's end.
    CODE_ANSWER SendChange(ULONG Action, const std::u16string& Path, std::optional<ULONG> NameLength = {},
                           ULONG Cut = 0, BOOLEAN FromClient = FALSE) {
        ULONG bytes = (ULONG)(Path.size() * sizeof(WCHAR));
        std::vector<UCHAR> record(FIELD_OFFSET(VEXO_EXTERNAL_CHANGE, Name) + bytes);
        PVEXO_EXTERNAL_CHANGE change = (PVEXO_EXTERNAL_CHANGE)record.data();
        change->Action = Action;
        change->NameLength = NameLength.value_or(bytes);
        std::memcpy(change->Name, Path.data(), bytes);
        ULONG length = (ULONG)record.size() - Cut;
        if (FromClient) return Send(volume_, FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE, record.data(), length);
        if (serving_.Object == nullptr) serving_ = OpenVolume(TRUE, storage_->Server);
        return SendFrom(storage_->Server, serving_.Handle, FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE, record.data(), length, 0);
    }

    PLINK_OBJECT RootLink() { return CONTAINING_RECORD(vcb_->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks); }

    // The link the volume's name trees lead to under Name in Directory.
    PLINK_OBJECT Lookup(PLINK_OBJECT Directory, const WCHAR* Name) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        return FsFindChildByName(NULL, Directory, &name, TRUE);
    }

    BOOLEAN CachedMissing(PLINK_OBJECT Directory, const WCHAR* Name) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        return NameCacheContains(Directory, &name, TRUE);
    }

    VOID CacheMissing(PLINK_OBJECT Directory, const WCHAR* Name) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, Name);
        ASSERT_EQ(NameCacheInsert(Directory, &name), STATUS_SUCCESS);
    }

    // What a watcher of Directory receives for one notice.
    std::vector<CHANGE> WatchedChange(const std::u16string& Directory, ULONG Action, const std::u16string& Path,
                                      NTSTATUS* Status) {
        std::optional<DIRECTORY_WATCH> watch;
        RunAsSystemThread([&] {
            watch.emplace(vcb_, Directory, FALSE);
            watch->Wait();
        });
        *Status = SendChange(Action, Path).Status;
        std::vector<CHANGE> changes;
        RunAsSystemThread([&] {
            changes = watch->Take();
            watch.reset();
        });
        return changes;
    }

    ULONG CountFileRecords() {
        ULONG count = 0;
        for (PLIST_ENTRY entry = vcb_->FcbList.Flink; entry != &vcb_->FcbList; entry = entry->Flink) count++;
        return count;
    }

    BUS_STORAGE* storage_ = nullptr;
    PVCB vcb_ = nullptr;
    PEPROCESS client_ = nullptr;
    CLIENT_OPEN serving_;  // the serving process's own open of the volume, for its notices
    CLIENT_OPEN volume_;
};

}  // namespace

// Off, the records of files nobody holds go at once, directories with them, while a held
// record stays; back on, records are kept again.
TEST_F(VolumeControlTest, TheMetadataCacheSwitchFreesTheRecordsNobodyHolds) {
    RunAsSystemThread([&] {
        PLINK_OBJECT directory = AddFile(u"dir", nullptr, TRUE);
        AddFile(u"inner", directory);
        AddFile(u"loose");
    });
    CLIENT_OPEN held = OpenFile(u"held");
    ASSERT_EQ(CountFileRecords(), 4u);

    EXPECT_EQ(SendValue(FSCTL_VEXO_DISABLE_METADATA_CACHE, 1).Status, STATUS_SUCCESS);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_METADATA_CACHE_OFF);
    EXPECT_EQ(CountFileRecords(), 1u) << "only the held record is left";
    EXPECT_EQ(CONTAINING_RECORD(vcb_->FcbList.Flink, FCB, FcbLinks), held.File->Fcb);
    ASSERT_NE(vcb_->RootDcb, nullptr) << "the root always stays";

    EXPECT_EQ(SendValue(FSCTL_VEXO_DISABLE_METADATA_CACHE, 0).Status, STATUS_SUCCESS);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_METADATA_CACHE_OFF);
    RunAsSystemThread([&] { AddFile(u"later"); });
    EXPECT_EQ(SendValue(FSCTL_VEXO_DISABLE_METADATA_CACHE, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(CountFileRecords(), 2u) << "with the cache on, a record nobody holds is kept";
    Close(held);
}

TEST_F(VolumeControlTest, TheNameCacheSwitchSetsAndClearsTheVolumeFlag) {
    EXPECT_EQ(SendValue(FSCTL_VEXO_DISABLE_NAME_CACHE, 0x80000000).Status, STATUS_SUCCESS);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_NAME_CACHE_OFF) << "any non-zero value";
    EXPECT_EQ(SendValue(FSCTL_VEXO_DISABLE_NAME_CACHE, 0).Status, STATUS_SUCCESS);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_NAME_CACHE_OFF);
}

// The enable codes set what the query reads; here the test sets the volume's cache as they
// leave it.
TEST_F(VolumeControlTest, TheCacheStateIsOffAtMountThenTheModeTheCacheIsIn) {
    CODE_ANSWER answer = Send(volume_, FSCTL_VEXO_QUERY_CACHE_STATE, nullptr, 0, sizeof(ULONG));
    EXPECT_EQ(answer.Status, STATUS_SUCCESS);
    EXPECT_EQ(answer.Information, sizeof(ULONG));
    EXPECT_EQ(*(ULONG*)answer.Output.data(), (ULONG)VEXO_CACHE_STATE_OFF);

    VOLUME_CACHE& cache = *vcb_->VolumeCache;
    struct CASE {
        BOOLEAN Off;
        UCHAR UserBufferMode;
        ULONG State;
    } cases[] = {
        {TRUE, 1, VEXO_CACHE_STATE_OFF},
        {FALSE, 0, VEXO_CACHE_STATE_KERNEL_MEMORY},
        {FALSE, 1, VEXO_CACHE_STATE_USER_BUFFERS},
    };
    for (const CASE& c : cases) {
        vcb_->VcbState = c.Off ? vcb_->VcbState | VCB_STATE_FLAG_BLOCK_CACHE_UNUSED
                               : vcb_->VcbState & ~VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
        cache.UserBufferMode = c.UserBufferMode;
        cache.KernelMemoryMode = !c.UserBufferMode;
        answer = Send(volume_, FSCTL_VEXO_QUERY_CACHE_STATE, nullptr, 0, sizeof(ULONG));
        EXPECT_EQ(answer.Status, STATUS_SUCCESS);
        EXPECT_EQ(*(ULONG*)answer.Output.data(), c.State) << "off " << (int)c.Off << ", user buffers "
                                                          << (int)c.UserBufferMode;
    }
    cache.UserBufferMode = cache.KernelMemoryMode = 0;
    vcb_->VcbState |= VCB_STATE_FLAG_BLOCK_CACHE_UNUSED;
}

// The switches set the mode the state query reads; their input may be of any length, and
// kernel memory on a file's handle is also written to the event log.
TEST_F(VolumeControlTest, TheBlockCacheSwitchesSetTheModeTheStateQueryReads) {
    VOLUME_CACHE& cache = *vcb_->VolumeCache;
    const UCHAR input[9] = {};
    struct STEP {
        ULONG Code;
        ULONG InputLength;
        ULONG OutputLength;
        NTSTATUS Status;
        ULONG State;
    } steps[] = {
        {FSCTL_VEXO_ENABLE_KERNEL_CACHE, 0, 0, STATUS_SUCCESS, VEXO_CACHE_STATE_KERNEL_MEMORY},
        {FSCTL_VEXO_DISABLE_CACHE, 9, 0, STATUS_SUCCESS, VEXO_CACHE_STATE_OFF},
        {FSCTL_VEXO_ENABLE_KERNEL_CACHE, 4, 4, STATUS_INVALID_PARAMETER, VEXO_CACHE_STATE_OFF},
        {FSCTL_VEXO_ENABLE_KERNEL_CACHE, 9, 0, STATUS_SUCCESS, VEXO_CACHE_STATE_KERNEL_MEMORY},
        {FSCTL_VEXO_DISABLE_CACHE, 0, 4, STATUS_INVALID_PARAMETER, VEXO_CACHE_STATE_KERNEL_MEMORY},
        {FSCTL_VEXO_DISABLE_CACHE, 0, 0, STATUS_SUCCESS, VEXO_CACHE_STATE_OFF},
    };
    for (const STEP& step : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << step.Code << std::dec << " in " << step.InputLength << " out "
                                        << step.OutputLength);
        EXPECT_EQ(Send(volume_, step.Code, input, step.InputLength, step.OutputLength).Status, step.Status);
        CODE_ANSWER answer = Send(volume_, FSCTL_VEXO_QUERY_CACHE_STATE, nullptr, 0, sizeof(ULONG));
        EXPECT_EQ(*(ULONG*)answer.Output.data(), step.State);
        EXPECT_EQ(cache.KernelMemoryMode, step.State == VEXO_CACHE_STATE_KERNEL_MEMORY);
    }

    CLIENT_OPEN file = OpenFile(u"file");
    for (ULONG code : {(ULONG)FSCTL_VEXO_ENABLE_KERNEL_CACHE, (ULONG)FSCTL_VEXO_DISABLE_CACHE}) {
        EXPECT_EQ(Send(file, code, nullptr, 0).Status, STATUS_INVALID_PARAMETER) << std::hex << code;
    }
    Close(file);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED) << "neither reached the volume";
    std::vector<DRIVER_EVENT> events = Events("vexofsctl.cpp");
    ASSERT_EQ(events.size(), 1u) << "only the kernel-memory switch logs a file's handle";
    EXPECT_EQ(events[0].Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(events[0].Data.Text, "9233c");
    vcb_->VolumeCache = nullptr;
    PVOLUME_CACHE kept = &cache;

    // Without a volume cache the switch is the flag alone, and the query still finds no cache.
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ENABLE_KERNEL_CACHE, nullptr, 0).Status, STATUS_SUCCESS);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED);
    CODE_ANSWER answer = Send(volume_, FSCTL_VEXO_QUERY_CACHE_STATE, nullptr, 0, sizeof(ULONG));
    EXPECT_EQ(*(ULONG*)answer.Output.data(), (ULONG)VEXO_CACHE_STATE_OFF);
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_DISABLE_CACHE, nullptr, 0).Status, STATUS_SUCCESS);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED);
    vcb_->VolumeCache = kept;
}

// Turning the cache off waits for every file of the volume: while a request holds one, the
// switch has not happened; once it lets go, the switch completes.
TEST_F(VolumeControlTest, TurningTheBlockCacheOffWaitsForTheFilesInUse) {
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ENABLE_KERNEL_CACHE, nullptr, 0).Status, STATUS_SUCCESS);
    CLIENT_OPEN file = OpenFile(u"busy");
    PFCB fcb = file.File->Fcb;
    std::atomic<BOOLEAN> held{FALSE};
    std::atomic<BOOLEAN> release{FALSE};
    PROGRAM_CALL holder(PsInitialSystemProcess, [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
        held = TRUE;
        while (!release) {
            LARGE_INTEGER pause;
            pause.QuadPart = -10000;  // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
        ExReleaseResourceLite(fcb->Header.Resource);
        KeLeaveCriticalRegion();
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    PROGRAM_CALL off(client_, [&] {
        UserBuffer<IO_STATUS_BLOCK> iosb;
        return NtFsControlFile(volume_.Handle, NULL, NULL, NULL, iosb, FSCTL_VEXO_DISABLE_CACHE, NULL, 0, NULL, 0);
    });
    EXPECT_EQ(off.Wait(300), STATUS_TIMEOUT) << "not done while a file is held";
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED);
    release = TRUE;
    EXPECT_EQ(holder.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(off.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_BLOCK_CACHE_UNUSED);
    Close(file);
}

TEST_F(VolumeControlTest, TheMaximumFileSizeIsStoredUnlessNegativeOrDismounted) {
    ULONGLONG size = 0x7FFFFFFFFFFFFFFFull;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_SET_MAX_FILE_SIZE, &size, sizeof(size)).Status, STATUS_SUCCESS);
    EXPECT_EQ(vcb_->MaxFileSize, size);
    size = 0;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_SET_MAX_FILE_SIZE, &size, sizeof(size)).Status, STATUS_SUCCESS);
    EXPECT_EQ(vcb_->MaxFileSize, 0u) << "0 is no limit";

    for (ULONGLONG negative : {0x8000000000000000ull, ~0ull}) {
        EXPECT_EQ(Send(volume_, FSCTL_VEXO_SET_MAX_FILE_SIZE, &negative, sizeof(negative)).Status,
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(vcb_->MaxFileSize, 0u);

    vcb_->VcbState |= VCB_STATE_FLAG_DISMOUNTED;
    size = 4096;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_SET_MAX_FILE_SIZE, &size, sizeof(size)).Status, STATUS_VOLUME_DISMOUNTED);
    vcb_->VcbState &= ~VCB_STATE_FLAG_DISMOUNTED;
    EXPECT_EQ(vcb_->MaxFileSize, 0u);
}

// A snapshot that runs out of memory at any of its allocations leaves nothing on the handle,
// so the next try starts afresh and finds every open.
TEST_F(VolumeControlTest, ASnapshotShortOfMemoryLeavesNothingBehind) {
    // Each file's handle record in its file's list, as an open leaves it.
    auto enlist = [](CLIENT_OPEN& Open, BOOLEAN In) {
        PCCB ccb = (PCCB)Open.Object->FsContext2;
        if (In) {
            InsertTailList(&Open.File->Fcb->CcbList, &ccb->CcbLinks);
            Open.File->OpenCount++;
        } else {
            RemoveEntryList(&ccb->CcbLinks);
            InitializeListHead(&ccb->CcbLinks);
            Open.File->OpenCount--;
        }
    };
    CLIENT_OPEN first = OpenFile(u"first");
    CLIENT_OPEN second = OpenFile(u"second");
    enlist(first, TRUE);
    enlist(second, TRUE);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG failures = 0;
    for (ULONG call = 1; status == STATUS_INSUFFICIENT_RESOURCES; call++) {
        PlatFaultInject("ExAllocatePoolWithTag", call, STATUS_INSUFFICIENT_RESOURCES);
        status = Send(volume_, FSCTL_VEXO_SNAPSHOT_OPEN_FILES, nullptr, 0).Status;
        PlatFaultClear("ExAllocatePoolWithTag");
        if (status != STATUS_INSUFFICIENT_RESOURCES) break;
        failures++;
        EXPECT_EQ(Send(volume_, FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, nullptr, 0, 12).Status,
                  STATUS_INVALID_DEVICE_STATE)
            << "allocation " << call << " failed, and nothing was kept";
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GE(failures, 3u) << "each entry's allocation failed once";
    CODE_ANSWER summary = Send(volume_, FSCTL_VEXO_GET_OPEN_FILES_SUMMARY, nullptr, 0, 12);
    ASSERT_EQ(summary.Status, STATUS_SUCCESS);
    EXPECT_EQ(*(ULONG*)summary.Output.data(), 3u) << "both files and the volume";
    enlist(first, FALSE);
    enlist(second, FALSE);
    Close(second);
    Close(first);
}

// A purge needs the volume mounted and its channel open; the user-buffer cache takes a
// descriptor address of the sender's width, and a wrong length of it, like a descriptor the
// sender's memory does not hold, is also written to the event log.
TEST_F(VolumeControlTest, APurgeNeedsAMountedVolumeAndAnOpenChannel) {
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_PURGE_VOLUME, nullptr, 0).Status, STATUS_SUCCESS);
    vcb_->VcbState |= VCB_STATE_FLAG_DISMOUNTED;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_PURGE_VOLUME, nullptr, 0).Status, STATUS_VOLUME_DISMOUNTED);
    vcb_->VcbState &= ~VCB_STATE_FLAG_DISMOUNTED;
    vcb_->Channel->Closing = TRUE;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_PURGE_VOLUME, nullptr, 0).Status, STATUS_ACCESS_DENIED);
    vcb_->Channel->Closing = FALSE;

    const ULONG address[2] = {0x10000, 0};
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, address, 8).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, address, 4).Status, STATUS_ACCESS_VIOLATION);
    std::vector<DRIVER_EVENT> events = Events("vexofsctl.cpp");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Data.Text, "8 0");
}

// Every length but the exact one, in or out, is refused before anything changes; a wrong
// size of the state query is also written to the event log.
TEST_F(VolumeControlTest, WrongLengthsAreRefusedAndChangeNothing) {
    struct CASE {
        ULONG Code;
        ULONG InputLength;
        ULONG OutputLength;
    } cases[] = {
        {FSCTL_VEXO_DISABLE_METADATA_CACHE, 3, 0}, {FSCTL_VEXO_DISABLE_METADATA_CACHE, 5, 0},
        {FSCTL_VEXO_DISABLE_METADATA_CACHE, 0, 0}, {FSCTL_VEXO_DISABLE_METADATA_CACHE, 4, 4},
        {FSCTL_VEXO_DISABLE_NAME_CACHE, 3, 0},     {FSCTL_VEXO_DISABLE_NAME_CACHE, 5, 0},
        {FSCTL_VEXO_DISABLE_NAME_CACHE, 4, 4},     {FSCTL_VEXO_QUERY_CACHE_STATE, 0, 3},
        {FSCTL_VEXO_QUERY_CACHE_STATE, 0, 5},      {FSCTL_VEXO_QUERY_CACHE_STATE, 4, 4},
        {FSCTL_VEXO_SET_MAX_FILE_SIZE, 7, 0},      {FSCTL_VEXO_SET_MAX_FILE_SIZE, 9, 0},
        {FSCTL_VEXO_SET_MAX_FILE_SIZE, 4, 0},      {FSCTL_VEXO_SET_MAX_FILE_SIZE, 8, 8},
    };
    RunAsSystemThread([&] { AddFile(u"loose"); });
    ULONG state = vcb_->VcbState;
    const UCHAR input[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const CASE& c : cases) {
        CODE_ANSWER answer = Send(volume_, c.Code, input, c.InputLength, c.OutputLength);
        EXPECT_EQ(answer.Status, STATUS_INVALID_PARAMETER)
            << std::hex << c.Code << std::dec << " in " << c.InputLength << " out " << c.OutputLength;
        EXPECT_EQ(answer.Information, 0u);
    }
    EXPECT_EQ(vcb_->VcbState, state);
    EXPECT_EQ(vcb_->MaxFileSize, 0u);
    EXPECT_EQ(CountFileRecords(), 1u) << "no record was freed";

    std::vector<DRIVER_EVENT> events = Events("vexofsctl.cpp");
    ASSERT_EQ(events.size(), 3u) << "only the state query logs, each of its wrong sizes";
    const char* texts[] = {"0 3", "0 5", "4 4"};
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i].Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(events[i].Data.Text, texts[i]) << "the input and output lengths";
    }
}

// The codes belong to handles of the volume itself: on a file's handle they change nothing;
// the other private volume codes and the driver-wide ones are not served on a volume.
TEST_F(VolumeControlTest, AFilesHandleOrAnotherCodeIsRefused) {
    CLIENT_OPEN file = OpenFile(u"file");
    ULONG one = 1;
    ULONGLONG size = 4096;
    EXPECT_EQ(Send(file, FSCTL_VEXO_DISABLE_METADATA_CACHE, &one, sizeof(one)).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(file, FSCTL_VEXO_DISABLE_NAME_CACHE, &one, sizeof(one)).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(file, FSCTL_VEXO_QUERY_CACHE_STATE, nullptr, 0, sizeof(ULONG)).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(file, FSCTL_VEXO_SET_MAX_FILE_SIZE, &size, sizeof(size)).Status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(vcb_->VcbState & (VCB_STATE_FLAG_METADATA_CACHE_OFF | VCB_STATE_FLAG_NAME_CACHE_OFF));
    EXPECT_EQ(vcb_->MaxFileSize, 0u);
    Close(file);

    for (ULONG code : {(ULONG)FSCTL_VEXO_FIRST_VOLUME_CODE + 4, 0x92300u, (ULONG)FSCTL_VEXO_LAST_VOLUME_CODE - 4,
                       (ULONG)FSCTL_VEXO_PREPARE_UNLOAD, (ULONG)FSCTL_VEXO_REGISTER_INTERFACE_NOTIFICATION}) {
        EXPECT_EQ(Send(volume_, code, &one, sizeof(one)).Status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    }
}

// Turning the rules on shuts every other process out of the volume: while they are off only a
// handle that may manage the volume switches them, and once on only the serving process does,
// whatever its handle. The backing directory, whose files every program then meets, is only a
// manager's to attach or detach.
TEST_F(VolumeControlTest, OnlyAManagerSwitchesTheRulesOnOrMovesTheBackingDirectory) {
    PCCB ccb = (PCCB)volume_.Object->FsContext2;
    ccb->Flags &= ~CCB_FLAG_MANAGE_VOLUME;  // another user's open
    EXPECT_EQ(SendValue(FSCTL_VEXO_SET_SERVING_PROCESS, VEXO_SERVING_PROCESS_RULES_ON).Status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_PROCESS_RULES);
    EXPECT_EQ(vcb_->ServingProcessId, (HANDLE)NULL);
    // Nor does the backing directory change for such a handle.
    const ULONG directory[4] = {(ULONG)(ULONG_PTR)volume_.Handle, 0, 1, 0};
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ATTACH_BACKING_DIRECTORY, directory, sizeof(directory)).Status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(SendValue(FSCTL_VEXO_DETACH_BACKING_DIRECTORY, 1).Status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(vcb_->VcbOptions & VCB_OPTION_BACKING_DIRECTORY);
    ccb->Flags |= CCB_FLAG_MANAGE_VOLUME;
    EXPECT_EQ(SendValue(FSCTL_VEXO_SET_SERVING_PROCESS, VEXO_SERVING_PROCESS_RULES_ON).Status, STATUS_SUCCESS);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_PROCESS_RULES);
    EXPECT_EQ(vcb_->ServingProcessId, PsGetProcessId(client_));

    serving_ = OpenVolume(TRUE, storage_->Server);
    const ULONG off = 0;
    EXPECT_EQ(SendFrom(storage_->Server, serving_.Handle, FSCTL_VEXO_SET_SERVING_PROCESS, &off, sizeof(off), 0).Status,
              STATUS_ACCESS_DENIED)
        << "a manager's handle, yet not the serving process";
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_PROCESS_RULES);
    ccb->Flags &= ~CCB_FLAG_MANAGE_VOLUME;
    EXPECT_EQ(SendValue(FSCTL_VEXO_SET_SERVING_PROCESS, 0).Status, STATUS_SUCCESS) << "the serving process itself";
    EXPECT_FALSE(vcb_->VcbState & VCB_STATE_FLAG_PROCESS_RULES);
    EXPECT_EQ(vcb_->ServingProcessId, (HANDLE)NULL) << "forgotten with the rules";
}

// On an asynchronous handle a code that finds the volume held is posted to the volume's
// worker and answers STATUS_PENDING at once; the worker stores the size once the holder lets
// go, and the caller's status block and event hear of it then.
TEST_F(VolumeControlTest, ACodeThatFindsTheVolumeHeldIsFinishedByItsWorker) {
    CLIENT_OPEN async = OpenVolume(FALSE);
    std::atomic<BOOLEAN> held{FALSE};
    std::atomic<BOOLEAN> release{FALSE};
    PROGRAM_CALL holder(PsInitialSystemProcess, [&] {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        held = TRUE;
        while (!release) {
            LARGE_INTEGER pause;
            pause.QuadPart = -10000;  // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));

    std::atomic<NTSTATUS> answered{STATUS_UNSUCCESSFUL};
    PROGRAM_CALL sent(client_, [&] {
        UserBuffer<ULONGLONG> size;
        *size = 1 << 20;
        UserBuffer<IO_STATUS_BLOCK> iosb;
        HANDLE event;
        NTSTATUS status = NtCreateEvent(&event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE);
        if (!NT_SUCCESS(status)) return status;
        answered = NtFsControlFile(async.Handle, event, NULL, NULL, iosb, FSCTL_VEXO_SET_MAX_FILE_SIZE, size,
                                   sizeof(ULONGLONG), NULL, 0);
        status = NtWaitForSingleObject(event, FALSE, NULL);
        NtClose(event);
        return NT_SUCCESS(status) ? iosb->Status : status;
    });
    EXPECT_TRUE(Eventually([&] { return answered.load() == STATUS_PENDING; })) << "answered before the volume is free";
    EXPECT_EQ(sent.Wait(300), STATUS_TIMEOUT) << "not done while the volume is held";
    EXPECT_EQ(vcb_->MaxFileSize, 0u);

    release = TRUE;
    EXPECT_EQ(holder.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(sent.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->MaxFileSize, 1u << 20);
    Close(async);
}

// Each standard code on the volume's handle and on a file's, with the answer Windows' file
// systems of this kind give; the journal codes keep a record but never a journal.
TEST_F(VolumeControlTest, TheStandardCodesAnswerAsTheirOpenAndBuffersAsk) {
    struct CASE {
        const char* Name;
        ULONG Code;
        std::vector<UCHAR> Input;
        ULONG OutputLength;
        NTSTATUS OnVolume;
        ULONG_PTR Information;
        NTSTATUS OnFile;
    };
    auto bytes = [](auto Value) {
        std::vector<UCHAR> data(sizeof(Value));
        std::memcpy(data.data(), &Value, sizeof(Value));
        return data;
    };
    CREATE_USN_JOURNAL_DATA creation = {1 << 20, 4096};
    const CASE cases[] = {
        {"path names are all valid", FSCTL_IS_PATHNAME_VALID, {}, 0, STATUS_SUCCESS, 0, STATUS_SUCCESS},
        {"compression is set as nothing", FSCTL_SET_COMPRESSION, bytes((USHORT)1), 0, STATUS_SUCCESS, 0,
         STATUS_SUCCESS},
        {"compression is none", FSCTL_GET_COMPRESSION, {}, 2, STATUS_SUCCESS, 2, STATUS_SUCCESS},
        {"compression wants exactly two bytes", FSCTL_GET_COMPRESSION, {}, 4, STATUS_INVALID_PARAMETER, 0,
         STATUS_INVALID_PARAMETER},
        {"a mounted volume", FSCTL_IS_VOLUME_MOUNTED, {}, 0, STATUS_SUCCESS, 0, STATUS_SUCCESS},
        {"a clean volume", FSCTL_IS_VOLUME_DIRTY, {}, 4, STATUS_SUCCESS, 4, STATUS_INVALID_PARAMETER},
        {"dirtiness wants four bytes", FSCTL_IS_VOLUME_DIRTY, {}, 2, STATUS_INVALID_PARAMETER, 0,
         STATUS_INVALID_PARAMETER},
        {"a journal is created", FSCTL_CREATE_USN_JOURNAL, bytes(creation), 0, STATUS_SUCCESS, 0,
         STATUS_INVALID_PARAMETER},
        {"creation wants its whole record", FSCTL_CREATE_USN_JOURNAL, bytes(creation.MaximumSize), 0,
         STATUS_INVALID_PARAMETER, 0, STATUS_INVALID_PARAMETER},
        {"yet none is active", FSCTL_QUERY_USN_JOURNAL, {}, 0, STATUS_JOURNAL_NOT_ACTIVE, 0,
         STATUS_INVALID_PARAMETER},
        {"nor read", FSCTL_READ_USN_JOURNAL, {}, 0, STATUS_JOURNAL_NOT_ACTIVE, 0, STATUS_INVALID_PARAMETER},
        {"a deletion notice", FSCTL_DELETE_USN_JOURNAL, bytes(DELETE_USN_JOURNAL_DATA{0, USN_DELETE_FLAG_NOTIFY}), 0,
         STATUS_SUCCESS, 0, STATUS_INVALID_PARAMETER},
        {"a deletion without a flag", FSCTL_DELETE_USN_JOURNAL, bytes(DELETE_USN_JOURNAL_DATA{0, 0}), 0,
         STATUS_INVALID_PARAMETER, 0, STATUS_INVALID_PARAMETER},
        {"a code the mount does not let pass", CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 100, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 0,
         STATUS_INVALID_DEVICE_REQUEST, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    CLIENT_OPEN file = OpenFile(u"file");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.Name);
        CODE_ANSWER answer = Send(volume_, c.Code, c.Input.data(), (ULONG)c.Input.size(), c.OutputLength);
        EXPECT_EQ(answer.Status, c.OnVolume);
        EXPECT_EQ(answer.Information, c.Information);
        if (c.Information) {
            EXPECT_EQ(answer.Output, std::vector<UCHAR>(c.Information, 0)) << "none, not dirty";
        }
        EXPECT_EQ(Send(file, c.Code, c.Input.data(), (ULONG)c.Input.size(), c.OutputLength).Status, c.OnFile);
    }
    Close(file);
    EXPECT_NE(vcb_->UsnJournalId, 0u) << "the creation's record is kept";
    EXPECT_EQ(vcb_->UsnMaximumSize, creation.MaximumSize);
    EXPECT_EQ(vcb_->UsnAllocationDelta, creation.AllocationDelta);
    EXPECT_EQ(Send(volume_, FSCTL_DELETE_USN_JOURNAL, bytes(DELETE_USN_JOURNAL_DATA{0, USN_DELETE_FLAG_DELETE}).data(),
                   sizeof(DELETE_USN_JOURNAL_DATA))
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(vcb_->UsnJournalId, 0u);

    vcb_->VcbState |= VCB_STATE_FLAG_DIRTY;
    CODE_ANSWER dirty = Send(volume_, FSCTL_IS_VOLUME_DIRTY, nullptr, 0, sizeof(ULONG));
    EXPECT_EQ(dirty.Status, STATUS_SUCCESS);
    EXPECT_EQ(*(ULONG*)dirty.Output.data(), (ULONG)VOLUME_IS_DIRTY);
}

// Lock, unlock and dismount on the volume's handle, each answered as the volume's state asks.
// They report their volume events whoever hears them: this plain storage is no Plug and Play
// device, so a registration for the events of its volume is refused with the storage's answer.
TEST_F(VolumeControlTest, LockUnlockAndDismountAnswerAsTheVolumesStateAsks) {
    RunAsSystemThread([&] {
        PVOID entry = NULL;
        auto ignore = [](PVOID Notification, PVOID Context) -> NTSTATUS { return STATUS_SUCCESS; };
        EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, volume_.Object,
                                                 FsData.DriverObject, ignore, NULL, &entry),
                  STATUS_INVALID_DEVICE_REQUEST);
    });
    const struct {
        ULONG Code;
        NTSTATUS Status;
    } steps[] = {
        {FSCTL_LOCK_VOLUME, STATUS_SUCCESS},
        {FSCTL_LOCK_VOLUME, STATUS_ACCESS_DENIED},
        {FSCTL_UNLOCK_VOLUME, STATUS_SUCCESS},
        {FSCTL_UNLOCK_VOLUME, STATUS_NOT_LOCKED},
        {FSCTL_DISMOUNT_VOLUME, STATUS_ACCESS_DENIED},  // not allowed yet
        {FSCTL_VEXO_ALLOW_DISMOUNT, STATUS_SUCCESS},
        {FSCTL_DISMOUNT_VOLUME, STATUS_SUCCESS},
        {FSCTL_DISMOUNT_VOLUME, STATUS_VOLUME_DISMOUNTED},
    };
    for (const auto& step : steps) {
        ULONG one = 1;
        ULONG length = step.Code == FSCTL_VEXO_ALLOW_DISMOUNT ? sizeof(one) : 0;
        EXPECT_EQ(Send(volume_, step.Code, &one, length).Status, step.Status) << std::hex << step.Code;
    }
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_FLAG_DISMOUNTED);
    ULONG two = 2;
    EXPECT_EQ(Send(volume_, FSCTL_VEXO_ALLOW_DISMOUNT, &two, sizeof(two)).Status, STATUS_INVALID_PARAMETER);
}

// A record that is not whole, an action outside 1 to 6, a name of an odd length, of one
// character or not from the root: refused, and the file's record, its name and the parent's
// memory of a missing name all stay.
TEST_F(VolumeControlTest, AMalformedChangeNoticeIsRefusedAndChangesNothing) {
    PLINK_OBJECT directory = nullptr;
    RunAsSystemThread([&] {
        directory = AddFile(u"dir", nullptr, TRUE);
        AddFile(u"file", directory);
        CacheMissing(directory, u"gone");
    });
    struct CASE {
        const char* What;
        ULONG Action;
        std::u16string Path;
        std::optional<ULONG> NameLength;
        ULONG Cut;
    } cases[] = {
        {"action 0", 0, u"\\dir\\file", {}, 0},
        {"action 7", 7, u"\\dir\\file", {}, 0},
        {"odd length", 1, u"\\dir\\file", 17, 1},
        {"one character", 1, u"\\", {}, 0},
        {"no backslash", 1, u"dir\\file", {}, 0},
        {"empty", 1, u"", {}, 0},
        {"longer than the input", 1, u"\\dir\\file", 20, 0},
        {"shorter than the input", 1, u"\\dir\\file", 16, 0},
        {"no whole header", 1, u"", {}, 4},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(SendChange(c.Action, c.Path, c.NameLength, c.Cut).Status, STATUS_INVALID_PARAMETER) << c.What;
    }
    EXPECT_NE(Lookup(RootLink(), u"dir"), nullptr);
    EXPECT_NE(Lookup(directory, u"file"), nullptr);
    EXPECT_TRUE(CachedMissing(directory, u"gone"));
    EXPECT_EQ(CountFileRecords(), 2u);
}

// Every action reaches a watcher of the file's directory (added, removed, modified for the
// rest); what the volume knew of the file goes by the action.
TEST_F(VolumeControlTest, AChangeNoticeUpdatesTheFilesRecordAndReachesTheWatcher) {
    struct CASE {
        ULONG Action;
        ULONG Watched;
        BOOLEAN NameLeaves;
        ULONG StaleMarks;
    } cases[] = {
        {VEXO_CHANGE_ADDED, FILE_ACTION_ADDED, TRUE, 0},
        {VEXO_CHANGE_REMOVED, FILE_ACTION_REMOVED, TRUE, 0},
        {VEXO_CHANGE_MODIFIED, FILE_ACTION_MODIFIED, TRUE, 0},
        {VEXO_CHANGE_METADATA_MODIFIED, FILE_ACTION_MODIFIED, FALSE, FCB_STATE_STALE_TIMES | FCB_STATE_STALE_ATTRIBUTES},
        {VEXO_CHANGE_ALLOCATION_SIZE_MODIFIED, FILE_ACTION_MODIFIED, FALSE, FCB_STATE_STALE_ALLOCATION},
    };
    PLINK_OBJECT directory = nullptr;
    RunAsSystemThread([&] { directory = AddFile(u"dir", nullptr, TRUE); });
    for (const CASE& c : cases) {
        std::u16string name = u"file" + std::u16string(1, (char16_t)(u'0' + c.Action));
        PLINK_OBJECT file = nullptr;
        RunAsSystemThread([&] { file = AddFile((const WCHAR*)name.c_str(), directory); });
        NTSTATUS status;
        std::vector<CHANGE> changes = WatchedChange(u"\\dir", c.Action, u"\\dir\\" + name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << c.Action;
        EXPECT_EQ(changes, (std::vector<CHANGE>{{c.Watched, name}})) << c.Action;
        EXPECT_EQ(Lookup(directory, (const WCHAR*)name.c_str()) == nullptr, (bool)c.NameLeaves) << c.Action;
        EXPECT_EQ(file->Fcb->FcbState & FCB_STATE_STALE_INFORMATION, c.StaleMarks) << c.Action;
    }
    EXPECT_NE(Lookup(RootLink(), u"dir"), nullptr) << "the directory keeps its name";
}

// A file without a record: its parent forgets that the name was missing ("added" after a
// failed look-up) and the watcher still hears of it; a path whose directory has no record
// either reaches the watcher of the root's tree and changes nothing.
TEST_F(VolumeControlTest, AChangeNoticeOfAnUncachedFileClearsItsMissingNameOnly) {
    PLINK_OBJECT directory = nullptr;
    RunAsSystemThread([&] {
        directory = AddFile(u"dir", nullptr, TRUE);
        CacheMissing(directory, u"new");
        CacheMissing(directory, u"other");
    });
    NTSTATUS status;
    EXPECT_EQ(WatchedChange(u"\\dir", VEXO_CHANGE_ADDED, u"\\dir\\new", &status),
              (std::vector<CHANGE>{{FILE_ACTION_ADDED, u"new"}}));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(CachedMissing(directory, u"new"));
    EXPECT_TRUE(CachedMissing(directory, u"other"));

    EXPECT_EQ(SendChange(VEXO_CHANGE_REMOVED, u"\\absent\\other").Status, STATUS_SUCCESS);
    EXPECT_TRUE(CachedMissing(directory, u"other")) << "only a missing last component is forgotten";
    EXPECT_EQ(CountFileRecords(), 1u);
}

// A record found on the way that is no longer good leaves its directory's tree, and the walk
// goes on as if it had never been cached.
TEST_F(VolumeControlTest, AChangeNoticeDropsARecordThatIsNoLongerGood) {
    PLINK_OBJECT file = nullptr;
    RunAsSystemThread([&] {
        file = AddFile(u"file");
        file->Fcb->FcbCondition = FcbBad;
        CacheMissing(RootLink(), u"file");
    });
    EXPECT_EQ(SendChange(VEXO_CHANGE_METADATA_MODIFIED, u"\\file").Status, STATUS_SUCCESS);
    EXPECT_EQ(Lookup(RootLink(), u"file"), nullptr);
    EXPECT_EQ(file->Fcb->FcbState & FCB_STATE_STALE_INFORMATION, 0u) << "the bad record is not marked";
    EXPECT_FALSE(CachedMissing(RootLink(), u"file"));
}

// Only the serving process speaks for the volume's files: another program's notice, though it
// holds the volume open, is refused and purges nothing. Once the serving side's channel
// closes, no notice is taken; a file's handle is no volume's.
TEST_F(VolumeControlTest, AChangeNoticeNeedsTheServingProcessAnOpenChannelAndAVolumeHandle) {
    RunAsSystemThread([&] { CacheMissing(RootLink(), u"absent"); });
    EXPECT_EQ(SendChange(VEXO_CHANGE_ADDED, u"\\absent", {}, 0, TRUE).Status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(CachedMissing(RootLink(), u"absent"));
    CLIENT_OPEN file = OpenFile(u"file");
    ULONG record[3] = {VEXO_CHANGE_MODIFIED, 4, 0x0061005C};
    EXPECT_EQ(Send(file, FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE, record, sizeof(record)).Status, STATUS_INVALID_PARAMETER);
    Close(file);
    ASSERT_NE(vcb_->Channel, nullptr);
    vcb_->Channel->Closing = TRUE;
    EXPECT_EQ(SendChange(VEXO_CHANGE_MODIFIED, u"\\file").Status, STATUS_ACCESS_DENIED);
    vcb_->Channel->Closing = FALSE;
    EXPECT_EQ(SendChange(VEXO_CHANGE_MODIFIED, u"\\file").Status, STATUS_SUCCESS);
    EXPECT_EQ(SendChange(VEXO_CHANGE_ADDED, u"\\absent").Status, STATUS_SUCCESS);
    EXPECT_FALSE(CachedMissing(RootLink(), u"absent"));
}
