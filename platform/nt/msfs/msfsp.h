// The mailslot file system's private records: a mailslot lives from its server's creation
// until the last of its server's and clients' file objects closes; its name goes with the
// server's handle. One spin lock guards the name table and every mailslot's messages and
// waiting reads, since writes and time-outs complete reads at dispatch level.
#pragma once

#include "ntos.h"

#define MSFS_TAG TORV_POOL_TAG('M', 's', 'f', 's')

struct MSFS_MAILSLOT {
    LIST_ENTRY Links;  // the name table, while the server's handle is open
    UNICODE_STRING Name;
    ULONG References;  // the file objects of the server and the clients
    BOOLEAN ServerGone;
    ULONG MaximumMessageSize;  // 0: any size
    ULONG Quota;      // bytes of waiting messages the mailslot holds at its own cost
    ULONG QuotaUsed;  // of them, taken
    BOOLEAN WaitForever;
    LARGE_INTEGER ReadTimeout;  // relative, 100 ns units; 0: no wait
    LIST_ENTRY Messages;        // MSFS_MESSAGE, oldest first
    ULONG MessageCount;
    LIST_ENTRY Reads;  // MSFS_READ, oldest first
    PSECURITY_DESCRIPTOR Security;  // self-relative pool copy, set at creation, never changed
};

// What a waiting message does not find room for in its mailslot's quota is charged to its
// writer's non-paged pool quota until it leaves.
struct MSFS_MESSAGE {
    LIST_ENTRY Links;
    ULONG InQuota;
    PEPROCESS Charged;  // referenced, or NULL
    ULONG ChargedBytes;
    ULONG Length;
    UCHAR Data[1];
};

// A read waiting for a message: its time-out's timer, when it has one, may fire while the
// read is taken; then the timer's routine frees the record (Done).
struct MSFS_READ {
    LIST_ENTRY Links;
    PIRP Irp;
    MSFS_MAILSLOT* Mailslot;
    KTIMER Timer;
    KDPC Dpc;
    BOOLEAN Timed;
    BOOLEAN Done;
};

enum MSFS_END { MsfsServer = 1, MsfsClient = 2 };

extern KSPIN_LOCK MsfsLock;

inline MSFS_MAILSLOT* MsfsMailslotOf(PFILE_OBJECT FileObject, MSFS_END End) {
    return FileObject && (ULONG_PTR)FileObject->FsContext2 == (ULONG_PTR)End ? (MSFS_MAILSLOT*)FileObject->FsContext
                                                                              : NULL;
}

// Takes a read off its mailslot (lock held) and answers its IRP for the caller to complete,
// or NULL when its cancel routine runs and completes it; its record is freed here, or by its
// timer's routine when that runs already.
PIRP MsfsTakeRead(MSFS_READ* Read);
VOID MsfsFreeMessages(MSFS_MAILSLOT* Mailslot);
// Lock held: the message off its mailslot, its share of the quota given back; then, without
// the lock, the writer's charge given back with the message.
VOID MsfsUnqueueMessage(MSFS_MAILSLOT* Mailslot, MSFS_MESSAGE* Message);
VOID MsfsFreeMessage(MSFS_MESSAGE* Message);

NTSTATUS MsfsRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS MsfsWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS MsfsQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS MsfsSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
