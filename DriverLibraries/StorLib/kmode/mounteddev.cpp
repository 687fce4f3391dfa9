// MountedDevices values deleted for the storage bus: by their data or the form of their data
// (the stale records of a storage), or one by name. The registry work runs on a system thread, so that the handles
// are the system's own; another caller queues it and waits.
#include "mountpts.h"
#include "storlibp.h"

namespace {

// One deletion, in one of three modes: Form set, else Data set, else Name. It lives on the stack
// of the caller, who waits until the work is done, so the pointers in it may refer to the caller's
// own memory.
struct MOUNTED_DEVICES_WORK {
    WORK_QUEUE_ITEM Item;
    KEVENT Done;
    const VOID* Data;  // by data, by form, or by name when NULL
    ULONG Length;
    BOOLEAN AlsoHashNames;
    PCUNICODE_STRING Name;
    const MOUNTED_DEVICES_FORM* Form;
    NTSTATUS Status;
};

// The key is opened, not created: without it there is nothing to delete, and the caller gets the
// failure.
NTSTATUS OpenMountedDevices(PHANDLE Key) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\MountedDevices");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(Key, KEY_ALL_ACCESS, &attributes);
}

// "\DosDevices\" followed by its own thirteenth character and ":".
BOOLEAN IsDriveLetterValueName(PCUNICODE_STRING Name) {
    // The prefix fills the indexes 0 to 11, the letter is at 12 and the colon at 13, which makes
    // 14 characters. The length is tested first, so index 13 exists when it is read.
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\DosDevices\\");
    return Name->Length == 14 * sizeof(WCHAR) && Name->Buffer[13] == u':' &&
           RtlPrefixUnicodeString(&prefix, Name, TRUE);
}

BOOLEAN IsDoomed(PKEY_VALUE_FULL_INFORMATION Info, const MOUNTED_DEVICES_WORK* Work) {
    if (Info->DataLength != Work->Length ||
        RtlCompareMemory((PUCHAR)Info + Info->DataOffset, Work->Data, Work->Length) != Work->Length) {
        return FALSE;
    }
    UNICODE_STRING name = {(USHORT)Info->NameLength, (USHORT)Info->NameLength, Info->Name};
    return IsDriveLetterValueName(&name) || (Work->AlsoHashNames && name.Length != 0 && name.Buffer[0] == u'#');
}

NTSTATUS DeleteByData(HANDLE Key, const MOUNTED_DEVICES_WORK* Work) {
    // Sized from the data looked for; the rest is room for the fixed header and the value's name.
    ULONG size = Work->Length + 420;
    auto info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, STORLIB_POOL_TAG);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    for (ULONG index = 0;;) {
        ULONG length;
        status = ZwEnumerateValueKey(Key, index, KeyValueFullInformation, info, size, &length);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            index++;  // longer than any value of the data
            continue;
        }
        if (!NT_SUCCESS(status)) break;
        // The index moves on only past a value that stays. After a deletion the later values move
        // down: when 1 of 0, 1, 2 is deleted, the old 2 is read next as 1, and a step would miss
        // it.
        if (!IsDoomed(info, Work)) {
            index++;
            continue;
        }
        UNICODE_STRING name = {(USHORT)info->NameLength, (USHORT)info->NameLength, info->Name};
        status = ZwDeleteValueKey(Key, &name);
        // A value that cannot be deleted ends the walk; otherwise the same index would be tried
        // forever.
        if (!NT_SUCCESS(status)) break;
    }
    ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

BOOLEAN HasForm(const UCHAR* Data, ULONG Length, const MOUNTED_DEVICES_FORM* Form) {
    ULONG prefix = Form->Prefix->Length, suffix = Form->Suffix->Length;
    // The data is prefix, free middle, suffix and a tail that is not compared. The middle must be
    // longer than one character: with a prefix of 20, a suffix of 10 and a tail of 4, 36 bytes are
    // refused, while 38 put the suffix at 24 and leave 4 bytes of middle. The test also keeps the
    // subtraction below from wrapping.
    if (Length <= prefix + suffix + Form->TailLength + sizeof(WCHAR)) return FALSE;
    ULONG suffixAt = Length - Form->TailLength - suffix;
    return RtlCompareMemory(Data, Form->Prefix->Buffer, prefix) == prefix &&
           RtlCompareMemory(Data + suffixAt, Form->Suffix->Buffer, suffix) == suffix;
}

