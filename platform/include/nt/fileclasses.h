// The information classes of the native file services and the records of the file, directory
// and volume classes that file systems fill and their callers read, with their Windows
// layouts: the kernel's headers and user mode's winternl.h share them.
#pragma once

#include "nativetypes.h"

// Fixed in width, as the object classes: a caller may name any class, and one not served is
// refused, not undefined.
typedef enum _FILE_INFORMATION_CLASS : int {
    // The numbers are the interface: after this one they count up by position, so
    // FileBasicInformation is 4 and FileStandardInformation 5. Inserting or reordering a name
    // would renumber those behind it for callers already built.
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation,
    FileBothDirectoryInformation,
    FileBasicInformation,
    FileStandardInformation,
    FileInternalInformation,
    FileEaInformation,
    FileAccessInformation,
    FileNameInformation,
    FileRenameInformation,
    FileLinkInformation,
    FileNamesInformation,
    FileDispositionInformation,
    FilePositionInformation,
    FileFullEaInformation,
    FileModeInformation,
    FileAlignmentInformation,
    FileAllInformation,
    FileAllocationInformation,
    FileEndOfFileInformation,
    FileAlternateNameInformation,
    FileStreamInformation,
    FilePipeInformation,
    FilePipeLocalInformation,
    FilePipeRemoteInformation,
    FileMailslotQueryInformation,
    FileMailslotSetInformation,
    FileCompressionInformation,
    FileObjectIdInformation,
    FileCompletionInformation,
    FileMoveClusterInformation,
    FileQuotaInformation,
    FileReparsePointInformation,
    FileNetworkOpenInformation,
    FileAttributeTagInformation,
    FileTrackingInformation,
    FileIdBothDirectoryInformation,
    FileIdFullDirectoryInformation,
    FileValidDataLengthInformation,
    FileShortNameInformation,
    // Counting restarts here at an explicit value; without it this name would become 41, one after
    // FileShortNameInformation. The skipped numbers have no name here but can still arrive in a
    // call.
    FileHardLinkInformation = 46,
    FileNetworkPhysicalNameInformation = 49,
    // Marks the end of the range and has no record of its own.
    FileMaximumInformation = 76
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

// The information records that file systems and their user-mode peers exchange.
typedef struct _FILE_BASIC_INFORMATION {
    // Times are counts of 100-nanosecond intervals since the start of 1601, in UTC.
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;
// Four times take 32 bytes and the attributes 4; the 8-byte alignment of LARGE_INTEGER pads the 36
// to 40. Those last 4 bytes travel with the record, so a filler should clear them.
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "FILE_BASIC_INFORMATION is 40 bytes");

typedef struct _FILE_STANDARD_INFORMATION {
    // Space reserved on the volume, usually rounded up to whole allocation units, whereas
    // EndOfFile is the length of the data in bytes.
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
// The two flags lie at offsets 20 and 21, and two bytes of padding complete the 24.
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24 && FIELD_OFFSET(FILE_STANDARD_INFORMATION, DeletePending) == 20,
              "FILE_STANDARD_INFORMATION layout");

// Joins the times and attributes of the basic record with the sizes of the standard one, so one
// query replaces two. The attributes move behind the sizes, to offset 48, so only the first 32
// bytes match FILE_BASIC_INFORMATION.
typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;
static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56 &&
                  FIELD_OFFSET(FILE_NETWORK_OPEN_INFORMATION, FileAttributes) == 48,
              "FILE_NETWORK_OPEN_INFORMATION layout");

// The number identifies the file within its volume; it says nothing across volumes.
typedef struct _FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
} FILE_INTERNAL_INFORMATION, *PFILE_INTERNAL_INFORMATION;

typedef struct _FILE_EA_INFORMATION {
    ULONG EaSize;
} FILE_EA_INFORMATION, *PFILE_EA_INFORMATION;

// The rights granted to the handle that is queried, not what the file's security would allow.
typedef struct _FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
} FILE_ACCESS_INFORMATION, *PFILE_ACCESS_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_MODE_INFORMATION {
    ULONG Mode;
} FILE_MODE_INFORMATION, *PFILE_MODE_INFORMATION;

