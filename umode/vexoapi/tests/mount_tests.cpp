// A mount's records: the close handler's calls into the callback record, and the final
// clean-up when the last worker of a mount's pool leaves, served through a real channel.
#include <handlers.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "servingtest.h"
#include "testfs.h"

namespace {

// The slots a close calls, faked to show their arguments.
std::vector<std::string> SlotCalls;
DWORD SizesResult = NO_ERROR;

std::string SlotValue(const LONGLONG* Value) { return Value ? std::to_string(*Value) : "-"; }
std::string SlotTime(const ULONGLONG* Value) { return Value ? std::to_string(*Value) : "-"; }

DWORD FakeSetFileSizes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const LONGLONG* AllocationSize,
                       const LONGLONG* EndOfFile) {
    SlotCalls.push_back("sizes " + SlotValue(AllocationSize) + " " + SlotValue(EndOfFile));
    return SizesResult;
}

DWORD FakeSetFileAttributes(PVOID*, VexoFileInfo**, VexoHandleInfo**, const ULONGLONG* CreationTime,
                            const ULONGLONG* LastAccessTime, const ULONGLONG* LastWriteTime,
                            const ULONGLONG* ChangeTime, ULONG FileAttributes) {
    char attributes[16];
    snprintf(attributes, sizeof(attributes), "%#x", FileAttributes);
    SlotCalls.push_back("attributes " + SlotTime(CreationTime) + " " + SlotTime(LastAccessTime) + " " +
                        SlotTime(LastWriteTime) + " " + SlotTime(ChangeTime) + " " + attributes);
    return ERROR_ACCESS_DENIED;
}

VOID FakeCloseFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG OpenCount, BOOL DeleteFile) {
    SlotCalls.push_back("close " + std::to_string(OpenCount) + (DeleteFile ? " delete" : ""));
    SetLastError(ERROR_GEN_FAILURE);
}

DWORD FakeCloseVolume(PVOID*, VexoHandleInfo**, ULONG OpenVolumeHandles) {
    SlotCalls.push_back("close volume " + std::to_string(OpenVolumeHandles));
    return ERROR_GEN_FAILURE;
}

DWORD FakeCreateFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, PCWSTR, ULONG, ULONG, ULONG, ULONG) { return NO_ERROR; }

DWORD FakeOpenFile(PVOID*, VexoFileInfo**, VexoHandleInfo**, ULONG, PCWSTR, ULONG, ULONG, ULONG, ULONG, ULONG) {
    return NO_ERROR;
}

VexoCallbackRecord FakeCloseSlots() {
    VexoCallbackRecord record = VexoCallbackTemplate;
    record.CreateFile = FakeCreateFile;
    record.OpenFile = FakeOpenFile;
    record.SetFileSizes = FakeSetFileSizes;
    record.SetFileAttributes = FakeSetFileAttributes;
    record.CloseFile = FakeCloseFile;
    record.CloseVolume = FakeCloseVolume;
    return record;
}

ULONG NameBytes(PCWSTR Name) { return (ULONG)(std::char_traits<WCHAR>::length(Name) * sizeof(WCHAR)); }

// One more open of File (a new file when NULL), as the create handler keeps it; the slots of
// a mount with real trampolines get the events called.
PHANDLE_RECORD OpenRecord(PMOUNT_CONTEXT Mount, PFILE_RECORD File, PCWSTR Name, ULONG Attributes = 0x80) {
    BOOLEAN created = !File;
    if (created) File = FileRecordAllocate(Mount);
    PHANDLE_RECORD handle = HandleRecordAllocate(File);
    const VexoCallbackRecord& slots = Mount->Callbacks;
    DWORD error = created ? slots.CreateFile(&Mount->PublicContext, &File->FileSlot, &handle->HandleSlot, Name,
                                             NameBytes(Name), GENERIC_READ, Attributes, FILE_SHARE_READ)
                          : slots.OpenFile(&Mount->PublicContext, &File->FileSlot, &handle->HandleSlot,
                                           File->OpenCount, Name, NameBytes(Name), GENERIC_READ, Attributes,
                                           FILE_SHARE_READ, FILE_OPEN);
    EXPECT_EQ(error, (DWORD)NO_ERROR);
    File->OpenCount++;
    File->HandlesNotCleanedUp++;
    File->FileAttributes = Attributes;
    if (created) MountInsertFile(Mount, File);
    VexoListInsertTail(&File->Handles, &handle->Links);
    return handle;
}

