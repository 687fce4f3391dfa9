// A volume's process rules: its serving process, and the check of every open against its
// denied and granted lists.
#include "proclist.h"
#include "vexoprocs.h"

namespace {

#define PROCRULE_POOL_TAG TORV_POOL_TAG('P', 'r', 'H', 'k')

// Desired access that reads or changes more than the file's data.
constexpr ACCESS_MASK WriteAccessBits = WRITE_OWNER | WRITE_DAC | DELETE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
constexpr ACCESS_MASK ReadAccessBits = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_READ_DATA;

// The list is either fully initialized or NULL, so a caller has only the NULL to check.
PPROCESS_LIST AllocateList() {
    // The structure embeds a FAST_MUTEX, whose memory must stay resident, so it cannot come from
    // paged pool.
    PPROCESS_LIST list = (PPROCESS_LIST)ExAllocatePoolWithTag(NonPagedPool, sizeof(PROCESS_LIST), PROCRULE_POOL_TAG);
    if (list) ProcListInitialize(list);
    return list;
}

// Takes the address of the VCB's pointer so that it can reset it. A NULL list is skipped, which
// lets a half-built pair, or one already freed, go through here.
VOID FreeList(PPROCESS_LIST* List) {
    if (!*List) return;
    ProcListUninitialize(*List);
    ExFreePoolWithTag(*List, PROCRULE_POOL_TAG);
    *List = NULL;
}

// Case-insensitive; also the name behind the last backslash of Full.
BOOLEAN NameOrLastComponentEquals(PCUNICODE_STRING Full, PCUNICODE_STRING Wanted) {
    if (RtlEqualUnicodeString(Full, Wanted, TRUE)) return TRUE;
    // For \dir\app.exe, count is 12 and start stops at 5, just behind the second backslash. The
    // last component is then 7 characters, or 14 bytes.
    USHORT count = Full->Length / sizeof(WCHAR), start = count;
    while (start > 0 && Full->Buffer[start - 1] != u'\\') start--;
    if (start == 0) return FALSE;
    // This is a view into Full's buffer and must not be freed.
    UNICODE_STRING last = {(USHORT)((count - start) * sizeof(WCHAR)), (USHORT)((count - start) * sizeof(WCHAR)),
                           Full->Buffer + start};
    return RtlEqualUnicodeString(&last, Wanted, TRUE);
}

// Only the current process can be recognized by its image name, through FsIsServingProcess, which
// may also move the cached id. Any other process has to equal the cached id, and an id of zero
// matches none.
BOOLEAN IsServingProcessId(PVCB Vcb, HANDLE ProcessId) {
    if (ProcessId == PsGetCurrentProcessId()) return FsIsServingProcess(Vcb);
    return Vcb->ServingProcessId && ProcessId == Vcb->ServingProcessId;
}

BOOLEAN IsSystemProcess(HANDLE ProcessId) { return ProcessId == PsGetProcessId(PsInitialSystemProcess); }

// One open can need both bits: DELETE with FILE_READ_DATA gives 0x4 | 0x2 = 6.
ULONG WantedAccess(ACCESS_MASK DesiredAccess) {
    ULONG wanted = 0;
    if (DesiredAccess & WriteAccessBits) wanted |= PROCESS_ACCESS_WRITE;
    if (DesiredAccess & ReadAccessBits) wanted |= PROCESS_ACCESS_READ;
    return wanted;
}

BOOLEAN ListMatches(PPROCESS_LIST List, HANDLE ProcessId, ULONG Wanted, ULONG Mode) {
    return ProcListMatch(List, ProcessId, Wanted, Mode) ||
           ProcListMatch(List, (HANDLE)(ULONG_PTR)PROCESS_ID_EVERY_PROCESS, Wanted, Mode);
}

}  // namespace

// Leaves the volume with both lists or with neither. The failure path also frees the image name,
// so that string must be in a releasable state before this is called.
NTSTATUS FsInitProcessRules(PVCB Vcb) {
    Vcb->DeniedProcesses = AllocateList();
    Vcb->GrantedProcesses = AllocateList();
    if (Vcb->DeniedProcesses && Vcb->GrantedProcesses) return STATUS_SUCCESS;
    FsFreeProcessRules(Vcb);
    return STATUS_INSUFFICIENT_RESOURCES;
}

