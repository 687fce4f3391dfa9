// The request channel module: its state, its start and stop, and its device, the one device
// of the request protocol, "\Device\{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-N" with N the
// first free number from 0 to 99.
#include <ntstrsafe.h>

#include "chanp.h"

// Holds the module's whole state in one global that is zeroed at start, after a failed device
// creation and at stop. Start builds in dependency order: pool type and optional routines, channel
// list and its event, process tracking, view pool, device, then the remaining lookaside lists.
// Started is set only at the end, and stop does nothing without it. Stop first waits until no
// channel is left, since what it tears down next may still be in use until then.
UMCB_MODULE UmcbData;

namespace {

constexpr ULONG UmcbDeviceNumbers = 100;

// Gives NULL when the running kernel does not export the name.
PVOID LookupRoutine(PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

// Any of these pointers may stay NULL on some systems, so test one before calling through it.
VOID LookupOptionalRoutines() {
    UmcbData.OpenThreadTokenEx = (PUMCB_OPEN_THREAD_TOKEN_EX)LookupRoutine(u"ZwOpenThreadTokenEx");
    UmcbData.OpenProcessTokenEx = (PUMCB_OPEN_PROCESS_TOKEN_EX)LookupRoutine(u"ZwOpenProcessTokenEx");
    UmcbData.OpenThreadToken = (PUMCB_OPEN_THREAD_TOKEN)LookupRoutine(u"ZwOpenThreadToken");
    UmcbData.OpenProcessToken = (PUMCB_OPEN_PROCESS_TOKEN)LookupRoutine(u"ZwOpenProcessToken");
    UmcbData.GetProcessId = (PUMCB_GET_PROCESS_ID)LookupRoutine(u"PsGetProcessId");
    UmcbData.GetThreadId = (PUMCB_GET_THREAD_ID)LookupRoutine(u"PsGetThreadId");
}

// Any failure, not just a name collision, moves on to the next number; with 0 and 1 taken the
// device ends in -2. After 100 failures the last status is returned. DeviceName points into
// DeviceNameBuffer, so both live in the global.
NTSTATUS CreateChannelDevice(PDRIVER_OBJECT DriverObject) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG number = 0; number < UmcbDeviceNumbers; number++) {
        RtlStringCbPrintfW(UmcbData.DeviceNameBuffer, sizeof(UmcbData.DeviceNameBuffer),
                           u"\\Device\\{066B0CB8-ADD8-4d50-ACE4-AFA10257284E}-%d", (int)number);
        RtlInitUnicodeString(&UmcbData.DeviceName, UmcbData.DeviceNameBuffer);
        status = IoCreateDevice(DriverObject, 0, &UmcbData.DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &UmcbData.Device);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

USHORT LookasideDepth() {
    switch (MmQuerySystemSize()) {
    case MmSmallSystem:
        return 4;
    case MmMediumSystem:
        return 8;
    default:
        return 16;
    }
}

// The events come from nonpaged pool because the kernel touches a KEVENT at raised IRQL, where a
// page fault is fatal; the wait blocks themselves are paged.
VOID InitializeLookasideLists() {
    USHORT depth = LookasideDepth();
    ExInitializePagedLookasideList(&UmcbData.RequestLookaside, NULL, NULL, 0, sizeof(UMCB_PENDING_REQUEST),
                                   UMCB_POOL_TAG, depth);
    ExInitializeNPagedLookasideList(&UmcbData.RequestNonPagedLookaside, NULL, NULL, 0, sizeof(UMCB_REQUEST_NONPAGED),
                                    UMCB_POOL_TAG, depth);
    ExInitializePagedLookasideList(&UmcbData.QueueLookaside, NULL, NULL, 0, sizeof(UMCB_WAIT_BLOCK), UMCB_POOL_TAG,
                                   depth);
    ExInitializeNPagedLookasideList(&UmcbData.QueueEventLookaside, NULL, NULL, 0, sizeof(KEVENT), UMCB_POOL_TAG, depth);
}

VOID DeleteLookasideLists() {
    ExDeletePagedLookasideList(&UmcbData.RequestLookaside);
    ExDeleteNPagedLookasideList(&UmcbData.RequestNonPagedLookaside);
    ExDeletePagedLookasideList(&UmcbData.QueueLookaside);
    ExDeleteNPagedLookasideList(&UmcbData.QueueEventLookaside);
}

VOID InitializeViewPoolList() {
    InitializeListHead(&UmcbData.ViewPoolList);
    ExInitializeFastMutex(&UmcbData.ViewPoolListMutex);
    ExInitializePagedLookasideList(&UmcbData.ViewLookaside, NULL, NULL, 0, sizeof(UMCB_SHARED_VIEW), UMCB_POOL_TAG, 0);
}

}  // namespace

NTSTATUS ChannelStart(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* ChannelDevice) {
    *ChannelDevice = NULL;
    RtlZeroMemory(&UmcbData, sizeof(UmcbData));
    PsGetVersion(&UmcbData.MajorVersion, &UmcbData.MinorVersion, NULL, NULL);
    // NonPagedPoolNx exists from version 6.2 on: 6.1 gets NonPagedPool, while 6.2 and 10.0 get the
    // no-execute pool.
    BOOLEAN noExecute = UmcbData.MajorVersion > 6 || (UmcbData.MajorVersion == 6 && UmcbData.MinorVersion >= 2);
    UmcbData.NonPagedPoolType = noExecute ? NonPagedPoolNx : NonPagedPool;
    LookupOptionalRoutines();
    InitializeListHead(&UmcbData.ChannelList);
    ExInitializeFastMutex(&UmcbData.ChannelListMutex);
    // Starts signaled because no channel exists yet, so a stop right after start does not hang.
    KeInitializeEvent(&UmcbData.NoChannelsEvent, NotificationEvent, TRUE);

    NTSTATUS status = ProcTrackStart(FALSE);
    if (!NT_SUCCESS(status)) {
        // Runs even though the start failed, so ProcTrackStop has to cope with a start that got
        // only part of the way.
        ProcTrackStop();
        return status;
    }
    InitializeViewPoolList();
    status = CreateChannelDevice(DriverObject);
    if (!NT_SUCCESS(status)) {
        // Of the lookaside lists only this one exists yet; the other four are set up after the
        // device and must not be deleted here.
        ExDeletePagedLookasideList(&UmcbData.ViewLookaside);
        ProcTrackStop();
        RtlZeroMemory(&UmcbData, sizeof(UmcbData));
        return status;
    }
    InitializeLookasideLists();
    // The I/O manager refuses opens while this flag is set, so the lookaside lists are ready
    // before the first open can arrive.
    UmcbData.Device->Flags &= ~DO_DEVICE_INITIALIZING;
    UmcbData.Started = TRUE;
    *ChannelDevice = UmcbData.Device;
    return STATUS_SUCCESS;
}

// A closed channel's work items may still hold it when the driver unloads.
VOID ChannelStop() {
    // Covers a start that failed or never ran, when the event below is not usable, and a second
    // stop, since the first one zeroes Started.
    if (!UmcbData.Started) return;
    KeWaitForSingleObject(&UmcbData.NoChannelsEvent, Executive, KernelMode, FALSE, NULL);
    IoDeleteDevice(UmcbData.Device);
    DeleteLookasideLists();
    ExDeletePagedLookasideList(&UmcbData.ViewLookaside);
    ProcTrackStop();
    RtlZeroMemory(&UmcbData, sizeof(UmcbData));
}