PHANDLE_RECORD OpenVolumeRecord(PMOUNT_CONTEXT Mount) {
    PHANDLE_RECORD handle = HandleRecordAllocate(NULL);
    Mount->OpenVolumeHandles++;
    VexoListInsertTail(&Mount->VolumeHandles, &handle->Links);
    return handle;
}

ULONG FileCount(PMOUNT_CONTEXT Mount) {
    ULONG count = 0;
    for (PLIST_ENTRY entry = Mount->Files.Flink; entry != &Mount->Files; entry = entry->Flink) count++;
    return count;
}

ULONGLONG SystemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

UMCB_REQUEST_RECORD CloseRecord(PHANDLE_RECORD Handle, ULONGLONG AllocationSize, UCHAR Flags,
                                const ULONGLONG* Times = nullptr) {
    UMCB_REQUEST_RECORD request = {};
    request.Kind = UMCB_REQ_CLOSE_FILE;
    request.SubKind = 2;
    request.FileContext = (ULONGLONG)(ULONG_PTR)Handle->File;
    request.HandleContext = (ULONGLONG)(ULONG_PTR)Handle;
    request.Specific.Ulonglong[0] = AllocationSize;
    request.Specific.Bytes[8] = Flags;
    if (Times) {
        request.ParameterCount = 1;
        request.Parameters[0].Length = 2 * sizeof(ULONGLONG);
        request.Parameters[0].Address = (uint32_t)(ULONG_PTR)Times;
    }
    return request;
}

class CloseRequestTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SlotCalls.clear();
        SizesResult = NO_ERROR;
    }
    void InProgram(std::function<void(PMOUNT_CONTEXT)> Body) {
        RunAsProgram({}, [&] {
            VexoCallbackRecord slots = FakeCloseSlots();
            PMOUNT_CONTEXT mount = MountContextCreate(&slots);
            ASSERT_NE(mount, nullptr);
            Body(mount);
            EXPECT_EQ(FileCount(mount), 0u);
            MountContextDereference(mount);
        });
    }
};

struct CLOSE_CASE {
    const char* Name;
    ULONG Attributes;
    ULONGLONG AllocationSize;
    UCHAR Flags;
    BOOLEAN WithTimes;  // last access 100, last write 200
    std::vector<std::string> Calls;
};

}  // namespace

// A close's size, archive bit and times come before the close slot; a delete calls only the
// close slot; whatever the slots answer, the driver is told of success.
TEST_F(CloseRequestTest, CallsTheSlotsItsFieldsAskFor) {
    const ULONGLONG none = ~0ULL;
    const CLOSE_CASE cases[] = {
        {"plain", 0x80, none, 0, FALSE, {"sizes - -", "close 1"}},
        {"allocation size", 0x80, 4096, 0, FALSE, {"sizes 4096 -", "close 1"}},
        {"delete", 0x80, 4096, 0x8 | 0x1 | 0x2, TRUE, {"close 1 delete"}},
        {"modified sets archive", 0x80, none, 0x1, FALSE, {"sizes - -", "attributes - - - - 0x20", "close 1"}},
        {"modified, archive already set", 0x21, none, 0x1, FALSE, {"sizes - -", "close 1"}},
        {"last write time", 0x21, none, 0x2, TRUE, {"sizes - -", "attributes - - 200 - 0x21", "close 1"}},
        {"last access time", 0x21, none, 0x4, TRUE, {"sizes - -", "attributes - 100 - - 0x21", "close 1"}},
        {"both times, modified", 0x2, none, 0x7, TRUE, {"sizes - -", "attributes - 100 200 - 0x22", "close 1"}},
    };
    InProgram([&](PMOUNT_CONTEXT Mount) {
        // Parameters arrive at 32-bit addresses of the serving process.
        PULONGLONG times = (PULONGLONG)VirtualAlloc(NULL, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(times, nullptr);
        times[0] = 100;
        times[1] = 200;
        for (const CLOSE_CASE& c : cases) {
            SlotCalls.clear();
            SizesResult = ERROR_DISK_FULL;
            PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f", c.Attributes);
            UMCB_REQUEST_RECORD request = CloseRecord(handle, c.AllocationSize, c.Flags, c.WithTimes ? times : nullptr);
            SetLastError(ERROR_INVALID_DATA);
            HandleCloseRequest(Mount, &request);
            EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR) << c.Name;
            EXPECT_EQ(SlotCalls, c.Calls) << c.Name;
            EXPECT_EQ(FileCount(Mount), 0u) << c.Name << ": the last close frees the file";
        }
        VirtualFree(times, 0, MEM_RELEASE);
    });
}

