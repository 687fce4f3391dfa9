// Recording handlers for the class layer's tests.
#include "testfs.h"

#include <winternl.h>

#include <map>
#include <mutex>

namespace {

// Logs the events that reach a TestFileSystem and drives them from the function layer's side.
// TestFileRecord calls the trampolines with its slots and open counts; the handlers set in the
// constructor turn the resulting events into text through TestRecord, and tests read the log with
// TestEvents. Log and tags are global and shared by all file systems in the process, so a test
// calls TestClearEvents to start afresh. One non-recursive lock guards both.
std::mutex TestLock;
std::vector<std::string> TestLog;
std::map<VexoHandleInfo*, std::string> TestTags;

std::string TestFileName(VexoFileInfo* File) { return File ? TestNarrow(File->GetFileNamePointer()) : "-"; }

void TestRecord(const std::string& Event, const std::string& Details) {
    {
        std::lock_guard<std::mutex> hold(TestLock);
        TestLog.push_back(Details.empty() ? Event : Event + " " + Details);
    }
    // Called after the lock is released, so a hook may itself use TestEvents or TestTag without
    // deadlocking. An event whose hook throws is already in the log.
    if (TestEventHook) TestEventHook(Event);
}

std::string TestOnFile(VexoFileInfo* File, VexoHandleInfo* Handle) {
    return TestFileName(File) + " " + TestTag(Handle);
}

}  // namespace

std::function<void(const std::string& Event)> TestEventHook;

std::vector<std::string> TestEvents() {
    std::lock_guard<std::mutex> hold(TestLock);
    return TestLog;
}

void TestClearEvents() {
    std::lock_guard<std::mutex> hold(TestLock);
    TestLog.clear();
    // Numbering restarts at h1, even for handles that are still open.
    TestTags.clear();
}

// Takes the lock itself, so it must not be called with the lock held. The number is the count of
// known handles plus one: with two tagged, a new one becomes "h3". Tags go by address, so a handle
// placed at an earlier one's address shares its tag until the next clear.
std::string TestTag(VexoHandleInfo* Handle) {
    if (!Handle) return "-";
    std::lock_guard<std::mutex> hold(TestLock);
    auto found = TestTags.find(Handle);
    if (found != TestTags.end()) return found->second;
    std::string tag = "h" + std::to_string(TestTags.size() + 1);
    TestTags[Handle] = tag;
    return tag;
}

std::string TestNarrow(PCWSTR Text) {
    std::string narrow;
    // Keeps the low byte of each unit, which is exact for ASCII names. A null text gives an empty
    // string.
    for (; Text && *Text; Text++) narrow += (char)*Text;
    return narrow;
}

