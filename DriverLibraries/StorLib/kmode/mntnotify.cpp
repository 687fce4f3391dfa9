// The mount notifiers' notices: one byte per drive-letter change (bit 7 for an arrival, the
// letter below it) written to the mailslot of each logon session concerned. The mailslot is
// opened by its device name, never through a session's DOS devices, and a file that is not
// on the mailslot file system gets nothing. A notice never fails what sends it.
#include <ntstrsafe.h>

#include "mountpts.h"
#include "storlibp.h"

namespace {

BOOLEAN SameLogonText(PCUNICODE_STRING Text, const LUID* LogonId) {
    WCHAR buffer[LOGON_ID_TEXT_CHARS];
    FormatLogonIdText(LogonId, buffer);
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, buffer);
    return RtlEqualUnicodeString(Text, &text, TRUE);
}

// "\Device\Mailslot\{<MntNtfMailslotGuid>}\<high>-<low>".
NTSTATUS BuildNotifierMailslotName(PCUNICODE_STRING LogonIdText, PUNICODE_STRING MailslotName) {
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\Device\\Mailslot\\"), guid;
    NTSTATUS status = FormatGuidString(&FsMntNtfMailslotGuid, &prefix, NULL, STORLIB_POOL_TAG, &guid);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING parts[] = {guid, RTL_CONSTANT_STRING(u"\\"), *LogonIdText};
    status = JoinNames(MailslotName, RTL_NUMBER_OF(parts), parts);
    ExFreePoolWithTag(guid.Buffer, STORLIB_POOL_TAG);
    return status;
}

BOOLEAN IsMailslot(HANDLE Handle) {
    PFILE_OBJECT file;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&file, NULL))) {
        return FALSE;
    }
    BOOLEAN mailslot = IoGetRelatedDeviceObject(file)->DeviceType == FILE_DEVICE_MAILSLOT;
    ObDereferenceObject(file);
    return mailslot;
}

NTSTATUS NotifyMountNotifier(WCHAR Letter, PCUNICODE_STRING LogonIdText, BOOLEAN Arrival) {
    UNICODE_STRING name;
    NTSTATUS status = BuildNotifierMailslotName(LogonIdText, &name);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE mailslot;
    IO_STATUS_BLOCK ioStatus;
    status = ZwCreateFile(&mailslot, GENERIC_WRITE | SYNCHRONIZE, &attributes, &ioStatus, NULL, 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    ExFreePoolWithTag(name.Buffer, STORLIB_POOL_TAG);
    if (!NT_SUCCESS(status)) return status;  // no notifier listens in that session
    if (IsMailslot(mailslot)) {
        UCHAR message = (UCHAR)((Arrival ? 0x80 : 0) | (Letter & 0x7F));
        status = ZwWriteFile(mailslot, NULL, NULL, NULL, &ioStatus, &message, sizeof(message), NULL, NULL);
    } else {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    ZwClose(mailslot);
    return status;
}

struct NOTICE {
    WCHAR Letter;
    BOOLEAN Arrival;
    const LUID* Skipped;  // the requestor's session, whose client tells its own windows
};

BOOLEAN NotifySession(PVOID Context, PCUNICODE_STRING Session, PCUNICODE_STRING LogonIdText) {
    NOTICE* notice = (NOTICE*)Context;
    if (notice->Skipped == NULL || !SameLogonText(LogonIdText, notice->Skipped)) {
        NotifyMountNotifier(notice->Letter, LogonIdText, notice->Arrival);
    }
    return FALSE;
}

}  // namespace

VOID NotifyAllMountNotifiers(PLinkRecord Record, BOOLEAN Arrival, const LUID* CallerLogonId) {
    UNICODE_STRING drive = Record->Name, server, share;
    if ((Record->Flags & LINK_NETWORK) && !SplitNetworkLinkName(&Record->Name, &drive, &server, &share)) return;
    if (drive.Length != 2 * sizeof(WCHAR) || drive.Buffer[1] != u':') return;
    NOTICE notice = {drive.Buffer[0], Arrival, CallerLogonId};
    if (!(Record->Flags & LINK_PER_SESSION)) {
        ForEachSessionLogon(NotifySession, &notice);
        return;
    }
    if (CallerLogonId != NULL && SameLuid(&Record->LogonId, CallerLogonId)) return;
    WCHAR text[LOGON_ID_TEXT_CHARS];
    FormatLogonIdText(&Record->LogonId, text);
    UNICODE_STRING logonIdText;
    RtlInitUnicodeString(&logonIdText, text);
    NotifyMountNotifier(notice.Letter, &logonIdText, Arrival);
}
