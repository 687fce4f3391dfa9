// A change notification waiting on a volume's notify list, as a directory open's request
// waits there, with a kernel buffer; the changes it completes with are kept for the test.
#pragma once

#include <ntos.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexoprocs.h"

struct CHANGE {
    ULONG Action;
    std::u16string Name;
    bool operator==(const CHANGE&) const = default;
};

// A change notification of one directory open on the volume's notify list: its request
// waits with a kernel buffer, and its completion is kept for the test.
class DIRECTORY_WATCH {
public:
    DIRECTORY_WATCH(PVCB Vcb, const std::u16string& Directory, BOOLEAN WatchTree) : Vcb_(Vcb), Directory_(Directory) {
        name_.Buffer = (PCHAR)Directory_.data();
        name_.Length = name_.MaximumLength = (USHORT)(Directory_.size() * sizeof(WCHAR));
        watchTree_ = WatchTree;
    }
    ~DIRECTORY_WATCH() {
        FsRtlNotifyCleanup((PNOTIFY_SYNC)Vcb_->NotifySync, &Vcb_->DirNotifyList, this);
        if (irp_) IoFreeIrp(irp_);
    }

    void Wait() {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->RequestorMode = KernelMode;
        irp->UserBuffer = buffer_;
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
        stack->Parameters.NotifyDirectory.Length = sizeof(buffer_);
        stack->Parameters.NotifyDirectory.CompletionFilter = FILE_NOTIFY_VALID_MASK;
        FsRtlNotifyFullChangeDirectory((PNOTIFY_SYNC)Vcb_->NotifySync, &Vcb_->DirNotifyList, this, &name_, watchTree_,
                                       FALSE, FILE_NOTIFY_VALID_MASK, irp, NULL, NULL);
    }

    // The changes of the completed request (none while it waits).
    std::vector<CHANGE> Take() {
        std::vector<CHANGE> changes;
        if (!irp_) return changes;
        EXPECT_EQ(status_, STATUS_SUCCESS);
        for (ULONG offset = 0; information_;) {
            auto record = (PFILE_NOTIFY_INFORMATION)(buffer_ + offset);
            changes.push_back({record->Action, std::u16string(record->FileName, record->FileNameLength / sizeof(WCHAR))});
            if (!record->NextEntryOffset) break;
            offset += record->NextEntryOffset;
        }
        IoFreeIrp(irp_);
        irp_ = NULL;
        return changes;
    }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
        auto self = (DIRECTORY_WATCH*)Context;
        self->status_ = Irp->IoStatus.Status;
        self->information_ = Irp->IoStatus.Information;
        self->irp_ = Irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PVCB Vcb_;
    std::u16string Directory_;
    STRING name_;
    BOOLEAN watchTree_;
    alignas(8) UCHAR buffer_[512];
    PIRP irp_ = NULL;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

// A volume built by hand has no notify list lock, which a mount makes: TRUE when one was made
// here, for ReleaseNotifySync at teardown (both on a system thread).
inline BOOLEAN EnsureNotifySync(PVCB Vcb) {
    if (Vcb->NotifySync) return FALSE;
    FsRtlNotifyInitializeSync((PNOTIFY_SYNC*)&Vcb->NotifySync);
    return TRUE;
}

inline VOID ReleaseNotifySync(PVCB Vcb, BOOLEAN Made) {
    if (Made) FsRtlNotifyUninitializeSync((PNOTIFY_SYNC*)&Vcb->NotifySync);
}