typedef struct _FILE_ALIGNMENT_INFORMATION {
    // A mask, one less than the alignment in bytes: 0 allows any address, 511 demands a multiple
    // of 512.
    ULONG AlignmentRequirement;
} FILE_ALIGNMENT_INFORMATION, *PFILE_ALIGNMENT_INFORMATION;

// The name runs on past the declared array, and its end is given by FileNameLength, not by a
// terminator. A five-character name has length 10 and makes a record of 4 + 10 = 14 bytes.
typedef struct _FILE_NAME_INFORMATION {
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

// Nests the single-class records in a fixed order, so one query can fill each part just as its own
// class would.
typedef struct _FILE_ALL_INFORMATION {
    FILE_BASIC_INFORMATION BasicInformation;
    FILE_STANDARD_INFORMATION StandardInformation;
    FILE_INTERNAL_INFORMATION InternalInformation;
    FILE_EA_INFORMATION EaInformation;
    FILE_ACCESS_INFORMATION AccessInformation;
    FILE_POSITION_INFORMATION PositionInformation;
    FILE_MODE_INFORMATION ModeInformation;
    FILE_ALIGNMENT_INFORMATION AlignmentInformation;
    // Has to stay last, because its text grows beyond the structure.
    FILE_NAME_INFORMATION NameInformation;
} FILE_ALL_INFORMATION, *PFILE_ALL_INFORMATION;
// Each offset is the sum of the parts before it: 40 + 24 = 64, + 8 = 72, + 4 = 76, + 4 = 80, and
// so on to 96. The name's text begins at 100, after its length, so the 104 includes room for one
// character and two bytes of padding.
static_assert(FIELD_OFFSET(FILE_ALL_INFORMATION, StandardInformation) == 40 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, InternalInformation) == 64 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, EaInformation) == 72 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, AccessInformation) == 76 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, PositionInformation) == 80 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, ModeInformation) == 88 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, AlignmentInformation) == 92 &&
                  FIELD_OFFSET(FILE_ALL_INFORMATION, NameInformation) == 96 && sizeof(FILE_ALL_INFORMATION) == 104,
              "FILE_ALL_INFORMATION layout");

typedef struct _FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    // Has a meaning only when FileAttributes marks the file as a reparse point.
    ULONG ReparseTag;
} FILE_ATTRIBUTE_TAG_INFORMATION, *PFILE_ATTRIBUTE_TAG_INFORMATION;
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION) == 8, "FILE_ATTRIBUTE_TAG_INFORMATION is 8 bytes");

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;

// The valid length is how far the data has really been written; it cannot lie beyond the end of
// file, and bytes between the two read as zeros.
typedef struct _FILE_VALID_DATA_LENGTH_INFORMATION {
    LARGE_INTEGER ValidDataLength;
} FILE_VALID_DATA_LENGTH_INFORMATION, *PFILE_VALID_DATA_LENGTH_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
    // TRUE marks the file for deletion once its last handle is closed; FALSE takes the mark back.
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

// Rename and link share one record: the new name is absolute, or relative to RootDirectory,
// or (neither) a name in the file's own directory.
typedef struct _FILE_RENAME_INFORMATION {
    // One byte, followed by padding up to the handle's alignment. With 8-byte handles
    // RootDirectory is at 8, FileNameLength at 16 and FileName at 20; no assertion guards these
    // offsets.
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION, FILE_LINK_INFORMATION, *PFILE_LINK_INFORMATION;

typedef struct _FILE_DIRECTORY_INFORMATION {
    // Bytes from the start of this entry to the start of the next, and zero in the last one.
    // Entries are kept 8-byte aligned: a five-character name ends at 64 + 10 = 74, so the next
    // entry starts at 80.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    // Comes before AllocationSize here, the reverse of the standard and network-open records, so
    // the pair cannot be block-copied between them.
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    // In bytes and without a terminator; a reader must take the name's end from here.
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_DIRECTORY_INFORMATION, *PFILE_DIRECTORY_INFORMATION;
static_assert(FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileName) == 64, "FILE_DIRECTORY_INFORMATION layout");

// Repeats the plain directory record up to offset 64, then puts EaSize where the name was, which
// moves the name to 68.
typedef struct _FILE_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    WCHAR FileName[1];
} FILE_FULL_DIR_INFORMATION, *PFILE_FULL_DIR_INFORMATION;
// The structure's size is 72 because of tail padding, so a buffer calculation has to start from
// FIELD_OFFSET of FileName; sizeof would count 4 bytes too many before the name.
static_assert(FIELD_OFFSET(FILE_FULL_DIR_INFORMATION, FileName) == 68, "FILE_FULL_DIR_INFORMATION layout");

