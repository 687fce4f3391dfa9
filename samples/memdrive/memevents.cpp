// The memory drive's events: opens and creates, closes and deletes, renames, hard links and
// names by file id, information, sizes, attributes, listings, reads and writes, the
// drive's own control codes, and the volume's size and label. Each calls the drive's hook first, then does its work under the
// tree's lock.
#include "memdrivefs.h"
#include "memtreep.h"

#include <infoclasses.h>
#include <winternl.h>

#include <string.h>

#include <algorithm>

namespace {

constexpr LONGLONG VolumeSectors = 8388608;  // 4 GiB of 512-byte sectors
constexpr LONGLONG SectorBytes = 512;
// 8388608 * 512 = 4294967296 bytes, the limit for each file by itself. The files' sum is not
// checked against it, so OnGetVolumeSize has to keep the free space from going below zero.
constexpr LONGLONG LargestFile = VolumeSectors * SectorBytes;
constexpr ULONG VolumeId = 0x4D454D44;
constexpr size_t LabelLength = 32;  // characters the driver takes

// The cast is unchecked. It holds because MemDriveFileSystem's constructor is what sets these
// events, so the sender is such a drive.
MemDriveFileSystem* DriveOf(VexoFileSystem* Sender) { return static_cast<MemDriveFileSystem*>(Sender); }

// Ends the event by an exception. A lock_guard in the caller lets the tree's lock go as the stack
// unwinds, so this may be called with or without the lock.
[[noreturn]] void Fail(DWORD Error) { throw EVEXOError((LONG)Error); }

// No file means the volume, which the hook knows by an empty path.
std::u16string PathOf(VexoFileInfo* File) { return File ? std::u16string(File->GetFileNamePointer()) : u""; }

// The hook runs before the lock is taken, so a hook that waits does not hold up the other workers,
// and one that throws fails the event with the tree untouched. The caller must still lock the
// returned tree.
MEMDRIVE_TREE& Enter(VexoFileSystem* Sender, const char* Event, const std::u16string& Path) {
    DriveOf(Sender)->CallHook(Event, Path);
    return DriveOf(Sender)->Tree();
}

// The node an open file stands for; a file the events were not told of is found by its name.
std::shared_ptr<MEMDRIVE_NODE> SharedNodeOf(MEMDRIVE_TREE& Tree, VexoFileInfo* File) {
    // The caller must hold the tree's lock. The open file is looked up first because its node
    // stays reachable there even after its name was deleted.
    auto open = Tree.Open.find(File);
    if (open != Tree.Open.end()) return open->second;
    MEMDRIVE_PLACE place = Tree.Find(File->GetFileNamePointer());
    if (!place.Entry) Fail(ERROR_FILE_NOT_FOUND);
    return place.Entry->Node;
}

// The shared pointer is gone when this returns. The reference stays good only under the lock,
// while the table of opens or a directory entry keeps the node.
MEMDRIVE_NODE& NodeOf(MEMDRIVE_TREE& Tree, VexoFileInfo* File) { return *SharedNodeOf(Tree, File); }

// What a missing name answers: its directory missing, or the name itself.
[[noreturn]] void FailMissing(const MEMDRIVE_PLACE& Place) {
    Fail(Place.Parent ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

// A node without attributes stores 0, which is reported as FILE_ATTRIBUTE_NORMAL, the value
// Windows uses for a file with no others.
ULONG ReportedAttributes(const MEMDRIVE_NODE& Node) {
    return Node.Attributes ? Node.Attributes : FILE_ATTRIBUTE_NORMAL;
}

// FILE_ATTRIBUTE_NORMAL alone stands for no attribute; a directory keeps its bit.
ULONG StoredAttributes(const MEMDRIVE_NODE& Node, ULONG Attributes) {
    // FILE_ATTRIBUTE_NORMAL (0x80) on a file is stored as 0. FILE_ATTRIBUTE_READONLY (0x01) on a
    // directory is stored as 0x11, and a file cannot be turned into a directory this way.
    Attributes &= ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
    return Node.Directory ? Attributes | FILE_ATTRIBUTE_DIRECTORY : Attributes;
}

// Both checks come before any change, so a refused size leaves the node as it was. The caller
// holds the tree's lock.
void Resize(MEMDRIVE_NODE& Node, LONGLONG Size) {
    if (Size < 0) Fail(ERROR_INVALID_PARAMETER);
    if (Size > LargestFile) Fail(ERROR_DISK_FULL);
    Node.Data.resize((size_t)Size);
    // Rounds up to whole sectors: 513 bytes need (513 + 511) / 512 * 512 = 1024. The maximum means
    // that the allocation only grows here; cutting a file keeps the room it had.
    Node.AllocationSize = std::max(Node.AllocationSize, (Size + SectorBytes - 1) / SectorBytes * SectorBytes);
    Node.LastWriteTime = Node.ChangeTime = MemDriveNow();
}

// Masks match as Windows matches them, the DOS wildcards included, in any case; an
// expression matched without case is given in upper case.
bool MaskMatches(PCWSTR Mask, const std::u16string& Name) {
    // No mask counts as "*" and matches each name. The upper-case copy must live until the match
    // is done, since the expression below points into it.
    std::u16string mask = MemDriveUpcase(Mask ? Mask : u"*");
    // The lengths are in bytes without a NUL: the five characters of "*.TXT" give 10.
    UNICODE_STRING expression = {(USHORT)(mask.size() * sizeof(WCHAR)), (USHORT)(mask.size() * sizeof(WCHAR)),
                                 (PWSTR)mask.data()};
    UNICODE_STRING name = {(USHORT)(Name.size() * sizeof(WCHAR)), (USHORT)(Name.size() * sizeof(WCHAR)),
                           (PWSTR)Name.data()};
    return RtlIsNameInExpression(&expression, &name, TRUE, NULL);
}

// Volume.

VOID OnGetVolumeSize(VexoFileSystem* Sender, PLONGLONG TotalSectors, PLONGLONG FreeSectors) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnGetVolumeSize", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    // Rounds the bytes in use up, so a single byte takes a whole sector from the free space.
    LONGLONG used = (LONGLONG)((tree.BytesUsed() + SectorBytes - 1) / SectorBytes);
    *TotalSectors = VolumeSectors;
    *FreeSectors = std::max<LONGLONG>(VolumeSectors - used, 0);
}

VOID OnGetVolumeLabel(VexoFileSystem* Sender, PWSTR Label) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnGetVolumeLabel", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    // The closing NUL is copied too. A label from OnSetVolumeLabel has at most 32 characters, so
    // this writes up to 33.
    memcpy(Label, tree.Label.c_str(), (tree.Label.size() + 1) * sizeof(WCHAR));
}

VOID OnSetVolumeLabel(VexoFileSystem* Sender, PCWSTR Label) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnSetVolumeLabel", u"");
    std::u16string label(Label);
    // OnGetVolumeLabel copies the label without a check of its own, so one too long for the driver
    // must be turned away here.
    if (label.size() > LabelLength) Fail(ERROR_INVALID_NAME);
    std::lock_guard<std::mutex> hold(tree.Lock);
    tree.Label = label;
}

