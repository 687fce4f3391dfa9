// The network redirector: its control device that lists servers and shares, the redirector
// device that opens "\server\share\path" on the volume of the storage behind the share and
// hands every later request on such a file to that volume, the connections that network
// mount points make, and the driver's UNC provider registration and provider order.
#pragma once

#include "storlibp.h"

#define NR_NTC_DEVICE_EXTENSION ((USHORT)0x9007)
#define NR_NTC_FILE_RECORD ((USHORT)0x9008)
#define NR_NTC_STREAM_CONTEXT ((USHORT)0x9009)
#define NR_NTC_SERVER_TABLE ((USHORT)0x900A)
#define NR_NTC_SERVER ((USHORT)0x900B)
#define NR_NTC_SHARE ((USHORT)0x900C)
#define NR_NTC_LISTING ((USHORT)0x900D)

#define NR_STORAGE_SLOTS 255
// The records of opens of the devices themselves; the UNC provider's own open lives as long
// as its registration.
#define NR_FILE_RECORD_TAG TORV_POOL_TAG('S', 't', 'N', 'r')

// Control codes of the control device.
#define IOCTL_NR_BEGIN_ENUM CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_NR_NEXT_ENTRY CTL_CODE(FILE_DEVICE_NETWORK_FILE_SYSTEM, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_NR_BEGIN_ENUM == 0x142000 && IOCTL_NR_NEXT_ENTRY == 0x142004);

// Share flags: the network link's two options and whether its mount point is local.
#define NR_SHARE_OPTION_A 0x01
#define NR_SHARE_OPTION_B 0x02
#define NR_SHARE_LOCAL 0x04

typedef struct NrServerTable {
    USHORT NodeTypeCode;  // NR_NTC_SERVER_TABLE
    USHORT NodeByteSize;
    LIST_ENTRY Servers;
} NrServerTable;

// The control device's extension: its node type alone.
typedef struct NrControlExtension {
    USHORT NodeTypeCode;  // NR_NTC_DEVICE_EXTENSION
    USHORT NodeByteSize;
} NrControlExtension;

typedef struct NrDeviceExtension {
    USHORT NodeTypeCode;  // NR_NTC_DEVICE_EXTENSION
    USHORT NodeByteSize;
    FAST_MUTEX Mutex;  // guards everything below
    HANDLE UncHandle;
    PDEVICE_OBJECT* Storages;  // NR_STORAGE_SLOTS referenced storage devices, paged
    NrServerTable ServerTable;
    BOOLEAN Registering;
    BOOLEAN Registered;
    BOOLEAN OrderSet;
} NrDeviceExtension, *PNrDeviceExtension;

typedef struct NrServer {
    USHORT NodeTypeCode;  // NR_NTC_SERVER
    USHORT NodeByteSize;
    LIST_ENTRY Links;
    LIST_ENTRY Shares;
    UNICODE_STRING Name;  // NUL-terminated copy
} NrServer, *PNrServer;

typedef struct NrShare {
    USHORT NodeTypeCode;  // NR_NTC_SHARE
    USHORT NodeByteSize;
    LIST_ENTRY Links;
    UNICODE_STRING Name;  // NUL-terminated copy
    ULONG Connections;
    PDEVICE_OBJECT Storage;  // referenced
    UCHAR Flags;             // NR_SHARE_*
} NrShare, *PNrShare;

// One entry of a listing: a copy of a server's or a share's name and flags.
typedef struct NrListingEntry {
    LIST_ENTRY Links;
    USHORT Flags;
    UNICODE_STRING Name;
} NrListingEntry, *PNrListingEntry;

typedef struct NrListing {
    USHORT NodeTypeCode;  // NR_NTC_LISTING
    USHORT NodeByteSize;
    BOOLEAN Servers;
    LIST_ENTRY Entries;
    PLIST_ENTRY Cursor;
} NrListing, *PNrListing;

// The record behind an open of either device itself.
typedef struct NrFileRecord {
    FSRTL_ADVANCED_FCB_HEADER Header;  // NodeTypeCode NR_NTC_FILE_RECORD
    FAST_MUTEX HeaderMutex;
    ERESOURCE Resource;  // main and paging resource
    OPLOCK Oplock;       // from Windows 6.2 on
    PDEVICE_OBJECT Device;  // none for these opens
    FAST_MUTEX ListingMutex;  // guards Listing
    PNrListing Listing;
} NrFileRecord, *PNrFileRecord;

// The redirector's context on the stream of each file it opened on a volume.
#define NR_INLINE_PREFIX_BYTES 60
typedef struct NrStreamContext {
    FSRTL_PER_STREAM_CONTEXT Header;  // owner: the redirector device
    USHORT NodeTypeCode;              // NR_NTC_STREAM_CONTEXT
    USHORT NodeByteSize;
    PDEVICE_OBJECT Volume;  // referenced
    UNICODE_STRING Prefix;  // "\server\share"
    WCHAR InlinePrefix[NR_INLINE_PREFIX_BYTES / sizeof(WCHAR)];
} NrStreamContext, *PNrStreamContext;

