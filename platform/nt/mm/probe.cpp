// Probes of user buffers. They check before anything is touched, so a bad pointer raises
// and fails its request instead of faulting the machine. A probe inside a guarded block is
// remembered there, and the block checks its ranges again at its end: memory the process
// gave up meanwhile stayed mapped for the copy (vad.cpp), and fails the block instead.
#include "mmp.h"

namespace {

// Read by every probe: in the static TLS block, one load from the thread pointer.
thread_local EX_GUARDED_PROBES* MmpGuardedProbes __attribute__((tls_model("initial-exec")));

// The count of releases is taken before the first check, so a release that overtakes the
// check is seen at the block's end.
VOID MmpStartNoting(EX_GUARDED_PROBES* Probes) {
    if (!Probes || Probes->Process) return;
    Probes->Process = PsGetCurrentProcess();
    Probes->Releases = MmpAddressSpaceReleases((PEPROCESS)Probes->Process);
}

VOID MmpNoteProbe(EX_GUARDED_PROBES* Probes, PCVOID Address, SIZE_T Length, BOOLEAN Write) {
    if (!Probes) return;
    if (Probes->Count == ARRAYSIZE(Probes->Ranges)) {
        Probes->Overflowed = TRUE;
        return;
    }
    Probes->Ranges[Probes->Count++] = {Address, Length, Write};
}

VOID MmpProbe(PCVOID Address, SIZE_T Length, ULONG Alignment, BOOLEAN Write) {
    if (!Length) return;
    if ((ULONG_PTR)Address & (Alignment - 1)) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    EX_GUARDED_PROBES* probes = MmpGuardedProbes;
    MmpStartNoting(probes);
    if (!MmpIsUserRange(Address, Length, Write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    MmpNoteProbe(probes, Address, Length, Write);
}

}  // namespace

EX_GUARDED_PROBES::EX_GUARDED_PROBES() : Outer(MmpGuardedProbes), Process(NULL), Releases(0), Overflowed(FALSE), Count(0) {
    MmpGuardedProbes = this;
}

// The outer block copies after this one too, so it takes these ranges over.
EX_GUARDED_PROBES::~EX_GUARDED_PROBES() {
    MmpGuardedProbes = Outer;
    if (!Outer || !Process) return;
    if (!Outer->Process) {
        Outer->Process = Process;
        Outer->Releases = Releases;
    }
    Outer->Overflowed |= Overflowed || Outer->Process != Process;
    for (ULONG i = 0; i < Count && !Outer->Overflowed; i++) {
        if (Outer->Count == ARRAYSIZE(Outer->Ranges)) {
            Outer->Overflowed = TRUE;
            break;
        }
        Outer->Ranges[Outer->Count++] = Ranges[i];
    }
}

NTSTATUS EX_GUARDED_PROBES::Recheck() const {
    if (!Process || MmpAddressSpaceReleases((PEPROCESS)Process) == Releases) return STATUS_SUCCESS;
    if (Overflowed) return STATUS_ACCESS_VIOLATION;
    for (ULONG i = 0; i < Count; i++) {
        if (!MmpIsProcessRange((PEPROCESS)Process, Ranges[i].Address, Ranges[i].Length, Ranges[i].Write))
            return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

VOID ProbeForRead(PCVOID Address, SIZE_T Length, ULONG Alignment) { MmpProbe(Address, Length, Alignment, FALSE); }

VOID ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment) { MmpProbe(Address, Length, Alignment, TRUE); }
