// Directory-change notices on a mounted drive: a serving program's VexoFileSystem serves M:,
// another program watches the drive's root with ReadDirectoryChangesW and opens its files, and
// the serving program tells the driver of changes it made itself. A notice sent and waited for
// completes the watch before the call returns; one refused for access (injected, or sent by a
// worker from inside a handler, whose open of its own volume the driver refuses) is queued and
// reaches the watcher later, in the order posted; one the driver refuses as malformed fails
// and changes nothing; each action reaches the watcher as its Windows action; a missing name
// the serving program adds opens once the driver is told; a refreshed record shows the new
// size to a program holding the file; a purged record leaves that program's handle to close
// once; and notices racing an unmount leave it whole.
#include "apitest.h"
#include "testgate.h"

#include <notifyqueue.h>

#include <platform/machine.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Serves the root and the files it holds, counting the driver's questions about each name.
// A question about "\notify-from-handler" makes the worker answering it send a notice of
// "\from-handler.txt" and wait for it, as a serving program may do inside any handler.
class NoticeFileSystem : public CountingFileSystem {
public:
    NoticeFileSystem() {
        SetOnGetFileInfo(GetFileInfo);
        SetOnReadFile(ReadFile);
    }
    void UseNameCache() { m_NameCache = TRUE; }
    void UseShortNames() { m_RecordOption2 = TRUE; }

    // Adds the file or changes its data, without the driver's knowledge.
    void Put(const std::u16string& Name, const std::string& Data = "") {
        std::lock_guard<std::mutex> guard(lock_);
        files_[Name] = Data;
    }
    void Remove(const std::u16string& Name) {
        std::lock_guard<std::mutex> guard(lock_);
        files_.erase(Name);
    }
    int Questions(const std::u16string& Name) {
        std::lock_guard<std::mutex> guard(lock_);
        return questions_[Name];
    }

    // What the handler's notice returned: its result and last error.
    BOOL HandlerSent = FALSE;
    DWORD HandlerError = 0;

private:
    static VOID GetFileInfo(VexoFileSystem* FileSystem, PCWSTR FileName, PBOOL FileExists, PULONGLONG, PULONGLONG,
                            PULONGLONG, PULONGLONG, PLONGLONG EndOfFile, PLONGLONG AllocationSize, PLONGLONG,
                            PULONG FileAttributes, PULONG, PWSTR, PUSHORT, PWSTR, PUSHORT) {
        auto self = static_cast<NoticeFileSystem*>(FileSystem);
        std::u16string name(FileName);
        if (name == u"\\notify-from-handler") {
            self->HandlerSent = self->NotifyDirectoryChange(u"\\from-handler.txt", FileActionAdded, TRUE);
            self->HandlerError = GetLastError();
        }
        std::lock_guard<std::mutex> guard(self->lock_);
        self->questions_[name]++;
        auto file = self->files_.find(name);
        *FileExists = name == u"\\" || file != self->files_.end();
        *FileAttributes = name == u"\\" ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        if (file != self->files_.end()) *EndOfFile = *AllocationSize = (LONGLONG)file->second.size();
    }
    // Past the end of the data the file reads as zeros.
    static VOID ReadFile(VexoFileSystem* FileSystem, VexoFileInfo* File, LONGLONG Position, PVOID Buffer,
                         ULONG Length, PULONG Read) {
        auto self = static_cast<NoticeFileSystem*>(FileSystem);
        std::lock_guard<std::mutex> guard(self->lock_);
        const std::string& data = self->files_[File->GetFileNamePointer()];
        ULONG present = (ULONGLONG)Position >= data.size() ? 0 : (ULONG)std::min<ULONGLONG>(Length, data.size() - Position);
        memcpy(Buffer, data.data() + (present ? Position : 0), present);
        memset((PUCHAR)Buffer + present, 0, Length - present);
        *Read = Length;
    }

    std::mutex lock_;
    std::map<std::u16string, std::string> files_;
    std::map<std::u16string, int> questions_;
};

