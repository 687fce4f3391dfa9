// Opens by file id. A file's id is its host inode (what FileInternalInformation answers); the
// open finds the path that leads to it by walking the volume's folders from the root, never
// through a link, and opens that path as a named open would.
#include "hostfsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Deeper than any path a counted string can name.
constexpr int HostFsMaximumIdDepth = 128;

BOOLEAN HostFsFindInode(int DirectoryFd, const std::u16string& Path, ino_t Id, int Depth, std::u16string* Found) {
    if (Depth > HostFsMaximumIdDepth) return FALSE;
    DIR* directory = HostFsOpenDirectoryStream(DirectoryFd);
    if (!directory) return FALSE;
    BOOLEAN found = FALSE;
    while (!found) {
        dirent* entry = readdir(directory);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat stat;
        if (fstatat(DirectoryFd, name.c_str(), &stat, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(stat.st_mode)) continue;
        std::u16string path = HostFsJoin(Path, HostFsFromHost(name));
        if (stat.st_ino == Id) {
            *Found = path;
            found = TRUE;
            break;
        }
        if (!S_ISDIR(stat.st_mode)) continue;
        int child = openat(DirectoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        found = HostFsFindInode(child, path, Id, Depth + 1, Found);
        close(child);
    }
    closedir(directory);
    return found;
}

}  // namespace

NTSTATUS HostFsPathOfFileId(HOSTFS_VCB* Vcb, const UNICODE_STRING& Name, std::u16string* Path) {
    // The id's eight bytes, after a backslash when the open is not relative to another file.
    ULONG skip = (Name.Length == sizeof(WCHAR) + sizeof(LONGLONG) && Name.Buffer[0] == u'\\') ? sizeof(WCHAR) : 0;
    if (Name.Length - skip != sizeof(LONGLONG)) return STATUS_INVALID_PARAMETER;
    LONGLONG id;
    RtlCopyMemory(&id, (PUCHAR)Name.Buffer + skip, sizeof(id));
    struct stat root;
    if (fstat(Vcb->RootFd, &root) != 0) return HostFsStatusOfErrno(errno);
    if ((LONGLONG)root.st_ino == id) {
        *Path = u"\\";
        return STATUS_SUCCESS;
    }
    // An id no file of the volume has is a bad parameter, as Windows answers it.
    return HostFsFindInode(Vcb->RootFd, u"\\", (ino_t)id, 0, Path) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
