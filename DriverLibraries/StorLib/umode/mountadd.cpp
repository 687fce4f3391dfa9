// Adding and removing a storage's mount points: symbolic links (a drive letter, a DOS device
// name, a link of one logon session), Mount Point Manager points, and the dispatch of the
// API's flags. Each change of a real drive letter ("X:") is broadcast to the top-level windows.
#include <string.h>

#include "storlibup.h"

namespace {

// The request record with the name behind it.
BOOL StorLibpMountPointRequest(ULONG LinkFlags, std::u16string_view Name, const LUID& Caller, const LUID* Target,
                               STORLIBP_BUFFER* Request) {
    // The length is in bytes and leaves out the closing NUL: "X:" counts as 4.
    ULONG nameBytes = (ULONG)(Name.size() * sizeof(WCHAR));
    if (!Request->Resize(sizeof(StorLibMountPointRequest) + nameBytes)) return FALSE;
    // Without a target the caller's own logon session takes its place, so both ids in the request
    // are filled in.
    StorLibMountPointRequest head = {LinkFlags, nameBytes, Caller, Target ? *Target : Caller};
    memcpy(Request->Data(), &head, sizeof(head));
    memcpy(Request->Data() + sizeof(head), Name.data(), nameBytes);
    return TRUE;
}

// A zero logon id means the same as no id, so later code has one case to test.
const LUID* StorLibpTargetOrNone(const LUID* Target) { return StorLibpIsZeroLuid(Target) ? NULL : Target; }

// The storage's kind, where a storage that does not answer the question counts as one reported to
// Plug and Play; 0 on any other failure.
USHORT StorLibpKindForMountManager(StorageId Id) {
    USHORT kind = StorLibGetStorageType(Id);
    if (kind != 0xFFFF) return kind;
    // The last error is read straight after the failed query, before another call can replace it.
    return GetLastError() == ERROR_INVALID_FUNCTION ? STORLIB_KIND_PNP_DISK : 0;
}

// NULL asks for a free letter, searched from D upwards: with D in use and E free the result is
// "E:". An empty name is not NULL and passes through as it is.
BOOL StorLibpNameOrFreeLetter(LPCWSTR Name, std::u16string* Chosen) {
    if (Name) {
        *Chosen = Name;
        return TRUE;
    }
    WCHAR letter[3];
    if (!StorLibFindFreeDriveLetter(letter)) return STORLIBP_FAIL_LOGGED(ERROR_NO_SYSTEM_RESOURCES);
    *Chosen = letter;
    return TRUE;
}

}  // namespace

// Names whose letter part is no drive letter end here without a broadcast, so callers may pass any
// link name.
VOID StorLibpBroadcastLinkLetter(std::u16string_view Name, BOOL Local, const LUID* TargetLogonId, BOOL Arrival,
                                 BOOL NoWait) {
    WCHAR letter = StorLibpDriveLetterOf(StorLibpLetterPart(Name));
    if (!letter) return;
    // Another session's letter is not seen by this session's windows.
    if (Local && TargetLogonId) {
        DS_KEEP_ERROR keep;
        LUID caller;
        // If the caller's session cannot be determined, nothing is broadcast. A local link without
        // a target belongs to the caller's session and is announced.
        if (!StorLibGetLogonId(&caller) || !StorLibpSameLuid(&caller, TargetLogonId)) return;
    }
    StorLibBroadcastDriveChange(letter, Arrival, NoWait);
}

