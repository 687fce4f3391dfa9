// The machine's disk file system behind C:: a host folder served as a local disk volume.
// Records and the routines of each request kind. Every host name is resolved one component
// at a time from the volume's root descriptor with O_NOFOLLOW, so no name reaches outside
// the folder. Host I/O runs under the file's own resource only; the volume's resource
// serialises changes of the name space (create, rename, link, delete).
#pragma once

#include <ntos.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Node types, checked before a context pointer is trusted.
#define HOSTFS_NTC_DISK ((CSHORT)0x0a01)
#define HOSTFS_NTC_VCB ((CSHORT)0x0a02)
#define HOSTFS_NTC_FCB ((CSHORT)0x0a03)
#define HOSTFS_NTC_CCB ((CSHORT)0x0a04)

// The system disk's extension: the host folders of the drive and of its side records.
#define HOSTFS_MAX_HOST_PATH 1024
struct HOSTFS_DISK {
    CSHORT NodeTypeCode;
    char Folder[HOSTFS_MAX_HOST_PATH];
    char SideFolder[HOSTFS_MAX_HOST_PATH];
};

struct HOSTFS_FCB;

// A mounted volume (its device's extension points here).
struct HOSTFS_VCB {
    CSHORT NodeTypeCode;
    PDEVICE_OBJECT VolumeDevice;
    PVPB Vpb;
    int RootFd;
    int SideFd;
    ERESOURCE Resource;  // the name space: taken before any file's resource
    std::mutex TableLock;  // the table only, never held across host I/O
    std::map<std::pair<dev_t, ino_t>, HOSTFS_FCB*> Fcbs;
    PNOTIFY_SYNC NotifySync;
    LIST_ENTRY NotifyList;
};

struct HOSTFS_VOLUME_EXTENSION {
    HOSTFS_VCB* Vcb;
};

// A host file or directory with its opens. The name is the path from the root, as first
// opened or last renamed ("\" for the root).
struct HOSTFS_FCB {
    FSRTL_ADVANCED_FCB_HEADER Header;
    FAST_MUTEX HeaderMutex;
    ERESOURCE Resource;
    HOSTFS_VCB* Vcb;
    std::pair<dev_t, ino_t> Key;
    int Fd;
    BOOLEAN Directory;
    std::u16string Name;
    // Under Resource:
    ULONG OpenHandles;     // handles not yet cleaned up
    ULONG References;      // file objects not yet closed (and the table's lookups)
    SHARE_ACCESS ShareAccess;
    BOOLEAN DeletePending;
    FILE_LOCK FileLock;
    // The image section of a driver loaded from the file: while one is mapped the file is
    // neither written nor deleted.
    SECTION_OBJECT_POINTERS SectionObjects;
};

// One open (file object).
struct HOSTFS_CCB {
    CSHORT NodeTypeCode;
    ACCESS_MASK Access;
    BOOLEAN DeleteOnClose;
    // Directory listing: the snapshot taken at the first query or a restart, and where the
    // next query resumes.
    BOOLEAN Listed;
    std::u16string Pattern;
    std::vector<std::u16string> Entries;
    SIZE_T Next;
    // The directory's name its change notifications are reported under.
    std::u16string NotifyName;
    STRING NotifyString;
};

// The side record of a file: what the host cannot keep. Attributes are the Windows ones
// besides directory; creation is a Windows time.
struct HOSTFS_SIDE_RECORD {
    ULONG Attributes;
    LONGLONG CreationTime;
};

// hostfs.cpp
NTSTATUS HostFsComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0);
// The caller's buffer of a neither-I/O request, or the system's view of its MDL.
PVOID HostFsUserBuffer(PIRP Irp);
HOSTFS_VCB* HostFsVcbOfDevice(PDEVICE_OBJECT DeviceObject);
// The file object's FCB and CCB once their node types check.
NTSTATUS HostFsDecodeFileObject(PFILE_OBJECT FileObject, HOSTFS_FCB** Fcb, HOSTFS_CCB** Ccb);
// The CCB of an open of the volume itself; NULL for any other file object.
HOSTFS_CCB* HostFsVolumeOpenCcb(PFILE_OBJECT FileObject);

// hoststatus.cpp: the one table of host errors.
NTSTATUS HostFsStatusOfErrno(int Error);

