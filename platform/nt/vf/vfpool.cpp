// Pool accounting: every outstanding block by tag, for the leak check at driver unload and
// machine shut-down, and by address, for the probes that refuse pool memory. Every
// allocation and free of the machine passes through here, so the records are spread over
// shards by address, each with its own lock, and a lock is held only to link or unlink a
// record. A shard keeps a few records given back for its next blocks, so a block allocated
// and freed again and again costs no heap call; any other record's memory is obtained and
// given back outside the lock.
//
// A block is recorded in the shard of every granule it covers (each shard once). Live
// blocks never overlap, so within a shard the last block starting at or below an address is
// the only one that can hold it. Granules pick their shards by a hash: the host heap gives
// each thread an arena of its own, all aligned alike, so by their plain number the blocks of
// every thread would share the first shards and their lock.
#include "vfp.h"

#include <bitset>
#include <map>
#include <mutex>

namespace {

struct VF_POOL_BLOCK {
    ULONG Tag;
    SIZE_T Bytes;
};

using VF_POOL_MAP = std::map<PVOID, VF_POOL_BLOCK>;

constexpr ULONG VfGranuleShift = 18;  // 256 KiB: threads' heaps lie apart, so rarely share one
constexpr size_t VfShardCount = 256;

constexpr ULONG VfSpareRecords = 16;

struct alignas(64) VF_POOL_SHARD {
    std::mutex Lock;
    VF_POOL_MAP Blocks;  // ordered: an address finds its block
    VF_POOL_MAP::node_type Spare[VfSpareRecords];
    ULONG SpareCount = 0;
};

VF_POOL_SHARD VfPoolShards[VfShardCount];

ULONG_PTR VfGranule(ULONG_PTR Address) { return Address >> VfGranuleShift; }
size_t VfShardIndex(ULONG_PTR Granule) { return (size_t)((Granule * 0x9E3779B97F4A7C15ULL) >> 56) % VfShardCount; }
VF_POOL_SHARD& VfShardOf(ULONG_PTR Granule) { return VfPoolShards[VfShardIndex(Granule)]; }

// Calls Visit with each shard that the granules of the bytes from Start pick, once each, the
// first granule's first.
template <typename VISIT>
VOID VfForEachShardCovering(ULONG_PTR Start, SIZE_T Bytes, VISIT Visit) {
    ULONG_PTR first = VfGranule(Start);
    ULONG_PTR last = VfGranule(Start + (Bytes ? Bytes - 1 : 0));
    std::bitset<VfShardCount> seen;
    for (ULONG_PTR granule = first; granule <= last && seen.count() < VfShardCount; granule++) {
        size_t index = VfShardIndex(granule);
        if (seen.test(index)) continue;
        seen.set(index);
        Visit(VfPoolShards[index]);
    }
}

std::string VfTagText(ULONG Tag) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = (char)((Tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

// The block in Shard holding Address, when there is one; the shard's lock is held.
BOOLEAN VfShardHolds(VF_POOL_SHARD& Shard, ULONG_PTR Address) {
    auto it = Shard.Blocks.upper_bound((PVOID)Address);
    if (it == Shard.Blocks.begin()) return FALSE;
    --it;
    SIZE_T bytes = it->second.Bytes ? it->second.Bytes : 1;
    return Address - (ULONG_PTR)it->first < bytes;
}

// Calls Visit with each shard's lock held in turn.
template <typename VISIT>
VOID VfForEachShard(VISIT Visit) {
    for (VF_POOL_SHARD& shard : VfPoolShards) {
        std::lock_guard<std::mutex> guard(shard.Lock);
        Visit(shard.Blocks);
    }
}

// Calls Visit once for each outstanding block: from the shard of its first granule.
template <typename VISIT>
VOID VfForEachOutstanding(VISIT Visit) {
    for (size_t index = 0; index < VfShardCount; index++) {
        VF_POOL_SHARD& shard = VfPoolShards[index];
        std::lock_guard<std::mutex> guard(shard.Lock);
        for (auto& [block, info] : shard.Blocks) {
            if (VfShardIndex(VfGranule((ULONG_PTR)block)) == index) Visit(info.Tag, info.Bytes);
        }
    }
}

// With the shard's lock held: links the record (a block recorded already takes its tag and
// size), and answers the record left unused, to be freed once the lock is left.
VF_POOL_MAP::node_type VfLinkRecord(VF_POOL_SHARD& Shard, VF_POOL_MAP::node_type Record, ULONG Tag, SIZE_T Bytes) {
    auto inserted = Shard.Blocks.insert(std::move(Record));
    if (!inserted.inserted) inserted.position->second = {Tag, Bytes};
    return std::move(inserted.node);
}

// With the shard's lock held: the unlinked record is kept for a next block, unless the shard
// keeps enough (it is freed once the lock is left then).
VOID VfKeepRecord(VF_POOL_SHARD& Shard, VF_POOL_MAP::node_type& Record) {
    if (Record && Shard.SpareCount < VfSpareRecords) Shard.Spare[Shard.SpareCount++] = std::move(Record);
}

// With the shard's lock held: links a kept record, when the shard has one.
BOOLEAN VfLinkKeptRecord(VF_POOL_SHARD& Shard, PVOID Block, ULONG Tag, SIZE_T Bytes, VF_POOL_MAP::node_type* Unused) {
    if (!Shard.SpareCount) return FALSE;
    VF_POOL_MAP::node_type record = std::move(Shard.Spare[--Shard.SpareCount]);
    record.key() = Block;
    record.mapped() = {Tag, Bytes};
    *Unused = VfLinkRecord(Shard, std::move(record), Tag, Bytes);
    return TRUE;
}

}  // namespace

VOID VfTrackPoolBlock(PVOID Block, ULONG Tag, SIZE_T Bytes) {
    VfForEachShardCovering((ULONG_PTR)Block, Bytes, [&](VF_POOL_SHARD& Shard) {
        VF_POOL_MAP::node_type unused;  // freed once the lock is left
        {
            std::lock_guard<std::mutex> guard(Shard.Lock);
            if (VfLinkKeptRecord(Shard, Block, Tag, Bytes, &unused)) return;
        }
        VF_POOL_MAP record;
        record.emplace(Block, VF_POOL_BLOCK{Tag, Bytes});
        VF_POOL_MAP::node_type node = record.extract(record.begin());
        std::lock_guard<std::mutex> guard(Shard.Lock);
        unused = VfLinkRecord(Shard, std::move(node), Tag, Bytes);
    });
}

BOOLEAN VfForgetPoolBlock(PVOID Block, PULONG Tag, PSIZE_T Bytes) {
    VF_POOL_SHARD& first = VfShardOf(VfGranule((ULONG_PTR)Block));
    VF_POOL_MAP::node_type node;  // freed once the lock is left, unless kept
    {
        std::lock_guard<std::mutex> guard(first.Lock);
        auto it = first.Blocks.find(Block);
        if (it == first.Blocks.end()) return FALSE;
        *Tag = it->second.Tag;
        *Bytes = it->second.Bytes;
        node = first.Blocks.extract(it);
        VfKeepRecord(first, node);
    }
    VfForEachShardCovering((ULONG_PTR)Block, *Bytes, [&](VF_POOL_SHARD& Shard) {
        if (&Shard == &first) return;
        VF_POOL_MAP::node_type other;
        std::lock_guard<std::mutex> guard(Shard.Lock);
        other = Shard.Blocks.extract(Block);
        VfKeepRecord(Shard, other);
    });
    return TRUE;
}

VOID VfReleaseAllPoolBlocks(VOID (*Release)(PVOID Block)) {
    VF_POOL_MAP blocks;
    VfForEachShard([&](VF_POOL_MAP& Blocks) {
        blocks.merge(Blocks);  // a block recorded in several shards is released once
        Blocks.clear();
    });
    for (auto& [block, info] : blocks) Release(block);
}

BOOLEAN VfIsPoolAddress(PCVOID Address) {
    VF_POOL_SHARD& shard = VfShardOf(VfGranule((ULONG_PTR)Address));
    std::lock_guard<std::mutex> guard(shard.Lock);
    return VfShardHolds(shard, (ULONG_PTR)Address);
}

// A block overlapping the range holds its start or starts inside it, and so is recorded in
// the shard of a granule the range covers.
BOOLEAN VfIsPoolRange(ULONG_PTR Start, ULONG_PTR Last) {
    if (VfIsPoolAddress((PCVOID)Start)) return TRUE;
    BOOLEAN found = FALSE;
    VfForEachShardCovering(Start, Last - Start + 1, [&](VF_POOL_SHARD& Shard) {
        if (found) return;
        std::lock_guard<std::mutex> guard(Shard.Lock);
        auto it = Shard.Blocks.upper_bound((PVOID)Start);
        found = it != Shard.Blocks.end() && (ULONG_PTR)it->first <= Last;
    });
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
