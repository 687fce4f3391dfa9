// Probes of user buffers. They check before anything is touched, so a bad pointer raises
// and fails its request instead of faulting the machine.
#include "mmp.h"

namespace {

VOID MmpProbe(PCVOID Address, SIZE_T Length, ULONG Alignment, BOOLEAN Write) {
    if (!Length) return;
    if ((ULONG_PTR)Address & (Alignment - 1)) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    if (!MmpIsUserRange(Address, Length, Write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

}  // namespace

VOID ProbeForRead(PCVOID Address, SIZE_T Length, ULONG Alignment) { MmpProbe(Address, Length, Alignment, FALSE); }

VOID ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment) { MmpProbe(Address, Length, Alignment, TRUE); }
