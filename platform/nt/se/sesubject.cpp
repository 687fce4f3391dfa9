// Subject contexts and the token references of processes and threads.
#include "sep.h"
#include "../ps/psp.h"

// NULL for a process without a primary token (a fault point makes one look so).
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process) {
    if (!NT_SUCCESS(PlatFaultCheck("PsReferencePrimaryToken")) || !Process->Token) return NULL;
    // The reference belongs to the caller, who gives it back with PsDereferencePrimaryToken.
    ObReferenceObject(Process->Token);
    return Process->Token;
}

VOID PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) { ObDereferenceObject(PrimaryToken); }

PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen, PBOOLEAN EffectiveOnly,
                                            PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    PACCESS_TOKEN token = Thread->ImpersonationToken;
    // The three out parameters stay unwritten here, so a caller must look at the returned token
    // before reading them.
    if (!token) return NULL;
    ObReferenceObject(token);
    *CopyOnOpen = FALSE;
    *EffectiveOnly = FALSE;
    *ImpersonationLevel = Thread->ImpersonationLevel;
    return token;
}

VOID PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken) {
    // NULL is accepted, which lets SeReleaseSubjectContext pass on the ClientToken of a thread
    // that was not impersonating.
    if (ImpersonationToken) ObDereferenceObject(ImpersonationToken);
}

VOID SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    PETHREAD thread = PsGetCurrentThread();
    BOOLEAN copyOnOpen, effectiveOnly;
    // Set before the call below, which leaves the level alone when the thread has no impersonation
    // token.
    SubjectContext->ImpersonationLevel = SecurityAnonymous;
    SubjectContext->ClientToken =
        PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &SubjectContext->ImpersonationLevel);
    SubjectContext->PrimaryToken = PsReferencePrimaryToken(PsGetCurrentProcess());
    SubjectContext->ProcessAuditId = PsGetCurrentProcessId();
}

// Tokens do not change once made; there is nothing to lock.
VOID SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {}
VOID SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {}

// Gives back the references SeCaptureSubjectContext took, so each capture needs one release.
VOID SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    PsDereferenceImpersonationToken(SubjectContext->ClientToken);
    if (SubjectContext->PrimaryToken) PsDereferencePrimaryToken(SubjectContext->PrimaryToken);
    // With both pointers cleared, a second release of the same context finds nothing to
    // dereference.
    SubjectContext->ClientToken = SubjectContext->PrimaryToken = NULL;
}
