// The memory drive's machine and its serving process.
#include "memdrive_test.h"

#include <memtreep.h>
#include <platform/fault.h>
#include <vexoapi.h>

#include <atomic>

namespace {

// Sets up a process that serves a MemDriveFileSystem as M: and gives tests the means to run
// programs against it, look into its tree and count its events. SetUp makes the drive inside that
// process, then creates its storage, mounts it and adds the mounting point, each step needing the
// one before. TearDown goes back the same way in the same process. The hook appends each event to
// a list that the test reads under the same lock.
constexpr ULONG MountPointSymbolicLink = 0x10000;

// The drive with the id of its storage, for the function layer's mount.
class MemDriveServed : public MemDriveFileSystem {
public:
    // Zero keeps the drive's own chunk size, so a fixture that does not override ReadChunkSize
    // changes nothing.
    void SetReadChunkSize(ULONG Size) {
        if (Size) m_ReadChunkSize = Size;
    }

    // The record MountMedia fills (its own is private to the class): the volume's words
    // empty, the optional words only for the events the drive has.
    void MountWithWindowsCache(ULONG RequestTimeout) {
        VexoCallbackRecord record = VexoCallbackTemplate;
        record.OpenVolume = nullptr;
        record.CleanupVolume = nullptr;
        record.CloseVolume = nullptr;
        KeepIfSet(record.IsDirectoryEmpty, m_OnIsDirectoryEmpty);
        KeepIfSet(record.EnumerateNamedStreams, m_OnEnumerateNamedStreams);
        KeepIfSet(record.SetFileSecurity, m_OnSetFileSecurity);
        KeepIfSet(record.GetFileSecurity, m_OnGetFileSecurity);
        KeepIfSet(record.GetFileNameByFileId, m_OnGetFileNameByFileId);
        KeepIfSet(record.FlushFile, m_OnFlushFile);
        KeepIfSet(record.SetValidDataLength, m_OnSetValidDataLength);
        KeepIfSet(record.EnumerateHardLinks, m_OnEnumerateHardLinks);
        KeepIfSet(record.CreateHardLink, m_OnCreateHardLink);
        KeepIfSet(record.Fsctl, m_OnFsctl);
        KeepIfSet(record.QueryQuotas, m_OnQueryQuotas);
        KeepIfSet(record.SetQuotas, m_OnSetQuotas);
        record.Options = m_RecordOption20 ? 0x20 : 0;
        record.ReadChunkSize = m_ReadChunkSize;
        record.WriteChunkSize = m_WriteChunkSize;
        record.MountSectorSize = m_MountSectorSize;
        StorageId id = (StorageId)m_StorageId;
        if (!VexoApiMountMedia(&id, &record, FALSE, m_MinWorkerCount, m_MaxWorkerCount, RequestTimeout,
                               m_MaxFileNameLength, m_MaxFilePathLength, m_FileSystemNameLength, m_FileSystemName,
                               this))
            throw EVEXOError((LONG)GetLastError());
        // The mount gets the id by address and may change it; m_StorageId would then no longer
        // name the mounted storage.
        if (id != (StorageId)m_StorageId) throw EVEXOError((LONG)ERROR_RETRY);
    }

    LONG StorageIdHeld() const { return m_StorageId; }

    // The storage goes with the ended serving process: nothing is left for the object to
    // delete.
    void ForgetEndedStorage() {
        m_StorageId = -1;
        m_StorageGoneEvent = NULL;
    }

private:
    // Only ever clears: an event that is set leaves the template's word in place. The two types
    // differ, so each is deduced by itself.
    template <typename Slot, typename Event>
    static void KeepIfSet(Slot& Word, Event Handler) {
        if (!Handler) Word = nullptr;
    }
};

}  // namespace

std::string MemDriveCachingName(const ::testing::TestParamInfo<MEMDRIVE_CACHING>& Info) {
    return Info.param == MemDriveUsesWindowsCache ? "WindowsCache" : "BypassingCache";
}

// The action runs for calls from other threads too, so it compares the thread with the one that
// entered here and counts only that one's.
ULONG MemDriveCallsOnThisThread(PCSTR Routine, const std::function<void()>& Body) {
    std::atomic<ULONG> calls{0};
    PETHREAD caller = PsGetCurrentThread();
    PlatFaultInjectAction(Routine, 0, [&] {
        if (PsGetCurrentThread() == caller) calls++;
    });
    Body();
    // The action refers to locals of this call, so it has to go before they do.
    PlatFaultClear(Routine);
    return calls;
}

std::u16string MemDrivePath(const std::u16string& Name) { return u"M:\\" + Name; }

