// The memory drive's tree: nodes reached by entries of their directories, each entry keyed
// by its name in upper case and keeping the name as it was created. A file node may have
// several entries (hard links). The tree's lock guards every node and the volume's quotas; the events hold it for
// the whole of their work, so the pool's workers see each change whole.
#pragma once

#include <vexofs.h>
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MEMDRIVE_NODE;

struct MEMDRIVE_ENTRY {
    std::u16string Name;  // as created
    std::shared_ptr<MEMDRIVE_NODE> Node;
};

struct MEMDRIVE_NODE {
    LONGLONG FileId = 0;
    BOOL Directory = FALSE;
    ULONG Attributes = 0;  // FILE_ATTRIBUTE_DIRECTORY included for directories
    ULONGLONG CreationTime = 0;
    ULONGLONG LastAccessTime = 0;
    ULONGLONG LastWriteTime = 0;
    ULONGLONG ChangeTime = 0;
    std::vector<UCHAR> Data;
    LONGLONG AllocationSize = 0;
    // Kept when the drive serves security: the owner's and group's SIDs and the DACL, the
    // drive's defaults while empty.
    std::vector<UCHAR> Owner;
    std::vector<UCHAR> Group;
    std::vector<UCHAR> Dacl;
    ULONG Links = 1;
    std::map<std::u16string, MEMDRIVE_ENTRY> Children;  // directories: by upper-case name
};

// A path from the drive's root split at its last backslash.
struct MEMDRIVE_PLACE {
    MEMDRIVE_NODE* Parent = nullptr;  // null when a directory on the way is missing
    std::u16string Key;               // the last component in upper case
    std::u16string Name;              // the last component as given
    MEMDRIVE_ENTRY* Entry = nullptr;  // null when the last component is missing
};

#define MEMDRIVE_MAX_NAME_LENGTH 255  // characters of one component

// One link of a node: its directory's id, its name and its path from the root.
struct MEMDRIVE_LINK {
    LONGLONG ParentId;
    std::u16string Name;
    std::u16string Path;
};

// One SID's quota values, when the drive serves quotas.
struct MEMDRIVE_QUOTA {
    std::vector<UCHAR> Sid;
    VEXO_QUOTA_ENTRY Values;
};

struct MEMDRIVE_TREE {
    MEMDRIVE_TREE();

    std::mutex Lock;
    MEMDRIVE_ENTRY Root;
    LONGLONG NextFileId = 1;
    std::u16string Label = u"MEMDRIVE";
    // The node each open file's info object stands for, from its first open to its last
    // close: a file keeps its node through renames of itself and deletes of its other links.
    std::map<const void*, std::shared_ptr<MEMDRIVE_NODE>> Open;
    // The volume's quota entries in the order they were set, and its default quota settings.
    std::vector<MEMDRIVE_QUOTA> Quotas;
    LONGLONG DefaultQuotaThreshold = -1;
    LONGLONG DefaultQuotaLimit = -1;
    ULONG QuotaFlags = 0;

    // With Lock held. "\" is the root (Entry is Root, Parent null).
    MEMDRIVE_PLACE Find(const std::u16string& Path);
    // A new node in Place's parent, its times now.
    MEMDRIVE_ENTRY& Insert(MEMDRIVE_PLACE& Place, BOOL Directory, ULONG Attributes);
    void Remove(MEMDRIVE_PLACE& Place);
    // The bytes the files hold.
    ULONGLONG BytesUsed() const;
    // Every entry that reaches Node, in the order of a walk of the tree; the root's is "\".
    std::vector<MEMDRIVE_LINK> LinksOf(const MEMDRIVE_NODE* Node) const;
    const MEMDRIVE_NODE* FindById(LONGLONG FileId) const;
};

// The events' common steps (memevents.cpp): the drive's hook called with the event and the
// tree given; the node an open file stands for, with the tree's lock held.
MEMDRIVE_TREE& MemDriveEnter(VexoFileSystem* Sender, const char* Event, const std::u16string& Path);
MEMDRIVE_NODE& MemDriveNodeOf(MEMDRIVE_TREE& Tree, VexoFileInfo* File);

std::u16string MemDriveUpcase(const std::u16string& Name);
ULONGLONG MemDriveNow();
