// The serving process's cache memory service: one reserved region of this process's address
// space whose pages a service thread commits and releases when the driver asks through a
// shared control page and two auto-reset events. Every volume of the process whose cache runs
// in user buffers holds one reference; the last release shuts the service down.
#pragma once

#include <windows.h>

#include <usercache.h>

// Starts the service with a region of RegionSize bytes (rounded up to the allocation
// granularity; shrunk by one granularity at a time while it cannot be reserved), or counts
// one more reference of the running service, whose region stays as it was. FALSE with the
// failing step's error; a failed start leaves nothing behind.
BOOL UserCacheStart(ULONGLONG RegionSize);
// Drops one reference; the last one stops the thread and releases the region, the page, the
// bitmap and the events. Without a running service it does nothing.
VOID UserCacheStop();
// The descriptor the driver is handed, in this process's heap (HeapFree on the process heap
// frees it); NULL with ERROR_NOT_READY when the service is not running, or
// ERROR_NOT_ENOUGH_MEMORY.
UserCacheDescriptor* UserCacheCreateDescriptor();
