// Test support: a VexoFileSystem whose events record what they were called with, and the
// function layer's side of a mount (its public context and one file record's slots).
#pragma once

#include <trampolines.h>

#include <functional>
#include <string>
#include <vector>

// What the recording handlers saw, in order, as "<event> <file name> <handle tag>".
std::vector<std::string> TestEvents();
void TestClearEvents();
// "h1", "h2", ... in the order handles are first seen.
std::string TestTag(VexoHandleInfo* Handle);
std::string TestNarrow(PCWSTR Text);

// Called by every recording handler after it logged the event; throwing fails the event.
extern std::function<void(const std::string& Event)> TestEventHook;

class TestFileSystem : public VexoFileSystem {
public:
    TestFileSystem();  // every required event and OnCleanupFile record
    ~TestFileSystem();

    void MarkStorageCreated() { m_StorageId = 3; }
    BOOL MountFlagOption() const { return m_MountFlagOption; }
    ULONG MaxWorkerCount() const { return m_MaxWorkerCount; }
    void FillOnCleanupFile(PVEXO_ON_CLEANUP_FILE Handler) { m_OnCleanupFile = Handler; }
    void FillOnEnumerateNamedStreams(PVEXO_ON_ENUMERATE_NAMED_STREAMS Handler) { m_OnEnumerateNamedStreams = Handler; }
    void FillOnCloseNamedStreamsEnumeration(PVEXO_ON_CLOSE_NAMED_STREAMS_ENUMERATION Handler) {
        m_OnCloseNamedStreamsEnumeration = Handler;
    }
};

// The function layer's view of one file: the public context of its mount, the file slot and
// the handle slots, with the file record's count of opens.
struct TestFileRecord {
    explicit TestFileRecord(VexoFileSystem& FileSystem) { MountTrampoline(&PublicContext, &FileSystem); }

    DWORD Create(PCWSTR Name, int Handle);
    DWORD Open(PCWSTR Name, int Handle);
    DWORD Cleanup(int Handle);
    // Returns the last error the close trampoline left.
    DWORD Close(int Handle, BOOL DeleteFile = FALSE);

    PVOID PublicContext = nullptr;
    VexoFileInfo* File = nullptr;
    VexoHandleInfo* Handles[4] = {};
    ULONG Opens = 0;
    ULONG NotCleanedUp = 0;
};
