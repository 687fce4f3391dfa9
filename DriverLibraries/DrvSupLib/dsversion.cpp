// Tests of the running Windows version, from GetVersionExW.
#include "dsp.h"

namespace {

// At least Major.Minor; FALSE when the version cannot be read.
BOOL DspAtLeast(DWORD Major, DWORD Minor) {
    DWORD major, minor;
    if (!DsGetOsVersion(&major, &minor)) return FALSE;
    // The minor number counts only when the major ones are equal: 10.0 is at least 6.1 although 0
    // is less than 1.
    return major > Major || (major == Major && minor >= Minor);
}

// A version that cannot be read gives FALSE, just like a different one.
BOOL DspExactly(DWORD Major, DWORD Minor) {
    DWORD major, minor;
    return DsGetOsVersion(&major, &minor) && major == Major && minor == Minor;
}

}  // namespace

// Major and Minor are written only on success, so callers must test the result before they use
// them.
BOOL DsGetOsVersion(PDWORD Major, PDWORD Minor) {
    OSVERSIONINFOW info = {};
    // GetVersionExW fails unless the structure's size is set beforehand.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(&info)) return FALSE;
    *Major = info.dwMajorVersion;
    *Minor = info.dwMinorVersion;
    return TRUE;
}

BOOL DsIsWindows2000() { return DspExactly(5, 0); }
BOOL DsIsWindowsXp() { return DspExactly(5, 1); }
BOOL DsIsXpOrLater() { return DspAtLeast(5, 1); }
// 64-bit Windows XP also reports 5.2 and passes this test.
BOOL DsIs2003OrLater() { return DspAtLeast(5, 2); }
BOOL DsIsVistaOrLater() { return DspAtLeast(6, 0); }
BOOL DsIsWindows7OrLater() { return DspAtLeast(6, 1); }
BOOL DsIsWindows8OrLater() { return DspAtLeast(6, 2); }
BOOL DsIsWindows10OrLater() { return DspAtLeast(10, 0); }