VOID OnGetVolumeId(VexoFileSystem* Sender, PULONG Id) {
    // The id is a constant and needs no lock; the call is there for the hook.
    Enter(Sender, "OnGetVolumeId", u"");
    *Id = VolumeId;
}

// Opens and closes.

VOID OnCreateFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG, ULONG FileAttributes, ULONG, VexoFileInfo* File,
                  VexoHandleInfo*) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnCreateFile", FileName);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_PLACE place = tree.Find(FileName);
    // A place with an entry but no parent is the root, which exists already and cannot be created.
    // With neither, the directory that should hold the new name is missing.
    if (!place.Parent) Fail(place.Entry ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    if (place.Entry) Fail(ERROR_FILE_EXISTS);
    if (place.Name.size() > MEMDRIVE_MAX_NAME_LENGTH) Fail(ERROR_INVALID_NAME);
    BOOL directory = (FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only the low 16 bits are kept as attributes, which drops open flags that share the value:
    // 0x02000020 becomes 0x20. The normal bit goes as well, since a node stores 0 for it.
    MEMDRIVE_ENTRY& entry = tree.Insert(place, directory, FileAttributes & 0xFFFF & ~FILE_ATTRIBUTE_NORMAL);
    // From here on the open shares ownership of the node, until OnCloseFile takes the entry out.
    tree.Open[File] = entry.Node;
}

VOID OnOpenFile(VexoFileSystem* Sender, PCWSTR FileName, ULONG, ULONG, ULONG, VexoFileInfo* File, VexoHandleInfo*) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnOpenFile", FileName);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_PLACE place = tree.Find(FileName);
    // The parent tells the two errors apart: in an existing directory the name is missing,
    // otherwise the path is.
    if (!place.Entry) FailMissing(place);
    tree.Open[File] = place.Entry->Node;
}

