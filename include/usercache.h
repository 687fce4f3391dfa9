// The block cache in the serving process's own memory: the records the driver and the serving
// process's cache memory thread share. The serving process reserves a region for blocks, hands
// the driver a UserCacheDescriptor's address with FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE, and
// answers the driver's requests in the control page: it commits or releases the asked pages
// when the request event is set, then sets the completion event.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// 32 bytes, little-endian; 32-bit values sign-extended to 64 bits.
typedef struct UserCacheDescriptor {
    uint64_t RequestEvent;     // handle of an auto-reset event of the serving process
    uint64_t CompletionEvent;  // handle of an auto-reset event of the serving process
    uint64_t RegionSize;       // bytes reserved for blocks
    uint64_t ControlPage;      // address of one committed, page-aligned page
} UserCacheDescriptor;

static_assert(sizeof(UserCacheDescriptor) == 32, "UserCacheDescriptor is 32 bytes");
static_assert(offsetof(UserCacheDescriptor, CompletionEvent) == 8 && offsetof(UserCacheDescriptor, RegionSize) == 16 &&
                  offsetof(UserCacheDescriptor, ControlPage) == 24,
              "UserCacheDescriptor layout");

// The region a serving process reserves unless its application asks for another size.
#define USER_CACHE_DEFAULT_REGION_SIZE 0x12C00000ULL

#define USER_CACHE_REQUEST_COMMIT 1
#define USER_CACHE_REQUEST_RELEASE 2

// The head of the control page.
typedef struct UserCacheControlPage {
    uint32_t Request;  // USER_CACHE_REQUEST_*
    uint32_t Size;     // bytes: the block size for every request the driver makes
    // Commit: 0 from the driver, the committed address from the serving process (0 when it
    // has no memory). Release: the address to release.
    uint64_t Address;
} UserCacheControlPage;

static_assert(sizeof(UserCacheControlPage) == 16, "UserCacheControlPage is 16 bytes");
static_assert(offsetof(UserCacheControlPage, Size) == 4 && offsetof(UserCacheControlPage, Address) == 8,
              "UserCacheControlPage layout");
