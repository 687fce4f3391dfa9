// The user-buffer cache's records shared by the driver and the serving process: the
// descriptor the serving process hands the driver with FSCTL_VEXO_ENABLE_USER_BUFFER_CACHE
// (its address in a 4-byte input), and the control page through which the driver asks the
// serving process's cache memory thread to commit and release pages of the reserved region.
//
// Both kernel and user-mode code include this header, so it uses fixed-width types only. All
// fields are little-endian; handles and addresses are 32-bit values sign-extended to 64 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The region reserved when the application gives no size: 300 MB.
#define USER_CACHE_DEFAULT_REGION_SIZE 0x12C00000ULL

typedef struct _USER_CACHE_DESCRIPTOR {
    uint64_t RequestEvent;     // auto-reset event of the serving process: the driver sets it
    uint64_t CompletionEvent;  // auto-reset event of the serving process: the service sets it
    uint64_t RegionSize;       // bytes the serving process reserved for blocks
    uint64_t ControlPage;      // one committed, page-aligned page of the serving process
} USER_CACHE_DESCRIPTOR, *PUSER_CACHE_DESCRIPTOR;

static_assert(sizeof(USER_CACHE_DESCRIPTOR) == 32, "USER_CACHE_DESCRIPTOR is 32 bytes");
static_assert(offsetof(USER_CACHE_DESCRIPTOR, CompletionEvent) == 8 &&
                  offsetof(USER_CACHE_DESCRIPTOR, RegionSize) == 16 &&
                  offsetof(USER_CACHE_DESCRIPTOR, ControlPage) == 24,
              "USER_CACHE_DESCRIPTOR layout");

// Request values of the control page.
#define USER_CACHE_REQUEST_COMMIT 1
#define USER_CACHE_REQUEST_RELEASE 2

// The first 16 bytes of the control page. Any other request value is not answered.
typedef struct _USER_CACHE_CONTROL_PAGE {
    uint32_t Request;
    uint32_t Size;     // bytes: the block size for every request the driver makes
    uint64_t Address;  // commit: written 0 by the driver, set to the committed pages (0 when
                       // none); release: the pages to release
} USER_CACHE_CONTROL_PAGE, *PUSER_CACHE_CONTROL_PAGE;

static_assert(sizeof(USER_CACHE_CONTROL_PAGE) == 16, "USER_CACHE_CONTROL_PAGE is 16 bytes");
static_assert(offsetof(USER_CACHE_CONTROL_PAGE, Size) == 4 && offsetof(USER_CACHE_CONTROL_PAGE, Address) == 8,
              "USER_CACHE_CONTROL_PAGE layout");