// namesup.cpp: names.
std::string HostFsToHost(const std::u16string& Name);
std::u16string HostFsFromHost(const std::string& Name);
// Splits a path from the root into its components, each checked as Windows checks a
// component; STATUS_OBJECT_NAME_INVALID for any that Windows forbids or that would leave
// the folder.
NTSTATUS HostFsSplitName(const std::u16string& Path, std::vector<std::u16string>* Components);
BOOLEAN HostFsEqualNames(const std::u16string& Left, const std::u16string& Right);
// Listing order: by the names in upper case.
BOOLEAN HostFsNameBefore(const std::u16string& Left, const std::u16string& Right);
std::u16string HostFsUpcase(const std::u16string& Name);
std::u16string HostFsJoin(const std::u16string& Parent, const std::u16string& Leaf);
std::u16string HostFsLeafOf(const std::u16string& Path);
std::u16string HostFsParentOf(const std::u16string& Path);

// fileid.cpp: the path from the root of the file whose id the name of a FILE_OPEN_BY_FILE_ID
// create holds (eight bytes, after a backslash when not relative to another open).
NTSTATUS HostFsPathOfFileId(HOSTFS_VCB* Vcb, const UNICODE_STRING& Name, std::u16string* Path);

// hostsup.cpp: the host side.
// A stream over the directory's entries, on a descriptor of its own (closedir closes it);
// NULL with errno set.
DIR* HostFsOpenDirectoryStream(int DirectoryFd);
// The host name in the directory that matches the component ignoring case, the exact one
// first. ENOENT when none; symbolic links are not names of this volume.
int HostFsLookup(int DirectoryFd, const std::u16string& Component, std::string* HostName, struct stat* Stat);
// Opens the directory of the path's last component (each component resolved without
// following links): the descriptor, the leaf's host name when it exists (else the name as
// given) and its stat.
// With Reparse given, a directory on the way that is a reparse point stops the walk with
// STATUS_REPARSE: its component's index and stat are returned there.
struct HOSTFS_REPARSE_AT {
    SIZE_T Index;
    struct stat Stat;
};
NTSTATUS HostFsOpenParent(HOSTFS_VCB* Vcb, const std::vector<std::u16string>& Components, int* ParentFd,
                          std::u16string* ParentPath, HOSTFS_REPARSE_AT* Reparse = NULL);
BOOLEAN HostFsIsEmptyDirectory(int Fd);
LONGLONG HostFsWindowsTime(const struct timespec& Time);
struct timespec HostFsHostTime(LONGLONG Time);
HOSTFS_SIDE_RECORD HostFsReadSide(HOSTFS_VCB* Vcb, const struct stat& Stat);
NTSTATUS HostFsWriteSide(HOSTFS_VCB* Vcb, const struct stat& Stat, const HOSTFS_SIDE_RECORD& Record);
// The records of a file's reparse data and security descriptor, beside its side record.
#define HOSTFS_SIDE_REPARSE ".reparse"
#define HOSTFS_SIDE_SECURITY ".sd"
NTSTATUS HostFsReadSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind, std::vector<UCHAR>* Data);
NTSTATUS HostFsWriteSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind, const void* Data, ULONG Length);
VOID HostFsDropSideData(HOSTFS_VCB* Vcb, ino_t Inode, const char* Kind);
// Drops every record of a file that is gone.
VOID HostFsDropSide(HOSTFS_VCB* Vcb, ino_t Inode);
ULONG HostFsAttributesOf(const struct stat& Stat, const HOSTFS_SIDE_RECORD& Side);
FILE_NETWORK_OPEN_INFORMATION HostFsNetworkOpenOf(HOSTFS_VCB* Vcb, const struct stat& Stat);

// A file mapped as an image refuses what would change it under the image: a write (or an
// overwrite) with STATUS_SHARING_VIOLATION, a delete with STATUS_CANNOT_DELETE.
NTSTATUS HostFsCheckImageWrite(HOSTFS_FCB* Fcb);
NTSTATUS HostFsCheckImageDelete(HOSTFS_FCB* Fcb);