// Only the hook is told. The node stays in the table of opens because Windows can still read and
// write a file's cached data after its cleanup; OnCloseFile removes it.
VOID OnCleanupFile(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*) {
    Enter(Sender, "OnCleanupFile", PathOf(File));
}

VOID OnCloseFile(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnCloseFile", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    // If the file's last name is already deleted, this can drop the last reference and free the
    // node with its data.
    tree.Open.erase(File);
}

// The data lives in memory only, so there is nothing to write out.
VOID OnFlushFile(VexoFileSystem* Sender, VexoFileInfo* File) { Enter(Sender, "OnFlushFile", PathOf(File)); }

// Deletes and renames.

VOID OnCanFileBeDeleted(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*, PBOOL MayBeDeleted) {
    // The answer depends on the node's read-only bit and so holds for all its hard links. Whether
    // a directory still has children is answered separately by OnIsDirectoryEmpty.
    MEMDRIVE_TREE& tree = Enter(Sender, "OnCanFileBeDeleted", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    *MayBeDeleted = !(NodeOf(tree, File).Attributes & FILE_ATTRIBUTE_READONLY);
}

// A name's last open went with the delete flag: that link goes, and the file's node with it
// unless another name or an open keeps it.
VOID OnDeleteFile(VexoFileSystem* Sender, VexoFileInfo* File) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnDeleteFile", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    // Looked up by name and not through the table of opens, because one link is to go and the node
    // may have others. The root has no parent and is refused.
    MEMDRIVE_PLACE place = tree.Find(File->GetFileNamePointer());
    if (!place.Entry || !place.Parent) Fail(ERROR_FILE_NOT_FOUND);
    tree.Remove(place);
}

bool IsBelow(const std::u16string& Path, const std::u16string& Directory) {
    std::u16string path = MemDriveUpcase(Path);
    // The added backslash keeps siblings apart: "\Docs2" does not start with "\DOCS\" once in
    // upper case, but "\docs\a" does. The directory itself does not count as below itself.
    std::u16string prefix = MemDriveUpcase(Directory) + u"\\";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The driver has decided already whether an existing target is replaced: it goes.
VOID OnRenameOrMoveFile(VexoFileSystem* Sender, VexoFileInfo* File, PCWSTR NewFileName) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnRenameOrMoveFile", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    std::u16string oldName = File->GetFileNamePointer();
    // Both places are looked up and all checks made before the first change, so a refused rename
    // leaves the tree as it was.
    MEMDRIVE_PLACE from = tree.Find(oldName);
    if (!from.Entry || !from.Parent) Fail(ERROR_FILE_NOT_FOUND);
    MEMDRIVE_PLACE to = tree.Find(NewFileName);
    if (!to.Parent) Fail(ERROR_PATH_NOT_FOUND);
    if (to.Name.size() > MEMDRIVE_MAX_NAME_LENGTH) Fail(ERROR_INVALID_NAME);
    // A directory moved below itself would be cut off from the root and hold itself in a circle.
    if (from.Entry->Node->Directory && IsBelow(NewFileName, oldName)) Fail(ERROR_INVALID_PARAMETER);
    // Keeps the node alive across the erase below, which destroys the entry that from.Entry points
    // to.
    std::shared_ptr<MEMDRIVE_NODE> node = from.Entry->Node;
    // Another file under the target name loses a link, as its entry is overwritten below. A rename
    // that changes only the case of a name finds its own node here and must not lose one.
    if (to.Entry && to.Entry->Node != node) to.Entry->Node->Links--;
    // The old entry goes first. When only the case changes, both keys are equal, and erasing after
    // the insertion would remove the new entry.
    from.Parent->Children.erase(from.Key);
    // The entry takes the spelling of the new name, while the node with its data, id and opens
    // moves over unchanged.
    to.Parent->Children[to.Key] = {to.Name, node};
    node->ChangeTime = MemDriveNow();
    // Both directories changed, so both get the node's time; for a rename within one directory
    // they are the same node.
    from.Parent->LastWriteTime = from.Parent->ChangeTime = to.Parent->LastWriteTime = to.Parent->ChangeTime =
        node->ChangeTime;
}

