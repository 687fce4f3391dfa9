// The request channel's wire formats, shared by the driver and the serving process: the
// exchange block a serving thread passes with UMCB_IOCTL_EXCHANGE, the request record inside
// it, the request kinds and the channel device's control codes.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
// Every address and size in these records is 32 bits wide: the serving process's buffers
// live below 2 GiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define UMCB_MAX_PARAMETERS 6

// Parameter directions. The driver keeps them in its own copy of a record; they never
// travel in an exchange block, since both sides know them from the request kind.
#define UMCB_PARAMETER_FILLED_BY_SERVER 1
#define UMCB_PARAMETER_SUPPLIED_BY_DRIVER 2
#define UMCB_PARAMETER_BOTH 3

typedef struct _UMCB_PARAMETER {
    uint16_t Direction;
    uint16_t Tag;      // comes back unchanged
    uint32_t Length;   // bytes; an answer may lower it, never raise it
    uint32_t Address;  // in the serving process
    uint32_t Reserved;
} UMCB_PARAMETER, *PUMCB_PARAMETER;

// The 16 bytes of a request record whose meaning depends on the kind; they also carry
// values back.
typedef union _UMCB_SPECIFIC_FIELDS {
    uint8_t Bytes[16];
    uint32_t Ulong[4];
    uint64_t Ulonglong[2];
} UMCB_SPECIFIC_FIELDS;

typedef struct _UMCB_REQUEST_RECORD {
    uint16_t Kind;  // UmcbRequestKind
    uint16_t SubKind;
    uint32_t ParameterCount;  // at most UMCB_MAX_PARAMETERS
    // The fixed fields travel whole in both directions.
    uint64_t FileContext;
    uint64_t HandleContext;
    UMCB_SPECIFIC_FIELDS Specific;  // meaning given by the kind
    UMCB_PARAMETER Parameters[UMCB_MAX_PARAMETERS];
} UMCB_REQUEST_RECORD, *PUMCB_REQUEST_RECORD;

typedef struct _UMCB_EXCHANGE_BLOCK {
    uint32_t ReplyStatus;  // Windows error code of the answer to the previous request
    uint32_t DataBufferSize;
    uint32_t DataBufferAddress;
    uint32_t Reserved;
    UMCB_REQUEST_RECORD Request;  // in: the answered request; out: the next one
} UMCB_EXCHANGE_BLOCK, *PUMCB_EXCHANGE_BLOCK;

static_assert(sizeof(UMCB_PARAMETER) == 16, "UMCB_PARAMETER is 16 bytes");
static_assert(offsetof(UMCB_PARAMETER, Tag) == 2 && offsetof(UMCB_PARAMETER, Length) == 4 &&
                  offsetof(UMCB_PARAMETER, Address) == 8 && offsetof(UMCB_PARAMETER, Reserved) == 12,
              "UMCB_PARAMETER layout");
static_assert(sizeof(UMCB_REQUEST_RECORD) == 136, "UMCB_REQUEST_RECORD is 136 bytes");
static_assert(offsetof(UMCB_REQUEST_RECORD, SubKind) == 2 && offsetof(UMCB_REQUEST_RECORD, ParameterCount) == 4 &&
                  offsetof(UMCB_REQUEST_RECORD, FileContext) == 8 &&
                  offsetof(UMCB_REQUEST_RECORD, HandleContext) == 16 && offsetof(UMCB_REQUEST_RECORD, Specific) == 24 &&
                  offsetof(UMCB_REQUEST_RECORD, Parameters) == 40,
              "UMCB_REQUEST_RECORD layout");
static_assert(sizeof(UMCB_EXCHANGE_BLOCK) == 152, "UMCB_EXCHANGE_BLOCK is 152 bytes");
static_assert(offsetof(UMCB_EXCHANGE_BLOCK, DataBufferSize) == 4 &&
                  offsetof(UMCB_EXCHANGE_BLOCK, DataBufferAddress) == 8 &&
                  offsetof(UMCB_EXCHANGE_BLOCK, Reserved) == 12 && offsetof(UMCB_EXCHANGE_BLOCK, Request) == 16,
              "UMCB_EXCHANGE_BLOCK layout");

// The fixed fields, as one block of bytes copied in both directions.
#define UMCB_FIXED_FIELDS_OFFSET offsetof(UMCB_REQUEST_RECORD, FileContext)
#define UMCB_FIXED_FIELDS_SIZE 32
static_assert(UMCB_FIXED_FIELDS_OFFSET + UMCB_FIXED_FIELDS_SIZE == offsetof(UMCB_REQUEST_RECORD, Parameters),
              "the fixed fields end where the parameters begin");

