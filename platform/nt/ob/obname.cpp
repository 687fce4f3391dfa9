// An object's full name (its directories walked up to the root, a file's after its device's)
// and making it temporary.
#include "obp.h"

namespace {

std::u16string ObpFullName(PVOID Object) {
    std::shared_lock<std::shared_mutex> guard(ObpNamespaceLock);
    if (Object == ObpRootDirectory) return u"\\";
    std::u16string name;
    for (PVOID current = Object; current && current != ObpRootDirectory; current = ObpHeader(current)->Directory) {
        if (!ObpHeader(current)->Directory) return u"";  // not reachable from the root
        name = u"\\" + ObpHeader(current)->Name + name;
    }
    return name;
}

// A file is named by its device and its name on the device, a relative open's after the
// name of the file it was opened relative to.
std::u16string ObpFileName(PFILE_OBJECT File) {
    std::u16string own(File->FileName.Buffer ? File->FileName.Buffer : u"", File->FileName.Length / sizeof(WCHAR));
    if (File->RelatedFileObject && (own.empty() || own[0] != u'\\')) {
        std::u16string related = ObpFileName(File->RelatedFileObject);
        if (own.empty()) return related;
        return related + (related.empty() || related.back() != u'\\' ? u"\\" : u"") + own;
    }
    return ObpFullName(File->DeviceObject) + own;
}

}  // namespace

NTSTATUS ObQueryNameString(PVOID Object, PVOID ObjectNameInfo, ULONG Length, PULONG ReturnLength) {
    std::u16string name = ObGetObjectType(Object) == IoFileObjectType ? ObpFileName((PFILE_OBJECT)Object)
                                                                       : ObpFullName(Object);
    ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR));
    ULONG needed = sizeof(OBJECT_NAME_INFORMATION) + (name.empty() ? 0 : bytes + sizeof(WCHAR));
    *ReturnLength = needed;
    if (Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    POBJECT_NAME_INFORMATION info = (POBJECT_NAME_INFORMATION)ObjectNameInfo;
    if (name.empty()) {
        info->Name = {0, 0, NULL};
        return STATUS_SUCCESS;
    }
    PWCHAR text = (PWCHAR)(info + 1);
    RtlCopyMemory(text, name.data(), bytes);
    text[name.size()] = 0;
    info->Name = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
}

NTSTATUS NtMakeTemporaryObject(HANDLE Handle) {
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(Handle, DELETE, NULL, KeGetPreviousMode(), &object, NULL);
    if (!NT_SUCCESS(status)) return status;
    ObMakeTemporaryObject(object);
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    KI_KERNEL_MODE_CALL kernel;
    return NtMakeTemporaryObject(Handle);
}
