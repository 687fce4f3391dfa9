// The named-pipe file system's private records. A pipe lives from its server's creation until
// the last file object of its two ends closes; its name goes with the server's handle. Bytes
// flow in byte mode through two queues, one each way: what a write brings waits in its queue
// at the pipe's cost up to the queue's quota, and a write beyond it waits with its request
// until the reads bring it within. One spin lock guards the name table and every pipe's queues
// and waiting requests, since reads, writes and cancellations complete each other's requests.
#pragma once

#include "ntos.h"

#define NPFS_TAG TORV_POOL_TAG('N', 'p', 'f', 's')

enum NPFS_END { NpfsServer = 1, NpfsClient = 2 };

// Bytes written and not yet read. Irp is the write still waiting for room in the quota (NULL
// once it completed); Offset counts the bytes read of it.
struct NPFS_DATA {
    LIST_ENTRY Links;
    PIRP Irp;
    ULONG Length;
    ULONG Offset;
    UCHAR Data[1];
};

// A queue holds data or waiting reads, never both: a read waits only on an empty queue.
struct NPFS_QUEUE {
    LIST_ENTRY Data;   // NPFS_DATA, oldest first
    LIST_ENTRY Reads;  // waiting read IRPs by Tail.Overlay.ListEntry, oldest first
    ULONG BytesQueued;  // unread bytes of Data
    ULONG Quota;
};

struct NPFS_PIPE {
    LIST_ENTRY Links;  // the name table, while the server's handle is open
    UNICODE_STRING Name;
    ULONG References;  // the file objects of both ends
    BOOLEAN ClientConnected;
    BOOLEAN ServerClosed;  // its end's handle closed: the cleanup ran
    BOOLEAN ClientClosed;
    NPFS_QUEUE Inbound;   // client to server
    NPFS_QUEUE Outbound;  // server to client
    PSECURITY_DESCRIPTOR Security;  // self-relative pool copy, set at creation, never changed
};

extern KSPIN_LOCK NpfsLock;

inline NPFS_PIPE* NpfsPipeOf(PFILE_OBJECT FileObject, NPFS_END* End) {
    ULONG_PTR end = FileObject ? (ULONG_PTR)FileObject->FsContext2 : 0;
    *End = end == NpfsClient ? NpfsClient : NpfsServer;
    if (end != NpfsServer && end != NpfsClient) return NULL;
    return (NPFS_PIPE*)FileObject->FsContext;
}
// The queue an end reads from, and the one it writes to.
inline NPFS_QUEUE* NpfsReadQueue(NPFS_PIPE* Pipe, NPFS_END End) {
    return End == NpfsServer ? &Pipe->Inbound : &Pipe->Outbound;
}
inline NPFS_QUEUE* NpfsWriteQueue(NPFS_PIPE* Pipe, NPFS_END End) {
    return End == NpfsServer ? &Pipe->Outbound : &Pipe->Inbound;
}

VOID NpfsInitializeQueue(NPFS_QUEUE* Queue, ULONG Quota);
// Lock held: an end's handle closed. The reads waiting for what it would have written, the
// writes waiting for it to read, and its own waiting requests move to Ended (by
// Tail.Overlay.ListEntry) for the caller to complete with STATUS_PIPE_BROKEN once the lock is
// free; what was written to it is dropped.
VOID NpfsBreakEnd(NPFS_PIPE* Pipe, NPFS_END End, PLIST_ENTRY Ended);
VOID NpfsFreeQueue(NPFS_QUEUE* Queue);

NTSTATUS NpfsRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NpfsWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
