// The points of the volumes: a volume that arrives gets its volume name and the drive letter
// that the database remembers for its unique id (or, when new volumes are mounted
// automatically or its media is removable, the first free letter from C:); points are made
// and deleted on request and listed with their volume's unique id and device name. Every
// change to the links and the database runs under the manager's lock, so two volumes that
// arrive at once never get the same letter.
#include "mountmgrp.h"

namespace {

constexpr WCHAR DriveLetterPrefix[] = u"\\DosDevices\\";
constexpr WCHAR VolumeNamePrefix[] = u"\\??\\Volume{";
constexpr SIZE_T DriveLetterChars = 14;  // "\DosDevices\X:"

// Object names ignore case, so device names, points and folders are all compared through this.
// Unique ids are bytes and are compared exactly instead.
BOOLEAN SameText(const std::u16string& A, const std::u16string& B) {
    UNICODE_STRING a = MountMgrCounted(A), b = MountMgrCounted(B);
    return RtlEqualUnicodeString(&a, &b, TRUE);
}

BOOLEAN StartsWith(const std::u16string& Text, const std::u16string& Prefix) {
    // The length is tested first, so a text shorter than the prefix answers FALSE without being
    // compared.
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// One kernel request to a device, waited for; Returned gets the answer's length.
NTSTATUS SendToDevice(PDEVICE_OBJECT Device, ULONG Code, PVOID Output, ULONG OutputLength, ULONG_PTR* Returned) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io = {};
    // The I/O manager frees this IRP when it completes, so it is not freed here. The event and
    // status block are on this stack, which is why the function may not return while the request
    // is pending.
    PIRP irp = IoBuildDeviceIoControlRequest(Code, Device, NULL, 0, Output, OutputLength, FALSE, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(Device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        // After a pending return the final status is found only in the status block;
        // STATUS_PENDING itself would pass for success.
        status = io.Status;
    }
    *Returned = io.Information;
    return status;
}

// A counted answer (MOUNTDEV_NAME, MOUNTDEV_UNIQUE_ID): asked again with the room the first
// answer said it needs.
NTSTATUS QueryCounted(PDEVICE_OBJECT Device, ULONG Code, std::string* Answer) {
    std::vector<UCHAR> buffer(sizeof(MOUNTDEV_NAME) + 256);
    ULONG_PTR returned;
    NTSTATUS status = SendToDevice(Device, Code, buffer.data(), (ULONG)buffer.size(), &returned);
    if (status == STATUS_BUFFER_OVERFLOW) {
        // Both answers begin with a USHORT byte count followed by that many bytes. A count of 300
        // makes the second buffer 302 bytes. The question is repeated once, so an answer that grew
        // again in between is returned as a failure.
        buffer.resize(sizeof(USHORT) + *(PUSHORT)buffer.data());
        status = SendToDevice(Device, Code, buffer.data(), (ULONG)buffer.size(), &returned);
    }
    if (!NT_SUCCESS(status)) return status;
    USHORT length = *(PUSHORT)buffer.data();
    // An empty name or id would identify nothing, and a count reaching past the bytes returned
    // would take in buffer contents that the device did not write.
    if (length == 0 || sizeof(USHORT) + length > returned) return STATUS_INVALID_DEVICE_STATE;
    Answer->assign((const char*)buffer.data() + sizeof(USHORT), length);
    return STATUS_SUCCESS;
}

// The pointer leads into the Volumes vector, so it is good only under the manager's lock and until
// a volume is added or erased.
MOUNTMGR_VOLUME* FindVolume(const std::string& UniqueId) {
    for (MOUNTMGR_VOLUME& volume : MountMgrState.Volumes) {
        if (volume.UniqueId == UniqueId) return &volume;
    }
    return NULL;
}

MOUNTMGR_VOLUME* FindVolumeByName(const std::u16string& Name) {
    for (MOUNTMGR_VOLUME& volume : MountMgrState.Volumes) {
        if (SameText(volume.DeviceName, Name)) return &volume;
        for (const std::u16string& point : volume.Points) {
            if (SameText(point, Name)) return &volume;
        }
    }
    return NULL;
}

BOOLEAN PointTaken(const std::u16string& Point) {
    for (MOUNTMGR_VOLUME& volume : MountMgrState.Volumes) {
        for (const std::u16string& point : volume.Points) {
            if (SameText(point, Point)) return TRUE;
        }
    }
    // The namespace is asked as well, because a link made by someone else also occupies the name.
    // This also covers points just made for a volume that is not yet in the Volumes list.
    return MountMgrLinkExists(Point);
}

// The point's link and database record; on failure neither is left.
NTSTATUS MakePoint(MOUNTMGR_VOLUME* Volume, const std::u16string& Point) {
    // The link comes first because it fails if the name is in use, and then the database is not
    // touched.
    NTSTATUS status = MountMgrCreateLink(Point, Volume->DeviceName);
    if (!NT_SUCCESS(status)) return status;
    status = MountMgrWriteRecord(Point, Volume->UniqueId);
    if (!NT_SUCCESS(status)) {
        MountMgrDeleteLink(Point);
        return status;
    }
    // The point is listed only once link and record both exist, so DropPoints and the queries see
    // complete points only.
    Volume->Points.push_back(Point);
    return STATUS_SUCCESS;
}

NTSTATUS NewVolumeName(std::u16string* Point) {
    GUID guid;
    NTSTATUS status = ExUuidCreate(&guid);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING text;
    status = RtlStringFromGUID(&guid, &text);
    if (!NT_SUCCESS(status)) return status;
    *Point = u"\\??\\Volume" + MountMgrText(text.Buffer, text.Length);
    // The GUID's text was allocated by RtlStringFromGUID and is freed once it has been copied into
    // the point.
    RtlFreeUnicodeString(&text);
    return STATUS_SUCCESS;
}

// The first letter from C: that no volume holds, no link names and the database keeps for
// no other volume.
BOOLEAN FreeDriveLetter(const std::string& UniqueId, std::u16string* Point) {
    for (WCHAR letter = u'C'; letter <= u'Z'; ++letter) {
        std::u16string candidate = std::u16string(DriveLetterPrefix) + letter + u":";
        // If C: is in use and D: is recorded for an absent volume, the answer is E:, so the absent
        // volume finds D: free when it returns. D: would be given if the record carried this
        // volume's own id. With no letter left, Point is not set.
        if (!PointTaken(candidate) && !MountMgrRecordedForOther(candidate, UniqueId)) {
            *Point = candidate;
            return TRUE;
        }
    }
    return FALSE;
}

// The points a volume gets on arrival: its remembered ones that are free, else new ones.
NTSTATUS GivePoints(MOUNTMGR_VOLUME* Volume, BOOLEAN Removable) {
    BOOLEAN named = FALSE, lettered = FALSE;
    // The records are read into a list of their own first, so the writes MakePoint does in the
    // loop do not disturb the enumeration.
    for (const std::u16string& record : MountMgrRecordsOf(Volume->UniqueId)) {
        BOOLEAN volumeName = MountMgrIsVolumeName(record), letter = MountMgrIsDriveLetter(record);
        // A remembered point that another volume or link now holds is passed over, but its record
        // stays in the database.
        if ((!volumeName && !letter) || PointTaken(record)) continue;
        // One remembered point that cannot be made does not fail the arrival; the flags stay
        // unset, and a new point may take its place below.
        if (!NT_SUCCESS(MakePoint(Volume, record))) continue;
        named |= volumeName;
        lettered |= letter;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A volume must have a volume name, so failing to make one fails the whole arrival, unlike
    // running out of letters.
    if (!named) {
        std::u16string point;
        status = NewVolumeName(&point);
        if (NT_SUCCESS(status)) status = MakePoint(Volume, point);
        if (!NT_SUCCESS(status)) return status;
    }
    std::u16string letter;
    // Remembered letters were restored above whatever AutoMount says; the setting only governs new
    // ones, and removable media get one regardless. When no letter is free the status is still
    // success and the volume has its volume name alone.
    if (!lettered && (MountMgrState.AutoMount || Removable) && FreeDriveLetter(Volume->UniqueId, &letter)) {
        status = MakePoint(Volume, letter);
    }
    return status;
}

// Takes the points away from the volume: their links always, their records unless kept.
VOID DropPoints(MOUNTMGR_VOLUME* Volume, BOOLEAN KeepRecords) {
    for (const std::u16string& point : Volume->Points) {
        // Links must go before the volume is forgotten, since this list is what tells which ones
        // it has. Kept records are what GivePoints reads when the same unique id arrives again.
        MountMgrDeleteLink(point);
        if (!KeepRecords) MountMgrDeleteRecord(point);
    }
    Volume->Points.clear();
}

// A request's counted name, checked to lie inside its buffer.
BOOLEAN NameInInput(PIRP Irp, ULONG Offset, ULONG Length, std::u16string* Name) {
    ULONG input = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    // Subtracting after the offset test avoids a sum that could wrap. With 40 bytes of input and
    // offset 24, a length of 16 passes and 18 fails. An odd length is no whole number of
    // characters; a length of 0 gives an empty name.
    if (Length % sizeof(WCHAR) || Offset > input || Length > input - Offset) return FALSE;
    *Name = MountMgrText((const WCHAR*)((PUCHAR)Irp->AssociatedIrp.SystemBuffer + Offset), Length);
    return TRUE;
}

// The criteria of a MOUNTMGR_MOUNT_POINT: the parts given must all match.
struct POINT_FILTER {
    std::u16string LinkName;
    std::string UniqueId;
    std::u16string DeviceName;
};

NTSTATUS ReadFilter(PIRP Irp, POINT_FILTER* Filter) {
    ULONG input = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    if (input < sizeof(MOUNTMGR_MOUNT_POINT)) return STATUS_INVALID_PARAMETER;
    auto point = (PMOUNTMGR_MOUNT_POINT)Irp->AssociatedIrp.SystemBuffer;
    std::u16string id;
    // Every part is copied out of the system buffer, because the reply is later written over the
    // request in that same buffer.
    if (!NameInInput(Irp, point->SymbolicLinkNameOffset, point->SymbolicLinkNameLength, &Filter->LinkName) ||
        !NameInInput(Irp, point->DeviceNameOffset, point->DeviceNameLength, &Filter->DeviceName) ||
        point->UniqueIdOffset > input || point->UniqueIdLength > input - point->UniqueIdOffset) {
        return STATUS_INVALID_PARAMETER;
    }
    Filter->UniqueId.assign((const char*)Irp->AssociatedIrp.SystemBuffer + point->UniqueIdOffset,
                            point->UniqueIdLength);
    return STATUS_SUCCESS;
}

BOOLEAN Matches(const POINT_FILTER& Filter, const MOUNTMGR_VOLUME& Volume, const std::u16string& Point) {
    // Link and device names are compared without case, the unique id byte for byte.
    if (!Filter.LinkName.empty() && !SameText(Filter.LinkName, Point)) return FALSE;
    if (!Filter.UniqueId.empty() && Filter.UniqueId != Volume.UniqueId) return FALSE;
    return Filter.DeviceName.empty() || SameText(Filter.DeviceName, Volume.DeviceName);
}

// Holds copies rather than references, so the reply can be built after the lock is released and
// after the points themselves are deleted.
struct FOUND_POINT {
    std::u16string LinkName;
    std::string UniqueId;
    std::u16string DeviceName;
};

// MOUNTMGR_MOUNT_POINTS with the texts after the array; with too little room, the size
// needed and STATUS_BUFFER_OVERFLOW.
NTSTATUS ReplyPoints(PIRP Irp, const std::vector<FOUND_POINT>& Points) {
    ULONG output = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < sizeof(MOUNTMGR_MOUNT_POINTS)) return STATUS_BUFFER_TOO_SMALL;
    // The array's offset is used because the structure's own size already includes one entry. One
    // point with a 28-byte link name, a 12-byte id and a 46-byte device name needs 8 + 24 + 28 +
    // 12 + 46 = 118 bytes.
    ULONG size = FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) + (ULONG)(Points.size() * sizeof(MOUNTMGR_MOUNT_POINT));
    for (const FOUND_POINT& point : Points) {
        size += (ULONG)((point.LinkName.size() + point.DeviceName.size()) * sizeof(WCHAR) + point.UniqueId.size());
    }
    auto reply = (PMOUNTMGR_MOUNT_POINTS)Irp->AssociatedIrp.SystemBuffer;
    reply->Size = size;
    reply->NumberOfMountPoints = (ULONG)Points.size();
    // Size and count are already written, so a caller that gave too little room learns how much to
    // bring next time. Complete keeps Information for this status.
    if (output < size) {
        Irp->IoStatus.Information = sizeof(MOUNTMGR_MOUNT_POINTS);
        return STATUS_BUFFER_OVERFLOW;
    }
    PUCHAR base = (PUCHAR)reply;
    ULONG offset = FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) + (ULONG)(Points.size() * sizeof(MOUNTMGR_MOUNT_POINT));
    // Appends one text at the running offset and records where it went. Offsets count from the
    // start of the reply, lengths are in bytes, and no terminator is written. In the 118-byte
    // example the link name is at 32, the id at 60 and the device name at 72.
    auto place = [&](const void* Data, SIZE_T Bytes, ULONG* Offset, USHORT* Length) {
        *Offset = offset;
        *Length = (USHORT)Bytes;
        RtlCopyMemory(base + offset, Data, Bytes);
        offset += (ULONG)Bytes;
    };
    for (SIZE_T i = 0; i < Points.size(); ++i) {
        MOUNTMGR_MOUNT_POINT& entry = reply->MountPoints[i];
        // Clears the fields that are not set below, which would otherwise carry old buffer
        // contents back to the caller.
        entry = {};
        place(Points[i].LinkName.data(), Points[i].LinkName.size() * sizeof(WCHAR), &entry.SymbolicLinkNameOffset,
              &entry.SymbolicLinkNameLength);
        place(Points[i].UniqueId.data(), Points[i].UniqueId.size(), &entry.UniqueIdOffset, &entry.UniqueIdLength);
        place(Points[i].DeviceName.data(), Points[i].DeviceName.size() * sizeof(WCHAR), &entry.DeviceNameOffset,
              &entry.DeviceNameLength);
    }
    Irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}