// The handlers capture nothing and reach the log through the globals. Apart from the read and
// write handlers they leave their output parameters untouched, so the caller's initial values
// stand as the answer.
TestFileSystem::TestFileSystem() {
    SetOnMount([](VexoFileSystem*) { TestRecord("Mount", ""); });
    SetOnUnmount([](VexoFileSystem*) { TestRecord("Unmount", ""); });
    SetOnGetVolumeSize([](VexoFileSystem*, PLONGLONG, PLONGLONG) { TestRecord("GetVolumeSize", ""); });
    SetOnGetVolumeLabel([](VexoFileSystem*, PWSTR) { TestRecord("GetVolumeLabel", ""); });
    SetOnSetVolumeLabel([](VexoFileSystem*, PCWSTR Label) { TestRecord("SetVolumeLabel", TestNarrow(Label)); });
    SetOnGetVolumeId([](VexoFileSystem*, PULONG) { TestRecord("GetVolumeId", ""); });
    SetOnCreateFile([](VexoFileSystem*, PCWSTR Name, ULONG, ULONG, ULONG, VexoFileInfo*, VexoHandleInfo* Handle) {
        TestRecord("CreateFile", TestNarrow(Name) + " " + TestTag(Handle));
    });
    SetOnOpenFile([](VexoFileSystem*, PCWSTR Name, ULONG, ULONG, ULONG, VexoFileInfo*, VexoHandleInfo* Handle) {
        TestRecord("OpenFile", TestNarrow(Name) + " " + TestTag(Handle));
    });
    FillOnCleanupFile([](VexoFileSystem*, VexoFileInfo* File, VexoHandleInfo* Handle) {
        TestRecord("CleanupFile", TestOnFile(File, Handle));
    });
    SetOnCloseFile([](VexoFileSystem*, VexoFileInfo* File, VexoHandleInfo* Handle) {
        // A close with a delete pending logs, for example, "CloseFile \a h1 pending", so tests can
        // tell it from a plain close.
        TestRecord("CloseFile", TestOnFile(File, Handle) + (File->GetDeletePending() ? " pending" : ""));
    });
    SetOnGetFileInfo([](VexoFileSystem*, PCWSTR Name, PBOOL, PULONGLONG, PULONGLONG, PULONGLONG, PULONGLONG,
                        PLONGLONG, PLONGLONG, PLONGLONG, PULONG, PULONG, PWSTR, PUSHORT, PWSTR,
                        PUSHORT) { TestRecord("GetFileInfo", TestNarrow(Name)); });
    SetOnEnumerateDirectory([](VexoFileSystem*, VexoFileInfo* Directory, VexoHandleInfo* Handle,
                               VexoDirectoryEnumerationInfo*, PCWSTR, ULONG, BOOL, PBOOL, PWSTR, PULONG, PWSTR,
                               PULONG, PULONGLONG, PULONGLONG, PULONGLONG, PULONGLONG, PLONGLONG, PLONGLONG,
                               PLONGLONG, PULONG) { TestRecord("EnumerateDirectory", TestOnFile(Directory, Handle)); });
    SetOnCloseDirectoryEnumeration([](VexoFileSystem*, VexoFileInfo* Directory, VexoDirectoryEnumerationInfo*) {
        TestRecord("CloseDirectoryEnumeration", TestFileName(Directory));
    });
    SetOnSetAllocationSize([](VexoFileSystem*, VexoFileInfo* File, LONGLONG Size) {
        TestRecord("SetAllocationSize", TestFileName(File) + " " + std::to_string(Size));
    });
    SetOnSetEndOfFile([](VexoFileSystem*, VexoFileInfo* File, LONGLONG Size) {
        TestRecord("SetEndOfFile", TestFileName(File) + " " + std::to_string(Size));
    });
    SetOnSetFileAttributes([](VexoFileSystem*, VexoFileInfo* File, VexoHandleInfo* Handle, ULONGLONG, ULONGLONG,
                              ULONGLONG, ULONGLONG, ULONG) { TestRecord("SetFileAttributes", TestOnFile(File, Handle)); });
    SetOnCanFileBeDeleted([](VexoFileSystem*, VexoFileInfo* File, VexoHandleInfo* Handle, PBOOL) {
        TestRecord("CanFileBeDeleted", TestOnFile(File, Handle));
    });
    SetOnDeleteFile([](VexoFileSystem*, VexoFileInfo* File) { TestRecord("DeleteFile", TestFileName(File)); });
    SetOnRenameOrMoveFile([](VexoFileSystem*, VexoFileInfo* File, PCWSTR NewName) {
        TestRecord("RenameOrMoveFile", TestFileName(File) + " -> " + TestNarrow(NewName));
    });
    SetOnReadFile([](VexoFileSystem*, VexoFileInfo* File, LONGLONG, PVOID, ULONG Length, PULONG Read) {
        TestRecord("ReadFile", TestFileName(File));
        *Read = Length;
    });
    SetOnWriteFile([](VexoFileSystem*, VexoFileInfo* File, LONGLONG, PCVOID, ULONG Length, PULONG Written) {
        TestRecord("WriteFile", TestFileName(File));
        *Written = Length;
    });
    SetOnIsDirectoryEmpty([](VexoFileSystem*, VexoFileInfo* Directory, PCWSTR, PBOOL) {
        TestRecord("IsDirectoryEmpty", TestFileName(Directory));
    });
}

// Runs before the base destructor, which therefore sees -1 and not the id 3 that
// MarkStorageCreated sets without creating a storage.
TestFileSystem::~TestFileSystem() { m_StorageId = -1; }

// Length in bytes without the terminator: a name of 2 characters gives 4.
static ULONG TestNameLength(PCWSTR Name) { return (ULONG)(std::char_traits<WCHAR>::length(Name) * sizeof(WCHAR)); }

// Handle picks one of the four slots, 0 to 3. The counts rise only on success, so a failed create
// leaves the record as it was.
DWORD TestFileRecord::Create(PCWSTR Name, int Handle) {
    DWORD error = CreateFileTrampoline(&PublicContext, &File, &Handles[Handle], Name, TestNameLength(Name),
                                       GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ);
    if (error != NO_ERROR) return error;
    Opens++;
    NotCleanedUp++;
    return NO_ERROR;
}

DWORD TestFileRecord::Open(PCWSTR Name, int Handle) {
    // Opens is passed as it stood before this open: 1 when a single create came first.
    DWORD error = OpenFileTrampoline(&PublicContext, &File, &Handles[Handle], Opens, Name, TestNameLength(Name),
                                     GENERIC_READ, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN);
    if (error != NO_ERROR) return error;
    Opens++;
    NotCleanedUp++;
    return NO_ERROR;
}

DWORD TestFileRecord::Cleanup(int Handle) {
    // The count still includes this handle, so the last cleanup passes 1. It drops afterwards
    // whatever the result.
    DWORD error = CleanupFileTrampoline(&PublicContext, &File, &Handles[Handle], NotCleanedUp);
    NotCleanedUp--;
    return error;
}

DWORD TestFileRecord::Close(int Handle, BOOL DeleteFile) {
    SetLastError(ERROR_INVALID_DATA);  // so a close that leaves no error is seen
    // Opens likewise still includes the handle being closed, so 1 marks the last close.
    CloseFileTrampoline(&PublicContext, &File, &Handles[Handle], Opens, DeleteFile);
    Opens--;
    return GetLastError();
}