TEST_F(CloseRequestTest, TimesWithoutAParameterAreTheCurrentTime) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f", 0x20);
        UMCB_REQUEST_RECORD request = CloseRecord(handle, ~0ULL, 0x6);
        ULONGLONG before = SystemTime();
        HandleCloseRequest(Mount, &request);
        ULONGLONG after = SystemTime();
        ASSERT_EQ(SlotCalls.size(), 3u);
        unsigned long long access = 0, write = 0;
        ASSERT_EQ(sscanf(SlotCalls[1].c_str(), "attributes - %llu %llu", &access, &write), 2);
        EXPECT_EQ(access, write);
        EXPECT_GE(access, before);
        EXPECT_LE(access, after);
    });
}

TEST_F(CloseRequestTest, FileStaysUntilItsLastOpenIsClosed) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD first = OpenRecord(Mount, NULL, u"\\f");
        PFILE_RECORD file = first->File;
        PHANDLE_RECORD second = OpenRecord(Mount, file, u"\\f");
        UMCB_REQUEST_RECORD request = CloseRecord(first, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &request);
        EXPECT_EQ(FileCount(Mount), 1u);
        EXPECT_EQ(file->OpenCount, 1u);
        EXPECT_EQ(file->Handles.Flink, &second->Links);
        request = CloseRecord(second, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &request);
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"close 2 delete", "close 1 delete"}));
    });
}

// Requests that name no records of this mount, or a sub-kind there is none of, touch nothing.
TEST_F(CloseRequestTest, RefusesWhatItCannotClose) {
    InProgram([&](PMOUNT_CONTEXT Mount) {
        PHANDLE_RECORD handle = OpenRecord(Mount, NULL, u"\\f");
        PHANDLE_RECORD volume = OpenVolumeRecord(Mount);
        struct {
            const char* Name;
            UMCB_REQUEST_RECORD Request;
            DWORD Error;
        } cases[] = {
            {"other sub-kind", CloseRecord(handle, ~0ULL, 0), ERROR_INVALID_FUNCTION},
            {"no file record", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"handle as file", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"volume handle as file handle", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
            {"file handle as volume handle", CloseRecord(handle, ~0ULL, 0), ERROR_FILE_INVALID},
        };
        cases[0].Request.SubKind = 3;
        cases[1].Request.FileContext = 0;
        cases[2].Request.FileContext = cases[2].Request.HandleContext;
        cases[3].Request.HandleContext = (ULONGLONG)(ULONG_PTR)volume;
        cases[4].Request.SubKind = 1;
        for (auto& c : cases) {
            HandleCloseRequest(Mount, &c.Request);
            EXPECT_EQ(GetLastError(), c.Error) << c.Name;
        }
        EXPECT_TRUE(SlotCalls.empty());
        EXPECT_EQ(FileCount(Mount), 1u);

        UMCB_REQUEST_RECORD close = {};
        close.Kind = UMCB_REQ_CLOSE_FILE;
        close.SubKind = 1;
        close.HandleContext = (ULONGLONG)(ULONG_PTR)volume;
        HandleCloseRequest(Mount, &close);
        EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
        EXPECT_EQ(Mount->OpenVolumeHandles, 0u);
        close = CloseRecord(handle, ~0ULL, 0x8);
        HandleCloseRequest(Mount, &close);
        EXPECT_EQ(SlotCalls, (std::vector<std::string>{"close volume 1", "close 1 delete"}));
    });
}

namespace {

// A mount served by a pool with the mount's own callbacks: real trampolines over recording
// handlers, and a dispatcher that hands closes to the close handler.
class MountWorkersTest : public ServingProcessTest {
protected:
    void SetUp() override {
        ServingProcessTest::SetUp();
        TestClearEvents();
        Test = this;
        PlatRunInProcess(server_, [&] {
            fileSystem_ = std::make_unique<TestFileSystem>();
            fileSystem_->SetCallEventsForEveryHandle(TRUE);
            VexoCallbackRecord slots = VexoCallbackTemplate;
            slots.WorkerStart = WorkerStartHook;
            slots.WorkerExit = WorkerExitHook;
            mount_ = MountContextCreate(&slots);
            ASSERT_NE(mount_, nullptr);
            ASSERT_EQ(mount_->Callbacks.Mount(&mount_->PublicContext, fileSystem_.get()), (DWORD)NO_ERROR);
            mount_->Flags |= MOUNT_CONTEXT_MOUNTED;
        });
    }

    void TearDown() override {
        ServingProcessTest::TearDown();
        Test = nullptr;
    }

    void WaitForServingEnd() override {
        if (!started_) return;
        EXPECT_TRUE(Eventually([] { return Unmounted(); })) << "the mount never ended";
    }

    static BOOLEAN Unmounted() {
        std::vector<std::string> events = TestEvents();
        return !events.empty() && events.back() == "Unmount";
    }

    // As the mount does: the pool holds a reference from its start; the mount call's own goes
    // when it returns.
    VOID StartPool(DWORD Minimum, DWORD Maximum, PWORKER_START_CALLBACK StartCallback = WorkerStartCallback) {
        PlatRunInProcess(server_, [&] {
            PWORKER_POOL pool = WorkerPoolCreate(Minimum, Maximum);
            ASSERT_NE(pool, nullptr);
            mount_->Pool = pool;
            MountContextReference(mount_);
            WorkerPoolStart(pool, channelHandle_, mount_, Dispatch, LastWorkerExit, StartCallback, WorkerExitCallback);
            MountContextDereference(mount_);
        });
        started_ = TRUE;
    }

    // Closes go to the close handler; a delete check goes straight to its trampoline.
    static DWORD Dispatch(PWORKER_POOL Pool, PVOID UserData, PUMCB_REQUEST_RECORD Request) {
        PMOUNT_CONTEXT mount = (PMOUNT_CONTEXT)UserData;
        mount->Pool = Pool;
        SetLastError(NO_ERROR);
        if (Request->Kind == UMCB_REQ_CLOSE_FILE) HandleCloseRequest(mount, Request);
        if (Request->Kind != UMCB_REQ_CAN_DELETE_FILE) return GetLastError();
        PFILE_RECORD file = FileRecordFromContext(Request->FileContext);
        PHANDLE_RECORD handle = HandleRecordFromContext(Request->HandleContext);
        return mount->Callbacks.CanFileBeDeleted(&mount->PublicContext, &file->FileSlot, &handle->HandleSlot);
    }

    static VOID WorkerStartHook(PVOID*) {
        Test->starts_++;
        Test->TrackWorkerThread();
    }
    static VOID WorkerExitHook(PVOID*) { Test->exits_++; }
    static DWORD FailingStart(PWORKER_POOL, PVOID) {
        Test->TrackWorkerThread();
        return ERROR_ACCESS_DENIED;
    }

    VOID InServer(std::function<void()> Body) { PlatRunInProcess(server_, std::move(Body)); }

    static MountWorkersTest* Test;
    std::unique_ptr<TestFileSystem> fileSystem_;
    PMOUNT_CONTEXT mount_ = nullptr;
    BOOLEAN started_ = FALSE;
    std::atomic<int> starts_{0};
    std::atomic<int> exits_{0};
};

MountWorkersTest* MountWorkersTest::Test = nullptr;

std::unique_ptr<CHANNEL_HARNESS_REQUEST> SendClose(PUMCB_CHANNEL Channel, PHANDLE_RECORD Handle) {
    auto request = std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_CLOSE_FILE, 2);
    request->Record.FileContext = (ULONGLONG)(ULONG_PTR)Handle->File;
    request->Record.HandleContext = (ULONGLONG)(ULONG_PTR)Handle;
    request->Record.Specific.Ulonglong[0] = ~0ULL;
    EXPECT_EQ(request->Send(Channel), STATUS_PENDING);
    return request;
}

}  // namespace

