// The quota requests' records shared by the driver and the serving process (kinds 24 and
// 25): the query block of kind 24, and the record fields both kinds read the same way.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "umcb.h"

// Kind 24, parameter 0 (both ways, little-endian): this head, the caller's SID list
// (FILE_GET_QUOTA_INFORMATION entries) and the SID the scan starts at.
typedef struct _UMCB_QUOTA_QUERY_BLOCK {
    uint32_t BlockSize;  // the head, the SID list and the start SID
    uint8_t ReturnSingleEntry;
    uint8_t RestartScan;
    uint16_t Reserved;
    uint32_t StartSidOffset;  // from the block's start; 0 without a start SID
    uint32_t OutputLength;    // in: the caller's buffer; out: the bytes written there
    uint32_t SidListLength;
    uint32_t Reserved2;
} UMCB_QUOTA_QUERY_BLOCK, *PUMCB_QUOTA_QUERY_BLOCK;

static_assert(sizeof(UMCB_QUOTA_QUERY_BLOCK) == 24, "UMCB_QUOTA_QUERY_BLOCK is 24 bytes");
static_assert(offsetof(UMCB_QUOTA_QUERY_BLOCK, ReturnSingleEntry) == 4 &&
                  offsetof(UMCB_QUOTA_QUERY_BLOCK, RestartScan) == 5 &&
                  offsetof(UMCB_QUOTA_QUERY_BLOCK, StartSidOffset) == 8 &&
                  offsetof(UMCB_QUOTA_QUERY_BLOCK, OutputLength) == 12 &&
                  offsetof(UMCB_QUOTA_QUERY_BLOCK, SidListLength) == 16,
              "UMCB_QUOTA_QUERY_BLOCK layout");

// Kinds 24 and 25 carry the handle context at record byte 8 (the FileContext field). Kind
// 24's answer: a non-zero u8 at record byte 16 (the HandleContext field, sent as 0) has
// parameter 1's returned length stand for the block's output length.
#define UMCB_QUOTA_SLOT_BLOCK 0
#define UMCB_QUOTA_SLOT_OUTPUT 1
#define UMCB_QUOTA_SLOT_ENTRIES 0
