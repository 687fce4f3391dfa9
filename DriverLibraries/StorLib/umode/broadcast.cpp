// Drive-letter changes told to the top-level windows: WM_DEVICECHANGE with a volume record,
// broadcast from a short-lived thread of its own through user32 bound by name, and waited for
// a while unless the caller asks not to; and the first free drive letter.
#include <dbt.h>

#include "storlibup.h"

namespace {

constexpr DWORD StorLibpBroadcastWaitMs = 12000;

typedef long (*STORLIBP_BROADCAST)(DWORD, LPDWORD, UINT, WPARAM, LPARAM);

// The thread's record, freed by the thread.
struct STORLIBP_BROADCAST_RECORD {
    DWORD Recipients;
    WPARAM Event;
    DEV_BROADCAST_VOLUME Volume;
};

DWORD WINAPI StorLibpBroadcastThread(LPVOID Parameter) {
    STORLIBP_BROADCAST_RECORD* record = (STORLIBP_BROADCAST_RECORD*)Parameter;
    HMODULE user32 = LoadLibraryW(u"USER32.DLL");
    STORLIBP_BROADCAST broadcast = user32 ? (STORLIBP_BROADCAST)GetProcAddress(user32, "BroadcastSystemMessageW") : NULL;
    if (broadcast) {
        broadcast(BSF_FORCEIFHUNG, &record->Recipients, WM_DEVICECHANGE, record->Event, (LPARAM)&record->Volume);
    }
    if (user32) FreeLibrary(user32);
    HeapFree(GetProcessHeap(), 0, record);
    return 0;
}

}  // namespace

VOID StorLibBroadcastDriveChange(WCHAR Letter, BOOL Arrival, BOOL NoWait) {
    WCHAR upper = RtlUpcaseUnicodeChar(Letter);
    if (upper < u'A' || upper > u'Z') return;
    DS_KEEP_ERROR keep;
    STORLIBP_BROADCAST_RECORD* record =
        (STORLIBP_BROADCAST_RECORD*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(STORLIBP_BROADCAST_RECORD));
    if (!record) return;
    record->Recipients = BSM_APPLICATIONS;
    record->Event = Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    record->Volume.dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
    record->Volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    record->Volume.dbcv_unitmask = 1u << (upper - u'A');
    record->Volume.dbcv_flags = DBTF_NET;
    HANDLE thread = CreateThread(NULL, 0, StorLibpBroadcastThread, record, 0, NULL);
    // A broadcast that cannot be started is given up.
    if (!thread) {
        HeapFree(GetProcessHeap(), 0, record);
        return;
    }
    if (!NoWait) WaitForSingleObject(thread, StorLibpBroadcastWaitMs);
    CloseHandle(thread);
}

BOOL StorLibFindFreeDriveLetter(LPWSTR Letter) {
    DWORD used = GetLogicalDrives();
    for (WCHAR letter = u'D'; letter <= u'Z'; letter++) {
        if (used & (1u << (letter - u'A'))) continue;
        Letter[0] = letter;
        Letter[1] = u':';
        Letter[2] = 0;
        return TRUE;
    }
    return FALSE;
}
