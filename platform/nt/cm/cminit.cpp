// Registry start-up and shutdown.
#include <stdio.h>
#include <time.h>

#include <filesystem>

#include "cmp.h"

namespace {

// Loads the registry from its hive file at start-up and saves it at shutdown.
// CmpInitializeRegistry parses the file, creates the key type, publishes the tree as
// CmpRegistryRoot and only then inserts the \Registry object, which takes its node from there.
// CmpShutdownRegistry saves first, then removes that object, releases keys still open and drops
// the tree; it returns its findings as text.
std::string CmpNarrow(const std::u16string& Text) {
    std::string narrow;
    for (char16_t c : Text) narrow.push_back(c < 0x80 ? (char)c : '?');
    return narrow;
}

// "<hive>.damaged-20261227-001500" by the host's clock, which names when it was found.
std::string CmpDamagedHivePath(const std::string& HivePath) {
    time_t now = time(NULL);
    struct tm parts;
    gmtime_r(&now, &parts);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
    std::string base = HivePath + ".damaged-" + stamp;
    std::string path = base;
    // The stamp counts whole seconds, so a name already taken gets "-1", then "-2", until one is
    // free.
    for (ULONG i = 1; std::filesystem::exists(path); i++) path = base + "-" + std::to_string(i);
    return path;
}

// A damaged hive is kept for whoever wants to look at it, and a fresh one takes its place so
// that the next boot has a registry; this boot fails, since what the machine had is gone.
VOID CmpSetDamagedHiveAside(const std::string& HivePath) {
    std::string aside = CmpDamagedHivePath(HivePath);
    std::error_code error;
    std::filesystem::rename(HivePath, aside, error);
    if (error) {
        fprintf(stderr, "ntmachine: the damaged registry hive %s stays where it is: %s\n", HivePath.c_str(),
                error.message().c_str());
        // Stop here: creating a fresh hive would replace the damaged file still at this path.
        return;
    }
    NTSTATUS status = CmpCreateHive(HivePath);
    fprintf(stderr, "ntmachine: the damaged registry hive is kept as %s; %s\n", aside.c_str(),
            NT_SUCCESS(status) ? "the next boot starts with an empty registry"
                               : ("no new hive: " + RtlpStatusText(status)).c_str());
}

}  // namespace

NTSTATUS CmpInitializeRegistry(const std::string& HivePath) {
    std::vector<UCHAR> bytes;
    NTSTATUS status = RtlpReadFile(HivePath, &bytes);
    CM_KEY_REF root = NT_SUCCESS(status) ? CmpParseHive(bytes) : nullptr;
    if (NT_SUCCESS(status) && !root) status = STATUS_REGISTRY_CORRUPT;
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "ntmachine: the registry hive %s cannot be loaded: %s\n", HivePath.c_str(),
                RtlpStatusText(status).c_str());
        // Other failures, such as a file that cannot be read, leave the hive in place.
        if (status == STATUS_REGISTRY_CORRUPT) CmpSetDamagedHiveAside(HivePath);
        return status;
    }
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
    // Must come before the root is reset, since CmpSaveHive fails without a root.
    NTSTATUS status = CmpSaveHive();
    if (!NT_SUCCESS(status)) findings.push_back("registry hive not saved: status " + std::to_string((ULONG)status));
    // Done before taking CmpRegistryLock, because it dereferences an object.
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