typedef enum _UmcbRequestKind {
    UMCB_REQ_CREATE_FILE = 1,
    UMCB_REQ_CLOSE_FILE = 2,
    UMCB_REQ_GET_VOLUME_SIZE = 3,
    UMCB_REQ_GET_VOLUME_LABEL = 4,
    UMCB_REQ_ENUMERATE_DIRECTORY = 5,
    UMCB_REQ_READ_FILE = 6,
    UMCB_REQ_WRITE_FILE = 7,
    UMCB_REQ_GET_FILE_INFO = 8,
    UMCB_REQ_SET_FILE_ATTRIBUTES = 9,
    UMCB_REQ_SET_FILE_SIZES = 10,
    UMCB_REQ_RENAME_OR_MOVE = 11,
    UMCB_REQ_CAN_DELETE_FILE = 12,
    UMCB_REQ_SET_VOLUME_LABEL = 13,
    UMCB_REQ_ENUMERATE_NAMED_STREAMS = 14,
    UMCB_REQ_GET_SECURITY = 15,
    UMCB_REQ_SET_SECURITY = 16,
    UMCB_REQ_GET_FILE_NAME_BY_ID = 17,
    UMCB_REQ_FLUSH_FILE = 18,
    UMCB_REQ_CLEANUP_FILE = 19,
    UMCB_REQ_SET_VALID_DATA_LENGTH = 20,
    UMCB_REQ_ENUMERATE_HARD_LINKS = 21,
    UMCB_REQ_CREATE_HARD_LINK = 22,
    UMCB_REQ_FSCTL = 23,
    UMCB_REQ_QUERY_QUOTAS = 24,
    UMCB_REQ_SET_QUOTAS = 25,
    UMCB_REQ_SET_FS_CONTROL_INFO = 26,
    UMCB_REQ_QUERY_FS_CONTROL_INFO = 27,
} UmcbRequestKind;

#define UMCB_REQUEST_KIND_COUNT 27

// Control codes of the channel device: device type 0x22 (FILE_DEVICE_UNKNOWN), any access,
// functions 0x800 to 0x809, METHOD_BUFFERED except the exchange (METHOD_NEITHER).
#define UMCB_CTL_CODE(Function, Method) ((0x22u << 16) | ((uint32_t)(Function) << 2) | (uint32_t)(Method))

#define UMCB_IOCTL_ATTACH_THREAD UMCB_CTL_CODE(0x800, 0)                // 0x222000
#define UMCB_IOCTL_EXCHANGE UMCB_CTL_CODE(0x801, 3)                     // 0x222007
#define UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME UMCB_CTL_CODE(0x802, 0)  // 0x222008
#define UMCB_IOCTL_GET_ORIGINATOR_TOKEN UMCB_CTL_CODE(0x803, 0)         // 0x22200C
#define UMCB_IOCTL_RESET_TIMEOUT UMCB_CTL_CODE(0x804, 0)                // 0x222010
#define UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID UMCB_CTL_CODE(0x805, 0)    // 0x222014
#define UMCB_IOCTL_SET_MAX_WAITING_THREADS UMCB_CTL_CODE(0x806, 0)      // 0x222018
#define UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID UMCB_CTL_CODE(0x807, 0)     // 0x22201C
#define UMCB_IOCTL_GET_THREAD_TOKEN UMCB_CTL_CODE(0x808, 0)             // 0x222020
#define UMCB_IOCTL_GET_PROCESS_IMAGE_NAME UMCB_CTL_CODE(0x809, 0)       // 0x222024

static_assert(UMCB_IOCTL_ATTACH_THREAD == 0x222000 && UMCB_IOCTL_EXCHANGE == 0x222007 &&
                  UMCB_IOCTL_GET_ORIGINATOR_PROCESS_NAME == 0x222008 && UMCB_IOCTL_GET_ORIGINATOR_TOKEN == 0x22200C &&
                  UMCB_IOCTL_RESET_TIMEOUT == 0x222010 && UMCB_IOCTL_GET_ORIGINATOR_PROCESS_ID == 0x222014 &&
                  UMCB_IOCTL_SET_MAX_WAITING_THREADS == 0x222018 && UMCB_IOCTL_GET_ORIGINATOR_THREAD_ID == 0x22201C &&
                  UMCB_IOCTL_GET_THREAD_TOKEN == 0x222020 && UMCB_IOCTL_GET_PROCESS_IMAGE_NAME == 0x222024,
              "channel control codes");