// When the channel goes, the last worker closes what is still open, most recent file and
// handle first, then the volume handles, and only then unmounts, once.
TEST_F(MountWorkersTest, LastWorkerClosesEveryOpenRecordThenUnmountsOnce) {
    InServer([&] {
        PHANDLE_RECORD a1 = OpenRecord(mount_, NULL, u"\\a");
        OpenRecord(mount_, a1->File, u"\\a");
        OpenRecord(mount_, NULL, u"\\b");
        OpenVolumeRecord(mount_);
    });
    StartPool(3, 3);
    ShutChannel();
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    EXPECT_EQ(TestEvents(),
              (std::vector<std::string>{"Mount", "CreateFile \\a h1", "OpenFile \\a h2", "CreateFile \\b h3",
                                        "CloseFile \\b h3", "CloseFile \\a h2", "CloseFile \\a h1", "Unmount"}));
    EXPECT_EQ(starts_, 3);
    EXPECT_EQ(exits_, 3) << "two workers left while others remained, then the last worker's hook";
}

// Closes from many kernel-side senders at once, each on its own file: the mount's file list
// stays whole, and what is left open at the end goes with the last worker.
TEST_F(MountWorkersTest, ConcurrentClosesKeepTheFileListWhole) {
    constexpr ULONG Senders = 8, PerSender = 25, LeftOpen = 5;
    std::vector<PHANDLE_RECORD> handles;
    InServer([&] {
        for (ULONG i = 0; i < Senders * PerSender + LeftOpen; i++) {
            std::u16string name = u"\\f" + std::u16string(1, (char16_t)(u'A' + i % 26)) + u"." +
                                  std::u16string(1, (char16_t)(u'0' + i / 26 % 10));
            handles.push_back(OpenRecord(mount_, NULL, (PCWSTR)name.c_str()));
        }
    });
    StartPool(4, 8);
    std::atomic<ULONG> failed{0};
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < Senders; s++) {
        senders.emplace_back([&, s] {
            for (ULONG i = 0; i < PerSender; i++) {
                if (SendClose(channel_, handles[s * PerSender + i])->Wait(30000) != STATUS_SUCCESS) failed++;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(FileCount(mount_), LeftOpen);
    ShutChannel();
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    std::vector<std::string> events = TestEvents();
    ULONG closes = 0;
    for (const std::string& event : events) closes += event.rfind("CloseFile ", 0) == 0;
    EXPECT_EQ(closes, Senders * PerSender + LeftOpen);
}

// Workers that cannot start leave at once; the last of them still closes what is open and
// unmounts, once.
TEST_F(MountWorkersTest, WorkersThatCannotStartStillEndTheMountOnce) {
    InServer([&] { OpenRecord(mount_, NULL, u"\\a"); });
    StartPool(4, 8, FailingStart);
    ASSERT_TRUE(Eventually([] { return Unmounted(); }));
    EXPECT_EQ(TestEvents(), (std::vector<std::string>{"Mount", "CreateFile \\a h1", "CloseFile \\a h1", "Unmount"}));
    EXPECT_EQ(exits_, 4);
}

// A handler asks who is behind the request it serves and who opened its handle.
TEST_F(MountWorkersTest, HandlersLearnTheOriginatorAndTheOpener) {
    ULONG senderId = (ULONG)(ULONG_PTR)PsGetProcessId(PsGetCurrentProcess());
    PHANDLE_RECORD handle = nullptr;
    InServer([&] {
        handle = OpenRecord(mount_, NULL, u"\\a");
        handle->ProcessId = senderId;
        handle->ThreadId = 77;
    });
    struct {
        DWORD OriginatorId = 0, OpenerId = 0, OpenerThread = 0, NameLength = 0, OpenerNameLength = 0;
        WCHAR Name[260] = {}, OpenerName[260] = {};
        HANDLE Token = NULL;
    } seen;
    static decltype(seen)* Seen;
    Seen = &seen;
    fileSystem_->SetOnCanFileBeDeleted([](VexoFileSystem* FileSystem, VexoFileInfo*, VexoHandleInfo* Handle, PBOOL) {
        Seen->OriginatorId = FileSystem->GetOriginatorProcessId();
        Seen->NameLength = sizeof(Seen->Name);
        FileSystem->GetOriginatorProcessName(Seen->Name, &Seen->NameLength);
        Seen->OpenerId = Handle->GetProcessId();
        Seen->OpenerThread = Handle->GetThreadId();
        Seen->OpenerNameLength = sizeof(Seen->OpenerName);
        EXPECT_TRUE(Handle->GetProcessName(Seen->OpenerName, &Seen->OpenerNameLength));
        Seen->Token = Handle->GetThreadToken();
    });
    StartPool(1, 1);
    auto request = std::make_unique<CHANNEL_HARNESS_REQUEST>(UMCB_REQ_CAN_DELETE_FILE);
    request->Record.FileContext = (ULONGLONG)(ULONG_PTR)handle->File;
    request->Record.HandleContext = (ULONGLONG)(ULONG_PTR)handle;
    ASSERT_EQ(request->Send(channel_), STATUS_PENDING);
    EXPECT_EQ(request->Wait(10000), STATUS_SUCCESS);

    EXPECT_EQ(seen.OriginatorId, senderId);
    EXPECT_GT(seen.NameLength, sizeof(WCHAR));
    EXPECT_EQ(seen.OpenerId, senderId);
    EXPECT_EQ(seen.OpenerThread, 77u);
    EXPECT_EQ(std::u16string((char16_t*)seen.OpenerName), std::u16string((char16_t*)seen.Name));
    EXPECT_EQ(seen.Token, INVALID_HANDLE_VALUE) << "thread 77 is behind no request of this channel";
    InServer([&] {
        try {
            fileSystem_->GetOriginatorProcessId();
            ADD_FAILURE() << "no request is served on this thread";
        } catch (const EVEXOError& Error) {
            EXPECT_EQ(Error.ErrorCode(), ERROR_INVALID_FUNCTION);
        }
    });
}
