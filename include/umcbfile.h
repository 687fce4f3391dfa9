// The records of the file requests (kinds 8 to 22) that the driver and the serving process
// share besides the request record itself: the file information block of kind 8, and the
// field values both sides read the same way.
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
