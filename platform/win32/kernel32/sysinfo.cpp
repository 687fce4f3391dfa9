// The system as a process sees it. A 32-bit process on 64-bit Windows runs under WOW64 and is
// told of an x86 system with a 2 GiB address space; GetNativeSystemInfo tells the truth.
#include <platform/usermode.h>
#include <unistd.h>

#include "basep.h"

namespace {

constexpr DWORD BaseAllocationGranularity = 0x10000;
constexpr ULONG_PTR BaseLowestUserAddress = 0x10000;
constexpr ULONG_PTR BaseHighestUserAddress32 = 0x7FFEFFFF;
constexpr ULONG_PTR BaseHighestUserAddress64 = 0x7FFFFFFEFFFF;

DWORD BaseProcessorCount(BOOLEAN Is64Bit) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    DWORD limit = Is64Bit ? 64 : 32;  // the width of the affinity mask
    DWORD count = online > 0 ? (DWORD)online : 1;
    return count < limit ? count : limit;
}

VOID BaseFillSystemInfo(LPSYSTEM_INFO Info, BOOLEAN Is64Bit) {
    *Info = {};
    Info->wProcessorArchitecture = Is64Bit ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    Info->dwPageSize = BasePageSize;
    Info->lpMinimumApplicationAddress = (LPVOID)BaseLowestUserAddress;
    Info->lpMaximumApplicationAddress = (LPVOID)(Is64Bit ? BaseHighestUserAddress64 : BaseHighestUserAddress32);
    Info->dwNumberOfProcessors = BaseProcessorCount(Is64Bit);
    Info->dwActiveProcessorMask =
        Info->dwNumberOfProcessors == 64 ? ~(DWORD_PTR)0 : ((DWORD_PTR)1 << Info->dwNumberOfProcessors) - 1;
    Info->dwProcessorType = Is64Bit ? PROCESSOR_AMD_X8664 : PROCESSOR_INTEL_PENTIUM;
    Info->dwAllocationGranularity = BaseAllocationGranularity;
    Info->wProcessorLevel = 6;
}

}  // namespace

VOID GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
    BaseFillSystemInfo(lpSystemInfo, MachineUserIs64BitSystem() && !MachineUserIsWow64Process());
}

VOID GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { BaseFillSystemInfo(lpSystemInfo, MachineUserIs64BitSystem()); }

// Only the current process is known here: that is the one the system asks about.
BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *Wow64Process = MachineUserIsWow64Process();
    return TRUE;
}
