// Mount-point reparse records for tests.
#include "mount_point.h"

#include <cstring>

std::vector<UCHAR> MountPointRecord(const std::u16string& Target) {
    SIZE_T bytes = Target.size() * sizeof(WCHAR);
    // The 8 bytes hold the name offsets and lengths, the two WCHARs the NULs after both names,
    // left zero by the vector. A 10-character target gives a data length of 8 + 20 + 4 = 32.
    std::vector<UCHAR> data(REPARSE_DATA_BUFFER_HEADER_SIZE + 8 + bytes + 2 * sizeof(WCHAR));
    auto buffer = (PREPARSE_DATA_BUFFER)data.data();
    buffer->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer->ReparseDataLength = (USHORT)(data.size() - REPARSE_DATA_BUFFER_HEADER_SIZE);
    buffer->MountPointReparseBuffer.SubstituteNameLength = (USHORT)bytes;
    buffer->MountPointReparseBuffer.PrintNameOffset = (USHORT)(bytes + sizeof(WCHAR));
    memcpy(buffer->MountPointReparseBuffer.PathBuffer, Target.data(), bytes);
    return data;
}