VOID FsFreeProcessRules(PVCB Vcb) {
    FreeList(&Vcb->DeniedProcesses);
    FreeList(&Vcb->GrantedProcesses);
    FreeCountedStringBuffer(&Vcb->ServingProcessImageName);
}

NTSTATUS FsSetServingProcess(PVCB Vcb, BOOLEAN On, HANDLE ProcessId) {
    if (!On) {
        Vcb->VcbState &= ~VCB_STATE_FLAG_PROCESS_RULES;
        Vcb->ServingProcessId = NULL;
        FreeCountedStringBuffer(&Vcb->ServingProcessImageName);
        ProcListClear(Vcb->DeniedProcesses);
        ProcListClear(Vcb->GrantedProcesses);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    // The name is looked up before anything changes, so a failure leaves the former serving
    // process and its rules in force.
    NTSTATUS status = GetProcessImageName(ProcessId, NULL, &name);
    if (!NT_SUCCESS(status)) return status;
    FreeCountedStringBuffer(&Vcb->ServingProcessImageName);
    // The VCB takes over the buffer, and FsFreeProcessRules or the next change of serving process
    // releases it.
    Vcb->ServingProcessImageName = name;
    Vcb->ServingProcessId = ProcessId;
    Vcb->VcbState |= VCB_STATE_FLAG_PROCESS_RULES;
    return STATUS_SUCCESS;
}

// The id comparison is the cheap path. A mismatch costs a name lookup, and a process whose name
// cannot be read does not count as serving.
BOOLEAN FsIsServingProcess(PVCB Vcb) {
    HANDLE current = PsGetCurrentProcessId();
    if (current == Vcb->ServingProcessId) return TRUE;
    if (!Vcb->ServingProcessImageName.Length) return FALSE;
    UNICODE_STRING name;
    if (!NT_SUCCESS(GetProcessImageName(current, NULL, &name))) return FALSE;
    BOOLEAN serving = NameOrLastComponentEquals(&name, &Vcb->ServingProcessImageName);
    FreeCountedStringBuffer(&name);
    // Another run of the serving program takes over the cached id; the rule codes ask with the
    // volume held shared, so two senders may write it at once.
    if (serving) InterlockedExchangePointer((PVOID volatile*)&Vcb->ServingProcessId, current);
    return serving;
}

BOOLEAN FsIsCsrssProcess(HANDLE ProcessId) {
    if (!FsData.CsrssPath.Length) return FALSE;
    UNICODE_STRING name;
    if (!NT_SUCCESS(GetProcessImageName(ProcessId, NULL, &name))) return FALSE;
    // The whole path has to match here, unlike the serving process's name, so a program of the
    // same name in another directory is not taken for it.
    BOOLEAN csrss = RtlEqualUnicodeString(&name, &FsData.CsrssPath, TRUE);
    FreeCountedStringBuffer(&name);
    return csrss;
}

// Denial outranks a grant, and a process in neither list is refused. For an open that wants 6, a
// denied entry with write (4) is enough to refuse it, while a granted entry with read (2) is not
// enough to admit it.
BOOLEAN FsCheckProcessAccess(PVCB Vcb, HANDLE ProcessId, ACCESS_MASK DesiredAccess) {
    if (!(Vcb->VcbState & VCB_STATE_FLAG_PROCESS_RULES)) return TRUE;
    if (IsServingProcessId(Vcb, ProcessId) || IsSystemProcess(ProcessId) || FsIsCsrssProcess(ProcessId)) return TRUE;
    ULONG wanted = WantedAccess(DesiredAccess);
    if (ListMatches(Vcb->DeniedProcesses, ProcessId, wanted, ProcessMatchAnyBit)) return FALSE;
    return ListMatches(Vcb->GrantedProcesses, ProcessId, wanted, ProcessMatchAllBits);
}

BOOLEAN FsHasManageVolumePrivilege(PACCESS_STATE AccessState, KPROCESSOR_MODE AccessMode) {
    PRIVILEGE_SET privileges = {1, PRIVILEGE_SET_ALL_NECESSARY, {{{SE_MANAGE_VOLUME_PRIVILEGE, 0}, 0}}};
    return SePrivilegeCheck(&privileges, &AccessState->SubjectSecurityContext, AccessMode);
}