constexpr DWORD EveryChange = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                              FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// A watcher program's overlapped wait on the drive's root, in that program's own memory.
struct WATCH {
    HANDLE Directory = INVALID_HANDLE_VALUE;
    UserBuffer<UCHAR> Buffer{1024};
    UserBuffer<OVERLAPPED> Overlapped;

    WATCH() {
        Directory = CreateFileW(u"M:\\", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        EXPECT_NE(Directory, INVALID_HANDLE_VALUE) << GetLastError();
        Overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    ~WATCH() {
        CloseHandle(Directory);
        CloseHandle(Overlapped->hEvent);
    }
    BOOL Arm() {
        ResetEvent(Overlapped->hEvent);
        return ReadDirectoryChangesW(Directory, Buffer, Buffer.Bytes(), TRUE, EveryChange, NULL, Overlapped, NULL);
    }
    BOOLEAN Ended(DWORD Milliseconds) { return WaitForSingleObject(Overlapped->hEvent, Milliseconds) == WAIT_OBJECT_0; }
    // The changes of an ended wait as "<action> <name>".
    std::vector<std::string> Changes() {
        UserBuffer<DWORD> returned;
        if (!GetOverlappedResult(Directory, Overlapped, returned, FALSE)) return {"error " + std::to_string(GetLastError())};
        std::vector<std::string> changes;
        for (DWORD offset = 0; offset < *returned;) {
            auto record = (const FILE_NOTIFY_INFORMATION*)(Buffer + offset);
            std::u16string name(record->FileName, record->FileNameLength / sizeof(WCHAR));
            changes.push_back(std::to_string(record->Action) + " " + TestNarrow(name.c_str()));
            if (record->NextEntryOffset == 0) break;
            offset += record->NextEntryOffset;
        }
        return changes;
    }
};

std::string DebugOutputAfter(size_t Start) { return MachineDebugOutput().substr(Start); }

// A thread of a program that runs the bodies it is handed, one at a time, until it is
// destroyed: the waits it starts stay pending between bodies, since a thread's end cancels
// the I/O it started.
class ProgramWorker {
public:
    explicit ProgramWorker(PEPROCESS Process) : process_(Process) {
        PlatRunInProcess(process_, [&] { thread_ = CreateThread(NULL, 0, Main, this, 0, NULL); });
        EXPECT_NE(thread_, (HANDLE)NULL);
    }
    ~ProgramWorker() {
        Run(nullptr);
        PlatRunInProcess(process_, [&] {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        });
    }
    ProgramWorker(const ProgramWorker&) = delete;
    ProgramWorker& operator=(const ProgramWorker&) = delete;

    // An empty body ends the thread.
    void Run(std::function<void()> Body) {
        std::unique_lock<std::mutex> guard(lock_);
        body_ = std::move(Body);
        handed_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !handed_; });
    }

private:
    static DWORD WINAPI Main(LPVOID Parameter) {
        auto self = static_cast<ProgramWorker*>(Parameter);
        std::unique_lock<std::mutex> guard(self->lock_);
        for (;;) {
            self->changed_.wait(guard, [self] { return self->handed_; });
            std::function<void()> body = std::move(self->body_);
            guard.unlock();
            if (body) body();
            guard.lock();
            self->handed_ = false;
            self->changed_.notify_all();
            if (!body) return 0;
        }
    }

    PEPROCESS process_;
    HANDLE thread_ = NULL;
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> body_;
    bool handed_ = false;
};

