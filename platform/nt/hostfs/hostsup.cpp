// The host side: names looked up in a directory descriptor ignoring case, parents opened one
// component at a time without following links, times, and the side records that keep what
// the host cannot (attributes, creation time), one file per inode in the side folder.
#include "hostfsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Opening "." anew gives the stream its own descriptor and read position: closedir closes the
// descriptor handed to fdopendir, so the caller's DirectoryFd stays open and a scan starts at the
// first entry. On failure errno survives the close, because HostFsScanDirectory returns it.
DIR* HostFsOpenDirectoryStream(int DirectoryFd) {
    int fd = openat(DirectoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return NULL;
    DIR* directory = fdopendir(fd);
    if (directory) return directory;
    int error = errno;
    close(fd);
    errno = error;
    return NULL;
}

namespace {

// Windows time is 100 ns units since 1601; the host's since 1970.
const LONGLONG HostFsEpochDelta = 116444736000000000LL;
const LONGLONG HostFsClusterSize = 4096;

// The directory's entry whose Windows name equals the component ignoring case.
int HostFsScanDirectory(int DirectoryFd, const std::u16string& Component, std::string* HostName, struct stat* Stat) {
    DIR* directory = HostFsOpenDirectoryStream(DirectoryFd);
    if (!directory) return errno;
    int result = ENOENT;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!HostFsEqualNames(HostFsFromHost(name), Component)) continue;
        // An entry that vanished since it was listed, or that is a link, does not end the scan: a
        // later one may match in another spelling.
        if (fstatat(DirectoryFd, name.c_str(), Stat, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(Stat->st_mode)) continue;
        *HostName = name;
        result = 0;
        break;
    }
    closedir(directory);
    return result;
}

// The inode in decimal: inode 1234 has its record in "1234" and its other data in "1234" followed
// by the Kind suffix. Hard links share an inode and so share the record.
std::string HostFsSideName(ino_t Inode) { return std::to_string((unsigned long long)Inode); }

}  // namespace

// The exact spelling is tried first, which costs one call and decides between "Readme" and
// "README" when the host has both. Only if it is missing is the directory scanned, and the first
// match in host order wins. Returns 0 or an errno value; HostName is set only with 0.
int HostFsLookup(int DirectoryFd, const std::u16string& Component, std::string* HostName, struct stat* Stat) {
    std::string exact = HostFsToHost(Component);
    if (fstatat(DirectoryFd, exact.c_str(), Stat, AT_SYMLINK_NOFOLLOW) == 0) {
        // A host link is no name of this volume: it is never followed.
        if (S_ISLNK(Stat->st_mode)) return ELOOP;
        *HostName = exact;
        return 0;
    }
    if (errno != ENOENT) return errno;
    return HostFsScanDirectory(DirectoryFd, Component, HostName, Stat);
}

