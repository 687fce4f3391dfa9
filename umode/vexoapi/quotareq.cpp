// Quotas: the entries of SIDs asked for or walked by index, changes of entries, and the
// volume's default quota settings.
#include <umcbquota.h>

#include "requestrecords.h"

namespace {

// The driver's quota query block in parameter 0.
#define QUOTA_BLOCK_SINGLE offsetof(UMCB_QUOTA_QUERY_BLOCK, ReturnSingleEntry)
#define QUOTA_BLOCK_RESTART offsetof(UMCB_QUOTA_QUERY_BLOCK, RestartScan)
#define QUOTA_BLOCK_START_SID offsetof(UMCB_QUOTA_QUERY_BLOCK, StartSidOffset)  // 0 for none
#define QUOTA_BLOCK_LIST_LENGTH offsetof(UMCB_QUOTA_QUERY_BLOCK, SidListLength)
#define QUOTA_BLOCK_LIST sizeof(UMCB_QUOTA_QUERY_BLOCK)  // u32 next-entry offset, u32 SID length, the SID

// FILE_QUOTA_INFORMATION: u32 next-entry offset, u32 SID length, the change time and the
// quota values, the SID from 40; entries are 8-byte aligned.
#define QUOTA_ENTRY_HEAD 40
struct QUOTA_ENTRY_HEADER {
    ULONG NextEntryOffset;
    ULONG SidLength;
    VEXO_QUOTA_VALUES Values;
};
static_assert(sizeof(QUOTA_ENTRY_HEADER) == QUOTA_ENTRY_HEAD, "a quota entry's head is 40 bytes");

// Index of a slot call that asks by SID.
#define QUOTA_BY_SID 0xFFFFFFFF

ULONG QuotaEntrySize(ULONG SidLength) { return (QUOTA_ENTRY_HEAD + SidLength + 7) & ~7u; }

// The length of a valid SID within Room bytes, or 0.
ULONG QuotaSidLength(const UCHAR* Sid, ULONG Room) {
    if (Room < 8 || Sid[0] != SID_REVISION || Sid[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    ULONG length = 8 + 4 * (ULONG)Sid[1];
    return length <= Room ? length : 0;
}

// What a query asks, read within parameter 0.
struct QUOTA_QUERY {
    BOOLEAN Single;
    BOOLEAN Restart;
    const UCHAR* List;
    ULONG ListLength;
    const UCHAR* StartSid;  // NULL for none
    ULONG StartSidLength;
};

DWORD QuotaReadQuery(const UMCB_REQUEST_RECORD* Request, QUOTA_QUERY* Query) {
    *Query = {};
    ULONG size = RequestParameterLength(Request, 0);
    if (size < QUOTA_BLOCK_LIST) return ERROR_INVALID_PARAMETER;
    const UCHAR* block = RequestParameterData(Request, 0);
    Query->Single = block[QUOTA_BLOCK_SINGLE] != 0;
    Query->Restart = block[QUOTA_BLOCK_RESTART] != 0;
    memcpy(&Query->ListLength, block + QUOTA_BLOCK_LIST_LENGTH, sizeof(ULONG));
    if (Query->ListLength > size - QUOTA_BLOCK_LIST) return ERROR_INVALID_PARAMETER;
    Query->List = block + QUOTA_BLOCK_LIST;
    ULONG start;
    memcpy(&start, block + QUOTA_BLOCK_START_SID, sizeof(start));
    if (!start) return NO_ERROR;
    if (start < QUOTA_BLOCK_LIST || start >= size) return ERROR_INVALID_PARAMETER;
    Query->StartSid = block + start;
    Query->StartSidLength = QuotaSidLength(Query->StartSid, size - start);
    return Query->StartSidLength ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

// The entries written into parameter 1 so far.
struct QUOTA_OUTPUT {
    PUCHAR Buffer;
    ULONG Capacity;
    ULONG Used;
    LONG Previous;  // the last entry written, -1 before the first
};

BOOLEAN QuotaFits(const QUOTA_OUTPUT* Output, ULONG SidLength) {
    return (ULONGLONG)QUOTA_ENTRY_HEAD + SidLength <= Output->Capacity - Output->Used;
}

// The entry zero-filled as far as the buffer goes, its head and SID, chained from the last.
VOID QuotaWriteEntry(QUOTA_OUTPUT* Output, const VEXO_QUOTA_VALUES& Values, const VOID* Sid, ULONG SidLength) {
    ULONG size = QuotaEntrySize(SidLength);
    ULONG room = Output->Capacity - Output->Used;
    PUCHAR entry = Output->Buffer + Output->Used;
    memset(entry, 0, size < room ? size : room);
    QUOTA_ENTRY_HEADER header = {0, SidLength, Values};
    memcpy(entry, &header, sizeof(header));
    memcpy(entry + QUOTA_ENTRY_HEAD, Sid, SidLength);
    if (Output->Previous >= 0) {
        ULONG next = Output->Used - (ULONG)Output->Previous;
        memcpy(Output->Buffer + Output->Previous, &next, sizeof(next));
    }
    Output->Previous = (LONG)Output->Used;
    Output->Used = size < room ? Output->Used + size : Output->Capacity;
}

// Ends a query: an entry that did not fit ends it with those written, none with no more files.
DWORD QuotaEnd(const QUOTA_OUTPUT* Output) { return Output->Previous >= 0 ? NO_ERROR : ERROR_NO_MORE_FILES; }

struct QUOTA_WALK {
    PMOUNT_CONTEXT Mount;
    PHANDLE_RECORD Handle;
    QUOTA_OUTPUT Output;
};

DWORD QuotaAsk(QUOTA_WALK* Walk, PSID Sid, ULONG SidLength, ULONG Index, PVEXO_QUOTA_VALUES Values, PSID SidBuffer,
               ULONG SidBufferLength, PBOOL Found) {
    return Walk->Mount->Callbacks.QueryQuotas(&Walk->Mount->PublicContext, &Walk->Handle->HandleSlot, Sid, SidLength,
                                              Index, Values, SidBuffer, SidBufferLength, Found);
}

// One entry per SID of the caller's list, found or not.
DWORD QuotaQueryList(QUOTA_WALK* Walk, const QUOTA_QUERY* Query) {
    ULONG at = 0;
    for (;;) {
        ULONG next, sidLength;
        if (Query->ListLength - at < 8) return ERROR_INVALID_PARAMETER;
        memcpy(&next, Query->List + at, sizeof(next));
        memcpy(&sidLength, Query->List + at + 4, sizeof(sidLength));
        if (sidLength > Query->ListLength - at - 8) return ERROR_INVALID_PARAMETER;
        PSID sid = (PSID)(Query->List + at + 8);
        VEXO_QUOTA_VALUES values;
        BOOL found = FALSE;
        DWORD error = QuotaAsk(Walk, sid, sidLength, QUOTA_BY_SID, &values, NULL, 0, &found);
        if (error != NO_ERROR) return error;
        if (!QuotaFits(&Walk->Output, sidLength)) return QuotaEnd(&Walk->Output);
        if (!found) values = {};
        QuotaWriteEntry(&Walk->Output, values, sid, sidLength);
        if (Query->Single || next == 0) return NO_ERROR;
        if (next > Query->ListLength - at) return ERROR_INVALID_PARAMETER;
        at += next;
    }
}

// The event writes each SID into a buffer that holds any SID; the entry is written only when
// it fits whole.
DWORD QuotaAskByIndex(QUOTA_WALK* Walk, ULONG Index, PVEXO_QUOTA_VALUES Values, PUCHAR Sid, PULONG SidLength,
                      PBOOL Found) {
    memset(Sid, 0, SECURITY_MAX_SID_SIZE);
    DWORD error = QuotaAsk(Walk, NULL, 0, Index, Values, Sid, SECURITY_MAX_SID_SIZE, Found);
    if (error != NO_ERROR || !*Found) return error;
    *SidLength = QuotaSidLength(Sid, SECURITY_MAX_SID_SIZE);
    return *SidLength ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

// The index of the entry whose SID is the start SID.
DWORD QuotaFindStart(QUOTA_WALK* Walk, const QUOTA_QUERY* Query, PULONG Index) {
    for (ULONG index = 0;; index++) {
        VEXO_QUOTA_VALUES values;
        UCHAR sid[SECURITY_MAX_SID_SIZE];
        ULONG sidLength = 0;
        BOOL found = FALSE;
        DWORD error = QuotaAskByIndex(Walk, index, &values, sid, &sidLength, &found);
        if (error != NO_ERROR) return error;
        if (!found) return ERROR_INVALID_DATA;
        if (sidLength == Query->StartSidLength && memcmp(sid, Query->StartSid, sidLength) == 0) {
            *Index = index;
            return NO_ERROR;
        }
    }
}

// From Index on, as long as the entries fit; the handle remembers where the next query goes on.
DWORD QuotaQueryWalk(QUOTA_WALK* Walk, const QUOTA_QUERY* Query, ULONG Index) {
    for (;; Index++) {
        VEXO_QUOTA_VALUES values;
        UCHAR sid[SECURITY_MAX_SID_SIZE];
        ULONG sidLength = 0;
        BOOL found = FALSE;
        DWORD error = QuotaAskByIndex(Walk, Index, &values, sid, &sidLength, &found);
        if (error != NO_ERROR) return error;
        if (!found || !QuotaFits(&Walk->Output, sidLength)) return QuotaEnd(&Walk->Output);
        QuotaWriteEntry(&Walk->Output, values, sid, sidLength);
        Walk->Handle->QuotaNextIndex = Index + 1;
        if (Query->Single) return NO_ERROR;
    }
}

DWORD QuotaQuery(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    PHANDLE_RECORD handle = RequestOpenHandle(Request->FileContext);
    if (!handle) return ERROR_FILE_INVALID;
    if (!Mount->Callbacks.QueryQuotas) return ERROR_INVALID_FUNCTION;
    QUOTA_QUERY query;
    DWORD error = QuotaReadQuery(Request, &query);
    if (error != NO_ERROR) return error;
    if (Request->ParameterCount < 2) return ERROR_INVALID_PARAMETER;
    QUOTA_WALK walk = {Mount, handle, {RequestParameterData(Request, 1), Request->Parameters[1].Length, 0, -1}};
    if (query.ListLength) {
        error = QuotaQueryList(&walk, &query);
    } else {
        ULONG index = query.Restart ? 0 : handle->QuotaNextIndex;
        if (query.StartSid) error = QuotaFindStart(&walk, &query, &index);
        if (error == NO_ERROR) error = QuotaQueryWalk(&walk, &query, index);
    }
    if (error != NO_ERROR) return error;
    RequestSetField<UCHAR>(Request, 0x10, 1);
    Request->Parameters[1].Length = walk.Output.Used;
    return NO_ERROR;
}

// The u64 quota used of an entry that asks for its removal.
#define QUOTA_REMOVE (~1ULL)

// Each entry of the caller's list in turn; one the event does not know ends the list.
DWORD QuotaSet(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle = RequestOpenHandle(Request->FileContext);
    if (!handle) return ERROR_FILE_INVALID;
    if (!Mount->Callbacks.SetQuotas) return ERROR_INVALID_FUNCTION;
    const UCHAR* list = RequestParameterData(Request, 0);
    ULONG length = RequestParameterLength(Request, 0);
    ULONG at = 0;
    for (;;) {
        if (length - at < QUOTA_ENTRY_HEAD) return ERROR_INVALID_PARAMETER;
        QUOTA_ENTRY_HEADER header;
        memcpy(&header, list + at, sizeof(header));
        if (header.SidLength > length - at - QUOTA_ENTRY_HEAD) return ERROR_INVALID_PARAMETER;
        BOOL remove = (ULONGLONG)header.Values.Quota.QuotaUsed == QUOTA_REMOVE;
        BOOL found = FALSE;
        DWORD error = Mount->Callbacks.SetQuotas(&Mount->PublicContext, &handle->HandleSlot,
                                                 (PSID)(list + at + QUOTA_ENTRY_HEAD), header.SidLength,
                                                 &header.Values.Quota, remove, &found);
        if (error != NO_ERROR) return error;
        if (!found) return remove ? ERROR_NO_MATCH : NO_ERROR;
        if (header.NextEntryOffset == 0) return NO_ERROR;
        if (header.NextEntryOffset > length - at) return ERROR_INVALID_PARAMETER;
        at += header.NextEntryOffset;
    }
}

// FILE_FS_CONTROL_INFORMATION: the default quota threshold at 24, the limit at 32 and the
// control flags at 40.
#define QUOTA_CONTROL_SIZE 48
#define QUOTA_CONTROL_THRESHOLD 24
#define QUOTA_CONTROL_LIMIT 32
#define QUOTA_CONTROL_FLAGS 40

struct QUOTA_CONTROL {
    LONGLONG Threshold;
    LONGLONG Limit;
    ULONG Flags;
};

DWORD QuotaControlRequest(const UMCB_REQUEST_RECORD* Request, PVOID Slot, PHANDLE_RECORD* Handle,
                          PUCHAR* Information) {
    DWORD error = RequestOptionalHandle(Request->FileContext, Handle);
    if (error != NO_ERROR) return error;
    if (!Slot) return ERROR_INVALID_FUNCTION;
    if (RequestParameterLength(Request, 0) < QUOTA_CONTROL_SIZE) return ERROR_INVALID_PARAMETER;
    *Information = RequestParameterData(Request, 0);
    return NO_ERROR;
}

QUOTA_CONTROL QuotaControlRead(const UCHAR* Information) {
    QUOTA_CONTROL control;
    memcpy(&control.Threshold, Information + QUOTA_CONTROL_THRESHOLD, sizeof(control.Threshold));
    memcpy(&control.Limit, Information + QUOTA_CONTROL_LIMIT, sizeof(control.Limit));
    memcpy(&control.Flags, Information + QUOTA_CONTROL_FLAGS, sizeof(control.Flags));
    return control;
}

DWORD QuotaSetControl(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle;
    PUCHAR information;
    DWORD error = QuotaControlRequest(Request, (PVOID)Mount->Callbacks.SetDefaultQuotaInfo, &handle, &information);
    if (error != NO_ERROR) return error;
    QUOTA_CONTROL control = QuotaControlRead(information);
    return Mount->Callbacks.SetDefaultQuotaInfo(&Mount->PublicContext, handle ? &handle->HandleSlot : NULL,
                                                control.Threshold, control.Limit, control.Flags);
}

// The event fills the values over what the buffer holds; they go back only when it succeeds.
DWORD QuotaQueryControl(PMOUNT_CONTEXT Mount, const UMCB_REQUEST_RECORD* Request) {
    PHANDLE_RECORD handle;
    PUCHAR information;
    DWORD error = QuotaControlRequest(Request, (PVOID)Mount->Callbacks.QueryDefaultQuotaInfo, &handle, &information);
    if (error != NO_ERROR) return error;
    memset(information, 0, sizeof(ULONG));
    QUOTA_CONTROL control = QuotaControlRead(information);
    error = Mount->Callbacks.QueryDefaultQuotaInfo(&Mount->PublicContext, handle ? &handle->HandleSlot : NULL,
                                                   &control.Threshold, &control.Limit, &control.Flags);
    if (error != NO_ERROR) return error;
    memcpy(information + QUOTA_CONTROL_THRESHOLD, &control.Threshold, sizeof(control.Threshold));
    memcpy(information + QUOTA_CONTROL_LIMIT, &control.Limit, sizeof(control.Limit));
    memcpy(information + QUOTA_CONTROL_FLAGS, &control.Flags, sizeof(control.Flags));
    return NO_ERROR;
}

}  // namespace

VOID HandleQueryQuotaRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(QuotaQuery(Mount, Request)); }

VOID HandleSetQuotaRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) { SetLastError(QuotaSet(Mount, Request)); }

VOID HandleSetFsControlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(QuotaSetControl(Mount, Request));
}

VOID HandleQueryFsControlRequest(PMOUNT_CONTEXT Mount, PUMCB_REQUEST_RECORD Request) {
    SetLastError(QuotaQueryControl(Mount, Request));
}