// The output of IOCTL_NR_NEXT_ENTRY: the header, the name and a NUL.
typedef struct NrEnumEntry {
    USHORT Flags;
    USHORT NameLength;
} NrEnumEntry;
#define NR_ENUM_ENTRY_BYTES(NameLength) (sizeof(NrEnumEntry) + (NameLength) + sizeof(WCHAR))

// The redirector's names and its stream contexts' list, from start to stop.
struct NR_DATA {
    UNICODE_STRING DeviceName;      // "\Device\<service>Nr"
    UNICODE_STRING IoctlName;       // "\Device\<service>NrIoctl"
    UNICODE_STRING IoctlLinkName;   // "\??\<service>NrIoctl"
    UNICODE_STRING ServiceName;     // shares the registry path's buffer
    PAGED_LOOKASIDE_LIST Contexts;  // NrStreamContext entries
    BOOLEAN ContextsReady;
};
extern NR_DATA NrData;

inline PNrDeviceExtension NrExtension() {
    return StorLibData.NrDevice != NULL ? (PNrDeviceExtension)StorLibData.NrDevice->DeviceExtension : NULL;
}

// Start and stop (nrsup.cpp).
NTSTATUS NrCreateDevices(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID NrDeleteDevices();
BOOLEAN NrIsRegistered();
// Either device of the redirector, told by its extension's node type.
BOOLEAN NrIsRedirectorDeviceKind(PDEVICE_OBJECT DeviceObject);
// "\Device\<service>Nr\;<drive><high><low>\<server>\<share>", paged.
NTSTATUS NrFormatLinkTarget(PCUNICODE_STRING Drive, const LUID* LogonId, PCUNICODE_STRING Server,
                            PCUNICODE_STRING Share, PUNICODE_STRING Target);
BOOLEAN IsNtfsVolume(PDEVICE_OBJECT VolumeDevice);

// Storages and the UNC provider (nrsupprov.cpp).
NTSTATUS NrAddStorage(PDEVICE_OBJECT Pdo, ULONG StorageId);
// Empties the slot when it still holds this storage: a number given out again keeps its new one.
VOID NrRemoveStorage(PDEVICE_OBJECT Pdo, ULONG StorageId);
VOID NrDeregister();
NTSTATUS NrUpdateProviderOrder(BOOLEAN First);

// Connections (nrsupconn.cpp). The look-ups run under the extension's mutex.
NTSTATUS NrAddConnection(ULONG StorageId, PCUNICODE_STRING Server, PCUNICODE_STRING Share, BOOLEAN OptionA,
                         BOOLEAN OptionB, BOOLEAN Local);
VOID NrRemoveConnection(ULONG StorageId, PCUNICODE_STRING Server, PCUNICODE_STRING Share);
PNrServer NrFindServer(PNrDeviceExtension Extension, PCUNICODE_STRING Name);
PNrShare NrFindShare(PNrServer Server, PCUNICODE_STRING Name);
BOOLEAN NrIsPublicServer(PNrServer Server);
VOID NrFreeServerTable(PNrDeviceExtension Extension);

// "\server\share\rest" (one or two leading backslashes) split; the parts share the name's
// buffer and Rest is empty or begins with "\" (nrsupcreate.cpp).
NTSTATUS NrSplitUncPath(PCUNICODE_STRING Path, PUNICODE_STRING Server, PUNICODE_STRING Share, PUNICODE_STRING Rest);
NTSTATUS NrCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PNrStreamContext NrStreamContextOf(PFILE_OBJECT FileObject);
BOOLEAN NrIsFileRecord(PFILE_OBJECT FileObject);
VOID NrFreeFileRecord(PNrFileRecord Record);

// Later requests on a redirected file (nrsupfwd.cpp). A copy for the volume takes the
// caller's buffers, requestor, status blocks and current stack location (same file object);
// the completion that signals an event stops the copy's completion for its sender.
VOID NrCopyIrp(PIRP Irp, PIRP Copy);
NTSTATUS NrSignalEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NrForwardIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NrInsertNamePrefix(PCUNICODE_STRING Prefix, FILE_INFORMATION_CLASS Class, PVOID Buffer, ULONG BufferLength,
                            NTSTATUS Status, PULONG_PTR Information);

// Device control of both devices (nrsupioctl.cpp) and the listings (nrsupenum.cpp).
NTSTATUS NrDispatchDeviceIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NrIoctlBeginEnum(PNrFileRecord Record, PCWSTR Name, ULONG Length);
NTSTATUS NrIoctlNextEntry(PNrFileRecord Record, PVOID Output, ULONG OutputLength, PULONG_PTR Information);
VOID NrFreeListing(PNrListing Listing);