// The points that match the request's criteria, answered; taken away first when Delete.
// Criteria that match nothing are STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS AnswerPoints(PIRP Irp, BOOLEAN Delete) {
    POINT_FILTER filter;
    NTSTATUS status = ReadFilter(Irp, &filter);
    if (!NT_SUCCESS(status)) return status;
    std::vector<FOUND_POINT> found;
    {
        // The lock covers matching and deleting together, so no other request sees a point whose
        // link is gone but which is still listed. It ends before the reply is built.
        std::lock_guard<std::mutex> guard(MountMgrState.Lock);
        for (MOUNTMGR_VOLUME& volume : MountMgrState.Volumes) {
            std::vector<std::u16string> kept;
            for (const std::u16string& point : volume.Points) {
                if (!Matches(filter, volume, point)) {
                    kept.push_back(point);
                    continue;
                }
                found.push_back({point, volume.UniqueId, volume.DeviceName});
                if (!Delete) continue;
                MountMgrDeleteLink(point);
                MountMgrDeleteRecord(point);
            }
            // The list is replaced after the inner loop because that loop is still walking it; the
            // points that did not match stay.
            if (Delete) volume.Points = std::move(kept);
        }
    }
    BOOLEAN filtered = !filter.LinkName.empty() || !filter.UniqueId.empty() || !filter.DeviceName.empty();
    // Listing everything on a machine without points is a success with a count of 0. A query with
    // criteria, or a delete, that finds nothing is an error.
    if ((filtered || Delete) && found.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ReplyPoints(Irp, found);
}

}  // namespace

