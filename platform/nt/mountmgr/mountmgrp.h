// The Mount Point Manager's private records: the volumes that arrived, each with the points
// (symbolic link names) it was given, and the MountedDevices database that remembers them.
#pragma once

#include <mountdev.h>
#include <mountmgr.h>

#include "ntos.h"

#include <platform/mountmgr.h>

#include <mutex>

// A volume that arrived: the name its device reports, its unique id, its points as the
// database names them ("\??\Volume{...}", "\DosDevices\X:"), and the folders it is mounted
// on as their owners told ("\DosDevices\C:\mnt").
struct MOUNTMGR_VOLUME {
    std::u16string DeviceName;
    std::string UniqueId;
    std::vector<std::u16string> Points;
    std::vector<std::u16string> Folders;
};

struct MOUNTMGR_STATE {
    std::mutex Lock;  // guards the volumes and, with them, the links and database records
    std::vector<MOUNTMGR_VOLUME> Volumes;
    BOOLEAN AutoMount = TRUE;
    std::u16string ServiceKey;  // where NoAutoMount is kept
};
extern MOUNTMGR_STATE MountMgrState;

// MountedDevices: the value names whose data is the unique id, a value set or deleted, and
// whether any value names the point for a volume other than UniqueId.
std::vector<std::u16string> MountMgrRecordsOf(const std::string& UniqueId);
NTSTATUS MountMgrWriteRecord(const std::u16string& Point, const std::string& UniqueId);
NTSTATUS MountMgrDeleteRecord(const std::u16string& Point);
BOOLEAN MountMgrRecordedForOther(const std::u16string& Point, const std::string& UniqueId);
VOID MountMgrLoadAutoMount();
NTSTATUS MountMgrStoreAutoMount(BOOLEAN Enabled);

// Points: made (link and record) or taken away (link, and record unless kept).
BOOLEAN MountMgrIsDriveLetter(const std::u16string& Point);
BOOLEAN MountMgrIsVolumeName(const std::u16string& Point);
BOOLEAN MountMgrLinkExists(const std::u16string& Point);
NTSTATUS MountMgrCreateLink(const std::u16string& Point, const std::u16string& DeviceName);
VOID MountMgrDeleteLink(const std::u16string& Point);

// The requests, each answering the IRP's status and Information.
NTSTATUS MountMgrVolumeArrival(PIRP Irp);
NTSTATUS MountMgrCreatePoint(PIRP Irp);
NTSTATUS MountMgrQueryPoints(PIRP Irp);
NTSTATUS MountMgrDeletePoints(PIRP Irp);
NTSTATUS MountMgrVolumeMountPoint(PIRP Irp, BOOLEAN Created);
VOID MountMgrDropVolumes();

// Change notification: a request pends (STATUS_PENDING) while its count is the current one;
// a change moves the count and answers them all; an unload answers them cancelled.
NTSTATUS MountMgrChangeNotify(PIRP Irp);
VOID MountMgrDatabaseChanged();
VOID MountMgrCancelChangeWaiters();

std::u16string MountMgrText(const WCHAR* Text, ULONG Bytes);
// A counted view of the text, valid while the text lives.
UNICODE_STRING MountMgrCounted(const std::u16string& Text);