typedef struct _FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // Bytes used in ShortName, zero when there is no short name. It is a single byte, so one byte
    // of padding follows before the characters.
    CCHAR ShortNameLength;
    // Twelve characters hold an 8.3 name: eight, a dot and three. The array always occupies its 24
    // bytes, however short the name, and need not be terminated.
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;
// ShortName starts at 70 and takes 24 bytes, so the long name follows at 94 with no gap.
static_assert(FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileName) == 94, "FILE_BOTH_DIR_INFORMATION layout");

typedef struct _FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    // Needs 8-byte alignment: the short name ends at 94, two bytes are skipped, and the identifier
    // at 96 pushes the name to 104.
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_BOTH_DIR_INFORMATION, *PFILE_ID_BOTH_DIR_INFORMATION;
static_assert(FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104, "FILE_ID_BOTH_DIR_INFORMATION layout");
// Pins the offsets that the directory records have in common, so that code can fill the part up to
// FileNameLength in one way and switch on the class only for what follows. A field added to one
// record's front would break that.
static_assert(FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, ChangeTime) == 32 &&
                  FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, EndOfFile) == 40 &&
                  FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, AllocationSize) == 48 &&
                  FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileAttributes) == 56 &&
                  FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileNameLength) == 60 &&
                  FIELD_OFFSET(FILE_FULL_DIR_INFORMATION, EaSize) == 64 &&
                  FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, ShortNameLength) == 68 &&
                  FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, ShortName) == 70 &&
                  FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, ShortName) == 70 &&
                  FIELD_OFFSET(FILE_ID_BOTH_DIR_INFORMATION, FileId) == 96,
              "directory records: the shared fixed part");

typedef struct _FILE_ID_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // With no short name before it, EaSize ends at 68 and alignment places the identifier at 72,
    // not at the 96 of the record that has both.
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_FULL_DIR_INFORMATION, *PFILE_ID_FULL_DIR_INFORMATION;
static_assert(FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileId) == 72 &&
                  FIELD_OFFSET(FILE_ID_FULL_DIR_INFORMATION, FileName) == 80,
              "FILE_ID_FULL_DIR_INFORMATION layout");

// Shares only its first two fields with the other directory records: the length is at 8 instead of
// 60. Code written for their common part must not be used on it.
typedef struct _FILE_NAMES_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAMES_INFORMATION, *PFILE_NAMES_INFORMATION;
static_assert(FIELD_OFFSET(FILE_NAMES_INFORMATION, FileNameLength) == 8 &&
                  FIELD_OFFSET(FILE_NAMES_INFORMATION, FileName) == 12,
              "FILE_NAMES_INFORMATION layout");

// Volume information.
typedef struct _FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;  // bytes
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;
// The flag at 16 leaves one byte of padding before the two-byte characters. Since sizeof is 24,
// the space a label needs is 18 plus VolumeLabelLength.
static_assert(FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18, "FILE_FS_VOLUME_INFORMATION layout");

typedef struct _FILE_FS_LABEL_INFORMATION {
    ULONG VolumeLabelLength;
    WCHAR VolumeLabel[1];
} FILE_FS_LABEL_INFORMATION, *PFILE_FS_LABEL_INFORMATION;
static_assert(FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel) == 4, "FILE_FS_LABEL_INFORMATION layout");

// Sizes are in allocation units, and bytes come from multiplying three fields: 1000 units of 8
// sectors of 512 bytes are 4,096,000 bytes. The product needs 64-bit arithmetic.
typedef struct _FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_SIZE_INFORMATION, *PFILE_FS_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24, "FILE_FS_SIZE_INFORMATION is 24 bytes");

typedef struct _FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    // What the caller may still use, which a quota can make smaller than the volume's actual free
    // space in the next field.
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_FULL_SIZE_INFORMATION, *PFILE_FS_FULL_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_FULL_SIZE_INFORMATION) == 32, "FILE_FS_FULL_SIZE_INFORMATION is 32 bytes");