BOOLEAN MountMgrIsDriveLetter(const std::u16string& Point) {
    // The length test comes first and makes the indexes valid: the prefix fills 0 to 11, the
    // letter is at 12 and the colon at 13. Lower case is accepted, and MountMgrCreatePoint raises
    // it afterwards.
    return Point.size() == DriveLetterChars && StartsWith(Point, DriveLetterPrefix) && Point[13] == u':' &&
           ((Point[12] >= u'A' && Point[12] <= u'Z') || (Point[12] >= u'a' && Point[12] <= u'z'));
}

BOOLEAN MountMgrIsVolumeName(const std::u16string& Point) {
    // The array's size counts its terminator, hence the 1 taken off. At least one character must
    // follow the opening brace.
    return Point.size() > std::size(VolumeNamePrefix) - 1 && StartsWith(Point, VolumeNamePrefix);
}

NTSTATUS MountMgrVolumeArrival(PIRP Irp) {
    ULONG input = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    // The length field must itself be inside the input before it can be read.
    if (input < sizeof(USHORT)) return STATUS_INVALID_PARAMETER;
    auto target = (PMOUNTMGR_TARGET_NAME)Irp->AssociatedIrp.SystemBuffer;
    std::u16string targetName;
    if (target->DeviceNameLength == 0 ||
        !NameInInput(Irp, FIELD_OFFSET(MOUNTMGR_TARGET_NAME, DeviceName), target->DeviceNameLength, &targetName)) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name = MountMgrCounted(targetName);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    // The reference is on the file object, and that is what keeps the device valid until it is
    // released below.
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    std::string deviceName, uniqueId;
    status = QueryCounted(device, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, &deviceName);
    if (NT_SUCCESS(status)) status = QueryCounted(device, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, &uniqueId);
    // The device's flags are read before the reference is dropped, as the device pointer may not
    // be used afterwards.
    BOOLEAN removable = (device->Characteristics & FILE_REMOVABLE_MEDIA) != 0;
    ObDereferenceObject(file);
    if (!NT_SUCCESS(status)) return status;
    if (deviceName.size() % sizeof(WCHAR)) return STATUS_INVALID_DEVICE_STATE;

    // The lock is taken only after the device has answered, so a slow device does not hold up
    // other requests.
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    // A volume that comes back (its device made anew) gets its points again from the database.
    MOUNTMGR_VOLUME* known = FindVolume(uniqueId);
    if (known) {
        // The old links must go before GivePoints runs, or PointTaken would find the volume's own
        // points occupied and it would get new ones. The records stay, because GivePoints restores
        // from them.
        DropPoints(known, TRUE);
        // The pointer is turned into an index for erase; after this line it no longer leads to the
        // volume.
        MountMgrState.Volumes.erase(MountMgrState.Volumes.begin() + (known - MountMgrState.Volumes.data()));
    }
    MOUNTMGR_VOLUME volume;
    volume.DeviceName = MountMgrText((const WCHAR*)deviceName.data(), (ULONG)deviceName.size());
    volume.UniqueId = uniqueId;
    status = GivePoints(&volume, removable);
    if (!NT_SUCCESS(status)) {
        // The volume was never listed, so its links would otherwise be left with no owner. Records
        // are kept, so points remembered from earlier are still there at the next arrival.
        DropPoints(&volume, TRUE);
        return status;
    }
    MountMgrState.Volumes.push_back(std::move(volume));
    return STATUS_SUCCESS;
}

