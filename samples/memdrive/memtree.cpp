// The memory drive's tree: paths resolved component by component without regard to case,
// entries made and removed.
#include "memtreep.h"

#include <winternl.h>

namespace {

// The components of a path from the root; empty ones (a leading or doubled backslash) skipped.
std::vector<std::u16string> SplitPath(const std::u16string& Path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    // The last part ends at Path.size(), which puts start one past it and ends the loop. For \a\\b
    // (size 5) the ends are 0, 2, 3 and 5, giving a and b; a lone backslash gives no parts.
    while (start <= Path.size()) {
        size_t end = Path.find(u'\\', start);
        if (end == std::u16string::npos) end = Path.size();
        if (end > start) parts.push_back(Path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Visit(parent, entry, path) for every entry below Directory, whose path is Path.
template <typename Visit>
void WalkBelow(const MEMDRIVE_NODE& Directory, const std::u16string& Path, Visit&& Body) {
    // An entry is visited before what lies below it, siblings in key order. Body must not erase
    // entries, since the loop still uses them after it returns.
    for (const auto& [key, entry] : Directory.Children) {
        std::u16string path = Path + u"\\" + entry.Name;
        Body(Directory, entry, path);
        if (entry.Node->Directory) WalkBelow(*entry.Node, path, Body);
    }
}

}  // namespace

std::u16string MemDriveUpcase(const std::u16string& Name) {
    std::u16string upper(Name);
    for (WCHAR& c : upper) c = RtlUpcaseUnicodeChar(c);
    return upper;
}

ULONGLONG MemDriveNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

MEMDRIVE_TREE::MEMDRIVE_TREE() {
    Root.Node = std::make_shared<MEMDRIVE_NODE>();
    // The root takes id 1 and Insert counts on from 2.
    Root.Node->FileId = NextFileId++;
    Root.Node->Directory = TRUE;
    Root.Node->Attributes = FILE_ATTRIBUTE_DIRECTORY;
    Root.Node->CreationTime = Root.Node->LastAccessTime = Root.Node->LastWriteTime = Root.Node->ChangeTime =
        MemDriveNow();
}

MEMDRIVE_PLACE MEMDRIVE_TREE::Find(const std::u16string& Path) {
    MEMDRIVE_PLACE place;
    std::vector<std::u16string> parts = SplitPath(Path);
    if (parts.empty()) {
        place.Entry = &Root;
        return place;
    }
    MEMDRIVE_NODE* directory = Root.Node.get();
    // A missing directory, or a file in its place, returns with Parent null. When only the last
    // component is missing, Parent, Name and Key are set, so Insert can use the place.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        auto found = directory->Children.find(MemDriveUpcase(parts[i]));
        if (found == directory->Children.end() || !found->second.Node->Directory) return place;
        directory = found->second.Node.get();
    }
    place.Parent = directory;
    place.Name = parts.back();
    place.Key = MemDriveUpcase(place.Name);
    auto found = directory->Children.find(place.Key);
    if (found != directory->Children.end()) place.Entry = &found->second;
    return place;
}

MEMDRIVE_ENTRY& MEMDRIVE_TREE::Insert(MEMDRIVE_PLACE& Place, BOOL Directory, ULONG Attributes) {
    auto node = std::make_shared<MEMDRIVE_NODE>();
    node->FileId = NextFileId++;
    node->Directory = Directory;
    node->Attributes = Directory ? (Attributes | FILE_ATTRIBUTE_DIRECTORY) : (Attributes & ~FILE_ATTRIBUTE_DIRECTORY);
    node->CreationTime = node->LastAccessTime = node->LastWriteTime = node->ChangeTime = MemDriveNow();
    // std::map does not move its elements, so Place.Entry can keep pointing here. Place needs a
    // Parent and should have no Entry: one already under the key would be overwritten without its
    // node's Links going down.
    MEMDRIVE_ENTRY& entry = Place.Parent->Children[Place.Key];
    entry = {Place.Name, std::move(node)};
    Place.Entry = &entry;
    Place.Parent->LastWriteTime = Place.Parent->ChangeTime = MemDriveNow();
    return entry;
}

void MEMDRIVE_TREE::Remove(MEMDRIVE_PLACE& Place) {
    // The node is updated through the entry before erase destroys that entry; the node itself
    // lives on while another link or Open shares it. The root has no Parent, so it cannot be
    // passed here.
    Place.Entry->Node->Links--;
    Place.Entry->Node->ChangeTime = MemDriveNow();
    Place.Parent->Children.erase(Place.Key);
    Place.Parent->LastWriteTime = Place.Parent->ChangeTime = MemDriveNow();
    Place.Entry = nullptr;
}

ULONGLONG MEMDRIVE_TREE::BytesUsed() const {
    ULONGLONG bytes = 0;
    WalkBelow(*Root.Node, u"", [&](const MEMDRIVE_NODE&, const MEMDRIVE_ENTRY& Entry, const std::u16string&) {
        if (!Entry.Node->Directory) bytes += Entry.Node->Data.size();
    });
    return bytes;
}

std::vector<MEMDRIVE_LINK> MEMDRIVE_TREE::LinksOf(const MEMDRIVE_NODE* Node) const {
    std::vector<MEMDRIVE_LINK> links;
    // The root is in no directory's Children, so the walk cannot reach it; it is reported as its
    // own parent.
    if (Node == Root.Node.get()) links.push_back({Root.Node->FileId, u"", u"\\"});
    WalkBelow(*Root.Node, u"", [&](const MEMDRIVE_NODE& Parent, const MEMDRIVE_ENTRY& Entry, const std::u16string& Path) {
        if (Entry.Node.get() == Node) links.push_back({Parent.FileId, Entry.Name, Path});
    });
    return links;
}

const MEMDRIVE_NODE* MEMDRIVE_TREE::FindById(LONGLONG FileId) const {
    if (Root.Node->FileId == FileId) return Root.Node.get();
    const MEMDRIVE_NODE* found = nullptr;
    WalkBelow(*Root.Node, u"", [&](const MEMDRIVE_NODE&, const MEMDRIVE_ENTRY& Entry, const std::u16string&) {
        // The walk runs on after a match; hard links share one node, so a later match sets the
        // same pointer.
        if (Entry.Node->FileId == FileId) found = Entry.Node.get();
    });
    return found;
}
