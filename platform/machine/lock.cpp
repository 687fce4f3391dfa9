// The root's lock: an exclusive flock on <root>/machine.lock, which also names the process
// that holds it for the message a second process prints.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "mip.h"

namespace {

int MipLockFd = -1;

// Reads at most 31 characters, which keeps the text terminated. An empty file, as when the holder
// has not written its id yet, gives the general wording.
std::string MipLockHolder(int Fd) {
    char text[32] = {};
    ssize_t length = pread(Fd, text, sizeof(text) - 1, 0);
    return length > 0 ? "process " + std::string(text, (SIZE_T)length) : std::string("another process");
}

// Opened without truncation, since the file may carry the id of a process that holds the lock.
// O_CLOEXEC matters because a descriptor inherited by a started program would keep the lock alive.
int MipOpenLockFile(const std::string& Root) {
    return open(MipLockPath(Root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

NTSTATUS MipAcquireRootLock(const std::string& Root) {
    int fd = MipOpenLockFile(Root);
    if (fd < 0) return STATUS_ACCESS_DENIED;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "ntmachine: the machine at %s is already booted by %s; shut it down first\n", Root.c_str(),
                MipLockHolder(fd).c_str());
        close(fd);
        return STATUS_SHARING_VIOLATION;
    }
    std::string pid = std::to_string(getpid());
    // Emptied first so that a shorter id leaves no old digits: 99 written over 12345 would read
    // 99345.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
        close(fd);
        return STATUS_ACCESS_DENIED;
    }
    MipLockFd = fd;
    return STATUS_SUCCESS;
}

VOID MipReleaseRootLock() {
    if (MipLockFd < 0) return;
    // Cleared while the lock is still held; after the close it could wipe the next holder's id.
    if (ftruncate(MipLockFd, 0) != 0) perror("ntmachine: clearing the lock file");
    close(MipLockFd);
    MipLockFd = -1;
}

int MipLockRootForCreation(const std::string& Root) {
    int fd = MipOpenLockFile(Root);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX) == 0) return fd;
    close(fd);
    return -1;
}

VOID MipUnlockRootForCreation(int Fd) { close(Fd); }
