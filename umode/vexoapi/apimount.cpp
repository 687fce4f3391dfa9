// Mounting a storage's media: the callback record checked and turned into the driver's mount
// flags, the mount block sent, the worker pool started on the channel the driver answers and
// the mount completed. A completion that asks for the storage to be made again is followed
// once. Whatever an attempt made is undone when it fails.
#include <evtlog.h>
#include <stormount.h>

#include <cstring>

#include "handlers.h"
#include "vexoapi.h"
#include "vexolog.h"

namespace {

// Record words by their index: the function words start at word 5.
constexpr ULONG FirstFunctionWord = 5;

BOOL HasSlot(const VexoCallbackRecord* Record, ULONG Word) {
    const PVOID* words = reinterpret_cast<const PVOID*>(&Record->Mount);
    return words[Word - FirstFunctionWord] != NULL;
}

// The volume's size, label and id, the file opens, closes, listings, sizes, attributes,
// deletes, renames, reads, writes, information and the empty-directory test.
constexpr ULONG MandatorySlots[] = {7, 8, 9, 10, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

struct FLAG_OF {
    ULONG From;
    ULONG Flag;
};
constexpr FLAG_OF SlotFlags[] = {{27, 0x2}, {30, 0x20}, {31, 0x40}, {32, 0x800},
                                 {33, 0x1000}, {34, 0x2000}, {35, 0x8000}};
constexpr FLAG_OF OptionFlags[] = {{0x1, 0x8},      {0x2, 0x10},     {0x4, 0x100},    {0x8, 0x400},
                                   {0x20, 0x4000},  {0x40, 0x10000}, {0x80, 0x20000}, {0x100, 0x40000},
                                   {0x200, 0x80000}, {0x800, 0x800000}};
constexpr ULONG MountFlagRequested = 0x1;
constexpr ULONG MountFlagNoVolumeOpens = 0x80;
constexpr ULONG MountFlagCleanup = 0x200;
constexpr ULONG MountFlagSecurity = 0x4;
constexpr ULONG MountFlagNameById = 0x20;
constexpr ULONG MountFlagHardLinks = 0x1000;
constexpr ULONG MountFlagAlways = 0x400000;

BOOL RecordIsComplete(const VexoCallbackRecord* Record) {
    for (ULONG word : MandatorySlots) {
        if (!HasSlot(Record, word)) return FALSE;
    }
    return TRUE;
}

// FALSE for the pairs the driver cannot serve half of.
BOOL MountFlagsOf(const VexoCallbackRecord* Record, BOOL Request, PULONG Flags) {
    ULONG flags = MountFlagAlways | (Request ? MountFlagRequested : 0);
    BOOL opensVolume = HasSlot(Record, 11);
    if (opensVolume != HasSlot(Record, 13)) return FALSE;
    if (!opensVolume) flags |= MountFlagNoVolumeOpens;
    if (HasSlot(Record, 16)) {
        if (!HasSlot(Record, 12) && !(flags & MountFlagNoVolumeOpens)) return FALSE;
        flags |= MountFlagCleanup;
    }
    if (HasSlot(Record, 28) && HasSlot(Record, 29)) flags |= MountFlagSecurity;
    for (const FLAG_OF& slot : SlotFlags) {
        if (HasSlot(Record, slot.From)) flags |= slot.Flag;
    }
    if ((flags & MountFlagHardLinks) && !(flags & MountFlagNameById)) return FALSE;
    for (const FLAG_OF& option : OptionFlags) {
        if (Record->Options & option.From) flags |= option.Flag;
    }
    *Flags = flags;
    return TRUE;
}

STORAGE_MOUNT_PARAMETERS MountParameters(const VexoCallbackRecord* Record, ULONG MountFlags, ULONG RequestTimeout,
                                         ULONG MaxNameLength, ULONG MaxPathLength, ULONG FileSystemNameLength,
                                         PCWSTR FileSystemName) {
    STORAGE_MOUNT_PARAMETERS parameters = {};
    parameters.RequestTimeout = RequestTimeout;
    parameters.MaxNameLength = (uint16_t)(MaxNameLength * sizeof(WCHAR));
    parameters.MaxPathLength = (uint16_t)(MaxPathLength * sizeof(WCHAR));
    parameters.SectorSize = Record->MountSectorSize;
    parameters.MountFlags = MountFlags;
    parameters.FileSystemNameLength = (uint16_t)(FileSystemNameLength * sizeof(WCHAR));
    memcpy(parameters.FileSystemName, FileSystemName, FileSystemNameLength * sizeof(WCHAR));
    return parameters;
}

PMOUNT_CONTEXT NewMountContext(const VexoCallbackRecord* Record, const STORAGE_MOUNT_PARAMETERS& Parameters) {
    PMOUNT_CONTEXT mount = MountContextCreate(Record);
    if (!mount) return NULL;
    mount->MaxFileNameLength = Parameters.MaxNameLength;
    mount->MaxPathLength = Parameters.MaxPathLength;
    mount->RequestTimeout = Parameters.RequestTimeout;
    if (mount->Callbacks.ReadChunkSize == 0) mount->Callbacks.ReadChunkSize = 0xFFFFFFFF;
    if (mount->Callbacks.WriteChunkSize == 0) mount->Callbacks.WriteChunkSize = 0xFFFFFFFF;
    return mount;
}

// What one attempt made, for its clean-up.
struct MOUNT_ATTEMPT {
    PWORKER_POOL Pool = NULL;
    BOOL PoolStarted = FALSE;
    LONG Attached = 0;         // workers of the started pool that attached
    HANDLE Channel = NULL;     // until the pool takes it
    HANDLE Completion = NULL;  // the bus handle the mount is completed on
    BOOL RetryAsked = FALSE;   // the completion asked for the storage anew
};

BOOL StartServing(StorageId Id, PMOUNT_CONTEXT Mount, STORAGE_MOUNT_PARAMETERS Parameters, ULONG MinWorkers,
                  ULONG MaxWorkers, VexoFileSystem* FileSystem, BOOL First, MOUNT_ATTEMPT* Attempt) {
    Attempt->Pool = WorkerPoolCreate(MinWorkers, MaxWorkers);
    if (!Attempt->Pool) return FALSE;
    STORAGE_MOUNT_ANSWER answer = 0;
    USHORT answerLength = sizeof(answer);
    if (!StorLibMountMedia(Id, &Parameters, sizeof(Parameters), &answer, &answerLength, &Attempt->Completion))
        return FALSE;
    Attempt->Channel = (HANDLE)(ULONG_PTR)answer;
    if (First && Mount->Callbacks.Mount) {
        DWORD error = Mount->Callbacks.Mount(&Mount->PublicContext, FileSystem);
        if (error != NO_ERROR) {
            SetLastError(error);
            return FALSE;
        }
        Mount->Flags |= MOUNT_CONTEXT_MOUNTED;
    }
    MountContextReference(Mount);  // the pool's, dropped by its last worker
    Mount->Pool = Attempt->Pool;
    Attempt->Attached = WorkerPoolStart(Attempt->Pool, Attempt->Channel, Mount, RequestDispatcher, LastWorkerExit,
                                        WorkerStartCallback, WorkerExitCallback);
    Attempt->PoolStarted = TRUE;
    Attempt->Channel = NULL;
    // No worker serves the channel: the mount would complete with nobody to answer it.
    if (Attempt->Attached == 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    if (!StorLibCompleteMount(Attempt->Completion)) {
        Attempt->RetryAsked = GetLastError() == ERROR_RETRY;
        return FALSE;
    }
    SetLastError(NO_ERROR);
    return TRUE;
}

// A pool's end is the drop of its reference by its last worker, after the mount's final
// clean-up.
VOID WaitForPoolEnd(PMOUNT_CONTEXT Mount) {
    while (InterlockedCompareExchange(&Mount->ReferenceCount, 1, 1) != 1) Sleep(1);
}

// A started pool's workers leave through a forced unmount, or by themselves when none
// attached (the unmount then finds no media); either way the attempt returns after the last
// one dropped the pool's reference, so OnUnmount never follows a failed mount's return.
VOID EndAttempt(StorageId Id, PMOUNT_CONTEXT Mount, MOUNT_ATTEMPT* Attempt, BOOL Succeeded) {
    DWORD error = GetLastError();
    if (Attempt->Completion) CloseHandle(Attempt->Completion);
    if (!Succeeded) {
        if (Attempt->Channel) CloseHandle(Attempt->Channel);
        if (Attempt->Pool && !Attempt->PoolStarted) WorkerPoolDestroy(Attempt->Pool);
        if (Attempt->PoolStarted) {
            BOOL unmounted = VexoApiUnmountMedia(Id, TRUE);
            if (!unmounted) VEXO_FAIL(GetLastError());
            if (unmounted || Attempt->Attached == 0) WaitForPoolEnd(Mount);
        }
    }
    SetLastError(error);
}

BOOL MountAttempt(StorageId Id, PMOUNT_CONTEXT Mount, const STORAGE_MOUNT_PARAMETERS& Parameters, ULONG MinWorkers,
                  ULONG MaxWorkers, VexoFileSystem* FileSystem, BOOL First, PBOOL RetryAsked) {
    MOUNT_ATTEMPT attempt;
    BOOL mounted = StartServing(Id, Mount, Parameters, MinWorkers, MaxWorkers, FileSystem, First, &attempt);
    EndAttempt(Id, Mount, &attempt, mounted);
    *RetryAsked = attempt.RetryAsked;
    return mounted;
}

// The old storage (its media unmounted by the failed attempt) deleted, each failure only
// logged, and made again as it was.
BOOL RecreateStorage(StorageId* Id) {
    StorageId old = *Id;
    ULONG type = 0;
    if (!VexoApiStorageTypeOfKind(StorLibGetStorageType(old), &type)) return FALSE;
    ULONG flags = StorLibGetStorageFlags(old);
    USHORT sectorSize = StorLibGetSectorSize(old);
    GUID guid = {};
    StorLibGetStorageGuid(old, &guid);
    if (!VexoApiDeleteStorage(old)) VEXO_FAIL(GetLastError());
    const GUID none = {};
    StorageId made = 0;
    if (!VexoApiCreateStorage(type, flags, sectorSize, memcmp(&guid, &none, sizeof(GUID)) ? &guid : NULL, &made))
        return FALSE;
    // The driver is expected to give the id back; the caller follows a different one.
    if (made != old) EvtLogWrite(EVENTLOG_INFORMATION_TYPE, __DATE__, __FILE__, __LINE__, EvtLogFormat(u"%d", made), TRUE);
    *Id = made;
    return TRUE;
}

}  // namespace

BOOL VexoApiMountMedia(StorageId* Id, const VexoCallbackRecord* Record, BOOL RequestMount, ULONG MinWorkers,
                       ULONG MaxWorkers, ULONG RequestTimeout, ULONG MaxNameLength, ULONG MaxPathLength,
                       ULONG FileSystemNameLength, PCWSTR FileSystemName, VexoFileSystem* FileSystem) {
    ULONG flags = 0;
    if (!RecordIsComplete(Record) || FileSystemNameLength > VEXO_FILE_SYSTEM_NAME_LENGTH ||
        !MountFlagsOf(Record, RequestMount, &flags)) {
        return VEXO_FAIL(ERROR_INVALID_PARAMETER);
    }
    STORAGE_MOUNT_PARAMETERS parameters = MountParameters(Record, flags, RequestTimeout, MaxNameLength,
                                                          MaxPathLength, FileSystemNameLength, FileSystemName);
    PMOUNT_CONTEXT mount = NewMountContext(Record, parameters);  // this call's reference
    if (!mount) return VEXO_FAIL(GetLastError());
    BOOL retry = FALSE;
    BOOL mounted = MountAttempt(*Id, mount, parameters, MinWorkers, MaxWorkers, FileSystem, TRUE, &retry);
    if (!mounted && retry && RecreateStorage(Id)) {
        // The first pool's last worker may still be closing the mount's records, the old
        // storage's deletion being what ended it: the second pool's workers must not find them.
        WaitForPoolEnd(mount);
        mounted = MountAttempt(*Id, mount, parameters, MinWorkers, MaxWorkers, FileSystem, FALSE, &retry);
        if (!mounted && retry) SetLastError(ERROR_INTERNAL_ERROR);
    }
    DWORD error = GetLastError();
    // A failed mount after OnMount calls OnUnmount here: its workers are gone.
    MountContextDereference(mount);
    if (!mounted) return VEXO_FAIL(error);
    SetLastError(NO_ERROR);
    return TRUE;
}