// Cuts each UTF-16 unit to one char, so only ASCII survives: U+0161 comes out as "a".
std::string MemDriveNarrow(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

MEMDRIVE_EVENT_HOOK MemDriveTest::Hook() {
    return [this](const char* Event, const std::u16string& Path) { Record(Event, Path); };
}

void MemDriveTest::Record(const char* Event, const std::u16string& Path) {
    std::string line = Path.empty() ? Event : std::string(Event) + " " + MemDriveNarrow(Path);
    std::lock_guard<std::mutex> hold(eventsLock_);
    events_.push_back(line);
}

std::vector<std::string> MemDriveTest::Events() {
    // Hands out a copy, so a caller can walk it while the drive goes on recording.
    std::lock_guard<std::mutex> hold(eventsLock_);
    return events_;
}

void MemDriveTest::ClearEvents() {
    std::lock_guard<std::mutex> hold(eventsLock_);
    events_.clear();
}

size_t MemDriveTest::CountOf(const std::string& Event, const std::u16string& Path) {
    std::string wanted = Path.empty() ? Event : Event + " " + MemDriveNarrow(Path);
    size_t count = 0;
    for (const std::string& line : Events()) {
        // The name must end where the line does or at a space: "OnOpen" does not count "OnOpenFile
        // \a.txt".
        bool sameEvent = line.compare(0, Event.size(), Event) == 0 &&
                         (line.size() == Event.size() || line[Event.size()] == ' ');
        if (Path.empty() ? sameEvent : line == wanted) count++;
    }
    return count;
}

void MemDriveTest::PrepareRoot() {
    RegisterDriverService(u"torv6", TORV6_IMAGE, 1);
    ASSERT_EQ(MemDriveRecordProduct(), STATUS_SUCCESS);
}

void MemDriveTest::SetUp() {
    MachineTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so it is checked before
    // the machine is used.
    if (HasFatalFailure()) return;
    PLAT_PROCESS_OPTIONS options = AdministratorOptions();
    options.ImageName = u"MemDrive.exe";
    server_ = CreateProcess(options);
    ASSERT_NE(server_, nullptr);
    MEMDRIVE_EVENT_HOOK hook = Hook();
    ULONG timeout = RequestTimeoutMs();
    MEMDRIVE_CACHING caching = Caching();
    ULONG chunk = ReadChunkSize();
    // Carries a failure out of the serving process, as an ASSERT inside the lambda would leave
    // only the lambda.
    DWORD error = NO_ERROR;
    RunInServer([&] {
        try {
            VexoFileSystem::Initialize(MemDriveProduct);
            auto drive = new MemDriveServed();
            // Stored before the steps that can throw, so that TearDown still finds and deletes the
            // drive after a failed mount.
            drive_ = drive;
            drive_->SetEventHook(hook);
            drive->SetReadChunkSize(chunk);
            // Comes after the hook and chunk size are set, so a test's override can replace
            // either.
            PrepareDrive(drive_);
            drive_->CreateStorage();
            if (caching == MemDriveUsesWindowsCache) {
                drive->MountWithWindowsCache(timeout);
            } else {
                drive_->MountMedia(timeout);
            }
            drive_->AddMountPoint(u"M:", MountPointSymbolicLink, NULL);
        } catch (const EVEXOError& Failure) {
            error = (DWORD)Failure.ErrorCode();
        }
    });
    ASSERT_EQ(error, (DWORD)NO_ERROR) << "serving M:";
}

// The media is unmounted, then the storage goes with its mounting points; the pool's workers
// have left the drive by then.
void MemDriveTest::TearDown() {
    // Null when SetUp stopped before making the drive, or after ShutdownWithDriveMounted.
    if (drive_) {
        RunInServer([this] {
            // EXPECT rather than ASSERT, so the drive is deleted even when unmounting fails.
            EXPECT_EQ(MemDriveUnserve(*drive_), (DWORD)NO_ERROR) << "unmounting M:";
            delete drive_;
        });
        drive_ = nullptr;
    }
    MachineTest::TearDown();
}

// Read must not call back into anything that takes the tree's lock, which is not recursive, nor
// keep its references after returning.
BOOL MemDriveTest::InDrive(const std::u16string& Path,
                           std::function<void(const MEMDRIVE_NODE&, const std::u16string&)> Read) {
    BOOL found = FALSE;
    RunInServer([&] {
        MEMDRIVE_TREE& tree = drive_->Tree();
        std::lock_guard<std::mutex> guard(tree.Lock);
        MEMDRIVE_PLACE place = tree.Find(Path);
        found = place.Entry != nullptr;
        if (found && Read) Read(*place.Entry->Node, place.Entry->Name);
    });
    return found;
}

// The cast holds because SetUp makes no other kind of drive; drive_ must not be null.
LONG MemDriveTest::DriveStorageId() { return static_cast<MemDriveServed*>(drive_)->StorageIdHeld(); }

// The storage is forgotten first so that the delete, run here because the serving process has
// ended, leaves it alone. The null drive_ then makes TearDown skip its unmount.
void MemDriveTest::ShutdownWithDriveMounted() {
    static_cast<MemDriveServed*>(drive_)->ForgetEndedStorage();
    Shutdown();
    delete drive_;
    drive_ = nullptr;
}

void MemDriveTest::RunProgram(std::function<void()> Body, const std::u16string& Image) {
    PLAT_PROCESS_OPTIONS options;
    options.ImageName = Image;
    RunAsProgram(options, std::move(Body));
}
