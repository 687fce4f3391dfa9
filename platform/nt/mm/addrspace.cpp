// Host memory that no process's records hold. A program run on the host (a test binary, an
// interpreter) hands the system its own temporaries, from the host's heap, and the literals
// of its image; the system's user-mode libraries do the same with theirs. Such a range is
// user memory when it is mapped with the access asked and is none of: a process's memory,
// pool, an image's writable data, or code and constants written to.
//
// What the host maps is asked without touching it: mincore() tells mapped pages from holes,
// and a copy of /proc/self/maps, read again when it does not answer, tells the access the
// mappings allow. A mapping whose protection changed in place may be seen with its old
// access until the copy is read again.
#include "mmp.h"
#include "../vf/vfp.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct MMP_REGION {
    ULONG_PTR Start;
    ULONG_PTR End;  // exclusive
    BOOLEAN Read;
    BOOLEAN Write;
};

std::mutex MmpRegionLock;
std::vector<MMP_REGION> MmpRegions;  // sorted by Start

std::string MmpReadProcMaps() {
    std::string text;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[8192];
    for (ssize_t got; (got = read(fd, chunk, sizeof(chunk))) > 0;) text.append(chunk, (size_t)got);
    close(fd);
    return text;
}

VOID MmpRefreshRegions() {
    MmpRegions.clear();
    std::string text = MmpReadProcMaps();
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        unsigned long start, stop;
        char perms[5] = {};
        if (sscanf(text.c_str() + line, "%lx-%lx %4s", &start, &stop, perms) == 3)
            MmpRegions.push_back({start, stop, perms[0] == 'r', perms[1] == 'w'});
        line = end + 1;
    }
}

// Whether the regions cover [Start, Last] without a gap, each with the access asked.
BOOLEAN MmpRegionsAllow(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    auto region = std::upper_bound(MmpRegions.begin(), MmpRegions.end(), Start,
                                   [](ULONG_PTR address, const MMP_REGION& r) { return address < r.Start; });
    if (region == MmpRegions.begin()) return FALSE;
    --region;
    for (ULONG_PTR next = Start;; ++region) {
        if (region == MmpRegions.end() || region->Start > next || region->End <= next) return FALSE;
        if (!region->Read || (Write && !region->Write)) return FALSE;
        if (region->End - 1 >= Last) return TRUE;
        next = region->End;
    }
}

BOOLEAN MmpPagesMapped(ULONG_PTR Start, ULONG_PTR Last) {
    const ULONG_PTR chunkPages = 1024;
    unsigned char residency[chunkPages];
    for (ULONG_PTR page = Start & ~(ULONG_PTR)(PAGE_SIZE - 1); page <= Last;) {
        ULONG_PTR pages = std::min(chunkPages, ((Last - page) >> PAGE_SHIFT) + 1);
        if (mincore((void*)page, pages << PAGE_SHIFT, residency) != 0) return FALSE;
        if (__builtin_add_overflow(page, pages << PAGE_SHIFT, &page)) break;
    }
    return TRUE;
}

BOOLEAN MmpIsHostAccessible(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    if (!MmpPagesMapped(Start, Last)) return FALSE;
    std::lock_guard<std::mutex> guard(MmpRegionLock);
    if (MmpRegionsAllow(Start, Last, Write)) return TRUE;
    MmpRefreshRegions();
    return MmpRegionsAllow(Start, Last, Write);
}

struct MMP_IMAGE_QUERY {
    ULONG_PTR Start;
    ULONG_PTR Last;
    BOOLEAN Write;
    BOOLEAN Refused;
};

// An image's writable data is its module's state; its code and constants are only read.
int MmpCheckImage(struct dl_phdr_info* Info, size_t Size, void* Context) {
    MMP_IMAGE_QUERY* query = (MMP_IMAGE_QUERY*)Context;
    for (int i = 0; i < Info->dlpi_phnum; i++) {
        const ElfW(Phdr)& segment = Info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !segment.p_memsz) continue;
        ULONG_PTR start = Info->dlpi_addr + segment.p_vaddr;
        ULONG_PTR last = start + segment.p_memsz - 1;
        if (last < query->Start || start > query->Last) continue;
        if ((segment.p_flags & PF_W) || query->Write) {
            query->Refused = TRUE;
            return 1;
        }
    }
    return 0;
}

BOOLEAN MmpIsImageDataOrWrittenCode(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    MMP_IMAGE_QUERY query = {Start, Last, Write, FALSE};
    dl_iterate_phdr(MmpCheckImage, &query);
    return query.Refused;
}

}  // namespace

BOOLEAN MmpIsHostUserRange(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    if (Last >= MMP_HOST_USER_LIMIT) return FALSE;
    if (MmpTouchesAnyProcess(Start, Last) || VfIsPoolRange(Start, Last)) return FALSE;
    if (MmpIsImageDataOrWrittenCode(Start, Last, Write)) return FALSE;
    return MmpIsHostAccessible(Start, Last, Write);
}

BOOLEAN MmIsAddressValid(PVOID VirtualAddress) {
    ULONG_PTR address = (ULONG_PTR)VirtualAddress;
    if (ExpIsPoolAddress(VirtualAddress)) return TRUE;
    BOOLEAN readable;
    if (MmpFindInAnyProcess(address, &readable)) return readable;
    return MmpIsHostAccessible(address, address, FALSE);
}
