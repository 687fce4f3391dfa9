// Images: ELF shared objects loaded by path and entered at their entry point; a driver at
// DriverEntry, reported to the load-image notify routines. Each load enters an image of its
// own: one that this process still holds (an earlier machine's driver whose threads were held at
// its shut-down, or a program already running) is loaded again from a private copy.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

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

// The loader would hand back the held image itself (by its name or its file), whose statics
// are that earlier driver's: DriverEntry would run over them and orphan what they reach. The
// copy has a name never used before in this process and is gone from the disk once mapped.
PVOID MipOpenImageCopy(const std::string& HostPath) {
    PVOID loaded = dlopen(HostPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!loaded) return dlopen(HostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    dlclose(loaded);
    static std::atomic<ULONG> copies;
    const char* base = getenv("TMPDIR");
    std::string copy = std::string(base && *base ? base : "/tmp") + "/ntmachine-image-" + std::to_string(getpid()) +
                       "-" + std::to_string(++copies) + "-" + std::filesystem::path(HostPath).filename().string();
    std::error_code error;
    if (!std::filesystem::copy_file(HostPath, copy, error)) {
        RtlpAppendDebugOutput("ntmachine: cannot copy " + HostPath + ": " + error.message() + "\n");
        return NULL;
    }
    PVOID image = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(copy.c_str());
    return image;
}

}  // namespace

NTSTATUS MipOpenImage(const std::string& HostPath, const char* EntryName, PVOID* Image, PVOID* Entry) {
    if (HostPath.empty() || access(HostPath.c_str(), F_OK) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    PVOID image = MipOpenImageCopy(HostPath);
    if (!image) {
        const char* reason = dlerror();
        RtlpAppendDebugOutput("ntmachine: cannot load " + HostPath + ": " + (reason ? reason : "no copy") + "\n");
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

NTSTATUS MipLoadDriverImage(const std::u16string& ServiceName, const std::u16string& ImagePath,
                            const std::u16string& ImageName, PVOID* Image, PDRIVER_INITIALIZE* DriverEntry) {
    PVOID module, entry;
    NTSTATUS status = MipOpenImage(MachineHostPath(MipImageDosPath(ServiceName, ImagePath)), "DriverEntry", &module, &entry);
    if (!NT_SUCCESS(status)) return status;
    status = MmCreateSystemImage(module, (MM_SYSTEM_IMAGE**)Image);
    if (!NT_SUCCESS(status)) {
        dlclose(module);
        return status;
    }
    MipNotifyImageLoad(ImageName, entry);
    *DriverEntry = (PDRIVER_INITIALIZE)entry;
    return STATUS_SUCCESS;
}

// Held from when the driver runs, so that what DriverEntry meets is its own doing alone.
VOID MipHoldDriverImageFile(PDRIVER_OBJECT Driver, const std::u16string& ServiceName, const std::u16string& ImagePath) {
    auto image = (MM_SYSTEM_IMAGE*)Driver->DriverSection;
    std::u16string name = u"\\??\\" + MipImageDosPath(ServiceName, ImagePath);
    NTSTATUS status = STATUS_SUCCESS;
    PspRunInSystemThread([&] { status = MmHoldSystemImageFile(image, name); });
    if (!NT_SUCCESS(status))
        RtlpAppendDebugOutput("ntmachine: the image file of " + MipNarrow(ServiceName) + " is not held: " +
                              std::to_string(status) + "\n");
}
