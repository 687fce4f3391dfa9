// Connections "server, share -> storage" that network mount points make: a server lives while
// it has shares, a share while mount points hold connections to it. A share belongs to one
// storage; a server is public while one of its shares is not local.
#include "eventlog.h"
#include "nrsup.h"
#include "storpdo.h"

namespace {

// Keeps a table of servers, each with its list of shares, in the device extension and looks both
// up by name without regard to case. NrAddConnection finds or creates the server, then the share,
// and counts the connection; NrRemoveConnection counts it down, unlinks the share at zero and the
// server with its last share. Both work under the extension's mutex. A share holds one reference
// to its storage device, however many connections it counts.
PNrServer ServerOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, NrServer, Links); }
PNrShare ShareOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, NrShare, Links); }

// The new server has no shares and is not linked yet. *Server is set only on success, so a caller
// has nothing to free after a failure.
NTSTATUS NewServer(PCUNICODE_STRING Name, PNrServer* Server) {
    auto server = (PNrServer)ExAllocatePoolWithTag(PagedPool, sizeof(NrServer), STORLIB_POOL_TAG);
    if (server == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(server, sizeof(*server));
    server->NodeTypeCode = NR_NTC_SERVER;
    server->NodeByteSize = sizeof(*server);
    InitializeListHead(&server->Shares);
    NTSTATUS status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, Name, &server->Name);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(server, STORLIB_POOL_TAG);
        return status;
    }
    *Server = server;
    return STATUS_SUCCESS;
}

VOID FreeServer(PNrServer Server) {
    if (Server->Name.Buffer != NULL) ExFreePoolWithTag(Server->Name.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(Server, STORLIB_POOL_TAG);
}

NTSTATUS NewShare(PCUNICODE_STRING Name, PDEVICE_OBJECT Storage, UCHAR Flags, PNrShare* Share) {
    auto share = (PNrShare)ExAllocatePoolWithTag(PagedPool, sizeof(NrShare), STORLIB_POOL_TAG);
    if (share == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(share, sizeof(*share));
    share->NodeTypeCode = NR_NTC_SHARE;
    share->NodeByteSize = sizeof(*share);
    NTSTATUS status = DuplicateUnicodeString(TRUE, PagedPool, STORLIB_POOL_TAG, Name, &share->Name);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(share, STORLIB_POOL_TAG);
        return status;
    }
    // The connection that creates the share is counted here, so AddShare increments only for a
    // share it found.
    share->Connections = 1;
    share->Flags = Flags;
    share->Storage = Storage;
    // One reference for the life of the share. FreeShare does not drop it, so whoever calls
    // FreeShare must dereference the device as well.
    ObReferenceObject(Storage);
    *Share = share;
    return STATUS_SUCCESS;
}

// The storage reference goes after the mutex: it may be the device's last.
VOID FreeShare(PNrShare Share) {
    if (Share->Name.Buffer != NULL) ExFreePoolWithTag(Share->Name.Buffer, STORLIB_POOL_TAG);
    ExFreePoolWithTag(Share, STORLIB_POOL_TAG);
}

NTSTATUS AddShare(PNrServer Server, PCUNICODE_STRING Name, PDEVICE_OBJECT Storage, UCHAR Flags) {
    PNrShare share = NrFindShare(Server, Name);
    if (share == NULL) {
        NTSTATUS status = NewShare(Name, Storage, Flags, &share);
        if (NT_SUCCESS(status)) InsertHeadList(&Server->Shares, &share->Links);
        return status;
    }
    // The name already stands for another storage. Nothing has been changed at this point, so the
    // caller has no count to take back.
    if (share->Storage != Storage) return STATUS_OBJECT_NAME_COLLISION;
    // Each successful add needs its own remove: after two adds the count is 2, and the share goes
    // with the second remove.
    share->Connections++;
    // Only the local bit is merged in; the two options stay as the first connection set them.
    // Removing a connection does not clear the bit, so the share stays local until it is freed.
    share->Flags |= Flags & NR_SHARE_LOCAL;
    return STATUS_SUCCESS;
}

}  // namespace

// The result points into the table and carries no reference, so the caller must hold the
// extension's mutex for as long as it uses it. The same holds for NrFindShare.
PNrServer NrFindServer(PNrDeviceExtension Extension, PCUNICODE_STRING Name) {
    PLIST_ENTRY head = &Extension->ServerTable.Servers;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
        if (RtlEqualUnicodeString(&ServerOf(entry)->Name, Name, TRUE)) return ServerOf(entry);
    }
    return NULL;
}

