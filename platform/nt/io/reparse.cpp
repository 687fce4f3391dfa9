// Mount points met on the way to a file: the file system answers a create with
// STATUS_REPARSE, IO_REPARSE_TAG_MOUNT_POINT and the point's reparse data, whose Reserved
// field counts the bytes of the name it did not parse. The name is parsed again from the
// root as the point's substitute name (a DOS device path, a volume or a device's path) with
// those bytes after it. The points followed by one open are counted, so a loop ends.
#include "iop.h"

namespace {

// The substitute name of well-formed mount point data, or an empty view.
NTSTATUS IopSubstituteName(PREPARSE_DATA_BUFFER Data, std::u16string_view* Name) {
    constexpr ULONG names = FIELD_OFFSET(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer) -
                            REPARSE_DATA_BUFFER_HEADER_SIZE;
    if (!Data || Data->ReparseTag != IO_REPARSE_TAG_MOUNT_POINT || Data->ReparseDataLength < names)
        return STATUS_IO_REPARSE_DATA_INVALID;
    auto& point = Data->MountPointReparseBuffer;
    ULONG end = (ULONG)point.SubstituteNameOffset + point.SubstituteNameLength;
    if (!point.SubstituteNameLength || point.SubstituteNameLength % sizeof(WCHAR) ||
        point.SubstituteNameOffset % sizeof(WCHAR) || end > Data->ReparseDataLength - names) {
        return STATUS_IO_REPARSE_DATA_INVALID;
    }
    *Name = std::u16string_view((const char16_t*)point.PathBuffer + point.SubstituteNameOffset / sizeof(WCHAR),
                                point.SubstituteNameLength / sizeof(WCHAR));
    return (*Name)[0] == u'\\' ? STATUS_SUCCESS : STATUS_IO_REPARSE_DATA_INVALID;
}

}  // namespace

NTSTATUS IopFollowMountPoint(OPEN_PACKET* Packet, PUNICODE_STRING CompleteName) {
    if (++Packet->MountPointReparses > IOP_MAXIMUM_MOUNT_POINT_REPARSES) return STATUS_REPARSE_POINT_NOT_RESOLVED;
    std::u16string_view substitute;
    NTSTATUS status = IopSubstituteName(Packet->ReparseData, &substitute);
    if (!NT_SUCCESS(status)) return status;
    USHORT unparsed = Packet->ReparseData->Reserved;
    if (unparsed > CompleteName->Length || unparsed % sizeof(WCHAR)) return STATUS_IO_REPARSE_DATA_INVALID;
    std::u16string_view rest((const char16_t*)CompleteName->Buffer + (CompleteName->Length - unparsed) / sizeof(WCHAR),
                             unparsed / sizeof(WCHAR));
    if (substitute.back() == u'\\' && !rest.empty() && rest[0] == u'\\') rest.remove_prefix(1);
    SIZE_T bytes = (substitute.size() + rest.size()) * sizeof(WCHAR);
    if (bytes > MAXUSHORT - sizeof(WCHAR)) return STATUS_OBJECT_NAME_INVALID;
    auto buffer = (PWSTR)ExpAllocatePool(PagedPool, bytes + sizeof(WCHAR), IOP_TAG_FILE_NAME);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, substitute.data(), substitute.size() * sizeof(WCHAR));
    RtlCopyMemory(buffer + substitute.size(), rest.data(), rest.size() * sizeof(WCHAR));
    buffer[bytes / sizeof(WCHAR)] = 0;
    ExFreePool(CompleteName->Buffer);
    *CompleteName = {(USHORT)bytes, (USHORT)(bytes + sizeof(WCHAR)), buffer};
    return STATUS_REPARSE;
}