// The data of the first value that has the form, then every value that carries exactly it.
// Values too long for the walk's buffer are passed over.
NTSTATUS DeleteByForm(HANDLE Key, MOUNTED_DEVICES_WORK* Work) {
    constexpr ULONG size = 1024;
    auto info = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, STORLIB_POOL_TAG);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    for (ULONG index = 0;; index++) {
        ULONG length;
        status = ZwEnumerateValueKey(Key, index, KeyValuePartialInformation, info, size, &length);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
        if (!NT_SUCCESS(status)) break;
        if (!HasForm(info->Data, info->DataLength, Work->Form)) continue;
        // Data now points into this function's buffer, so that buffer may be freed only after
        // DeleteByData returns. DeleteByData walks the key from the start with a buffer of its
        // own, and applies its name rules to the first match too.
        Work->Data = info->Data;
        Work->Length = info->DataLength;
        status = DeleteByData(Key, Work);
        break;
    }
    ExFreePoolWithTag(info, STORLIB_POOL_TAG);
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

VOID RunWork(MOUNTED_DEVICES_WORK* Work) {
    HANDLE key;
    Work->Status = OpenMountedDevices(&key);
    if (!NT_SUCCESS(Work->Status)) return;
    // Form is tested before Data because DeleteByForm fills in Data itself along the way.
    if (Work->Form != NULL) {
        Work->Status = DeleteByForm(key, Work);
    } else if (Work->Data != NULL) {
        Work->Status = DeleteByData(key, Work);
    } else {
        Work->Status = ZwDeleteValueKey(key, (PUNICODE_STRING)Work->Name);
    }
    ZwClose(key);
}

VOID WorkRoutine(PVOID Context) {
    MOUNTED_DEVICES_WORK* work = (MOUNTED_DEVICES_WORK*)Context;
    RunWork(work);
    // This must be the last use of the work: once the event is set, the waiting caller may return
    // and its stack frame is gone.
    KeSetEvent(&work->Done, IO_NO_INCREMENT, FALSE);
}

NTSTATUS RunOnSystemThread(MOUNTED_DEVICES_WORK* Work) {
    // A caller already in the system process does the work at once. It may be a worker thread
    // itself, and waiting there for another worker could hang if all are busy.
    if (PsGetCurrentProcess() == PsInitialSystemProcess) {
        RunWork(Work);
        return Work->Status;
    }
    KeInitializeEvent(&Work->Done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&Work->Item, WorkRoutine, Work);
    ExQueueWorkItem(&Work->Item, DelayedWorkQueue);
    // The wait has no timeout and cannot be interrupted, because the queued item points into the
    // caller's stack.
    KeWaitForSingleObject(&Work->Done, Executive, KernelMode, FALSE, NULL);
    return Work->Status;
}

}  // namespace

// Data must not be NULL, since RunWork would take that for a deletion by name.
NTSTATUS DeleteMountedDevicesByData(const VOID* Data, ULONG Length, BOOLEAN AlsoHashNames) {
    MOUNTED_DEVICES_WORK work = {};
    work.Data = Data;
    work.Length = Length;
    work.AlsoHashNames = AlsoHashNames;
    return RunOnSystemThread(&work);
}

// AlsoHashNames stays FALSE, so by form only drive-letter values are deleted.
NTSTATUS DeleteMountedDevicesByForm(const MOUNTED_DEVICES_FORM* Form) {
    MOUNTED_DEVICES_WORK work = {};
    work.Form = Form;
    return RunOnSystemThread(&work);
}

// Returns the registry's own status, so a value that does not exist is reported as a failure,
// unlike in the two walks.
NTSTATUS DeleteMountedDevicesValue(PCUNICODE_STRING Name) {
    MOUNTED_DEVICES_WORK work = {};
    work.Name = Name;
    return RunOnSystemThread(&work);
}
