// A file object's name, as ObQueryNameString and NtQueryObject tell it: the name of the device
// it was opened on, then the name its file system knows it by (FileNameInformation, from the
// volume's root) or, opened on a device with no volume, the name it was opened with.
#include "iop.h"

#include <string>

namespace {

// Large enough for any name a counted string can hold.
constexpr ULONG IopNameQueryLength = FIELD_OFFSET(FILE_NAME_INFORMATION, FileName) + MAXUSHORT;

NTSTATUS IopQueryFileSystemName(PFILE_OBJECT FileObject, std::u16string* Name) {
    auto info = (PFILE_NAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, IopNameQueryLength, IOP_TAG_CAPTURE);
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT target = IoGetRelatedDeviceObject(FileObject);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) {
        ExFreePoolWithTag(info, IOP_TAG_CAPTURE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = KernelMode;
    irp->AssociatedIrp.SystemBuffer = info;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    next->FileObject = FileObject;
    next->Parameters.QueryFile.Length = IopNameQueryLength;
    next->Parameters.QueryFile.FileInformationClass = FileNameInformation;
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = IopSendSynchronousIrp(target, irp, &ioStatus);
    if (NT_SUCCESS(status) && info->FileNameLength > IopNameQueryLength - FIELD_OFFSET(FILE_NAME_INFORMATION, FileName))
        status = STATUS_INVALID_NETWORK_RESPONSE;  // a length past the buffer it was given
    if (NT_SUCCESS(status)) Name->assign(info->FileName, info->FileNameLength / sizeof(WCHAR));
    ExFreePoolWithTag(info, IOP_TAG_CAPTURE);
    return status;
}

NTSTATUS IopDeviceName(PDEVICE_OBJECT DeviceObject, std::u16string* Name) {
    ULONG needed = 0;
    NTSTATUS status = ObQueryNameString(DeviceObject, NULL, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH) return status;
    std::u16string record(needed / sizeof(WCHAR) + 1, u'\0');
    status = ObQueryNameString(DeviceObject, record.data(), needed, &needed);
    if (!NT_SUCCESS(status)) return status;
    auto info = (POBJECT_NAME_INFORMATION)record.data();
    Name->assign(info->Name.Buffer ? info->Name.Buffer : u"", info->Name.Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IopQueryFileName(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length, PULONG ReturnLength) {
    auto file = (PFILE_OBJECT)Object;
    if (!file->DeviceObject) return STATUS_OBJECT_PATH_INVALID;  // a file object no open finished
    std::u16string name;
    NTSTATUS status = IopDeviceName(file->DeviceObject, &name);
    if (!NT_SUCCESS(status)) return status;
    std::u16string fileName;
    if (file->Vpb && !(file->Flags & FO_DIRECT_DEVICE_OPEN)) {
        status = IopQueryFileSystemName(file, &fileName);
        if (!NT_SUCCESS(status)) return status;
    } else {
        fileName.assign(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    }
    name += fileName;
    ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR));
    if (bytes > MAXUSHORT - sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    ULONG needed = sizeof(OBJECT_NAME_INFORMATION) + bytes + sizeof(WCHAR);
    *ReturnLength = needed;
    if (Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    auto text = (PWCHAR)(ObjectNameInfo + 1);
    RtlCopyMemory(text, name.data(), bytes);
    text[name.size()] = 0;
    ObjectNameInfo->Name = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
}
