// The mount notifier: one thread per process that tells the top-level windows of the session
// about the drive letters of the driver's storages. It announces the letters present when it
// starts, then turns each one-byte notice the driver writes to the session's mailslot (bit 7
// an arrival, the low seven bits the letter) into a WM_DEVICECHANGE broadcast. Only that
// thread reads the mailslot; a second host process of the same logon session cannot make the
// mailslot, so its thread ends at once.
#include <dbt.h>
#include <stdio.h>

#include <mutex>

#include "kxmntntf.h"

namespace {

typedef long (*KXP_BROADCAST)(DWORD, LPDWORD, UINT, WPARAM, LPARAM);

// The test of the stop event and its creation are one step for concurrent class-object
// requests. The stop event is never set: the thread lives as long as the process.
std::mutex KxpNotifierLock;
HANDLE KxpStopEvent;

// "\\.\mailslot\{GUID}\<high>-<low>" of the caller's logon id, as the driver names it.
BOOL KxpMailslotName(std::u16string* Name) {
    if (!KxMailslotGuidKnown) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    LUID logonId;
    if (!StorLibGetLogonId(&logonId)) return FALSE;
    WCHAR guid[39];
    StringFromGUID2(KxMailslotGuid, guid, RTL_NUMBER_OF(guid));
    char session[18];
    snprintf(session, sizeof(session), "%08x-%08x", (unsigned)logonId.HighPart, (unsigned)logonId.LowPart);
    *Name = std::u16string(u"\\\\.\\mailslot\\") + guid + u"\\" + std::u16string(session, session + 17);
    return TRUE;
}

VOID KxpBroadcastServedDrives() {
    ULONG count = 0;
    if (!StorLibGetStoragesCount(&count)) return;
    for (ULONG index = count; index-- > 0;) {
        StorageId id;
        ULONG points = 0;
        if (!StorLibGetStorageIdByIndex(index, &id) || !StorLibGetMountPointCount(id, NULL, &points)) return;
        for (ULONG point = points; point-- > 0;) {
            // Room for two characters and the NUL: longer names fail and are skipped.
            WCHAR name[3];
            ULONG length = sizeof(name);
            if (!StorLibGetMountPoint(id, point, NULL, NULL, name, &length)) continue;
            if (name[1] == u':' && KxIsDriveLetter(name[0])) BroadcastVolumeChange(name[0], TRUE);
        }
    }
}

// The read's record lives in the process's heap, where the system writes its result.
struct KXP_NOTICE_READ {
    OVERLAPPED Overlapped;
    BYTE Message;
};

// Reads and broadcasts notices until the stop event or an error; the thread's exit code.
DWORD KxpServeNotices(HANDLE Mailslot, HANDLE ReadEvent, HANDLE StopEvent, KXP_NOTICE_READ* Read) {
    HANDLE waits[] = {StopEvent, ReadEvent};
    for (;;) {
        Read->Overlapped = {};
        Read->Overlapped.hEvent = ReadEvent;
        if (!ReadFile(Mailslot, &Read->Message, 1, NULL, &Read->Overlapped) && GetLastError() != ERROR_IO_PENDING) {
            return GetLastError();
        }
        DWORD which = WaitForMultipleObjects(RTL_NUMBER_OF(waits), waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) return 0;
        if (which != WAIT_OBJECT_0 + 1) return GetLastError();
        DWORD bytes = 0;
        if (!GetOverlappedResult(Mailslot, &Read->Overlapped, &bytes, FALSE)) return GetLastError();
        if (bytes == 1) BroadcastVolumeChange((WCHAR)(Read->Message & 0x7F), (Read->Message & 0x80) != 0);
    }
}

DWORD WINAPI MountNotifierThread(LPVOID Parameter) {
    std::u16string name;
    if (!KxpMailslotName(&name)) return GetLastError();
    HANDLE mailslot = CreateMailslotW(name.c_str(), 1, MAILSLOT_WAIT_FOREVER, NULL);
    if (mailslot == INVALID_HANDLE_VALUE) return GetLastError();
    HANDLE readEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    auto read = (KXP_NOTICE_READ*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(KXP_NOTICE_READ));
    DWORD error = readEvent && read ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
    if (error == ERROR_SUCCESS) {
        KxpBroadcastServedDrives();
        error = KxpServeNotices(mailslot, readEvent, (HANDLE)Parameter, read);
    }
    if (read) HeapFree(GetProcessHeap(), 0, read);
    if (readEvent) CloseHandle(readEvent);
    CloseHandle(mailslot);
    return error;
}

}  // namespace

BOOL KxIsDriveLetter(WCHAR Char) { return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z'); }

VOID StartMountNotifier() {
    std::lock_guard<std::mutex> guard(KxpNotifierLock);
    if (KxpStopEvent) return;
    HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!stop) return;
    // The thread runs this image's code until the process ends: a load of its own keeps it.
    std::u16string path;
    HMODULE self = KxGetModulePath(&path) ? LoadLibraryW(path.c_str()) : NULL;
    HANDLE thread = self ? CreateThread(NULL, 0, MountNotifierThread, stop, 0, NULL) : NULL;
    if (!thread) {
        if (self) FreeLibrary(self);
        CloseHandle(stop);
        return;
    }
    CloseHandle(thread);
    KxpStopEvent = stop;
}

VOID BroadcastVolumeChange(WCHAR Letter, BOOL Arrival) {
    if (!KxIsDriveLetter(Letter)) return;
    HMODULE user32 = LoadLibraryW(u"USER32.DLL");
    if (!user32) return;
    auto broadcast = (KXP_BROADCAST)GetProcAddress(user32, "BroadcastSystemMessageW");
    if (broadcast) {
        DWORD recipients = BSM_APPLICATIONS;
        DEV_BROADCAST_VOLUME volume = {};
        volume.dbcv_size = sizeof(volume);
        volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
        volume.dbcv_unitmask = 1u << ((Letter | 0x20) - u'a');
        volume.dbcv_flags = DBTF_NET;
        broadcast(BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG | BSF_NOHANG, &recipients, WM_DEVICECHANGE,
                  Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, (LPARAM)&volume);
    }
    FreeLibrary(user32);
}