NTSTATUS MountMgrCreatePoint(PIRP Irp) {
    ULONG input = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    if (input < sizeof(MOUNTMGR_CREATE_POINT_INPUT)) return STATUS_INVALID_PARAMETER;
    auto request = (PMOUNTMGR_CREATE_POINT_INPUT)Irp->AssociatedIrp.SystemBuffer;
    std::u16string link, target;
    if (!NameInInput(Irp, request->SymbolicLinkNameOffset, request->SymbolicLinkNameLength, &link) ||
        !NameInInput(Irp, request->DeviceNameOffset, request->DeviceNameLength, &target) || link.empty() ||
        target.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!MountMgrIsDriveLetter(link)) return STATUS_INVALID_PARAMETER;
    // Storing the letter in upper case gives one spelling to the link, the record and the list,
    // whatever the caller typed. The check above guarantees that index 12 is the letter.
    link[12] = RtlUpcaseUnicodeChar(link[12]);
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    MOUNTMGR_VOLUME* volume = FindVolumeByName(target);
    if (!volume) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Only present use counts here. A letter that is merely recorded for an absent volume can be
    // given, and MakePoint then overwrites that record, so the absent volume no longer has it on
    // return.
    if (PointTaken(link)) return STATUS_OBJECT_NAME_COLLISION;
    return MakePoint(volume, link);
}