// Hard links: the driver decided already whether an existing name is replaced.

VOID OnCreateHardLink(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*, PCWSTR NewLinkName) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnCreateHardLink", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    // The node comes from the open file and is shared, so the new name refers to the same data and
    // not to a copy.
    std::shared_ptr<MEMDRIVE_NODE> node = SharedNodeOf(tree, File);
    // A directory has a single name here; a second one could make the tree circular.
    if (node->Directory) Fail(ERROR_ACCESS_DENIED);
    MEMDRIVE_PLACE to = tree.Find(NewLinkName);
    if (!to.Parent) Fail(ERROR_PATH_NOT_FOUND);
    if (to.Name.size() > MEMDRIVE_MAX_NAME_LENGTH) Fail(ERROR_INVALID_NAME);
    // The name is already a link to this file, so the call succeeds and leaves spelling, link
    // count and times alone.
    if (to.Entry && to.Entry->Node == node) return;
    // The file that had this name loses one link. Its node lives on while another name or an open
    // holds it.
    if (to.Entry) to.Entry->Node->Links--;
    to.Parent->Children[to.Key] = {to.Name, node};
    node->Links++;
    node->ChangeTime = to.Parent->LastWriteTime = to.Parent->ChangeTime = MemDriveNow();
}

// The enumeration counts the links given; each request of the driver lists them anew.
VOID OnEnumerateHardLinks(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*,
                          VexoHardLinksEnumerationInfo* Enumeration, PWSTR Name, PULONG NameLength,
                          PLONGLONG ParentFileId, PBOOL Found) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnEnumerateHardLinks", PathOf(File));
    // The count of links already given is kept on the heap in the enumeration's context, made at
    // the first call and freed by OnCloseHardLinksEnumeration.
    auto* given = static_cast<size_t*>(Enumeration->GetUserContext());
    if (!given) {
        given = new size_t(0);
        Enumeration->SetUserContext(given);
    }
    std::lock_guard<std::mutex> hold(tree.Lock);
    std::vector<MEMDRIVE_LINK> links = tree.LinksOf(&NodeOf(tree, File));
    *Found = *given < links.size();
    // The count stays as it is at the end of the list, so a further call on the same list again
    // finds nothing.
    if (!*Found) return;
    // The count is raised after use. With two links the calls give index 0, then 1, and the third
    // finds 2 < 2 false and ends the listing.
    const MEMDRIVE_LINK& link = links[(*given)++];
    // The name is copied without a NUL; its length in characters goes back separately.
    memcpy(Name, link.Name.c_str(), link.Name.size() * sizeof(WCHAR));
    *NameLength = (ULONG)link.Name.size();
    *ParentFileId = link.ParentId;
}

VOID OnCloseHardLinksEnumeration(VexoFileSystem* Sender, VexoFileInfo* File,
                                 VexoHardLinksEnumerationInfo* Enumeration) {
    Enter(Sender, "OnCloseHardLinksEnumeration", PathOf(File));
    // Deleting is harmless when no link was ever asked for and the context is null. The type must
    // match the one allocated in OnEnumerateHardLinks.
    delete static_cast<size_t*>(Enumeration->GetUserContext());
    Enumeration->SetUserContext(nullptr);
}

