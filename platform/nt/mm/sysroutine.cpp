// Routines of the running system by name, as the machine's version has them; and its size.
#include "mmp.h"

#include <dlfcn.h>

#include <string.h>

#include <string>

namespace {

// Optional routines and the first version that exports them. Those not listed are there
// on every version this machine runs.
struct MMP_OPTIONAL_ROUTINE {
    PCSTR Name;
    ULONG MajorVersion;
    ULONG MinorVersion;
};

constexpr MMP_OPTIONAL_ROUTINE MmpOptionalRoutines[] = {
    {"IoGetAttachedDeviceReference", 5, 0},
    {"ZwQueryDirectoryObject", 5, 0},
    {"RtlAbsoluteToSelfRelativeSD", 5, 0},
    {"IoAttachDeviceToDeviceStackSafe", 5, 1},
    {"IoEnumerateDeviceObjectList", 5, 1},
    {"IoGetLowerDeviceObject", 5, 1},
    {"IoGetDeviceAttachmentBaseRef", 5, 1},
    {"IoGetDiskDeviceObject", 5, 1},
    {"RtlGetVersion", 5, 1},
    {"ZwOpenThreadTokenEx", 5, 1},
    {"ZwOpenProcessTokenEx", 5, 1},
    {"PsGetProcessId", 5, 1},
    {"PsGetThreadId", 5, 1},
    {"FsRtlRegisterFileSystemFilterCallbacks", 5, 1},
    {"KeAreAllApcsDisabled", 5, 2},
    {"FsRtlRegisterUncProviderEx", 6, 0},
    {"IoRegisterFsRegistrationChangeEx", 6, 0},
    {"FsRtlCheckOplockEx", 6, 1},
    {"IoUnregisterPlugPlayNotificationEx", 6, 1},
    {"FsRtlOplockIsSharedRequest", 6, 1},
    {"FsRtlCheckLockForOplockRequest", 6, 1},
    {"FsRtlOplockBreakH", 6, 1},
    {"FsRtlCurrentOplockH", 6, 1},
    {"FsRtlAreThereCurrentOrInProgressFileLocks", 6, 1},
    {"FsRtlAreVolumeStartupApplicationsComplete", 6, 1},
    {"MmDoesFileHaveUserWritableReferences", 6, 1},
    {"FsRtlDismountComplete", 6, 1},
    {"FsRtlGetSectorSizeInformation", 6, 2},
    {"FsRtlAreThereWaitingFileLocks", 6, 2},
};

BOOLEAN MmpVersionHas(PCSTR Name) {
    for (const MMP_OPTIONAL_ROUTINE& routine : MmpOptionalRoutines) {
        if (strcmp(routine.Name, Name) != 0) continue;
        if (KiSystemConfiguration.MajorVersion != routine.MajorVersion)
            return KiSystemConfiguration.MajorVersion > routine.MajorVersion;
        return KiSystemConfiguration.MinorVersion >= routine.MinorVersion;
    }
    return TRUE;
}

// Only this image's own exports are system routines: a name that the lookup finds in a
// library it depends on is not one.
PVOID MmpFindExport(PCSTR Name) {
    Dl_info self;
    if (!dladdr((PVOID)&MmGetSystemRoutineAddress, &self)) return NULL;
    void* image = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!image) return NULL;
    PVOID routine = dlsym(image, Name);
    dlclose(image);
    Dl_info found;
    if (!routine || !dladdr(routine, &found) || found.dli_fbase != self.dli_fbase) return NULL;
    return routine;
}

}  // namespace

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    std::string name;
    for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); i++) {
        WCHAR c = SystemRoutineName->Buffer[i];
        if (c == 0 || c >= 0x80) return NULL;
        name.push_back((char)c);
    }
    if (PlatIsSystemRoutineRemoved(name.c_str()) || !MmpVersionHas(name.c_str())) return NULL;
    return MmpFindExport(name.c_str());
}

MM_SYSTEMSIZE MmQuerySystemSize(void) { return KiSystemConfiguration.SystemSize; }
