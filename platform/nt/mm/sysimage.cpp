// Driver images: the loaded ELF module of a driver and the C: file it comes from, held as
// Windows holds an image section's file: opened for reading, with an image view mapped on its
// section object pointers, so the file system refuses to write or delete the file while the
// image is loaded (a rename still goes through). The file goes when the image is unloaded
// and, for an image that stays loaded, before the machine's disks stop at shut-down: a held
// image keeps only its code.
#include <dlfcn.h>

#include <mutex>
#include <set>

#include "mmp.h"

struct MM_SYSTEM_IMAGE {
    PVOID Module;
    PFILE_OBJECT File;  // NULL until the driver runs, and again once the file is let go
};

namespace {

// Guards the set and each image's File.
std::mutex MmpImagesLock;
std::set<MM_SYSTEM_IMAGE*> MmpImages;

// The image's file, opened as the loader opens it and kept by its file object.
NTSTATUS MmpOpenImageFile(const std::u16string& FileName, PFILE_OBJECT* File) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, FileName.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwCreateFile(&handle, FILE_READ_DATA | FILE_EXECUTE | SYNCHRONIZE, &attributes, &io, NULL, 0,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, (PVOID*)File, NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    if ((*File)->SectionObjectPointer) status = MmMapImageView((*File)->SectionObjectPointer);
    if (!NT_SUCCESS(status)) ObDereferenceObject(*File);
    return status;
}

// The image's file, taken from it under the lock; closed by the caller outside it, since the
// close goes down to the file system.
PFILE_OBJECT MmpTakeImageFile(MM_SYSTEM_IMAGE* Image) {
    PFILE_OBJECT file = Image->File;
    Image->File = NULL;
    return file;
}

VOID MmpCloseImageFile(PFILE_OBJECT File) {
    if (!File) return;
    if (File->SectionObjectPointer) MmUnmapImageView(File->SectionObjectPointer);
    ObDereferenceObject(File);
}

}  // namespace

NTSTATUS MmCreateSystemImage(PVOID Module, MM_SYSTEM_IMAGE** Image) {
    auto* image = new (std::nothrow) MM_SYSTEM_IMAGE{Module, NULL};
    if (!image) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> guard(MmpImagesLock);
    MmpImages.insert(image);
    *Image = image;
    return STATUS_SUCCESS;
}

NTSTATUS MmHoldSystemImageFile(MM_SYSTEM_IMAGE* Image, const std::u16string& FileName) {
    PFILE_OBJECT file;
    NTSTATUS status = MmpOpenImageFile(FileName, &file);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT previous;
    {
        std::lock_guard<std::mutex> guard(MmpImagesLock);
        previous = MmpTakeImageFile(Image);
        Image->File = file;
    }
    MmpCloseImageFile(previous);
    return STATUS_SUCCESS;
}

VOID MmUnloadSystemImage(MM_SYSTEM_IMAGE* Image) {
    PFILE_OBJECT file;
    {
        std::lock_guard<std::mutex> guard(MmpImagesLock);
        MmpImages.erase(Image);
        file = MmpTakeImageFile(Image);
    }
    MmpCloseImageFile(file);
    dlclose(Image->Module);
    delete Image;
}

VOID MmReleaseSystemImageFiles() {
    std::vector<PFILE_OBJECT> files;
    {
        std::lock_guard<std::mutex> guard(MmpImagesLock);
        for (MM_SYSTEM_IMAGE* image : MmpImages) files.push_back(MmpTakeImageFile(image));
    }
    for (PFILE_OBJECT file : files) MmpCloseImageFile(file);
}