// The path of the file's first link from the root.
VOID OnGetFileNameByFileId(VexoFileSystem* Sender, LONGLONG FileId, PWSTR Name, PUSHORT NameLength) {
    // No open file comes with this event, so the hook gets an empty path.
    MEMDRIVE_TREE& tree = Enter(Sender, "OnGetFileNameByFileId", u"");
    std::lock_guard<std::mutex> hold(tree.Lock);
    const MEMDRIVE_NODE* node = tree.FindById(FileId);
    std::vector<MEMDRIVE_LINK> links = node ? tree.LinksOf(node) : std::vector<MEMDRIVE_LINK>();
    // Covers both an id that is unknown and a file that is still held but has lost its last name.
    if (links.empty()) Fail(ERROR_FILE_NOT_FOUND);
    const std::u16string& path = links.front().Path;
    // The first limit is the path length the drive works with, the second what the USHORT length
    // can carry. Both are checked before anything is copied.
    if (path.size() > Sender->GetMaxFilePathLength() || path.size() > 0xFFFF) Fail(ERROR_FILENAME_EXCED_RANGE);
    memcpy(Name, path.c_str(), path.size() * sizeof(WCHAR));
    *NameLength = (USHORT)path.size();
}

// Information.

VOID OnGetFileInfo(VexoFileSystem* Sender, PCWSTR FileName, PBOOL FileExists, PULONGLONG CreationTime,
                   PULONGLONG LastAccessTime, PULONGLONG LastWriteTime, PULONGLONG ChangeTime, PLONGLONG EndOfFile,
                   PLONGLONG AllocationSize, PLONGLONG FileId, PULONG FileAttributes, PULONG NumberOfLinks,
                   PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName, PUSHORT StoredNameLength) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnGetFileInfo", FileName);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_PLACE place = tree.Find(FileName);
    // Below a missing directory or a file no name exists, nor can one be made.
    if (!place.Entry && !place.Parent) Fail(ERROR_PATH_NOT_FOUND);
    *FileExists = place.Entry != nullptr;
    // A missing name in an existing directory is a normal answer, not an error, and the other
    // outputs stay unwritten.
    if (!place.Entry) return;
    const MEMDRIVE_NODE& node = *place.Entry->Node;
    *CreationTime = node.CreationTime;
    *LastAccessTime = node.LastAccessTime;
    *LastWriteTime = node.LastWriteTime;
    *ChangeTime = node.ChangeTime;
    *EndOfFile = (LONGLONG)node.Data.size();
    *AllocationSize = node.AllocationSize;
    *FileId = node.FileId;
    *FileAttributes = ReportedAttributes(node);
    *NumberOfLinks = node.Links;
    // The short name is optional, and a length of 0 says that the file has none.
    if (ShortName) *ShortNameLength = 0;
    if (StoredName) {
        const std::u16string& name = place.Entry->Name;
        // The stored spelling may differ in case from the name asked for. The NUL is copied as
        // well but is not counted in the length.
        memcpy(StoredName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *StoredNameLength = (USHORT)name.size();
    }
}

VOID OnIsDirectoryEmpty(VexoFileSystem* Sender, VexoFileInfo* Directory, PCWSTR, PBOOL Empty) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnIsDirectoryEmpty", PathOf(Directory));
    std::lock_guard<std::mutex> hold(tree.Lock);
    *Empty = NodeOf(tree, Directory).Children.empty();
}

