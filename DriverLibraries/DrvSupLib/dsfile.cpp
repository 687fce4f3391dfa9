// WOW64 redirection and file versions.
#include "dsp.h"

namespace {

// Turns WOW64 file system redirection off and on again through routines bound at run time, and
// reads and compares the version resources of files. A disable hands back a value that its caller
// must pass to the revert, on the same thread, because redirection is a per-thread state. The
// version functions write their results only on success.
typedef BOOL (*DSP_IS_WOW64_PROCESS)(HANDLE, PBOOL);
typedef BOOL (*DSP_DISABLE_REDIRECTION)(PVOID*);
typedef BOOL (*DSP_REVERT_REDIRECTION)(PVOID);

// Marks "nothing to revert"; any other old value, NULL included, goes to the system's revert
// routine.
const PVOID DspNothingDisabled = (PVOID)(LONG_PTR)-1;

// Bound on first use and kept; threads binding at once bind the same routines.
struct DSP_WOW64 {
    DSP_IS_WOW64_PROCESS IsWow64Process = (DSP_IS_WOW64_PROCESS)DspBindRoutine(u"Kernel32", "IsWow64Process");
    DSP_DISABLE_REDIRECTION Disable =
        (DSP_DISABLE_REDIRECTION)DspBindRoutine(u"Kernel32", "Wow64DisableWow64FsRedirection");
    DSP_REVERT_REDIRECTION Revert = (DSP_REVERT_REDIRECTION)DspBindRoutine(u"Kernel32", "Wow64RevertWow64FsRedirection");
};

const DSP_WOW64& DspWow64() {
    // Built on the first call; a routine that could not be bound then stays NULL, so users test
    // the pointer before calling.
    static const DSP_WOW64 routines;
    return routines;
}

}  // namespace

BOOL DsIsWow64Process() {
    BOOL wow64 = FALSE;
    DSP_IS_WOW64_PROCESS isWow64 = DspWow64().IsWow64Process;
    // A missing routine or a failed query counts as not running under WOW64.
    return isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

PVOID DsDisableWow64FsRedirection() {
    PVOID old = DspNothingDisabled;
    if (!DsIsWow64Process() || !DspWow64().Disable || !DspWow64().Disable(&old)) return DspNothingDisabled;
    return old;
}

VOID DsRevertWow64FsRedirection(PVOID OldValue) {
    if (OldValue == DspNothingDisabled || !DsIsWow64Process() || !DspWow64().Revert) return;
    DspWow64().Revert(OldValue);
}

BOOL DsGetFileVersion(LPCWSTR Path, PDWORD VersionMS, PDWORD VersionLS) {
    DWORD handle;
    DWORD size = GetFileVersionInfoSizeW(Path, &handle);
    if (!size) return FALSE;
    DSP_HEAP_BUFFER block(size);
    if (!block.Data()) return DspFail(ERROR_NOT_ENOUGH_MEMORY);
    LPVOID value;
    UINT length;
    // The root block "\\" yields a pointer into block, so the numbers are copied out before block
    // goes away.
    if (!GetFileVersionInfoW(Path, handle, size, block.Data()) || !VerQueryValueW(block.Data(), u"\\", &value, &length)) {
        return FALSE;
    }
    if (length < sizeof(VS_FIXEDFILEINFO)) return DspFail(ERROR_INVALID_DATA);
    *VersionMS = ((VS_FIXEDFILEINFO*)value)->dwFileVersionMS;
    *VersionLS = ((VS_FIXEDFILEINFO*)value)->dwFileVersionLS;
    return TRUE;
}

// Version 3.2 (0x30002) against 3.1 (0x30001) gives 1 whatever the low halves hold; they decide
// only when the high halves match. If either file has no readable version, *Result stays
// untouched.
BOOL DsCompareFileVersions(LPCWSTR PathA, LPCWSTR PathB, PINT Result) {
    DWORD msA, lsA, msB, lsB;
    if (!DsGetFileVersion(PathA, &msA, &lsA) || !DsGetFileVersion(PathB, &msB, &lsB)) return FALSE;
    *Result = msA != msB ? (msA > msB ? 1 : -1) : lsA != lsB ? (lsA > lsB ? 1 : -1) : 0;
    return TRUE;
}
