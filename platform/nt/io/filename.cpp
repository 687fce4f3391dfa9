// The name of a file object, as ObQueryNameString answers it: the name of the device it was
// opened on followed by the name it was opened by, a relative open's behind its related file's.
#include "iop.h"

namespace {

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

}  // namespace

NTSTATUS IopQueryFileName(PVOID Object, std::u16string* Name) {
    auto file = (PFILE_OBJECT)Object;
    if (!file->DeviceObject) return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS status = IopDeviceName(file->DeviceObject, Name);
    if (!NT_SUCCESS(status)) return status;
    *Name += IopOpenedName(file);
    return STATUS_SUCCESS;
}
