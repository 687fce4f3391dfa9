// Images: ELF shared objects loaded by path and entered at their entry point; a driver at
// DriverEntry, reported to the load-image notify routines.
#include <dlfcn.h>
#include <unistd.h>

#include "mip.h"

namespace {

// Drivers load as Windows reports them to load-image notify routines: system-mode images
// of no process.
constexpr ULONG MipSystemModeImage = 0x100;

VOID MipNotifyImageLoad(const std::u16string& ImageName, PVOID Entry) {
    Dl_info info = {};
    dladdr((void*)Entry, &info);
    UNICODE_STRING fullName;
    RtlInitUnicodeString(&fullName, ImageName.c_str());
    IMAGE_INFO image = {MipSystemModeImage, info.dli_fbase, 0, 0, 0};
    PspCallLoadImageNotifyRoutines(&fullName, NULL, &image);
}

}  // namespace

NTSTATUS MipOpenImage(const std::string& HostPath, const char* EntryName, PVOID* Image, PVOID* Entry) {
    if (HostPath.empty() || access(HostPath.c_str(), F_OK) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    PVOID image = dlopen(HostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        RtlpAppendDebugOutput(std::string("ntmachine: cannot load ") + HostPath + ": " + dlerror() + "\n");
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    PVOID entry = dlsym(image, EntryName);
    if (!entry) {
        RtlpAppendDebugOutput("ntmachine: " + HostPath + " has no " + EntryName + "\n");
        dlclose(image);
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    *Image = image;
    *Entry = entry;
    return STATUS_SUCCESS;
}

NTSTATUS MipLoadDriverImage(const std::string& HostPath, const std::u16string& ImageName, PVOID* Image,
                            PDRIVER_INITIALIZE* DriverEntry) {
    PVOID entry;
    NTSTATUS status = MipOpenImage(HostPath, "DriverEntry", Image, &entry);
    if (!NT_SUCCESS(status)) return status;
    MipNotifyImageLoad(ImageName, entry);
    *DriverEntry = (PDRIVER_INITIALIZE)entry;
    return STATUS_SUCCESS;
}
