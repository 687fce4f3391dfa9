// MemDriveFileSystem: a VexoFileSystem that keeps its directories and files in memory. Every
// event a mount needs is set, and OnCleanupFile and OnFlushFile too, so the driver sends
// both notices, and the hard-link events with names by file id (mount flags 0x1000, 0x2000
// and file ids), and security and quotas when asked (memsecurity.cpp). The mount's workers
// call the events at once; one lock guards the tree.
// Names are matched without regard to case and keep the case they were created with.
#pragma once

#include <vexofs.h>

#include <functional>
#include <memory>
#include <string>

struct MEMDRIVE_TREE;

// Called at the start of every event with the event's name ("OnReadFile") and the file's
// path from the drive's root (empty for the volume's events). Throwing EVEXOError fails the
// event with its code; nothing else is thrown.
typedef std::function<void(const char* Event, const std::u16string& Path)> MEMDRIVE_EVENT_HOOK;

class MemDriveFileSystem : public VexoFileSystem {
public:
    MemDriveFileSystem();
    ~MemDriveFileSystem();

    // Set before the storage is created; the workers only read it.
    void SetEventHook(MEMDRIVE_EVENT_HOOK Hook);
    // Before the storage is created: the drive keeps an owner and a DACL for every file and
    // directory and quota entries for the volume, and the driver sends it their requests.
    void ServeSecurityAndQuotas();

    // For the events: the tree and the hook.
    MEMDRIVE_TREE& Tree() { return *m_Tree; }
    void CallHook(const char* Event, const std::u16string& Path);

private:
    std::unique_ptr<MEMDRIVE_TREE> m_Tree;
    MEMDRIVE_EVENT_HOOK m_Hook;
};