// The serving program with M: mounted, and a watcher program with a wait armed on its root.
class MountedDrive {
public:
    MountedDrive(PEPROCESS Server, PEPROCESS Watcher, NoticeFileSystem& FileSystem)
        : server_(Server), watcher_(Watcher), fileSystem_(FileSystem) {
        RunInServer([&] {
            fileSystem_.CreateStorage();
            EXPECT_EQ(ErrorOf([&] { fileSystem_.MountMedia(10000); }), (DWORD)NO_ERROR);
            EXPECT_TRUE(fileSystem_.AddMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
        });
        RunInWatcher([&] { watch_ = std::make_unique<WATCH>(); });
    }
    ~MountedDrive() {
        Unmount();
        RunInServer([&] { fileSystem_.DeleteStorage(TRUE); });
    }
    // The watch closed and the drive unmounted, once.
    void Unmount(BOOL Force = FALSE) {
        if (!watch_) return;
        RunInWatcher([&] { watch_.reset(); });
        RunInServer([&] {
            EXPECT_TRUE(fileSystem_.RemoveMountPoint(u"M:", STORLIB_MP_SYMLINK, NULL));
            // The watch's request, ended by its handle's cleanup, may still hold the directory's
            // file object, and with it the volume, which a plain unmount's lock then refuses.
            DWORD error = NO_ERROR;
            EXPECT_TRUE(Eventually([&] {
                error = ErrorOf([&] { fileSystem_.UnmountMedia(Force); });
                return (BOOLEAN)(error != ERROR_ACCESS_DENIED);
            }));
            EXPECT_EQ(error, (DWORD)NO_ERROR);
        });
    }
    PEPROCESS Server() const { return server_; }

    void RunInServer(std::function<void()> Body) { PlatRunInProcess(server_, std::move(Body)); }
    void RunInWatcher(std::function<void()> Body) { watcher_.Run(std::move(Body)); }

    BOOL Arm() {
        BOOL armed = FALSE;
        RunInWatcher([&] { armed = watch_->Arm(); });
        return armed;
    }
    // The changes the wait ended with, or "waiting" when it has not ended within the time.
    std::vector<std::string> Seen(DWORD Milliseconds) {
        std::vector<std::string> changes{"waiting"};
        RunInWatcher([&] {
            if (watch_->Ended(Milliseconds)) changes = watch_->Changes();
        });
        return changes;
    }
    // A notice from the serving program's own thread: its result and last error.
    std::pair<BOOL, DWORD> Notify(PCWSTR Path, ULONG Action, BOOL Wait) {
        std::pair<BOOL, DWORD> result;
        RunInServer([&] {
            SetLastError(0);
            result.first = fileSystem_.NotifyDirectoryChange(Path, (VexoFileSystem::VexoNotifyFileAction)Action, Wait);
            result.second = GetLastError();
        });
        return result;
    }
    DWORD OpenFromWatcher(PCWSTR Path) {
        DWORD error = 0;
        RunInWatcher([&] { error = OpenAndClose(Path, GENERIC_READ, 0); });
        return error;
    }

private:
    PEPROCESS server_;
    ProgramWorker watcher_;
    NoticeFileSystem& fileSystem_;
    std::unique_ptr<WATCH> watch_;
};

constexpr DWORD Pending = ERROR_IO_PENDING;

// The serving program's notice queue kept busy by an item held at a gate until Release, so
// that nothing queued behind it is sent meanwhile. The item has left both gates before they go.
class QueueHold {
public:
    explicit QueueHold(MountedDrive& Drive) {
        held_.Close();
        Drive.RunInServer([&] { EXPECT_TRUE(NotifyQueuePost(Hold, this)) << GetLastError(); });
        EXPECT_TRUE(held_.WaitArrivals(1));
    }
    ~QueueHold() {
        Release();
        EXPECT_TRUE(left_.WaitArrivals(1));
    }
    void Release() { held_.Open(); }

private:
    static VOID Hold(PVOID Self) {
        ((QueueHold*)Self)->held_.Pass();
        ((QueueHold*)Self)->left_.Pass();
    }
    TEST_GATE held_;
    TEST_GATE left_;  // open: it counts the item's leaving
};

class NotifyMountTest : public ApiTest {
protected:
    // The file system stays registered: it mounts the volume.
    void SetUp() override { MachineTest::SetUp(); }
    // The drive goes before the machine.
    void TearDown() override {
        drive_.reset();
        fileSystem_.reset();
        MachineTest::TearDown();
    }

