// The key tree: case-insensitive names that keep their case, sorted subkeys, values.
#include <algorithm>

#include "cmp.h"

// Holds the key tree in memory and the helpers that search and change it. Parents own their
// subkeys through shared references, while a child points back with a plain pointer. SubKeys stays
// sorted by CmpCompareNames, and lookup and insertion share one binary search that relies on this
// order. None of the functions here takes CmpRegistryLock itself.
std::shared_mutex CmpRegistryLock;
CM_KEY_REF CmpRegistryRoot;

namespace {

// Finds the first subkey not below Name. Among A and C, a search for B gives C's position, which
// is also where B has to be inserted.
auto CmpSubKeyPosition(CM_KEY_NODE* Parent, const std::u16string& Name) {
    return std::lower_bound(
        Parent->SubKeys.begin(), Parent->SubKeys.end(), Name,
        [](const CM_KEY_REF& key, const std::u16string& name) { return CmpCompareNames(key->Name, name) < 0; });
}

CM_KEY_NODE* CmpAddPath(CM_KEY_NODE* Parent, std::initializer_list<const char16_t*> Names) {
    for (const char16_t* name : Names) {
        CM_KEY_REF existing = CmpFindSubKey(Parent, name);
        // The plain pointer outlives the temporary reference because the parent's SubKeys holds
        // another.
        Parent = existing ? existing.get() : CmpAddSubKey(Parent, name).get();
    }
    return Parent;
}

}  // namespace

LONG CmpCompareNames(const std::u16string& Name1, const std::u16string& Name2) {
    return RtlWcsICmp(Name1.c_str(), Name2.c_str());
}

CM_KEY_REF CmpFindSubKey(CM_KEY_NODE* Parent, const std::u16string& Name) {
    auto position = CmpSubKeyPosition(Parent, Name);
    if (position == Parent->SubKeys.end() || CmpCompareNames((*position)->Name, Name) != 0) return nullptr;
    return *position;
}

// Does not look for an existing key of that name, so callers search first.
CM_KEY_REF CmpAddSubKey(CM_KEY_NODE* Parent, const std::u16string& Name) {
    CM_KEY_REF key = std::make_shared<CM_KEY_NODE>();
    key->Name = Name;
    key->Parent = Parent;
    Parent->SubKeys.insert(CmpSubKeyPosition(Parent, Name), key);
    return key;
}

VOID CmpDetachKey(CM_KEY_NODE* Key) {
    CM_KEY_NODE* parent = Key->Parent;
    auto position = std::find_if(parent->SubKeys.begin(), parent->SubKeys.end(),
                                 [Key](const CM_KEY_REF& candidate) { return candidate.get() == Key; });
    // The fields are set before the erase, which may drop the last reference and free Key.
    Key->Deleted = TRUE;
    Key->Parent = nullptr;
    parent->SubKeys.erase(position);
}

// The result points into Values and is no longer valid once that vector grows or loses entries.
CM_KEY_VALUE* CmpFindValue(CM_KEY_NODE* Key, const std::u16string& Name) {
    for (CM_KEY_VALUE& value : Key->Values) {
        if (CmpCompareNames(value.Name, Name) == 0) return &value;
    }
    return nullptr;
}

std::u16string CmpKeyPath(const CM_KEY_NODE* Key) {
    if (Key->Deleted) return Key->Name + u" (deleted)";
    std::u16string path;
    for (; Key; Key = Key->Parent) path = u"\\" + Key->Name + path;
    return path;
}

VOID CmpTouchKey(CM_KEY_NODE* Key) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Key->LastWriteTime = now.QuadPart;
}

ULONG CmpHiveLevel(ULONG DepthBelowRegistry) { return DepthBelowRegistry > 1 ? DepthBelowRegistry - 1 : 0; }

ULONG CmpKeyDepth(const CM_KEY_NODE* Key) {
    ULONG depth = 0;
    for (; Key->Parent; Key = Key->Parent) depth++;
    return depth;
}

CM_KEY_REF CmpCreateSkeleton() {
    CM_KEY_REF root = std::make_shared<CM_KEY_NODE>();
    root->Name = u"Registry";
    CmpAddPath(root.get(), {u"Machine", u"SOFTWARE"});
    CmpAddPath(root.get(), {u"Machine", u"SYSTEM", u"CurrentControlSet", u"Control"});
    CmpAddPath(root.get(), {u"Machine", u"SYSTEM", u"CurrentControlSet", u"Services"});
    CmpAddPath(root.get(), {u"User"});
    return root;
}
