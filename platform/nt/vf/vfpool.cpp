// Pool accounting: every outstanding block by tag, for the leak check at driver unload and
// machine shut-down. Every allocation and free of the machine passes through here, so the
// lock is held only to link or unlink a block's record: the record's memory is obtained
// and given back outside it.
#include "vfp.h"

#include <map>
#include <mutex>

namespace {

struct VF_POOL_BLOCK {
    ULONG Tag;
    SIZE_T Bytes;
};

using VF_POOL_MAP = std::map<PVOID, VF_POOL_BLOCK>;

std::mutex VfPoolLock;
VF_POOL_MAP VfPoolBlocks;  // ordered: an address finds its block

std::string VfTagText(ULONG Tag) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = (char)((Tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

}  // namespace

VOID VfTrackPoolBlock(PVOID Block, ULONG Tag, SIZE_T Bytes) {
    VF_POOL_MAP record;
    record.emplace(Block, VF_POOL_BLOCK{Tag, Bytes});
    VF_POOL_MAP::node_type node = record.extract(record.begin());
    std::lock_guard<std::mutex> guard(VfPoolLock);
    auto inserted = VfPoolBlocks.insert(std::move(node));
    if (!inserted.inserted) inserted.position->second = {Tag, Bytes};
}

BOOLEAN VfForgetPoolBlock(PVOID Block, PULONG Tag, PSIZE_T Bytes) {
    VF_POOL_MAP::node_type node;  // freed once the lock is left
    std::lock_guard<std::mutex> guard(VfPoolLock);
    auto it = VfPoolBlocks.find(Block);
    if (it == VfPoolBlocks.end()) return FALSE;
    *Tag = it->second.Tag;
    *Bytes = it->second.Bytes;
    node = VfPoolBlocks.extract(it);
    return TRUE;
}

VOID VfReleaseAllPoolBlocks(VOID (*Release)(PVOID Block)) {
    std::map<PVOID, VF_POOL_BLOCK> blocks;
    {
        std::lock_guard<std::mutex> guard(VfPoolLock);
        blocks.swap(VfPoolBlocks);
    }
    for (auto& [block, info] : blocks) Release(block);
}

BOOLEAN VfIsPoolAddress(PCVOID Address) {
    std::lock_guard<std::mutex> guard(VfPoolLock);
    auto it = VfPoolBlocks.upper_bound((PVOID)Address);
    if (it == VfPoolBlocks.begin()) return FALSE;
    --it;
    SIZE_T bytes = it->second.Bytes ? it->second.Bytes : 1;
    return (ULONG_PTR)Address - (ULONG_PTR)it->first < bytes;
}

BOOLEAN VfIsPoolRange(ULONG_PTR Start, ULONG_PTR Last) {
    if (VfIsPoolAddress((PCVOID)Start)) return TRUE;
    std::lock_guard<std::mutex> guard(VfPoolLock);
    auto it = VfPoolBlocks.upper_bound((PVOID)Start);
    return it != VfPoolBlocks.end() && (ULONG_PTR)it->first <= Last;
}

std::vector<PLAT_POOL_LEAK> PlatPoolOutstanding() {
    std::map<ULONG, PLAT_POOL_LEAK> byTag;
    {
        std::lock_guard<std::mutex> guard(VfPoolLock);
        for (auto& [block, info] : VfPoolBlocks) {
            PLAT_POOL_LEAK& leak = byTag[info.Tag];
            leak.Tag = info.Tag;
            leak.Bytes += info.Bytes;
            leak.Blocks++;
        }
    }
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
    std::lock_guard<std::mutex> guard(VfPoolLock);
    SIZE_T bytes = 0;
    for (auto& [block, info] : VfPoolBlocks) {
        if (info.Tag == Tag) bytes += info.Bytes;
    }
    return bytes;
}