    // M: served by a serving program with the names given, watched by another program; the
    // drive mounted before goes first.
    MountedDrive& Mount(std::initializer_list<std::u16string> Names, BOOL NameCache = FALSE, BOOL ShortNames = FALSE) {
        drive_.reset();
        fileSystem_.reset();
        PEPROCESS server = StartServer();
        fileSystem_ = std::make_unique<NoticeFileSystem>();
        for (const std::u16string& name : Names) fileSystem_->Put(name);
        if (NameCache) fileSystem_->UseNameCache();
        if (ShortNames) fileSystem_->UseShortNames();
        drive_ = std::make_unique<MountedDrive>(server, CreateProcess(), *fileSystem_);
        return *drive_;
    }
    NoticeFileSystem& FileSystem() { return *fileSystem_; }

private:
    std::unique_ptr<NoticeFileSystem> fileSystem_;
    std::unique_ptr<MountedDrive> drive_;
};

}  // namespace

// The API's results, each against a waiting watch: sent and answered, the watch already
// ended when the call returns; refused for access (the storage's open failing, or a worker
// sending from inside a handler), queued and delivered by the queue's thread; refused by the
// driver, nothing queued; not waited for, queued and delivered.
TEST_F(NotifyMountTest, EachResultReachesTheWatcherAsTheCallSays) {
    MountedDrive& drive = Mount({u"\\notify-from-handler"});
    NoticeFileSystem& fileSystem = FileSystem();
    size_t start = MachineDebugOutput().size();

    enum SENDER { ServingThread, ServingThreadDenied, Handler };
    const struct {
        const char* Name;
        SENDER Sender;
        PCWSTR Path;
        ULONG Action;
        BOOL Wait;
        BOOL Result;
        DWORD Error;
        std::vector<std::string> AtReturn;  // what the watch holds when the call has returned
    } rows[] = {
        {"waited for and sent", ServingThread, u"\\sent.txt", 1, TRUE, TRUE, NO_ERROR, {"1 sent.txt"}},
        {"refused for access: queued", ServingThreadDenied, u"\\denied.txt", 2, TRUE, TRUE, Pending, {"waiting"}},
        {"from a handler: queued", Handler, u"\\from-handler.txt", 1, TRUE, TRUE, Pending, {"waiting"}},
        {"refused by the driver", ServingThread, u"\\refused.txt", 7, TRUE, FALSE, ERROR_INVALID_PARAMETER, {"waiting"}},
        {"not waited for: queued", ServingThread, u"\\queued.txt", 3, FALSE, TRUE, Pending, {"waiting"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_TRUE(drive.Arm()) << GetLastError();
        // What the queue would send cannot reach the watch before the call has returned.
        QueueHold hold(drive);
        std::pair<BOOL, DWORD> result;
        if (row.Sender == Handler) {
            EXPECT_EQ(drive.OpenFromWatcher(u"M:\\notify-from-handler"), (DWORD)NO_ERROR);
            result = {fileSystem.HandlerSent, fileSystem.HandlerError};
        } else {
            // The open of the storage that the inline send makes is refused.
            if (row.Sender == ServingThreadDenied) PlatFaultInject("ObpCreateHandle", 1, STATUS_ACCESS_DENIED);
            result = drive.Notify(row.Path, row.Action, row.Wait);
            PlatFaultClearAll();
        }
        EXPECT_EQ(result.first, row.Result);
        EXPECT_EQ(result.second, row.Error);
        EXPECT_EQ(drive.Seen(0), row.AtReturn);
        hold.Release();
        if (row.Result == FALSE) continue;
        std::string name = TestNarrow(row.Path + 1);
        std::string change = std::to_string(row.Action == 3 ? FILE_ACTION_MODIFIED : row.Action) + " " + name;
        EXPECT_EQ(drive.Seen(60000), std::vector<std::string>{change}) << "delivered";
    }

    // The refused notice was not queued: a later queued refusal is the only one dropped.
    EXPECT_EQ(drive.Notify(u"\\marker", 7, FALSE), std::make_pair((BOOL)TRUE, Pending));
    ASSERT_TRUE(Eventually([&] { return (BOOLEAN)(DebugOutputAfter(start).find("\\marker") != std::string::npos); }));
    std::string output = DebugOutputAfter(start);
    EXPECT_EQ(output.find("refused.txt"), std::string::npos) << output;
    EXPECT_EQ(output.find("was dropped"), output.rfind("was dropped")) << output;
    ASSERT_TRUE(drive.Arm());  // the watch the destructor's close ends
}

// Notices queued behind a notice that blocks reach the watcher in the order posted: a file
// added and removed again is last seen removed, and the driver asks the serving program anew.
TEST_F(NotifyMountTest, QueuedNoticesReachTheWatcherInTheOrderPosted) {
    MountedDrive& drive = Mount({});
    NoticeFileSystem& fileSystem = FileSystem();
    ASSERT_TRUE(drive.Arm());
    {
        QueueHold hold(drive);
        for (auto [path, action] : {std::pair{u"\\brief.txt", VexoFileSystem::FileActionAdded},
                                    std::pair{u"\\brief.txt", VexoFileSystem::FileActionRemoved},
                                    std::pair{u"\\other.txt", VexoFileSystem::FileActionAdded}}) {
            EXPECT_EQ(drive.Notify(path, action, FALSE), std::make_pair((BOOL)TRUE, Pending));
        }
        EXPECT_EQ(drive.Seen(0), std::vector<std::string>{"waiting"});
    }
    // The first change ends the wait; the watcher's next waits take the rest.
    std::vector<std::string> changes;
    for (int wait = 0; wait < 3 && changes.size() < 3; wait++) {
        if (wait > 0) {
            ASSERT_TRUE(drive.Arm());
        }
        std::vector<std::string> seen = drive.Seen(60000);
        changes.insert(changes.end(), seen.begin(), seen.end());
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"1 brief.txt", "2 brief.txt", "1 other.txt"}));
    EXPECT_EQ(drive.OpenFromWatcher(u"M:\\brief.txt"), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_GT(fileSystem.Questions(u"\\brief.txt"), 0);
    ASSERT_TRUE(drive.Arm());
}

// Records the driver refuses: the action out of range, a name of odd length, one that is
// only a backslash or empty, one that does not begin with a backslash. Each answers 87 and
// changes nothing: the watch waits on and the file's cached record stays, so its next open
// asks the serving program nothing; a well-formed "modified" notice then makes it ask.
TEST_F(NotifyMountTest, ARecordTheDriverRefusesChangesNothing) {
    MountedDrive& drive = Mount({u"\\a.txt"});
    NoticeFileSystem& fileSystem = FileSystem();
    ASSERT_EQ(drive.OpenFromWatcher(u"M:\\a.txt"), (DWORD)NO_ERROR);
    int questions = fileSystem.Questions(u"\\a.txt");
    ASSERT_EQ(drive.OpenFromWatcher(u"M:\\a.txt"), (DWORD)NO_ERROR);
    ASSERT_EQ(fileSystem.Questions(u"\\a.txt"), questions) << "the record is cached";
    ASSERT_TRUE(drive.Arm());

    const struct {
        const char* Name;
        ULONG Action;
        std::u16string Path;
        ULONG NameLength;  // bytes the record claims
    } rows[] = {
        {"action 0", 0, u"\\a.txt", 12},
        {"action 7", 7, u"\\a.txt", 12},
        {"odd length", 3, u"\\a.txt", 11},
        {"a backslash alone", 3, u"\\", 2},
        {"empty", 3, u"", 0},
        {"no backslash", 3, u"a.txt", 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        drive.RunInServer([&] {
            ULONG bytes = 8 + row.NameLength;
            UserBuffer<UCHAR> record(8 + row.Path.size() * sizeof(WCHAR) + 1);
            ((PULONG)record.get())[0] = row.Action;
            ((PULONG)record.get())[1] = row.NameLength;
            memcpy(record + 8, row.Path.data(), row.Path.size() * sizeof(WCHAR));
            UserBuffer<DWORD> returned;
            EXPECT_FALSE(VexoApiVolumeFsctl((StorageId)fileSystem.StorageIdHeld(), FSCTL_VEXO_NOTIFY_EXTERNAL_CHANGE,
                                            record, bytes, NULL, 0, returned));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        });
        EXPECT_EQ(drive.Seen(0), std::vector<std::string>{"waiting"});
        EXPECT_EQ(drive.OpenFromWatcher(u"M:\\a.txt"), (DWORD)NO_ERROR);
        EXPECT_EQ(fileSystem.Questions(u"\\a.txt"), questions) << "the record stays";
    }

    EXPECT_EQ(drive.Notify(u"\\a.txt", 3, TRUE), std::make_pair((BOOL)TRUE, (DWORD)NO_ERROR));
    EXPECT_EQ(drive.Seen(0), std::vector<std::string>{"3 a.txt"});
    EXPECT_EQ(drive.OpenFromWatcher(u"M:\\a.txt"), (DWORD)NO_ERROR);
    EXPECT_GT(fileSystem.Questions(u"\\a.txt"), questions) << "the well-formed notice purged it";
    ASSERT_TRUE(drive.Arm());
}

// Every action of a file the driver has a record of, as the watcher hears it: added and
// removed as such, the four kinds of modification as modified.
TEST_F(NotifyMountTest, EachActionReachesTheWatcherAsItsWindowsAction) {
    MountedDrive& drive = Mount({u"\\f.txt"});
    const struct {
        VexoFileSystem::VexoNotifyFileAction Action;
        DWORD WindowsAction;
    } rows[] = {
        {VexoFileSystem::FileActionAdded, FILE_ACTION_ADDED},
        {VexoFileSystem::FileActionRemoved, FILE_ACTION_REMOVED},
        {VexoFileSystem::FileActionModified, FILE_ACTION_MODIFIED},
        {VexoFileSystem::FileActionMetadataModified, FILE_ACTION_MODIFIED},
        {VexoFileSystem::FileActionAllocationSizeModified, FILE_ACTION_MODIFIED},
        {VexoFileSystem::FileActionModifiedNotInvalidate, FILE_ACTION_MODIFIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Action);
        ASSERT_EQ(drive.OpenFromWatcher(u"M:\\f.txt"), (DWORD)NO_ERROR) << "a record of the file";
        ASSERT_TRUE(drive.Arm());
        EXPECT_EQ(drive.Notify(u"\\f.txt", row.Action, TRUE), std::make_pair((BOOL)TRUE, (DWORD)NO_ERROR));
        EXPECT_EQ(drive.Seen(0), std::vector<std::string>{std::to_string(row.WindowsAction) + " f.txt"});
    }
    ASSERT_TRUE(drive.Arm());
}

// With the name cache on, a name the serving program reported missing is not asked for
// again, even once the program has added the file. Telling the driver makes the next open
// reach the serving program and open the file: an "added" notice of the name; on a volume
// with short names, one of the long name when the short name was asked; or the name cache
// switched off, which empties it, and on again.
TEST_F(NotifyMountTest, AMissingNameTheServingProgramAddsOpensOnceItTellsTheDriver) {
    enum TELLING { AddedNotice, NameCacheSwitched };
    const struct {
        const char* Name;
        BOOL ShortNames;
        std::vector<std::u16string> Added;
        std::u16string Asked;  // and reported missing first
        TELLING Telling;
    } rows[] = {
        {"added", FALSE, {u"\\late.txt"}, u"\\late.txt", AddedNotice},
        {"long name added", TRUE, {u"\\Late File.txt", u"\\LATEFI~1.TXT"}, u"\\LATEFI~1.TXT", AddedNotice},
        {"cache off and on", FALSE, {u"\\late.txt"}, u"\\late.txt", NameCacheSwitched},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        MountedDrive& drive = Mount({}, TRUE, row.ShortNames);
        NoticeFileSystem& fileSystem = FileSystem();
        std::u16string path = u"M:" + row.Asked;
        EXPECT_EQ(drive.OpenFromWatcher(path.c_str()), (DWORD)ERROR_FILE_NOT_FOUND);
        int questions = fileSystem.Questions(row.Asked);
        EXPECT_GT(questions, 0);
        for (const std::u16string& name : row.Added) fileSystem.Put(name);
        EXPECT_EQ(drive.OpenFromWatcher(path.c_str()), (DWORD)ERROR_FILE_NOT_FOUND) << "the missing name is cached";
        EXPECT_EQ(fileSystem.Questions(row.Asked), questions);

        ASSERT_TRUE(drive.Arm());
        if (row.Telling == AddedNotice) {
            EXPECT_EQ(drive.Notify(row.Added[0].c_str(), VexoFileSystem::FileActionAdded, TRUE),
                      std::make_pair((BOOL)TRUE, (DWORD)NO_ERROR));
            EXPECT_EQ(drive.Seen(0), std::vector<std::string>{"1 " + TestNarrow(row.Added[0].c_str() + 1)});
        } else {
            drive.RunInServer([&] {
                for (ULONG off : {1u, 0u}) {
                    UserBuffer<ULONG> input(&off, 1);
                    UserBuffer<DWORD> returned;
                    EXPECT_TRUE(VexoApiVolumeFsctl((StorageId)fileSystem.StorageIdHeld(), FSCTL_VEXO_DISABLE_NAME_CACHE,
                                                   input, input.Bytes(), NULL, 0, returned))
                        << GetLastError();
                }
            });
        }
        EXPECT_EQ(drive.OpenFromWatcher(path.c_str()), (DWORD)NO_ERROR);
        EXPECT_GT(fileSystem.Questions(row.Asked), questions);
        ASSERT_TRUE(drive.Arm());
    }
}

// A file changed without invalidation while a program has it open: until the notice the
// driver keeps the size it knew and the blocks it read, so the program reads the old data
// again; the notice has the driver ask the serving program for the file anew and drop its
// blocks, and the program's next reads on the same handle see the new size and all of the
// new data.
TEST_F(NotifyMountTest, AChangeWithoutInvalidationRefreshesWhatAnOpenReaderSees) {
    MountedDrive& drive = Mount({});
    NoticeFileSystem& fileSystem = FileSystem();
    fileSystem.Put(u"\\data.txt", "old");
    HANDLE file = INVALID_HANDLE_VALUE;
    // The file's size and its data as the program reads them from the start.
    auto readAll = [&] {
        std::string seen;
        drive.RunInWatcher([&] {
            UserBuffer<LARGE_INTEGER> size;
            UserBuffer<char> data(64);
            UserBuffer<DWORD> read;
            EXPECT_TRUE(GetFileSizeEx(file, size)) << GetLastError();
            EXPECT_NE(SetFilePointer(file, 0, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
            EXPECT_TRUE(ReadFile(file, data, data.Bytes(), read, NULL)) << GetLastError();
            seen = std::to_string(size->QuadPart) + " " + std::string(data.get(), *read);
        });
        return seen;
    };
    drive.RunInWatcher([&] {
        file = CreateFileW(u"M:\\data.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                           NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    });
    EXPECT_EQ(readAll(), "3 old");
    fileSystem.Put(u"\\data.txt", "new and longer");
    EXPECT_EQ(readAll(), "3 old") << "the size and the blocks the driver knew";

    ASSERT_TRUE(drive.Arm());
    EXPECT_EQ(drive.Notify(u"\\data.txt", VexoFileSystem::FileActionModifiedNotInvalidate, TRUE),
              std::make_pair((BOOL)TRUE, (DWORD)NO_ERROR));
    EXPECT_EQ(drive.Seen(0), std::vector<std::string>{"3 data.txt"});
    EXPECT_EQ(readAll(), "14 new and longer");
    drive.RunInWatcher([&] { CloseHandle(file); });
    ASSERT_TRUE(drive.Arm());
}

// Notices sent and waited for, one after another on a thread of the serving program, while
// another of its threads unmounts the drive with force (without, a notice's open of the
// volume may refuse the unmount its lock, as any open does): the unmount goes through, each
// notice is sent, queued or refused, and the queued ones are dropped with their line once
// the drive is gone.
TEST_F(NotifyMountTest, NoticesRacingAnUnmountLeaveItWhole) {
    MountedDrive& drive = Mount({u"\\r.txt"});
    NoticeFileSystem& fileSystem = FileSystem();
    size_t start = MachineDebugOutput().size();
    std::atomic<bool> unmounted = false;
    std::atomic<int> sent = 0, queued = 0, refusedAfter = 0;
    ProgramWorker notifier(drive.Server());
    std::thread notices([&] {
        notifier.Run([&] {
            // On until 20 begun after the unmount.
            for (int after = 0; after < 20;) {
                bool begunAfter = unmounted;
                BOOL result = fileSystem.NotifyDirectoryChange(u"\\r.txt", VexoFileSystem::FileActionModified, TRUE);
                DWORD error = GetLastError();
                if (result) (error == ERROR_IO_PENDING ? queued : sent)++;
                if (!begunAfter) continue;
                after++;
                if (!result) refusedAfter++;
            }
        });
    });
    EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(sent > 0); }));
    drive.Unmount(TRUE);
    unmounted = true;
    notices.join();
    EXPECT_GT(sent, 0);
    EXPECT_EQ(refusedAfter, 20) << "the storage without its volume answers no notice";
    if (queued == 0) return;
    std::string dropped = "\"\\r.txt\" (action 3) was dropped";
    auto droppedCount = [&] {
        std::string output = DebugOutputAfter(start);
        int count = 0;
        for (size_t at = output.find(dropped); at != std::string::npos; at = output.find(dropped, at + 1)) count++;
        return count;
    };
    EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(droppedCount() == queued); })) << droppedCount() << " of " << queued;
}

// A notice that purges the driver's record of a file a program holds open: by the time the
// waited notice returns the serving program has heard that handle's cleanup and close; the
// handle then fails its reads as invalid and closes with success, sending neither again; the
// next open asks the serving program again and gets its answer (a removed file is gone).
TEST_F(NotifyMountTest, APurgedRecordClosesTheHandlesOfItsFileDown) {
    const struct {
        VexoFileSystem::VexoNotifyFileAction Action;
        BOOLEAN Removed;
        DWORD NextOpen;
    } rows[] = {
        {VexoFileSystem::FileActionAdded, FALSE, NO_ERROR},
        {VexoFileSystem::FileActionRemoved, TRUE, ERROR_FILE_NOT_FOUND},
        {VexoFileSystem::FileActionModified, FALSE, NO_ERROR},
    };
    MountedDrive& drive = Mount({});
    NoticeFileSystem& fileSystem = FileSystem();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Action);
        std::string number = std::to_string(row.Action);
        std::u16string name = u"\\held" + std::u16string(number.begin(), number.end());
        std::string narrow = TestNarrow(name.c_str());
        auto heard = [&](const std::string& Event) {
            std::vector<std::string> events = TestEvents();
            return std::count_if(events.begin(), events.end(),
                                 [&](const std::string& Seen) { return Seen.rfind(Event + " " + narrow, 0) == 0; });
        };
        fileSystem.Put(name, "data");
        HANDLE file = INVALID_HANDLE_VALUE;
        drive.RunInWatcher([&] {
            file = CreateFileW((u"M:" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        });
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        int questions = fileSystem.Questions(name);
        if (row.Removed) fileSystem.Remove(name);
        TestClearEvents();
        EXPECT_EQ(drive.Notify(name.c_str(), row.Action, TRUE), std::make_pair((BOOL)TRUE, (DWORD)NO_ERROR));
        EXPECT_EQ(heard("CloseFile"), 1) << "the purge waits for the close";
        EXPECT_TRUE(Eventually([&] { return (BOOLEAN)(heard("CleanupFile") == 1); }));
        drive.RunInWatcher([&] {
            UserBuffer<char> data(16);
            UserBuffer<DWORD> read;
            EXPECT_FALSE(::ReadFile(file, data, data.Bytes(), read, NULL));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
            EXPECT_TRUE(CloseHandle(file));
        });
        EXPECT_EQ(heard("CleanupFile"), 1);
        EXPECT_EQ(heard("CloseFile"), 1);
        EXPECT_EQ(drive.OpenFromWatcher((u"M:" + name).c_str()), row.NextOpen);
        EXPECT_GT(fileSystem.Questions(name), questions) << "asked again";
    }
}