// Listings: the enumeration keeps the key of the last entry given, so entries made or
// removed meanwhile neither repeat nor stop the scan.
VOID OnEnumerateDirectory(VexoFileSystem* Sender, VexoFileInfo* Directory, VexoHandleInfo*,
                          VexoDirectoryEnumerationInfo* Enumeration, PCWSTR Mask, ULONG, BOOL Restart, PBOOL Found,
                          PWSTR Name, PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                          PULONGLONG CreationTime, PULONGLONG LastAccessTime, PULONGLONG LastWriteTime,
                          PULONGLONG ChangeTime, PLONGLONG EndOfFile, PLONGLONG AllocationSize, PLONGLONG FileId,
                          PULONG FileAttributes) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnEnumerateDirectory", PathOf(Directory));
    // The context holds a heap string, made at the first call and freed by
    // OnCloseDirectoryEnumeration.
    auto* cursor = static_cast<std::u16string*>(Enumeration->GetUserContext());
    if (!cursor) {
        cursor = new std::u16string();
        Enumeration->SetUserContext(cursor);
    }
    // The empty string sorts before each name's key, so the scan starts again at the first entry.
    if (Restart) cursor->clear();
    std::lock_guard<std::mutex> hold(tree.Lock);
    const MEMDRIVE_NODE& directory = NodeOf(tree, Directory);
    *Found = FALSE;
    // Takes the first key greater than the last one given. If "B" was given and then removed while
    // "C" was added, the scan goes on at "C", where a stored iterator would have been invalid.
    for (auto next = directory.Children.upper_bound(*cursor); next != directory.Children.end(); ++next) {
        const MEMDRIVE_ENTRY& entry = next->second;
        // Skipped entries do not move the cursor. With the mask "*.TXT" over A.TXT, B.DOC and
        // C.TXT, the second call starts after A.TXT, passes B.DOC and gives C.TXT.
        if (!MaskMatches(Mask, entry.Name)) continue;
        const MEMDRIVE_NODE& node = *entry.Node;
        memcpy(Name, entry.Name.c_str(), entry.Name.size() * sizeof(WCHAR));
        *NameLength = (ULONG)entry.Name.size();
        if (ShortName) *ShortNameLength = 0;
        *CreationTime = node.CreationTime;
        *LastAccessTime = node.LastAccessTime;
        *LastWriteTime = node.LastWriteTime;
        *ChangeTime = node.ChangeTime;
        *EndOfFile = (LONGLONG)node.Data.size();
        *AllocationSize = node.AllocationSize;
        *FileId = node.FileId;
        *FileAttributes = ReportedAttributes(node);
        *cursor = next->first;
        *Found = TRUE;
        // One call gives one entry. Running out of the loop instead leaves Found at FALSE, which
        // ends the listing.
        return;
    }
}

VOID OnCloseDirectoryEnumeration(VexoFileSystem* Sender, VexoFileInfo* Directory,
                                 VexoDirectoryEnumerationInfo* Enumeration) {
    Enter(Sender, "OnCloseDirectoryEnumeration", PathOf(Directory));
    // The type must match the string made in OnEnumerateDirectory; a listing that was never
    // started has a null context, which delete accepts.
    delete static_cast<std::u16string*>(Enumeration->GetUserContext());
    Enumeration->SetUserContext(nullptr);
}

// Sizes and attributes.

VOID OnSetAllocationSize(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG AllocationSize) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnSetAllocationSize", PathOf(File));
    // These checks need only the argument, so they are made before the lock is taken.
    if (AllocationSize < 0) Fail(ERROR_INVALID_PARAMETER);
    if (AllocationSize > LargestFile) Fail(ERROR_DISK_FULL);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_NODE& node = NodeOf(tree, File);
    // Less room than data cuts the data.
    if ((LONGLONG)node.Data.size() > AllocationSize) Resize(node, AllocationSize);
    // Must follow Resize, which only raises the allocation. Cutting 1000 bytes to 600 leaves it at
    // 1024 there, and this line sets the 600 asked for, without rounding.
    node.AllocationSize = AllocationSize;
}

VOID OnSetEndOfFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG EndOfFile) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnSetEndOfFile", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    // Serves both ways, cutting the data or lengthening it; Resize checks the range and sets the
    // times.
    Resize(NodeOf(tree, File), EndOfFile);
}

VOID OnSetFileAttributes(VexoFileSystem* Sender, VexoFileInfo* File, VexoHandleInfo*, ULONGLONG CreationTime,
                         ULONGLONG LastAccessTime, ULONGLONG LastWriteTime, ULONGLONG ChangeTime,
                         ULONG FileAttributes) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnSetFileAttributes", PathOf(File));
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_NODE& node = NodeOf(tree, File);
    // A zero time or zero attributes means that the value stays as it is.
    if (CreationTime) node.CreationTime = CreationTime;
    if (LastAccessTime) node.LastAccessTime = LastAccessTime;
    if (LastWriteTime) node.LastWriteTime = LastWriteTime;
    if (ChangeTime) node.ChangeTime = ChangeTime;
    // Since 0 means no change, a caller clears a file's attributes by passing
    // FILE_ATTRIBUTE_NORMAL, which is stored as 0.
    if (FileAttributes) node.Attributes = StoredAttributes(node, FileAttributes);
}

