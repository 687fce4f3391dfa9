// Volumes and drives: a volume's label, serial, limits, flags and file system name; its free
// space; its label set; the kind of drive a root is on, from the device its file system
// mounted; and a volume's unique name, from the Mount Point Manager.
#include <mountmgr.h>
#include <winioctl.h>

#include <vector>

#include "basep.h"

namespace {

// Answers questions about a volume by opening a directory on it, asking its file system for a
// fixed record and turning a failed status into the last error. The calls that take a path close
// their own handle before they return, and GetVolumeInformationW lends its handle to the by-handle
// form, which does the work. Setting a label opens the volume itself instead of a directory. A
// volume's unique name takes two queries to the Mount Point Manager, from drive link to unique id
// and from that id to the volume's link. Names inside the records are counted in bytes.
constexpr ULONG BaseVolumeRecord = sizeof(FILE_FS_VOLUME_INFORMATION) + MAX_PATH * sizeof(WCHAR);
// Both records end in a name of variable length, so MAX_PATH characters (520 bytes) are added to
// the fixed part.
constexpr ULONG BaseAttributeRecord = sizeof(FILE_FS_ATTRIBUTE_INFORMATION) + MAX_PATH * sizeof(WCHAR);

// A root as the volume routines name it: "X:\" (or "X:", completed), the current directory's
// root when none is given.
std::u16string BaseRootOf(LPCWSTR Root) {
    // The first three characters are the root: "C:\Windows" gives "C:\".
    if (!Root) {
        std::u16string current = BaseCurrentDirectory();
        return current.substr(0, 3);
    }
    std::u16string root(Root);
    // Only a bare drive is completed. Other text passes unchanged, and the callers check its form.
    if (root.size() == 2 && root[1] == u':') root += u'\\';
    return root;
}

// The name must end in a backslash, so "C:\Windows" fails here without an open, while
// "C:\nowhere\" passes this test and is left to the open to refuse. On success the caller must
// close the handle.
NTSTATUS BaseOpenRoot(LPCWSTR Root, ACCESS_MASK Access, PHANDLE Handle) {
    std::u16string root = BaseRootOf(Root);
    if (root.empty() || root.back() != u'\\') return STATUS_OBJECT_NAME_INVALID;
    return BaseOpenDosPath((LPCWSTR)root.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, Handle);
}

// Copies a counted name and its NUL into a caller's buffer of Size characters.
BOOLEAN BasePutName(LPWSTR Buffer, DWORD Size, PCWSTR Name, ULONG Bytes) {
    // A caller that passes no buffer does not want the name, which counts as success.
    if (!Buffer) return TRUE;
    ULONG chars = Bytes / sizeof(WCHAR);
    // The NUL needs room too: 12 bytes are 6 characters and need a Size of 7. When the name does
    // not fit, nothing is written.
    if (chars + 1 > Size) return FALSE;
    memcpy(Buffer, Name, Bytes);
    Buffer[chars] = 0;
    return TRUE;
}

// The volume of a root "X:\" as its file system is opened for setting it: "\\.\X:".
NTSTATUS BaseOpenVolumeOfRoot(LPCWSTR Root, ACCESS_MASK Access, PHANDLE Handle) {
    // Stricter than BaseOpenRoot: only a drive's root passes, since the volume's name is built
    // from its first two characters. "C:\" becomes "\\.\C:", with no closing backslash, which
    // would name the root directory instead.
    std::u16string root = BaseRootOf(Root);
    if (root.size() != 3 || root[1] != u':' || root[2] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::u16string volume = u"\\\\.\\" + root.substr(0, 2);
    return BaseOpenDosPath((LPCWSTR)volume.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, Handle);
}

}  // namespace

BOOL GetVolumeInformationByHandleW(HANDLE hFile, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                   LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                   LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                   DWORD nFileSystemNameSize) {
    std::vector<UCHAR> volume(BaseVolumeRecord), attributes(BaseAttributeRecord);
    // Both queries are made before any output is written, so a failed query leaves the caller's
    // buffers untouched.
    NTSTATUS status = BaseQueryVolume(hFile, volume.data(), BaseVolumeRecord, FileFsVolumeInformation);
    if (NT_SUCCESS(status))
        status = BaseQueryVolume(hFile, attributes.data(), BaseAttributeRecord, FileFsAttributeInformation);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    auto label = (PFILE_FS_VOLUME_INFORMATION)volume.data();
    auto fileSystem = (PFILE_FS_ATTRIBUTE_INFORMATION)attributes.data();
    // The serial number, limit and flags are stored only once both names fit. The label is copied
    // first, so it may already be in its buffer when the file system name turns out too long.
    if (!BasePutName(lpVolumeNameBuffer, nVolumeNameSize, label->VolumeLabel, label->VolumeLabelLength) ||
        !BasePutName(lpFileSystemNameBuffer, nFileSystemNameSize, fileSystem->FileSystemName,
                     fileSystem->FileSystemNameLength)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = label->VolumeSerialNumber;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = (DWORD)fileSystem->MaximumComponentNameLength;
    if (lpFileSystemFlags) *lpFileSystemFlags = fileSystem->FileSystemAttributes;
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
    HANDLE root;
    NTSTATUS status = BaseOpenRoot(lpRootPathName, FILE_READ_ATTRIBUTES, &root);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    BOOL answered = GetVolumeInformationByHandleW(root, lpVolumeNameBuffer, nVolumeNameSize, lpVolumeSerialNumber,
                                                  lpMaximumComponentLength, lpFileSystemFlags, lpFileSystemNameBuffer,
                                                  nFileSystemNameSize);
    NtClose(root);
    return answered;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    // A given directory is used as it stands, with no closing backslash required; only NULL falls
    // back to the current directory's root.
    std::u16string directory = lpDirectoryName ? std::u16string(lpDirectoryName) : BaseRootOf(NULL);
    HANDLE handle;
    NTSTATUS status = BaseOpenDosPath((LPCWSTR)directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    FILE_FS_FULL_SIZE_INFORMATION sizes;
    status = BaseQueryVolume(handle, &sizes, sizeof(sizes), FileFsFullSizeInformation);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // The sizes come in allocation units. The cast makes the product 64 bits wide: 8 sectors of
    // 512 bytes give a unit of 4096, and 1000 such units are 4,096,000 bytes.
    ULONGLONG unit = (ULONGLONG)sizes.SectorsPerAllocationUnit * sizes.BytesPerSector;
    // The caller's share is reported apart from the volume's whole free space, because a quota can
    // make it smaller.
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = sizes.CallerAvailableAllocationUnits.QuadPart * unit;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = sizes.TotalAllocationUnits.QuadPart * unit;
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = sizes.ActualAvailableAllocationUnits.QuadPart * unit;
    return TRUE;
}

// The label is set through the volume itself, opened for writing: the file system sets it
// only on a volume open. No label removes it.
BOOL SetVolumeLabelW(LPCWSTR lpRootPathName, LPCWSTR lpVolumeName) {
    // NULL and an empty string end up the same, a label of zero bytes.
    std::u16string label = lpVolumeName ? std::u16string(lpVolumeName) : u"";
    HANDLE root;
    NTSTATUS status = BaseOpenVolumeOfRoot(lpRootPathName, FILE_WRITE_DATA, &root);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    ULONG bytes = (ULONG)(label.size() * sizeof(WCHAR));
    // The label follows the fixed part and is counted, without a NUL: "SYSTEM" is stored as 12
    // bytes, and VolumeLabelLength tells the file system where it ends.
    std::vector<UCHAR> record(sizeof(FILE_FS_LABEL_INFORMATION) + bytes);
    auto set = (PFILE_FS_LABEL_INFORMATION)record.data();
    set->VolumeLabelLength = bytes;
    memcpy(set->VolumeLabel, label.data(), bytes);
    status = BaseSetVolume(root, record.data(), (ULONG)record.size(), FileFsLabelInformation);
    NtClose(root);
    return NT_SUCCESS(status) ? TRUE : BaseSetLastNtError(status);
}

// Failures come back as drive types: a root that cannot be opened, for whatever reason, is
// DRIVE_NO_ROOT_DIR, and one that opens but does not answer the device query is DRIVE_UNKNOWN.
UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
    HANDLE root;
    if (!NT_SUCCESS(BaseOpenRoot(lpRootPathName, FILE_READ_ATTRIBUTES, &root))) return DRIVE_NO_ROOT_DIR;
    FILE_FS_DEVICE_INFORMATION device;
    NTSTATUS status = BaseQueryVolume(root, &device, sizeof(device), FileFsDeviceInformation);
    NtClose(root);
    if (!NT_SUCCESS(status)) return DRIVE_UNKNOWN;
    // Tested before the device type, or a remote volume that reports itself as a disk would be
    // taken for a fixed drive.
    if (device.Characteristics & FILE_REMOTE_DEVICE) return DRIVE_REMOTE;
    switch (device.DeviceType) {
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM: return DRIVE_CDROM;
    case FILE_DEVICE_NETWORK_FILE_SYSTEM: return DRIVE_REMOTE;
    case FILE_DEVICE_VIRTUAL_DISK: return DRIVE_RAMDISK;
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
        return (device.Characteristics & FILE_REMOVABLE_MEDIA) ? DRIVE_REMOVABLE : DRIVE_FIXED;
    default: return DRIVE_UNKNOWN;
    }
}

namespace {

// The Mount Point Manager's points of one name (a symbolic link, or a unique id), as its
// points query answers.
NTSTATUS BaseQueryMountPoints(HANDLE Manager, BOOLEAN ById, const void* Key, USHORT KeyBytes,
                              std::vector<UCHAR>* Points) {
    // The key is placed right behind the record, and its offset is counted from the record's
    // start.
    ULONG inputLength = sizeof(MOUNTMGR_MOUNT_POINT) + KeyBytes;
    BASE_USER_RECORD<UCHAR> input(inputLength);
    if (!input) return STATUS_NO_MEMORY;
    auto point = (PMOUNTMGR_MOUNT_POINT)input.get();
    // Only the key being searched for gets an offset and a length, which is how the manager knows
    // what to match.
    if (ById) {
        point->UniqueIdOffset = sizeof(MOUNTMGR_MOUNT_POINT);
        point->UniqueIdLength = KeyBytes;
    } else {
        point->SymbolicLinkNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
        point->SymbolicLinkNameLength = KeyBytes;
    }
    memcpy(input.get() + sizeof(MOUNTMGR_MOUNT_POINT), Key, KeyBytes);
    // The size of the answer is not known beforehand, so the buffer grows fourfold from 1 KiB to 1
    // MiB, six tries in all. An answer that still does not fit ends in STATUS_BUFFER_OVERFLOW.
    for (ULONG size = 1024; size <= 1024 * 1024; size *= 4) {
        BASE_USER_RECORD<UCHAR> output(size);
        DWORD returned = 0;
        if (!output) return STATUS_NO_MEMORY;
        if (DeviceIoControl(Manager, IOCTL_MOUNTMGR_QUERY_POINTS, input.get(), inputLength, output.get(), size,
                            &returned, NULL)) {
            // Only the bytes returned are kept, so the vector's size is the bound that
            // BasePointString checks against.
            Points->assign(output.get(), output.get() + returned);
            return STATUS_SUCCESS;
        }
        // Only a buffer that is too small is worth another try; other failures are all reported as
        // a name not found.
        if (GetLastError() != ERROR_MORE_DATA) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_BUFFER_OVERFLOW;
}

std::u16string BasePointString(const std::vector<UCHAR>& Points, ULONG Offset, USHORT Length) {
    // A string that would run past the end of the answer comes back empty, and so never matches
    // the volume prefix the caller looks for.
    if ((SIZE_T)Offset + Length > Points.size()) return u"";
    return std::u16string((const char16_t*)(Points.data() + Offset), Length / sizeof(WCHAR));
}

}  // namespace

// "X:\" is the drive's point \DosDevices\X:; its volume is the point of the same unique id
// named \??\Volume{...}, returned as "\\?\Volume{...}\".
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    std::u16string point = lpszVolumeMountPoint ? std::u16string(lpszVolumeMountPoint) : u"";
    if (point.size() != 3 || point[1] != u':' || point[2] != u'\\') {
        // A name that ends in a backslash, such as "C:\Windows\", is well formed but is no drive
        // root; "C:" or an empty name is malformed.
        SetLastError(point.empty() || point.back() != u'\\' ? ERROR_INVALID_NAME : ERROR_NOT_A_REPARSE_POINT);
        return FALSE;
    }
    HANDLE manager = CreateFileW(u"\\\\.\\MountPointManager", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 OPEN_EXISTING, 0, NULL);
    // The last error is the one CreateFileW left.
    if (manager == INVALID_HANDLE_VALUE) return FALSE;
    std::u16string link = u"\\DosDevices\\" + point.substr(0, 2);
    std::vector<UCHAR> points;
    // The key's length is in bytes, two per character and no NUL: "\DosDevices\C:" has 14
    // characters, so 28 bytes.
    NTSTATUS status = BaseQueryMountPoints(manager, FALSE, link.data(), (USHORT)(link.size() * 2), &points);
    std::u16string volume;
    if (NT_SUCCESS(status) && points.size() >= sizeof(MOUNTMGR_MOUNT_POINTS)) {
        auto found = (PMOUNTMGR_MOUNT_POINTS)points.data();
        // The id is copied out as plain bytes, its offset counted from the start of the answer, to
        // serve as the key of the second query.
        std::vector<UCHAR> id(points.data() + found->MountPoints[0].UniqueIdOffset,
                              points.data() + found->MountPoints[0].UniqueIdOffset +
                                  found->MountPoints[0].UniqueIdLength);
        std::vector<UCHAR> all;
        status = BaseQueryMountPoints(manager, TRUE, id.data(), (USHORT)id.size(), &all);
        auto each = (PMOUNTMGR_MOUNT_POINTS)all.data();
        // The status is tested first, so the records are not read after a failed query. The first
        // volume name found ends the loop, and drive links of the same id are passed over.
        for (ULONG i = 0; NT_SUCCESS(status) && i < each->NumberOfMountPoints && volume.empty(); i++) {
            std::u16string name =
                BasePointString(all, each->MountPoints[i].SymbolicLinkNameOffset, each->MountPoints[i].SymbolicLinkNameLength);
            if (name.rfind(u"\\??\\Volume{", 0) == 0) volume = u"\\\\?\\" + name.substr(4) + u"\\";
        }
    }
    NtClose(manager);
    if (!NT_SUCCESS(status)) return BaseSetLastNtError(status);
    // The queries succeeded but gave no volume name, so there is no failed status to translate.
    if (volume.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The size is in characters and includes the NUL. With a GUID of 36 characters the name has
    // 49, so the buffer must hold 50.
    if (volume.size() + 1 > cchBufferLength) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memcpy(lpszVolumeName, volume.c_str(), (volume.size() + 1) * sizeof(WCHAR));
    return TRUE;
}
