// The open-file snapshot: taken on a volume handle, it holds one entry per name of the volume
// with opens and one for the volume's own opens, each with the process and handle state of
// every open; the summary counts it and the next-open code hands out its opens one by one,
// each with its file's path and its process's image name. The snapshot lives on the handle's
// CCB until the handle's close, and the volume is held exclusively around each code.
#include "vexofsctlp.h"

namespace {

POPEN_HANDLE_SNAPSHOT EntryOf(PLIST_ENTRY Links) { return CONTAINING_RECORD(Links, OPEN_HANDLE_SNAPSHOT, SnapshotLinks); }

BOOLEAN HasSnapshot(PCCB Ccb) { return !IsListEmpty(&Ccb->OpenHandleSnapshots); }

// Pushed at the head: the volume's entry, pushed last, is the first handed out.
NTSTATUS PushEntry(PCCB Ccb, PVOID Record, PLINK_OBJECT Link) {
    POPEN_HANDLE_SNAPSHOT entry;
    NTSTATUS status = FsSnapshotOpenHandles(Record, Link, &entry);
    if (!NT_SUCCESS(status)) return status;
    // A name opened only by the system's own stream files has no open to hand out.
    if (Link != NULL && entry->HandleCount == 0) {
        FsFreeOpenHandleSnapshot(entry);
        return STATUS_SUCCESS;
    }
    InsertHeadList(&Ccb->OpenHandleSnapshots, &entry->SnapshotLinks);
    return STATUS_SUCCESS;
}

NTSTATUS BuildSnapshot(PVCB Vcb, PCCB Ccb) {
    for (PLIST_ENTRY links = Vcb->LinkList.Flink; links != &Vcb->LinkList; links = links->Flink) {
        PLINK_OBJECT link = CONTAINING_RECORD(links, LINK_OBJECT, VcbLinks);
        if (link->OpenCount == 0) continue;
        NTSTATUS status = PushEntry(Ccb, link->Fcb, link);
        if (!NT_SUCCESS(status)) return status;
    }
    return PushEntry(Ccb, Vcb, NULL);
}

ULONG RoundUp8(ULONG Bytes) { return (Bytes + 7) & ~7u; }

// Text with its NUL at Offset of the reply.
VOID PlaceText(PVOID Reply, ULONG Offset, PCUNICODE_STRING Text) {
    PWCHAR at = (PWCHAR)((PUCHAR)Reply + Offset);
    // The volume's entry has no path, nor a buffer for one.
    if (Text->Length != 0) RtlCopyMemory(at, Text->Buffer, Text->Length);
    at[Text->Length / sizeof(WCHAR)] = 0;
}

// The entry of the next open to hand out, moving on past entries whose opens are used up;
// none at the snapshot's end.
POPEN_HANDLE_SNAPSHOT CurrentEntry(PCCB Ccb) {
    POPEN_HANDLE_SNAPSHOT entry = Ccb->CurrentSnapshot;
    while (Ccb->CurrentSnapshotOpen >= entry->HandleCount) {
        if (entry->SnapshotLinks.Flink == &Ccb->OpenHandleSnapshots) return NULL;
        entry = EntryOf(entry->SnapshotLinks.Flink);
        Ccb->CurrentSnapshot = entry;
        Ccb->CurrentSnapshotOpen = 0;
    }
    return entry;
}

// The reply of one open; a path or name larger than its capacity leaves only the sizes, and
// the same open is handed out again.
NTSTATUS WriteOpen(PVOLUME_CODE_REQUEST Request, POPEN_HANDLE_SNAPSHOT Entry, POPEN_HANDLE_ENTRY Open,
                   PCUNICODE_STRING ImageName) {
    VEXO_OPEN_FILE_CAPACITIES capacities = *(PVEXO_OPEN_FILE_CAPACITIES)Request->Buffer;
    PVEXO_OPEN_FILE reply = (PVEXO_OPEN_FILE)Request->Buffer;
    reply->ProcessId = Open->ProcessId;
    reply->HandleClosed = Open->CleanupDone ? 1 : 0;
    reply->PathSize = Entry->FullName.Length + sizeof(WCHAR);
    reply->ImageNameSize = ImageName->Length + sizeof(WCHAR);
    Request->Information = sizeof(VEXO_OPEN_FILE);
    if (reply->PathSize > capacities.PathCapacity || reply->ImageNameSize > capacities.ImageNameCapacity)
        return STATUS_BUFFER_OVERFLOW;
    ULONG nameOffset = sizeof(VEXO_OPEN_FILE) + RoundUp8(reply->PathSize);
    PlaceText(reply, sizeof(VEXO_OPEN_FILE), &Entry->FullName);
    PlaceText(reply, nameOffset, ImageName);
    Request->Information = nameOffset + RoundUp8(reply->ImageNameSize);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FsSnapshotOpenFiles(PVOLUME_CODE_REQUEST Request) {
    PCCB ccb = Request->Ccb;
    if (HasSnapshot(ccb)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = BuildSnapshot(Request->Vcb, ccb);
    if (!NT_SUCCESS(status)) {
        FsFreeOpenHandleSnapshots(&ccb->OpenHandleSnapshots);
        return status;
    }
    ccb->CurrentSnapshot = EntryOf(ccb->OpenHandleSnapshots.Flink);
    ccb->CurrentSnapshotOpen = 0;
    return STATUS_SUCCESS;
}

NTSTATUS FsGetOpenFilesSummary(PVOLUME_CODE_REQUEST Request) {
    PCCB ccb = Request->Ccb;
    if (!HasSnapshot(ccb)) return STATUS_INVALID_DEVICE_STATE;
    VEXO_OPEN_FILES_SUMMARY summary = {};
    for (PLIST_ENTRY links = ccb->OpenHandleSnapshots.Flink; links != &ccb->OpenHandleSnapshots; links = links->Flink) {
        POPEN_HANDLE_SNAPSHOT entry = EntryOf(links);
        summary.EntryCount++;
        summary.OpenHandleCount += entry->UncleanedHandleCount;
        summary.OpenCount += entry->HandleCount;
    }
    *(PVEXO_OPEN_FILES_SUMMARY)Request->Buffer = summary;
    Request->Information = sizeof(summary);
    return STATUS_SUCCESS;
}

NTSTATUS FsGetNextOpenFile(PVOLUME_CODE_REQUEST Request) {
    PCCB ccb = Request->Ccb;
    if (!HasSnapshot(ccb)) return STATUS_INVALID_DEVICE_STATE;
    PVEXO_OPEN_FILE_CAPACITIES capacities = (PVEXO_OPEN_FILE_CAPACITIES)Request->Buffer;
    if (Request->OutputLength <
        sizeof(VEXO_OPEN_FILE) + RoundUp8(capacities->PathCapacity) + RoundUp8(capacities->ImageNameCapacity))
        return STATUS_INVALID_PARAMETER;
    POPEN_HANDLE_SNAPSHOT entry = CurrentEntry(ccb);
    if (entry == NULL) return STATUS_END_OF_FILE;
    POPEN_HANDLE_ENTRY open = &entry->Handles[ccb->CurrentSnapshotOpen];
    UNICODE_STRING imageName;
    NTSTATUS status = GetProcessImageName((HANDLE)(ULONG_PTR)open->ProcessId, NULL, &imageName);
    if (!NT_SUCCESS(status)) return status;
    status = WriteOpen(Request, entry, open, &imageName);
    FreeCountedStringBuffer(&imageName);
    if (status == STATUS_SUCCESS) ccb->CurrentSnapshotOpen++;
    return status;
}
