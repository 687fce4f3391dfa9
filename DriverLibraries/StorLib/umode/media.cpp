// A storage's media: mounted by a serving process (the reply of the core and the handle of
// the mount), completed on that handle, unmounted with the volume locked and dismounted first.
#include <winioctl.h>
#include <string.h>

#include "storlibup.h"

// ReplyLength holds the room in Reply on entry and the length of the core's reply on success; on
// failure the outputs stay unchanged.
BOOL StorLibMountMedia(StorageId Id, const VOID* Parameters, USHORT ParametersLength, PVOID Reply,
                       PUSHORT ReplyLength, PHANDLE Handle) {
    // The driver's answer is the core's reply followed by the 4-byte handle.
    DWORD replyLength = *ReplyLength;
    STORLIBP_BUFFER answer;
    if (!answer.Resize(replyLength + sizeof(ULONG))) return FALSE;
    DWORD returned = 0;
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_MOUNT_MEDIA, Parameters, ParametersLength, answer.Data(),
                                answer.Size(), &returned)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    // Without this check a shorter answer would make the subtraction below wrap around.
    if (returned < sizeof(ULONG)) return STORLIBP_FAIL_LOGGED(ERROR_INTERNAL_ERROR);
    DWORD dataLength = returned - sizeof(ULONG);
    ULONG handle;
    // The handle follows the reply directly and may be unaligned, hence the copy. If 24 bytes
    // return, the reply is the first 20 and the handle starts at offset 20.
    memcpy(&handle, answer.Data() + dataLength, sizeof(handle));
    if (dataLength) memcpy(Reply, answer.Data(), dataLength);
    *ReplyLength = (USHORT)dataLength;
    *Handle = (HANDLE)(ULONG_PTR)handle;
    return TRUE;
}

BOOL StorLibCompleteMount(HANDLE Handle) {
    if (StorLibpControl(Handle, IOCTL_STORLIB_COMPLETE_MOUNT, NULL, 0, NULL, 0, NULL)) return TRUE;
    STORLIBP_LOG_ERROR();
    return FALSE;
}

// One handle carries every step, because a volume lock belongs to the handle that took it and ends
// when that handle closes. A failed lock stops an unforced unmount; a forced one goes on.
BOOL StorLibUnmountMedia(StorageId Id, BOOL Forced) {
    HANDLE storage;
    if (!StorLibpOpenStorage(Id, &storage)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    if (!StorLibpControl(storage, FSCTL_LOCK_VOLUME, NULL, 0, NULL, 0, NULL) && !Forced) {
        STORLIBP_LOG_TEXT(EVENTLOG_INFORMATION_TYPE, u"Lock volume failed, %d", GetLastError());
        DS_KEEP_ERROR keep;
        CloseHandle(storage);
        return FALSE;
    }
    ULONG allow = 1;
    // The results of this and the dismount are ignored; the unmount request alone decides the
    // outcome.
    StorLibpControl(storage, FSCTL_VEXO_ALLOW_DISMOUNT, &allow, sizeof(allow), NULL, 0, NULL);
    StorLibpControl(storage, FSCTL_DISMOUNT_VOLUME, NULL, 0, NULL, 0, NULL);
    BOOL done = StorLibpControl(storage, IOCTL_STORLIB_UNMOUNT_MEDIA, NULL, 0, NULL, 0, NULL);
    if (!done) STORLIBP_LOG_ERROR();
    DS_KEEP_ERROR keep;
    CloseHandle(storage);
    return done;
}

BOOL StorLibIsMediaMounted(StorageId Id, PULONG Mounted) {
    ULONG mounted = 0;
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_IS_MEDIA_MOUNTED, NULL, 0, &mounted, sizeof(mounted), NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    *Mounted = mounted;
    return TRUE;
}