typedef struct _FILE_FS_DEVICE_INFORMATION {
    // Takes the FILE_DEVICE_ values, such as 7 for FILE_DEVICE_DISK.
    ULONG DeviceType;  // DEVICE_TYPE
    ULONG Characteristics;
} FILE_FS_DEVICE_INFORMATION, *PFILE_FS_DEVICE_INFORMATION;

typedef struct _FILE_FS_ATTRIBUTE_INFORMATION {
    // A combination of the FILE_ capability bits defined further down.
    ULONG FileSystemAttributes;
    // Counts characters, while the length after it counts bytes.
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength;  // bytes
    WCHAR FileSystemName[1];
} FILE_FS_ATTRIBUTE_INFORMATION, *PFILE_FS_ATTRIBUTE_INFORMATION;
static_assert(FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12,
              "FILE_FS_ATTRIBUTE_INFORMATION layout");

typedef struct _FILE_FS_CONTROL_INFORMATION {
    LARGE_INTEGER FreeSpaceStartFiltering;
    LARGE_INTEGER FreeSpaceThreshold;
    LARGE_INTEGER FreeSpaceStopFiltering;
    LARGE_INTEGER DefaultQuotaThreshold;
    LARGE_INTEGER DefaultQuotaLimit;
    ULONG FileSystemControlFlags;
} FILE_FS_CONTROL_INFORMATION, *PFILE_FS_CONTROL_INFORMATION;
// Five 8-byte values and one ULONG make 44 bytes, padded to 48.
static_assert(sizeof(FILE_FS_CONTROL_INFORMATION) == 48, "FILE_FS_CONTROL_INFORMATION is 48 bytes");

typedef struct _FILE_FS_SECTOR_SIZE_INFORMATION {
    ULONG LogicalBytesPerSector;
    ULONG PhysicalBytesPerSectorForAtomicity;
    ULONG PhysicalBytesPerSectorForPerformance;
    ULONG FileSystemEffectivePhysicalBytesPerSectorForAtomicity;
    ULONG Flags;
    ULONG ByteOffsetForSectorAlignment;
    ULONG ByteOffsetForPartitionAlignment;
} FILE_FS_SECTOR_SIZE_INFORMATION, *PFILE_FS_SECTOR_SIZE_INFORMATION;
// Seven ULONGs need no alignment beyond 4, so this record has no padding.
static_assert(sizeof(FILE_FS_SECTOR_SIZE_INFORMATION) == 28, "FILE_FS_SECTOR_SIZE_INFORMATION is 28 bytes");

// What a file system reports it keeps.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
// Separate from case-sensitive search: a volume can keep the case of a name as written and still
// match it regardless of case.
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_FILE_COMPRESSION 0x00000010
#define FILE_VOLUME_QUOTAS 0x00000020
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080
// Describes the whole volume as compressed, whereas FILE_FILE_COMPRESSION says that single files
// can be.
#define FILE_VOLUME_IS_COMPRESSED 0x00008000
#define FILE_SUPPORTS_OBJECT_IDS 0x00010000
#define FILE_SUPPORTS_ENCRYPTION 0x00020000
#define FILE_NAMED_STREAMS 0x00040000
#define FILE_READ_ONLY_VOLUME 0x00080000
#define FILE_SUPPORTS_HARD_LINKS 0x00400000
#define FILE_SUPPORTS_OPEN_BY_FILE_ID 0x01000000

// Fixed in width for the same reason.
typedef enum _FSINFOCLASS : int {
    // Numbered from 1 on its own, so a value means nothing without knowing which service it was
    // passed to: 1 is the volume record here and FileDirectoryInformation among the file classes.
    FileFsVolumeInformation = 1,
    FileFsLabelInformation,
    FileFsSizeInformation,
    FileFsDeviceInformation,
    FileFsAttributeInformation,
    FileFsControlInformation,
    FileFsFullSizeInformation,
    FileFsObjectIdInformation,
    FileFsDriverPathInformation,
    FileFsVolumeFlagsInformation,
    FileFsSectorSizeInformation,
    // Takes the value after the last class, 12 now, and moves by itself when a class is added
    // before it.
    FileFsMaximumInformation
} FS_INFORMATION_CLASS, *PFS_INFORMATION_CLASS;
