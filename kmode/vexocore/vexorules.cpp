// The process rules' codes: the serving process that turns the rules on and off, the query of
// whether they are on, and the serving process's codes that fill and read the granted and
// denied lists. The dispatcher holds the volume (shared for the count, get and query codes)
// and, for the list codes, found the rules on and the sender serving the volume. Every
// record's lengths are checked before a byte of its name is read.
#include "proclist.h"
#include "vexofsctlp.h"

namespace {

constexpr ULONG NAME_RULE_HEADER = FIELD_OFFSET(VEXO_PROCESS_NAME_RULE, Name);

// The denied list's codes lie after the granted list's.
PPROCESS_LIST ListOf(PVOLUME_CODE_REQUEST Request) {
    return Request->Code >= FSCTL_VEXO_ADD_DENIED_PROCESS_NAME ? Request->Vcb->DeniedProcesses
                                                               : Request->Vcb->GrantedProcesses;
}

// The name of a name rule record whose lengths agree: exactly 8 + N bytes, N even, at least
// one character and no longer than a counted string holds.
BOOLEAN GetRuleName(PVOLUME_CODE_REQUEST Request, PUNICODE_STRING Name) {
    if (Request->InputLength < NAME_RULE_HEADER + 2 * sizeof(WCHAR)) return FALSE;
    PVEXO_PROCESS_NAME_RULE rule = (PVEXO_PROCESS_NAME_RULE)Request->Buffer;
    ULONG length = rule->NameLength;
    if (length < sizeof(WCHAR) || length % sizeof(WCHAR) != 0 || length > MAXUSHORT - 1) return FALSE;
    if (Request->InputLength != NAME_RULE_HEADER + length) return FALSE;
    Name->Buffer = rule->Name;
    Name->Length = Name->MaximumLength = (USHORT)length;
    return TRUE;
}

BOOLEAN IncludesChildren(ULONG Flags) { return (Flags & VEXO_RULE_INCLUDE_CHILDREN) != 0; }

// Who may switch the rules: while they are on, only the process they protect the volume for;
// while off, a sender who may manage the volume, since turning them on shuts every other
// process out.
BOOLEAN MaySetServingProcess(PVOLUME_CODE_REQUEST Request) {
    if (Request->Vcb->VcbState & VCB_STATE_FLAG_PROCESS_RULES) return FsIsServingProcess(Request->Vcb);
    return (Request->Ccb->Flags & CCB_FLAG_MANAGE_VOLUME) != 0;
}

}  // namespace

NTSTATUS FsSetServingProcessCode(PVOLUME_CODE_REQUEST Request) {
    if (!MaySetServingProcess(Request)) return STATUS_ACCESS_DENIED;
    BOOLEAN on = (*(PULONG)Request->Buffer & VEXO_SERVING_PROCESS_RULES_ON) != 0;
    return FsSetServingProcess(Request->Vcb, on, PsGetCurrentProcessId());
}

NTSTATUS FsQueryProcessRestrictions(PVOLUME_CODE_REQUEST Request) {
    *(PULONG)Request->Buffer = (Request->Vcb->VcbState & VCB_STATE_FLAG_PROCESS_RULES) ? 1 : 0;
    Request->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// An entry already there takes the new rule.
NTSTATUS FsAddProcessName(PVOLUME_CODE_REQUEST Request) {
    UNICODE_STRING name;
    if (!GetRuleName(Request, &name)) return STATUS_INVALID_PARAMETER;
    ULONG flags = ((PVEXO_PROCESS_NAME_RULE)Request->Buffer)->Flags;
    return ProcListAddName(ListOf(Request), &name, IncludesChildren(flags), flags, TRUE);
}

NTSTATUS FsRemoveProcessName(PVOLUME_CODE_REQUEST Request) {
    UNICODE_STRING name;
    if (!GetRuleName(Request, &name)) return STATUS_INVALID_PARAMETER;
    return ProcListRemoveName(ListOf(Request), &name);
}

NTSTATUS FsAddProcessId(PVOLUME_CODE_REQUEST Request) {
    PVEXO_PROCESS_ID_RULE rule = (PVEXO_PROCESS_ID_RULE)Request->Buffer;
    return ProcListAddId(ListOf(Request), rule->ProcessId, IncludesChildren(rule->Flags), rule->Flags, TRUE);
}

NTSTATUS FsRemoveProcessId(PVOLUME_CODE_REQUEST Request) {
    return ProcListRemoveById(ListOf(Request), ((PVEXO_PROCESS_ID_RULE)Request->Buffer)->ProcessId);
}

NTSTATUS FsCountProcessIds(PVOLUME_CODE_REQUEST Request) {
    *(PULONG)Request->Buffer = ProcListCountIds(ListOf(Request));
    Request->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS FsCountProcessNames(PVOLUME_CODE_REQUEST Request) {
    *(PULONG)Request->Buffer = ProcListCountNames(ListOf(Request));
    Request->Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The enumeration's record is 4 bytes longer than the reply and carries the name's NUL: it is
// read into a buffer of its own, then the reply written over the request's.
NTSTATUS FsGetProcessName(PVOLUME_CODE_REQUEST Request) {
    ULONG index = *(PUSHORT)Request->Buffer;
    ULONG length = Request->OutputLength + 4;
    auto* record = (PROCESS_NAME_RECORD*)ExAllocatePoolWithTag(PagedPool, length, VEXO_POOL_TAG);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ProcListEnumNames(ListOf(Request), index, TRUE, record, &length);
    // A buffer too short for any name gets nothing from the enumeration, and no reply either.
    if (NT_SUCCESS(status) && length == 0) status = STATUS_BUFFER_TOO_SMALL;
    if (NT_SUCCESS(status)) {
        ULONG nameBytes = record->NameLength - sizeof(WCHAR);
        PVEXO_PROCESS_NAME_RULE reply = (PVEXO_PROCESS_NAME_RULE)Request->Buffer;
        reply->Flags = record->AccessMask | (record->IncludeChildren ? VEXO_RULE_INCLUDE_CHILDREN : 0);
        reply->NameLength = nameBytes;
        RtlCopyMemory(reply->Name, record->Name, nameBytes);
        Request->Information = NAME_RULE_HEADER + nameBytes;
    }
    ExFreePoolWithTag(record, VEXO_POOL_TAG);
    return status;
}

NTSTATUS FsGetProcessId(PVOLUME_CODE_REQUEST Request) {
    PROCESS_ID_RECORD record;
    ULONG length = sizeof(record);
    NTSTATUS status = ProcListEnumIds(ListOf(Request), *(PUSHORT)Request->Buffer, TRUE, &record, &length);
    if (!NT_SUCCESS(status)) return status;
    PVEXO_PROCESS_ID_RULE reply = (PVEXO_PROCESS_ID_RULE)Request->Buffer;
    reply->Flags = record.AccessMask | (record.IncludeChildren ? VEXO_RULE_INCLUDE_CHILDREN : 0);
    reply->ProcessId = record.ProcessId;
    Request->Information = sizeof(*reply);
    return STATUS_SUCCESS;
}