// Data: a read gives exactly the length asked, zeros past the end of the data.

VOID OnReadFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PVOID Buffer, ULONG BytesToRead,
                PULONG BytesRead) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnReadFile", PathOf(File));
    if (Position < 0) Fail(ERROR_NEGATIVE_SEEK);
    std::lock_guard<std::mutex> hold(tree.Lock);
    const MEMDRIVE_NODE& node = NodeOf(tree, File);
    ULONGLONG size = node.Data.size();
    // The position is compared first because the unsigned subtraction would wrap past the end.
    // With 5 bytes of data, a read of 4096 at position 2 finds 3 present.
    ULONG present = (ULONGLONG)Position >= size ? 0 : (ULONG)std::min<ULONGLONG>(BytesToRead, size - Position);
    // With nothing present, the data pointer may be null or the position beyond it, so no copy is
    // tried.
    if (present) memcpy(Buffer, node.Data.data() + Position, present);
    // Fills the rest of the buffer, 4093 bytes in that example, so no old memory content reaches
    // the reader.
    memset((UCHAR*)Buffer + present, 0, BytesToRead - present);
    *BytesRead = BytesToRead;
}

VOID OnWriteFile(VexoFileSystem* Sender, VexoFileInfo* File, LONGLONG Position, PCVOID Buffer, ULONG BytesToWrite,
                 PULONG BytesWritten) {
    MEMDRIVE_TREE& tree = Enter(Sender, "OnWriteFile", PathOf(File));
    if (Position < 0) Fail(ERROR_NEGATIVE_SEEK);
    // Bounding the position first also keeps the sum below far from overflowing. An end beyond the
    // limit is then refused by Resize.
    if (Position > LargestFile) Fail(ERROR_DISK_FULL);
    std::lock_guard<std::mutex> hold(tree.Lock);
    MEMDRIVE_NODE& node = NodeOf(tree, File);
    LONGLONG end = Position + BytesToWrite;
    // A write within the data leaves the size alone; 7 bytes at position 0 of a 5-byte file
    // lengthen it to 7. If Resize refuses, no byte has been copied yet.
    if (end > (LONGLONG)node.Data.size()) Resize(node, end);
    memcpy(node.Data.data() + Position, Buffer, BytesToWrite);
    // Needed for writes that do not lengthen the file, since only Resize would have set the times.
    node.LastWriteTime = node.ChangeTime = MemDriveNow();
    *BytesWritten = BytesToWrite;
}

// Control codes: only the buffers, never the tree.

ULONG MatchingPrefix(const UCHAR* A, const UCHAR* B, ULONG Length) {
    // Counts equal bytes up to the first difference: "ABCD" against "ABXD" gives 2. The length
    // must not exceed either buffer, so OnFsctl passes the smaller one.
    ULONG same = 0;
    while (same < Length && A[same] == B[same]) same++;
    return same;
}

VOID OnFsctl(VexoFileSystem* Sender, VexoFileInfo* File, ULONG ControlCode, PVOID InputBuffer, ULONG InputLength,
             PVOID OutputBuffer, ULONG OutputLength, PULONG BytesReturned) {
    Enter(Sender, "OnFsctl", PathOf(File));
    // The function number is in bits 2 to 13 of a control code. For 0x92800 the shift gives
    // 0x24A00 and the mask leaves 0xA00, so method, access and device do not matter.
    if (((ControlCode >> 2) & 0xFFF) != MEMDRIVE_FSCTL_ECHO_FUNCTION) Fail(ERROR_INVALID_FUNCTION);
    // With this method the output buffer carries data from the caller, so it is compared and not
    // overwritten.
    if (METHOD_FROM_CTL_CODE(ControlCode) == METHOD_IN_DIRECT) {
        *BytesReturned = MatchingPrefix((const UCHAR*)InputBuffer, (const UCHAR*)OutputBuffer,
                                        std::min(InputLength, OutputLength));
        return;
    }
    ULONG copied = std::min(InputLength, OutputLength);
    // Zero-length buffers may come without a pointer, so the copy is skipped for them.
    if (copied) memcpy(OutputBuffer, InputBuffer, copied);
    *BytesReturned = copied;
    // Thrown after the count is set: 10 bytes into a buffer of 4 copy 4, report 4 and then answer
    // that there is more.
    if (copied < InputLength) Fail(ERROR_MORE_DATA);
}

}  // namespace

