// The name of a file object, as ObQueryNameString answers it: the name of the device it was
// opened on followed by the file's own name. A file system is asked for that name
// (FileNameInformation), so the name is the one it knows the file by now: its case, the
// links the open went through, a rename since. A file that no file system serves, or whose
// file system does not answer the class, keeps the name it was opened by (a relative open's
// behind its related file's).
#include "iop.h"

namespace {

// Enough for most names at once; a longer one is asked for again with its length.
constexpr ULONG IopFirstNameBytes = 512;

NTSTATUS IopDeviceName(PDEVICE_OBJECT DeviceObject, std::u16string* Name) {
    ULONG length = 0;
    NTSTATUS status = ObQueryNameString(DeviceObject, NULL, 0, &length);
    if (status != STATUS_INFO_LENGTH_MISMATCH) return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_INVALID : status;
    std::vector<UCHAR> buffer(length);
    status = ObQueryNameString(DeviceObject, buffer.data(), length, &length);
    if (!NT_SUCCESS(status)) return status;
    auto info = (POBJECT_NAME_INFORMATION)buffer.data();
    // An unnamed device gives its file no name either.
    if (!info->Name.Length) return STATUS_OBJECT_NAME_INVALID;
    Name->assign(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

std::u16string IopOpenedName(PFILE_OBJECT FileObject) {
    std::u16string name(FileObject->FileName.Buffer ? FileObject->FileName.Buffer : u"",
                        FileObject->FileName.Length / sizeof(WCHAR));
    PFILE_OBJECT related = FileObject->RelatedFileObject;
    if (!related || (!name.empty() && name[0] == u'\\')) return name;
    std::u16string parent = IopOpenedName(related);
    if (name.empty()) return parent;
    return (parent.empty() || parent.back() != u'\\') ? parent + u"\\" + name : parent + name;
}

BOOLEAN IopIsFileSystemType(DEVICE_TYPE Type) {
    return Type == FILE_DEVICE_DISK_FILE_SYSTEM || Type == FILE_DEVICE_CD_ROM_FILE_SYSTEM ||
           Type == FILE_DEVICE_NETWORK_FILE_SYSTEM || Type == FILE_DEVICE_TAPE_FILE_SYSTEM ||
           Type == FILE_DEVICE_NAMED_PIPE || Type == FILE_DEVICE_MAILSLOT || Type == FILE_DEVICE_DFS_FILE_SYSTEM;
}

// A volume's file, or a file of a file system's own device (pipes, mailslots, the network).
BOOLEAN IopServedByFileSystem(PFILE_OBJECT FileObject) {
    return FileObject->Vpb != NULL || IopIsFileSystemType(FileObject->DeviceObject->DeviceType);
}

// The answers of a file system that does not serve the class.
BOOLEAN IopNameNotServed(NTSTATUS Status) {
    return Status == STATUS_INVALID_PARAMETER || Status == STATUS_INVALID_DEVICE_REQUEST ||
           Status == STATUS_NOT_IMPLEMENTED || Status == STATUS_INVALID_INFO_CLASS || Status == STATUS_NOT_SUPPORTED;
}

// The file system's name of the file, from its volume's root; a name that outgrew the
// first buffer is asked for again, as long as the length it reports grows.
NTSTATUS IopFileSystemName(PFILE_OBJECT FileObject, std::u16string* Name) {
    std::vector<UCHAR> buffer(IopFirstNameBytes);
    for (;;) {
        ULONG returned = 0;
        NTSTATUS status =
            IoQueryFileInformation(FileObject, FileNameInformation, (ULONG)buffer.size(), buffer.data(), &returned);
        auto info = (PFILE_NAME_INFORMATION)buffer.data();
        ULONG needed = FIELD_OFFSET(FILE_NAME_INFORMATION, FileName) + info->FileNameLength;
        if (status == STATUS_BUFFER_OVERFLOW && needed > buffer.size() && info->FileNameLength <= MAXUSHORT) {
            buffer.assign(needed, 0);
            continue;
        }
        if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) return status;
        if (needed > returned || info->FileNameLength > MAXUSHORT) return STATUS_OBJECT_NAME_INVALID;
        Name->assign(info->FileName, info->FileNameLength / sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
}

}  // namespace

NTSTATUS IopQueryFileName(PVOID Object, std::u16string* Name) {
    auto file = (PFILE_OBJECT)Object;
    if (!file->DeviceObject) return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS status = IopDeviceName(file->DeviceObject, Name);
    if (!NT_SUCCESS(status)) return status;
    std::u16string own;
    status = IopServedByFileSystem(file) ? IopFileSystemName(file, &own) : STATUS_NOT_SUPPORTED;
    if (IopNameNotServed(status)) {
        own = IopOpenedName(file);
    } else if (!NT_SUCCESS(status)) {
        return status;
    }
    // The whole name is one counted string.
    if ((Name->size() + own.size()) * sizeof(WCHAR) > MAXUSHORT - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    *Name += own;
    return STATUS_SUCCESS;
}
