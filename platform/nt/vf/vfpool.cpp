// Pool accounting. A block's record is its own header (tag and size); which blocks are
// outstanding is a bitmap over the address space, a bit for each 16 bytes, set at a block's
// start. An allocation sets its bit and a free clears it, one atomic operation each and no
// lock, so threads share a line only where their blocks lie side by side. A free tests the
// bit before it reads the header: a block freed twice, one never allocated or a pointer into
// one fails the verifier without a read of memory that may be gone.
//
// The bitmap is kept in leaves of 64 MiB of addresses, each made when a block first starts
// in its range and kept for the process. A leaf marks the 64 KiB spans that ever held a
// block's start, so the rare questions (blocks by tag, is this address pool) read only those.
// Those questions read the headers of blocks that may be freed meanwhile: a free that has
// cleared its bit while one is under way waits for it to end before the block goes back.
#include "vfp.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr ULONG VfStartShift = 4;  // blocks start 16-byte aligned, behind their header
constexpr ULONG VfLeafShift = 26;
constexpr ULONG VfAddressBits = 47;  // the host's user address space
constexpr size_t VfLeafCount = (size_t)1 << (VfAddressBits - VfLeafShift);
constexpr size_t VfLeafWords = ((size_t)1 << (VfLeafShift - VfStartShift)) / 64;
constexpr size_t VfSpanWords = 64;  // 64 KiB of addresses
constexpr size_t VfSummaryWords = VfLeafWords / VfSpanWords / 64;

struct VF_POOL_LEAF {
    ULONG_PTR Base;
    VF_POOL_LEAF* Next;
    ULONG64 Spans[VfSummaryWords];  // a bit for each span that ever held a start
    ULONG64 Starts[VfLeafWords];
};

using VF_POOL_WORD = std::atomic_ref<ULONG64>;

std::atomic<VF_POOL_LEAF*> VfPoolLeaves[VfLeafCount];
std::atomic<VF_POOL_LEAF*> VfPoolLeafList{nullptr};

// Written by the questions only, read by every free: a line of its own.
struct alignas(64) VF_POOL_READERS {
    std::atomic<ULONG> Count{0};
};
VF_POOL_READERS VfPoolReaders;

// How far back from an address the start of a block holding it may lie; raised rarely.
struct alignas(64) VF_POOL_LARGEST {
    std::atomic<SIZE_T> Bytes{1};
};
VF_POOL_LARGEST VfLargestBlock;

// Held while a question reads headers; see the free's wait.
struct VF_POOL_READING {
    VF_POOL_READING() { VfPoolReaders.Count.fetch_add(1); }
    ~VF_POOL_READING() { VfPoolReaders.Count.fetch_sub(1); }
    VF_POOL_READING(const VF_POOL_READING&) = delete;
    VF_POOL_READING& operator=(const VF_POOL_READING&) = delete;
};

VF_POOL_HEADER* VfHeaderOf(ULONG_PTR Block) { return (VF_POOL_HEADER*)Block - 1; }

VF_POOL_LEAF* VfLeafOf(ULONG_PTR Address) {
    size_t index = Address >> VfLeafShift;
    return index < VfLeafCount ? VfPoolLeaves[index].load(std::memory_order_acquire) : NULL;
}

