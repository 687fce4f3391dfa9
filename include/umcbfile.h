// The records of the create requests (kinds 1 and 17) and of the file requests (kinds 2 and
// 6 to 22) that the driver and the serving process share besides the request record itself:
// the per-kind layouts of the record's first 40 bytes, the file information block of kind 8,
// the close notice's fields, and the field values both sides read the same way.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "umcb.h"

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

// Sub-kinds of the opens and of the notices (kinds 1, 2 and 19): a handle of the volume
// itself, or of a file or directory.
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

//
// Kind 1, an open announced to the serving process: sub-kind 1 opens the volume itself,
// sub-kind 2 a file or directory by its path. The record's first 40 bytes as the driver
// sends them, and as the serving process answers them.
//
typedef struct _UMCB_CREATE_FILE_REQUEST {
    uint16_t Kind;
    uint16_t SubKind;
    uint32_t ParameterCount;
    uint64_t FileContext;  // 0 while the serving process does not know the file
    uint32_t CreateOptions;  // the low 24 bits of the open's options
    uint32_t DesiredAccess;
    uint16_t ShareAccess;
    uint16_t CreateDisposition;  // FILE_SUPERSEDE 0 to FILE_OVERWRITE_IF 5
    uint16_t FileAttributes;
    uint16_t Reserved;
    uint64_t AllocationSize;  // only when it grows the file, else 0
} UMCB_CREATE_FILE_REQUEST, *PUMCB_CREATE_FILE_REQUEST;

typedef struct _UMCB_CREATE_FILE_REPLY {
    uint16_t Kind;
    uint16_t SubKind;  // must come back 1 or 2
    uint32_t ParameterCount;
    uint64_t FileContext;  // sub-kind 2; the driver keeps the low 32 bits of each context
    uint64_t HandleContext;
    uint32_t BackingFileHandle;  // a handle of the serving process, with UMCB_CREATE_BACKING_HANDLE
    uint32_t Reserved;
    uint32_t ReplyFlags;  // UMCB_CREATE_BACKING_HANDLE and the backing routing flags
    uint32_t Reserved2;
} UMCB_CREATE_FILE_REPLY, *PUMCB_CREATE_FILE_REPLY;

static_assert(sizeof(UMCB_CREATE_FILE_REQUEST) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, FileContext) == 8 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, CreateOptions) == 16 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, DesiredAccess) == 20 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, ShareAccess) == 24 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, CreateDisposition) == 26 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, FileAttributes) == 28 &&
                  offsetof(UMCB_CREATE_FILE_REQUEST, AllocationSize) == 32,
              "UMCB_CREATE_FILE_REQUEST layout");
static_assert(sizeof(UMCB_CREATE_FILE_REPLY) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_CREATE_FILE_REPLY, SubKind) == 2 &&
                  offsetof(UMCB_CREATE_FILE_REPLY, FileContext) == 8 &&
                  offsetof(UMCB_CREATE_FILE_REPLY, HandleContext) == 16 &&
                  offsetof(UMCB_CREATE_FILE_REPLY, BackingFileHandle) == 24 &&
                  offsetof(UMCB_CREATE_FILE_REPLY, ReplyFlags) == 32,
              "UMCB_CREATE_FILE_REPLY layout");

// The reply flags: bit 31 says a backing-file handle came back; bits 0 to 30 are that
// backing file's routing flags.
#define UMCB_CREATE_BACKING_HANDLE 0x80000000u
#define UMCB_CREATE_ROUTING_MASK 0x7FFFFFFFu

// Kind 1's parameter slots, all supplied by the driver. A slot below the count that is not
// in use is left empty; sub-kind 1 carries only the originator ids, in slot 0.
#define UMCB_CREATE_SLOT_NAME 0        // the path from the volume root, with its NUL counted
#define UMCB_CREATE_SLOT_SECURITY 1    // a self-relative descriptor of a creation
#define UMCB_CREATE_SLOT_ORIGINATOR 2  // UMCB_ORIGINATOR_IDS
#define UMCB_CREATE_VOLUME_SLOT_ORIGINATOR 0

typedef struct _UMCB_ORIGINATOR_IDS {
    uint32_t ProcessId;
    uint32_t ThreadId;
} UMCB_ORIGINATOR_IDS;

static_assert(sizeof(UMCB_ORIGINATOR_IDS) == 8 && offsetof(UMCB_ORIGINATOR_IDS, ThreadId) == 4,
              "UMCB_ORIGINATOR_IDS layout");

//
// Kind 17, a file's path by its id. The serving process fills slot 0 with the path from the
// volume root, UTF-16 without a NUL, and answers its length in bytes; bytes 16 to 39 and the
// sub-kind carry nothing.
//
typedef struct _UMCB_FILE_NAME_BY_ID_REQUEST {
    uint16_t Kind;
    uint16_t SubKind;
    uint32_t ParameterCount;  // 1
    uint64_t FileId;
    uint8_t Unused[24];
} UMCB_FILE_NAME_BY_ID_REQUEST, *PUMCB_FILE_NAME_BY_ID_REQUEST;

static_assert(sizeof(UMCB_FILE_NAME_BY_ID_REQUEST) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_FILE_NAME_BY_ID_REQUEST, FileId) == 8,
              "UMCB_FILE_NAME_BY_ID_REQUEST layout");

