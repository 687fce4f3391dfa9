// Host memory that no process's records hold. A program's own image is mapped in its
// address space, so the read-only memory of the loaded images (code, literals, constant
// tables) is readable memory of every process; the rest of the host's memory (its heap, its
// threads' stacks, images' writable data) was given to no process, and a probe from user
// mode refuses it. The images' ranges come from their program headers, read again only when
// the loader's counts of images added and removed have changed: a probe makes no system call.
//
// For the kernel's own MmIsAddressValid, what the host maps is asked without touching it:
// mincore() tells mapped pages from holes, and a copy of /proc/self/maps, read again when it
// does not answer, tells the access the mappings allow. A mapping whose protection changed in
// place may be seen with its old access until the copy is read again.
#include "mmp.h"
#include "../vf/vfp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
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

// The read-only memory of the loaded images, merged and sorted, with the loader's counts of
// images added and removed when it was read.
struct MMP_IMAGE_RANGES {
    unsigned long long Adds = 0, Subs = 0;
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> Ranges;  // [start, end)
};

std::shared_mutex MmpImageLock;
MMP_IMAGE_RANGES MmpImages;

int MmpReadLoaderCounts(struct dl_phdr_info* Info, size_t, void* Context) {
    MMP_IMAGE_RANGES* counts = (MMP_IMAGE_RANGES*)Context;
    counts->Adds = Info->dlpi_adds;
    counts->Subs = Info->dlpi_subs;
    return 1;
}

// Code and constants, and the relocated data the loader made read-only (PT_GNU_RELRO: its
// whole pages, as the loader protects them).
int MmpAddReadOnlySegments(struct dl_phdr_info* Info, size_t, void* Context) {
    auto ranges = (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>*)Context;
    for (int i = 0; i < Info->dlpi_phnum; i++) {
        const ElfW(Phdr)& segment = Info->dlpi_phdr[i];
        ULONG_PTR start = Info->dlpi_addr + segment.p_vaddr, end = start + segment.p_memsz;
        if (segment.p_type == PT_GNU_RELRO) {
            start &= ~(ULONG_PTR)(PAGE_SIZE - 1);
            end &= ~(ULONG_PTR)(PAGE_SIZE - 1);
        } else if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || !(segment.p_flags & PF_R)) {
            continue;
        }
        if (start < end) ranges->push_back({start, end});
    }
    return 0;
}

VOID MmpReadImageRanges(MMP_IMAGE_RANGES* Images) {
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> ranges;
    dl_iterate_phdr(MmpAddReadOnlySegments, &ranges);
    std::sort(ranges.begin(), ranges.end());
    Images->Ranges.clear();
    for (const auto& range : ranges) {
        if (!Images->Ranges.empty() && range.first <= Images->Ranges.back().second)
            Images->Ranges.back().second = std::max(Images->Ranges.back().second, range.second);
        else
            Images->Ranges.push_back(range);
    }
}

BOOLEAN MmpRangesHold(const MMP_IMAGE_RANGES& Images, ULONG_PTR Start, ULONG_PTR Last) {
    auto after = std::upper_bound(Images.Ranges.begin(), Images.Ranges.end(), Start,
                                  [](ULONG_PTR address, const auto& range) { return address < range.first; });
    if (after == Images.Ranges.begin()) return FALSE;
    const auto& range = *std::prev(after);
    return Last < range.second;
}

// Read again only when an image came or went since.
BOOLEAN MmpIsReadOnlyImageRange(ULONG_PTR Start, ULONG_PTR Last) {
    MMP_IMAGE_RANGES now;
    dl_iterate_phdr(MmpReadLoaderCounts, &now);
    {
        std::shared_lock<std::shared_mutex> guard(MmpImageLock);
        if (MmpImages.Adds == now.Adds && MmpImages.Subs == now.Subs) return MmpRangesHold(MmpImages, Start, Last);
    }
    std::unique_lock<std::shared_mutex> guard(MmpImageLock);
    MmpImages.Adds = now.Adds;
    MmpImages.Subs = now.Subs;
    MmpReadImageRanges(&MmpImages);
    return MmpRangesHold(MmpImages, Start, Last);
}

// A refused range that is host memory (mapped, neither a process's nor pool) is a caller
// handing the system its host temporaries: said on stderr, so a test's author sees why its
// call failed. The first few only, as a fuzzing test makes many.
VOID MmpReportHostMemory(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    static std::atomic<ULONG> reported{0};
    const ULONG shown = 16;
    if (reported.load() >= shown || Last >= MMP_HOST_USER_LIMIT) return;
    if (!MmpPagesMapped(Start, Start) || MmpTouchesAnyProcess(Start, Last) || VfIsPoolRange(Start, Last)) return;
    if (reported++ >= shown) return;
    Dl_info image = {};
    const char* name = dladdr((void*)Start, &image) && image.dli_fname ? image.dli_fname : NULL;
    const char* what = !name                                   ? "the host's heap, a host thread's stack or another host mapping"
                       : MmpIsReadOnlyImageRange(Start, Start) ? "read-only memory of the image "
                                                               : "writable data of the image ";
    fprintf(stderr,
            "PROBE: a %s probe from user mode refused %#lx-%#lx: host memory that no process was given (%s%s); "
            "a program's buffer must be its own memory (UserBuffer, UserString, VirtualAlloc, HeapAlloc)\n",
            Write ? "write" : "read", (unsigned long)Start, (unsigned long)Last, what, name ? name : "");
}

}  // namespace

BOOLEAN MmpIsHostUserRange(ULONG_PTR Start, ULONG_PTR Last, BOOLEAN Write) {
    if (!Write && MmpIsReadOnlyImageRange(Start, Last)) return TRUE;
    MmpReportHostMemory(Start, Last, Write);
    return FALSE;
}

BOOLEAN MmIsAddressValid(PVOID VirtualAddress) {
    ULONG_PTR address = (ULONG_PTR)VirtualAddress;
    if (ExpIsPoolAddress(VirtualAddress)) return TRUE;
    BOOLEAN readable;
    if (MmpFindInAnyProcess(address, &readable)) return readable;
    return MmpIsHostAccessible(address, address, FALSE);
}
