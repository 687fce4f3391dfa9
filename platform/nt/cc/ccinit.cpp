// Start and end of the cache manager with the machine. At shutdown the dirty data of every
// cached stream is written before any driver hears IRP_MJ_SHUTDOWN, and the sections no
// cache map uses go, with their file objects' closes, while the drivers still run.
#include "ccp.h"

VOID CcpInitializeCacheManager() {
    CcpScan = 0;
    MmpStartSectionTrimmer();
    CcpStartLazyWriter();
}

VOID CcpShutdownCacheManager() {
    CcpWriteAllDirtyData();
    CcpStopLazyWriter();
    MmpStopSectionTrimmer();
}
