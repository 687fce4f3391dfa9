// Unmounting a storage's media, then waiting until the driver has let go of the storage's
// channel: the driver signals the storage's named termination event when the channel's last
// handle closes. The wait has no limit; while it goes on it is logged every 30 seconds of the
// machine's clock, so a worker stuck in a handler shows.
#include <evtlog.h>

#include <string>

#include "vexoapi.h"
#include "vexolog.h"

namespace {

constexpr DWORD WaitLogInterval = 30000;  // ms

std::u16string TerminationEventName(StorageId Id) {
    std::u16string name = u"Global\\";
    name += VexoApiServiceName();
    name += u"TerminationEvent";
    for (char digit : std::to_string(Id)) name += (char16_t)digit;
    return name;
}

// An event that cannot be opened has gone with the channel already.
VOID WaitForChannelEnd(StorageId Id) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, TerminationEventName(Id).c_str());
    if (!event) return;
    while (WaitForSingleObject(event, WaitLogInterval) == WAIT_TIMEOUT) {
        EvtLogWrite(EVENTLOG_WARNING_TYPE, __DATE__, __FILE__, __LINE__,
                    EvtLogFormat(u"Still waiting for the channel of storage %d to close", Id), TRUE);
    }
    CloseHandle(event);
}

}  // namespace

// A volume whose cache ran in this process's buffers releases its use of the cache memory
// service once the driver has let go of the channel.
BOOL VexoApiUnmountMedia(StorageId Id, BOOL Force) {
    ULONG mode = VEXO_CACHE_OFF;
    // A volume that never mounted answers no cache state; its workers must leave all the same.
    if (!VexoApiGetCacheMode(Id, &mode)) VEXO_FAIL(GetLastError());
    if (!StorLibUnmountMedia(Id, Force)) {
        DWORD error = GetLastError();
        if (error != ERROR_BAD_COMMAND) return VEXO_FAIL(error);
        return FALSE;
    }
    WaitForChannelEnd(Id);
    if (mode == VEXO_CACHE_USER_BUFFERS) VexoApiReleaseUserCache();
    SetLastError(NO_ERROR);
    return TRUE;
}