// The link is made by the driver first and announced afterwards, so a failed request causes no
// broadcast. Unlike StorLibAddLinkMountPoint, this needs a name and picks no letter.
BOOL StorLibAddSymLink(StorageId Id, LPCWSTR Name, BOOL NoWait, const LUID* TargetLogonId, USHORT LinkFlags) {
    const LUID* target = StorLibpTargetOrNone(TargetLogonId);
    if (!Name || !*Name) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    LUID caller;
    if (!StorLibGetLogonId(&caller)) return FALSE;
    STORLIBP_BUFFER request;
    if (!StorLibpMountPointRequest(LinkFlags, Name, caller, target, &request)) return FALSE;
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_ADD_MOUNT_POINT, request.Data(), request.Size(), NULL, 0, NULL)) {
        // A name already taken still fails the call, but it is not logged as an error.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            const LUID& logged = target ? *target : caller;
            STORLIBP_LOG_TEXT(EVENTLOG_ERROR_TYPE, u"LinkName - %ws, AuthenticationId - %08x%08x, Flags - %08x", Name,
                              logged.HighPart, logged.LowPart, (ULONG)LinkFlags);
        }
        return FALSE;
    }
    StorLibpBroadcastLinkLetter(Name, (LinkFlags & STORLIB_LINK_PER_SESSION) != 0, target, TRUE, NoWait);
    return TRUE;
}

BOOL StorLibAddLinkMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId) {
    std::u16string name;
    if (!StorLibpNameOrFreeLetter(Name, &name)) return FALSE;
    return StorLibAddSymLink(Id, name.c_str(), NoWait, TargetLogonId, Local ? STORLIB_LINK_PER_SESSION : 0);
}

// The kind is settled before a letter is chosen, since it also decides who announces the volume;
// an unknown kind ends the call.
BOOL StorLibAddMountManagerMountPoint(StorageId Id, LPCWSTR Name, BOOL NoWait) {
    USHORT kind = StorLibpKindForMountManager(Id);
    if (!kind) return FALSE;
    std::u16string name;
    if (!StorLibpNameOrFreeLetter(Name, &name)) return FALSE;
    // The driver gets the bare characters without a closing NUL; the size passed with them marks
    // the end.
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_ADD_MOUNT_MANAGER_POINT, name.data(),
                                (DWORD)(name.size() * sizeof(WCHAR)), NULL, 0, NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    // Plug and Play tells the windows of its own volumes.
    if (kind == STORLIB_KIND_PNP_DISK) return TRUE;
    WCHAR letter = StorLibpDriveLetterOf(name);
    if (letter) StorLibBroadcastDriveChange(letter, TRUE, NoWait);
    return TRUE;
}

// The name is first completed to the form the link was made with, then the driver deletes it and
// reports the flags of what it removed. Those flags, not the caller, decide whether a share goes
// too and how the letter is announced.
BOOL StorLibDeleteMountPoint(StorageId Id, LPCWSTR Name, BOOL Local, BOOL NoWait, const LUID* TargetLogonId) {
    const LUID* target = StorLibpTargetOrNone(TargetLogonId);
    if (!Name || !*Name) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    USHORT kind = StorLibpKindForMountManager(Id);
    std::u16string name = Name;
    // A semicolon marks the name of a network link, which is completed from its parts. A name
    // without one is looked up among the storage's links; if that finds nothing, it goes to the
    // driver as given.
    if (name.find(u';') == name.npos) {
        // A letter may stand for the network link it leads.
        LPWSTR full;
        if (StorLibFindMountPoint(Id, Name, Local, target, &full, NULL)) {
            name = full;
            // The found name is the caller's to free, which is possible here because the
            // assignment has copied it.
            LocalFree(full);
        }
    } else {
        STORLIB_NETWORK_LINK_NAME parts;
        if (!StorLibpCompleteNetworkLinkName(Name, &parts, &name)) return FALSE;
    }
    LUID caller;
    if (!StorLibGetLogonId(&caller)) return FALSE;
    STORLIBP_BUFFER request;
    if (!StorLibpMountPointRequest(Local ? STORLIB_LINK_PER_SESSION : 0, name, caller, target, &request)) return FALSE;
    ULONG removed = 0;
    if (!StorLibpStorageRequest(Id, IOCTL_STORLIB_DELETE_MOUNT_POINT, request.Data(), request.Size(), &removed,
                                sizeof(removed), NULL)) {
        STORLIBP_LOG_ERROR();
        return FALSE;
    }
    // A network link has a share behind it, which is removed once the driver has deleted the link,
    // under the completed name.
    if (removed & (STORLIB_LINK_NETWORK_SHARE | STORLIB_LINK_NETWORK_SHARE_WRITABLE)) {
        StorLibpRemoveShare(Id, name);
    }
    // This holds when the Mount Point Manager flag is the sole one reported. Such points belong to
    // no session, so the letter is announced without comparing logon ids, except for disks that
    // Plug and Play announces.
    if (removed == STORLIB_LINK_MOUNT_MANAGER) {
        WCHAR letter = StorLibpDriveLetterOf(StorLibpLetterPart(name));
        if (letter && kind != STORLIB_KIND_PNP_DISK) StorLibBroadcastDriveChange(letter, FALSE, NoWait);
        return TRUE;
    }
    StorLibpBroadcastLinkLetter(name, Local, target, FALSE, NoWait);
    return TRUE;
}

