// MemDriveFileSystem: a VexoFileSystem that keeps its directories and files in memory. Every
// event a mount needs is set, and OnCleanupFile and OnFlushFile too, so the driver sends
// both notices, and the hard-link events with names by file id (mount flags 0x1000, 0x2000
// and file ids), a control event for its own codes (mount flag 0x8000), and security and
// quotas when asked (memsecurity.cpp). The mount's workers call the events at once; one lock
// guards the tree.
// Names are matched without regard to case and keep the case they were created with.
#pragma once

#include <vexofs.h>
#include <winioctl.h>

#include <functional>
#include <memory>
#include <string>

struct MEMDRIVE_TREE;

// The drive's own control codes, on a file or the volume; their function number says what
// they do, whatever their access bits. Any other code answers ERROR_INVALID_FUNCTION.
// Echo: the output becomes the input; an output too short for it takes what fits and
// answers ERROR_MORE_DATA. With METHOD_IN_DIRECT the output is the caller's too: the count
// answered is how many of its first bytes equal the input's.
#define MEMDRIVE_FSCTL_ECHO_FUNCTION 0xA00
#define MEMDRIVE_FSCTL_ECHO(Method, Access) CTL_CODE(FILE_DEVICE_FILE_SYSTEM, MEMDRIVE_FSCTL_ECHO_FUNCTION, Method, Access)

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