NTSTATUS MountMgrQueryPoints(PIRP Irp) { return AnswerPoints(Irp, FALSE); }

// A folder that became, or stopped being, a mount point of a known volume: a folder is one
// volume's at a time.
NTSTATUS MountMgrVolumeMountPoint(PIRP Irp, BOOLEAN Created) {
    ULONG input = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    if (input < sizeof(MOUNTMGR_VOLUME_MOUNT_POINT)) return STATUS_INVALID_PARAMETER;
    auto request = (PMOUNTMGR_VOLUME_MOUNT_POINT)Irp->AssociatedIrp.SystemBuffer;
    std::u16string folder, volumeName;
    // The source is the folder and the target is the volume mounted on it, which must be given by
    // its volume name, not by a letter.
    if (!NameInInput(Irp, request->SourceVolumeNameOffset, request->SourceVolumeNameLength, &folder) ||
        !NameInInput(Irp, request->TargetVolumeNameOffset, request->TargetVolumeNameLength, &volumeName) ||
        folder.empty() || !MountMgrIsVolumeName(volumeName)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    MOUNTMGR_VOLUME* volume = FindVolumeByName(volumeName);
    if (!volume) return STATUS_OBJECT_NAME_NOT_FOUND;
    // All volumes are searched, not just the named one. A folder found anywhere blocks a creation;
    // a deletion succeeds only if it is found on the volume the request names.
    for (MOUNTMGR_VOLUME& other : MountMgrState.Volumes) {
        for (auto place = other.Folders.begin(); place != other.Folders.end(); ++place) {
            if (!SameText(*place, folder)) continue;
            if (Created) return STATUS_OBJECT_NAME_COLLISION;
            if (&other != volume) return STATUS_OBJECT_NAME_NOT_FOUND;
            // Erasing invalidates the iterator, so the function returns at once; a folder is
            // listed only once, so nothing is left to find.
            other.Folders.erase(place);
            return STATUS_SUCCESS;
        }
    }
    if (!Created) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Folders are kept in memory only and are not written to the database.
    volume->Folders.push_back(folder);
    return STATUS_SUCCESS;
}

// The matching points go with their links and records; a volume left without points stays
// known, so it can be given new ones.
NTSTATUS MountMgrDeletePoints(PIRP Irp) { return AnswerPoints(Irp, TRUE); }

// At unload the links go; the database keeps the points for the next start.
VOID MountMgrDropVolumes() {
    std::lock_guard<std::mutex> guard(MountMgrState.Lock);
    // Links are removed volume by volume before the list is cleared, because afterwards nothing
    // would tell which links to delete.
    for (MOUNTMGR_VOLUME& volume : MountMgrState.Volumes) DropPoints(&volume, TRUE);
    MountMgrState.Volumes.clear();
}

// Reached by a direct call and not through DispatchDeviceControl, so it moves the change count
// itself. An unknown device name changes nothing and wakes no one.
VOID PlatMountMgrVolumeRemoved(PCUNICODE_STRING DeviceName) {
    std::u16string name = MountMgrText(DeviceName->Buffer, DeviceName->Length);
    BOOLEAN removed = FALSE;
    {
        std::lock_guard<std::mutex> guard(MountMgrState.Lock);
        for (auto volume = MountMgrState.Volumes.begin(); volume != MountMgrState.Volumes.end(); ++volume) {
            if (!SameText(volume->DeviceName, name)) continue;
            DropPoints(&*volume, TRUE);
            // The points are dropped before the entry goes, and the loop ends here because erasing
            // invalidates its iterator. The records remain, so the volume gets its points back
            // when its id arrives again.
            MountMgrState.Volumes.erase(volume);
            removed = TRUE;
            break;
        }
    }
    // Waiters are answered after the manager's lock is released, so a query they send in response
    // can take it.
    if (removed) MountMgrDatabaseChanged();
}
