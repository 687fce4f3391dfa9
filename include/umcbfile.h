// The records of the file requests (kinds 2 and 8 to 22) that the driver and the serving
// process share besides the request record itself: the file information block of kind 8,
// the close notice's fields, and the field values both sides read the same way.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Kind 8's answer: parameter 0, little-endian, times in 100 ns units since 1601.
typedef struct _UMCB_FILE_INFORMATION {
    uint64_t CreationTime;
    uint64_t LastAccessTime;
    uint64_t LastWriteTime;
    uint64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint64_t FileId;
    uint32_t FileAttributes;
    uint32_t NumberOfLinks;
} UMCB_FILE_INFORMATION, *PUMCB_FILE_INFORMATION;

static_assert(sizeof(UMCB_FILE_INFORMATION) == 64, "UMCB_FILE_INFORMATION is 64 bytes");
static_assert(offsetof(UMCB_FILE_INFORMATION, EndOfFile) == 32 && offsetof(UMCB_FILE_INFORMATION, FileId) == 48 &&
                  offsetof(UMCB_FILE_INFORMATION, FileAttributes) == 56 &&
                  offsetof(UMCB_FILE_INFORMATION, NumberOfLinks) == 60,
              "UMCB_FILE_INFORMATION layout");

// Kind 8, u16 at record byte 26: the optional name buffers that follow the path, packed.
#define UMCB_FILE_INFO_SHORT_NAME 0x1
#define UMCB_FILE_INFO_STORED_NAME 0x2

// Kind 8 with this one-character name asks whether the directory is empty.
#define UMCB_DIRECTORY_EMPTY_NAME u'*'

// Kind 10: a size of all ones leaves that size as it is.
#define UMCB_SIZE_UNCHANGED UINT64_MAX

// Sub-kinds of the notices (kinds 2 and 19): a handle of the volume itself, or of a file or
// directory.
#define UMCB_SUBKIND_VOLUME 1
#define UMCB_SUBKIND_FILE 2

// Kind 19, the cleanup notice: no parameters and no specific fields; the file context is 0
// for the volume. Its answer carries nothing the driver reads.

// Kind 2, the close notice: the specific fields of sub-kind 2 (record bytes 24 to 39), and
// its one parameter (direction 2, 16 bytes). Sub-kind 1 has no parameter and file context 0.
typedef struct _UMCB_CLOSE_FIELDS {
    uint64_t AllocationSize;  // after a truncation at close, or UMCB_SIZE_UNCHANGED
    uint32_t Flags;           // UMCB_CLOSE_*
    uint32_t Reserved;        // not written
} UMCB_CLOSE_FIELDS, *PUMCB_CLOSE_FIELDS;

typedef struct _UMCB_CLOSE_TIMES {
    uint64_t LastAccessTime;  // valid with UMCB_CLOSE_LAST_ACCESS_VALID
    uint64_t LastWriteTime;   // valid with UMCB_CLOSE_LAST_WRITE_VALID
} UMCB_CLOSE_TIMES, *PUMCB_CLOSE_TIMES;

#define UMCB_CLOSE_LAST_WRITE_VALID 0x2
#define UMCB_CLOSE_LAST_ACCESS_VALID 0x4
#define UMCB_CLOSE_DELETED 0x8  // the name is deleted; the only flag the driver sets

static_assert(sizeof(UMCB_CLOSE_FIELDS) == 16 && offsetof(UMCB_CLOSE_FIELDS, Flags) == 8 &&
                  offsetof(UMCB_CLOSE_FIELDS, Reserved) == 12,
              "UMCB_CLOSE_FIELDS layout");
static_assert(sizeof(UMCB_CLOSE_TIMES) == 16 && offsetof(UMCB_CLOSE_TIMES, LastWriteTime) == 8,
              "UMCB_CLOSE_TIMES layout");