// The path names no storage, so each storage's links are searched for the same letter part. The
// first match is deleted and its result returned, even if that deletion fails; later matches stay.
BOOL StorLibDeleteMountPointByPath(LPCWSTR Name) {
    if (!Name || !*Name) return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    std::u16string_view letterPart = StorLibpLetterPart(Name);
    ULONG count;
    if (!StorLibGetStoragesCount(&count)) return FALSE;
    // Global links first, then those of one logon session.
    for (BOOL local : {FALSE, TRUE}) {
        for (ULONG index = 0; index < count; index++) {
            StorageId id;
            // A storage whose id cannot be had is passed over, so it does not end the search.
            if (!StorLibGetStorageIdByIndex(index, &id)) continue;
            std::u16string found;
            LUID logonId = {};
            StorLibpForEachMountPoint(id, NULL, [&](ULONG Flags, const LUID& LinkLogonId, std::u16string_view Link) {
                // Both sides are reduced to true or false before comparing, because the flag's bit
                // need not have the value of TRUE.
                if (((Flags & STORLIB_LINK_PER_SESSION) != 0) != (local != FALSE)) return FALSE;
                if (!StorLibpSameText(StorLibpLetterPart(Link), letterPart)) return FALSE;
                // The name is copied because it is needed after the enumeration has ended.
                found = Link;
                logonId = LinkLogonId;
                return TRUE;
            });
            if (found.empty()) continue;
            // For a session link the owner's logon id goes along, so the link is removed from the
            // session it was found in, which may not be the caller's.
            return StorLibDeleteMountPoint(id, found.c_str(), local, FALSE, local ? &logonId : NULL);
        }
    }
    return StorLibpFail(ERROR_FILE_NOT_FOUND);
}

// The kind bits choose one way of adding, and none set means a symbolic link. Two kinds set
// together match no case unless their combination is itself one of the values listed, and are
// refused.
BOOL StorLibAddMountPoint(StorageId Id, ULONG Flags, const LUID* TargetLogonId, LPCWSTR Name) {
    BOOL local = (Flags & STORLIB_MP_LOCAL) != 0;
    BOOL noWait = (Flags & STORLIB_MP_NO_WAIT) != 0;
    switch (Flags & STORLIB_MP_KIND_MASK) {
    case 0:
    case STORLIB_MP_SYMLINK:
        return StorLibAddLinkMountPoint(Id, Name, local, noWait, TargetLogonId);
    // The local flag and the target session have no effect on this kind.
    case STORLIB_MP_MOUNT_MANAGER:
        return StorLibAddMountManagerMountPoint(Id, Name, noWait);
    case STORLIB_MP_NETWORK:
        return StorLibAddNetworkMountPoint(Id, Name, local, noWait, TargetLogonId,
                                           (USHORT)(Flags & STORLIB_MP_NETWORK_OPTIONS));
    default:
        return STORLIBP_FAIL_LOGGED(ERROR_INVALID_PARAMETER);
    }
}

// The kind bits are not looked at: StorLibDeleteMountPoint learns the kind of the link from the
// driver's answer.
BOOL StorLibRemoveMountPoint(StorageId Id, ULONG Flags, const LUID* TargetLogonId, LPCWSTR Name) {
    return StorLibDeleteMountPoint(Id, Name, (Flags & STORLIB_MP_LOCAL) != 0, (Flags & STORLIB_MP_NO_WAIT) != 0,
                                   TargetLogonId);
}
