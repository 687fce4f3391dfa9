// Whole-file reads and atomic replacement for the machine's persistent state.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "rtlp.h"

namespace {

// Reads whole files into byte vectors and replaces files through a temporary, reporting POSIX
// failures as NTSTATUS. RtlpReplaceFile writes with RtlpWriteAll, syncs, closes and then renames;
// the order matters, because the rename must not publish content that has not been flushed. errno
// is turned into a status before the cleanup calls, which could overwrite it.
NTSTATUS RtlpStatusFromErrno(int Error) {
    switch (Error) {
        case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
        case EACCES:
        case EPERM: return STATUS_ACCESS_DENIED;
        case ENOSPC: return STATUS_DISK_FULL;
    }
    return STATUS_UNSUCCESSFUL;
}

BOOLEAN RtlpWriteAll(int Fd, const std::vector<UCHAR>& Bytes) {
    SIZE_T written = 0;
    while (written < Bytes.size()) {
        // A write may take only part of the bytes, so the loop resumes at the offset reached; an
        // interrupted call is repeated.
        ssize_t n = write(Fd, Bytes.data() + written, Bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FALSE;
        written += (SIZE_T)n;
    }
    return TRUE;
}

}  // namespace

NTSTATUS RtlpReadFile(const std::string& Path, std::vector<UCHAR>* Bytes) {
    int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return RtlpStatusFromErrno(errno);
    // A failed open leaves the caller's old contents; a later read error leaves the part read so
    // far.
    Bytes->clear();
    UCHAR chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            NTSTATUS status = RtlpStatusFromErrno(errno);
            close(fd);
            return status;
        }
        if (n == 0) break;
        Bytes->insert(Bytes->end(), chunk, chunk + n);
    }
    close(fd);
    return STATUS_SUCCESS;
}

// A crash or a full disk leaves the previous file in place: the new content becomes
// visible only through the rename.
NTSTATUS RtlpReplaceFile(const std::string& Path, const std::vector<UCHAR>& Bytes) {
    // The temporary sits in the target's directory, so the rename normally stays within one file
    // system.
    std::string temporary = Path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return RtlpStatusFromErrno(errno);
    if (!RtlpWriteAll(fd, Bytes) || fsync(fd) != 0) {
        NTSTATUS status = RtlpStatusFromErrno(errno);
        close(fd);
        unlink(temporary.c_str());
        return status;
    }
    close(fd);
    if (rename(temporary.c_str(), Path.c_str()) != 0) {
        NTSTATUS status = RtlpStatusFromErrno(errno);
        unlink(temporary.c_str());
        return status;
    }
    return STATUS_SUCCESS;
}