// Resolves all components but the last, which may not exist yet. With STATUS_SUCCESS the caller
// owns ParentFd and must close it; with any other status the outputs are untouched, except Reparse
// with STATUS_REPARSE, and no descriptor stays open.
NTSTATUS HostFsOpenParent(HOSTFS_VCB* Vcb, const std::vector<std::u16string>& Components, int* ParentFd,
                          std::u16string* ParentPath, HOSTFS_REPARSE_AT* Reparse) {
    // A duplicate, because the loop closes fd at each step and the volume's RootFd must stay open.
    int fd = fcntl(Vcb->RootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return HostFsStatusOfErrno(errno);
    std::u16string path = u"\\";
    // Written as i + 1 so that an empty list does not wrap below zero. A single component skips
    // the loop, and the parent is the root.
    for (SIZE_T i = 0; i + 1 < Components.size(); i++) {
        std::string host;
        struct stat st;
        int error = HostFsLookup(fd, Components[i], &host, &st);
        if (error == 0 && !S_ISDIR(st.st_mode)) error = ENOTDIR;
        // O_NOFOLLOW again, as the host may have put a link in the entry's place since the lookup.
        int next = error ? -1 : openat(fd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!error && next < 0) error = errno;
        close(fd);
        if (error == ENOENT || error == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (error) return HostFsStatusOfErrno(error);
        fd = next;
        // Only a caller that passes Reparse stops here. It gets the index of the component and its
        // stat: for \a\b\c with the reparse point at b, index 1.
        if (Reparse && (HostFsReadSide(Vcb, st).Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            close(fd);
            *Reparse = {i, st};
            return STATUS_REPARSE;
        }
        path = HostFsJoin(path, HostFsFromHost(host));
    }
    *ParentFd = fd;
    *ParentPath = path;
    return STATUS_SUCCESS;
}

BOOLEAN HostFsIsEmptyDirectory(int Fd) {
    DIR* directory = HostFsOpenDirectoryStream(Fd);
    if (!directory) return FALSE;
    BOOLEAN empty = TRUE;
    while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = FALSE;
    }
    closedir(directory);
    return empty;
}

LONGLONG HostFsWindowsTime(const struct timespec& Time) {
    return (LONGLONG)Time.tv_sec * 10000000LL + Time.tv_nsec / 100 + HostFsEpochDelta;
}

struct timespec HostFsHostTime(LONGLONG Time) {
    LONGLONG unix100 = Time - HostFsEpochDelta;
    struct timespec spec;
    spec.tv_sec = unix100 / 10000000LL;
    spec.tv_nsec = (unix100 % 10000000LL) * 100;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
    // timespec does not allow. One unit before 1970 gives 0 s and -100 ns, turned into -1 s and
    // 999999900 ns.
    if (spec.tv_nsec < 0) {
        spec.tv_sec--;
        spec.tv_nsec += 1000000000LL;
    }
    return spec;
}

// A file without a record was made by the host: no attributes, created when last written.
HOSTFS_SIDE_RECORD HostFsReadSide(HOSTFS_VCB* Vcb, const struct stat& Stat) {
    HOSTFS_SIDE_RECORD record = {0, HostFsWindowsTime(Stat.st_mtim)};
    int fd = openat(Vcb->SideFd, HostFsSideName(Stat.st_ino).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return record;
    HOSTFS_SIDE_RECORD stored;
    // A record shorter than the structure is ignored as a whole, and the defaults stand.
    if (pread(fd, &stored, sizeof(stored), 0) == (ssize_t)sizeof(stored)) record = stored;
    close(fd);
    return record;
}

NTSTATUS HostFsWriteSide(HOSTFS_VCB* Vcb, const struct stat& Stat, const HOSTFS_SIDE_RECORD& Record) {
    int fd = openat(Vcb->SideFd, HostFsSideName(Stat.st_ino).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) return HostFsStatusOfErrno(errno);
    ssize_t written = pwrite(fd, &Record, sizeof(Record), 0);
    int error = errno;
    close(fd);
    // A short write sets no errno, so it is reported as a full disk.
    if (written != (ssize_t)sizeof(Record)) return written < 0 ? HostFsStatusOfErrno(error) : STATUS_DISK_FULL;
    return STATUS_SUCCESS;
}

NTSTATUS HostFsReadSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind, std::vector<UCHAR>* Data) {
    int fd = openat(Vcb->SideFd, (HostFsSideName(Inode) + Kind).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : HostFsStatusOfErrno(errno);
    struct stat st;
    NTSTATUS status = fstat(fd, &st) == 0 ? STATUS_SUCCESS : HostFsStatusOfErrno(errno);
    if (NT_SUCCESS(status)) {
        Data->resize((SIZE_T)st.st_size);
        if (pread(fd, Data->data(), Data->size(), 0) != (ssize_t)Data->size()) status = STATUS_UNEXPECTED_IO_ERROR;
    }
    close(fd);
    return status;
}

// Written aside and renamed over the old record, so a record is whole or absent.
NTSTATUS HostFsWriteSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind, const void* Data, ULONG Length) {
    std::string name = HostFsSideName(Inode) + Kind;
    std::string temporary = name + ".new";
    // O_TRUNC clears what an interrupted earlier write may have left under the temporary name.
    int fd = openat(Vcb->SideFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return HostFsStatusOfErrno(errno);
    ssize_t written = write(fd, Data, Length);
    int error = errno;
    close(fd);
    if (written == (ssize_t)Length && renameat(Vcb->SideFd, temporary.c_str(), Vcb->SideFd, name.c_str()) == 0) {
        return STATUS_SUCCESS;
    }
    // The data was written whole, so it was the rename that failed; its errno is taken before
    // unlinkat can change it.
    if (written == (ssize_t)Length) error = errno;
    unlinkat(Vcb->SideFd, temporary.c_str(), 0);
    return written >= 0 && written != (ssize_t)Length ? STATUS_DISK_FULL : HostFsStatusOfErrno(error);
}

VOID HostFsDropSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind) {
    unlinkat(Vcb->SideFd, (HostFsSideName(Inode) + Kind).c_str(), 0);
}

// Must run once the inode's last name is gone: the host may give the number to a new file, which
// would then inherit these attributes and data.
VOID HostFsDropSide(HOSTFS_VCB* Vcb, ino_t Inode) {
    unlinkat(Vcb->SideFd, HostFsSideName(Inode).c_str(), 0);
    HostFsDropSideData(Vcb, Inode, HOSTFS_SIDE_REPARSE);
    HostFsDropSideData(Vcb, Inode, HOSTFS_SIDE_SECURITY);
}

ULONG HostFsAttributesOf(const struct stat& Stat, const HOSTFS_SIDE_RECORD& Side) {
    if (S_ISDIR(Stat.st_mode)) return Side.Attributes | FILE_ATTRIBUTE_DIRECTORY;
    return Side.Attributes ? Side.Attributes : FILE_ATTRIBUTE_NORMAL;
}

FILE_NETWORK_OPEN_INFORMATION HostFsNetworkOpenOf(HOSTFS_VCB* Vcb, const struct stat& Stat) {
    HOSTFS_SIDE_RECORD side = HostFsReadSide(Vcb, Stat);
    FILE_NETWORK_OPEN_INFORMATION info = {};
    info.CreationTime.QuadPart = side.CreationTime;
    info.LastAccessTime.QuadPart = HostFsWindowsTime(Stat.st_atim);
    info.LastWriteTime.QuadPart = HostFsWindowsTime(Stat.st_mtim);
    info.ChangeTime.QuadPart = HostFsWindowsTime(Stat.st_ctim);
    if (!S_ISDIR(Stat.st_mode)) {
        info.EndOfFile.QuadPart = Stat.st_size;
        // Rounded up to whole clusters: 0 stays 0, 1 gives 4096, 4097 gives 8192. Directories keep
        // both sizes at zero.
        info.AllocationSize.QuadPart = (Stat.st_size + HostFsClusterSize - 1) / HostFsClusterSize * HostFsClusterSize;
    }
    info.FileAttributes = HostFsAttributesOf(Stat, side);
    return info;
}