// The leaf of Address, made when there is none yet; NULL beyond the bitmap or without memory.
// A leaf is on the list before any block can start in it, so that no question misses one.
VF_POOL_LEAF* VfMakeLeaf(ULONG_PTR Address) {
    static std::mutex makingLock;
    size_t index = Address >> VfLeafShift;
    if (index >= VfLeafCount) return NULL;
    std::lock_guard<std::mutex> guard(makingLock);
    VF_POOL_LEAF* leaf = VfPoolLeaves[index].load();
    if (leaf) return leaf;
    PVOID memory = mmap(NULL, sizeof(VF_POOL_LEAF), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return NULL;
    leaf = (VF_POOL_LEAF*)memory;  // zero-filled: no span, no start
    leaf->Base = (ULONG_PTR)index << VfLeafShift;
    leaf->Next = VfPoolLeafList.load();
    VfPoolLeafList.store(leaf);
    VfPoolLeaves[index].store(leaf);
    return leaf;
}

size_t VfStartIndex(const VF_POOL_LEAF* Leaf, ULONG_PTR Start) { return (Start - Leaf->Base) >> VfStartShift; }

VOID VfNoteLargest(SIZE_T Bytes) {
    SIZE_T largest = VfLargestBlock.Bytes.load(std::memory_order_relaxed);
    while (Bytes > largest && !VfLargestBlock.Bytes.compare_exchange_weak(largest, Bytes)) {
    }
}

VOID VfMarkSpan(VF_POOL_LEAF* Leaf, size_t Word) {
    size_t span = Word / VfSpanWords;
    VF_POOL_WORD spans(Leaf->Spans[span / 64]);
    ULONG64 bit = 1ULL << (span % 64);
    if (!(spans.load(std::memory_order_relaxed) & bit)) spans.fetch_or(bit);
}

BOOLEAN VfSpanMarked(VF_POOL_LEAF* Leaf, size_t Word) {
    size_t span = Word / VfSpanWords;
    return (VF_POOL_WORD(Leaf->Spans[span / 64]).load() >> (span % 64)) & 1;
}

// Calls Visit with the start of each outstanding block from the index First to Last of Leaf.
template <typename VISIT>
VOID VfForEachStartInLeaf(VF_POOL_LEAF* Leaf, size_t First, size_t Last, VISIT Visit) {
    for (size_t word = First / 64; word <= Last / 64; word++) {
        if (!VfSpanMarked(Leaf, word)) {
            word = (word / VfSpanWords + 1) * VfSpanWords - 1;
            continue;
        }
        ULONG64 bits = VF_POOL_WORD(Leaf->Starts[word]).load();
        if (word == First / 64) bits &= ~0ULL << (First % 64);
        if (word == Last / 64) bits &= ~0ULL >> (63 - Last % 64);
        for (; bits; bits &= bits - 1) Visit(Leaf->Base + ((word * 64 + std::countr_zero(bits)) << VfStartShift));
    }
}

// Calls Visit with the start of each outstanding block from First to Last, in no order.
template <typename VISIT>
VOID VfForEachStart(ULONG_PTR First, ULONG_PTR Last, VISIT Visit) {
    constexpr ULONG_PTR leafBytes = (ULONG_PTR)1 << VfLeafShift;
    for (VF_POOL_LEAF* leaf = VfPoolLeafList.load(); leaf; leaf = leaf->Next) {
        ULONG_PTR leafLast = leaf->Base + leafBytes - 1;
        if (Last < leaf->Base || First > leafLast) continue;
        size_t first = First > leaf->Base ? (First - leaf->Base + (1 << VfStartShift) - 1) >> VfStartShift : 0;
        size_t last = VfStartIndex(leaf, std::min(Last, leafLast));
        if (first <= last) VfForEachStartInLeaf(leaf, first, last, Visit);
    }
}

// Calls Visit once for each outstanding block with its tag and size.
template <typename VISIT>
VOID VfForEachOutstanding(VISIT Visit) {
    VF_POOL_READING reading;
    VfForEachStart(0, ~(ULONG_PTR)0, [&](ULONG_PTR Start) {
        VF_POOL_HEADER* header = VfHeaderOf(Start);
        Visit(header->Tag, header->Bytes);
    });
}

std::string VfTagText(ULONG Tag) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = (char)((Tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

}  // namespace

BOOLEAN VfTrackPoolBlock(PVOID Block, ULONG Tag, SIZE_T Bytes) {
    ULONG_PTR start = (ULONG_PTR)Block;
    VF_POOL_HEADER* header = VfHeaderOf(start);
    header->Tag = Tag;
    header->Bytes = Bytes;
    VF_POOL_LEAF* leaf = VfLeafOf(start);
    if (!leaf) leaf = VfMakeLeaf(start);
    if (!leaf) return FALSE;
    VfNoteLargest(Bytes);
    size_t index = VfStartIndex(leaf, start);
    VfMarkSpan(leaf, index / 64);
    VF_POOL_WORD(leaf->Starts[index / 64]).fetch_or(1ULL << (index % 64));
    return TRUE;
}

BOOLEAN VfForgetPoolBlock(PVOID Block, PULONG Tag, PSIZE_T Bytes) {
    ULONG_PTR start = (ULONG_PTR)Block;
    VF_POOL_LEAF* leaf = start % (1 << VfStartShift) ? NULL : VfLeafOf(start);
    if (!leaf) return FALSE;
    size_t index = VfStartIndex(leaf, start);
    ULONG64 bit = 1ULL << (index % 64);
    if (!(VF_POOL_WORD(leaf->Starts[index / 64]).fetch_and(~bit) & bit)) return FALSE;
    VF_POOL_HEADER* header = VfHeaderOf(start);
    *Tag = header->Tag;
    *Bytes = header->Bytes;
    while (VfPoolReaders.Count.load()) std::this_thread::yield();
    return TRUE;
}

VOID VfReleaseAllPoolBlocks(VOID (*Release)(PVOID Block)) {
    std::vector<ULONG_PTR> starts;
    VfForEachStart(0, ~(ULONG_PTR)0, [&](ULONG_PTR Start) { starts.push_back(Start); });
    for (ULONG_PTR start : starts) {
        ULONG tag;
        SIZE_T bytes;
        if (VfForgetPoolBlock((PVOID)start, &tag, &bytes)) Release((PVOID)start);
    }
}

// Live blocks never overlap, so the last start at or below the address is the only block
// that can hold it.
BOOLEAN VfIsPoolAddress(PCVOID Address) {
    ULONG_PTR address = (ULONG_PTR)Address;
    SIZE_T largest = VfLargestBlock.Bytes.load();
    ULONG_PTR first = address >= largest ? address - largest + 1 : 0;
    VF_POOL_READING reading;
    ULONG_PTR holder = 0;
    VfForEachStart(first, address, [&](ULONG_PTR Start) { holder = std::max(holder, Start); });
    if (!holder) return FALSE;
    SIZE_T bytes = VfHeaderOf(holder)->Bytes;
    return address - holder < (bytes ? bytes : 1);
}

// A block overlapping the range holds its start or starts inside it.
BOOLEAN VfIsPoolRange(ULONG_PTR Start, ULONG_PTR Last) {
    if (VfIsPoolAddress((PCVOID)Start)) return TRUE;
    BOOLEAN found = FALSE;
    if (Start < Last) VfForEachStart(Start + 1, Last, [&](ULONG_PTR) { found = TRUE; });
    return found;
}

std::vector<PLAT_POOL_LEAK> PlatPoolOutstanding() {
    std::map<ULONG, PLAT_POOL_LEAK> byTag;
    VfForEachOutstanding([&](ULONG Tag, SIZE_T Bytes) {
        PLAT_POOL_LEAK& leak = byTag[Tag];
        leak.Tag = Tag;
        leak.Bytes += Bytes;
        leak.Blocks++;
    });
    std::vector<PLAT_POOL_LEAK> leaks;
    for (auto& [tag, leak] : byTag) leaks.push_back(leak);
    return leaks;
}

std::string PlatPoolLeakReport() {
    std::string report;
    for (const PLAT_POOL_LEAK& leak : PlatPoolOutstanding()) {
        if (!report.empty()) report += "; ";
        report += VfTagText(leak.Tag) + ": " + std::to_string(leak.Blocks) + " block" +
                  (leak.Blocks == 1 ? "" : "s") + ", " + std::to_string(leak.Bytes) + " bytes";
    }
    return report;
}

SIZE_T PlatPoolOutstandingBytes(ULONG Tag) {
    SIZE_T bytes = 0;
    VfForEachOutstanding([&](ULONG BlockTag, SIZE_T Bytes) {
        if (BlockTag == Tag) bytes += Bytes;
    });
    return bytes;
}