#define UMCB_FILE_NAME_BY_ID_SLOT_NAME 0

//
// Kinds 6 and 7, a read or a write of a file's data: the record's first 40 bytes. Parameter 0
// holds the data: filled by the serving process for a read (its answered length is the
// bytes read), supplied by the driver for a write. The sub-kind is UMCB_SUBKIND_FILE with a
// file context, else UMCB_SUBKIND_VOLUME.
//
typedef struct _UMCB_TRANSFER_REQUEST {
    uint16_t Kind;
    uint16_t SubKind;
    uint32_t ParameterCount;  // 1
    uint64_t FileContext;
    uint64_t HandleContext;  // 0 without a handle
    uint64_t Offset;
    uint32_t Length;
    uint32_t Unused;
} UMCB_TRANSFER_REQUEST, *PUMCB_TRANSFER_REQUEST;

// Kind 7's answer: the bytes written travel in the low 32 bits of the file context.
typedef struct _UMCB_WRITE_FILE_REPLY {
    uint16_t Kind;
    uint16_t SubKind;
    uint32_t ParameterCount;
    uint32_t BytesWritten;
    uint32_t FileContextHigh;  // not read
    uint8_t Unused[24];
} UMCB_WRITE_FILE_REPLY, *PUMCB_WRITE_FILE_REPLY;

static_assert(sizeof(UMCB_TRANSFER_REQUEST) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_TRANSFER_REQUEST, FileContext) == 8 &&
                  offsetof(UMCB_TRANSFER_REQUEST, HandleContext) == 16 &&
                  offsetof(UMCB_TRANSFER_REQUEST, Offset) == 24 && offsetof(UMCB_TRANSFER_REQUEST, Length) == 32 &&
                  offsetof(UMCB_TRANSFER_REQUEST, Unused) == 36,
              "UMCB_TRANSFER_REQUEST layout");
static_assert(sizeof(UMCB_WRITE_FILE_REPLY) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_WRITE_FILE_REPLY, BytesWritten) == 8,
              "UMCB_WRITE_FILE_REPLY layout");

#define UMCB_TRANSFER_SLOT_DATA 0

//
// Kind 18, the flush notice: the file context, or 0 for the whole volume. No parameters; the
// sub-kind and bytes 16 to 39 are not written, and only the answer's status is read.
//
typedef struct _UMCB_FLUSH_FILE_REQUEST {
    uint16_t Kind;
    uint16_t SubKind;  // not written
    uint32_t ParameterCount;  // 0
    uint64_t FileContext;
    uint8_t Unused[24];
} UMCB_FLUSH_FILE_REQUEST, *PUMCB_FLUSH_FILE_REQUEST;

static_assert(sizeof(UMCB_FLUSH_FILE_REQUEST) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_FLUSH_FILE_REQUEST, FileContext) == 8,
              "UMCB_FLUSH_FILE_REQUEST layout");

//
// Kind 5, a directory listing: the entries of the directory open named by its handle
// context, written by the serving process in the layout of the information class straight
// into parameter 0 (the caller's buffer; its answered length is the bytes of entries). With
// UMCB_ENUMERATE_INDEX_SPECIFIED parameter 1 names the entry to resume after, else, when
// present, it is the search pattern; both UTF-16 without a NUL.
//
typedef struct _UMCB_ENUMERATE_DIRECTORY_REQUEST {
    uint16_t Kind;
    uint16_t SubKind;         // 0
    uint32_t ParameterCount;  // 2 with a pattern, else 1
    uint64_t HandleContext;
    uint32_t FileIndex;  // with UMCB_ENUMERATE_INDEX_SPECIFIED: the entries to skip after the name
    uint32_t Unused;
    uint32_t InformationClass;  // 1, 2, 3, 12, 37 or 38
    uint32_t Flags;             // UMCB_ENUMERATE_*
    uint8_t Unused2[8];
} UMCB_ENUMERATE_DIRECTORY_REQUEST, *PUMCB_ENUMERATE_DIRECTORY_REQUEST;

static_assert(sizeof(UMCB_ENUMERATE_DIRECTORY_REQUEST) == offsetof(UMCB_REQUEST_RECORD, Parameters) &&
                  offsetof(UMCB_ENUMERATE_DIRECTORY_REQUEST, HandleContext) == 8 &&
                  offsetof(UMCB_ENUMERATE_DIRECTORY_REQUEST, FileIndex) == 16 &&
                  offsetof(UMCB_ENUMERATE_DIRECTORY_REQUEST, InformationClass) == 24 &&
                  offsetof(UMCB_ENUMERATE_DIRECTORY_REQUEST, Flags) == 28,
              "UMCB_ENUMERATE_DIRECTORY_REQUEST layout");

#define UMCB_ENUMERATE_RESTART_SCAN 0x1
#define UMCB_ENUMERATE_SINGLE_ENTRY 0x2
#define UMCB_ENUMERATE_INDEX_SPECIFIED 0x4

#define UMCB_ENUMERATE_SLOT_BUFFER 0
#define UMCB_ENUMERATE_SLOT_PATTERN 1
