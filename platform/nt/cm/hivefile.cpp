// The hive file: the whole tree below \Registry, volatile keys left out.
#include <algorithm>

#include "cmp.h"

namespace {

// Turns the key tree into a flat byte stream and back. A magic number is followed by the root key;
// a key is its name, class, time and counted values, then its counted subkeys in the same form, so
// CmpPutKey and CmpGetKey must agree on every field and its order. CmpSaveHive takes its snapshot
// under the registry lock and writes the file after releasing it, holding CmpSaveLock throughout.
constexpr ULONG CmpHiveMagic = 0x31564948;  // "HIV1"

std::mutex CmpSaveLock;
std::string CmpHivePath;

void CmpPutKey(RTLP_BYTE_WRITER& Out, const CM_KEY_NODE& Key) {
    Out.PutString(Key.Name);
    Out.PutString(Key.Class);
    Out.PutUlonglong((ULONGLONG)Key.LastWriteTime);
    Out.PutUlong((ULONG)Key.Values.size());
    for (const CM_KEY_VALUE& value : Key.Values) {
        Out.PutString(value.Name);
        Out.PutUlong(value.Type);
        Out.PutBytes(value.Data.data(), value.Data.size());
    }
    // Must equal the number of subkeys written below, or the reader would lose its place in the
    // stream.
    ULONG persistent = (ULONG)std::count_if(Key.SubKeys.begin(), Key.SubKeys.end(),
                                            [](const CM_KEY_REF& subKey) { return !subKey->Volatile; });
    Out.PutUlong(persistent);
    for (const CM_KEY_REF& subKey : Key.SubKeys) {
        if (!subKey->Volatile) CmpPutKey(Out, *subKey);
    }
}

CM_KEY_REF CmpGetKey(RTLP_BYTE_READER& In, CM_KEY_NODE* Parent, ULONG Depth) {
    // The key services make no deeper key, so a deeper one is damage.
    if (CmpHiveLevel(Depth) > CmpMaximumHiveLevels) {
        // Ends the loops in every calling level too, so the whole parse fails.
        In.Failed = TRUE;
        return nullptr;
    }
    CM_KEY_REF key = std::make_shared<CM_KEY_NODE>();
    key->Parent = Parent;
    key->Name = In.GetString();
    key->Class = In.GetString();
    key->LastWriteTime = (LONGLONG)In.GetUlonglong();
    ULONG values = In.GetUlong();
    // Checking Failed keeps a damaged, huge count from running on after a read has failed.
    for (ULONG i = 0; i < values && !In.Failed; i++) {
        CM_KEY_VALUE value;
        value.Name = In.GetString();
        value.Type = In.GetUlong();
        value.Data = In.GetBytes();
        key->Values.push_back(std::move(value));
    }
    ULONG subKeys = In.GetUlong();
    for (ULONG i = 0; i < subKeys && !In.Failed; i++) key->SubKeys.push_back(CmpGetKey(In, key.get(), Depth + 1));
    // Must precede the sort: a failed subkey was pushed as a null reference, which the comparison
    // would dereference.
    if (In.Failed) return nullptr;
    // CmpFindSubKey's binary search needs this order, whatever order the file had.
    std::sort(key->SubKeys.begin(), key->SubKeys.end(),
              [](const CM_KEY_REF& a, const CM_KEY_REF& b) { return CmpCompareNames(a->Name, b->Name) < 0; });
    return key;
}

std::vector<UCHAR> CmpSerializeHive(const CM_KEY_NODE& Root) {
    RTLP_BYTE_WRITER out;
    out.PutUlong(CmpHiveMagic);
    CmpPutKey(out, Root);
    return out.Bytes;
}

}  // namespace

CM_KEY_REF CmpParseHive(const std::vector<UCHAR>& Bytes) {
    RTLP_BYTE_READER in(Bytes);
    if (in.GetUlong() != CmpHiveMagic) return nullptr;
    CM_KEY_REF root = CmpGetKey(in, nullptr, 0);
    // Bytes left over after the root key count as damage.
    if (in.Failed || in.Cursor != in.End) return nullptr;
    return root;
}

VOID CmpSetHivePath(const std::string& HivePath) {
    std::lock_guard<std::mutex> guard(CmpSaveLock);
    CmpHivePath = HivePath;
}

// Saves are serialised so that an older snapshot never replaces a newer one.
NTSTATUS CmpSaveHive() {
    std::lock_guard<std::mutex> guard(CmpSaveLock);
    std::vector<UCHAR> bytes;
    {
        std::shared_lock<std::shared_mutex> shared(CmpRegistryLock);
        if (!CmpRegistryRoot) return STATUS_INVALID_DEVICE_STATE;
        bytes = CmpSerializeHive(*CmpRegistryRoot);
    }
    return RtlpReplaceFile(CmpHivePath, bytes);
}

NTSTATUS CmpCreateHive(const std::string& HivePath) {
    return RtlpReplaceFile(HivePath, CmpSerializeHive(*CmpCreateSkeleton()));
}
