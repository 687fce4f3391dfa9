// The last error of each thread. Every Linux thread that runs machine code is one emulated
// thread, so the slot is the Linux thread's.
#include <winternl.h>

namespace {
thread_local ULONG RtlpLastWin32Error = 0;
}

ULONG RtlGetLastWin32Error(void) { return RtlpLastWin32Error; }

VOID RtlSetLastWin32Error(ULONG Win32Error) { RtlpLastWin32Error = Win32Error; }