// fcbsup.cpp: the FCB table.
// The FCB of the opened host descriptor (which it takes over or closes), referenced.
HOSTFS_FCB* HostFsReferenceFcb(HOSTFS_VCB* Vcb, int Fd, const struct stat& Stat, const std::u16string& Name);
VOID HostFsDereferenceFcb(HOSTFS_FCB* Fcb);
// Whether any open file lies below the directory's path.
BOOLEAN HostFsHasOpenChildren(HOSTFS_VCB* Vcb, const std::u16string& Directory);
VOID HostFsNotify(HOSTFS_VCB* Vcb, const std::u16string& Path, ULONG Filter, ULONG Action);

// The request kinds.
NTSTATUS HostFsCommonCreate(HOSTFS_VCB* Vcb, PIRP Irp);
NTSTATUS HostFsCommonCleanup(PIRP Irp);
NTSTATUS HostFsCommonClose(PIRP Irp);
NTSTATUS HostFsCommonRead(PIRP Irp);
NTSTATUS HostFsCommonWrite(PIRP Irp);
NTSTATUS HostFsCommonQueryInformation(PIRP Irp);
NTSTATUS HostFsCommonSetInformation(PIRP Irp);
// Rename and link (rename.cpp).
NTSTATUS HostFsSetName(PIRP Irp);
NTSTATUS HostFsCommonDirectoryControl(PIRP Irp);
NTSTATUS HostFsCommonQueryVolume(HOSTFS_VCB* Vcb, PIRP Irp);
NTSTATUS HostFsCommonSetVolume(HOSTFS_VCB* Vcb, PIRP Irp);
NTSTATUS HostFsCommonFlush(PIRP Irp);
NTSTATUS HostFsCommonLockControl(PIRP Irp);
NTSTATUS HostFsCommonUserFsControl(PIRP Irp);
// Reparse points (reparse.cpp): the control codes, and a create's STATUS_REPARSE.
NTSTATUS HostFsReparseFsControl(PIRP Irp, HOSTFS_FCB* Fcb, ULONG Code);
// STATUS_REPARSE with the file's reparse data in the IRP's auxiliary buffer (the I/O
// manager's to free), its Reserved field the bytes of the name left after the file.
NTSTATUS HostFsReparse(HOSTFS_VCB* Vcb, PIRP Irp, const struct stat& Stat, USHORT RemainingBytes);
NTSTATUS HostFsCommonQuerySecurity(PIRP Irp);
NTSTATUS HostFsCommonSetSecurity(PIRP Irp);
// The descriptor a new file gets: the creator's, or its parent's (security.cpp).
NTSTATUS HostFsAssignSecurity(HOSTFS_VCB* Vcb, PIRP Irp, int ParentFd, const struct stat& Stat);
// The file's self-relative descriptor: its own, or the volume's default.
std::vector<UCHAR> HostFsDescriptorOf(HOSTFS_VCB* Vcb, ino_t Inode);
// Access checks of a create (access.cpp), made for a user-mode requestor or one that forces
// them, against the stored descriptors with the requestor's token. An open of an existing
// file gets what its descriptor grants, DELETE also when the parent grants FILE_DELETE_CHILD
// and FILE_READ_ATTRIBUTES when it grants FILE_LIST_DIRECTORY (Parent 0: the root, which has
// none); a new file needs the parent's FILE_ADD_FILE or FILE_ADD_SUBDIRECTORY (a restore
// privilege used for the open stands for them). Implied rights (what the disposition needs:
// FILE_WRITE_DATA to overwrite, DELETE to supersede) are checked but not granted. The rights
// granted go to *Access and to the access state, which the handle takes them from.
BOOLEAN HostFsChecksAccess(PIRP Irp);
NTSTATUS HostFsCheckOpenAccess(HOSTFS_VCB* Vcb, PIRP Irp, ino_t File, ino_t Parent, ACCESS_MASK Implied,
                               ACCESS_MASK* Access);
NTSTATUS HostFsCheckCreateAccess(HOSTFS_VCB* Vcb, PIRP Irp, ino_t Parent, BOOLEAN Directory, ACCESS_MASK* Access);
// Mount and teardown (mount.cpp).
NTSTATUS HostFsMountVolume(PDEVICE_OBJECT ControlDevice, PIRP Irp);
VOID HostFsTeardownVolume(PDEVICE_OBJECT VolumeDevice);
