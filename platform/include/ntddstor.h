// Storage device control codes and their records, common to every kind of storage device.
#pragma once

#include "nt/devioctl.h"

// The device interface class a disk class driver announces for each disk it starts.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// CTL_CODE puts this in the top 16 bits, then access at bit 14, function at bit 2 and method at
// bit 0. Function 0x0202 with read access is 0x2D0000 + 0x4000 + 0x808 = 0x2D4808.
#define IOCTL_STORAGE_BASE 0x0000002d
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
// Differs from IOCTL_STORAGE_CHECK_VERIFY only in the access bits (0x2D0800 against 0x2D4800), so
// a handle opened without read access can send it. A dispatch switch needs a case for both.
#define IOCTL_STORAGE_CHECK_VERIFY2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECT_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES CTL_CODE(IOCTL_STORAGE_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_HOTPLUG_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0305, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_STORAGE_CHECK_VERIFY2 == 0x2D0800 && IOCTL_STORAGE_EJECT_MEDIA == 0x2D4808);
static_assert(IOCTL_STORAGE_GET_MEDIA_TYPES == 0x2D0C00 && IOCTL_STORAGE_GET_HOTPLUG_INFO == 0x2D0C14);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);

typedef enum _MEDIA_TYPE { Unknown = 0, F3_1Pt44_512 = 2, RemovableMedia = 0x0B, FixedMedia = 0x0C } MEDIA_TYPE;

// Four bytes of Size and four one-byte flags give the asserted 8; a wider flag type would move the
// fields after it.
typedef struct _STORAGE_HOTPLUG_INFO {
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

typedef enum _STORAGE_PROPERTY_ID { StorageDeviceProperty = 0, StorageAdapterProperty = 1 } STORAGE_PROPERTY_ID;
typedef enum _STORAGE_QUERY_TYPE { PropertyStandardQuery = 0, PropertyExistsQuery = 1 } STORAGE_QUERY_TYPE;
typedef enum _STORAGE_BUS_TYPE { BusTypeUnknown = 0, BusTypeAta = 3 } STORAGE_BUS_TYPE;

// AdditionalParameters starts at offset 8; its single byte is padded to the enum alignment, which
// makes 12 rather than 9.
typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// The offsets count bytes from the start of this descriptor, not from RawDeviceProperties, and
// lead to text behind the fixed part. The whole can therefore be longer than sizeof, which ends in
// three bytes of padding after offset 36.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// BusType is one byte here but a four-byte enum in the device descriptor, so the two layouts
// cannot be shared. It sits at offset 24, a padding byte follows, the versions take 26 and 28, and
// the tail is padded from 30 to 32.
typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    UCHAR BusType;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);
