// Registry start-up and shutdown.
#include "cmp.h"

namespace {

std::string CmpNarrow(const std::u16string& Text) {
    std::string narrow;
    for (char16_t c : Text) narrow.push_back(c < 0x80 ? (char)c : '?');
    return narrow;
}

}  // namespace

NTSTATUS CmpInitializeRegistry(const std::string& HivePath) {
    std::vector<UCHAR> bytes;
    NTSTATUS status = RtlpReadFile(HivePath, &bytes);
    if (!NT_SUCCESS(status)) return status;
    CM_KEY_REF root = CmpParseHive(bytes);
    if (!root) return STATUS_REGISTRY_CORRUPT;
    status = CmpCreateKeyObjectType();
    if (!NT_SUCCESS(status)) return status;
    {
        std::unique_lock<std::shared_mutex> exclusive(CmpRegistryLock);
        CmpRegistryRoot = root;
    }
    CmpSetHivePath(HivePath);
    status = CmpInsertRegistryRoot();
    if (!NT_SUCCESS(status)) CmpShutdownRegistry();
    return status;
}

std::vector<std::string> CmpShutdownRegistry() {
    std::vector<std::string> findings;
    NTSTATUS status = CmpSaveHive();
    if (!NT_SUCCESS(status)) findings.push_back("registry hive not saved: status " + std::to_string((ULONG)status));
    CmpRemoveRegistryRoot();
    {
        std::unique_lock<std::shared_mutex> exclusive(CmpRegistryLock);
        for (const std::u16string& path : CmpReleaseOpenKeys()) {
            findings.push_back("registry key left open: " + CmpNarrow(path));
        }
        CmpRegistryRoot.reset();
    }
    CmpSetHivePath({});
    CmKeyObjectType = NULL;
    return findings;
}