PNrShare NrFindShare(PNrServer Server, PCUNICODE_STRING Name) {
    for (PLIST_ENTRY entry = Server->Shares.Flink; entry != &Server->Shares; entry = entry->Flink) {
        if (RtlEqualUnicodeString(&ShareOf(entry)->Name, Name, TRUE)) return ShareOf(entry);
    }
    return NULL;
}

// One share without the local bit is enough, whatever the others have; a server with no shares
// gives FALSE.
BOOLEAN NrIsPublicServer(PNrServer Server) {
    for (PLIST_ENTRY entry = Server->Shares.Flink; entry != &Server->Shares; entry = entry->Flink) {
        if (!(ShareOf(entry)->Flags & NR_SHARE_LOCAL)) return TRUE;
    }
    return FALSE;
}

NTSTATUS NrAddConnection(ULONG StorageId, PCUNICODE_STRING Server, PCUNICODE_STRING Share, BOOLEAN OptionA,
                         BOOLEAN OptionB, BOOLEAN Local) {
    PNrDeviceExtension extension = NrExtension();
    // The low 16 bits of the id pick the slot: 0x00020003 gives slot 3. The bound check below
    // keeps the index inside Storages.
    ULONG slot = StorageId & 0xFFFF;
    if (extension == NULL || slot >= NR_STORAGE_SLOTS) return STATUS_INVALID_DEVICE_STATE;
    UCHAR flags = (OptionA ? NR_SHARE_OPTION_A : 0) | (OptionB ? NR_SHARE_OPTION_B : 0) | (Local ? NR_SHARE_LOCAL : 0);
    ExAcquireFastMutex(&extension->Mutex);
    PDEVICE_OBJECT storage = extension->Storages[slot];
    PNrServer server = storage != NULL ? NrFindServer(extension, Server) : NULL;
    NTSTATUS status = storage == NULL ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
    BOOLEAN created = FALSE;
    if (NT_SUCCESS(status) && server == NULL) {
        status = NewServer(Server, &server);
        created = NT_SUCCESS(status);
        if (created) InsertHeadList(&extension->ServerTable.Servers, &server->Links);
    }
    if (NT_SUCCESS(status)) status = AddShare(server, Share, storage, flags);
    // A server made by this call has no shares when AddShare fails, and no later remove would find
    // a share through which to free it, so it is unlinked here. A server that was there before
    // stays.
    if (!NT_SUCCESS(status) && created) {
        RemoveEntryList(&server->Links);
        FreeServer(server);
    }
    ExReleaseFastMutex(&extension->Mutex);
    // Server and Share are the caller's strings, not the table's, so they can still be logged
    // after the mutex is released and a new server freed.
    if (!NT_SUCCESS(status)) EVENTLOG_WRITE(status, __LINE__, "%wZ, %wZ", Server, Share);
    return status;
}

VOID NrRemoveConnection(ULONG StorageId, PCUNICODE_STRING Server, PCUNICODE_STRING Share) {
    PNrDeviceExtension extension = NrExtension();
    if (extension == NULL) return;
    PDEVICE_OBJECT released = NULL;
    ExAcquireFastMutex(&extension->Mutex);
    PNrServer server = NrFindServer(extension, Server);
    PNrShare share = server != NULL ? NrFindShare(server, Share) : NULL;
    // Only a connection of this storage: another's share of the name is not its to drop.
    PStoragePdoExtension owner = share != NULL ? PdoExtensionOf(share->Storage) : NULL;
    // The whole id is compared, not just the slot bits that NrAddConnection uses as an index.
    if (owner == NULL || owner->Id != StorageId) share = NULL;
    if (share != NULL && --share->Connections == 0) {
        RemoveEntryList(&share->Links);
        // Taken before FreeShare, after which the share can no longer be read.
        released = share->Storage;
        FreeShare(share);
        if (IsListEmpty(&server->Shares)) {
            RemoveEntryList(&server->Links);
            FreeServer(server);
        }
    }
    ExReleaseFastMutex(&extension->Mutex);
    if (released != NULL) ObDereferenceObject(released);
}

// Connection counts are ignored and no mutex is taken, so the caller must make sure that nothing
// else uses the table meanwhile.
VOID NrFreeServerTable(PNrDeviceExtension Extension) {
    PLIST_ENTRY head = &Extension->ServerTable.Servers;
    while (!IsListEmpty(head)) {
        PNrServer server = ServerOf(RemoveHeadList(head));
        while (!IsListEmpty(&server->Shares)) {
            PNrShare share = ShareOf(RemoveHeadList(&server->Shares));
            ObDereferenceObject(share->Storage);
            FreeShare(share);
        }
        FreeServer(server);
    }
}