// Opens Enter to the drive's other source files, since the unnamed namespace hides it from them.
// The same rule holds: the hook has run, but the caller has yet to take the lock.
MEMDRIVE_TREE& MemDriveEnter(VexoFileSystem* Sender, const char* Event, const std::u16string& Path) {
    return Enter(Sender, Event, Path);
}

// The caller must hold the tree's lock for as long as it uses the reference.
MEMDRIVE_NODE& MemDriveNodeOf(MEMDRIVE_TREE& Tree, VexoFileInfo* File) { return NodeOf(Tree, File); }

// The tree is made before any event is set, so a handler finds one whenever it runs.
MemDriveFileSystem::MemDriveFileSystem() : m_Tree(std::make_unique<MEMDRIVE_TREE>()) {
    SetOnGetVolumeSize(OnGetVolumeSize);
    SetOnGetVolumeLabel(OnGetVolumeLabel);
    SetOnSetVolumeLabel(OnSetVolumeLabel);
    SetOnGetVolumeId(OnGetVolumeId);
    SetOnCreateFile(OnCreateFile);
    SetOnOpenFile(OnOpenFile);
    SetOnCloseFile(OnCloseFile);
    SetOnGetFileInfo(OnGetFileInfo);
    SetOnEnumerateDirectory(OnEnumerateDirectory);
    SetOnCloseDirectoryEnumeration(OnCloseDirectoryEnumeration);
    SetOnSetAllocationSize(OnSetAllocationSize);
    SetOnSetEndOfFile(OnSetEndOfFile);
    SetOnSetFileAttributes(OnSetFileAttributes);
    SetOnCanFileBeDeleted(OnCanFileBeDeleted);
    SetOnDeleteFile(OnDeleteFile);
    SetOnRenameOrMoveFile(OnRenameOrMoveFile);
    SetOnReadFile(OnReadFile);
    SetOnWriteFile(OnWriteFile);
    SetOnIsDirectoryEmpty(OnIsDirectoryEmpty);
    // These handlers go straight into the base class's members, without a setter call like those
    // above.
    m_OnCleanupFile = OnCleanupFile;
    m_OnFlushFile = OnFlushFile;
    m_OnCreateHardLink = OnCreateHardLink;
    m_OnEnumerateHardLinks = OnEnumerateHardLinks;
    m_OnCloseHardLinksEnumeration = OnCloseHardLinksEnumeration;
    m_OnGetFileNameByFileId = OnGetFileNameByFileId;
    m_OnFsctl = OnFsctl;
}

// The storage goes first, so no worker calls an event of a tree that is gone.
MemDriveFileSystem::~MemDriveFileSystem() {
    try {
        // The destructor's body runs before m_Tree and m_Hook are destroyed, which gives this
        // order. A failure is caught here because an exception leaving a destructor would end the
        // program.
        DeleteStorage(TRUE);
    } catch (const EVEXOError&) {
    }
}

void MemDriveFileSystem::SetEventHook(MEMDRIVE_EVENT_HOOK Hook) {
    // Checked before the assignment because CallHook reads the hook without a lock, and a change
    // during service could meet a worker in the middle of a call.
    StorageMustBeInactive();
    m_Hook = std::move(Hook);
}

void MemDriveFileSystem::CallHook(const char* Event, const std::u16string& Path) {
    // Having no hook is allowed; calling an empty std::function would throw
    // std::bad_function_call. No lock is held here, so several workers can be inside the hook at
    // once.
    if (m_Hook) m_Hook(Event, Path);
}
