// The system time as programs read it: the machine's clock, through the system service.
#include "basep.h"

VOID GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    LARGE_INTEGER now;
    NtQuerySystemTime(&now);
    lpSystemTimeAsFileTime->dwLowDateTime = now.LowPart;
    lpSystemTimeAsFileTime->dwHighDateTime = (DWORD)now.HighPart;
}
